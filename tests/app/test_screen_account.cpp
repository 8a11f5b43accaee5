// The account-care forms headless (password change, stale key, forgotten
// password): how a typed key or code is classified, each refusal of the
// change in its order, and the end of a wait for the server's answer,
// drawn into memory with the toolkit. The one worker here is the real one,
// against a loopback port where nothing listens. After every way a form
// closes, the bytes its fields held are read back: none may remain.
#include "app_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"

#include "n_gui_kinds.h"
#include "quorvane_backup.h"
#include "screen_chpass.h"
#include "screen_email.h"
#include "screen_backup.h"
#include "screen_recover.h"
#include "screen_rkshow.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

/* ---- what a typed key or code is ---- */

std::string key_text(uint8_t seed) {
    uint8_t k[32];
    for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(seed + 37 * i);
    char t[70];
    EXPECT_EQ(quorvane_rk_encode(k, t), 0);
    return t;
}

std::string code_text(uint8_t seed) {
    uint8_t c[10];
    for (int i = 0; i < 10; i++) c[i] = static_cast<uint8_t>(seed + 11 * i);
    char t[20];
    EXPECT_EQ(quorvane_reset_code_encode(c, t), 0);
    return t;
}

// The recovery key of 32 zero bytes and of 32 bytes 0xFF as the protocol
// layer writes them, checked here by hand: every group of the first but
// the check is zeros.
TEST(RecoverClassify, KeysCodesAndTypos) {
    const uint8_t zero[32] = {};
    char zero_text[70];
    ASSERT_EQ(quorvane_rk_encode(zero, zero_text), 0);
    ASSERT_EQ(std::string(zero_text).substr(0, 50), "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-");
    const std::string k = key_text(5), c = code_text(9);
    std::string typo = k;
    typo[7] = typo[7] == 'A' ? 'B' : 'A';
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // the last group of the zero key typed with letters for its digits
    std::string letters = zero_text;
    for (size_t i = letters.rfind('-') + 1; i < letters.size(); i++) {
        if (letters[i] == '0') letters[i] = 'O';
        else if (letters[i] == '1') letters[i] = 'I';
    }
    std::string ell = zero_text;
    for (size_t i = ell.rfind('-') + 1; i < ell.size(); i++)
        if (ell[i] == '1') ell[i] = 'L';
    struct Case {
        const char *name;
        std::string text;
        recover_kind kind;
    } cases[] = {
        {"zero key", zero_text, QV_RK_RECOVERY_KEY},
        {"a key", k, QV_RK_RECOVERY_KEY},
        {"lower case", lower, QV_RK_RECOVERY_KEY},
        {"O for 0 in the last group", letters, QV_RK_RECOVERY_KEY},
        {"L for 1 in the last group", ell, QV_RK_RECOVERY_KEY},
        {"one character wrong", typo, QV_RK_KEY_TYPO},
        {"a key short of a group", k.substr(0, k.size() - 5), QV_RK_NOT_KEY},
        {"six digits", "048213", QV_RK_EMAIL_CODE},
        {"six digits with a blank", "048 213", QV_RK_NOT_KEY},
        {"five digits", "04821", QV_RK_NOT_KEY},
        {"seven digits", "0482139", QV_RK_NOT_KEY},
        {"six letters", "ABCDEF", QV_RK_NOT_KEY},
        {"a reset code", c, QV_RK_RESET_CODE},
        {"a reset code in lower case", [&] {
             std::string s;
             for (char ch : c) s += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return s;
         }(),
         QV_RK_RESET_CODE},
        {"empty", "", QV_RK_NOT_KEY},
        {"words", "my old password", QV_RK_NOT_KEY},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(std::string(t.name) + ": " + t.text);
        EXPECT_EQ(ui_recover_classify(t.text.c_str()), t.kind);
    }
}

/* ---- the backups' texts ---- */

