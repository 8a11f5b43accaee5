// The toolkit against a hostile or careless caller, second round: owned
// texts handed back to their own setter, sizes out of every range reaching
// the widgets through their window, numbers that are not numbers in the
// value setters and the shortener, and texts cut at every limit with
// characters of every length. Each case states the sound behaviour; under
// the sanitizer build a fault shows as an AddressSanitizer or
// UndefinedBehaviorSanitizer report.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

using GuiReview2 = GuiForm;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Well-formed UTF-8: every lead byte has all its continuation bytes.
bool whole_utf8(const char *s) {
    const size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t k = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (k == 0 || i + k > n) return false;
        for (size_t j = 1; j < k; j++)
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        i += k;
    }
    return true;
}

/* ---- owned texts handed back ---- */

// A caller that re-sets a tooltip or a placeholder (after a language switch
// that found no new text, say) hands back the pointer the widget holds: the
// setter must copy it before it lets the old one go. And when the copy
// cannot be had, the widget keeps the text it had rather than losing it.
TEST_F(GuiReview2, TooltipAndPlaceholderTakeBackTheirOwnText) {
    const int field = n_gui_add_textarea(c(), win, 0, 64, nullptr, nullptr, 10, 10, 200, 28);
    ASSERT_GE(field, 0);
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(c(), field)->data);
    struct Case {
        const char *name;
        std::function<void(const char *)> set;
        std::function<const char *()> get;
    };
    const Case cases[] = {
        {"tooltip", [&](const char *t) { n_gui_set_widget_tooltip(c(), field, t); },
         [&]() -> const char * { return n_gui_get_widget(c(), field)->tooltip; }},
        {"placeholder", [&](const char *t) { n_gui_textarea_set_placeholder(c(), field, t); },
         [&]() -> const char * { return td->placeholder; }},
    };
    qvtest::AllocFailGuard guard;
    qvtest::LogCapture log;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.set("Search conversations");
        ASSERT_NE(k.get(), nullptr);
        k.set(k.get());
        ASSERT_NE(k.get(), nullptr);
        EXPECT_STREQ(k.get(), "Search conversations");

        n_alloc_fail_after(0);
        k.set("Rechercher");
        n_alloc_fail_after(-1);
        ASSERT_NE(k.get(), nullptr) << "a refused copy took the old text with it";
        EXPECT_STREQ(k.get(), "Search conversations");

        k.set("");
        EXPECT_EQ(k.get(), nullptr) << "an empty text clears";
    }
}

/* ---- a window past the edge of the target ---- */

// A window moved past the right or bottom edge of what is drawn into (a
// window dragged off a smaller display, a layout saved on a wider one): its
// clip rectangle is empty, but its corner stood outside the bitmap, and the
// first scroll bar drawn there aborted the program inside Allegro's software
// drawing. Such a window draws nothing and the frame completes.
TEST_F(GuiReview2, WindowPastTheTargetsEdgeIsDrawnWithoutLeavingTheBitmap) {
    const int bar = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, nullptr, nullptr, 1000, 100, 0, 0, 12, 200);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 20, 0, 200, 100);
    const int label = n_gui_add_label(c(), win, "Alice Martin", N_GUI_ALIGN_LEFT, 20, 120, 200, 20);
    ASSERT_GE(bar, 0);
    ASSERT_GE(list, 0);
    ASSERT_GE(label, 0);
    n_gui_listbox_add_item(c(), list, "Alice");
    BitmapPtr target = memory_bitmap(640, 480);
    ASSERT_TRUE(target);
    struct Place {
        float x, y;
    };
    for (const Place &p : {Place{700, 10}, Place{10, 500}, Place{700, 500}, Place{640, 480}, Place{40000, 40000},
                           Place{-700, -700}}) {
        SCOPED_TRACE(testing::Message() << "window at " << p.x << "," << p.y);
        n_gui_window_set_rect(c(), win, p.x, p.y, 300, 200);
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgb(1, 2, 3));
        n_gui_draw(c());
        EXPECT_EQ(n_gui_needs_redraw(c()), 0);
        // nothing of the window reached the bitmap; the global scrollbars that
        // reach it keep their own strips along the edges
        const N_GUI_GLOBAL_BARS bars = n_gui_global_bars(c());
        const int sb = static_cast<int>(ceilf(c()->style.global_scrollbar_size));
        const int w_end = 640 - (bars.vertical ? sb : 0), h_end = 480 - (bars.horizontal ? sb : 0);
        al_lock_bitmap(target.get(), ALLEGRO_PIXEL_FORMAT_ANY, ALLEGRO_LOCK_READONLY);
        int touched = 0;
        for (int y = 0; y < h_end; y += 4)
            for (int x = 0; x < w_end; x += 4) touched += !(rgba(al_get_pixel(target.get(), x, y)) == Rgba{1, 2, 3, 255});
        al_unlock_bitmap(target.get());
        al_set_target_bitmap(nullptr);
        EXPECT_EQ(touched, 0);
    }
}

