// The account's devices, its deletion and a member's profile in the
// program's window on this suite's X server, driven with xdotool, beside
// other people and devices signed in on the same server program: a second
// device of dana's is listed and revoked, after which the server refuses
// it; a chat start waiting beside the devices list keeps its answer; the
// account is deleted with its password, which no buffer of the form keeps
// afterwards; a profile opens from a direct chat's header and from a row of
// the conversation list, with the moderation dana's roles allow.
#include "chat_pair_x11_support.h"

#include "client_caps.h"
#include "n_gui_kinds.h"
#include "quorvane_crypto.h"
#include "ui_edit_support.h"
#include "ui_kit.h"
#include "worker_account.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace chatseed;
namespace fs = std::filesystem;

auto *xs = qvgui::use_x_server(true);

double g_clock = 0;
double fake_clock() { return g_clock; }

struct Account : ChatPairOnX {
    std::vector<quorvane_app *> more;  // other records ticked beside
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
        }
    }
    void TearDown() override {
        n_gui_set_time_source(nullptr);
        ChatPairOnX::TearDown();
    }
    bool settled() { return !d()->redraw; }
    // N more frames drawn
    bool frames(int n) {
        const int from = d()->frame_count;
        return until([&] { return d()->frame_count >= from + n; });
    }
    static void tick(quorvane_app *r) {
        ALLEGRO_EVENT t{};
        t.type = ALLEGRO_EVENT_TIMER;
        t.any.timestamp = al_get_time();
        app_dispatch_event(r, &t);
    }
    // Dana's main loop wakes at least every tenth of a second with a worker
    // and does a tick's work: so does this.
    template <class F> bool until(F pred, double seconds = 60) {
        return pump_until(
            [&] {
                tick(d());
                for (quorvane_app *r : more) tick(r);
                return pred();
            },
            seconds);
    }
    // THEME in dana's kit and in those of the records ticked beside hers,
    // which take their turns in a frame of hers.
    void set_theme(int theme) {
        for (quorvane_app *r : more) {
            app_kit_use(r);
            ui_theme_set(theme);
        }
        app_kit_use(d());
        ui_theme_set(theme);
    }
    // STEM-light.png and STEM-dark.png of the screen shown (one the program
    // draws itself, in the palette's colours), against their golden images.
    // MASKS are boxes (x, y, w, h) painted grey over where the screen shows
    // random bytes (keys, ids). The light theme is back after.
    void photograph(const std::string &stem, const std::vector<std::array<float, 4>> &masks) {
        for (const auto &[theme, name] : {std::pair{1, "-light.png"}, std::pair{0, "-dark.png"}}) {
            set_theme(theme);
            d()->redraw = 1;
            ASSERT_TRUE(until([&] { return settled(); }));
            const std::string path = qvgui::shots_dir() + "/" + stem + name;
            ASSERT_EQ(capture(d(), path.c_str()), 0);
            for (const auto &b : masks) {
                char box[128];
                std::snprintf(box, sizeof box, "rectangle %d,%d %d,%d", static_cast<int>(b[0]), static_cast<int>(b[1]),
                              static_cast<int>(b[0] + b[2]), static_cast<int>(b[1] + b[3]));
                ASSERT_EQ(qvgui::x_run("convert " + path + " -fill '#808080' -draw '" + box + "' " + path), 0) << box;
            }
            EXPECT_TRUE(qvgui::matches_golden(stem + name, 400));
        }
        set_theme(1);
        d()->redraw = 1;
        ASSERT_TRUE(until([&] { return settled(); }));
    }
    bool mark(const std::string &label, float *x = nullptr, float *y = nullptr) {
        app_kit_use(d());
        float mx, my, mw, mh;
        if (ui_find_mark(label.c_str(), &mx, &my, &mw, &mh) != 1) return false;
        if (x) *x = mx + mw / 2;
        if (y) *y = my + mh / 2;
        return true;
    }
    int marks_named(quorvane_app *r, const std::string &label) {
        app_kit_use(r);
        int n = 0;
        const char *l;
        float x, y, w, h;
        for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++) n += label == l;
        return n;
    }
    ::testing::AssertionResult click(const std::string &label) {
        float x = 0, y = 0;
        if (!until([&] {
                d()->redraw = 1;
                return mark(label, &x, &y);
            }))
            return ::testing::AssertionFailure() << "nothing drawn as \"" << label << "\"";
        if (xdo(at(x, y) + " click 1") != 0) return ::testing::AssertionFailure() << "the click failed";
        return ::testing::AssertionSuccess();
    }
    // From the list to the settings and on with the button named LABEL
    // (the settings window scrolled with the wheel until it shows).
    void open_from_settings(const std::string &label, int screen) {
        quorvane_app_open_settings(d());
        ASSERT_TRUE(until([&] { return d()->settings.win >= 0 && settled(); }));
        const N_GUI_WINDOW *sw = n_gui_get_window(d()->gui, d()->settings.win);
        ASSERT_NE(sw, nullptr);
        for (int turn = 0; turn < 60 && !mark(label); turn++) {
            ASSERT_EQ(xdo(at(sw->x + sw->w / 2, sw->y + sw->h / 2) + " click 5"), 0);
            d()->redraw = 1;
            ASSERT_TRUE(until([&] { return mark(label) || settled(); }));
        }
        // Wheel turns still on their way would move the button from under
        // the click: X delivers in order, so once the program has seen the
        // pointer move sent after them, it has taken them all.
        const int px = static_cast<int>(sw->x) + 4, py = static_cast<int>(sw->y + sw->h / 2);
        ASSERT_EQ(xdo(at(px, py)), 0);
        ASSERT_TRUE(until([&] { return d()->mouse.x == px && d()->mouse.y == py && settled(); }));
        ASSERT_TRUE(click(label));
        ASSERT_TRUE(until([&] { return d()->screen == screen && settled(); }));
    }
    // What dana's window shows, as a person sees it, is one of the palette's
    // danger colours (filled, hovered, pressed) inside the left end of the
    // button drawn as LABEL: clear of its centred text and its rounded
    // corners. Frames are drawn until both agree; a button drawn below the
    // window (a list that grew as its answers came) is brought up with the
    // wheel, a turn at a time: the pump draws only once the queue is empty,
    // and a turn sent at every look, faster than it took them, kept the
    // queue from ever emptying (no frame came, and the button stayed below).
    ::testing::AssertionResult red(const std::string &label) {
        qvgui::XPicture look;
        uiedit::Rgb seen{};
        bool drawn = false, below = false;
        int turned = -1;  // the frame after which the last turn went
        const bool ok = until([&] {
            d()->redraw = 1;
            app_kit_use(d());
            float mx, my, mw, mh;
            if (ui_find_mark(label.c_str(), &mx, &my, &mw, &mh) != 1) return false;
            if (my + mh > WIN_H) {
                below = true;
                if (d()->frame_count != turned) {
                    turned = d()->frame_count;
                    (void)xdo(at(WIN_W / 2.0f, WIN_H / 2.0f) + " click 5");
                }
                return false;
            }
            if (!look.grab(win) || !look.bitmap()) return false;
            drawn = true;
            seen = uiedit::pixel(look.bitmap(), static_cast<int>(mx + 5), static_cast<int>(my + mh / 2));
            for (int slot : {UI_COL_DANGER, UI_COL_DANGER_HOVER, UI_COL_DANGER_PRESSED})
                if (seen == uiedit::slot_rgb(slot)) return true;
            return false;
        });
        if (ok) return ::testing::AssertionSuccess();
        if (!drawn)
            return ::testing::AssertionFailure() << (below ? "drawn only below the window: \"" : "nothing drawn as \"") << label << "\"";
        (void)look.save("not-red.png");
        return ::testing::AssertionFailure() << "\"" << label << "\" is drawn in " << int(seen.r) << "," << int(seen.g) << ","
                                             << int(seen.b) << ", not a danger colour";
    }
    // A click on what frames draw as LABEL once two frames one after the
    // other drew it at the same place: a list that scrolls to a question
    // just opened, or back once it closed, moves it between frames.
    ::testing::AssertionResult click_still(const std::string &label) {
        float x = 0, y = 0, px = -1, py = -1;
        int frame = -1;
        if (!until([&] {
                d()->redraw = 1;
                if (d()->frame_count == frame) return false;
                frame = d()->frame_count;
                const bool same = mark(label, &x, &y) && x == px && y == py;
                px = x, py = y;
                return same && y < WIN_H;
            }))
            return ::testing::AssertionFailure() << "\"" << label << "\" never stood still in sight";
        if (xdo(at(x, y) + " click 1") != 0) return ::testing::AssertionFailure() << "the click failed";
        return ::testing::AssertionSuccess();
    }
    // START, clicked, gives way to a question in its place: "Confirm" (red)
    // and "Cancel", in sight. Cancel and Escape each withdraw it and bring
    // START back on SCREEN; NOTHING_DONE holds throughout. SHOT: the asked
    // screen's picture.
    template <class F> void asks_first(const std::string &start, int screen, const std::string &shot_name, F nothing_done) {
        for (const char *withdraw : {"Cancel", "Escape"}) {
            SCOPED_TRACE(withdraw);
            ASSERT_TRUE(click_still(start));
            ASSERT_TRUE(until([&] {
                d()->redraw = 1;
                return mark("Confirm") && mark("Cancel") && !mark(start);
            })) << start << " acted without asking";
            float cy = 0;
            EXPECT_TRUE(until([&] {
                d()->redraw = 1;
                return mark("Cancel", nullptr, &cy) && cy + 21 * d()->scale <= WIN_H;
            })) << "Cancel is drawn at " << cy << ", below the window";
            EXPECT_TRUE(red("Confirm"));
            shot(shot_name);
            EXPECT_TRUE(nothing_done());
            if (withdraw == std::string("Cancel")) ASSERT_TRUE(click_still("Cancel"));
            else ASSERT_EQ(xdo("key Escape"), 0);
            ASSERT_TRUE(until([&] {
                d()->redraw = 1;
                return mark(start) && !mark("Confirm");
            }));
            EXPECT_EQ(d()->screen, screen);
            EXPECT_TRUE(nothing_done());
        }
    }
    // Every byte of the password area's buffer, terminator and room included.
    std::string pass_bytes() {
        const N_GUI_WIDGET *w = n_gui_get_widget(d()->gui, d()->delacct.pass);
        if (!w || !w->data) return "no area";
        const auto *td = static_cast<const N_GUI_TEXTAREA_DATA *>(w->data);
        return std::string(td->text, td->max_length + 1);
    }
    static bool wiped(const std::string &bytes) { return bytes.find_first_not_of('\0') == std::string::npos; }
    void type_password(const std::string &pw) {
        ASSERT_TRUE(click("Your password"));
        ASSERT_TRUE(until([&] { return n_gui_get_focus(d()->gui) == d()->delacct.pass && settled(); }));
        ASSERT_EQ(xdo("type --delay 5 '" + pw + "'"), 0);
        ASSERT_TRUE(until([&] { return n_gui_textarea_get_text_length(d()->gui, d()->delacct.pass) == pw.size(); }));
    }
    // A second device of dana's: her name and password on a data directory
    // of its own, signed in.
    std::unique_ptr<quorvane_app> second_device(qvtest::TempDir &dir) {
        auto r = std::make_unique<quorvane_app>();
        qvapp::make_headless(r.get(), dir.file("data"));
        qvapp::fill_login(r.get(), s.port, "dana");
        login_submit(r.get());
        more.push_back(r.get());
        // a new device of an account with a backup is asked for its recovery
        // key first; Escape leaves that for later
        EXPECT_TRUE(until([&] { return r->signed_in && (r->screen == QV_SCR_ROSTER || r->screen == QV_SCR_BACKUP); }, 120))
            << r->status;
        if (r->screen == QV_SCR_BACKUP) ui_backup_escape(r.get());
        EXPECT_EQ(r->screen, QV_SCR_ROSTER) << r->status;
        return r;
    }
};

