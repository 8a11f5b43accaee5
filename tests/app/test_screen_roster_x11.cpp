// The conversation list as a user sees it: the program's own start-up in a
// window on a private X server (with openbox), signing in to an account on
// the project's server, its store seeded with conversations of every kind,
// photographed in a light and a dark theme against reviewed golden images,
// then a row clicked with xdotool opens that conversation.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"
#include "roster_seed.h"

#include "screen_roster.h"
#include "ui_convrow.h"
#include "ui_edit_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

constexpr size_t kSeeded = 40;

struct SeedArgs {
    uint8_t own[16];
    size_t count, shown;
};

void seed_store(quorvane_msgstore *ms, void *user) {
    auto *a = static_cast<SeedArgs *>(user);
    a->shown = rosterseed::seed(ms, a->count, a->own);
}

// Rosa as registering her left her: each case's program signs in on a copy.
qvapp::RegisteredOnce &rosa_registered() {
    static qvapp::RegisteredOnce once{{"rosa"}};
    return once;
}

struct RosterOnX : qvapp::ProgramOnX {
    qvtest::ServerProc srv{{}, true};

    void SetUp() override {
        QV_NEED_X();
        std::string why;
        ASSERT_TRUE(rosa_registered().start_copies(srv, {dir.file("data")}, &why)) << why;
        open({"--data", dir.file("data"), "--theme", "1", "--host", "127.0.0.1:" + srv.port, "--user", "rosa", "--pass",
              qvapp::kPassword, "--autoconnect"});
    }
    // Runs the main loop's steps until PRED holds, for at most two minutes.
    template <class F> bool pump_until(F pred) { return qvapp::loop_until(a(), pred, 120); }
    int xdo(const std::string &args) { return qvapp::xdo(args); }
    // A click through the X server at the middle of what a frame drew as
    // LABEL, once one has (a record just copied waits for its frame).
    bool click_mark(const char *label) {
        int x = 0, y = 0;
        if (!pump_until([&] { return qvapp::mark_centre(a(), label, &x, &y); }))
            return ADD_FAILURE() << "nothing drawn as " << label, false;
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
    }
    // STEM-light.png and, after a theme change (which rebuilds the toolkit:
    // the top bar comes back in the dark one), STEM-dark.png against their
    // golden images.
    void photograph(const std::string &stem) {
        ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-light.png").c_str()), 0);
        EXPECT_TRUE(qvgui::matches_golden(stem + "-light.png", 400));
        ui_theme_set(0);
        a()->gui_rebuild = 1;
        a()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return a()->roster.win >= 0 && !a()->redraw && !a()->gui_rebuild; }));
        ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-dark.png").c_str()), 0);
        EXPECT_TRUE(qvgui::matches_golden(stem + "-dark.png", 400));
    }
    // Instance "A" made through the worker with its channels and messages
    // copied, then selected with a click on its icon; its index, -1 when not.
    int select_instance_a(const rosterseed::Instances &in) {
        if (!pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) return ADD_FAILURE() << a()->status, -1;
        if (!rosterseed::make_instances(a()->worker, in)) return ADD_FAILURE() << "instances not made", -1;
        int inst = -1;
        if (!pump_until([&] {
                inst = -1;
                for (int i = 0; i < a()->roster.inst_count; i++)
                    if (!std::memcmp(a()->roster.inst_recs[i].instance_id, in.a, 16)) inst = i;
                char name[64];
                return a()->roster.inst_count == 2 && inst >= 0 && rosterseed::instance_a_complete(a()->roster.inst_recs[inst]) &&
                       quorvane_worker_conv_group_name(a()->worker, in.ch[1], name, sizeof name) == 1 &&
                       quorvane_worker_msg_count(a()->worker, in.ch[2]) > 0;
            }))
            return ADD_FAILURE() << a()->roster.inst_count, -1;
        if (!click_mark(a()->roster.inst_recs[inst].name) || !pump_until([&] { return a()->roster.cur_instance == inst && !a()->redraw; }))
            return ADD_FAILURE() << "instance A not selected", -1;
        return inst;
    }
    bool pointer_to(int x, int y) {
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y)) == 0 &&
               pump_until([&] { return a()->mouse.x == x && a()->mouse.y == y && !a()->redraw; });
    }
};

