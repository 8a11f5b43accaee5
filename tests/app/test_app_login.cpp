// The login form, its saved preferences and the modal screens, headless: the
// toolkit context draws into memory, keys reach it as Allegro events, and
// the preferences go through a real file. The one worker started here is
// the real one, against a loopback port where nothing listens.
#include "app_support.h"
#include "gui_bench.h"
#include "net_test_helpers.h"
#include "qv_test_support.h"

#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "client_datadir.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct AppLogin : ::testing::Test {
    qvgui::AllegroScope al;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *a() { return app.get(); }
    N_GUI_CTX *g() { return app->gui; }

    void make(quorvane_app *r, int recent = 0) { qvapp::make_headless(r, dir.file("data"), recent); }
    qvgui::BitmapPtr target;
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);  // where frames are drawn
        al_set_target_bitmap(target.get());
        make(a());
    }
    void TearDown() override { app_shutdown(a()); }

    std::string area(int field) { return qvapp::area_text(a(), field); }
    void type(int field, const std::string &utf8) { qvapp::type_into(a(), field, utf8); }
    void press_button(int id) {
        auto *b = static_cast<N_GUI_BUTTON_DATA *>(n_gui_get_widget(g(), id)->data);
        b->callback(id, b->user_data);
    }
};

// The areas take no more than their fields hold: a password pulled into its
// field arrives whole, never cut in its middle.
TEST_F(AppLogin, AreasHoldWhatTheirFieldsHold) {
    std::string pw;
    for (int i = 0; i < 100; i++) pw += "é";  // 200 bytes, then 300 more below
    type(QV_LF_PASS, pw + std::string(300, 'x'));
    EXPECT_EQ(area(QV_LF_PASS).size(), QV_LOGIN_AREA_MAX);
    type(QV_LF_SERVER, std::string(200, 's'));
    EXPECT_EQ(area(QV_LF_SERVER).size(), QV_LOGIN_SERVER_MAX);
    login_gui_pull(a());
    EXPECT_EQ(std::string(ui_textfield_text(&a()->login.f_pass)), area(QV_LF_PASS));
    EXPECT_EQ(std::string(ui_textfield_text(&a()->login.f_server)), area(QV_LF_SERVER));
}

