// The account's password through the program's window, on a private X
// server with a window manager, against the project's server: dana
// changes it on the change form (typed and clicked through the X server),
// the old one then fails and the new one signs in from a separate
// `quorvane` process; her other device, signed in with the old password
// all along, is asked for the previous one and is back on the list once it
// is typed. After each way a form closes the bytes its fields held are
// read back. The forms' pictures are reviewed golden images.
#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "client_account.h"
#include "client_autofill.h"
#include "mail_sink_support.h"
#include "n_gui_kinds.h"
#include "quorvane_backup.h"
#include "screen_backup.h"
#include "screen_chpass.h"
#include "screen_email.h"
#include "screen_keystale.h"
#include "screen_recover.h"
#include "screen_rkshow.h"
#include "worker.h"
#include "worker_account.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace qvtest {
extern const char *const kServerTestBin;
}  // namespace qvtest

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

constexpr char kNewPassword[] = "a brand new passphrase";

struct Window {
    unsigned long id = 0;
    std::string at() const { return "windowactivate --sync " + std::to_string(id) + " "; }
    int key(const std::string &keys) const { return qvapp::xdo(at() + "key --delay 60 " + keys); }
    int type(const std::string &text) const { return qvapp::xdo(at() + "type --delay 30 '" + text + "'"); }
    int click_widget(quorvane_app *r, int widget) const {
        float x, y, w, h;
        if (!n_gui_widget_screen_rect(r->gui, widget, &x, &y, &w, &h)) return -1;
        return qvapp::xdo(at() + "mousemove --window " + std::to_string(id) + " " + std::to_string(static_cast<int>(x + w / 2)) + " " +
                          std::to_string(static_cast<int>(y + h / 2)) + " click 1");
    }
};

bool field_wiped(quorvane_app *r, int32_t field) {
    const N_GUI_WIDGET *w = n_gui_get_widget(r->gui, field);
    if (!w) return false;
    const auto *td = static_cast<const N_GUI_TEXTAREA_DATA *>(w->data);
    for (size_t i = 0; i <= td->max_length; i++)
        if (td->text[i]) return false;
    return true;
}

struct CareOnX : ::testing::Test {
    Seeded s;
    Window win;
    quorvane_app *d() { return s.dana.a(); }

