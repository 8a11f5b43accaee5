// A hostile check of the chat view in the program's own window on a private
// X server with a window manager: dana's program runs in this process,
// signed in on the server program; erin is a second signed-in record in this
// process whose worker sends what a hostile peer can craft through the real
// server. Dana's side is driven through the X server (xdotool) and read from
// her window's pictures; direction and zero-width marks in erin's name and
// text draw as nothing. What a careless user types, pastes and sends, and a
// server gone or a worker gone under the open chat: the user's text is never
// lost and never goes out as a blank.
#include "chat_pair_x11_support.h"
#include "env_support.h"

#include "app_x11_support.h"
#include "hostile_text_support.h"
#include "n_gui_text.h"
#include "ui_chat.h"
#include "ui_convrow.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);
// times as UTC's clock shows them, set before any thread (workers, the watchdog) runs
const qvtest::EnvAtStart utc_zone{"TZ", "UTC0"};

using hostile::cat;
using hostile::repeat;

struct Hostile : ChatPairOnX {
    // A click through the X server on conversation ID's row, where dana's
    // last frame drew it (found by the title the row shows).
    bool click_row(const uint8_t id[16]) {
        char title[UI_CONVROW_TITLE_MAX];
        ui_convrow_title(d(), id, title, sizeof title);
        int x = 0, y = 0;
        if (!pump_until([&] { return qvapp::mark_centre(d(), title, &x, &y); }))
            return ADD_FAILURE() << "no row drawn as " << title, false;
        return xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1") == 0;
    }
    size_t count() { return quorvane_worker_msg_count(d()->worker, conv); }
    // Erin sends TEXT; dana's store holds it.
    void erin_says(const std::string &text) {
        const size_t before = count();
        ASSERT_EQ(quorvane_worker_send_text(e()->worker, conv, text.c_str()), 0);
        ASSERT_TRUE(pump_until([&] { return count() > before; })) << "never arrived";
    }
    // The pointer away from the bubbles and a frame drawn with nothing left
    // to draw, its layout over every message the store holds: a message the
    // store took a moment ago is laid out only when the chat next copies it,
    // and a loaded machine can draw a frame in between.
    void settle() {
        ASSERT_EQ(xdo(at(5, 300)), 0);
        ASSERT_TRUE(pump_until([&] {
            const chat_layout_cache &k = d()->chat.cache;
            return d()->mouse.x == 5 && !d()->redraw && k.valid && k.key.count == count();
        }));
    }
    void shot(const std::string &name) { ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/" + name).c_str()), 0); }
    // The box of what dana's last frame drew as LABEL (ui_mark), read in her kit.
    bool mark_box(const char *label, float *x, float *y, float *w, float *h) {
        app_kit_use(d());
        return ui_find_mark(label, x, y, w, h) == 1;
    }
    // The middle of the text of dana's message at INDEX as drawn.
    bool text_middle(uint64_t index, int *x, int *y) {
        quorvane_overlay_rect r{};
        quorvane_ms_msgrec m{};
        if (!text_rect(d(), conv, index, &r, &m)) return false;
        *x = static_cast<int>(std::lround(r.x + r.w / 2));
        *y = static_cast<int>(std::lround(r.y + r.h / 2));
        return true;
    }
    // The pointer rested on the message at INDEX until its small buttons are
    // drawn ("↩" is always among them): whether LABEL is one of them, and
    // where.
    bool beside(uint64_t index, const char *label, int *x = nullptr, int *y = nullptr) {
        int hx = 0, hy = 0, mx = 0, my = 0;
        if (!text_middle(index, &hx, &hy)) return ADD_FAILURE() << "message " << index << " not drawn", false;
        EXPECT_EQ(xdo(at(static_cast<float>(hx), static_cast<float>(hy))), 0);
        if (!pump_until([&] {
                return d()->mouse.x == hx && d()->mouse.y == hy && !d()->redraw && qvapp::mark_centre(d(), "\xe2\x86\xa9", &mx, &my);
            }))
            return ADD_FAILURE() << "no buttons beside message " << index, false;
        const bool there = qvapp::mark_centre(d(), label, &mx, &my);
        if (x) *x = mx;
        if (y) *y = my;
        return there;
    }
    // A long press on the bubble of the message at INDEX, on its time line
    // under the text (one on the text selects a word), opens its action bar:
    // whether LABEL is in it. A click beside the list closes it again.
    bool in_bar(uint64_t index, const char *label) {
        quorvane_overlay_rect r{};
        quorvane_ms_msgrec m{};
        if (!text_rect(d(), conv, index, &r, &m)) return ADD_FAILURE() << "message " << index << " not drawn", false;
        const float L = static_cast<float>(al_get_font_line_height(d()->font));
        EXPECT_EQ(xdo(at(r.x + r.w - 4, r.y + r.h + L / 2) + " mousedown 1"), 0);
        const bool open = pump_until([&] { return d()->chat.bar.open && !d()->redraw; });
        // the header's own "Delete" is marked too, above the list
        float fx = 0, fy = 0, fw = 0, fh = 0;
        const bool there = open && mark_box(label, &fx, &fy, &fw, &fh) && fy >= d()->chat.chat_band_top - 1;
        EXPECT_EQ(xdo("mouseup 1"), 0);
        if (!open) return ADD_FAILURE() << "no action bar for message " << index, false;
        EXPECT_TRUE(pump_until([&] { return !d()->mouse.held && !d()->redraw; }));
        if (d()->chat.bar.open) {
            EXPECT_EQ(xdo(at(5, 300) + " click 1"), 0);
        }
        EXPECT_TRUE(pump_until([&] { return !d()->chat.bar.open && !d()->redraw; }));
        return there;
    }
    // A click at X, Y until PRED holds. On a loaded machine the program can
    // read the button's release after its clock passed the long-press delay,
    // and take the click for a long press: then it is clicked once more.
    template <class F> bool click_until(int x, int y, F pred) {
        for (int attempt = 0; attempt < 3; attempt++) {
            if (xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1") != 0) return false;
            if (pump_until(pred, qvtest::kWaitMs / 1000.0)) return true;
        }
        ADD_FAILURE() << "clicked at " << x << "," << y << "; pointer " << d()->mouse.x << "," << d()->mouse.y << " held "
                      << d()->mouse.held << ", bar " << d()->chat.bar.open << ", menu " << d()->chat.chat_menu << ", status \""
                      << d()->status << "\", screen " << d()->screen;
        return false;
    }
    // Dana's message at INDEX acknowledged by the server: its bubble no
    // longer says "Sending", and the buttons beside it stay where they are.
    bool sent(uint64_t index) {
        return pump_until([&] {
            quorvane_ms_msgrec m{};
            return quorvane_worker_msg_at(d()->worker, conv, index, &m) == 0 && m.send_status == 2;
        });
    }
    // Dana's message TEXT, sent and acknowledged.
    uint64_t dana_says(const char *text) {
        EXPECT_EQ(quorvane_worker_send_text(d()->worker, conv, text), 0);
        EXPECT_TRUE(pump_until([&] { return index_of(d(), conv, text) != UINT64_MAX; }));
        const uint64_t at = index_of(d(), conv, text);
        EXPECT_TRUE(sent(at)) << text;
        return at;
    }
};

// The first column of palette SLOT's colour at the right edge of the
// picture NAME within rows Y0..Y1; -1 when none.
int slot_rows_at_edge(const std::string &name, int slot, float y0, float y1) {
    ALLEGRO_BITMAP *b = al_load_bitmap((qvgui::shots_dir() + "/" + name).c_str());
    if (!b) return -2;
    const int w = al_get_bitmap_width(b);
    const uint8_t *c = ui_col(slot);
    int found = -1;
    for (int y = std::max(0, static_cast<int>(y0)); y < std::min(al_get_bitmap_height(b), static_cast<int>(y1)) && found < 0; y++) {
        unsigned char r, g, bl;
        al_unmap_rgb(al_get_pixel(b, w - 2, y), &r, &g, &bl);
        if (r == c[0] && g == c[1] && bl == c[2]) found = y;
    }
    al_destroy_bitmap(b);
    return found;
}

/* ---- a hostile peer ---- */

// What erin's client can put in a text: sizes near the limit, thousands of
// lines, no spaces, stacked combining marks, bidi and zero-width controls,
// bytes that are no UTF-8, and markdown nested and broken as deep as a
// message allows. Each arrives, is laid out with finite heights and drawn;
// the draft dana is typing stays as it was.
TEST_F(Hostile, CraftedTextsAreLaidOutAndDrawnAndTheDraftStays) {
    open_dm();
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 10 'half a thought'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "half a thought"; }));
    struct Case {
        const char *what;
        std::string text;
    };
    const Case cases[] = {
        {"4,000 bytes without a space", repeat("W", 4000)},
        {"800 lines", repeat("line\n", 800)},
        {"1,000 combining marks on one letter", cat({"e", repeat("\xCC\x81", 1000)})},
        {"bidi overrides", cat({"\xE2\x80\xAE" "abc" "\xE2\x80\xAD" "def", repeat("\xE2\x80\x8F", 100)})},
        {"only zero-width spaces", repeat("\xE2\x80\x8B", 1300)},
        {"bytes that are no UTF-8", "bad \xff\xfe\x80 utf8 \xc3"},
        {"a thousand bold marks", repeat("**", 1000)},
        {"quotes 400 deep", repeat("> ", 400)},
        {"800 open brackets", repeat("[", 800)},
        {"300 backticks", repeat("`", 300)},
        {"list markers 300 deep", cat({repeat("- ", 300), "x"})},
        {"a table of 60 columns", cat({repeat("|a", 60), "|\n", repeat("|-", 60), "|\n", repeat("|b", 60), "|"})},
    };
    const float L = static_cast<float>(al_get_font_line_height(d()->font));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        erin_says(c.text);
        settle();
        const uint64_t last = count() - 1;
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, last, &m), 0);
        EXPECT_EQ(std::string(m.text, m.text_len), c.text) << "stored as sent";
        const chat_layout_cache &k = d()->chat.cache;
        ASSERT_TRUE(k.valid);
        ASSERT_EQ(k.key.count, count());
        EXPECT_TRUE(std::isfinite(k.row_h[last]));
        EXPECT_GE(k.row_h[last], L + 20) << "at least a sender line and an empty bubble";
        EXPECT_TRUE(std::isfinite(d()->chat.chat_scroll_max));
        EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "half a thought");
    }
    shot("hostile-texts.png");
}

