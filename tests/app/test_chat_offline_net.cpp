// The program learns from the kernel that the machine has no network and
// tells its worker: "No network — waiting for one…" shows, in the list's
// label too, and the program signs in once the network is back, whether it
// started without one (it waits, rather than giving up after its three tries)
// or lost it while signed in (the dead connection is left at once). The
// program's own worker against the real server, in a network of the test's
// own whose interface goes down and up.
#include "chat_seed_support.h"
#include "netns_support.h"
#include "screen_rkshow.h"

#include "n_gui_kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kNoNetwork[] = "No network — waiting for one…";

std::string notice(quorvane_app *r) {
    const char *t = quorvane_app_conn_notice(r);
    return t ? t : "";
}

std::string roster_label(quorvane_app *r) {
    const char *t = n_gui_label_get_text(r->gui, r->roster.conn);
    return t && n_gui_widget_is_visible(r->gui, r->roster.conn) ? t : "";
}

}  // namespace

TEST(ProgramNetwork, NoNetworkIsShownAndTheProgramSignsInWhenItComesBack) {
    qvgui::AllegroScope al;
    ASSERT_TRUE(al.ok);
    qvtest::SplitNet net;
    if (!net.skip.empty()) {
        GTEST_SKIP() << net.skip;
    }
    ASSERT_EQ(net.why, "");
    qvgui::BitmapPtr target = qvgui::memory_bitmap(860, 620);
    al_set_target_bitmap(target.get());
    chatseed::Person dana;
    quorvane_app *d = dana.a();
    qvapp::make_headless(d, dana.dir.file("data"));
    auto until = [&](auto pred) { return qvapp::tick_all_until({d}, pred); };

    // started without a network: the program waits for one
    ASSERT_TRUE(net.down());
    login_toggle_mode(d);
    const std::string server = std::string(qvtest::SplitNet::kServerHost) + ":" + qvtest::SplitNet::kPort;
    n_gui_textarea_set_text(d->gui, d->login.area[QV_LF_SERVER], server.c_str());
    n_gui_textarea_set_text(d->gui, d->login.area[QV_LF_USER], "dana");
    n_gui_textarea_set_text(d->gui, d->login.area[QV_LF_PASS], "correct horse battery");
    n_gui_textarea_set_text(d->gui, d->login.area[QV_LF_CONFIRM], "correct horse battery");
    login_submit(d);
    ASSERT_TRUE(d->worker) << d->status;
    ASSERT_TRUE(until([&] { return notice(d) == kNoNetwork; })) << notice(d) << " / " << d->worker_text;
    ASSERT_TRUE(net.up());
    // a new account is offered its recovery key first: put off, it leaves the list
    ASSERT_TRUE(until([&] {
        return (d->screen == QV_SCR_ROSTER || d->screen == QV_SCR_RKSHOW) && d->worker_code == QV_WS_CONNECTED;
    })) << d->status << " / " << d->worker_text;
    if (d->screen == QV_SCR_RKSHOW) ui_rkshow_close(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    EXPECT_EQ(notice(d), "");

    // signed in, the network goes: the notice, in the list too, until it is back
    ASSERT_TRUE(net.down());
    ASSERT_TRUE(until([&] { return notice(d) == kNoNetwork; })) << notice(d) << " / " << d->worker_text;
    app_draw_frame(d, al_get_time());
    EXPECT_EQ(roster_label(d), kNoNetwork);
    ASSERT_TRUE(net.up());
    ASSERT_TRUE(until([&] { return d->worker_code == QV_WS_CONNECTED; })) << d->worker_text;
    EXPECT_EQ(notice(d), "");
    app_draw_frame(d, al_get_time());
    EXPECT_EQ(roster_label(d), "");
}