/* ---- devices ---- */

// Which rows offer "Revoke": never the primary, never this device.
TEST(DevicesRows, ThePrimaryAndThisDeviceAreNeverRevocable) {
    const struct {
        int index, is_this;
        const char *role;
        bool revocable;
    } rows[] = {
        {0, 1, "primary, this device", false},
        {0, 0, "primary", false},
        {1, 1, "this device", false},
        {1, 0, "", true},
        {4, 0, "", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.index * 10 + r.is_this);
        EXPECT_STREQ(devices_row_role(r.index, r.is_this), r.role);
        EXPECT_EQ(devices_row_revocable(r.index, r.is_this), r.revocable);
    }
}

// Dana signs in on a second device; her window's devices list shows both,
// the primary (this one) without "Revoke" and the second with it. The second
// device's own list offers no "Revoke" at all: the first row is the
// primary and its own row is this device. Dana revokes it: "Device
// revoked." and a list of one; the second device's session ends, and its
// program is back on the login form saying why.
TEST_F(Account, ASecondDeviceIsListedAndRevokedAndItsSessionEnds) {
    qvtest::TempDir dir2;
    auto second = second_device(dir2);
    ASSERT_TRUE(second->signed_in);
    open_from_settings("Devices…", QV_SCR_DEVICES);
    // no input meanwhile: the screen draws on its own while it waits
    ASSERT_TRUE(until([&] { return d()->devices.loaded && d()->devices.list.device_count == 2; })) << "the list never showed two devices: loaded " << d()->devices.loaded << ", " << d()->devices.list.device_count;
    d()->redraw = 1;
    ASSERT_TRUE(until([&] { return settled(); }));
    EXPECT_EQ(marks_named(d(), "Revoke"), 1);
    uint8_t mine[32], theirs[32];
    ASSERT_EQ(quorvane_worker_own_device_key(d()->worker, mine, nullptr), 0);
    ASSERT_EQ(quorvane_worker_own_device_key(second->worker, theirs, nullptr), 0);
    EXPECT_EQ(std::memcmp(d()->devices.list.devices[0].dev_x, mine, 32), 0) << "this window's device is the primary";
    EXPECT_EQ(std::memcmp(d()->devices.list.devices[1].dev_x, theirs, 32), 0);
    // each row is titled by its key's first bytes, random: they are covered
    // (the row's first line for the primary, its middle for the other)
    std::vector<std::array<float, 4>> keys;
    app_kit_use(d());
    const float L = static_cast<float>(al_get_font_line_height(d()->font));
    const float lead = static_cast<float>(al_get_text_width(d()->font, "Device ")), hex = al_get_text_width(d()->font, "00000000") + 8.0f;
    for (int i = 0; i < 2; i++) {
        const uint8_t *k = d()->devices.list.devices[i].dev_x;
        char title[32];
        std::snprintf(title, sizeof title, "Device %02x%02x%02x%02x", k[0], k[1], k[2], k[3]);
        float mx, my, mw, mh;
        ASSERT_EQ(ui_find_mark(title, &mx, &my, &mw, &mh), 1) << title;
        const float ty = i == 0 ? my + 8 : my + (mh - L) / 2;
        keys.push_back({mx + 12 + lead - 2, ty, hex, L});
    }
    photograph("devices", keys);

    // the second device's own list, drawn into memory
    qvgui::BitmapPtr target = qvgui::memory_bitmap(860, 620);
    app_screen_open(second.get(), QV_SCR_DEVICES);
    ASSERT_TRUE(until([&] {
        al_set_target_bitmap(target.get());
        render_current(second.get(), "");
        return second->devices.loaded && second->devices.list.device_count == 2;
    }));
    EXPECT_EQ(marks_named(second.get(), "Revoke"), 0) << "the primary or this device offered Revoke";
    al_set_target_backbuffer(d()->display);  // dana's frames go to her window again

    // "Revoke" is red and asks first, in its row: Cancel and Escape withdraw
    // the question, and nothing is revoked until "Confirm"
    EXPECT_TRUE(red("Revoke"));
    ASSERT_NO_FATAL_FAILURE(asks_first("Revoke", QV_SCR_DEVICES, "devices-revoke-asked.png", [&] {
        return d()->devices.revoke_pending == 0 && d()->devices.list.device_count == 2;
    }));
    ASSERT_TRUE(second->signed_in);
    ASSERT_TRUE(click("Revoke"));
    ASSERT_TRUE(click("Confirm"));
    ASSERT_TRUE(until([&] { return d()->devices.revoke_result == 0 && d()->devices.loaded; })) << "no answer to the revocation";
    d()->redraw = 1;
    ASSERT_TRUE(until([&] { return settled(); }));
    EXPECT_TRUE(mark("Device revoked.") || d()->devices.list.device_count == 1);
    EXPECT_EQ(d()->devices.list.device_count, 1u);
    EXPECT_EQ(marks_named(d(), "Revoke"), 0);
    shot("devices-revoked.png");

    // the revoked device asks the server for something: it is refused and signed out
    (void)quorvane_worker_request_own_devices(second->worker);
    ASSERT_TRUE(until([&] { return second->screen == QV_SCR_LOGIN && !second->signed_in; }, 120))
        << "the revoked device is still signed in: " << second->status;
    EXPECT_STREQ(second->status, "This device was removed from your account. Ask the operator to restore it, or reinstall the app.");
    more.clear();
    app_shutdown(second.get());
}