// Direction and zero-width marks in erin's name and in her text stay in
// them but draw as nothing: her name in the chat's header and over her
// bubble takes the room of its letters alone, and her marked text draws
// the very pixels of the same words without the marks (a font without
// their glyphs drew a box for each).
TEST_F(Hostile, DirectionAndZeroWidthMarksDrawAsNothing) {
    open_dm();
    const std::string marked_name = "Er\xE2\x81\xA7in\xE2\x81\xA9 \xE2\x80\x8BWest\xD8\x9C";
    ASSERT_EQ(quorvane_worker_set_self_profile(e()->worker, marked_name.c_str(), ""), 0);
    const std::string plain = "Hello world, again", marked = "Hel\xE2\x80\x8Blo \xE2\x81\xA6world\xE2\x81\xA9, \xE2\x80\xAE"
                                                                 "again\xE2\x80\xAC\xEF\xBB\xBF";
    erin_says(plain);
    erin_says(marked);
    char title[65] = "";
    ASSERT_TRUE(pump_until([&] {
        return quorvane_worker_conv_display(d()->worker, conv, title, sizeof title) == 0 && marked_name == title;
    })) << title;
    settle();
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, count() - 1, &m), 0);
    EXPECT_EQ(std::string(m.text, m.text_len), marked) << "the marks are kept in the text";
    shot("hostile-marks.png");

    // the name takes the room of "Erin West", in the header and over the bubble
    const float want = _text_w(d()->font, "Erin West");
    float x, y, w, h;
    ASSERT_TRUE(mark_box(marked_name.c_str(), &x, &y, &w, &h));
    EXPECT_NEAR(w, want, 1.0f) << "the header's title";
    ASSERT_TRUE(mark_box(("author: " + marked_name).c_str(), &x, &y, &w, &h));
    EXPECT_NEAR(w, want, 1.0f) << "the name over her bubble";

    // the two bubbles' text: the same width, the same pixels
    quorvane_overlay_rect a{}, b{};
    quorvane_ms_msgrec ma{}, mb{};
    ASSERT_TRUE(text_rect(d(), conv, count() - 2, &a, &ma));
    ASSERT_TRUE(text_rect(d(), conv, count() - 1, &b, &mb));
    ASSERT_EQ(std::string(mb.text), marked);
    EXPECT_FLOAT_EQ(b.w, a.w) << "the marks took room";
    EXPECT_FLOAT_EQ(b.x, a.x);
    ALLEGRO_BITMAP *pic = al_load_bitmap((qvgui::shots_dir() + "/hostile-marks.png").c_str());
    ASSERT_NE(pic, nullptr);
    int differ = 0;
    for (int dy = 0; dy < static_cast<int>(a.h); dy++)
        for (int dx = 0; dx < static_cast<int>(a.w); dx++) {
            unsigned char r1, g1, b1, r2, g2, b2;
            al_unmap_rgb(al_get_pixel(pic, static_cast<int>(a.x) + dx, static_cast<int>(a.y) + dy), &r1, &g1, &b1);
            al_unmap_rgb(al_get_pixel(pic, static_cast<int>(b.x) + dx, static_cast<int>(b.y) + dy), &r2, &g2, &b2);
            differ += r1 != r2 || g1 != g2 || b1 != b2;
        }
    al_destroy_bitmap(pic);
    EXPECT_EQ(differ, 0) << "the marked text drew something of its own";
}