/* ---- sizes beyond every range, through the window ---- */

// A window's widgets follow it in proportion. A window set to the largest
// size the toolkit keeps (a caller's 1/0 arrives there) scaled its widgets
// far past it: a list box 2,000 times wider than the window, and the next
// frame's drawing aborted inside the rasteriser. Whatever the window is
// given, every widget stays within the range a rectangle may hold, and the
// frame is drawn.
TEST_F(GuiReview2, WidgetsFollowingTheirWindowStayWithinDrawableBounds) {
    const float bound = 1048576.0f;  // the farthest coordinate and largest size a rectangle keeps
    struct Rect {
        float x, y, w, h;
    };
    const Rect window_rects[] = {{Inf, NaN, Inf, NaN}, {0, 0, Inf, Inf}, {-Inf, -Inf, 1e30f, 1e30f},
                                 {bound, bound, bound, bound}, {0, 0, 1, 1}};
    const Rect widget_rects[] = {{0, 0, Inf, Inf}, {0, 0, 1e7f, 1e7f}, {590, 390, 10, 10}, {-Inf, 0, 100, 20}};
    BitmapPtr target = memory_bitmap(640, 480);
    ASSERT_TRUE(target);
    for (const Rect &wr : window_rects)
        for (const Rect &gr : widget_rects) {
            SCOPED_TRACE(testing::Message() << "window " << wr.x << "," << wr.y << " " << wr.w << "x" << wr.h
                                            << ", widget " << gr.x << "," << gr.y << " " << gr.w << "x" << gr.h);
            CtxPtr cx(n_gui_new_ctx(font.get()));
            const int w = n_gui_add_window(cx.get(), "form", 0, 0, 600, 400);
            const int bar = n_gui_add_scrollbar(cx.get(), w, N_GUI_VERTICAL, 0, nullptr, nullptr, 1000, 100, 0, 0, 12, 200);
            const int list = n_gui_add_listbox(cx.get(), w, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 200, 100);
            ASSERT_GE(bar, 0);
            ASSERT_GE(list, 0);
            n_gui_listbox_add_item(cx.get(), list, "Alice");
            n_gui_widget_set_rect(cx.get(), bar, gr.x, gr.y, gr.w, gr.h);
            n_gui_widget_set_rect(cx.get(), list, gr.x, gr.y, gr.w, gr.h);
            n_gui_window_set_rect(cx.get(), w, wr.x, wr.y, wr.w, wr.h);
            for (int id : {bar, list}) {
                const N_GUI_WIDGET *g = n_gui_get_widget(cx.get(), id);
                for (float v : {g->x, g->y, g->w, g->h}) {
                    EXPECT_TRUE(std::isfinite(v)) << "widget " << id;
                    EXPECT_LE(std::fabs(v), bound) << "widget " << id;
                }
                EXPECT_GE(g->w, 0);
                EXPECT_GE(g->h, 0);
            }
            al_set_target_bitmap(target.get());
            n_gui_draw(cx.get());
            al_set_target_bitmap(nullptr);
            EXPECT_EQ(n_gui_needs_redraw(cx.get()), 0);
        }
}

// The display's size scales windows (and their widgets) that follow it: a
// size of 1/0 must not put a window at infinity times zero.
TEST_F(GuiReview2, AdaptiveResizeToAnUnusableDisplaySizeKeepsWindowsFinite) {
    n_gui_set_display_size(c(), 1280, 720);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 200, 100);
    ASSERT_GE(list, 0);
    for (int policy : {N_GUI_RESIZE_MOVE, N_GUI_RESIZE_SCALE})
        for (float size : {Inf, NaN, 1e30f}) {
            SCOPED_TRACE(testing::Message() << "policy " << policy << ", display " << size);
            n_gui_window_set_rect(c(), win, 0, 0, 600, 400);
            n_gui_window_set_resize_policy(c(), win, policy);
            n_gui_apply_adaptive_resize(c(), size, size);
            const N_GUI_WINDOW *w = n_gui_get_window(c(), win);
            const N_GUI_WIDGET *g = n_gui_get_widget(c(), list);
            for (float v : {w->x, w->y, w->w, w->h, g->x, g->y, g->w, g->h}) {
                EXPECT_TRUE(std::isfinite(v));
                EXPECT_LE(std::fabs(v), 1048576.0f);
            }
        }
}

/* ---- numbers that are not numbers ---- */

