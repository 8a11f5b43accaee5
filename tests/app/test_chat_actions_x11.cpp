// A direct chat's header and its image viewer acted on through the program's
// own window on a private X server with a window manager: dana's program runs
// in this process, signed in on the server program; erin is a second
// signed-in record in this process whose worker sees what dana's actions did
// on the server. Input goes through the X server (xdotool clicks, keys and a
// resized window); what is checked is the window's marks and pictures, the
// server's answers to erin and the files on disk.
#include "chat_pair_x11_support.h"

#include "screen_retention.h"
#include "ui_edit_support.h"
#include "ui_chat.h"
#include "ui_palette.h"
#include "worker.h"

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

// The server process stopped (SIGSTOP) while this lives: what dana asks of it
// waits for an answer until it goes on.
struct ServerHeld {
    pid_t pid;
    explicit ServerHeld(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~ServerHeld() { kill(pid, SIGCONT); }
};

struct Actions : ChatPairOnX {
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
        }
    }
    bool settled() { return !d()->redraw; }
    // The box of what dana's last frame drew as LABEL.
    bool box(const char *label, float *x, float *y, float *w, float *h) {
        app_kit_use(d());
        return ui_find_mark(label, x, y, w, h) == 1;
    }
    bool drawn(const char *label) { return box(label, nullptr, nullptr, nullptr, nullptr); }
    // A click through the X server on what dana's frames draw as LABEL, once
    // a settled frame drew it. With AWAY, the pointer then goes where
    // nothing is, and the click has been taken (and its frame drawn) once
    // that move was: X input comes in order.
    ::testing::AssertionResult click_mark(const char *label, bool away = false) {
        int x = 0, y = 0;
        if (!pump_until([&] { return settled() && qvapp::mark_centre(d(), label, &x, &y); }))
            return ::testing::AssertionFailure() << "nothing drawn as \"" << label << "\"";
        if (xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1" + (away ? " " + at(AWAY_X, AWAY_Y) : "")) != 0)
            return ::testing::AssertionFailure() << "the click on \"" << label << "\" failed";
        if (away && !pump_until([&] { return d()->mouse.x == AWAY_X && d()->mouse.y == AWAY_Y && settled(); }))
            return ::testing::AssertionFailure() << "the move after the click on \"" << label << "\" was never taken";
        return ::testing::AssertionSuccess();
    }
    static constexpr int AWAY_X = 5, AWAY_Y = 300;  // beside the list's rows, where nothing acts
    // The retention the server keeps for the chat, as erin's worker reads it.
    ::testing::AssertionResult server_keeps(uint32_t days) {
        if (quorvane_worker_retention_get(e()->worker, conv) != 0) return ::testing::AssertionFailure() << "erin could not ask";
        int has = 0;
        uint8_t id[16];
        uint32_t value = 0;
        if (!pump_until([&] { return quorvane_worker_retention_read(e()->worker, &has, id, &value) == 1; }))
            return ::testing::AssertionFailure() << "no answer for erin";
        if (!has || std::memcmp(id, conv, 16) != 0) return ::testing::AssertionFailure() << "an answer for another conversation";
        if (value != days) return ::testing::AssertionFailure() << "the server keeps " << value << " days, not " << days;
        return ::testing::AssertionSuccess();
    }
};

/* ---- the retention button ---- */