// Erin edits and deletes dana's messages, replies to a message nobody holds,
// and piles 40 reactions on one, the first a code of 32 bytes: dana's
// messages stay as written, the ghost reply is laid out with its quote, and
// the long code's chip under dana's short bubble at the right edge stays
// inside the window (it ran off it, its count with it).
TEST_F(Hostile, ForeignEditsDeletesGhostRepliesAndLongReactionCodes) {
    open_dm();
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "dana one"), 0);
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "dana two"), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) == 2; }));
    quorvane_ms_msgrec one{}, two{};
    ASSERT_EQ(quorvane_worker_msg_at(e()->worker, conv, 0, &one), 0);
    ASSERT_EQ(quorvane_worker_msg_at(e()->worker, conv, 1, &two), 0);
    uint8_t ghost[16];
    std::memset(ghost, 0x77, 16);
    ASSERT_EQ(quorvane_worker_send_reply(e()->worker, conv, ghost, 987654321, "replying to a ghost"), 0);
    ASSERT_EQ(quorvane_worker_send_edit(e()->worker, conv, one.author_device, one.msg_id, "erin rewrote dana"), 0);
    ASSERT_EQ(quorvane_worker_delete_message(e()->worker, conv, two.author, two.author_device, two.msg_id), QV_WORKER_NOT_YOURS);
    for (int i = 0; i < 40; i++) {
        const std::string code = i == 0 ? repeat("x", 32) : i == 1 ? "\xff\xfe" : "code" + std::to_string(i);
        ASSERT_EQ(quorvane_worker_react(e()->worker, conv, one.author, one.author_device, one.msg_id, code.c_str(), 1), 0);
    }
    ASSERT_EQ(quorvane_worker_send_text(e()->worker, conv, "marker"), 0);
    ASSERT_TRUE(pump_until([&] { return index_of(d(), conv, "marker") != UINT64_MAX; }));
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &m), 0);
    EXPECT_STREQ(m.text, "dana one");
    EXPECT_EQ(m.edited, 0);
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 1, &m), 0);
    EXPECT_EQ(m.type, 1);
    EXPECT_STREQ(m.text, "dana two");
    quorvane_ms_msgrec none{};
    EXPECT_NE(quorvane_worker_msg_by(d()->worker, conv, ghost, 987654321, &none), 0) << "the quoted message is nobody's";
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &m), 0);
    quorvane_ms_reaction_count r[QV_CHAT_REACTIONS_MAX];
    ASSERT_GT(quorvane_worker_reactions(d()->worker, conv, &m, r, QV_CHAT_REACTIONS_MAX), 0u);
    // scrolled to the top, dana's two short bubbles stand at the right edge
    d()->chat.chat_scroll = 1e9f;
    d()->redraw = 1;
    settle();
    ASSERT_GT(d()->chat.cache.react_h[0], 0);
    shot("hostile-reactions.png");
    EXPECT_EQ(slot_rows_at_edge("hostile-reactions.png", UI_COL_PANEL, d()->chat.chat_band_top, d()->chat.chat_band_bot), -1)
        << "a chip reaches the window's right edge";
}

