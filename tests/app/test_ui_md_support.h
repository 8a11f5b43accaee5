// What the markdown suites share: the main font set on the real DejaVu fonts
// (and one on Allegro's built-in 8-pixel font, whose widths make positions
// exact), the emoji fixture pack committed through a real custom-emoji
// cache and the reference table the application would answer from.
#pragma once

#include "gui_bench.h"
#include "n_gui_text.h"
#include "test_ui_emoji_support.h"
#include "ui_kit_support.h"
#include "ui_emoji_log.h"
#include "ui_md.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <cstring>
#include <string>
#include <vector>

namespace mdtest {

using namespace qvgui;

constexpr const char *CONV_LINK = "quorvane-conv:00112233445566778899aabbccddeeff";

// "#general" is a conversation; "@me" (any case) the signed-in user; any
// other ASCII name of 3 to 32 bytes a mention. Counts its calls.
struct Refs {
    int calls = 0;
    static const char *answer(void *user, char sigil, const char *name, size_t len, int *kind) {
        auto *self = static_cast<Refs *>(user);
        self->calls++;
        const std::string n(name, len);
        *kind = 0;
        if (sigil == '#') {
            if (n == "general") {
                *kind = 1;
                return CONV_LINK;
            }
            return nullptr;
        }
        for (char c : n)
            if (static_cast<unsigned char>(c) > 127) return nullptr;
        if (strcasecmp(n.c_str(), "me") == 0) *kind = 3;
        else if (len >= 3 && len <= 32) *kind = 2;
        return nullptr;
    }
};

struct Fonts {
    FontPtr regular, bold, italic, bold_italic, mono, h1, h2, h3;
    FontPtr b8;
    Refs refs;
    bool load() {
        regular = dejavu("DejaVuSans.ttf", 16);
        bold = dejavu("DejaVuSans-Bold.ttf", 16);
        italic = dejavu("DejaVuSans-Oblique.ttf", 16);
        bold_italic = dejavu("DejaVuSans-BoldOblique.ttf", 16);
        mono = dejavu("DejaVuSansMono.ttf", 15);
        h1 = dejavu("DejaVuSans-Bold.ttf", 26);
        h2 = dejavu("DejaVuSans-Bold.ttf", 22);
        h3 = dejavu("DejaVuSans-Bold.ttf", 19);
        b8 = builtin_font();
        return regular && bold && italic && bold_italic && mono && h1 && h2 && h3 && b8;
    }
    // The main set, as the program fills it.
    ui_md_fonts main() {
        ui_md_fonts f{};
        f.regular = regular.get(), f.bold = bold.get(), f.italic = italic.get(), f.bold_italic = bold_italic.get();
        f.mono = mono.get();
        f.heading[0] = h1.get(), f.heading[1] = h2.get(), f.heading[2] = h3.get();
        f.ref = &Refs::answer, f.user = &refs;
        return f;
    }
    // Every style on the built-in font: 8 pixels a character, 8 a line.
    ui_md_fonts fixed() {
        ui_md_fonts f{};
        f.regular = b8.get();
        f.ref = &Refs::answer, f.user = &refs;
        return f;
    }
};

inline float lh(ALLEGRO_FONT *f) { return static_cast<float>(al_get_font_line_height(f)); }
inline float tw(ALLEGRO_FONT *f, const char *s) { return static_cast<float>(al_get_text_width(f, s)); }

// Width of a text as the engine lays it out: each character measured alone.
inline float char_sum(ALLEGRO_FONT *f, const std::string &s) {
    float w = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t n = n_gui_utf8_step(static_cast<unsigned char>(s[i]));
        w += static_cast<float>(al_get_text_width(f, s.substr(i, n).c_str()));
        i += n;
    }
    return w;
}

inline Rgba px(ALLEGRO_BITMAP *b, int x, int y) { return rgba(al_get_pixel(b, x, y)); }
inline Rgba slot(int s) {
    const uint8_t *c = ui_col(s);
    return {c[0], c[1], c[2], 255};
}

// Pixels of the rectangle [x0, x1) x [y0, y1) that have exactly this colour.
inline int count_colour(ALLEGRO_BITMAP *b, Rgba c, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += px(b, x, y) == c;
    return n;
}

inline bool valid_utf8(const std::string &s) { return n_gui_utf8_valid_prefix(s.data(), s.size()) == s.size(); }

// Allegro, the fonts and the emoji cache for one test.
struct MdTest : ::testing::Test {
    AllegroScope al;
    qvapp::KitScope kit;
    Fonts fonts;
    qvtest::TempDir tmp;
    qvemoji::CachePtr emoji{quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str())};
    ui_md_fonts f{}, f8{};
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(fonts.load());
        ASSERT_TRUE(emoji);
        ASSERT_TRUE(qvemoji::commit_fixture(emoji.get(), "emoji-pack"));
        f = fonts.main(), f8 = fonts.fixed();
        n_gui_text_cache_clear();
    }
    void TearDown() override { n_gui_text_cache_clear(); }
    const quorvane_emoji_cache *cache() { return emoji.get(); }
};

}  // namespace mdtest