// "Vanish: off" once the server's value came; each click steps 0, 7, 30,
// 90, 365 and back to 0, the label following the value read back, drawn
// primary while messages vanish, and the server keeps each value (erin's
// worker reads it there). A click while the value is unknown ("Vanish: …",
// the server held still) sets nothing.
TEST_F(Actions, TheRetentionButtonStepsThroughItsValuesAndTheServerKeepsEach) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Vanish: off"); }));
    ASSERT_TRUE(server_keeps(0));
    const struct {
        const char *from, *to;
        uint32_t days;
    } steps[] = {
        {"Vanish: off", "Vanish: 7d", 7}, {"Vanish: 7d", "Vanish: 30d", 30}, {"Vanish: 30d", "Vanish: 90d", 90},
        {"Vanish: 90d", "Vanish: 1y", 365}, {"Vanish: 1y", "Vanish: off", 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.to);
        ASSERT_TRUE(click_mark(st.from, true));
        ASSERT_TRUE(pump_until([&] { return settled() && d()->chat.vanish.known && drawn(st.to); })) << d()->status;
        EXPECT_EQ(d()->chat.vanish.days, st.days);
        EXPECT_TRUE(server_keeps(st.days));
        // primary (the accent) while messages vanish, secondary when they stay
        float x, y, w, h;
        ASSERT_TRUE(box(st.to, &x, &y, &w, &h));
        const std::string name = std::string("vanish-") + std::to_string(st.days) + ".png";
        shot(name);
        qvgui::BitmapPtr b(al_load_bitmap((qvgui::shots_dir() + "/" + name).c_str()));
        ASSERT_TRUE(b);
        EXPECT_EQ(uiedit::pixel(b.get(), static_cast<int>(x + 6), static_cast<int>(y + h / 2)),
                  uiedit::slot_rgb(st.days ? UI_COL_ACCENT : UI_COL_SECONDARY));
    }

    // back on the list, the server held still, the chat again: its value is
    // asked anew and does not come; a click on "Vanish: …" sets nothing
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));
    {
        ServerHeld held(s.server->proc->pid);
        ASSERT_TRUE(click_mark("erin"));
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled() && drawn("Vanish: …"); }));
        shot("vanish-unknown.png");
        ASSERT_TRUE(click_mark("Vanish: …", true));
        EXPECT_FALSE(d()->chat.vanish.known);
    }
    ASSERT_TRUE(pump_until([&] { return settled() && d()->chat.vanish.known && drawn("Vanish: off"); }));
    EXPECT_TRUE(server_keeps(0)) << "the click while unknown set a value";
}

// The value asked of a server that then stops without answering (held
// still, then killed) and comes back on the same port: once the worker is
// connected again the button shows the server's value and steps it. It
// stayed "Vanish: …", which sets nothing, until the chat was left and
// opened again. A click while the server is down sets the next value once
// it is back.
TEST_F(Actions, TheRetentionAskedOfAServerThatWentAwayIsAskedAgainOnceItIsBack) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Vanish: off"); }));
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));
    const pid_t pid = s.server->proc->pid;
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(click_mark("erin"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled() && drawn("Vanish: …"); }));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    (void)s.server->stop();  // reaps it
    ASSERT_TRUE(pump_until([&] { return d()->worker_code != QV_WS_CONNECTED; })) << "the worker never saw the server go";
    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return d()->worker_code == QV_WS_CONNECTED && e()->worker_code == QV_WS_CONNECTED; }, 120));
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Vanish: off"); })) << "still \"Vanish: …\"";
    ASSERT_TRUE(click_mark("Vanish: off", true));
    ASSERT_TRUE(pump_until([&] { return settled() && d()->chat.vanish.known && drawn("Vanish: 7d"); })) << d()->status;
    EXPECT_TRUE(server_keeps(7));

    // a click while the server is down: "Vanish: …" until it is back, then
    // the next value, which the server keeps
    ASSERT_EQ(s.server->stop(), 0);
    ASSERT_TRUE(pump_until([&] { return d()->worker_code != QV_WS_CONNECTED && settled(); }));
    ASSERT_TRUE(click_mark("Vanish: 7d", true));
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Vanish: …"); })) << d()->status;
    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return d()->worker_code == QV_WS_CONNECTED && e()->worker_code == QV_WS_CONNECTED; }, 120));
    ASSERT_TRUE(pump_until([&] { return settled() && d()->chat.vanish.known && drawn("Vanish: 30d"); })) << d()->status;
    EXPECT_TRUE(server_keeps(30));
}