/* ---- a careless user ---- */

// Blanks and line ends alone are no message: Enter leaves them in the
// composer and nothing reaches erin (a blank bubble did, on both sides).
TEST_F(Hostile, BlankTextsAreNeverSent) {
    open_dm();
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    struct Case {
        const char *what;
        std::vector<std::string> keys;  // one run of xdotool each
        std::string composer;
    };
    const Case cases[] = {
        {"three spaces", {"type --delay 10 '   '"}, "   "},
        {"three line feeds", {"key shift+Return shift+Return shift+Return"}, "\n\n\n"},
        {"spaces around a line feed", {"type --delay 10 ' '", "key shift+Return", "type --delay 10 ' '"}, " \n "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ui_composer_clear(&d()->chat.composer);
        for (const std::string &k : c.keys) ASSERT_EQ(xdo(k), 0);
        ASSERT_TRUE(pump_until([&] { return ui_composer_text(&d()->chat.composer) == c.composer; }));
        const size_t before = quorvane_worker_msg_count(e()->worker, conv);
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
        EXPECT_EQ(ui_composer_text(&d()->chat.composer), c.composer) << "left as typed";
        // a message typed after it goes out after it: it is the next erin gets
        ui_composer_clear(&d()->chat.composer);
        ASSERT_EQ(xdo("type --delay 10 'real'"), 0);
        ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "real"; }));
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) > before; }));
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) == before + 1; }));
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_worker_msg_at(e()->worker, conv, before, &m), 0);
        EXPECT_STREQ(m.text, "real") << "only the real message arrived";
    }
    EXPECT_EQ(count(), 3u);
}

