// Message markdown as a user sees it: a window on a private X server per
// theme (light and dark) holding a message with headings, lists, a quote,
// code, a wide table scrolled part way with its scroll bar, links, mentions,
// a conversation reference and custom emoji from the fixture pack drawn by
// the real emoji renderer, then a bubble on the accent colour and one-line
// previews; each window photographed with import and held against its
// reviewed golden image.
#include "test_ui_md_support.h"
#include "ui_emoji.h"

#include <allegro5/allegro.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

using namespace mdtest;

namespace {

// Initialised at namespace scope, so the X server is requested before any case in this file runs.
XServer *const x_server = use_x_server(false);

// The one window each look is drawn in; the layout below must end within WIN_H.
constexpr int WIN_W = 560, WIN_H = 780;

// A single message holds every construct; the table's last column carries a long note, so the
// table is wider than the 504-pixel text column and gets a scroll bar.
const char *const MESSAGE =
    "# Release notes\n"
    "## Tuesday build :rocket:\n"
    "Text with **bold**, *italic*, ***both***, `code` and ~~struck~~ words, a [named link](https://example.org/notes) "
    "and https://example.org/plain.\n"
    "Thanks @alice and @me, more in #general :grin: :party:\n\n"
    "- first item with :heart:\n"
    "- a second item long enough to wrap onto another line under its bullet\n\n"
    "1. one\n"
    "2. two\n\n"
    "> A quoted line that is long enough to wrap onto a second line of the quote.\n\n"
    "```\nint main() { return 0; }\n```\n\n"
    "| Name | Role | Joined | Notes on the member |\n"
    "|---|---|---|---|\n"
    "| Alice | admin | 2024 | the widest column, with notes on her role and her team |\n"
    "| Bob | member | 2025 | :star: |";

const char *const ACCENT = "On the accent: [a link](https://example.org), @alice and #general";

// What the program records through the table callback for its scroll bars.
struct Bars {
    struct Table {
        float x, y, visible, body, content, bar, offset;
    };
    std::vector<Table> tables;
    // Every table is told to scroll by this offset, so the golden image shows the table 60 pixels
    // in.
    float offset = 60;
    // Returns the offset on every call but records a table only when draw is nonzero, so calls
    // that only measure add no record.
    static float cb(void *user, int, int draw, int, float x, float y, float visible, float body, float content,
                    float bar) {
        auto *self = static_cast<Bars *>(user);
        if (draw) self->tables.push_back({x, y, visible, body, content, bar, self->offset});
        return self->offset;
    }
    // The bar under each wide table: a track and a thumb placed by the offset.
    void draw() const {
        for (const Table &t : tables) {
            const float m = t.y + t.body, g = t.bar, w = t.visible;
            al_draw_filled_rounded_rectangle(t.x, m + 0.35f * g, t.x + w, m + 0.65f * g, 0.15f * g, 0.15f * g,
                                             ui_al_col(UI_COL_MUTED));
            const float thumb = std::max(2 * g, w * w / t.content);
            const float at = t.x + t.offset / (t.content - w) * (w - thumb);
            al_draw_filled_rounded_rectangle(at, m + 0.15f * g, at + thumb, m + 0.85f * g, 0.3f * g, 0.3f * g,
                                             ui_al_col(UI_COL_ACCENT));
        }
    }
};

struct MdOnX : ::testing::Test {
    qvapp::KitScope kit;
    void SetUp() override {
        // The case stops here if the C.UTF-8 locale cannot be set.
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        QV_NEED_X();
    }
};

TEST_F(MdOnX, MessagesInALightAndADarkThemeMatchTheirGoldenImages) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    qvtest::TempDir tmp;
    qvemoji::CachePtr cache{quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str())};
    ASSERT_TRUE(cache);
    ASSERT_TRUE(qvemoji::commit_fixture(cache.get(), "emoji-pack"));
    struct Look {
        const char *name;
        int theme;
    };
    // Theme 1 is Light and theme 0 is Dark; the theme is set before the display exists, so the
    // first clear already uses it.
    for (const Look &look : {Look{"md-light", 1}, Look{"md-dark", 0}}) {
        SCOPED_TRACE(look.name);
        ui_theme_set(static_cast<unsigned>(look.theme));
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        // The title names the window so that x_viewable and x_window_by_name can find it; it is
        // reset afterwards so that later displays do not take it.
        al_set_new_window_title(look.name);
        ALLEGRO_DISPLAY *d = al_create_display(WIN_W, WIN_H);
        al_set_new_window_title("");
        ASSERT_NE(d, nullptr);
        {
            // fonts and emoji pages in video bitmaps of this display, as a user's are
            Fonts fonts;
            ASSERT_TRUE(fonts.load());
            ui_emoji *emoji = ui_emoji_new();
            ASSERT_NE(emoji, nullptr);
            ASSERT_EQ(ui_emoji_load(emoji, cache.get()), 0);
            const ui_emoji_renderer renderer = ui_emoji_kit_renderer(emoji);
            Bars bars;
            // both callbacks take one user record, as the program's take the application
            ui_md_fonts f = fonts.main();
            struct Both {
                Refs *refs;
                Bars *bars;
            } both{&fonts.refs, &bars};
            f.user = &both;
            f.ref = [](void *u, char s, const char *n, size_t len, int *k) {
                return Refs::answer(static_cast<Both *>(u)->refs, s, n, len, k);
            };
            f.table = [](void *u, int t, int dr, int acc, float x, float y, float vw, float bh, float cw, float bar) {
                return Bars::cb(static_cast<Both *>(u)->bars, t, dr, acc, x, y, vw, bh, cw, bar);
            };
            // The window must be viewable before anything is drawn and photographed.
            ASSERT_TRUE(x_wait([&] { return x_viewable(look.name); }, 60000));

            al_set_target_backbuffer(d);
            al_clear_to_color(ui_al_col(UI_COL_WINDOW));
            // With pad 14 the panel spans 14 to 546, and the text column starts at 28 with inner =
            // 560 - 56 = 504, leaving one pad inside each side of the panel.
            const float pad = 14, inner = WIN_W - 4 * pad;
            // The height is measured first so that the panel can be drawn under the text at full
            // height; drawing must then return that same height.
            const float h = ui_md_height(&f, MESSAGE, cache.get(), inner);
            ui_panel(pad, pad, WIN_W - 2 * pad, h + 2 * pad);
            const uint8_t *text = ui_col(UI_COL_TEXT);
            EXPECT_FLOAT_EQ(ui_md_draw(&f, MESSAGE, cache.get(), text[0], text[1], text[2], 2 * pad, 2 * pad, inner,
                                       &renderer),
                            h);
            ASSERT_EQ(bars.tables.size(), 1u) << "the table is wider than the bubble";
            // The bars are drawn after the message so that they lie over the table they belong to.
            bars.draw();

            // The panel ends at pad + h + 2 * pad = 3 * pad + h; one more pad leaves a gap before
            // the accent bubble.
            float y = 3 * pad + h + pad;
            const float ah = ui_md_height(&f, ACCENT, cache.get(), inner);
            al_draw_filled_rounded_rectangle(pad, y, WIN_W - pad, y + ah + 2 * pad, ui_radius(), ui_radius(),
                                             ui_al_col(UI_COL_ACCENT));
            const uint8_t *on = ui_col(UI_COL_ON_ACCENT);
            ui_md_draw(&f, ACCENT, cache.get(), on[0], on[1], on[2], 2 * pad, y + pad, inner, &renderer);
            // Moves past the bubble's height ah + 2 * pad plus one pad of gap.
            y += ah + 3 * pad;

            // Each preview is cut to 360 pixels from x 14, so it ends by 374 and never reaches the
            // muted time, drawn without a limit at x 400.
            const char *const previews[][2] = {
                {"Alice: ", "**Lunch** at :pizza: today? - [menu](https://example.org/menu) and more words than fit"},
                {"Bob: ", "> quoted first, then `code` and ~~strike~~ with :cat: and a table | a | b |"},
                {"", "# Heading\n\n- one\n- two :fire:"},
            };
            const uint8_t *muted = ui_col(UI_COL_MUTED);
            for (const auto &p : previews) {
                const float w = ui_md_draw_line(&f, text[0], text[1], text[2], p[0], p[1], pad, y, 360, 1, cache.get(),
                                                &renderer);
                EXPECT_GT(w, 0);
                EXPECT_LE(w, 360);
                ui_md_draw_line(&f, muted[0], muted[1], muted[2], nullptr, "12:30", 400, y, 0, 1, cache.get(), &renderer);
                // One regular line height plus 10 pixels between rows.
                y += lh(fonts.regular.get()) + 10;
            }
            EXPECT_LE(y, WIN_H) << "everything fits the window";
            // The display is flipped before the screenshot so that the window shows the frame just
            // drawn.
            al_flip_display();

            const unsigned long xid = x_window_by_name(look.name);
            ASSERT_NE(xid, 0u);
            const std::string shot = std::string(look.name) + ".png";
            ASSERT_TRUE(x_screenshot(xid, shot));
            EXPECT_TRUE(matches_golden(shot, 200));
            ui_emoji_free(&emoji);
        }
        al_destroy_display(d);
    }
}

}  // namespace