// The width rule of the three buttons: at the usual width all three whole;
// narrower, "Safety" for "Safety number"; narrower still, all three
// shrunk by one factor, still clear of "< Back", the value still there.
TEST_F(Actions, ANarrowWindowShortensThenShrinksTheHeadersButtons) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Vanish: off"); }));
    const float s = d()->scale;
    auto tw = [&](const char *t) { return static_cast<float>(al_get_text_width(d()->font, t)) + 24 * s; };
    const float whole = tw("Safety number") + tw("Delete") + tw("Vanish: 30d") + 16 * s;
    const float shorter = tw("Safety") + tw("Delete") + tw("Vanish: 30d") + 16 * s;
    // room for the buttons: the width less the margins, "< Back" and its gap (120 s)
    const struct {
        const char *what, *safety;
        float room;
        bool shrunk;
    } widths[] = {
        {"whole", "Safety number", whole + 20, false},
        {"shortened", "Safety", (whole + shorter) / 2, false},
        {"shrunk", "Safety", shorter * 0.8f, true},
    };
    for (const auto &wd : widths) {
        SCOPED_TRACE(wd.what);
        const int width = static_cast<int>(wd.room + 120 * s) + 1;
        ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(width) + " " + std::to_string(WIN_H)), 0);
        ASSERT_TRUE(pump_until([&] { return d()->disp_w == width && settled() && drawn(wd.safety); })) << d()->disp_w;
        EXPECT_EQ(drawn("Safety number"), !std::strcmp(wd.safety, "Safety number"));
        float sx, sy, sw, sh, dx, dy, dw, dh, vx, vy, vw, vh;
        ASSERT_TRUE(box(wd.safety, &sx, &sy, &sw, &sh));
        ASSERT_TRUE(box("Delete", &dx, &dy, &dw, &dh));
        ASSERT_TRUE(box("Vanish: off", &vx, &vy, &vw, &vh));
        const float k = wd.shrunk ? (wd.room - 16 * s) / (tw(wd.safety) + tw("Delete") + tw("Vanish: 30d")) : 1.0f;
        EXPECT_NEAR(sw, tw(wd.safety) * k, 1);
        EXPECT_NEAR(dw, tw("Delete") * k, 1);
        EXPECT_NEAR(vw, tw("Vanish: 30d") * k, 1);
        // right to left, 8 s apart, ending at the right margin and clear of "< Back"
        EXPECT_NEAR(sx + sw, width - 16 * s, 1);
        EXPECT_NEAR(dx + dw + 8 * s, sx, 1);
        EXPECT_NEAR(vx + vw + 8 * s, dx, 1);
        EXPECT_GE(vx, 96 * s + 8 * s - 1);
        shot(std::string("vanish-") + wd.what + ".png");
    }
    // the shrunk button still acts
    ASSERT_TRUE(click_mark("Vanish: off"));
    ASSERT_TRUE(pump_until([&] { return settled() && d()->chat.vanish.known && d()->chat.vanish.days == 7; }));
    EXPECT_TRUE(server_keeps(7));
}

/* ---- the image viewer ---- */

struct Viewer : Actions {
    // P's record sends the picture at PATH into the chat (the attach
    // button's callback, the dialog's part done), until it went and dana's
    // chat shows it inline, as the card marked NAME.
    void sends(quorvane_app *p, const std::string &path, const char *name) {
        attach_send_cb(p, path.c_str());
        ASSERT_STREQ(p->status, "Sending file…");
        // its end ("Attachment sent.") may give way at once to the inline picture's fetch
        ASSERT_TRUE(pump_until([&] { return !p->chat.transfer_active; })) << p->status;
        ASSERT_TRUE(pump_until([&] { return settled() && drawn(name); })) << d()->status;
    }
    // The message of the newest picture in the chat as WHO's worker holds it.
    bool newest_picture(quorvane_app *who, quorvane_ms_msgrec *out) {
        for (size_t i = quorvane_worker_msg_count(who->worker, conv); i-- > 0;)
            if (quorvane_worker_msg_at(who->worker, conv, i, out) == 0 && (out->type == QV_MSG_FILE || out->type == QV_MSG_DELETE))
                return true;
        return false;
    }
    std::string downloads() { return s.dana.dir.file("data") + "/downloads"; }
};