// 160 KB on the clipboard of another program: Ctrl+V fills the composer up
// to its limit after the draft (a text that large comes in pieces, and the
// paste took nothing at all).
TEST_F(Hostile, AHugePasteFillsTheComposerToItsLimit) {
    open_dm();
    const std::string huge = repeat("paste\xC3\xA9 ", 20000);
    const std::string file = erin.dir.file("huge.txt");
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(huge.data(), 1, huge.size(), f), huge.size());
    std::fclose(f);
    // xclip stays to serve the text until the server stops
    ASSERT_EQ(qvgui::x_run("xclip -selection clipboard -i " + file + " >/dev/null 2>&1"), 0);
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            std::string out;
            return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null | head -c 5", &out) == 0 && out == "paste";
        },
        60000));
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 10 'draft '"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "draft "; }));
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->chat.composer.length > 6; })) << "the paste took nothing";
    const std::string got = ui_composer_text(&d()->chat.composer);
    EXPECT_EQ(got.substr(0, 6), "draft ");
    EXPECT_EQ(got.substr(6), huge.substr(0, got.size() - 6)) << "a prefix of the clipboard";
    EXPECT_GE(got.size(), 4000u);
    EXPECT_LE(got.size(), 4096u);
    settle();
    shot("hostile-paste.png");
}

// A chat started by name and, while the server is slow to answer, another
// conversation opened and a draft typed there: when the answer comes the
// new chat waits in the list instead of taking the user away (opening it
// emptied the composer, and the draft was gone).
TEST_F(Hostile, AChatStartedThenLeftLeavesTheDraftWhereItIs) {
    open_dm();
    uint8_t mine[16] = {0x5e, 0x1f};
    ASSERT_TRUE(s.create_conv(mine));
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && d()->roster.win >= 0 && !d()->redraw; }));
    // the server stops answering: the look-up waits
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    float x, y, w, h;
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.area, &x, &y, &w, &h));
    ASSERT_EQ(xdo(at(x + w / 2, y + h / 2) + " click 1"), 0);
    // the click taken (a frame with nothing to draw can come before it)
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == d()->roster.area && !d()->redraw; }));
    ASSERT_EQ(xdo("type --delay 10 erin"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(d()->gui, d()->roster.area)) == "erin"; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->roster.dm_pending == 1; })) << d()->status;
    // meanwhile the row of our own conversation, clicked
    ASSERT_TRUE(click_row(mine));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && !std::memcmp(d()->conv_id, mine, 16); }));
    ASSERT_EQ(xdo("type --delay 10 'a draft of mine'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "a draft of mine"; }));
    ASSERT_EQ(d()->roster.dm_pending, 1) << "the look-up is still waiting";
    ASSERT_EQ(kill(s.server->proc->pid, SIGCONT), 0);
    ASSERT_TRUE(pump_until([&] { return d()->roster.dm_pending == 0; }, 120)) << d()->status;
    ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_EQ(qvtest::hex(d()->conv_id, 16), qvtest::hex(mine, 16)) << "still where the user went";
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "a draft of mine");
    EXPECT_STREQ(d()->status, "The chat with erin is ready in the list.");
    shot("hostile-started-elsewhere.png");
}