// A chat start with erin waits for her keys while the devices list waits
// for dana's own: the chat is made from erin's answer, and the list, shown
// again once the chat opened, is dana's. The list once took whatever bundle
// came first and dropped another's, and the chat start then ran out of time.
TEST_F(Account, AChatStartWaitingBesideTheDevicesListKeepsItsAnswer) {
    ASSERT_EQ(quorvane_app_dm_user(d(), e()->self_id, "erin"), 0);
    app_screen_open(d(), QV_SCR_DEVICES);
    uint8_t seen[16];
    ASSERT_TRUE(until([&] {
        d()->redraw = 1;
        return quorvane_worker_find_dm(d()->worker, e()->self_id, seen) == 1;
    })) << "the chat start lost its answer: " << d()->status;
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_CHAT; })) << "the chat did not open";
    app_screen_open(d(), QV_SCR_DEVICES);
    ASSERT_TRUE(until([&] { return d()->devices.loaded == 1; })) << "the list never loaded";
    EXPECT_EQ(std::memcmp(d()->devices.list.user_id, d()->self_id, 16), 0);
}

/* ---- what cannot be undone ---- */

// Every button that starts an act that cannot be undone is drawn in the
// danger colours, not only the last confirmation: the chat's "Delete", a
// message's "×", the safety screen's "Block", and in a group's information
// a member's "Remove", "Delete for everyone…" and "Leave group". "Leave
// group" asks first, in place: Cancel and Escape withdraw the question and
// dana is still in the group; "Confirm" leaves it, and erin's device sees
// her gone. They were all grey, and "Leave group" left at one click.
TEST_F(Account, WhatCannotBeUndoneStartsRedAndLeavingAGroupAsksFirst) {
    open_dm();
    EXPECT_TRUE(red("Delete"));
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "mine to delete"), 0);
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(until([&] {
        d()->redraw = 1;
        const uint64_t i = index_of(d(), conv, "mine to delete");
        return i != UINT64_MAX && text_rect(d(), conv, i, &r, &m);
    }));
    // the pointer over it brings the message's action buttons
    ASSERT_EQ(xdo(at(r.x + r.w / 2, r.y + r.h / 2)), 0);
    EXPECT_TRUE(red("×"));
    shot("destructive-chat.png");
    ASSERT_TRUE(click("Safety number"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_VERIFY; }));
    EXPECT_TRUE(red("Block"));

    app_screen_open(d(), QV_SCR_ROSTER);
    quorvane_app_open_newgroup(d());
    std::snprintf(d()->newgroup.ng_name, sizeof d()->newgroup.ng_name, "Team");
    std::snprintf(d()->newgroup.ng_add, sizeof d()->newgroup.ng_add, "erin");
    quorvane_app_newgroup_add(d());
    ASSERT_TRUE(until([&] { return !d()->newgroup.ng_lookup; }));
    ASSERT_EQ(d()->newgroup.ng_count, 1) << d()->status;
    quorvane_app_newgroup_create(d());
    uint8_t group[16];
    std::memcpy(group, d()->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(e()->worker, group) == 2; })) << d()->status;
    quorvane_app_open_groupinfo(d());
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_GROUPINFO && mark("Leave group"); }));
    // the wheel over the information until its end shows: a pointer move
    // sent after the turns is seen once they were all taken
    ASSERT_EQ(xdo(at(WIN_W / 2.0f, WIN_H - 60.0f) + " click --repeat 20 --delay 20 5"), 0);
    ASSERT_EQ(xdo(at(4, WIN_H - 4.0f)), 0);
    ASSERT_TRUE(until([&] { return d()->mouse.x == 4 && d()->mouse.y == WIN_H - 4 && settled(); }));
    for (const char *label : {"Remove erin", "Delete for everyone…", "Leave group"}) EXPECT_TRUE(red(label)) << label;

    ASSERT_NO_FATAL_FAILURE(asks_first("Leave group", QV_SCR_GROUPINFO, "leave-group-asked.png",
                                       [&] { return quorvane_worker_conv_member_count(d()->worker, group) == 2u; }));
    ASSERT_TRUE(click_still("Leave group"));
    ASSERT_TRUE(click_still("Confirm"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    EXPECT_TRUE(until([&] { return quorvane_worker_conv_member_count(e()->worker, group) == 1; }, 120)) << "erin still sees dana in it";
}

/* ---- deletion ---- */

// A wrong password: "Wrong password. Nothing was deleted." and the area's
// buffer all zero; Cancel goes back to the settings, the buffer still
// zero. The right one while dana is the server's only admin: refused with
// the reason, the account kept. Once erin is admin too, the right one,
// typed and sent with Enter: the account is gone from
// the server (its name can be registered again) and from this device
// (only its own folder: a folder beside it stays, and a file a link inside
// it pointed at stays), and the login form says so.
TEST_F(Account, DeletionRefusesAWrongPasswordAndDeletesWithTheRightOne) {
    open_from_settings("Delete my account…", QV_SCR_DELACCT);
    shot("delacct-light.png");
    EXPECT_TRUE(qvgui::matches_golden("delacct-light.png", 600));
    type_password("not the password");
    ASSERT_TRUE(click("Delete my account forever"));
    ASSERT_TRUE(until([&] { return std::string(d()->status) == "Wrong password. Nothing was deleted."; })) << d()->status;
    EXPECT_TRUE(wiped(pass_bytes())) << "the password stayed after a failure";
    ASSERT_TRUE(click("Cancel"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SETTINGS; }));
    EXPECT_TRUE(wiped(pass_bytes())) << "the password stayed after Cancel";

    const std::string account = d()->account_dir;
    ASSERT_FALSE(account.empty());
    const fs::path outside = fs::path(erin.dir.path) / "keep-me.txt";
    { std::ofstream(outside) << "kept"; }
    fs::create_symlink(outside, fs::path(account) / "link-out");
    const fs::path beside = fs::path(account).parent_path() / "someone-else";
    fs::create_directories(beside);
    { std::ofstream(beside / "file") << "theirs"; }

    // dana registered first: the server's only admin keeps her account
    EXPECT_TRUE(red("Delete my account…"));
    ASSERT_TRUE(click("Delete my account…"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_DELACCT && settled(); }));
    EXPECT_STREQ(d()->status, "") << "the last refusal still shown";
    type_password(PASSWORD);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 0 && d()->status[0]; }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "You are this server's only admin: make someone else admin first.");
    EXPECT_EQ(d()->screen, QV_SCR_DELACCT);
    EXPECT_TRUE(wiped(pass_bytes()));
    EXPECT_TRUE(fs::exists(account));
    ASSERT_EQ(quorvane_worker_admin_set_role(d()->worker, e()->self_id, 1), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_admin_ready(d()->worker) == 1; }, 120));
    ASSERT_EQ(quorvane_worker_admin_status(d()->worker), 0);

    type_password(PASSWORD);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_LOGIN; }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "Your account was deleted from the server and this device.");
    EXPECT_FALSE(fs::exists(account));
    EXPECT_TRUE(fs::exists(outside)) << "the link's target went with the folder";
    EXPECT_TRUE(fs::exists(beside / "file")) << "another account's folder went";
    EXPECT_TRUE(wiped(pass_bytes()));

    // the name is free again
    qvtest::TempDir fresh;
    auto again = std::make_unique<quorvane_app>();
    qvapp::make_headless(again.get(), fresh.file("data"));
    qvapp::create_account(again.get(), s.port, "dana");
    more.push_back(again.get());
    // (signed in to the new account, whose recovery key is offered first)
    EXPECT_TRUE(until([&] { return again->signed_in && again->screen == QV_SCR_RKSHOW; }, 120)) << again->status;
    more.clear();
    app_shutdown(again.get());
}