// Erin's picture in dana's viewer: "Close" and "Save", no "Delete" (dana
// may not delete erin's message in their chat). Dana's own picture: Save
// writes it into her downloads folder byte for byte; "Delete" asks
// "Confirm?", leaving with Close and coming back asks again, and the second
// press deletes the message for both of them and goes back to the chat.
TEST_F(Viewer, SavesThePictureAndDeletesItsMessageOnTheSecondPress) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    const std::string hers = erin.dir.file("dusk.png"), mine = s.dana.dir.file("sunrise.png");
    ASSERT_EQ(qvtest::run_command("convert -size 600x300 xc:'#403080' -fill '#f0a030' -draw 'circle 300,300 300,200' png:'" + hers + "'"), 0);
    ASSERT_EQ(qvtest::run_command("convert -size 640x400 xc:'#f0a030' -fill '#fff0c0' -draw 'circle 320,260 320,200' "
                                  "-fill '#3060c0' -draw 'rectangle 0,300 639,399' png:'" + mine + "'"), 0);

    quorvane_app_open_conv(e(), conv, "dana");
    ASSERT_NO_FATAL_FAILURE(sends(e(), hers, "dusk.png"));
    ASSERT_TRUE(click_mark("dusk.png", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_GALLERY && settled() && drawn("picture"); })) << d()->status;
    EXPECT_TRUE(drawn("Close") && drawn("Save"));
    EXPECT_FALSE(drawn("Delete")) << "dana may delete erin's message";
    shot("viewer-theirs.png");
    ASSERT_TRUE(click_mark("Close", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    EXPECT_FALSE(d()->media.view_open);

    ASSERT_NO_FATAL_FAILURE(sends(d(), mine, "sunrise.png"));
    ASSERT_TRUE(click_mark("sunrise.png", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_GALLERY && settled() && drawn("picture") && !d()->status[0]; }))
        << d()->status;
    ASSERT_TRUE(drawn("Delete"));
    // Save: the picture as sent, in the downloads folder
    ASSERT_TRUE(click_mark("Save", true));
    const std::string saved = downloads() + "/sunrise.png";
    ASSERT_TRUE(pump_until([&] { return std::string(d()->status) == "Saved to " + saved && settled(); })) << d()->status;
    EXPECT_EQ(qvtest::read_file(saved), qvtest::read_file(mine));
    EXPECT_TRUE(drawn(("notice: Saved to " + saved).c_str())) << "the viewer does not say where it went";
    shot("viewer-saved.png");
    // Delete starts what cannot be undone: red from the first press on, as the chat's own "Delete"
    std::vector<quorvane_overlay_rect> del;
    ASSERT_TRUE(mark_boxes(d(), {"Delete"}, 0, static_cast<float>(d()->disp_h), &del));
    const int mid = static_cast<int>(del[0].y + del[0].h / 2), left = static_cast<int>(del[0].x) + 4;
    EXPECT_EQ(slot_count("viewer-saved.png", UI_COL_DANGER, left, mid, left + 4, mid + 1), 4) << "a grey Delete";

    // Delete once: "Confirm?"; Close and back: "Delete" again
    ASSERT_TRUE(click_mark("Delete", true));
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Confirm?"); }));
    EXPECT_FALSE(drawn("Delete"));
    shot("viewer-confirm.png");
    ASSERT_TRUE(click_mark("Close", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    ASSERT_TRUE(click_mark("sunrise.png", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_GALLERY && settled() && drawn("picture"); }));
    EXPECT_TRUE(drawn("Delete"));
    EXPECT_FALSE(drawn("Confirm?")) << "the confirmation outlived the visit";

    // Delete, Confirm?: gone for both, dana back in the chat
    ASSERT_TRUE(click_mark("Delete", true));
    ASSERT_TRUE(click_mark("Confirm?", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    EXPECT_FALSE(d()->media.view_open);
    quorvane_ms_msgrec m{};
    for (quorvane_app *who : {d(), e()}) {
        ASSERT_TRUE(pump_until([&] { return newest_picture(who, &m) && m.type == QV_MSG_DELETE; }))
            << (who == d() ? "dana" : "erin") << " still holds the picture";
        EXPECT_EQ(std::memcmp(m.author, d()->self_id, 16), 0);
    }
    ASSERT_TRUE(pump_until([&] { return settled() && !drawn("sunrise.png"); }));
    shot("viewer-deleted.png");
}

// Erin's picture open in dana's viewer when erin deletes its message for
// everyone: the viewer goes back to the chat, which shows the message as
// deleted. It went on showing the picture, with Save, as if nothing had
// happened.
TEST_F(Viewer, APictureItsAuthorDeletesWhileItIsViewedIsShownNoMore) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    const std::string hers = erin.dir.file("dusk.png");
    ASSERT_EQ(qvtest::run_command("convert -size 600x300 xc:'#403080' -fill '#f0a030' -draw 'circle 300,300 300,200' png:'" + hers + "'"), 0);
    quorvane_app_open_conv(e(), conv, "dana");
    ASSERT_NO_FATAL_FAILURE(sends(e(), hers, "dusk.png"));
    ASSERT_TRUE(click_mark("dusk.png", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_GALLERY && settled() && drawn("picture"); })) << d()->status;
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(newest_picture(e(), &m));
    ASSERT_EQ(quorvane_worker_delete_message(e()->worker, conv, m.author, m.author_device, m.msg_id), 0);
    ASSERT_TRUE(pump_until([&] { return newest_picture(d(), &m) && m.type == QV_MSG_DELETE; }));
    ASSERT_TRUE(pump_until([&] { return settled() && d()->screen == QV_SCR_CHAT; }))
        << "the viewer still shows the deleted picture" << (drawn("Save") ? ", with Save" : "");
    EXPECT_FALSE(d()->media.view_open);
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("message deleted") && !drawn("dusk.png"); }));
    shot("viewer-deleted-by-author.png");
}