    void SetUp() override {
        QV_NEED_X();
        win.id = qvapp::start_seeded_on_x(s, {"--theme", "1", "--winsize", "640x600"});
        ASSERT_NE(win.id, 0u) << d()->status;
    }
    void TearDown() override {
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    // STEM-light.png and STEM-dark.png against their golden images (at most
    // MAX_PIXELS differ): the
    // theme change rebuilds the toolkit, and the form is built again in it
    // (WINDOW: its id). The light theme is back after.
    template <class W> void photograph(const std::string &stem, W window, long max_pixels = 400) {
        for (const auto &[theme, name] : {std::pair{1, "-light.png"}, std::pair{0, "-dark.png"}}) {
            ui_theme_set(theme);
            d()->gui_rebuild = 1;
            d()->redraw = 1;
            ASSERT_TRUE(pump_until([&] { return window() >= 0 && !d()->redraw && !d()->gui_rebuild; }));
            ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/" + stem + name).c_str()), 0);
            EXPECT_TRUE(qvgui::matches_golden(stem + name, max_pixels));
        }
        ui_theme_set(1);
        d()->gui_rebuild = 1;
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return window() >= 0 && !d()->redraw && !d()->gui_rebuild; }));
    }
    // The server restarted with msmtp as its mail command, handing mail to
    // SINK; dana's list is back once her device has connected again. The
    // worker is asked itself: the program's copy of its status is read on
    // the program's own events, and still said connected from before the
    // stop when nothing had woken it.
    void send_mail_to(qvtest::MailSink &sink) {
        ASSERT_TRUE(sink.start());
        ASSERT_EQ(s.server->stop() & 0x7f, 0);
        ASSERT_TRUE(pump_until([&] { return worker_status() != QV_WS_CONNECTED; }, 120));
        s.server->args = {"--mail-cmd", sink.command(), "--mail-from", "server@quorvane.test"};
        ASSERT_TRUE(s.server->start(true));
        ASSERT_TRUE(pump_until([&] {
            return worker_status() == QV_WS_CONNECTED && d()->worker_code == QV_WS_CONNECTED && d()->screen == QV_SCR_ROSTER;
        }, 120));
    }
    int32_t worker_status() {
        quorvane_worker_status st{};
        quorvane_worker_get(d()->worker, &st);
        return st.code;
    }
    template <class F> bool pump_until(F pred, double seconds = 60) { return qvapp::loop_until(d(), pred, seconds); }
    void settle() { ASSERT_TRUE(pump_until([&] { return !d()->redraw; })); }
    // Clicks FIELD, empties it, and types TEXT into it, once the program
    // has taken the click and FIELD has the focus: the window manager holds
    // a press until it has seen it, and on a loaded machine the keys sent
    // after it reached the program first, into the field that had the focus.
    void type_in(int32_t field, const std::string &text) {
        const double pressed = d()->press_time;
        ASSERT_EQ(win.click_widget(d(), field), 0);
        ASSERT_TRUE(pump_until([&] { return d()->press_time != pressed && !d()->mouse.held && n_gui_get_focus(d()->gui) == field; }));
        ASSERT_EQ(win.key("ctrl+a BackSpace"), 0);
        if (!text.empty()) {
            ASSERT_EQ(win.type(text), 0);
        }
        ASSERT_TRUE(pump_until([&] { return text == n_gui_textarea_get_text(d()->gui, field); }));
    }
    void fill_change(const std::string &cur, const std::string &fresh, const std::string &again) {
        const chpass_screen &c = d()->chpass;
        type_in(c.field[QV_CP_CURRENT], cur);
        type_in(c.field[QV_CP_NEW], fresh);
        type_in(c.field[QV_CP_AGAIN], again);
    }
    // Types the form's own password into the login form and presses Enter.
    void sign_in_again() {
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
        type_in(d()->login.area[QV_LF_PASS], PASSWORD);
        ASSERT_EQ(win.key("Return"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 120)) << d()->status;
    }
    // Dana's password changed on a second device of hers (a record of its
    // own); this window's device, signed out and in with the new password,
    // is asked for the previous one on the stale-key form.
    void to_stale_key_form() {
        qvtest::TempDir other;
        auto a = std::make_unique<quorvane_app>();
        qvapp::make_headless(a.get(), other.file("data"));
        qvapp::fill_login(a.get(), s.port, "dana");
        login_submit(a.get());
        // a device new to the account is asked for the recovery key first
        ASSERT_TRUE(qvapp::tick_until(a.get(), [&] { return a->signed_in && a->screen == QV_SCR_BACKUP; })) << a->status;
        ASSERT_EQ(quorvane_worker_change_password(a->worker, PASSWORD, kNewPassword), 0);
        uint8_t code = 255;
        ASSERT_TRUE(qvapp::tick_until(a.get(), [&] { return quorvane_worker_take_password_change(a->worker, &code) == 1; }));
        ASSERT_EQ(code, 0);
        app_shutdown(a.get());

        ASSERT_EQ(win.key("Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
        type_in(d()->login.area[QV_LF_PASS], kNewPassword);
        ASSERT_EQ(win.key("Return"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_KEYSTALE; }, 120)) << d()->status;
        settle();
    }
    quorvane_worker_backup backup_state() {
        quorvane_worker_backup b{};
        EXPECT_EQ(quorvane_worker_backup_get(d()->worker, &b), 0);
        return b;
    }
    // What the backups screen's status lines read, joined.
    std::string backup_status_shown() {
        std::string all;
        for (int32_t id : d()->backup.status)
            if (const char *t = n_gui_label_get_text(d()->gui, id)) all += t;
        return all;
    }
    bool change_fields_wiped() {
        for (int32_t f : d()->chpass.field)
            if (!field_wiped(d(), f)) return false;
        return true;
    }
    // A separate `quorvane` signing in as dana with PASSWORD on a device of
    // its own: 1 its session said it signed in, 0 it was refused (the login
    // form it ended on shows an error, in the danger colour), -1 neither.
    int sign_in_elsewhere(const std::string &password, const std::string &tag) {
        const std::string dir = s.dana.dir.file("elsewhere-" + tag), log = dir + ".log";
        const std::string shot = qvgui::shots_dir() + "/elsewhere-" + tag + ".png";
        qvapp::Program p({"--data", dir, "--host", "127.0.0.1:" + s.port, "--user", "dana", "--pass", password, "--autoconnect",
                          "--theme", "1", "--screenshot", shot},
                         log);
        EXPECT_TRUE(p.wait_exit(180000)) << qvtest::read_file(log);
        if (qvtest::read_file(log).find("session: signed in as device") != std::string::npos) return 1;
        ui_theme_set(1);
        return qvapp::pixels_of(shot, 0, 0, 860, 620, UI_COL_DANGER) > 0 ? 0 : -1;
    }
};

// A wrong current password, Back, then the change itself: each leaves the
// three fields empty; the old password is then refused and the new one
// taken by another process.
TEST_F(CareOnX, ChangedPasswordIsTheOnlyOneThatSignsIn) {
    app_screen_open(d(), QV_SCR_CHPASS);
    settle();
    ASSERT_GE(d()->chpass.win, 0);
    photograph("chpass", [&] { return d()->chpass.win; });

    fill_change("not her password", kNewPassword, kNewPassword);
    ASSERT_EQ(win.click_widget(d(), d()->chpass.go), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->chpass.wait.active && d()->status_kind == QV_ST_ERROR; }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "The current password is wrong. Nothing changed.");
    EXPECT_TRUE(change_fields_wiped());

    fill_change(PASSWORD, kNewPassword, kNewPassword);
    ASSERT_EQ(win.click_widget(d(), d()->chpass.back), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_SETTINGS; }));
    EXPECT_TRUE(change_fields_wiped());

    app_screen_open(d(), QV_SCR_CHPASS);
    settle();
    fill_change(PASSWORD, kNewPassword, kNewPassword);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->chpass.wait.active && d()->status_kind != QV_ST_PROGRESS; }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "Password changed.");
    EXPECT_EQ(d()->screen, QV_SCR_CHPASS);
    EXPECT_TRUE(change_fields_wiped());
    for (char ch : d()->chpass.pending) ASSERT_EQ(ch, 0);

    EXPECT_EQ(sign_in_elsewhere(PASSWORD, "old"), 0);
    EXPECT_EQ(sign_in_elsewhere(kNewPassword, "new"), 1);
}