// The server says nothing (stopped): the wait ends after a minute with
// "No answer from the server — try again.", the password already gone, and
// Cancel leads out again; before the minute Cancel is refused. A sign-out
// during the wait ends it too, with the area's buffer wiped.
TEST_F(Account, AWaitWithoutAnAnswerEndsAfterAMinuteAndAtSignOut) {
    open_from_settings("Delete my account…", QV_SCR_DELACCT);
    type_password(PASSWORD);
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    s.silenced = true;
    g_clock = al_get_time();
    n_gui_set_time_source(fake_clock);
    ASSERT_TRUE(click("Delete my account forever"));
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 1; }));
    EXPECT_STREQ(d()->status, "Deleting your account…");
    EXPECT_TRUE(wiped(pass_bytes())) << "the password stayed while waiting";
    // while it waits every tick draws: a few frames after the key, it was taken
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(frames(30));
    EXPECT_EQ(d()->screen, QV_SCR_DELACCT) << "Cancel while the answer is awaited";
    g_clock += QV_AWAIT_LIMIT - 1;
    ASSERT_TRUE(frames(10));
    EXPECT_EQ(d()->delacct.delete_running, 1) << "gave up before the minute";
    g_clock += 2;
    d()->redraw = 1;
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 0; }));
    EXPECT_STREQ(d()->status, QV_AWAIT_NO_ANSWER);
    ASSERT_TRUE(click("Cancel"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SETTINGS; }));

    // again, and a sign-out while it waits
    ASSERT_TRUE(click("Delete my account…"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_DELACCT && settled(); }));
    type_password(PASSWORD);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 1; }));
    app_logout(d());
    EXPECT_EQ(d()->delacct.delete_running, 0);
    EXPECT_EQ(d()->delacct.wait.active, 0);
    EXPECT_TRUE(wiped(pass_bytes())) << "the password stayed after sign-out";
}