TEST_F(RosterOnX, LightAndDarkPicturesAndARowClick) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    // conversations the server never had would be named removed as soon as
    // the worker touched them: seeded with the server gone (which the
    // pictures' status line says: "Reconnecting…")
    ASSERT_GE(srv.stop(), 0);
    ASSERT_TRUE(pump_until([&] { return a()->worker_code != QV_WS_CONNECTED; }));
    SeedArgs args{};
    std::memcpy(args.own, a()->self_id, 16);
    args.count = kSeeded;
    quorvane_worker_test_with_store(a()->worker, seed_store, &args);
    ASSERT_EQ(args.shown, kSeeded - kSeeded / rosterseed::KINDS - (kSeeded % rosterseed::KINDS > rosterseed::HIDDEN));
    a()->roster.unread_refresh = 1;
    a()->redraw = 1;
    ASSERT_TRUE(pointer_to(430, 5));  // on no button and no row
    ASSERT_TRUE(pump_until([&] { return a()->roster.unread_count > 0 && !a()->redraw; }));
    photograph("roster");

    // the second row, found by its title and clicked through the X server, opens its conversation
    ASSERT_TRUE(click_mark("Grace Hopper 1"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT; }));
    uint8_t want[16];
    rosterseed::conv_id(1, want);
    EXPECT_EQ(qvtest::hex(a()->conv_id, 16), qvtest::hex(want, 16));
    EXPECT_STREQ(a()->conv_title, "Grace Hopper 1");
}

constexpr size_t kLarge = 1024;  // a store's files are written one by one: enough to dwarf a screenful
constexpr size_t kAdded = kLarge + 1000;  // the seed index of a conversation added later
// What one row on screen may ask of the worker (title, presence, its tags,
// requests, the last message or why there is none, the profile button), and
// the rest of a frame (the store's stamp, the instances, the top bar).
constexpr uint64_t kCallsPerRow = 16, kCallsBesideRows = 16;
constexpr int kNotches = 24;

// The title row I of the seed shows.
std::string seed_title(size_t i) {
    if (i == kAdded) return "Zed Newcomer";
    if (rosterseed::kind_of(i) == rosterseed::GROUP) return "Release crew";
    if (rosterseed::kind_of(i) != rosterseed::LOCKED && i % 9 != 4) return std::string(rosterseed::kNames[i % 10]) + " " + std::to_string(i);
    uint8_t id[16];
    char t[UI_CONVROW_TITLE_MAX];
    rosterseed::conv_id(i, id);
    ui_convrow_title_fallback(id, t, sizeof t);
    return t;
}

// FN(store) on the worker's open store, as its own thread changes it.
template <class F> void on_store(quorvane_worker *w, F fn) {
    quorvane_worker_test_with_store(w, [](quorvane_msgstore *ms, void *u) { (*static_cast<F *>(u))(ms); }, &fn);
}