// Dana's other device was signed in with the old password when it changed
// on this one: signing in there again with the new password asks for the
// previous one, and typing it brings the list back; the field is empty
// after. A worker's fatal status on the change form leaves it for the
// login form.
TEST_F(CareOnX, AnotherDeviceKeepsItselfWithThePreviousPassword) {
    to_stale_key_form();
    type_in(d()->keystale.field, "not the previous one");
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(d()->status).find("not the previous password") != std::string::npos; }, 120))
        << d()->status;
    EXPECT_TRUE(field_wiped(d(), d()->keystale.field));
    photograph("keystale", [&] { return d()->keystale.win; });

    type_in(d()->keystale.field, PASSWORD);
    ASSERT_EQ(win.click_widget(d(), d()->keystale.keep), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in && d()->screen == QV_SCR_ROSTER; }, 120)) << d()->status;
    EXPECT_TRUE(field_wiped(d(), d()->keystale.field));

    // a fatal status on the change form: the login form, nothing kept
    app_screen_open(d(), QV_SCR_CHPASS);
    settle();
    fill_change(kNewPassword, "yet another", "yet another");
    ASSERT_EQ(kill(s.server->proc->pid, SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] { return d()->worker_code != QV_WS_CONNECTED; }, 120));
    app_release_account(d());  // what a failed worker's status does
    EXPECT_TRUE(change_fields_wiped());
}

// A password is set only with 8 characters or more, wherever it is set,
// with one refusal: the change form ("abc", then seven), the forgotten-
// password form ("xy", with the account's own key) and the registration
// ("abcdefg"). Nothing went to the server: the password dana has still
// signs her in. An account whose password is shorter, made before the rule,
// still signs in through the form.
TEST_F(CareOnX, APasswordShorterThanEightCharactersIsSetNowhere) {
    {  // "kit", made with a password of three characters, the form's rule passed by
        qvtest::TempDir dir;
        auto a = std::make_unique<quorvane_app>();
        qvapp::make_headless(a.get(), dir.file("data"));
        login_toggle_mode(a.get());
        n_gui_textarea_set_text(a->gui, a->login.area[QV_LF_SERVER], ("127.0.0.1:" + s.port).c_str());
        n_gui_textarea_set_text(a->gui, a->login.area[QV_LF_USER], "kit");
        n_gui_textarea_set_text(a->gui, a->login.area[QV_LF_PASS], "abc");
        login_gui_pull(a.get());
        ASSERT_EQ(start_connect(a.get(), 1), 0);
        ASSERT_TRUE(qvapp::tick_until(a.get(), [&] { return a->signed_in; })) << a->status;
        app_shutdown(a.get());
    }
    char key[72] = "";
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, key), 1);

    app_screen_open(d(), QV_SCR_CHPASS);
    settle();
    for (const char *fresh : {"abc", "abcdefg"}) {
        SCOPED_TRACE(fresh);
        fill_change(PASSWORD, fresh, fresh);
        set_status(d(), QV_ST_PROGRESS, "");
        ASSERT_EQ(win.click_widget(d(), d()->chpass.go), 0);
        ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; })) << d()->status;
        EXPECT_STREQ(d()->status, QV_PASSWORD_TOO_SHORT);
        EXPECT_FALSE(d()->chpass.wait.active) << "the change was sent";
    }

    for (int screen : {QV_SCR_SETTINGS, QV_SCR_ROSTER, QV_SCR_LOGIN}) {
        ASSERT_EQ(win.key("Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == screen; }));
    }
    ASSERT_TRUE(pump_until([&] { return !d()->signed_in && !d()->redraw; }));
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_third), 0);  // "Forgot password?"
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RECOVER && d()->recover.win >= 0 && !d()->redraw; }));
    type_in(d()->recover.field[QV_RC_SECRET], key);
    type_in(d()->recover.field[QV_RC_NEW], "xy");
    type_in(d()->recover.field[QV_RC_AGAIN], "xy");
    ASSERT_EQ(win.click_widget(d(), d()->recover.go), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; })) << d()->status;
    EXPECT_STREQ(d()->status, QV_PASSWORD_TOO_SHORT);
    EXPECT_EQ(d()->screen, QV_SCR_RECOVER);
    EXPECT_EQ(d()->worker, nullptr) << "a recovery was started";
    quorvane_cleanse(key, sizeof key);

    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->redraw; }));
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_secondary), 0);  // "Create an account"
    ASSERT_TRUE(pump_until([&] { return d()->login.register_mode && !d()->redraw; }));
    type_in(d()->login.area[QV_LF_USER], "newcomer");
    type_in(d()->login.area[QV_LF_PASS], "abcdefg");
    type_in(d()->login.area[QV_LF_CONFIRM], "abcdefg");
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_primary), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; })) << d()->status;
    EXPECT_STREQ(d()->status, QV_PASSWORD_TOO_SHORT);
    EXPECT_EQ(d()->worker, nullptr) << "the account was asked for";

    // back to signing in: kit's three characters still open his account
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_secondary), 0);  // "Back to sign in"
    ASSERT_TRUE(pump_until([&] { return !d()->login.register_mode && !d()->redraw; }));
    type_in(d()->login.area[QV_LF_USER], "kit");
    type_in(d()->login.area[QV_LF_PASS], "abc");
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 120)) << d()->status;
    EXPECT_EQ(sign_in_elsewhere(PASSWORD, "unchanged"), 1) << "dana's password changed";
}