TEST_F(AppLogin, CheckBoxesKeepTheirRule) {
    struct Case {
        const char *name;
        int user, pass, autos;  // before
        int box, checked;
        int e_user, e_pass, e_auto;
    } cases[] = {
        {"automatic on a fresh form checks all three", 0, 0, 0, 2, 1, 1, 1, 1},
        {"remember password brings remember me", 0, 0, 0, 1, 1, 1, 1, 0},
        {"remember me off clears the other two", 1, 1, 1, 0, 0, 0, 0, 0},
        {"remember password off clears automatic", 1, 1, 1, 1, 0, 1, 0, 0},
        {"automatic off keeps the rest", 1, 1, 1, 2, 0, 1, 1, 0},
        {"remember me on alone", 0, 0, 0, 0, 1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        login_check_rule(a(), 0, c.user);
        login_check_rule(a(), 1, c.pass);
        login_check_rule(a(), 2, c.autos);
        login_check_rule(a(), c.box, c.checked);
        EXPECT_EQ(a()->login.remember_user, c.e_user);
        EXPECT_EQ(a()->login.remember_pass, c.e_pass);
        EXPECT_EQ(a()->login.auto_signin, c.e_auto);
        EXPECT_EQ(n_gui_checkbox_is_checked(g(), a()->login.cb_user), c.e_user);
        EXPECT_EQ(n_gui_checkbox_is_checked(g(), a()->login.cb_pass), c.e_pass);
        EXPECT_EQ(n_gui_checkbox_is_checked(g(), a()->login.cb_auto), c.e_auto);
    }
}

// One recent server shows no box; two show it, and the form grows by one
// field block; create-account mode adds two.
TEST_F(AppLogin, FormHeightFollowsRecentServersAndMode) {
    float h1, h2, h3;
    login_gui_metrics(a(), nullptr, &h1, nullptr, nullptr);
    EXPECT_LT(a()->login.recent_box, 0);
    auto two = std::make_unique<quorvane_app>();
    make(two.get(), 2);
    login_gui_metrics(two.get(), nullptr, &h2, nullptr, nullptr);
    ASSERT_GE(two->login.recent_box, 0);
    EXPECT_EQ(n_gui_combobox_get_count(two->gui, two->login.recent_box), 2);
    const float F = al_get_font_line_height(a()->font) + 4 + 52 * a()->scale;
    EXPECT_FLOAT_EQ(h2 - h1, F);
    app_shutdown(two.get());
    login_toggle_mode(a());
    login_gui_metrics(a(), nullptr, &h3, nullptr, nullptr);
    EXPECT_FLOAT_EQ(h3 - h1, 2 * F);
    // every shown widget lies inside the window it belongs to
    N_GUI_WINDOW *w = n_gui_get_window(g(), a()->login.win);
    for (LIST_NODE *n = w->widgets->start; n; n = n->next) {
        auto *wd = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (!wd->visible) continue;
        EXPECT_LE(wd->y + wd->h, w->h) << wd->id;
    }
}

TEST_F(AppLogin, SuggestedPasswordFillsBothAreasInGreen) {
    login_toggle_mode(a());
    press_button(a()->login.btn_third);
    const std::string phrase = area(QV_LF_PASS);
    EXPECT_EQ(phrase.size(), 34u);
    EXPECT_EQ(area(QV_LF_CONFIRM), phrase);
    EXPECT_EQ(std::string(ui_textfield_text(&a()->login.f_pass)), phrase);
    EXPECT_EQ(a()->status_kind, QV_ST_SUCCESS);
    EXPECT_EQ(std::string(a()->status), phrase);
    N_GUI_WIDGET *label = n_gui_get_widget(g(), a()->login.status);
    const uint8_t *green = ui_col(UI_COL_SUCCESS);
    EXPECT_EQ(qvgui::rgba(label->theme.text_normal), (qvgui::Rgba{green[0], green[1], green[2], 255}));
    // the same press in sign-in mode goes to the recovery form
    login_toggle_mode(a());
    press_button(a()->login.btn_third);
    EXPECT_EQ(a()->screen, QV_SCR_RECOVER);
    EXPECT_EQ(a()->recover.recover_fill, 1);
}

TEST_F(AppLogin, CreateAccountChecksTheConfirmation) {
    login_toggle_mode(a());
    type(QV_LF_SERVER, "127.0.0.1:1");
    type(QV_LF_USER, "alice");
    type(QV_LF_PASS, "secret one");
    login_submit(a());
    EXPECT_STREQ(a()->status, "Type the password again to confirm.");
    type(QV_LF_CONFIRM, "secret on");
    login_submit(a());
    EXPECT_STREQ(a()->status, "The two passwords do not match.");
    EXPECT_EQ(a()->worker, nullptr);
    EXPECT_EQ(a()->screen, QV_SCR_LOGIN);
    // the username rule, before anything is started
    login_toggle_mode(a());
    n_gui_textarea_set_text(g(), a()->login.area[QV_LF_USER], "al");
    login_submit(a());
    EXPECT_STREQ(a()->status, "Username: 3-32 letters, digits, . _ -");
    n_gui_textarea_set_text(g(), a()->login.area[QV_LF_PASS], "");
    n_gui_textarea_set_text(g(), a()->login.area[QV_LF_USER], "alice");
    login_submit(a());
    EXPECT_STREQ(a()->status, "Enter a password.");
}

// What is saved comes back; the password only when it was remembered, and
// automatic sign-in only with it.
TEST_F(AppLogin, PreferencesRoundTrip) {
    struct Case {
        const char *name;
        int user, pass, autos;
    } cases[] = {
        {"everything remembered", 1, 1, 1},
        {"name only", 1, 0, 0},
        {"nothing", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ui_textfield_set_utf8(&a()->login.f_server, "chat.example:7421"));
        ASSERT_TRUE(ui_textfield_set_utf8(&a()->login.f_user, "alice"));
        ASSERT_TRUE(ui_textfield_set_utf8(&a()->login.f_pass, "pässword"));
        a()->login.remember_user = c.user;
        a()->login.remember_pass = c.pass;
        a()->login.auto_signin = c.autos;
        save_loginprefs(a());
        auto back = std::make_unique<quorvane_app>();
        quorvane_app_defaults(back.get());
        std::memcpy(back->data_override, a()->data_override, sizeof back->data_override);
        load_loginprefs(back.get());
        EXPECT_STREQ(ui_textfield_text(&back->login.f_server), "chat.example:7421");
        EXPECT_STREQ(ui_textfield_text(&back->login.f_user), c.user ? "alice" : "");
        EXPECT_STREQ(ui_textfield_text(&back->login.f_pass), c.pass ? "pässword" : "");
        EXPECT_EQ(back->login.remember_user, c.user);
        EXPECT_EQ(back->login.remember_pass, c.pass);
        EXPECT_EQ(back->login.auto_signin, c.autos);
        EXPECT_EQ(back->login.recent_count, 1);
        EXPECT_STREQ(back->login.recent[0], "chat.example:7421");
        app_shutdown(back.get());
    }
}

// Signing out keeps the password only when it is remembered; shutdown
// leaves no byte of it in the record.
TEST_F(AppLogin, PasswordsAreWipedOnSignOutAndAtExit) {
    for (int remember : {0, 1}) {
        SCOPED_TRACE(remember);
        type(QV_LF_PASS, "hunter22");
        login_gui_pull(a());
        a()->login.remember_pass = remember;
        a()->screen = QV_SCR_ROSTER;
        app_logout(a());
        EXPECT_EQ(a()->screen, QV_SCR_LOGIN);
        EXPECT_STREQ(a()->status, "Signed out.");
        EXPECT_STREQ(ui_textfield_text(&a()->login.f_pass), remember ? "hunter22" : "");
        EXPECT_EQ(area(QV_LF_PASS), remember ? "hunter22" : "");
        n_gui_textarea_set_text(g(), a()->login.area[QV_LF_PASS], "");
    }
    app_shutdown(a());
    EXPECT_TRUE(qvtest::all_zero(a()->login.f_pass.text, sizeof a()->login.f_pass.text));
    EXPECT_EQ(a()->gui, nullptr);
}

// A worker that never reaches its server: the form is left on the first
// start with nothing of the password, and after three failed attempts the
// worker's own words come back on the login form, from whatever screen the
// user went on to (a form reached while connecting must not trap them).
TEST_F(AppLogin, ClosedPortComesBackToTheFormAfterThreeAttempts) {
    const qvnettest::ClosedPort closed;  // held for the case: no other process can start listening there
    const int port = closed.port;
    ASSERT_GT(port, 0);
    for (int screen : {QV_SCR_CONNECTING, QV_SCR_KEYSTALE, QV_SCR_CHPASS}) {
        SCOPED_TRACE(screen);
        n_gui_textarea_set_text(g(), a()->login.area[QV_LF_SERVER], "");
        type(QV_LF_SERVER, "127.0.0.1:" + std::to_string(port));
        n_gui_textarea_set_text(g(), a()->login.area[QV_LF_USER], "");
        type(QV_LF_USER, "alice");
        type(QV_LF_PASS, "a long secret");
        login_submit(a());
        ASSERT_NE(a()->worker, nullptr) << a()->status;
        EXPECT_EQ(a()->screen, QV_SCR_CONNECTING);
        EXPECT_TRUE(qvtest::all_zero(a()->login.f_pass.text, sizeof a()->login.f_pass.text));
        EXPECT_EQ(area(QV_LF_PASS), "");
        a()->screen = screen;
        ASSERT_TRUE(qvapp::tick_until(a(), [&] { return a()->screen == QV_SCR_LOGIN; }));
        EXPECT_EQ(a()->worker, nullptr);
        EXPECT_EQ(a()->status_kind, QV_ST_ERROR);
        EXPECT_EQ(std::string(a()->status).rfind("Can't reach the server", 0), 0u) << a()->status;
    }
}

TEST_F(AppLogin, ModalTextWrapping) {
    char lines[QV_MODAL_LINES][QV_MODAL_LINE_MAX + 1];
    // nine long paragraphs give eight lines
    std::string nine;
    for (int i = 0; i < 9; i++) nine += "paragraph " + std::to_string(i) + " with words enough to fill a line here ";
    EXPECT_EQ(modal_wrap(a()->font, nine.c_str(), 200, lines, QV_MODAL_LINES), QV_MODAL_LINES);
    for (auto &l : lines) EXPECT_LE(_text_w(a()->font, l), 200.0f) << l;
    // a 300-byte word of two-byte characters is cut at character boundaries, 127 bytes a line at most
    std::string word;
    for (int i = 0; i < 150; i++) word += "ж";
    int n = modal_wrap(a()->font, word.c_str(), 100000, lines, QV_MODAL_LINES);
    std::string joined;
    for (int i = 0; i < n; i++) {
        EXPECT_LE(std::strlen(lines[i]), QV_MODAL_LINE_MAX);
        EXPECT_EQ(n_gui_utf8_valid_prefix(lines[i], std::strlen(lines[i])), std::strlen(lines[i]));
        joined += lines[i];
    }
    EXPECT_EQ(joined, word);
    EXPECT_EQ(n, 3);
    // an empty text is one empty line
    EXPECT_EQ(modal_wrap(a()->font, "", 100, lines, QV_MODAL_LINES), 1);
    EXPECT_STREQ(lines[0], "");
}

TEST_F(AppLogin, ModalScreensSizeAndKey) {
    a()->disp_w = 300;
    a()->disp_h = 720;
    a()->scale = 1;
    a()->screen = QV_SCR_KEYCHANGED;
    modal_gui_draw(a(), "");
    N_GUI_WINDOW *w = n_gui_get_window(g(), a()->modal.win);
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->w, 268);
    // the shown body lines, the key's two last
    auto body = [&] {
        std::vector<std::string> out;
        for (int id : a()->modal.body)
            if (n_gui_widget_is_visible(g(), id)) out.push_back(n_gui_label_get_text(g(), id));
        return out;
    };
    // without a worker's key and without the sample, both key lines are empty
    std::vector<std::string> lines = body();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "");
    a()->disp_w = 860;
    a()->modal.pin_demo = 1;
    modal_gui_draw(a(), "");
    lines = body();
    ASSERT_GE(lines.size(), 3u);  // the built-in font's 8-pixel glyphs wrap the first text in two
    EXPECT_EQ(lines[0].rfind("Verify this key", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "030a11181f262d343b424950575e656c");
    EXPECT_EQ(lines.back(), "737a81888f969da4abb2b9c0c7ced5dc");
    EXPECT_TRUE(n_gui_widget_is_visible(g(), a()->modal.secondary));
    // connecting shows the worker's text, or its own while there is none
    a()->screen = QV_SCR_CONNECTING;
    modal_gui_draw(a(), "");
    EXPECT_STREQ(n_gui_label_get_text(g(), a()->modal.body[0]), "Reaching the server…");
    EXPECT_FALSE(n_gui_widget_is_visible(g(), a()->modal.secondary));
    EXPECT_FALSE(n_gui_widget_is_visible(g(), a()->modal.body[1]));
}