// A thousand conversations, scrolled through the X server with the wheel:
// no frame asks the worker more than its rows on screen do (it asked twice
// a conversation before). Then, scrolled into the middle, the list follows
// the store at once: a peer's new message (its row keeps its place, in the
// worker's order, and shows the unread count), a conversation forgotten, one
// deleted (the rows below move up) and one added (the list grows by a row,
// the last), each in the next frame.
TEST_F(RosterOnX, ALargeStoreScrollsAskingOnlyForTheRowsOnScreen) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    ASSERT_GE(srv.stop(), 0);  // seeded with the server gone, as above
    ASSERT_TRUE(pump_until([&] { return a()->worker_code != QV_WS_CONNECTED; }));
    SeedArgs args{};
    std::memcpy(args.own, a()->self_id, 16);
    args.count = kLarge;
    quorvane_worker_test_with_store(a()->worker, seed_store, &args);
    std::vector<size_t> rows;  // the seed index each row should show, in order
    for (size_t i = 0; i < kLarge; i++)
        if (rosterseed::kind_of(i) != rosterseed::HIDDEN) rows.push_back(i);
    ASSERT_EQ(args.shown, rows.size());

    a()->roster.unread_refresh = 1;
    a()->redraw = 1;
    ASSERT_TRUE(pointer_to(430, 400));  // over the list
    // the list's geometry as the last frame laid it out
    const float rh = 2.0f * static_cast<float>(al_get_font_line_height(a()->font)) + 20;
    const auto top = [&] { return a()->roster.roster_list_top; };
    const auto band = [&] { return static_cast<float>(a()->disp_h) - top(); };
    const uint64_t on_screen = static_cast<uint64_t>(band() / rh) + 2;
    ASSERT_FLOAT_EQ(a()->cur_list_max, static_cast<float>(rows.size()) * rh - band());

    // notches of the wheel, each until its frame is drawn
    uint64_t worst = 0;
    int frames = 0;
    const auto counted = [&](auto draw) {
        const uint64_t before = quorvane_worker_test_calls();
        draw();
        worst = std::max(worst, quorvane_worker_test_calls() - before);
        frames++;
    };
    for (int notch = 0; notch < kNotches; notch++) {
        const float before = a()->cur_list.scroll;
        ASSERT_EQ(xdo("click 5"), 0);
        ASSERT_TRUE(qvapp::loop_until(a(), [&] { return a()->cur_list.scroll > before && !a()->redraw; }, 120, counted)) << notch;
    }
    EXPECT_FLOAT_EQ(a()->cur_list.scroll, kNotches * QV_WHEEL_STEP);
    EXPECT_GE(frames, kNotches);
    EXPECT_LE(worst, kCallsBesideRows + kCallsPerRow * on_screen) << "worker calls in one frame, " << on_screen << " rows on screen";

    // Each row on screen shows its conversation's title at its place, and
    // the list is as long as its rows.
    const auto row_of = [&](const std::string &title) {
        int x = 0, y = 0;
        if (!qvapp::mark_centre(a(), title.c_str(), &x, &y)) return -1L;
        return static_cast<long>(std::floor((static_cast<float>(y) - top() + a()->cur_list.scroll) / rh));
    };
    const auto first_row = [&] { return static_cast<size_t>(a()->cur_list.scroll / rh); };
    const auto rows_in_place = [&](const char *after) {
        SCOPED_TRACE(after);
        EXPECT_FLOAT_EQ(a()->cur_list_max, static_cast<float>(rows.size()) * rh - band());
        int looked = 0;
        for (size_t q = first_row(); q < std::min(rows.size(), first_row() + on_screen - 2); q++) {
            if (rosterseed::kind_of(rows[q]) == rosterseed::GROUP) continue;  // one title of several rows
            EXPECT_EQ(row_of(seed_title(rows[q])), static_cast<long>(q)) << seed_title(rows[q]);
            looked++;
        }
        EXPECT_GE(looked, 4);
    };
    const auto next_frame = [&] {
        a()->redraw = 1;  // as the worker's notice asks
        app_draw_frame(a(), al_get_time());
    };
    rows_in_place("scrolling");

    // a row on screen whose messages are all ours: nothing unread until the peer writes
    size_t q = first_row() + 1;
    while (q < first_row() + on_screen - 4 &&
           (rows[q] % 2 || rows[q] % 9 == 4 || rosterseed::kind_of(rows[q]) > rosterseed::LINK))
        q++;
    ASSERT_LT(q, first_row() + on_screen - 4);
    const size_t written = rows[q];
    uint8_t conv[16], peer[16];
    rosterseed::conv_id(written, conv);
    rosterseed::peer_id(written, peer);
    const float m = a()->scale;
    const auto unread_pill = [&] {
        qvgui::XPicture pic;
        if (!pic.grab(win) || !pic.bitmap()) return -1;
        const float cx = static_cast<float>(a()->disp_w) - 16 * m - 64 * m;
        const float cy = top() + static_cast<float>(q) * rh - a()->cur_list.scroll + rh / 2;
        const int r = static_cast<int>(10 * m);
        return uiedit::count_rgb(pic.bitmap(), uiedit::slot_rgb(UI_COL_ACCENT), static_cast<int>(cx) - r, static_cast<int>(cy) - r,
                                 static_cast<int>(cx) + r, static_cast<int>(cy) + r);
    };
    EXPECT_EQ(unread_pill(), 0);
    on_store(a()->worker, [&](quorvane_msgstore *ms) {
        const char text[] = "Running late, start without me";
        ASSERT_TRUE(rosterseed::add(ms, conv, peer, written * 100 + 50, QV_MSG_TEXT, text, sizeof text - 1));
    });
    a()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return quorvane_app_unread_of(a(), conv) && !a()->redraw; }));
    rows_in_place("a new message");
    EXPECT_GT(unread_pill(), 20);

    // forgotten, then deleted: the rows under each move up in the next frame
    const struct {
        const char *what;
        int (*drop)(quorvane_msgstore *, const uint8_t *);
    } gone[] = {{"a conversation forgotten", quorvane_msgstore_forget_conv}, {"a conversation deleted", quorvane_msgstore_delete_conv}};
    for (const auto &g : gone) {
        const std::string title = seed_title(rows[q + 1]);
        const bool one_of_a_kind = rosterseed::kind_of(rows[q + 1]) != rosterseed::GROUP;
        on_store(a()->worker, [&](quorvane_msgstore *ms) {
            uint8_t id[16];
            rosterseed::conv_id(rows[q + 1], id);
            ASSERT_EQ(g.drop(ms, id), 0);
        });
        rows.erase(rows.begin() + static_cast<long>(q) + 1);
        next_frame();
        rows_in_place(g.what);
        if (one_of_a_kind) {
            EXPECT_EQ(row_of(title), -1) << g.what;
        }
    }

    // added: the worker lists it last, and the list is a row longer at once
    on_store(a()->worker, [&](quorvane_msgstore *ms) {
        const uint8_t key[32] = {9};
        uint8_t id[16], who[16];
        rosterseed::conv_id(kAdded, id);
        rosterseed::peer_id(kAdded, who);
        ASSERT_GE(quorvane_msgstore_put_conv(ms, id, key), 0);
        ASSERT_GE(quorvane_msgstore_set_peer(ms, id, who, key), 0);
        ASSERT_GE(quorvane_msgstore_set_peer_profile(ms, id, "Zed Newcomer", ""), 0);
    });
    rows.push_back(kAdded);
    next_frame();
    rows_in_place("a conversation added");
    a()->cur_list.scroll = a()->cur_list_max;
    next_frame();
    rows_in_place("scrolled to the end");
    EXPECT_EQ(row_of("Zed Newcomer"), static_cast<long>(rows.size()) - 1);
}