// The form for a new account, as a new user met it, typed and clicked
// through the X server: after "Create an account" the keys typed go to the
// first empty field (the display name: the server is filled), Tab from the
// server goes to the display name, a long name typed over with "carol"
// shows "carol" from its first letter, a refusal goes once the field it was
// about changes, a display name longer than a profile holds is refused
// whole with a word, and a paste that does not fit is said. The account
// made then has the name typed, and its new recovery key is offered.
TEST_F(CareOnX, TheNewAccountFormTakesWhatIsTypedWhereItIsTyped) {
    N_GUI_CTX *g = d()->gui;
    const int32_t *area = d()->login.area;
    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_secondary), 0);  // "Create an account"
    ASSERT_TRUE(pump_until([&] { return d()->login.register_mode && !d()->mouse.held && !d()->redraw; }));
    EXPECT_EQ(n_gui_get_focus(g), area[QV_LF_DISPLAY]) << "no field took the keys";
    ASSERT_EQ(win.type("Fern"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(g, area[QV_LF_DISPLAY])) == "Fern"; }))
        << "the display name holds \"" << n_gui_textarea_get_text(g, area[QV_LF_DISPLAY]) << "\"";
    // Tab in the order the fields stand: server, display name, username
    type_in(area[QV_LF_SERVER], "127.0.0.1:" + s.port);
    for (int next : {QV_LF_DISPLAY, QV_LF_USER, QV_LF_PASS, QV_LF_CONFIRM}) {
        ASSERT_EQ(win.key("Tab"), 0);
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(g) == area[next]; })) << "Tab went to " << n_gui_get_focus(g) << ", not field " << next;
    }
    // Tab into the username that holds a name already (the last one signed
    // in with; a name suggested from the display name is held the same
    // way), and the name typed takes its place: it went in after it, as
    // "danafernanda"
    ASSERT_STRNE(n_gui_textarea_get_text(g, area[QV_LF_USER]), "");
    for (int back = 0; back < 3; back++) ASSERT_EQ(win.key("shift+Tab"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(g) == area[QV_LF_DISPLAY]; }));
    ASSERT_EQ(win.key("Tab"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(g) == area[QV_LF_USER]; }));
    ASSERT_EQ(win.type("fernanda"), 0);
    ASSERT_TRUE(pump_until([&] { return std::strlen(n_gui_textarea_get_text(g, area[QV_LF_USER])) >= 8 && !d()->redraw; }));
    EXPECT_STREQ(n_gui_textarea_get_text(g, area[QV_LF_USER]), "fernanda");

    // a username longer than the field shows, typed over whole
    const std::string wide = "a.username.very.much.wider.than.the.field.that.holds.it.here";
    type_in(area[QV_LF_USER], wide);
    ASSERT_EQ(win.key("End"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
    ASSERT_EQ(win.key("ctrl+a"), 0);
    ASSERT_EQ(win.type("carol"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(g, area[QV_LF_USER])) == "carol" && !d()->redraw; }));
    const N_GUI_WIDGET *user = n_gui_get_widget(g, area[QV_LF_USER]);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(static_cast<const N_GUI_TEXTAREA_DATA *>(user->data)->scroll_x, 0.0f) << "\"carol\" is shown from a letter past its first";

    // a refusal goes once what it was about is typed again
    type_in(area[QV_LF_PASS], "a long enough one");
    type_in(area[QV_LF_CONFIRM], "a long enough on");
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; }));
    EXPECT_STREQ(d()->status, "The two passwords do not match.");
    ASSERT_EQ(win.type("e"), 0);
    EXPECT_TRUE(pump_until([&] { return d()->status[0] == '\0'; })) << "still said: " << d()->status;

    // a display name of 166 characters: refused, with what a name may hold
    const std::string long_name = "Fern " + std::string(161, 'g');
    type_in(area[QV_LF_DISPLAY], long_name);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; }));
    EXPECT_STREQ(d()->status, "A display name holds at most 64 bytes; this one has 166.");
    EXPECT_EQ(d()->worker, nullptr) << "the account was asked for";
    EXPECT_EQ(std::string(n_gui_textarea_get_text(g, area[QV_LF_DISPLAY])), long_name) << "the name was cut";

    // a paste that does not fit: said, and the field keeps what it held
    ASSERT_EQ(qvgui::x_run("printf '%s' " + std::string(300, 'p') + " | xclip -i -selection clipboard >/dev/null 2>&1"), 0);
    ASSERT_EQ(win.key("ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_WARNING; })) << d()->status;
    EXPECT_STREQ(d()->status, "Nothing was pasted: it does not fit in this field (255 bytes).");
    EXPECT_EQ(std::string(n_gui_textarea_get_text(g, area[QV_LF_DISPLAY])), long_name);

    type_in(area[QV_LF_DISPLAY], "Fern Gully");
    type_in(area[QV_LF_USER], "fern");
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in && d()->screen == QV_SCR_RKSHOW; }, 120)) << d()->status;
    char name[80] = "", about[160] = "";
    EXPECT_TRUE(pump_until([&] {
        return quorvane_worker_self_profile(d()->worker, name, sizeof name, about, sizeof about) >= 0 && std::string(name) == "Fern Gully";
    })) << "the account is named \"" << name << "\"";
}

