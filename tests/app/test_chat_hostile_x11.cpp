// A hostile check of the chat view in the program's own window on a private
// X server with a window manager: dana's program runs in this process,
// signed in on the server program; erin is a second signed-in record in this
// process whose worker sends what a hostile peer can craft through the real
// server. Dana's side is driven through the X server (xdotool) and read from
// her window's pictures. What a careless user types, pastes and sends, and a
// server gone or a worker gone under the open chat: the user's text is never
// lost and never goes out as a blank.
#include "chat_seed_support.h"
#include "env_support.h"

#include "app_x11_support.h"
#include "hostile_text_support.h"
#include "n_gui_text.h"
#include "ui_chat.h"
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

struct Hostile : ::testing::Test {
    Seeded s;
    Person erin;
    uint8_t conv[16] = {};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }
    quorvane_app *e() { return erin.a(); }

    void SetUp() override {
        QV_NEED_X();
        // the program's own start-up, its window on this suite's X server;
        // erin's data directory, as registering left it, is copied beside dana's
        s.erin_data = erin.dir.file("data");
        win = qvapp::start_seeded_on_x(s, {"--theme", "1", "--winsize", "640x560"});
        ASSERT_NE(win, 0u) << d()->status;
        qvapp::make_headless(e(), s.erin_data);
        qvapp::fill_login(e(), s.port, "erin");
        login_submit(e());
        ASSERT_TRUE(pump_until([&] { return e()->signed_in && e()->screen == QV_SCR_ROSTER; })) << e()->status;
    }
    void TearDown() override {
        app_shutdown(e());
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    // The main loop's steps for dana, erin's ticks beside them, until PRED
    // holds, for at most a minute.
    template <class F> bool pump_until(F pred, double seconds = 60) {
        const double until = al_get_time() + seconds;
        while (al_get_time() < until) {
            ALLEGRO_EVENT ev;
            if (al_wait_for_event_timed(d()->queue, &ev, 0.02f)) app_dispatch_event(d(), &ev);
            if (d()->redraw && al_is_event_queue_empty(d()->queue)) app_draw_frame(d(), al_get_time());
            if (e()->worker) {
                ALLEGRO_EVENT t{};
                t.type = ALLEGRO_EVENT_TIMER;
                t.any.timestamp = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                app_dispatch_event(e(), &t);
            }
            if (pred()) return true;
        }
        return false;
    }
    int xdo(const std::string &args) { return qvgui::x_run("xdotool " + args); }
    std::string at(float x, float y) {
        return "mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(std::lround(x))) + " " +
               std::to_string(static_cast<int>(std::lround(y)));
    }
    // Dana opens a direct chat with erin; erin's worker holds it too.
    void open_dm() {
        ASSERT_EQ(quorvane_app_dm_user(d(), e()->self_id, "erin"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;
        std::memcpy(conv, d()->conv_id, 16);
        uint8_t seen[16];
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, seen) == 1; }));
        ASSERT_EQ(std::memcmp(seen, conv, 16), 0);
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
    ASSERT_TRUE(pump_until([&] { return d()->dm_pending == 1; })) << d()->status;
    // meanwhile the row of our own conversation, clicked
    size_t row = 0;
    bool found = false;
    for (size_t i = 0; i < quorvane_worker_conv_count(d()->worker) && !found; i++) {
        uint8_t id[16];
        ASSERT_EQ(quorvane_worker_conv_at(d()->worker, i, id), 0);
        if (!std::memcmp(id, mine, 16)) found = true;
        else if (quorvane_worker_conv_hidden(d()->worker, id) == 0) row++;
    }
    ASSERT_TRUE(found);
    const float rh = 2.0f * static_cast<float>(al_get_font_line_height(d()->font)) + 20;
    ASSERT_EQ(xdo(at(300, d()->roster.roster_list_top + row * rh + rh / 2) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && !std::memcmp(d()->conv_id, mine, 16); }));
    ASSERT_EQ(xdo("type --delay 10 'a draft of mine'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "a draft of mine"; }));
    ASSERT_EQ(d()->dm_pending, 1) << "the look-up is still waiting";
    ASSERT_EQ(kill(s.server->proc->pid, SIGCONT), 0);
    ASSERT_TRUE(pump_until([&] { return d()->dm_pending == 0; }, 120)) << d()->status;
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
    const float rh = 2.0f * static_cast<float>(al_get_font_line_height(d()->font)) + 20;
    ASSERT_EQ(xdo(at(300, d()->roster.roster_list_top + rh / 2) + " click 1"), 0);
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

}  // namespace