// Two instances made through the worker: instance "A" selected with a click
// on its icon, its category "Social" folded with a click on its header, both
// through the X server, and photographed in both themes: the bar with Home,
// two instances and "+", "Projects" with its two channels, "Social" folded.
TEST_F(RosterOnX, AnInstanceWithAFoldedCategory) {
    const rosterseed::Instances in;
    // the icon and the header, found by their names as the bar and the view drew them
    ASSERT_GE(select_instance_a(in), 0);
    ASSERT_TRUE(click_mark("Social"));
    ASSERT_TRUE(pump_until([&] { return a()->roster.roster_collapsed == 2u && !a()->redraw; }));
    ASSERT_TRUE(pointer_to(430, 5));  // on no button and no row
    photograph("roster-instance");
}

// The question "Leave instance…" asks under an instance's list is a dialog
// of its own: its "Confirm" is drawn in the danger colour, Escape closes
// only the question (the list stays, signed in), and Enter confirms it.
TEST_F(RosterOnX, TheLeaveQuestionTakesEscapeAndEnterAndShowsItsDangerColour) {
    const rosterseed::Instances in;
    const int inst = select_instance_a(in);
    ASSERT_GE(inst, 0);
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    auto ask = [&] {
        ASSERT_TRUE(click_mark("Leave instance…"));
        ASSERT_TRUE(pump_until([&] { return a()->roster.leave_confirm != 0; }));
    };
    ASSERT_NO_FATAL_FAILURE(ask());
    ASSERT_TRUE(pointer_to(430, 5));  // on no button and no row
    float bx = 0, by = 0, bw = 0, bh = 0;
    app_kit_use(a());
    ASSERT_TRUE(ui_find_mark("Confirm", &bx, &by, &bw, &bh)) << "no \"Confirm\" drawn";
    const std::string picture = qvgui::shots_dir() + "/roster-leave-question.png";
    ASSERT_EQ(capture(a(), picture.c_str()), 0);
    const int danger = qvapp::pixels_of(picture, bx, by, bw, bh, UI_COL_DANGER), accent = qvapp::pixels_of(picture, bx, by, bw, bh, UI_COL_ACCENT);
    ASSERT_GE(danger, 0) << picture;
    EXPECT_GT(danger, bw * bh / 2) << "\"Confirm\" is not in the danger colour";
    EXPECT_EQ(accent, 0) << "\"Confirm\" has the accent colour";

    ASSERT_EQ(xdo("key --window " + std::to_string(win) + " Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return !a()->roster.leave_confirm || a()->screen != QV_SCR_ROSTER; }));
    EXPECT_FALSE(a()->roster.leave_confirm);
    ASSERT_EQ(a()->screen, QV_SCR_ROSTER) << "Escape signed out as well";
    ASSERT_NE(a()->worker, nullptr);
    EXPECT_EQ(a()->roster.cur_instance, inst);

    ASSERT_NO_FATAL_FAILURE(ask());
    ASSERT_EQ(xdo("key --window " + std::to_string(win) + " Return"), 0);
    ASSERT_TRUE(pump_until([&] {
        return !a()->roster.leave_pending && (!std::strcmp(a()->status, "Left the instance.") || !std::strcmp(a()->status, "Could not leave."));
    })) << "Enter did not act";
    EXPECT_FALSE(a()->roster.leave_confirm);
    EXPECT_STREQ(a()->status, "Left the instance.");
    EXPECT_EQ(a()->screen, QV_SCR_ROSTER);
}

// Shrunk by the window manager to the narrowest window, the list still
// takes a name typed through the X server: the area is clicked, the name
// typed and Enter pressed (the "New chat" button has given way).
TEST_F(RosterOnX, NarrowWindowTakesATypedName) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER && a()->roster.win >= 0; })) << a()->status;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " 200 800"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->disp_w == 200 && a()->disp_h == 800 && !a()->redraw; }));
    const N_GUI_WIDGET *button = n_gui_get_widget(a()->gui, a()->roster.newchat);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->visible, 0);
    float x, y, w, h;
    ASSERT_TRUE(n_gui_widget_screen_rect(a()->gui, a()->roster.area, &x, &y, &w, &h));
    EXPECT_GE(w, 100 * a()->scale);
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(x + w / 2)) + " " +
                  std::to_string(static_cast<int>(y + h / 2)) + " click 1"),
              0);
    // the click taken (a frame with nothing to draw can come before it)
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(a()->gui) == a()->roster.area && !a()->redraw; }));
    ASSERT_EQ(xdo("type --window " + std::to_string(win) + " zed"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(a()->gui, a()->roster.area)) == "zed"; }));
    ASSERT_EQ(xdo("key --window " + std::to_string(win) + " Return"), 0);
    // nobody is called zed: the start is asked for and then refused
    ASSERT_TRUE(pump_until([&] { return std::strstr(a()->status, "zed") != nullptr; })) << a()->status;
    EXPECT_STREQ(n_gui_textarea_get_text(a()->gui, a()->roster.area), "");
}

}  // namespace
