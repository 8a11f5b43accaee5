// The settings screen in the program's window on this suite's X server,
// driven with xdotool, beside a second person (erin) signed in on the same
// server program: what dana saves or switches there is read back from
// erin's worker, which only knows it through the server.
#include "chat_pair_x11_support.h"

#include "client_msgact.h"
#include "quorvane_msg.h"
#include "n_gui_kinds.h"
#include "screen_chpass.h"
#include "ui_kit.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct Settings : ChatPairOnX {
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
        }
    }
    bool settled() { return !d()->redraw; }
    // The box where dana's last frame drew LABEL; the settings window is
    // scrolled with the wheel, over it, until LABEL shows: down to its end,
    // then back up (the account's buttons lie further down than twenty turns).
    bool find(const std::string &label, float *x, float *y) {
        int wheel = 5;
        float last_scroll = -1;
        for (int turn = 0; turn < 160; turn++) {
            float w = 0, h = 0;
            bool found = false;
            if (!pump_until([&] {
                    app_kit_use(d());
                    found = ui_find_mark(label.c_str(), x, y, &w, &h) == 1;
                    return found || settled();
                }))
                return false;
            if (found) {
                *x += w / 2;
                *y += h / 2;
                return true;
            }
            const N_GUI_WINDOW *sw = n_gui_get_window(d()->gui, d()->settings.win);
            if (!sw) return false;
            // a turn that moved nothing found an end: the other way from there
            if (sw->scroll_y == last_scroll) wheel = wheel == 5 ? 4 : 5;
            last_scroll = sw->scroll_y;
            if (xdo(at(sw->x + sw->w / 2, sw->y + sw->h / 2) + " click " + std::to_string(wheel)) != 0) return false;
            // X delivers in order: once the program has seen the pointer
            // move sent after the turn, it has taken the turn
            const int px = static_cast<int>(sw->x) + 4 + (turn & 1), py = static_cast<int>(sw->y + sw->h / 2);
            if (xdo(at(px, py)) != 0 || !pump_until([&] { return d()->mouse.x == px && d()->mouse.y == py; })) return false;
            d()->redraw = 1;
        }
        return false;
    }
    ::testing::AssertionResult click(const std::string &label) {
        float x = 0, y = 0;
        if (!find(label, &x, &y)) return ::testing::AssertionFailure() << "nothing drawn as \"" << label << "\"";
        if (xdo(at(x, y) + " click 1") != 0) return ::testing::AssertionFailure() << "the click failed";
        return ::testing::AssertionSuccess();
    }
    // Opens the settings with the list's own button.
    void open_settings() {
        if (d()->screen != QV_SCR_ROSTER) {
            app_screen_open(d(), QV_SCR_ROSTER);
            ASSERT_TRUE(pump_until([&] { return settled(); }));
        }
        float x, y, w, h;
        ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.settings, &x, &y, &w, &h));
        ASSERT_EQ(xdo(at(x + w / 2, y + h / 2) + " click 1"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_SETTINGS && d()->settings.win >= 0 && settled(); }));
    }
    int theme() {
        app_kit_use(d());  // the theme is the current kit context's: erin's ticks make hers current
        return ui_theme_get();
    }
    std::string area(int id) {
        const char *t = n_gui_textarea_get_text(d()->gui, id);
        return t ? t : "";
    }
    // Replaces the text of the area drawn under LABEL with TEXT, typed.
    // The keys go once the program has given that area the focus: the
    // window manager may hold a click's press until it has seen it, and keys
    // sent after it then reached the field that had the focus before.
    void type_into(const std::string &label, const std::string &text) {
        ASSERT_TRUE(click(label));
        const int id = label == "Display name" ? d()->settings.area_name : label == "Status" ? d()->settings.area_about : -1;
        ASSERT_GE(id, 0) << "no area is drawn under \"" << label << "\"";
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == id && settled(); })) << "\"" << label << "\" never took the focus";
        ASSERT_EQ(xdo("key ctrl+a BackSpace"), 0);
        if (!text.empty()) {
            ASSERT_EQ(xdo("type --delay 5 '" + text + "'"), 0);
        }
    }
    std::string peer_name() {
        char name[65] = {}, about[129] = {};
        if (quorvane_worker_conv_peer_profile(e()->worker, conv, name, sizeof name, about, sizeof about) != 1) return "";
        return std::string(name) + "|" + about;
    }
};