// The previous password forgotten: "Link this device again" brings the
// device back under the new password with its conversations. Its keys are
// new, so the recovery key it kept under the previous password is gone:
// it is asked for the key, which it takes. The next sign-in goes straight
// to the list, and the previous password is refused from another process.
TEST_F(CareOnX, AnotherDeviceLinkedAgainKeepsItsConversations) {
    const uint8_t notes[16] = {0x0b, 0x4c, 0x03};
    ASSERT_TRUE(s.create_conv(notes));
    char key[72] = "";
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, key), 1);
    to_stale_key_form();
    ASSERT_EQ(win.click_widget(d(), d()->keystale.relink), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in && d()->worker_code == QV_WS_CONNECTED && d()->screen == QV_SCR_BACKUP && !d()->redraw; },
                           120))
        << d()->screen << " " << d()->status;
    EXPECT_STREQ(d()->status, "Restore your history: enter the recovery key you saved when you created your account.");
    EXPECT_GE(quorvane_worker_conv_kind(d()->worker, notes), 0);
    type_in(d()->backup.key_field, key);
    ASSERT_EQ(win.click_widget(d(), d()->backup.use), 0);
    ASSERT_TRUE(pump_until([&] { return backup_state().has_recovery_key && backup_state().restore_finished; }, 180)) << d()->status;
    EXPECT_TRUE(field_wiped(d(), d()->backup.key_field));
    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }));

    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
    type_in(d()->login.area[QV_LF_PASS], kNewPassword);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in && d()->worker_code == QV_WS_CONNECTED; }, 120)) << d()->status;
    EXPECT_EQ(d()->screen, QV_SCR_ROSTER);
    EXPECT_GE(quorvane_worker_conv_kind(d()->worker, notes), 0);
    EXPECT_EQ(sign_in_elsewhere(PASSWORD, "old"), 0);
    EXPECT_EQ(sign_in_elsewhere(kNewPassword, "new"), 1) << "a device new to the account, with the password of now";
}

