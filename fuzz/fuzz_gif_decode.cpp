// The toolkit's GIF loader over outside bytes, through the image add-on as
// every caller reaches it, into memory bitmaps. A picture is only ever made
// at its header's screen size and within the size limit, and every pixel of
// a small one is either opaque or wholly transparent.
#include "n_gui_atlas.h"
#include "n_gui_gif.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        unsetenv("DISPLAY");  // memory bitmaps only
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !n_gui_init_image_addon()) return false;
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        return true;
    }();
    if (!started || size < 1) return 0;
    ALLEGRO_FILE *f = al_open_memfile(const_cast<uint8_t *>(data), static_cast<int64_t>(size), "r");
    if (!f) return 0;
    ALLEGRO_BITMAP *bmp = al_load_bitmap_f(f, ".gif");
    al_fclose(f);
    if (!bmp) return 0;
    const int w = al_get_bitmap_width(bmp), h = al_get_bitmap_height(bmp);
    if (size < 10 || w != (data[6] | data[7] << 8) || h != (data[8] | data[9] << 8)) __builtin_trap();
    if (!n_atlas_size_allowed(w, h)) __builtin_trap();
    // reading back every pixel of a large canvas would slow the run for nothing new
    if (w * h <= 4096) {
        ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_READONLY);
        if (!lr) __builtin_trap();
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t *p = static_cast<const uint8_t *>(lr->data) + y * lr->pitch + x * 4;
                if (p[3] != 0 && p[3] != 255) __builtin_trap();
                if (p[3] == 0 && (p[0] | p[1] | p[2])) __builtin_trap();
            }
        al_unlock_bitmap(bmp);
    }
    al_destroy_bitmap(bmp);
    return 0;
}