// A draft is the user's text: leaving the conversation with Escape and
// coming back by its row, or taking one of our messages to edit with "✎"
// and then sending the edit or leaving it with Escape, empties the composer
// for a moment, and the draft comes back (it was gone each time).
TEST_F(Hostile, ADraftComesBackAfterLeavingAndAfterAnEdit) {
    open_dm();
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "mine to edit"), 0);
    ASSERT_TRUE(pump_until([&] { return count() == 1; }));
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 10 'a precious draft'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "a precious draft"; }));
    // out with Escape, back in by the conversation's row
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }));
    ASSERT_TRUE(click_row(conv));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && !d()->redraw; }));
    ASSERT_EQ(qvtest::hex(d()->conv_id, 16), qvtest::hex(conv, 16));
    auto draft_back = [&] { return std::string(ui_composer_text(&d()->chat.composer)) == "a precious draft"; };
    EXPECT_TRUE(pump_until(draft_back)) << ui_composer_text(&d()->chat.composer);

    // "✎" beside our bubble takes the composer; Escape leaves the edit
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &m), 0);
    struct Case {
        const char *what, *key;
        bool edited;
    };
    for (const Case &c : {Case{"left with Escape", "Escape", false}, Case{"sent with Enter", "Return", true}}) {
        SCOPED_TRACE(c.what);
        if (ui_composer_empty(&d()->chat.composer)) ui_composer_set_text(&d()->chat.composer, "a precious draft");
        msg_act_edit(d(), &m);
        ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
        EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "mine to edit");
        ASSERT_EQ(xdo("type --delay 10 ' now'"), 0);
        ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "mine to edit now"; }));
        ASSERT_EQ(xdo("key " + std::string(c.key)), 0);
        ASSERT_TRUE(pump_until([&] { return d()->chat.chat_edit_mode == 0 && !d()->redraw; }));
        EXPECT_EQ(d()->screen, QV_SCR_CHAT);
        EXPECT_TRUE(pump_until(draft_back)) << ui_composer_text(&d()->chat.composer);
        if (c.edited) {
            ASSERT_TRUE(pump_until([&] {
                quorvane_ms_msgrec got{};
                return quorvane_worker_msg_at(e()->worker, conv, 0, &got) == 0 && !std::strcmp(got.text, "mine to edit now");
            }));
        }
    }
    // sent, it is gone for good: the composer stays empty
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return index_of(e(), conv, "a precious draft") != UINT64_MAX; }));
    ASSERT_TRUE(pump_until([&] { return ui_composer_empty(&d()->chat.composer) && !d()->redraw; }));
    EXPECT_FALSE(pump_until([&] { return !ui_composer_empty(&d()->chat.composer); }, 2)) << ui_composer_text(&d()->chat.composer);
}

/* ---- a crash under the open chat ---- */

// The server gone while the chat is open: a message sent then stays in the
// composer and is held (it left the composer for the worker's memory, showed
// nowhere, and was lost when the program ended before the link came back);
// a reply is refused and keeps its bar. Once the server is back the held
// text goes out exactly once. Then the worker gone: "Not connected.", and
// the draft stays.
TEST_F(Hostile, AServerOrWorkerGoneKeepsTheTextUntilItCanGo) {
    open_dm();
    erin_says("hello dana");
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 10 'sent while down'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "sent while down"; }));
    ASSERT_EQ(s.server->stop(), 0);
    auto code = [&] {
        quorvane_worker_status st{};
        (void)quorvane_worker_get(d()->worker, &st);
        return st.code;
    };
    ASSERT_TRUE(pump_until([&] { return code() != QV_WS_CONNECTED; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status[0] != '\0' || ui_composer_empty(&d()->chat.composer); }));
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "sent while down");
    EXPECT_STREQ(d()->status, "Not connected: sending as soon as the connection is back...");
    EXPECT_EQ(d()->chat.held.held, 1);
    settle();
    shot("hostile-server-gone.png");
    // a reply is never held
    quorvane_ms_msgrec hello{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &hello), 0);
    msg_act_reply(d(), &hello, 0);
    ui_chat_send(d());
    EXPECT_STREQ(d()->status, "Not connected.");
    EXPECT_EQ(d()->chat.chat_reply_mode, 1);
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "sent while down");
    d()->chat.chat_reply_mode = 0;

    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return code() == QV_WS_CONNECTED; }, 120));
    // the hold runs 45 s: a reconnect slower than that puts the text back,
    // and the user sends it again
    ASSERT_TRUE(pump_until([&] { return !d()->chat.held.held; }, 120));
    if (!ui_composer_empty(&d()->chat.composer)) {
        EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "sent while down");
        ASSERT_EQ(xdo("key Return"), 0);
    }
    ASSERT_TRUE(pump_until([&] { return index_of(e(), conv, "sent while down") != UINT64_MAX; }, 120));
    ASSERT_TRUE(pump_until([&] { return ui_composer_empty(&d()->chat.composer); }));
    ASSERT_TRUE(pump_until([&] { return count() == 2; }));
    EXPECT_EQ(quorvane_worker_msg_count(e()->worker, conv), 2u) << "once";

    // the worker gone
    ASSERT_EQ(xdo("type --delay 10 'second draft'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "second draft"; }));
    app_drop_worker(d());
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status[0] != '\0'; }));
    EXPECT_STREQ(d()->status, "Not connected.");
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "second draft");
}