// The key is shown from the backups screen, copied to CLIPBOARD (never
// PRIMARY), closed with "Later" and shown again, where its last group typed
// in lower case confirms it. A backup made now is restored on a device new
// to the account from that key: both conversations and their keys.
TEST_F(CareOnX, TheKeyIsSavedAndABackupComesBackOnANewDevice) {
    const uint8_t notes[16] = {0x0b, 0x4c, 0x01}, plans[16] = {0x0b, 0x4c, 0x02};
    ASSERT_TRUE(s.create_conv(notes));
    ASSERT_TRUE(s.create_conv(plans));
    char key[72] = "";
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, key), 1);
    const std::string k = key, last = k.substr(k.rfind('-') + 1);

    ui_backup_open(d(), 1);
    settle();
    ASSERT_TRUE(pump_until([&] { return pw_shown(d(), d()->backup.show) != 0; }));
    EXPECT_STREQ(n_gui_label_get_text(d()->gui, d()->backup.state[0]), "Recovery key: on this device");
    photograph("backup", [&] { return d()->backup.win; });
    ASSERT_EQ(win.click_widget(d(), d()->backup.show), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RKSHOW && !d()->redraw; }));
    // the picture shows a key of its own: the account's differs at each registration
    std::snprintf(d()->rkshow.rk_text, sizeof d()->rkshow.rk_text, "%s",
                  "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX-1Z0B");
    photograph("rkshow", [&] { return d()->rkshow.win; });
    ui_rkshow_open(d());  // the account's own key again
    ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
    EXPECT_EQ(std::string(n_gui_label_get_text(d()->gui, d()->rkshow.rows[3])), k.substr(60, 4) + "  " + last);

    ASSERT_EQ(win.click_widget(d(), d()->rkshow.copy), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(d()->status).rfind("Copied.", 0) == 0; })) << d()->status;
    std::string got;
    EXPECT_TRUE(qvtest::wait_until([&] { return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &got) == 0 && got == k; },
                                   60000))
        << got;
    got.clear();
    (void)qvgui::x_run("xclip -o -selection primary 2>/dev/null", &got);
    EXPECT_EQ(got.find(last), std::string::npos) << "the key reached PRIMARY: " << got;

    type_in(d()->rkshow.confirm, "ZZZZ");
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; }));
    EXPECT_STREQ(d()->status, "That is not the last group of your key. Check what you saved.");
    ASSERT_EQ(win.click_widget(d(), d()->rkshow.later), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_BACKUP && !d()->redraw; }));
    EXPECT_TRUE(field_wiped(d(), d()->rkshow.confirm));
    for (char ch : d()->rkshow.rk_text) ASSERT_EQ(ch, 0);

    // shown again: its last group typed in lower case confirms it
    ASSERT_EQ(win.click_widget(d(), d()->backup.show), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RKSHOW && !d()->redraw; }));
    std::string lower;
    for (char ch : last) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    type_in(d()->rkshow.confirm, lower);
    ASSERT_EQ(win.click_widget(d(), d()->rkshow.done), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_BACKUP; }));
    EXPECT_STREQ(d()->status, "Recovery key saved.");
    EXPECT_TRUE(pump_until([&] { return backup_state().key_unsaved == 0; }));

    // back up now
    ui_backup_open(d(), 1);
    settle();
    ASSERT_EQ(win.click_widget(d(), d()->backup.now), 0);
    ASSERT_TRUE(pump_until([&] {
        const quorvane_worker_backup b = backup_state();
        return b.last_backup_ms > 0 && !b.busy && b.last_result == 1;
    }, 120)) << d()->status;
    // done: the state line tells it, and "Backing up…" is gone
    EXPECT_TRUE(pump_until([&] { return backup_status_shown().empty() && !d()->redraw; })) << backup_status_shown();
    EXPECT_STREQ(n_gui_label_get_text(d()->gui, d()->backup.state[1]), "Last backup from this device: just now");

    // the same window as a device new to the account: another data folder
    for (int screen : {QV_SCR_SETTINGS, QV_SCR_ROSTER, QV_SCR_LOGIN}) {
        ASSERT_EQ(win.key("Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == screen; }));
    }
    const std::string fresh = s.dana.dir.file("new-device");
    std::snprintf(d()->data_override, sizeof d()->data_override, "%s", fresh.c_str());
    // "Forgot password?" with a well-formed key of another account first:
    // the recovery fails, and leaves nothing behind for the sign-in after
    // it, which is asked to restore the history like any other
    uint8_t other[32];
    char other_text[72] = "";
    ASSERT_EQ(quorvane_rk_generate(other), 0);
    ASSERT_EQ(quorvane_rk_encode(other, other_text), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_third), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RECOVER && !d()->redraw; }));
    type_in(d()->recover.field[QV_RC_SECRET], other_text);
    type_in(d()->recover.field[QV_RC_NEW], kNewPassword);
    type_in(d()->recover.field[QV_RC_AGAIN], kNewPassword);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->worker != nullptr; })) << d()->status;
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->worker && d()->status_kind == QV_ST_ERROR; }, 120))
        << d()->screen << " " << d()->status;
    sign_in_again();
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_BACKUP && !d()->redraw; }, 120)) << d()->screen << " " << d()->status;
    EXPECT_STREQ(d()->status, "Restore your history: enter the recovery key you saved when you created your account.");
    // the same key first on the backups screen: once it is checked the
    // refusal replaces "Checking the key…"
    type_in(d()->backup.key_field, other_text);
    ASSERT_EQ(win.click_widget(d(), d()->backup.use), 0);
    EXPECT_TRUE(pump_until([&] { return backup_status_shown() == "That key does not open this account's backups."; }, 120))
        << backup_status_shown();
    type_in(d()->backup.key_field, k);
    ASSERT_EQ(win.click_widget(d(), d()->backup.use), 0);
    ASSERT_TRUE(pump_until([&] { return backup_state().restore_finished != 0; }, 180)) << d()->status;
    // restored: the third state line says so, and the progress line is gone
    EXPECT_TRUE(pump_until([&] {
        return backup_status_shown().empty() &&
               std::string(n_gui_label_get_text(d()->gui, d()->backup.state[2])).rfind("Restored ", 0) == 0 && !d()->redraw;
    })) << backup_status_shown();
    EXPECT_TRUE(field_wiped(d(), d()->backup.key_field));
    const quorvane_worker_backup b = backup_state();
    EXPECT_GE(b.restored, 1);
    EXPECT_EQ(b.failed, 0);
    for (const uint8_t *conv : {notes, plans}) {
        EXPECT_GE(quorvane_worker_conv_kind(d()->worker, conv), 0);
        EXPECT_EQ(quorvane_worker_conv_locked(d()->worker, conv), 0) << "its key came back";
    }
}