// Dana types a new display name and status and saves them: she is back on
// the list with "Profile saved.", and erin's worker shows the profile of
// the direct chat's peer as typed. A name of 300 characters is refused with
// a message saying why, whole in its field and nowhere cut: what erin sees
// stays the last name saved.
TEST_F(Settings, ProfileSavedSeenByThePeerAndALongNameRefusedWhole) {
    open_dm();
    open_settings();
    type_into("Display name", "Dana Q");
    type_into("Status", "At the lab");
    ASSERT_TRUE(click("Save profile"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    EXPECT_STREQ(d()->status, "Profile saved.");
    ASSERT_TRUE(pump_until([&] { return peer_name() == "Dana Q|At the lab"; }, 120)) << "erin sees " << peer_name();

    open_settings();
    EXPECT_EQ(area(d()->settings.area_name), "Dana Q") << "the field is filled from the own profile";
    const std::string long_name(300, 'n');
    type_into("Display name", long_name);
    ASSERT_TRUE(pump_until([&] { return area(d()->settings.area_name).size() == 300; })) << area(d()->settings.area_name).size();
    ASSERT_TRUE(click("Save profile"));
    ASSERT_TRUE(pump_until([&] { return n_gui_label_get_text(d()->gui, d()->settings.note)[0] != '\0'; }));
    EXPECT_STREQ(n_gui_label_get_text(d()->gui, d()->settings.note),
                 "A display name holds at most 64 bytes; this one has 300. Nothing was saved.");
    EXPECT_EQ(d()->screen, QV_SCR_SETTINGS);
    EXPECT_EQ(area(d()->settings.area_name), long_name) << "the typed name stays whole in its field";
    char name[65] = {}, about[129] = {};
    ASSERT_EQ(quorvane_worker_self_profile(d()->worker, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Dana Q");
    ASSERT_TRUE(pump_until([&] { return peer_name() == "Dana Q|At the lab"; }));
}

// A display name and a status typed but not saved yet outlive a press of
// the theme button, which builds every window again in the new colours:
// they were once replaced by the saved profile, and the typing was lost.
TEST_F(Settings, WhatIsTypedButNotSavedOutlivesAThemePress) {
    open_settings();
    type_into("Display name", "Dana, typed");
    type_into("Status", "not saved yet");
    ASSERT_TRUE(pump_until([&] { return area(d()->settings.area_about) == "not saved yet"; }));
    const int was = theme();
    ASSERT_TRUE(click(std::string("Theme: ") + ui_theme_name(was)));
    ASSERT_TRUE(pump_until([&] {
        if (d()->gui_rebuild && gui_rebuild(d()) == 0) d()->redraw = 1;
        return theme() != was && d()->settings.win >= 0 && settled();
    }));
    EXPECT_EQ(area(d()->settings.area_name), "Dana, typed");
    EXPECT_EQ(area(d()->settings.area_about), "not saved yet");
    ASSERT_TRUE(click("Save profile"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    char name[65] = {}, about[129] = {};
    ASSERT_EQ(quorvane_worker_self_profile(d()->worker, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Dana, typed");
    EXPECT_STREQ(about, "not saved yet");
}

// The account's screens reached from the settings open afresh: what the
// screen before said on the status line (here the password form's
// refusal) is not said again on them as if it were theirs.
TEST_F(Settings, TheAccountScreensOpenWithoutTheLastScreensWords) {
    const struct {
        const char *button;
        int screen;
    } rows[] = {{"Email…", QV_SCR_EMAIL}, {"Backups & recovery key…", QV_SCR_BACKUP}, {"Change password…", QV_SCR_CHPASS}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.button);
        open_settings();
        // the password form refuses empty fields, on the status line
        ASSERT_TRUE(click("Change password…"));
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHPASS && settled(); }));
        ASSERT_TRUE(click("field: Current password"));
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == d()->chpass.field[QV_CP_CURRENT] && settled(); }));
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(pump_until([&] { return std::string(d()->status) == "Fill in all three fields."; })) << d()->status;
        ASSERT_TRUE(click("Back"));
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_SETTINGS && settled(); }));
        ASSERT_TRUE(click(r.button));
        ASSERT_TRUE(pump_until([&] { return d()->screen == r.screen && settled(); }));
        EXPECT_STREQ(d()->status, "");
        app_kit_use(d());
        float x, y, w, h;
        EXPECT_NE(ui_find_mark("Fill in all three fields.", &x, &y, &w, &h), 1) << "the form before's refusal is drawn here";
    }
}