// The lines of a modal screen's text stand one line height apart, whatever
// letters each holds: a line's first letter, one that sits on the baseline,
// ends on the same row of its line in every line, in the narrowest window
// the program takes and in a wide one. (A line was placed by its own ink, so one
// without a capital or a descender sat a pixel or two off the others.)
TEST_F(AppLogin, ModalLinesKeepOneBaselineStep) {
    const char *const text = "This account is open in another Quorvane window. Waiting for it to close…";
    for (const auto &[w, h] : {std::pair{200, 200}, std::pair{620, 560}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto rec = std::make_unique<quorvane_app>();
        quorvane_app *r = rec.get();
        const float scale = quorvane_ui_scale_for(static_cast<float>(h));
        qvapp::make_headless(r, dir.file("data"), 0, load_font_file("DejaVuSans.ttf", quorvane_font_px(scale)));
        ASSERT_NE(r->font, nullptr);
        r->disp_w = w;
        r->disp_h = h;
        r->scale = scale;
        n_gui_set_display_size(r->gui, static_cast<float>(w), static_cast<float>(h));
        r->screen = QV_SCR_CONNECTING;
        qvgui::BitmapPtr frame = qvgui::memory_bitmap(w, h);
        al_set_target_bitmap(frame.get());
        render_current(r, text);
        const N_GUI_WINDOW *m = n_gui_get_window(r->gui, r->modal.win);
        ASSERT_NE(m, nullptr);
        unsigned char br, bg, bb;  // the card's own colour, beside its text
        al_unmap_rgb(al_get_pixel(frame.get(), static_cast<int>(m->x) + 4, static_cast<int>(m->y + m->h / 2)), &br, &bg, &bb);
        auto ink = [&](int x0, int x1, int y) {
            for (int x = x0; x < x1; x++) {
                unsigned char cr, cg, cb;
                al_unmap_rgb(al_get_pixel(frame.get(), x, y), &cr, &cg, &cb);
                if (std::abs(cr - br) + std::abs(cg - bg) + std::abs(cb - bb) > 90) return true;
            }
            return false;
        };
        const int lh = al_get_font_line_height(r->font);
        std::vector<int> baselines;
        for (int id : r->modal.body) {
            if (!n_gui_widget_is_visible(r->gui, id)) continue;
            const std::string line = n_gui_label_get_text(r->gui, id);
            ASSERT_EQ(std::string("gjpqyQ").find(line[0]), std::string::npos) << "\"" << line << "\" starts below the baseline";
            float x, y, bw, bh;
            ASSERT_TRUE(n_gui_widget_screen_rect(r->gui, id, &x, &y, &bw, &bh));
            // the first letter's columns, from its middle row down to its last row of ink
            const float first = _text_w_n(r->font, line.c_str(), n_gui_utf8_char(line.c_str(), line.size()));
            const int x0 = static_cast<int>(x), x1 = static_cast<int>(x + r->gui->style.label_padding + first);
            int row = static_cast<int>(y + bh / 2);
            ASSERT_TRUE(ink(x0, x1, row)) << "\"" << line << "\": no ink at its middle";
            while (row + 1 < h && ink(x0, x1, row + 1)) row++;
            baselines.push_back(row);
        }
        ASSERT_GE(baselines.size(), 2u) << "the text wraps";
        for (size_t i = 1; i < baselines.size(); i++) EXPECT_EQ(baselines[i] - baselines[0], static_cast<int>(i) * lh) << "line " << i;
        ASSERT_TRUE(qvgui::save_png(frame.get(), "modal-lines-" + std::to_string(w) + ".png"));
        app_shutdown(r);
    }
    al_set_target_bitmap(target.get());
}

// The older one-account layout moves once into the per-server place, and
// its pins go to their own servers; a directory without this server's pin
// stays where it is.
TEST_F(AppLogin, LegacyAccountDirectoryMovesOnce) {
    const std::string data = dir.file("legacy-data");
    ASSERT_EQ(app_mkdir_p(data.c_str()), 0);
    char legacy[1100], pin_name[160], other_name[160], account[1100], pin[1100], other_pin[1100];
    ASSERT_EQ(quorvane_datadir_legacy_account_dir(data.c_str(), "ivy", legacy, sizeof legacy), 0);
    ASSERT_EQ(quorvane_datadir_legacy_pin_name("chat.example", "7420", pin_name, sizeof pin_name), 0);
    ASSERT_EQ(quorvane_datadir_legacy_pin_name("other.example", "9000", other_name, sizeof other_name), 0);
    ASSERT_EQ(quorvane_datadir_account_dir(data.c_str(), "chat.example", "7420", "ivy", account, sizeof account), 0);
    ASSERT_EQ(quorvane_datadir_pin_path(data.c_str(), "chat.example", "7420", pin, sizeof pin), 0);
    ASSERT_EQ(quorvane_datadir_pin_path(data.c_str(), "other.example", "9000", other_pin, sizeof other_pin), 0);

    // no pin of this server in the older directory: nothing moves
    ASSERT_EQ(app_mkdir_p(legacy), 0);
    qvtest::write_file(std::string(legacy) + "/device.keys", "keys");
    EXPECT_EQ(app_migrate_legacy(data.c_str(), "chat.example", "7420", "ivy", account), 0);
    EXPECT_TRUE(qvtest::exists(std::string(legacy) + "/device.keys"));

    qvtest::put_file(std::string(legacy) + "/" + pin_name, std::vector<uint8_t>(32, 1));
    qvtest::put_file(std::string(legacy) + "/" + other_name, std::vector<uint8_t>(32, 2));
    EXPECT_EQ(app_migrate_legacy(data.c_str(), "chat.example", "7420", "ivy", account), 1);
    EXPECT_FALSE(qvtest::exists(legacy));
    EXPECT_EQ(qvtest::read_file(std::string(account) + "/device.keys"), "keys");
    EXPECT_EQ(qvtest::file_bytes(pin), std::vector<uint8_t>(32, 1));
    EXPECT_EQ(qvtest::file_bytes(other_pin), std::vector<uint8_t>(32, 2));
    // the second start finds the new directory and migrates nothing
    ASSERT_EQ(app_mkdir_p(legacy), 0);
    qvtest::put_file(std::string(legacy) + "/" + pin_name, std::vector<uint8_t>(32, 3));
    EXPECT_EQ(app_migrate_legacy(data.c_str(), "chat.example", "7420", "ivy", account), 0);
    EXPECT_EQ(qvtest::file_bytes(pin), std::vector<uint8_t>(32, 1));
}

// Idle is idle on every screen: once a frame has been drawn, the timer's
// ticks ask for none until something changes (a focused caret asks only at
// its blink edges, never more than twice a second).
TEST_F(AppLogin, IdleTicksDrawNoFrames) {
    qvgui::FakeClock clock(100.0);
    for (int screen : {QV_SCR_LOGIN, QV_SCR_ROSTER, QV_SCR_APPROVAL}) {
        SCOPED_TRACE(screen);
        a()->screen = screen;
        app_draw_frame(a(), 100.0);
        const int frames = a()->frame_count;
        for (int i = 1; i <= 120; i++) {
            const double t = 100.0 + i / 60.0;
            clock.set(t);
            ALLEGRO_EVENT ev{};
            ev.type = ALLEGRO_EVENT_TIMER;
            ev.any.timestamp = t;
            app_dispatch_event(a(), &ev);
            if (a()->redraw) app_draw_frame(a(), t);
        }
        EXPECT_LE(a()->frame_count - frames, 4);  // two seconds: four caret edges at most
        clock.set(100.0);
    }
}

// An idle minute on the login form with its caret blinking, paced as the
// main loop paces itself: the timer stays off, the loop wakes at the caret's
// edges (and at most a second apart besides), and every frame asked for is
// one of the caret's own, never a whole one.
TEST_F(AppLogin, AnIdleMinuteWakesOnlyForTheCaret) {
    qvgui::FakeClock clock(200.0);
    a()->screen = QV_SCR_LOGIN;
    n_gui_set_focus(g(), a()->login.area[QV_LF_SERVER]);
    app_draw_frame(a(), 200.0);
    double t = 200.0;
    int wakes = 0, caret_frames = 0, whole_frames = 0;
    while (t < 260.0) {
        ASSERT_FALSE(app_wants_ticks(a())) << "at " << t;
        const double wait = app_idle_wait(a());
        ASSERT_GE(wait, QV_TICK);
        ASSERT_LE(wait, QV_IDLE_WAIT);
        t += wait;
        clock.set(t);
        app_tick(a(), t);
        wakes++;
        if (a()->redraw) {
            whole_frames++;
            app_draw_frame(a(), t);
        } else if (a()->caret_due) {
            caret_frames++;
            app_draw_caret_frame(a(), t);  // headless: drawn whole, as without the driver's copy
        }
    }
    EXPECT_EQ(whole_frames, 0);
    // two edges a second, each met by the wake-up that ends at it
    EXPECT_GE(caret_frames, 118);
    EXPECT_LE(caret_frames, 121);
    EXPECT_LE(wakes, 60 / QV_IDLE_WAIT + 121);
}

// Whatever moves by itself keeps the timer running, and only that.
TEST_F(AppLogin, TheTimerRunsOnlyWhileSomethingMoves) {
    struct Case {
        const char *name;
        void (*set)(quorvane_app *);
    } cases[] = {
        {"a fling", [](quorvane_app *r) { r->drag.velocity = 300; }},
        {"a swipe springing back on the chat", [](quorvane_app *r) { r->screen = QV_SCR_CHAT; r->chat.swipe.dist = 20; }},
        {"a press that may become a long press", [](quorvane_app *r) { r->lp_armed = 1; }},
        {"a held button", [](quorvane_app *r) { r->mouse.held = 1; }},
        {"a scripted run", [](quorvane_app *r) { r->script.active = 1; }},
        {"a relayout asked for", [](quorvane_app *r) { r->relayout_pending = 1; }},
    };
    EXPECT_FALSE(app_wants_ticks(a()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_unique<quorvane_app>();
        make(r.get());
        EXPECT_FALSE(app_wants_ticks(r.get()));
        c.set(r.get());
        EXPECT_TRUE(app_wants_ticks(r.get()));
        r->halted = 1;  // nothing is drawn while the display is halted
        EXPECT_FALSE(app_wants_ticks(r.get()));
        app_shutdown(r.get());
    }
}

}  // namespace