/* ---- rights, dialogs and edits in a direct chat ---- */

// Dana made the direct chat with erin, so the server lists her with role 1
// in it, as it lists every creator; that is no right over erin's words.
// Beside erin's message the pointer finds no "×" and the long-press bar no
// "Delete"; beside dana's own message both are there. Erin's client then
// gives the chat a group name, which makes it look like a group at both
// ends: dana's role 1 is still no right over erin's words.
TEST_F(Hostile, NeitherSideOfADirectChatMayDeleteTheOthersMessages) {
    open_dm();
    erin_says("erin's words");
    const uint64_t dana = dana_says("dana's words");
    ASSERT_EQ(quorvane_worker_conv_self_role(d()->worker, conv), 1) << "dana made the chat: role 1";
    ASSERT_EQ(quorvane_worker_conv_kind(d()->worker, conv), 0);
    const uint64_t erins = index_of(d(), conv, "erin's words");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named by erin" : "as started");
        if (named) {
            ASSERT_EQ(quorvane_worker_set_group_name(e()->worker, conv, "erin's group"), 0);
            ASSERT_TRUE(pump_until([&] { return quorvane_worker_conv_kind(d()->worker, conv) == 1; })) << "the name never came";
        }
        settle();
        const struct {
            const char *what;
            uint64_t index;
            bool offered;
        } cases[] = {{"erin's message", erins, false}, {"dana's own message", dana, true}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(beside(c.index, "\xc3\x97"), c.offered) << "the \"×\" beside it";
            EXPECT_EQ(in_bar(c.index, "Delete"), c.offered) << "\"Delete\" in its long-press bar";
        }
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, erins, &m), 0);
        EXPECT_EQ(quorvane_worker_delete_message(d()->worker, conv, m.author, m.author_device, m.msg_id), QV_WORKER_NOT_YOURS);
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(quorvane_worker_msg_count(e()->worker, conv), 2u);
}