// Dana's own picture in the viewer, Delete pressed once, the window made 120
// pixels wide: "Confirm?", "Save" and "Close" shrink, each label in its own
// button ("Confirm?" cut), and the buttons still act. Their labels ran into
// each other; the second press still deletes.
TEST_F(Viewer, ANarrowViewerKeepsItsLabelsInItsButtons) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    const std::string mine = s.dana.dir.file("noon.png");
    ASSERT_EQ(qvtest::run_command("convert -size 400x300 xc:'#f0a030' png:'" + mine + "'"), 0);
    ASSERT_NO_FATAL_FAILURE(sends(d(), mine, "noon.png"));
    ASSERT_TRUE(click_mark("noon.png", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_GALLERY && settled() && drawn("picture"); })) << d()->status;
    ASSERT_TRUE(click_mark("Delete", true));
    ASSERT_TRUE(pump_until([&] { return settled() && drawn("Confirm?"); }));
    const int width = 120;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(width) + " " + std::to_string(WIN_H)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->disp_w == width && settled(); })) << d()->disp_w;
    shot("viewer-narrow.png");
    std::vector<quorvane_overlay_rect> row;
    ASSERT_TRUE(mark_boxes(d(), {"Confirm?", "Save", "Close"}, 0, static_cast<float>(d()->disp_h), &row));
    labels_within("viewer-narrow.png", row, "the viewer's buttons");
    ASSERT_TRUE(click_mark("Confirm?", true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(pump_until([&] { return newest_picture(e(), &m) && m.type == QV_MSG_DELETE; })) << "erin still holds the picture";
}

}  // namespace