// "New recovery key…" asks for a second tap first: a double click on it is
// one tap, which arms it and shows the warning, and a tap after that makes
// the new key. A double click once made a new key at once, the warning
// never read, and the key the user had saved stopped opening new backups.
TEST_F(Account, ADoubleClickDoesNotMakeANewRecoveryKey) {
    open_from_settings("Backups & recovery key…", QV_SCR_BACKUP);
    ASSERT_TRUE(until([&] {
        d()->redraw = 1;
        return mark("New recovery key…");
    })) << "the backup screen offers no new key: " << d()->status;
    char before[70] = {}, now[70] = {};
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, before), 1);
    // both clicks at one moment of the toolkit's clock, however slowly they are taken
    g_clock = al_get_time();
    n_gui_set_time_source(fake_clock);
    float x = 0, y = 0;
    ASSERT_TRUE(mark("New recovery key…", &x, &y));
    ASSERT_EQ(xdo(at(x, y) + " click --repeat 2 --delay 80 1"), 0);
    // X delivers in order: once the pointer's move sent after the clicks is seen, both were taken
    ASSERT_EQ(xdo(at(4, 4)), 0);
    ASSERT_TRUE(until([&] { return d()->mouse.x == 4 && d()->mouse.y == 4 && settled(); }));
    EXPECT_EQ(d()->backup.rotate_armed, 1);
    EXPECT_EQ(std::string(d()->status).rfind("Tap again for a new key", 0), 0u) << d()->status;
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, now), 1);
    EXPECT_STREQ(now, before) << "a new key was made by a double click";
    // the tap after it, a second later, makes one
    g_clock += 1;
    ASSERT_TRUE(click("New recovery key…"));
    ASSERT_TRUE(until([&] { return quorvane_worker_recovery_key_text(d()->worker, now) == 1 && std::strcmp(now, before) != 0; }, 120))
        << d()->status;
    quorvane_cleanse(before, sizeof before);
    quorvane_cleanse(now, sizeof now);
}