// What the settings say goes whole under "Save profile", on as many lines
// as it takes: the refusal of a name too long (once cut after "64
// bytes", without saying that nothing was saved), and a paste the field
// cannot take, which the status line tells and this screen once never
// showed, so that a paste over a selection seemed to empty the field (it
// did: the selection went before the paste was refused; it now stays).
TEST_F(Settings, ARefusalAndAPasteThatDoesNotFitAreSaidWhole) {
    open_settings();
    auto note_says = [&](const std::string &text) {
        return pump_until([&] { return std::string(n_gui_label_get_text(d()->gui, d()->settings.note)) == text && settled(); });
    };
    {
        qvapp::ClipboardHolding clip(std::string(300, 'n'));
        ASSERT_TRUE(clip.held);
        type_into("Display name", "");
        ASSERT_EQ(xdo("key ctrl+v"), 0);
        ASSERT_TRUE(pump_until([&] { return area(d()->settings.area_name).size() == 300; })) << area(d()->settings.area_name).size();
    }
    ASSERT_TRUE(click("Save profile"));
    ASSERT_TRUE(note_says("A display name holds at most 64 bytes; this one has 300. Nothing was saved."))
        << n_gui_label_get_text(d()->gui, d()->settings.note);
    float need_w = 0, need_h = 0;
    EXPECT_EQ(n_gui_label_fits(d()->gui, d()->settings.note, &need_w, &need_h), 1) << "the refusal is cut: it needs " << need_w << " x " << need_h;
    shot("settings-refusal.png");

    const std::string huge(2000, 'h');
    qvapp::ClipboardHolding clip(huge);
    ASSERT_TRUE(clip.held);
    type_into("Status", "busy");
    ASSERT_TRUE(pump_until([&] { return area(d()->settings.area_about) == "busy"; }));
    ASSERT_EQ(xdo("key ctrl+a ctrl+v"), 0);
    ASSERT_TRUE(note_says("Nothing was pasted: it does not fit in this field (1024 bytes)."))
        << "the note says \"" << n_gui_label_get_text(d()->gui, d()->settings.note) << "\", the status line \"" << d()->status << "\"";
    EXPECT_EQ(n_gui_label_fits(d()->gui, d()->settings.note, &need_w, &need_h), 1) << "cut: it needs " << need_w << " x " << need_h;
    EXPECT_EQ(area(d()->settings.area_about), "busy") << "the refused paste took the selected text with it";
    shot("settings-paste-refused.png");
    // leaving without saving leaves these words here, not on the list
    ASSERT_TRUE(click("Back"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));
    EXPECT_STREQ(d()->status, "");
}

// Each of the six boxes of the notification defaults sets its own pair of
// setting and conversation type in the store, and only that pair: the box
// under "Mute groups" was once read as the channels' one in a draft of
// this table, which is why every row checks all six.
TEST_F(Settings, EachDefaultBoxSetsItsOwnTypeAndSetting) {
    open_settings();
    struct Row {
        const char *label;
        int setting, type;
    };
    const Row rows[] = {{"Mute direct messages", 0, 0}, {"Mute groups", 0, 1}, {"Mute channels", 0, 2},
                        {"Notify for direct messages", 1, 0}, {"Notify for groups", 1, 1}, {"Notify for channels", 1, 2}};
    int before[2][3];
    for (int s = 0; s < 2; s++)
        for (int t = 0; t < 3; t++) before[s][t] = quorvane_worker_type_default(d()->worker, s, t);
    // the store's first defaults: nothing muted, everything notified
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(before[0][t], 0);
        EXPECT_EQ(before[1][t], 1);
    }
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(click(r.label));
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_type_default(d()->worker, r.setting, r.type) != before[r.setting][r.type]; }));
        before[r.setting][r.type] = !before[r.setting][r.type];
        for (int s = 0; s < 2; s++)
            for (int t = 0; t < 3; t++) EXPECT_EQ(quorvane_worker_type_default(d()->worker, s, t), before[s][t]) << s << " " << t;
    }
    // every default switched over once: all muted, none notified
    for (int t = 0; t < 3; t++) {
        EXPECT_EQ(before[0][t], 1);
        EXPECT_EQ(before[1][t], 0);
    }
}