// The slider keeps a value within its range. A NaN bound (a range worked
// out from an empty data set, 0/0) made the range and the value NaN, and a
// NaN value moved the slider to its maximum: a NaN leaves what it would
// replace, as the split pane and the scroll bar do. An endless range
// (-inf..inf) put the handle at inf / inf: it stands at the start.
TEST_F(GuiReview2, SliderSettersLeaveTheirValueOnNaN) {
    const int s = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 100, 40, 10, 10, 200, 20);
    ASSERT_GE(s, 0);
    const double nan = std::nan("");
    n_gui_slider_set_value(c(), s, nan);
    EXPECT_EQ(n_gui_slider_get_value(c(), s), 40.0) << "a NaN value moved the slider";
    for (const auto &[lo, hi] : std::vector<std::pair<double, double>>{{nan, nan}, {nan, 50}, {10, nan}, {-HUGE_VAL, HUGE_VAL}}) {
        SCOPED_TRACE(testing::Message() << "range " << lo << ".." << hi);
        n_gui_slider_set_range(c(), s, 0, 100);
        n_gui_slider_set_value(c(), s, 40);
        n_gui_slider_set_range(c(), s, lo, hi);
        const double v = n_gui_slider_get_value(c(), s);
        EXPECT_FALSE(std::isnan(v));
        float pos = NaN, radius = NaN;
        ASSERT_EQ(n_gui_slider_handle_pos(c(), s, &pos, &radius), 1);
        EXPECT_FALSE(std::isnan(pos));
        const auto *sd = static_cast<N_GUI_SLIDER_DATA *>(n_gui_get_widget(c(), s)->data);
        EXPECT_FALSE(std::isnan(sd->min) || std::isnan(sd->max));
    }
    n_gui_slider_set_range(c(), s, 0, 100);
    n_gui_slider_set_default(c(), s, 25);
    n_gui_slider_set_default(c(), s, nan);
    double def = -1;
    ASSERT_EQ(n_gui_slider_get_default(c(), s, &def), 1);
    EXPECT_EQ(def, 25.0) << "the value a reset returns to became NaN";
    BitmapPtr target = memory_bitmap(640, 480);
    al_set_target_bitmap(target.get());
    n_gui_draw(c());
    al_set_target_bitmap(nullptr);
}

// Shortening to a NaN width (a column width of 0/0): nothing is known to
// fit, so every mode gives the bare ellipsis. The end mode gave the whole
// text with "..." after it, longer than the text and reported as shortened.
TEST(GuiReview2Text, ShorteningToANaNWidthKeepsNothingInEveryMode) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr f = dejavu("DejaVuSans.ttf", 16);
    ASSERT_TRUE(f);
    for (int mode : {N_GUI_SHORTEN_END, N_GUI_SHORTEN_START, N_GUI_SHORTEN_PATH})
        for (const char *text : {"a", "Alice Martin", "/home/alice/Documents/report.txt"}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << text);
            char out[64];
            EXPECT_EQ(n_gui_text_shorten(f.get(), text, mode, out, sizeof out, NaN), 1);
            EXPECT_STREQ(out, "...");
        }
}

/* ---- texts cut at every limit ---- */

// Every setter that copies a text into a fixed buffer cuts it at the last
// whole character, whatever the character's length and wherever the limit
// falls within it (the text starts with 0..3 ASCII bytes so that the limit
// meets each byte of the character).
TEST_F(GuiReview2, EveryTextLimitCutsAtAWholeCharacter) {
    struct Setter {
        const char *name;
        std::function<const char *(const char *)> set;  // sets the text, returns what is kept
    };
    const int button = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 0, 0, 40, 20);
    const int check = n_gui_add_checkbox(c(), win, "c", 0, nullptr, nullptr, 0, 0, 40, 20);
    const int label = n_gui_add_label(c(), win, "l", N_GUI_ALIGN_LEFT, 0, 0, 40, 20);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 40, 20);
    const int combo = n_gui_add_combobox(c(), win, nullptr, nullptr, 0, 0, 40, 20);
    std::vector<int> areas;
    for (size_t max : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(127), size_t(4095)})
        areas.push_back(n_gui_add_textarea(c(), win, 1, max, nullptr, nullptr, 0, 0, 40, 20));
    std::vector<Setter> setters = {
        {"button label", [&](const char *t) { n_gui_button_set_label(c(), button, t); return n_gui_button_get_label(c(), button); }},
        {"check-box label", [&](const char *t) { n_gui_checkbox_set_label(c(), check, t); return n_gui_checkbox_get_label(c(), check); }},
        {"label", [&](const char *t) { n_gui_label_set_text(c(), label, t); return n_gui_label_get_text(c(), label); }},
        {"link", [&](const char *t) {
             n_gui_label_set_link(c(), label, t);
             return static_cast<const char *>(static_cast<N_GUI_LABEL_DATA *>(n_gui_get_widget(c(), label)->data)->link);
         }},
        {"list item", [&](const char *t) {
             n_gui_listbox_clear(c(), list);
             n_gui_listbox_add_item(c(), list, t);
             return n_gui_listbox_get_item_text(c(), list, 0);
         }},
        {"combo item", [&](const char *t) {
             n_gui_combobox_clear(c(), combo);
             n_gui_combobox_add_item(c(), combo, t);
             return n_gui_combobox_get_item_text(c(), combo, 0);
         }},
        {"caption", [&](const char *t) {
             n_gui_window_set_caption(c(), win, t);
             return static_cast<const char *>(n_gui_get_window(c(), win)->caption);
         }},
        {"persist key", [&](const char *t) {
             n_gui_widget_set_persist_key(c(), list, t);
             return n_gui_widget_get_persist_key(c(), list);
         }},
    };
    for (size_t i = 0; i < areas.size(); i++)
        setters.push_back({"text area", [&, i](const char *t) {
                               n_gui_textarea_set_text(c(), areas[i], t);
                               return n_gui_textarea_get_text(c(), areas[i]);
                           }});
    for (const char *ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
        for (int lead = 0; lead < 4; lead++) {
            std::string text(static_cast<size_t>(lead), 'a');
            while (text.size() < 2 * N_GUI_TEXT_MAX) text += ch;
            for (const Setter &s : setters) {
                SCOPED_TRACE(testing::Message() << s.name << ", " << strlen(ch) << "-byte characters after " << lead);
                const char *kept = s.set(text.c_str());
                ASSERT_NE(kept, nullptr);
                EXPECT_TRUE(whole_utf8(kept));
                EXPECT_EQ(strncmp(kept, text.c_str(), strlen(kept)), 0) << "a prefix of the text";
            }
        }
}

}  // namespace