// An address added with the password and confirmed with the code that came
// by mail (msmtp to a receiver on loopback), then typed in place of her name
// to sign in; a reset by e-mail asked for by someone else brings
// dana from her list to this screen with the warning, and she cancels it;
// then she removes the address. Every path leaves the password and code
// fields empty.
TEST_F(CareOnX, AnAddressConfirmedByMailAndAResetCancelled) {
    qvtest::MailSink sink;
    send_mail_to(sink);
    const std::string address = "dana@example.org";
    const email_screen &e = d()->email;
    auto fields_wiped = [&] { return field_wiped(d(), e.pass) && field_wiped(d(), e.code); };

    ui_email_open(d());
    settle();
    ASSERT_GE(e.win, 0);
    photograph("email", [&] { return d()->email.win; });
    type_in(e.addr, "no at sign");
    ASSERT_EQ(win.click_widget(d(), e.send), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; }));
    EXPECT_STREQ(d()->status, "Type the address.");
    type_in(e.addr, address);
    type_in(e.pass, PASSWORD);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(d()->status) == "Done."; }, 120)) << d()->status;
    EXPECT_TRUE(fields_wiped());
    const std::string code = sink.last_code(address);
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_label_get_text(d()->gui, e.state[0])).find("Waiting for the code") != std::string::npos; }));
    type_in(e.code, code);
    ASSERT_EQ(win.click_widget(d(), e.confirm), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_label_get_text(d()->gui, e.state[0])) == "Address: dana@example.org (verified)"; },
                           120))
        << d()->status;
    EXPECT_TRUE(fields_wiped());

    // signed out, she signs in with the address where the name goes
    ASSERT_EQ(win.click_widget(d(), e.back), 0);
    for (int screen : {QV_SCR_SETTINGS, QV_SCR_ROSTER, QV_SCR_LOGIN}) {
        ASSERT_TRUE(pump_until([&] { return d()->screen == screen && !d()->redraw; }));
        if (screen != QV_SCR_LOGIN) {
            ASSERT_EQ(win.key("Escape"), 0);
        }
    }
    ASSERT_TRUE(pump_until([&] { return !d()->signed_in && !d()->redraw; }));
    type_in(d()->login.area[QV_LF_USER], address);
    type_in(d()->login.area[QV_LF_PASS], PASSWORD);
    const size_t before_sign_in = sink.messages().size();
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 120)) << d()->status;
    EXPECT_STREQ(ui_textfield_text(&d()->login.f_user), "dana");
    EXPECT_EQ(qvapp::area_text(d(), QV_LF_USER), address) << "the form keeps what was typed";
    EXPECT_EQ(sink.messages().size(), before_sign_in) << "signing in mailed nothing";
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }, 120)) << d()->screen;

    // someone else asks for a reset of dana's account by mail
    const size_t mails = sink.messages().size();
    {
        qvtest::TempDir other;
        auto o = std::make_unique<quorvane_app>();
        qvapp::make_headless(o.get(), other.file("data"));
        qvapp::fill_login(o.get(), s.port, "dana");
        ASSERT_EQ(quorvane_app_email_reset_request(o.get()), 0);
        ASSERT_TRUE(qvapp::tick_until(o.get(), [&] { return o->screen == QV_SCR_RECOVER && !o->login.reset_pending; })) << o->status;
        app_shutdown(o.get());
    }
    EXPECT_EQ(sink.last_code(address, mails).size(), 6u) << "the reset's code went by mail";
    // dana's device hears of it when it connects again
    ASSERT_EQ(s.server->stop() & 0x7f, 0);
    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_EMAIL && !d()->redraw; }, 120)) << d()->status;
    EXPECT_EQ(d()->status_kind, QV_ST_WARNING);
    EXPECT_EQ(std::string(d()->status).rfind("Someone asked to reset your account by email. It would work from ", 0), 0u) << d()->status;
    ASSERT_TRUE(pw_shown(d(), e.cancel_reset));
    ASSERT_EQ(win.click_widget(d(), e.cancel_reset), 0);
    ASSERT_TRUE(pump_until([&] { return !pw_shown(d(), e.cancel_reset) && !d()->redraw; }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "Done.");
    quorvane_email_info info{};
    ASSERT_EQ(quorvane_worker_email_info(d()->worker, &info), 1);
    EXPECT_EQ(info.reset_at_ms, 0u);

    // removed with the password
    type_in(e.pass, PASSWORD);
    ASSERT_EQ(win.click_widget(d(), e.remove), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_label_get_text(d()->gui, e.state[0])) == "No address." && !d()->redraw; }, 120))
        << d()->status;
    EXPECT_FALSE(pw_shown(d(), e.remove));
    EXPECT_TRUE(fields_wiped());
}

// Forgot password, with the recovery key: from the login form's "Forgot
// password?", a key with a typo refused, then the key and a new password
// twice. The account signs in on this device, the form's fields are empty,
// another process is refused the old password, and this device signs in
// again with the new one.
TEST_F(CareOnX, ForgottenPasswordRecoveredWithTheKey) {
    char key[72] = "";
    ASSERT_EQ(quorvane_worker_recovery_key_text(d()->worker, key), 1);
    const std::string k = key;
    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN && !d()->signed_in && !d()->redraw; }));
    ASSERT_EQ(win.click_widget(d(), d()->login.btn_third), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RECOVER && !d()->redraw; }));
    const recover_screen &r = d()->recover;
    EXPECT_EQ(std::string(n_gui_label_get_text(d()->gui, r.account)), "Account: dana on 127.0.0.1:" + s.port);
    photograph("recover", [&] { return d()->recover.win; }, 900);  // the account line names the server's port

    std::string typo = k;
    typo[3] = typo[3] == 'A' ? 'B' : 'A';
    type_in(r.field[QV_RC_SECRET], typo);
    type_in(r.field[QV_RC_NEW], kNewPassword);
    type_in(r.field[QV_RC_AGAIN], kNewPassword);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR; }));
    EXPECT_STREQ(d()->status, "That key has a typo.");
    EXPECT_EQ(d()->worker, nullptr) << "nothing was sent";

    type_in(r.field[QV_RC_SECRET], k);
    ASSERT_EQ(win.click_widget(d(), r.go), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 180)) << d()->status;
    for (int32_t f : r.field) EXPECT_TRUE(field_wiped(d(), f));
    for (char ch : d()->recover.recovery_key) ASSERT_EQ(ch, 0);
    EXPECT_EQ(sign_in_elsewhere(PASSWORD, "old"), 0);
    // and this device signs in again with the new one
    // not asked for the key it was just recovered with
    ASSERT_TRUE(pump_until([&] {
        const quorvane_worker_backup b = backup_state();
        return b.has_recovery_key && !b.busy && (d()->screen == QV_SCR_ROSTER || d()->screen == QV_SCR_RKSHOW);
    }, 120)) << d()->screen << " " << d()->status;
    EXPECT_FALSE(d()->backup.restore_prompted);
    while (d()->screen != QV_SCR_LOGIN) {
        ASSERT_EQ(win.key("Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
    }
    ASSERT_TRUE(pump_until([&] { return !d()->signed_in && !d()->redraw; }));
    type_in(d()->login.area[QV_LF_PASS], kNewPassword);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 120)) << d()->status;
    // its earlier key was revoked as superseded: a device new to the
    // account still comes in on the password of now, and is not told it
    // was removed
    EXPECT_EQ(sign_in_elsewhere(kNewPassword, "new"), 1);
}