// "Share when I'm online" switches the worker's presence off and on again,
// and erin, through the server, sees dana offline and then online;
// "Send read receipts" and "Send link previews" switch the worker's and the
// program's own flags.
TEST_F(Settings, PrivacySwitchesSetTheWorkersAndTheProgramsFlags) {
    open_dm();
    open_settings();
    ASSERT_EQ(d()->presence_public, 1);
    auto erin_sees = [&] { return quorvane_worker_conv_peer_online(e()->worker, conv); };
    ASSERT_TRUE(click("Share when I'm online"));
    ASSERT_TRUE(pump_until([&] { return d()->presence_public == 0 && quorvane_worker_presence_public(d()->worker) == 0; }));
    ASSERT_TRUE(pump_until([&] { return erin_sees() == 0; }, 120)) << "erin still sees dana online";
    ASSERT_TRUE(click("Share when I'm online"));
    ASSERT_TRUE(pump_until([&] { return d()->presence_public == 1 && quorvane_worker_presence_public(d()->worker) == 1; }));
    ASSERT_TRUE(pump_until([&] { return erin_sees() == 1; }, 120)) << "erin never saw dana online again";

    ASSERT_EQ(quorvane_worker_send_receipts(d()->worker), 1);
    ASSERT_TRUE(click("Send read receipts"));
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_send_receipts(d()->worker) == 0; }));
    const int previews = d()->link_previews;
    ASSERT_TRUE(click("Send link previews"));
    ASSERT_TRUE(pump_until([&] { return d()->link_previews == !previews; }));
}

// Seven presses of the theme button go through every theme and back to
// the first; the window is built again in each theme's colours, where it
// was scrolled to. Each step's picture is kept (settings-theme-step-N.png).
// The quick-reaction button goes through its seven reactions the same way.
TEST_F(Settings, SevenThemePressesReturnToTheFirstTheme) {
    open_settings();
    const int first = theme();
    std::string seen = ui_theme_name(first);
    for (int step = 1; step <= 7; step++) {
        SCOPED_TRACE(step);
        const int was = theme();
        ASSERT_TRUE(click(std::string("Theme: ") + ui_theme_name(was)));
        // the main loop's step after its events: a new toolkit context in the new colours
        ASSERT_TRUE(pump_until([&] {
            if (d()->gui_rebuild && gui_rebuild(d()) == 0) d()->redraw = 1;
            return theme() != was && d()->settings.win >= 0 && settled();
        }));
        const std::string label = std::string("Theme: ") + ui_theme_name(theme());
        float x, y;
        ASSERT_TRUE(find(label, &x, &y)) << "the button names the new theme";
        app_kit_use(d());
        const uint8_t *bg = ui_col(UI_COL_WINDOW);
        shot("settings-theme-step-" + std::to_string(step) + ".png");
        app_kit_use(d());
        EXPECT_GT(qvapp::pixels_of(qvgui::shots_dir() + "/settings-theme-step-" + std::to_string(step) + ".png", 0, 0, 8, 8,
                                   UI_COL_WINDOW),
                  50)
            << "the window's background in the new theme's colour " << int(bg[0]) << "," << int(bg[1]) << "," << int(bg[2]);
        seen += std::string(" ") + ui_theme_name(theme());
        // the light and the dark theme's pictures are kept as golden images
        const std::string name = ui_theme_name(theme());
        if (name == "Light" || name == "Dark") {
            const std::string golden = std::string("settings-") + (name == "Light" ? "light" : "dark") + ".png";
            shot(golden);
            EXPECT_TRUE(qvgui::matches_golden(golden, 600));
        }
    }
    EXPECT_EQ(theme(), first) << seen;

    std::string start = d()->quick_react;
    for (int step = 0; step < 7; step++) {
        const std::string was = d()->quick_react;
        ASSERT_TRUE(click(std::string("Quick reaction: ") + quorvane_quick_react_label(was.c_str())));
        ASSERT_TRUE(pump_until([&] { return was != d()->quick_react; }));
    }
    EXPECT_EQ(start, d()->quick_react);
}