TEST(BackupAge, AtTheEdgesOfEachUnit) {
    constexpr uint64_t now = 1'800'000'000'000ull, h = 3'600'000ull;
    struct Case {
        uint64_t t;
        const char *text;
    } cases[] = {
        {0, "never"},
        {now + 5000, "just now"},  // a clock set back
        {now - 90'000, "just now"},
        {now - 119'999, "just now"},
        {now - 120'000, "2 min ago"},
        {now - (2 * h - 1), "119 min ago"},
        {now - 2 * h, "2 h ago"},
        {now - 47 * h, "47 h ago"},
        {now - (48 * h - 1), "47 h ago"},
        {now - 48 * h, "2 days ago"},
        {now - 30 * 24 * h, "30 days ago"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[64];
        ui_backup_age(out, sizeof out, c.t, now);
        EXPECT_STREQ(out, c.text);
    }
}

// The last group of a key typed back: as it stands, in lower case, with
// blanks and dashes, and with letters for the digits they look like.
TEST(RecoveryKeyConfirm, OnlyTheLastGroupConfirms) {
    const char key[] = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789-ABCD-EFGH-JKMN-PQRS-TVWX-1Z0B";
    struct Case {
        const char *typed;
        int want;
    } cases[] = {
        {"1Z0B", 1},         {"1z0b", 1},       {"1 Z-0 b", 1},   {"IZOB", 1},  {"LZoB", 1},  {"iz0B", 1},
        {"  1Z0B  ", 1},     {"1Z0", 0},        {"1Z0BX", 0},     {"TVWX", 0},  {"TVWX-1Z0B", 0},
        {"1Z0B1Z0B", 0},  // more than the group: the first seven kept are not it
        {"", -1},            {"  - -", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(ui_rkshow_confirms(key, c.typed), c.want);
    }
}

// An administrator is told how to switch mail on; anybody else, to ask.
TEST(EmailAnswers, EachCodeAndTheAdministrator) {
    struct Case {
        int code, role;
        const char *text;
    } cases[] = {
        {0, 0, "Done."},
        {1, 1, "This server sends no email yet. Start it with --mail-cmd and --mail-from (OPERATIONS.md, Email)."},
        {1, 0, "This server sends no email. The person who runs it can switch it on."},
        {1, 2, "This server sends no email. The person who runs it can switch it on."},
        {2, 0, "That is not an address we can use."},
        {3, 0, "Another account uses that address."},
        {4, 1, "Wrong password. Nothing changed."},
        {5, 0, "That code is not right."},
        {6, 0, "The code expired. Send a new one."},
        {7, 0, "Too many attempts. Wait a minute."},
        {8, 0, "The server could not do it."},
        {9, 0, "Nothing to confirm or cancel."},
        {10, 0, "The server could not do it."},
        {255, 1, "The server could not do it."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(ui_email_answer(c.code, c.role), c.text);
    }
}

/* ---- the forms in memory ---- */

struct AccountForms : ::testing::Test {
    qvgui::AllegroScope al;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    qvgui::BitmapPtr target;
    quorvane_app *a() { return app.get(); }

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        qvapp::make_headless(a(), dir.file("data"));
    }
    void TearDown() override { app_shutdown(a()); }

    void frame() { render_current(a(), ""); }
    void type(int32_t field, const char *text) { n_gui_textarea_set_text(a()->gui, field, text); }
    // Every byte the field's text buffer holds, not only up to its length.
    bool field_wiped(int32_t field) {
        const N_GUI_WIDGET *w = n_gui_get_widget(a()->gui, field);
        if (!w) return false;
        const auto *td = static_cast<const N_GUI_TEXTAREA_DATA *>(w->data);
        for (size_t i = 0; i <= td->max_length; i++)
            if (td->text[i]) return false;
        return true;
    }
    bool all_wiped(const int32_t *fields, int n) {
        for (int i = 0; i < n; i++)
            if (!field_wiped(fields[i])) return false;
        return true;
    }
    bool pending_wiped() {
        for (char ch : a()->chpass.pending)
            if (ch) return false;
        return true;
    }
    void open_chpass() {
        a()->signed_in = 1;
        app_screen_open(a(), QV_SCR_CHPASS);
        frame();
        ASSERT_GE(a()->chpass.win, 0);
    }
    void fill(const char *cur, const char *fresh, const char *again) {
        type(a()->chpass.field[QV_CP_CURRENT], cur);
        type(a()->chpass.field[QV_CP_NEW], fresh);
        type(a()->chpass.field[QV_CP_AGAIN], again);
    }
    // A worker as the change would have had it, towards a port where
    // nothing listens, last seen connected.
    void worker_seen_connected() {
        quorvane_worker_config cfg{};
        const std::string keys = dir.file("k"), pin = dir.file("p"), store = dir.file("s");
        cfg.server_host = "127.0.0.1";
        cfg.server_port = "9";
        cfg.username = "amy";
        cfg.password = "a password of amy";
        cfg.keystore_path = keys.c_str();
        cfg.pin_path = pin.c_str();
        cfg.msgstore_dir = store.c_str();
        cfg.max_attempts = 1;
        a()->worker = quorvane_worker_start(&cfg);
        ASSERT_NE(a()->worker, nullptr);
        a()->worker_code = QV_WS_CONNECTED;
    }
    void start_wait(const char *fresh) {
        std::snprintf(a()->chpass.pending, sizeof a()->chpass.pending, "%s", fresh);
        app_await_begin(&a()->chpass.wait);
    }
};

// Each refusal in its order: the first that applies speaks, nothing is
// sent, and the typed fields stay for the user to mend.
TEST_F(AccountForms, ChangeRefusalsInTheirOrder) {
    open_chpass();
    struct Case {
        const char *cur, *fresh, *again, *status;
    } cases[] = {
        {"", "new password", "new password", "Fill in all three fields."},
        {"old one", "", "", "Fill in all three fields."},
        {"old one", "abcdefg", "abcdefg", "Choose a password of at least 8 characters."},
        {"old one", "abcdefg", "", "Choose a password of at least 8 characters."},
        {"old one", "new password", "", "The two new passwords differ."},
        {"old one", "new password", "new passworD", "The two new passwords differ."},
        {"same password", "same password", "same password", "That is the password you have."},
        {"old one", "new password", "new password", "Not connected."},  // no worker
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        fill(c.cur, c.fresh, c.again);
        ui_chpass_gui_submit(a());
        EXPECT_STREQ(a()->status, c.status);
        EXPECT_EQ(a()->status_kind, QV_ST_ERROR);
        EXPECT_FALSE(a()->chpass.wait.active);
        EXPECT_STREQ(n_gui_textarea_get_text(a()->gui, a()->chpass.field[QV_CP_NEW]), c.fresh);
    }
    // Back empties the three fields, whatever they held
    ui_chpass_escape(a());
    EXPECT_EQ(a()->screen, QV_SCR_SETTINGS);
    EXPECT_TRUE(all_wiped(a()->chpass.field, QV_CP_FIELDS));
}

TEST_F(AccountForms, ChangeAnswersAsTheUserReadsThem) {
    struct Case {
        int code, kind;
        const char *text;
        bool changed;
    } cases[] = {
        {0, QV_ST_SUCCESS, "Password changed.", true},
        {1, QV_ST_ERROR, "The current password is wrong. Nothing changed.", false},
        {2, QV_ST_ERROR, "Too many attempts. Wait a minute and try again.", false},
        {254, QV_ST_WARNING, "Password changed, but this device could not save it: next start, it asks for the old one once.", true},
        {3, QV_ST_ERROR, "The server could not change it. Nothing changed.", false},
        {4, QV_ST_ERROR, "The server could not change it. Nothing changed.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const chpass_answer got = ui_chpass_answer(c.code);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_STREQ(got.text, c.text);
        EXPECT_EQ(got.changed, c.changed);
    }
}

// A wait with no answer held the user on the form for good, Back refused
// and the new password kept. It now ends at a minute, on a lost
// connection and at sign-out, and the new password is wiped each time.
TEST_F(AccountForms, AnUnansweredChangeLetsTheUserGo) {
    open_chpass();
    worker_seen_connected();
    qvgui::FakeClock clock(100);
    start_wait("the new one");
    ui_chpass_escape(a());
    EXPECT_EQ(a()->screen, QV_SCR_CHPASS) << "Back waits while the answer may still come";
    clock.set(100 + QV_AWAIT_LIMIT - 0.5);
    ui_chpass_poll(a());
    EXPECT_TRUE(a()->chpass.wait.active);
    clock.set(100 + QV_AWAIT_LIMIT);
    ui_chpass_poll(a());
    EXPECT_FALSE(a()->chpass.wait.active);
    EXPECT_STREQ(a()->status, "No answer from the server — try again.");
    EXPECT_EQ(a()->status_kind, QV_ST_ERROR);
    EXPECT_TRUE(pending_wiped());
    ui_chpass_escape(a());
    EXPECT_EQ(a()->screen, QV_SCR_SETTINGS);

    // the connection went: no answer can come on it
    app_screen_open(a(), QV_SCR_CHPASS);
    start_wait("another one");
    a()->worker_code = QV_WS_RETRYING;
    ui_chpass_poll(a());
    EXPECT_FALSE(a()->chpass.wait.active);
    EXPECT_STREQ(a()->status, "No answer from the server — try again.");
    EXPECT_TRUE(pending_wiped());

    // signed out while waiting, fields typed again meanwhile
    a()->worker_code = QV_WS_CONNECTED;
    start_wait("a third one");
    fill("old", "a third one", "a third one");
    app_logout(a());
    EXPECT_EQ(a()->screen, QV_SCR_LOGIN);
    EXPECT_FALSE(a()->chpass.wait.active);
    EXPECT_TRUE(pending_wiped());
    EXPECT_TRUE(all_wiped(a()->chpass.field, QV_CP_FIELDS));
}

// A status that moves the user on (a fatal one, the stale-key question)
// leaves the form with nothing of what was typed in it.
TEST_F(AccountForms, LeftByAStatusTheFormsKeepNothing) {
    open_chpass();
    fill("old", "new", "new");
    a()->screen = QV_SCR_KEYSTALE;  // where status 6 sends the user
    frame();
    ui_chpass_poll(a());
    EXPECT_TRUE(all_wiped(a()->chpass.field, QV_CP_FIELDS));
    ASSERT_GE(a()->keystale.field, 0);
    type(a()->keystale.field, "the previous one");
    a()->screen = QV_SCR_ROSTER;  // the worker's next status
    ui_keystale_poll(a());
    EXPECT_TRUE(field_wiped(a()->keystale.field));

    a()->signed_in = 0;
    a()->screen = QV_SCR_RECOVER;
    a()->recover.recover_fill = 1;
    frame();
    type(a()->recover.field[QV_RC_SECRET], "048213");
    type(a()->recover.field[QV_RC_NEW], "fresh");
    a()->screen = QV_SCR_LOGIN;
    ui_recover_poll(a());
    EXPECT_TRUE(all_wiped(a()->recover.field, QV_RC_FIELDS));
}

// The forgotten-password form: nothing without the sign-in card's server
// and name; each refusal names what to mend, and nothing is sent.
TEST_F(AccountForms, RecoverRefusals) {
    a()->screen = QV_SCR_RECOVER;
    a()->recover.recover_fill = 1;
    frame();
    recover_screen &r = a()->recover;
    ui_recover_gui_submit(a());
    EXPECT_STREQ(a()->status, "Fill in the server and username on the sign-in card.");
    ASSERT_TRUE(ui_textfield_set_utf8(&a()->login.f_server, "127.0.0.1:9"));
    ASSERT_TRUE(ui_textfield_set_utf8(&a()->login.f_user, "amy"));
    std::string typo = key_text(3);
    typo[0] = typo[0] == 'A' ? 'B' : 'A';
    struct Case {
        std::string secret;
        const char *fresh, *again, *status;
    } cases[] = {
        {key_text(3), "", "", "Choose a new password."},
        {key_text(3), "xy", "xy", "Choose a password of at least 8 characters."},
        {key_text(3), "new password one", "new password two", "The two new passwords differ."},
        {typo, "one", "one", "That key has a typo."},
        {"hello there", "one", "one", "That is not a recovery key."},
        {"048213", "", "", "Choose a new password, the same twice."},
        {"048213", "xy", "xy", "Choose a password of at least 8 characters."},
        {"048213", "new password one", "new password two", "Choose a new password, the same twice."},
        {code_text(1), "new password one", "", "Choose a new password, the same twice."},
        {code_text(1), "abcdefg", "abcdefg", "Choose a password of at least 8 characters."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        type(r.field[QV_RC_SECRET], c.secret.c_str());
        type(r.field[QV_RC_NEW], c.fresh);
        type(r.field[QV_RC_AGAIN], c.again);
        ui_recover_gui_submit(a());
        EXPECT_STREQ(a()->status, c.status);
        EXPECT_EQ(a()->worker, nullptr) << "nothing was sent";
    }
    ui_recover_escape(a());
    EXPECT_EQ(a()->screen, QV_SCR_LOGIN);
    EXPECT_TRUE(all_wiped(r.field, QV_RC_FIELDS));
}

}  // namespace
