// Markdown layout and drawing over peer text: the first bytes pick the width,
// a point, the parse flags and whether newlines are kept; the rest is the
// text. Drawing measures what height measures; a point's offset stays within
// the plain text and below the text is its length; a link is reported whole
// and terminated, or not at all; the one-line form never passes its limit.
#include "n_gui_markdown.h"
#include "n_markdown.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr size_t TEXT_MAX = 4096;  // layout is linear; longer inputs only slow the search

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *regular = nullptr, *other = nullptr;
    static ALLEGRO_BITMAP *target = nullptr;
    if (!regular) {
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_primitives_addon())
            return 0;
        regular = al_create_builtin_font();
        other = al_create_builtin_font();  // a second font, so that runs change font
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        target = al_create_bitmap(160, 120);
        if (!regular || !other || !target) return 0;
    }
    if (size < 5) return 0;
    const float width = static_cast<float>(data[0]) - 8;  // also below 1
    const float px = static_cast<float>(data[1]) - 16, py = static_cast<float>(data[2]) * 2 - 16;
    const int flags = data[3] | ((data[4] & 1) ? N_MD_RELATIVE_URLS : 0);
    const std::string text(reinterpret_cast<const char *>(data + 5), std::min(size - 5, TEXT_MAX));

    const N_GUI_MD fonts{regular, other, nullptr, other, other, other, nullptr, regular};
    N_GUI_MD_STYLE st{};
    n_gui_md_style_default(&st, al_map_rgb(255, 255, 255), al_map_rgb(0, 0, 0), 8);
    st.parse_flags = flags;
    st.keep_newlines = data[4] & 2;

    size_t plain_len = 0;
    char *plain = n_markdown_to_plain(text.c_str(), strlen(text.c_str()), flags, &plain_len);
    free(plain);

    const float h = n_gui_md_height(&fonts, &st, text.c_str(), width);
    check(std::isfinite(h) && h >= 0);
    al_set_target_bitmap(target);
    const float drawn = n_gui_md_draw_ex(&fonts, &st, text.c_str(), data[1], data[2], 0, 0, width, al_map_rgb(0, 0, 200));
    check(drawn == h);

    const size_t at = n_gui_md_offset_at(&fonts, &st, text.c_str(), 0, 0, width, px, py);
    check(at <= plain_len);
    check(n_gui_md_offset_at(&fonts, &st, text.c_str(), 0, 0, width, px, h + 1) == plain_len);

    char url[N_GUI_MD_URL_MAX + 1];
    if (n_gui_md_link_at(&fonts, &st, text.c_str(), url, sizeof url, 0, 0, width, px, py)) {
        check(memchr(url, 0, sizeof url) != nullptr && url[0] != '\0');
    } else {
        check(url[0] == '\0');
    }
    char small[8];
    if (n_gui_md_link_at(&fonts, &st, text.c_str(), small, sizeof small, 0, 0, width, px, py))
        check(memchr(small, 0, sizeof small) != nullptr && small[0] != '\0');
    else
        check(small[0] == '\0');

    const float line = n_gui_md_line_width(&fonts, &st, text.c_str());
    check(std::isfinite(line) && line >= 0);
    const float max_w = static_cast<float>(data[0]);
    const float cut = n_gui_md_draw_line(&fonts, &st, text.c_str(), 0, 0, max_w);
    check(cut >= 0 && (max_w <= 0 ? cut == line : cut <= max_w));
    return 0;
}