// A window made taller or shorter changes the scale, and every font is
// loaded again at the new size, the old ones freed: the bold title of the
// settings, of the account's deletion and of the search then still names a
// font that exists. They held the freed one, and the next frame ended the
// program (a window resized on the settings crashed it).
TEST_F(Account, TheScreensTitlesFollowTheFontsOfANewScale) {
    const struct {
        const char *name;
        int screen;
    } rows[] = {{"settings", QV_SCR_SETTINGS}, {"delacct", QV_SCR_DELACCT}, {"search", QV_SCR_SEARCH}};
    int height = WIN_H;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        app_screen_open(d(), r.screen);
        ASSERT_TRUE(until([&] { return d()->screen == r.screen && settled(); }));
        const int32_t title = r.screen == QV_SCR_SETTINGS ? d()->settings.title : r.screen == QV_SCR_DELACCT ? d()->delacct.title : d()->search.title;
        ASSERT_GE(title, 0);
        const ALLEGRO_FONT *was = d()->font_bold;
        // another height, another scale: 560 and 760 pixels are 0.85 and 1.06
        height = height == WIN_H ? 760 : WIN_H;
        ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(WIN_W) + " " + std::to_string(height)), 0);
        ASSERT_TRUE(until([&] { return d()->disp_h == height && d()->font_bold != was && settled(); }))
            << "the window is " << d()->disp_w << "x" << d()->disp_h;
        const N_GUI_WIDGET *t = n_gui_get_widget(d()->gui, title);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->font, d()->font_bold) << "the title holds a font of the old scale";
        d()->redraw = 1;
        ASSERT_TRUE(frames(1)) << "a frame of the screen in the new fonts";
    }
}

// Every font the record keeps, each a kind a holder keeps across a reload.
using font_kind = ALLEGRO_FONT *quorvane_app::*;
constexpr font_kind kFontKinds[] = {&quorvane_app::font,    &quorvane_app::font_bold, &quorvane_app::font_italic,
                                    &quorvane_app::font_bold_italic, &quorvane_app::font_h1, &quorvane_app::font_h2,
                                    &quorvane_app::font_h3, &quorvane_app::font_mono};

// The reload itself, not each screen, repoints what held a font: every
// widget of every window that was handed one of the program's fonts (the
// list's bold title, and here every kind handed to widgets of each window
// built so far) holds the font of the same kind at the new scale, and the
// composer the main font it lays its text out in for the keys and the
// pointer before the chat is drawn again. Each held the freed font, which
// the next frame drawing it or an arrow key in the composer read.
TEST_F(Account, EveryHolderOfAFontFollowsTheFontsOfANewScale) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_EQ(ui_composer_set_text(&d()->chat.composer, "a draft of two\nlines"), 1);
    d()->redraw = 1;
    ASSERT_TRUE(until([&] { return settled(); }));
    ASSERT_EQ(d()->chat.composer.font, d()->font) << "the chat's composer lays its text out when drawn";
    app_screen_open(d(), QV_SCR_ROSTER);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));

    // the holders of a font as they stand, and widgets of each window
    // without one handed the kinds in turn
    std::vector<std::pair<int, size_t>> held;  // widget id, kind
    size_t handed = 0;
    int natural = 0;
    for (LIST_NODE *wn = d()->gui->windows->start; wn; wn = wn->next) {
        auto *w = static_cast<N_GUI_WINDOW *>(wn->ptr);
        int given = 0;
        for (LIST_NODE *n = w->widgets->start; n; n = n->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
            if (!wgt->font && given < static_cast<int>(std::size(kFontKinds))) {
                wgt->font = d()->*kFontKinds[handed % std::size(kFontKinds)];
                held.emplace_back(wgt->id, handed++ % std::size(kFontKinds));
                given++;
                continue;
            }
            if (!wgt->font) continue;
            size_t k = 0;
            while (k < std::size(kFontKinds) && wgt->font != d()->*kFontKinds[k]) k++;
            ASSERT_LT(k, std::size(kFontKinds)) << "widget " << wgt->id << " holds a font the record does not keep";
            held.emplace_back(wgt->id, k);
            natural++;
        }
    }
    ASSERT_GE(handed, std::size(kFontKinds)) << "every kind handed to some widget";
    ASSERT_GE(natural, 1) << "the list's title holds the bold font";
    const N_GUI_WIDGET *list_title = n_gui_get_widget(d()->gui, d()->roster.title);
    ASSERT_NE(list_title, nullptr);
    ASSERT_EQ(list_title->font, d()->font_bold);

    // the window's new size taken, no frame drawn: what the holders name is
    // what the next frame, or a key before it, would read
    const ALLEGRO_FONT *was = d()->font;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(WIN_W) + " 760"), 0);
    const double limit = al_get_time() + 120;
    while (d()->disp_h != 760 && al_get_time() < limit) {
        ALLEGRO_EVENT ev;
        if (al_wait_for_event_timed(d()->queue, &ev, 0.05f)) app_dispatch_event(d(), &ev);
    }
    ASSERT_EQ(d()->disp_h, 760) << "the window is " << d()->disp_w << "x" << d()->disp_h;
    ASSERT_NE(d()->font, was) << "another scale, other fonts";
    for (const auto &[id, k] : held) {
        const N_GUI_WIDGET *wgt = n_gui_get_widget(d()->gui, id);
        ASSERT_NE(wgt, nullptr);
        EXPECT_EQ(wgt->font, d()->*kFontKinds[k]) << "widget " << id << " holds a font of the old scale (kind " << k << ")";
    }
    EXPECT_EQ(d()->chat.composer.font, d()->font) << "the composer holds the main font of the old scale";
    d()->redraw = 1;
    ASSERT_TRUE(frames(1)) << "a frame of the list in the new fonts";
}