// Forgot password, with the key lost too: first a reset code from the
// server's operator (`--reset-code`, run beside the running server), then a
// code the form's own button had mailed, typed once the server's clock says
// a day has passed. Each starts dana's account over under her name with the
// password typed twice, and the password before it is refused from another
// process after each.
TEST_F(CareOnX, ForgottenPasswordAndKeyRecoveredByTheOperatorsCodeAndByMail) {
    qvtest::MailSink sink;
    send_mail_to(sink);
    // the address a mailed code goes to
    const std::string address = "dana@example.org";
    // (the program takes the answers: the state is read instead)
    quorvane_email_info info{};
    auto email_state = [&] { return quorvane_worker_email_info(d()->worker, &info) == 1; };
    ASSERT_EQ(quorvane_worker_email_set(d()->worker, address.c_str(), PASSWORD), 0);
    ASSERT_TRUE(pump_until([&] { return email_state() && address == info.pending; }, 120));
    ASSERT_EQ(quorvane_worker_email_verify(d()->worker, sink.last_code(address).c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return email_state() && address == info.address; }, 120));

    const recover_screen &r = d()->recover;
    auto to_recover_form = [&] {
        while (d()->screen != QV_SCR_LOGIN) {
            ASSERT_EQ(win.key("Escape"), 0);
            ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
        }
        ASSERT_TRUE(pump_until([&] { return !d()->signed_in && !d()->redraw; }));
        ASSERT_EQ(win.click_widget(d(), d()->login.btn_third), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_RECOVER && !d()->redraw; }));
    };
    auto recover_with = [&](const std::string &code, const std::string &fresh) {
        type_in(r.field[QV_RC_SECRET], code);
        type_in(r.field[QV_RC_NEW], fresh);
        type_in(r.field[QV_RC_AGAIN], fresh);
        ASSERT_EQ(win.click_widget(d(), r.go), 0);
        ASSERT_TRUE(pump_until([&] { return d()->signed_in; }, 180)) << d()->status;
        for (int32_t f : r.field) EXPECT_TRUE(field_wiped(d(), f));
    };

    // the operator's code
    to_recover_form();
    std::string code;
    for (const char *name : {"nobody", "dana"}) {
        const std::string issue = std::string(qvtest::kServerTestBin) + " --data " + s.server->data + " --reset-code " + name;
        ASSERT_EQ(qvgui::x_run(issue, &code), std::string(name) == "dana" ? 0 : 1) << name << ": " << code;
    }
    ASSERT_EQ(code.size(), 20u) << code;
    code.pop_back();
    uint8_t decoded[10];
    ASSERT_EQ(quorvane_reset_code_decode(code.c_str(), decoded), 0) << code;
    recover_with(code, kNewPassword);
    EXPECT_EQ(sign_in_elsewhere(PASSWORD, "before-operator"), 0);

    // a code by mail, asked for on the form
    to_recover_form();
    const size_t mails = sink.messages().size();
    ASSERT_EQ(win.click_widget(d(), r.mailme), 0);
    // (and the form built again after the wait's screen, before its fields are clicked)
    ASSERT_TRUE(pump_until([&] {
        return d()->screen == QV_SCR_RECOVER && d()->status_kind == QV_ST_SUCCESS && !d()->worker && !d()->redraw;
    }, 120)) << d()->status;
    EXPECT_STREQ(d()->status, "If the account has a verified address, a code is on its way. It works in 24 hours: come back then and type it here.");
    const std::string mailed = sink.last_code(address, mails);
    ASSERT_EQ(mailed.size(), 6u);
    // a day and an hour later, by the server's clock (a knob of its test build)
    ASSERT_EQ(s.server->stop() & 0x7f, 0);
    s.server->product = false;
    s.server->env["QVS_TEST_CLOCK_MS"] = std::to_string(static_cast<uint64_t>(std::time(nullptr)) * 1000 + 25 * 3600000ull);
    ASSERT_TRUE(s.server->start(true));
    const std::string third = "a third passphrase";
    recover_with(mailed, third);
    EXPECT_EQ(sign_in_elsewhere(kNewPassword, "before-mail"), 0);
    EXPECT_EQ(sign_in_elsewhere(third, "after-mail"), 1);
}

}  // namespace
