// The atlas's image-header reader over outside bytes. The first byte picks
// the extension the bytes are read as; the rest is the file. A size is only
// ever given whole and in range, and nothing is written when none is.
#include "n_gui_atlas.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const exts[] = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".PNG", ".bmp"};
    if (size < 1) return 0;
    const char *ext = exts[data[0] % (sizeof exts / sizeof exts[0])];
    int w = -7, h = -7;
    const int ok = n_atlas_image_size(data + 1, size - 1, ext, &w, &h);
    if (!ok) {
        if (w != -7 || h != -7) __builtin_trap();
        return 0;
    }
    if (w < 1 || h < 1 || w > (1 << 24) || h > (1 << 24)) __builtin_trap();
    int w2 = 0, h2 = 0;
    if (!n_atlas_image_size(data + 1, size - 1, ext, &w2, &h2) || w2 != w || h2 != h) __builtin_trap();
    return 0;
}