// A search's rows are laid out once and keep the fonts they were laid out
// in: a reload, here on another screen, leaves none of them, so that none
// draws with fonts freed since, whatever address the fonts made later take
// (the rows' own check compares the main font's address only).
TEST_F(Account, TheSearchsLaidOutRowsGoWithTheFontsOfTheirScale) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_EQ(ui_composer_set_text(&d()->chat.composer, "a kingfisher by the weir"), 1);
    ui_chat_send(d());
    quorvane_ms_msgrec sent{};
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_at(d()->worker, conv, 0, &sent) == 0; })) << "the message is held";
    app_screen_open(d(), QV_SCR_SEARCH);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SEARCH && d()->search.win >= 0; }));
    std::snprintf(d()->search.pending, sizeof d()->search.pending, "%s", "kingfisher");
    d()->redraw = 1;
    const search_rows &rows = d()->search.local_rows;
    ASSERT_TRUE(until([&] { return d()->search.local_count >= 1 && rows.row[0].ready && settled(); }, 120))
        << d()->search.local_count << " hits";
    app_screen_open(d(), QV_SCR_SETTINGS);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SETTINGS && settled(); }));

    const ALLEGRO_FONT *was = d()->font;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(WIN_W) + " 760"), 0);
    ASSERT_TRUE(until([&] { return d()->disp_h == 760 && d()->font != was && settled(); }))
        << "the window is " << d()->disp_w << "x" << d()->disp_h;
    for (const search_row &r : rows.row) {
        EXPECT_EQ(r.ready, 0) << "a row laid out in freed fonts is kept";
        EXPECT_EQ(r.line, nullptr);
    }
    app_screen_open(d(), QV_SCR_SEARCH);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SEARCH && rows.row[0].ready && settled(); }))
        << "the row laid out again in the new fonts";
}

// Every screen of the table, each taken by a window resized three times in
// a row (the last size another scale than the one before), then drawn: the
// chat with a markdown message, a selected draft in the focused composer
// and the emoji picker open; the search with a hit; the forms and the
// modal screens. A holder anywhere of a freed font is read by that frame.
TEST_F(Account, EveryScreenDrawsAfterQuickResizes) {
    ASSERT_NO_FATAL_FAILURE(open_dm());
    ASSERT_EQ(ui_composer_set_text(&d()->chat.composer, "# A heading\n**bold** *italic* ***both*** `mono` kingfisher"), 1);
    ui_chat_send(d());
    quorvane_ms_msgrec sent{};
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_at(d()->worker, conv, 0, &sent) == 0; }));
    ASSERT_EQ(ui_composer_set_text(&d()->chat.composer, "a draft\nof two lines"), 1);
    ui_composer_select_all(&d()->chat.composer);
    d()->chat.composer.focused = 1;
    d()->chat.picker_open = 1;
    const int screens[] = {QV_SCR_CHAT, QV_SCR_VERIFY, QV_SCR_SETTINGS, QV_SCR_NEWGROUP, QV_SCR_GROUPINFO, QV_SCR_CHANNELS,
                           QV_SCR_NEWCHANNEL, QV_SCR_ADMIN, QV_SCR_SEARCH, QV_SCR_PROFILE, QV_SCR_DEVICES, QV_SCR_JOININST,
                           QV_SCR_INSTMANAGE, QV_SCR_DELACCT, QV_SCR_CHPASS,
                           QV_SCR_KEYSTALE, QV_SCR_BACKUP, QV_SCR_RKSHOW, QV_SCR_RECOVER, QV_SCR_EMAIL, QV_SCR_KEYCHANGED,
                           QV_SCR_ROSTER};
    int round = 0;
    for (int screen : screens) {
        SCOPED_TRACE(quorvane_screens[screen].name);
        if (screen == QV_SCR_PROFILE) quorvane_app_open_profile(d(), e()->self_id, conv);
        else app_screen_open(d(), screen);
        if (screen == QV_SCR_SEARCH) std::snprintf(d()->search.pending, sizeof d()->search.pending, "%s", "kingfisher");
        d()->redraw = 1;
        // a screen that needs what this account lacks (an instance) leads elsewhere
        ASSERT_TRUE(until([&] { return settled(); })) << d()->screen;
        screen = d()->screen;
        if (screen == QV_SCR_SEARCH) {
            ASSERT_TRUE(until([&] { return d()->search.local_count >= 1 && settled(); }));
        }
        const ALLEGRO_FONT *was = d()->font;
        const int last = round++ % 2 ? WIN_H : 760;
        for (int h : {700, 600, last})
            ASSERT_EQ(xdo("windowsize " + std::to_string(win) + " " + std::to_string(WIN_W) + " " + std::to_string(h)), 0);
        ASSERT_TRUE(until([&] { return d()->disp_h == last && settled(); })) << d()->disp_w << "x" << d()->disp_h;
        EXPECT_NE(d()->font, was) << "no new scale";
        for (int i = 0; i < 2; i++) {
            d()->redraw = 1;
            ASSERT_TRUE(frames(1));
        }
        EXPECT_EQ(d()->screen, screen);
    }
}

// The link to the server is lost while the answer is awaited: the wait
// ends at once with "No answer from the server — try again.", the password
// wiped, and Cancel leads out.
TEST_F(Account, AWaitEndsWhenTheLinkIsLost) {
    open_from_settings("Delete my account…", QV_SCR_DELACCT);
    type_password(PASSWORD);
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    s.silenced = true;
    ASSERT_TRUE(click("Delete my account forever"));
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 1; }));
    ASSERT_EQ(kill(s.server->proc->pid, SIGKILL), 0);
    ASSERT_TRUE(until([&] { return d()->delacct.delete_running == 0; }, 120)) << "still waiting: " << d()->status;
    EXPECT_STREQ(d()->status, QV_AWAIT_NO_ANSWER);
    EXPECT_TRUE(wiped(pass_bytes()));
    ASSERT_TRUE(click("Cancel"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_SETTINGS; }));
}

/* ---- profile ---- */