// The chat's two delete dialogs, opened by their buttons: the "Delete" of
// each in the palette's danger colour, not the accent; Escape closes the
// dialog alone and the chat stays open; Enter is the dialog's "Delete".
TEST_F(Hostile, ADeleteDialogTakesEscapeAndEnterAndShowsItsDangerColour) {
    open_dm();
    const uint64_t slip = dana_says("a slip");
    settle();
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    const struct {
        const char *what;
        int32_t quorvane_chat::*open;
        std::string picture;
    } dialogs[] = {{"the message's", &quorvane_chat::del_msg_open, "dialog-delete-message.png"},
                   {"the conversation's", &quorvane_chat::del_conv_open, "dialog-delete-conversation.png"}};
    for (const auto &g : dialogs) {
        SCOPED_TRACE(g.what);
        auto open_it = [&] {
            int x = 0, y = 0;
            if (g.open == &quorvane_chat::del_msg_open) {
                ASSERT_TRUE(beside(slip, "\xc3\x97", &x, &y));
            } else {
                // the header's button, once no dialog's is drawn over it
                float bx = 0, by = 0, bw = 0, bh = 0;
                ASSERT_TRUE(pump_until([&] {
                    return !d()->chat.del_msg_open && !d()->redraw && mark_box("Delete", &bx, &by, &bw, &bh) && by < d()->chat.chat_band_top;
                }));
                x = static_cast<int>(bx + bw / 2);
                y = static_cast<int>(by + bh / 2);
            }
            ASSERT_TRUE(click_until(x, y, [&] { return d()->chat.*g.open != 0; }));
        };
        ASSERT_NO_FATAL_FAILURE(open_it());
        // the pointer off the buttons, the dialog's "Delete" at rest
        ASSERT_EQ(xdo(at(5, 300)), 0);
        float bx = 0, by = 0, bw = 0, bh = 0;
        ASSERT_TRUE(pump_until([&] {
            return d()->mouse.x == 5 && !d()->redraw && mark_box("Delete", &bx, &by, &bw, &bh) && by > d()->chat.chat_band_top;
        })) << "the dialog's \"Delete\" was not drawn";
        shot(g.picture);
        const std::string png = qvgui::shots_dir() + "/" + g.picture;
        const int danger = qvapp::pixels_of(png, bx, by, bw, bh, UI_COL_DANGER), accent = qvapp::pixels_of(png, bx, by, bw, bh, UI_COL_ACCENT);
        ASSERT_GE(danger, 0) << png;
        EXPECT_GT(danger, bw * bh / 2) << "the dialog's \"Delete\" is not in the danger colour";
        EXPECT_EQ(accent, 0) << "the dialog's \"Delete\" has the accent colour";

        ASSERT_EQ(xdo("key Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return !(d()->chat.*g.open) || d()->screen != QV_SCR_CHAT; }));
        EXPECT_FALSE(d()->chat.*g.open);
        EXPECT_EQ(d()->screen, QV_SCR_CHAT) << "Escape left the chat as well";
        EXPECT_TRUE(d()->conv_open);
        ASSERT_EQ(d()->screen, QV_SCR_CHAT);

        ASSERT_NO_FATAL_FAILURE(open_it());
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(pump_until([&] { return !(d()->chat.*g.open); })) << "Enter did not act";
    }
    // the message went for both of them, then the conversation went here
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_at(e()->worker, conv, 0, &m) == 0 && m.type == QV_MSG_DELETE; }));
    EXPECT_EQ(d()->screen, QV_SCR_ROSTER);
    EXPECT_FALSE(d()->conv_open);
}

// Dana replies to erin through the "↩" beside erin's message, then edits
// her reply as she would a text: the "✎" beside it and the long-press bar's
// "Edit" are there, the composer takes the reply's words, and erin's copy
// shows the new words under the same quote.
TEST_F(Hostile, AnOwnReplyIsEditedAsATextIs) {
    open_dm();
    erin_says("erin asks");
    settle();
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    const uint64_t asked = index_of(d(), conv, "erin asks");
    int x = 0, y = 0;
    ASSERT_TRUE(beside(asked, "\xe2\x86\xa9", &x, &y));
    ASSERT_TRUE(click_until(x, y, [&] { return d()->chat.chat_reply_mode != 0; }));
    ASSERT_EQ(xdo("type --delay 10 'my reply'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "my reply"; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return count() == 2; }));
    const uint64_t reply = 1;
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, reply, &m), 0);
    ASSERT_EQ(m.type, QV_MSG_REPLY);
    ASSERT_TRUE(sent(reply));
    settle();

    EXPECT_TRUE(in_bar(reply, "Edit")) << "no \"Edit\" in the reply's long-press bar";
    ASSERT_TRUE(beside(reply, "\xe2\x9c\x8e", &x, &y)) << "no \"✎\" beside the reply";
    ASSERT_TRUE(click_until(x, y, [&] { return d()->chat.chat_edit_mode != 0; }));
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "my reply") << "the reply's own words, without its quote";
    ASSERT_EQ(xdo("key End"), 0);
    ASSERT_EQ(xdo("type --delay 10 ', edited'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "my reply, edited"; }));
    ASSERT_EQ(xdo("key Return"), 0);
    quorvane_ms_msgrec asked_m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, asked, &asked_m), 0);
    for (quorvane_app *who : {d(), e()}) {
        SCOPED_TRACE(who == d() ? "dana's store" : "erin's store");
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_at(who->worker, conv, reply, &m) == 0 && m.edited; }));
        ASSERT_EQ(m.type, QV_MSG_REPLY);
        uint8_t quoted[16];
        uint64_t counter = 0;
        const char *text = nullptr;
        size_t len = 0;
        ASSERT_EQ(quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, quoted, &counter, &text, &len), 0);
        EXPECT_EQ(std::string(text, len), "my reply, edited");
        EXPECT_EQ(std::memcmp(quoted, asked_m.author, 16), 0);
        EXPECT_EQ(counter, asked_m.msg_id);
    }
    settle();
    shot("hostile-reply-edited.png");
}

}  // namespace