/* ---- a font freed and another made at its address ---- */

// A syntax view keeps its widest line's width with the font it measured it
// in. When that font is freed and a larger one lands at the same address,
// the kept width must not survive the change of font: the view would scroll
// by the old font's width and cut its longest line. The program tells the
// toolkit of the change either way it may happen: the default font set
// anew, or the view's own font replaced and the measure cache cleared as
// the text module asks after a font is freed.
//
// Whether the allocator hands a freed font's block to the next font is its
// own affair, so the case makes "another font at the same address" itself:
// a font without Cyrillic glyphs measures a Cyrillic line in its fallback,
// and swapping that fallback from 12 to 24 pixels leaves the font pointer
// as it was while every width it gives doubles.
TEST_F(GuiReview2, SyntaxViewWidthFollowsAFontLoadedAtTheOldOnesAddress) {
    FontPtr small = dejavu("DejaVuSansMono.ttf", 12), large = dejavu("DejaVuSansMono.ttf", 24);
    ASSERT_TRUE(small);
    ASSERT_TRUE(large);
    FontPtr shell = builtin_font();  // ASCII only: the Cyrillic comes from its fallback
    ASSERT_TRUE(shell);
    // pangram: "eat some more of these soft French rolls"
    const char *line = "\xD1\x81\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
                       "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 \xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 "
                       "\xD1\x84\xD1\x80\xD0\xB0\xD0\xBD\xD1\x86\xD1\x83\xD0\xB7\xD1\x81\xD0\xBA\xD0\xB8\xD1\x85 "
                       "\xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA";
    struct Way {
        const char *name;
        std::function<void(N_GUI_CTX *, N_GUI_WIDGET *, ALLEGRO_FONT *)> use;
    } ways[] = {
        {"default font", [](N_GUI_CTX *x, N_GUI_WIDGET *, ALLEGRO_FONT *f) { ASSERT_EQ(n_gui_set_default_font(x, f), 1); }},
        {"own font and a cache clear",
         [](N_GUI_CTX *, N_GUI_WIDGET *w, ALLEGRO_FONT *f) {
             w->font = f;
             n_gui_text_cache_clear();
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        const int sv = n_gui_add_syntaxview(c(), win, 0, 10, 10, 200, 100);
        ASSERT_GE(sv, 0);
        n_gui_syntaxview_set_text(c(), sv, line);
        al_set_fallback_font(shell.get(), small.get());
        way.use(c(), get(sv), shell.get());
        const float narrow = n_gui_syntaxview_content_width(c(), sv);
        // the line is wider than the view, so the kept width decides the scrolling
        ASSERT_GT(narrow, 200);
        al_set_fallback_font(shell.get(), large.get());
        way.use(c(), get(sv), shell.get());
        EXPECT_GT(n_gui_syntaxview_content_width(c(), sv), narrow * 1.5f);
        // the bench's font back before `shell` goes
        get(sv)->font = nullptr;
        ASSERT_EQ(n_gui_set_default_font(c(), font.get()), 1);
        al_set_fallback_font(shell.get(), nullptr);
    }
}