// Who is offered what, viewer role by target role, for a member of the
// conversation (0), an admin (1), a moderator (2) and one no longer a member
// (-1): administering (capability 7) offers everything and the role button
// for a member; moderating alone (4) offers mute and removal, never over an
// admin; oneself is never offered anything.
TEST(ProfileModeration, FollowsTheViewersCapabilitiesByTargetRole) {
    struct Row {
        bool self;
        int viewer, server, target;
    };
    const Row rows[] = {
        {false, 0, 0, 0}, {false, 0, 0, 1}, {false, 0, 0, 2}, {false, 0, 0, -1},
        {false, 1, 0, 0}, {false, 1, 0, 1}, {false, 1, 0, 2}, {false, 1, 0, -1},
        {false, 2, 0, 0}, {false, 2, 0, 1}, {false, 2, 0, 2}, {false, 2, 0, -1},
        {false, -1, 1, 0}, {false, -1, 1, 1}, {false, 0, 1, 2}, {false, -1, 2, 1},
        {true, 1, 1, 1}, {true, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.self) + " viewer " + std::to_string(r.viewer) + " server " + std::to_string(r.server) +
                     " target " + std::to_string(r.target));
        const bool administer = quorvane_cap_allowed(QV_CAP_ADMINISTER, static_cast<int8_t>(r.viewer), static_cast<int8_t>(r.server));
        const bool moderate = quorvane_cap_allowed(QV_CAP_MODERATE, static_cast<int8_t>(r.viewer), static_cast<int8_t>(r.server));
        const profile_moderation m = profile_moderation_for(r.self, r.viewer, r.server, r.target);
        EXPECT_EQ(m.offered, !r.self && (administer || (moderate && r.target != 1)));
        EXPECT_EQ(m.role_button, m.offered && administer && r.target >= 0);
        if (!m.role_button) continue;
        const char *want = r.target == 0 ? "Make moderator" : r.target == 2 ? "Make admin" : "Make member";
        EXPECT_STREQ(m.role_label, want);
        EXPECT_EQ(m.role_sets, r.target == 0 ? 2 : r.target == 2 ? 1 : 0);
    }
    // the cases the rule is written for, by name
    EXPECT_FALSE(profile_moderation_for(false, 2, 0, 1).offered) << "a moderator over an admin";
    EXPECT_TRUE(profile_moderation_for(false, 2, 0, 0).offered) << "a moderator over a member";
    EXPECT_TRUE(profile_moderation_for(false, -1, 1, 0).role_button) << "a server admin holding no role here";
    EXPECT_FALSE(profile_moderation_for(true, 1, 1, 1).offered) << "oneself, even as admin";
}

// The removal choices are the five windows quorvane_app_kick takes, in
// order, and nothing past them.
TEST(ProfileModeration, TheRemovalChoicesAreTheFiveKickCodes) {
    const char *const want[] = {"Remove only", "Remove + delete last 24h", "Remove + delete last 7 days",
                                "Remove + delete last 30 days", "Remove + delete ALL messages"};
    for (int i = 0; i < QV_PROFILE_PURGE_CHOICES; i++) EXPECT_STREQ(profile_purge_label(i), want[i]);
    EXPECT_EQ(profile_purge_label(-1), nullptr);
    EXPECT_EQ(profile_purge_label(QV_PROFILE_PURGE_CHOICES), nullptr);
}

// Erin's name in the header of dana's direct chat opens erin's profile for
// that chat: her name and id, and, dana being the server's admin, the
// moderation block with the role button; "Remove from conversation…" shows
// the five choices and Cancel, nothing more. Back leads to the group
// information, a chat being open. The "i" of the chat's row in the list
// opens the same profile for the same conversation.
TEST_F(Account, AProfileOpensFromTheChatHeaderAndFromTheListsRow) {
    open_dm();
    quorvane_app_open_conv(d(), conv, "erin");
    ASSERT_TRUE(click("erin"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_PROFILE && settled(); })) << d()->screen;
    EXPECT_EQ(std::memcmp(d()->profile.profile_user, e()->self_id, 16), 0);
    EXPECT_EQ(d()->profile.profile_has_conv, 1);
    EXPECT_EQ(std::memcmp(d()->profile.profile_conv, conv, 16), 0);
    ASSERT_TRUE(until([&] {
        d()->redraw = 1;
        return mark("Mute") && mark("Unmute") && mark("Make moderator");
    })) << "no moderation for the server's admin";
    // the id line shows erin's random id: covered (the line under the name)
    const float sc = d()->scale, L = static_cast<float>(al_get_font_line_height(d()->font));
    photograph("profile", {{16 * sc, 60 * sc + 16 * sc + L + 6, 200 * sc, L}});
    ASSERT_TRUE(click("Remove from conversation…"));
    ASSERT_TRUE(until([&] {
        d()->redraw = 1;
        return d()->profile.profile_confirm == 1 && mark("Remove only");
    }));
    int removals = 0;
    app_kit_use(d());
    const char *l;
    float x, y, w, h;
    for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++) removals += std::strncmp(l, "Remove", 6) == 0;
    EXPECT_EQ(removals, QV_PROFILE_PURGE_CHOICES);
    for (int i = 0; i < QV_PROFILE_PURGE_CHOICES; i++) EXPECT_TRUE(mark(profile_purge_label(i))) << i;
    shot("profile-remove.png");
    ASSERT_TRUE(click("Cancel"));
    ASSERT_TRUE(until([&] { return d()->profile.profile_confirm == 0; }));
    ASSERT_TRUE(click("< Back"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_GROUPINFO; }));

    // from the list: the row's "i"
    d()->conv_open = 0;
    app_screen_open(d(), QV_SCR_ROSTER);
    ASSERT_TRUE(click("i"));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_PROFILE; }));
    EXPECT_EQ(std::memcmp(d()->profile.profile_user, e()->self_id, 16), 0);
    EXPECT_EQ(std::memcmp(d()->profile.profile_conv, conv, 16), 0);
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER; }));
}

}  // namespace