// What dana's chat shows follows the quick reaction chosen here: the small
// button beside erin's message is the reaction the settings button names.
TEST_F(Settings, TheQuickReactionChosenIsTheOneTheChatOffers) {
    open_dm();
    ASSERT_EQ(quorvane_worker_send_text(e()->worker, conv, "react to me"), 0);
    open_settings();
    const std::string was = d()->quick_react;
    ASSERT_TRUE(click(std::string("Quick reaction: ") + quorvane_quick_react_label(was.c_str())));
    ASSERT_TRUE(pump_until([&] { return was != d()->quick_react; }));
    const std::string now = d()->quick_react;
    ASSERT_TRUE(click("Back"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER; }));
    quorvane_app_open_conv(d(), conv, "erin");
    // the message's row under the pointer shows its buttons: the pointer
    // goes down the chat until it is on the row
    float x = 0, y = 0, w = 0, h = 0;
    bool offered = false;
    for (int py = 60; py < WIN_H - 60 && !offered; py += 8) {
        ASSERT_EQ(xdo(at(WIN_W / 3.0f, static_cast<float>(py))), 0);
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return settled(); }));
        app_kit_use(d());
        offered = ui_find_mark(now.c_str(), &x, &y, &w, &h) == 1;
    }
    ASSERT_TRUE(offered) << "no \"" << now << "\" beside the message";
    app_kit_use(d());
    EXPECT_EQ(ui_find_mark(was.c_str(), &x, &y, &w, &h), 0) << "the reaction before is still offered";
}

// The picture picked for the avatar (what the file dialog hands to its
// callback) goes up as the own avatar: the button says "Uploading avatar…"
// and then "Avatar updated", and erin's worker holds a picture for the
// direct chat's peer. A file that is no picture: "Could not read that image".
TEST_F(Settings, APickedPictureBecomesTheAvatarErinSees) {
    open_dm();
    open_settings();
    const std::string png = erin.dir.file("face.png");
    {
        qvgui::BitmapPtr face = qvgui::memory_bitmap(300, 200);
        al_set_target_bitmap(face.get());
        al_clear_to_color(al_map_rgb(200, 120, 40));
        ASSERT_TRUE(al_save_bitmap(png.c_str(), face.get()));
    }
    const std::string junk = erin.dir.file("junk.png");
    { std::ofstream(junk) << "not a picture"; }
    set_avatar_cb(d(), junk.c_str());
    EXPECT_STREQ(d()->avatar_result, "Could not read that image");
    EXPECT_EQ(d()->avatar_upload_pending, 0);
    set_avatar_cb(d(), png.c_str());
    EXPECT_EQ(d()->avatar_upload_pending, 1);
    float x, y;
    ASSERT_TRUE(find("Uploading avatar…", &x, &y) || d()->avatar_result == std::string("Avatar updated"));
    ASSERT_TRUE(pump_until([&] { return !d()->avatar_upload_pending; }, 120));
    EXPECT_STREQ(d()->avatar_result, "Avatar updated");
    d()->redraw = 1;
    ASSERT_TRUE(find("Avatar updated", &x, &y)) << "the button does not say so";
    // erin is told with the profile of the conversation they share
    ASSERT_EQ(quorvane_worker_send_profile(d()->worker, conv), 0);
    quorvane_file_meta meta{};
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_conv_peer_avatar(e()->worker, conv, &meta) == 1; }, 120))
        << "erin has no picture of dana";
}

// Without a worker the profile cannot be saved: the button says so and the
// screen stays; the next visit, which fills the window again, says "Save
// profile" once more.
TEST_F(Settings, WithoutAWorkerSavingSaysItCouldNot) {
    open_settings();
    type_into("Display name", "Nobody hears");
    app_drop_worker(d());
    ASSERT_TRUE(click("Save profile"));
    ASSERT_TRUE(pump_until([&] {
        const char *l = n_gui_button_get_label(d()->gui, d()->settings.btn_save);
        return l && std::string(l) == "Could not save - try again";
    }));
    EXPECT_EQ(d()->screen, QV_SCR_SETTINGS);
    quorvane_app_open_settings(d());
    d()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    EXPECT_STREQ(n_gui_button_get_label(d()->gui, d()->settings.btn_save), "Save profile");
}

}  // namespace
