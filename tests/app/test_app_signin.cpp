// Signing in through the real worker against the project's own server on
// loopback: creating an account, signing out and in, a wrong password, a
// taken name, and a server whose key no longer matches the pinned one.
#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "screen_recover.h"
#include "screen_rkshow.h"

#include "client_datadir.h"
#include "client_emojicache.h"
#include "client_loginprefs.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"
#include "ui_emoji.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct AppSignIn : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    qvtest::TempDir dir;
    static qvtest::ServerProc *srv;
    std::unique_ptr<qvtest::ServerProc> own;  // a case's own server, from copies
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *a() { return app.get(); }

    static void SetUpTestSuite() {
        srv = new qvtest::ServerProc({}, true);
        ASSERT_TRUE(srv->start());
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_NE(srv, nullptr);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        qvapp::make_headless(a(), dir.file("data"));
    }
    void TearDown() override { app_shutdown(a()); }

    const std::string &port() const { return own ? own->port : srv->port; }
    void fill(const std::string &user, const std::string &pass) {
        n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_SERVER], ("127.0.0.1:" + port()).c_str());
        n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_USER], user.c_str());
        n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_PASS], pass.c_str());
    }
    void create(const std::string &user, const std::string &pass, const std::string &display = "") {
        if (!a()->login.register_mode) login_toggle_mode(a());
        fill(user, pass);
        n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_CONFIRM], pass.c_str());
        n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_DISPLAY], display.c_str());
        login_submit(a());
    }
    bool reaches(int screen) {
        return qvapp::tick_until(a(), [&] { return a()->screen == screen; });
    }
    // Signed in to an account whose recovery key is not saved yet: the key
    // is offered first, and put off with "Later"; the list is next.
    bool reaches_list_after_the_key() {
        if (!reaches(QV_SCR_RKSHOW)) return false;
        ui_rkshow_close(a());
        return a()->screen == QV_SCR_ROSTER;
    }
    // dora.lane's account, registered once and copied for the cases that need
    // an account and not its creating, on a server of the case's own; DATA
    // is the directory her data is copied into.
    void dora_on_own_server(const std::string &data) {
        static qvapp::RegisteredOnce dora{{"dora.lane"}};
        own = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
        std::string why;
        ASSERT_TRUE(dora.start_copies(*own, {data}, &why)) << why;
    }
    // Signs in as dora.lane from a copy of her data (the form is in sign-in mode).
    void sign_in_as_dora() {
        ASSERT_NO_FATAL_FAILURE(dora_on_own_server(dir.file("data")));
        fill("dora.lane", qvapp::kPassword);
        login_submit(a());
    }
};
qvtest::ServerProc *AppSignIn::srv = nullptr;

TEST_F(AppSignIn, CreateSignOutSignInAndAWrongPassword) {
    create("Carol", "correct horse battery", "  Carol Jones  ");
    ASSERT_NE(a()->worker, nullptr) << a()->status;
    EXPECT_EQ(a()->screen, QV_SCR_CONNECTING);
    // handed to the worker: nothing of the password is left in the form
    EXPECT_TRUE(qvtest::all_zero(a()->login.f_pass.text, sizeof a()->login.f_pass.text));
    EXPECT_EQ(qvapp::area_text(a(), QV_LF_PASS), "");
    ASSERT_TRUE(reaches_list_after_the_key()) << a()->status;
    EXPECT_EQ(a()->signed_in, 1);
    EXPECT_STREQ(ui_textfield_text(&a()->login.f_user), "carol");  // folded
    // the typed display name became the profile's, and its note is gone
    char name[65] = {}, about[129] = {};
    ASSERT_GE(quorvane_worker_self_profile(a()->worker, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Carol Jones");
    EXPECT_FALSE(qvtest::exists(std::string(a()->account_dir) + "/display_name.pending"));

    app_logout(a());
    EXPECT_EQ(a()->screen, QV_SCR_LOGIN);
    EXPECT_EQ(a()->worker, nullptr);
    EXPECT_STREQ(a()->status, "Signed out.");

    EXPECT_EQ(a()->login.register_mode, 0) << "the account exists: the form is back to sign in";
    // (the key put off is offered again)
    fill("carol", "correct horse battery");
    login_submit(a());
    ASSERT_TRUE(reaches_list_after_the_key()) << a()->status;
    app_logout(a());

    fill("carol", "wrong horse");
    login_submit(a());
    ASSERT_TRUE(reaches(QV_SCR_LOGIN));
    ASSERT_TRUE(qvapp::tick_until(a(), [&] { return a()->worker == nullptr; }));
    EXPECT_EQ(a()->status_kind, QV_ST_ERROR);
    EXPECT_STRNE(a()->status, "");
    EXPECT_EQ(a()->signed_in, 0);
    SUCCEED() << "the worker said: " << a()->status;
}

// Signing in seeds the installed emoji packs (found under "DATA/" in the
// working directory) into the account's caches before the worker opens
// them: the application's own set into "emoji-cache", the second set into
// its "-noto" twin; the sticker cache's path is kept beside them.
TEST_F(AppSignIn, SigningInSeedsTheInstalledEmojiPacks) {
    namespace fs = std::filesystem;
    const std::string src = std::string(qvtest::source_dir()) + "/tests/app/fixtures/";
    qvapp::install_packs(dir.path);
    ASSERT_EQ(app_make_renderers(a()), 0);  // as start-up makes them
    {
        const qvtest::InDir in(dir.path);
        create("seeded", "correct horse battery");
    }
    ASSERT_NE(a()->worker, nullptr) << a()->status;
    const std::string account = a()->account_dir;
    EXPECT_EQ(std::string(a()->emoji_cache_path), account + "/emoji-cache");
    EXPECT_EQ(std::string(a()->sticker_cache_path), account + "/sticker-cache");
    EXPECT_EQ(qvtest::read_file(account + "/emoji-cache/pack"), qvtest::read_file(src + "emoji-pack/pack"));
    EXPECT_EQ(qvtest::read_file(account + "/emoji-cache-noto/pack"), qvtest::read_file(src + "emoji-noto/pack"));
    for (const auto &page : fs::directory_iterator(src + "emoji-pack/pages"))
        EXPECT_EQ(qvtest::file_bytes(account + "/emoji-cache/pages/" + page.path().filename().string()),
                  qvtest::file_bytes(page.path().string()))
            << page.path();
    // the renderers hold the seeded packs from the first frame on
    const auto version = [&](const std::string &pack) {
        const std::string text = qvtest::read_file(src + pack + "/pack");
        return static_cast<uint32_t>(std::stoul(text.substr(text.find("\nversion ") + 9)));
    };
    ASSERT_NE(a()->emoji_r, nullptr);
    ASSERT_NE(a()->noto_r, nullptr);
    EXPECT_EQ(ui_emoji_version(a()->emoji_r), version("emoji-pack"));
    EXPECT_EQ(ui_emoji_version(a()->noto_r), version("emoji-noto"));
    EXPECT_EQ(ui_emoji_version(a()->sticker_r), 0u);  // no sticker pack until the server sends one
    // and signing in goes on with the caches in place
    ASSERT_TRUE(reaches_list_after_the_key()) << a()->status;
    EXPECT_EQ(qvtest::read_file(account + "/emoji-cache/pack"), qvtest::read_file(src + "emoji-pack/pack"));
}

// A server that publishes the project's sticker pack (scripts/run.sh gives
// the server it starts the one the build made) fills a new account's sticker
// cache: the worker takes it only signed with the pinned key, and the next
// frames load it into the sticker renderer that the picker's sticker tab
// and the chat's sticker rows draw with.
TEST_F(AppSignIn, TheServersStickerPackReachesANewAccount) {
    namespace fs = std::filesystem;
    own = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    fs::create_directories(own->data + "/packs");
    fs::copy(std::string(QV_PACK_DIR) + "/stickers", own->data + "/packs/stickers", fs::copy_options::recursive);
    ASSERT_TRUE(own->start());
    const std::string text = qvtest::read_file(std::string(QV_PACK_DIR) + "/stickers/pack");
    const auto version = static_cast<uint32_t>(std::stoul(text.substr(text.find("\nversion ") + 9)));
    ASSERT_EQ(app_make_renderers(a()), 0);
    create("stella", qvapp::kPassword);
    ASSERT_TRUE(reaches_list_after_the_key()) << a()->status;
    ASSERT_TRUE(qvapp::tick_until(a(), [&] { return ui_emoji_version(a()->sticker_r) == version; }))
        << "the sticker renderer holds version " << ui_emoji_version(a()->sticker_r);
    EXPECT_EQ(quorvane_worker_sticker_version(a()->worker), version);
    EXPECT_NE(quorvane_emoji_cache_lookup(a()->sticker_cache, "grin"), nullptr);
}

// The people registered once are copied by every case of the stage: what
// the asking case has made its own must not reach those copies, or their
// screens would depend on which case asked first. Asked for from a working
// directory with packs installed under "DATA/" (their pictures would be
// drawn where the screens show codes) and with another theme in force
// (saved in the login preferences, taken at the program's start).
TEST_F(AppSignIn, PeopleRegisteredOnceBringNothingOfTheAsker) {
    namespace fs = std::filesystem;
    qvapp::install_packs(dir.path);
    static qvapp::RegisteredOnce gale{{"gale.asks"}};
    own = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    constexpr int kAskersTheme = 0;  // "Dark"
    static_assert(kAskersTheme != UI_THEME_DEFAULT);
    std::string why;
    {
        const qvapp::KitScope askers(kAskersTheme);
        const qvtest::InDir in(dir.path);
        ASSERT_TRUE(gale.start_copies(*own, {dir.file("copy")}, &why)) << why;
        askers.use();
        EXPECT_EQ(ui_theme_get(), kAskersTheme) << "the asker's own theme was not left as it was";
    }
    int keys = 0;
    for (const auto &f : fs::recursive_directory_iterator(dir.file("copy"))) {
        if (f.path().filename() == "device.keys") keys++;
        if (f.path().filename() == "pack") ADD_FAILURE() << f.path() << " came with the copy";
    }
    EXPECT_EQ(keys, 1) << "the copy holds the registered account";
    char path[512];
    ASSERT_EQ(quorvane_datadir_loginprefs_path(dir.file("copy").c_str(), path, sizeof path), 0);
    quorvane_loginprefs p{};
    ASSERT_EQ(quorvane_loginprefs_load(path, &p), 0);
    EXPECT_EQ(p.theme, UI_THEME_DEFAULT) << "the copy's preferences carry the asker's theme";
    quorvane_cleanse(&p, sizeof p);
}

// A name and status stored doubly encoded (UTF-8 read as Latin-1 and
// encoded again) are mended at the next sign-in; a sound one is left.
TEST_F(AppSignIn, ADoublyEncodedOwnProfileIsMendedAtSignIn) {
    ASSERT_NO_FATAL_FAILURE(sign_in_as_dora());
    ASSERT_TRUE(reaches(QV_SCR_ROSTER)) << a()->status;
    char name[65] = {}, about[129] = {};
    ASSERT_EQ(quorvane_worker_set_self_profile(a()->worker, "Jos\xC3\x83\xC2\xA9", "caf\xC3\x83\xC2\xA9 au lait"), 0);
    ASSERT_TRUE(qvapp::tick_until(a(), [&] {
        return quorvane_worker_self_profile(a()->worker, name, sizeof name, about, sizeof about) >= 0 &&
               !std::strcmp(name, "Jos\xC3\x83\xC2\xA9");
    }));
    app_logout(a());
    fill("dora.lane", qvapp::kPassword);
    login_submit(a());
    ASSERT_TRUE(reaches(QV_SCR_ROSTER)) << a()->status;
    ASSERT_TRUE(qvapp::tick_until(a(), [&] {
        return quorvane_worker_self_profile(a()->worker, name, sizeof name, about, sizeof about) >= 0 &&
               !std::strcmp(name, "Jos\xC3\xA9");
    })) << name;
    EXPECT_STREQ(about, "caf\xC3\xA9 au lait");
    // sound text stays as it is at the next sign-in
    app_logout(a());
    fill("dora.lane", qvapp::kPassword);
    login_submit(a());
    ASSERT_TRUE(reaches(QV_SCR_ROSTER)) << a()->status;
    ASSERT_GE(quorvane_worker_self_profile(a()->worker, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Jos\xC3\xA9");
    EXPECT_STREQ(about, "caf\xC3\xA9 au lait");
}

// A suggested name that is taken is replaced by the next variant of the
// suggestion; a name the user typed is left alone.
TEST_F(AppSignIn, TakenSuggestedNameMovesToAVariant) {
    ASSERT_NO_FATAL_FAILURE(dora_on_own_server(dir.file("first")));  // the name taken
    login_toggle_mode(a());
    fill("", "second password here");
    n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_CONFIRM], "second password here");
    n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_DISPLAY], "Dora Lane");
    login_suggest_tick(a());
    ASSERT_EQ(qvapp::area_text(a(), QV_LF_USER), "dora.lane");
    login_submit(a());
    ASSERT_TRUE(reaches(QV_SCR_LOGIN));
    ASSERT_TRUE(qvapp::tick_until(a(), [&] { return a()->status_kind == QV_ST_WARNING; })) << a()->status;
    EXPECT_STREQ(a()->status, "Username taken: try the one above.");
    EXPECT_EQ(qvapp::area_text(a(), QV_LF_USER), "dora.lane2");
    EXPECT_STREQ(ui_textfield_text(&a()->login.f_user), "dora.lane2");
}

// The pinned key no longer matches: screen 12 shows the server's key in
// hex; accepting it pins it again and signing in goes on.
TEST_F(AppSignIn, ChangedServerKeyIsShownAndCanBeAccepted) {
    ASSERT_NO_FATAL_FAILURE(sign_in_as_dora());
    ASSERT_TRUE(reaches(QV_SCR_ROSTER)) << a()->status;
    app_logout(a());
    char data[600], pin[1100];
    ASSERT_EQ(data_dir_for(a(), data, sizeof data), 0);
    ASSERT_EQ(quorvane_datadir_pin_path(data, "127.0.0.1", port().c_str(), pin, sizeof pin), 0);
    const std::vector<uint8_t> real = qvtest::file_bytes(pin);
    ASSERT_EQ(real.size(), 32u);
    qvtest::put_file(pin, std::vector<uint8_t>(32, 0x42));

    fill("dora.lane", qvapp::kPassword);
    login_submit(a());
    ASSERT_TRUE(reaches(QV_SCR_KEYCHANGED)) << a()->status;
    EXPECT_EQ(a()->status_kind, QV_ST_WARNING);
    std::string shown;
    for (int id : a()->modal.body)
        if (n_gui_widget_is_visible(a()->gui, id)) shown += std::string(n_gui_label_get_text(a()->gui, id)) + "\n";
    EXPECT_NE(shown.find(qvtest::hex(real.data(), 16) + "\n" + qvtest::hex(real.data() + 16, 16)), std::string::npos)
        << shown;
    auto *b = static_cast<N_GUI_BUTTON_DATA *>(n_gui_get_widget(a()->gui, a()->modal.primary)->data);
    b->callback(a()->modal.primary, b->user_data);
    EXPECT_STREQ(a()->status, "Re-pinned. Reconnecting…");
    ASSERT_TRUE(reaches(QV_SCR_ROSTER)) << a()->status;
    EXPECT_EQ(qvtest::file_bytes(pin), real);
}

// An address in the username field asks the server whose it is; one it
// does not know ends on the form with the look-up's own words. Creating an
// account under an address is refused before anything starts.
TEST_F(AppSignIn, AddressLookUp) {
    login_toggle_mode(a());
    fill("nobody@example.org", "some password");
    n_gui_textarea_set_text(a()->gui, a()->login.area[QV_LF_CONFIRM], "some password");
    login_submit(a());
    EXPECT_STREQ(a()->status, "Choose a username; add an email in Settings later.");
    EXPECT_EQ(a()->worker, nullptr);
    login_toggle_mode(a());
    fill("nobody@example.org", "some password");
    login_submit(a());
    ASSERT_NE(a()->worker, nullptr) << a()->status;
    EXPECT_EQ(a()->screen, QV_SCR_CONNECTING);
    EXPECT_STREQ(a()->status, "Looking up your address…");
    ASSERT_TRUE(reaches(QV_SCR_LOGIN)) << a()->status;
    EXPECT_STREQ(a()->status, "Could not look it up.");
    EXPECT_EQ(a()->worker, nullptr);
    EXPECT_EQ(a()->login.lookup_pending, 0);
}

// A reset code by e-mail: refused before anything starts for an address or
// an empty name; otherwise a worker asks (without a typed password too) and
// the answer shows on the recovery screen.
TEST_F(AppSignIn, EmailResetRequest) {
    fill("someone@example.org", "");
    EXPECT_EQ(quorvane_app_email_reset_request(a()), -1);
    EXPECT_STREQ(a()->status, "Type your USERNAME on the sign-in card for this.");
    EXPECT_EQ(a()->worker, nullptr);
    fill("", "");
    EXPECT_EQ(quorvane_app_email_reset_request(a()), -1);
    EXPECT_EQ(a()->worker, nullptr);

    fill("harry", "");
    ASSERT_EQ(quorvane_app_email_reset_request(a()), 0) << a()->status;
    EXPECT_EQ(a()->screen, QV_SCR_CONNECTING);
    EXPECT_STREQ(a()->status, "Asking the server…");
    ASSERT_TRUE(reaches(QV_SCR_RECOVER)) << a()->status;
    EXPECT_EQ(a()->worker, nullptr);
    EXPECT_EQ(a()->login.reset_pending, 0);
    // this server is set up without e-mail
    EXPECT_STREQ(a()->status, "This server sends no email; the person who runs it can switch it on.");
}

// A recovery, a reset code's claim or an e-mailed code's that does not go
// on leaves no mark of a recovery behind: neither one the sign-in card's
// username refused before it started, nor one given up with Escape while
// it connected. The next sign-in with a password in this run is then one
// like any other, offered the history's backup (the mark keeps that offer
// away), as after a recovery that failed.
TEST_F(AppSignIn, ARecoveryThatDoesNotGoOnLeavesNoMark) {
    uint8_t key[32], code[10];
    char key_text[72] = "", code_text[20] = "";
    ASSERT_EQ(quorvane_rk_generate(key), 0);
    ASSERT_EQ(quorvane_rk_encode(key, key_text), 0);
    ASSERT_EQ(quorvane_reset_code_generate(code), 0);
    ASSERT_EQ(quorvane_reset_code_encode(code, code_text), 0);
    const struct {
        const char *what;
        int (*start)(quorvane_app *, const char *, const char *);
        const char *secret;
    } starts[] = {
        {"a recovery key", quorvane_app_recover, key_text},
        {"a reset code", quorvane_app_reset_claim, code_text},
        {"an e-mailed code", quorvane_app_email_reset, "123456"},
    };
    for (const auto &c : starts) {
        // the form takes the username from the sign-in card
        fill("d", "");
        login_gui_pull(a());
        EXPECT_EQ(c.start(a(), c.secret, "a new long password"), -1) << c.what;
        EXPECT_STREQ(a()->status, "Username: 3-32 letters, digits, . _ -") << c.what;
        EXPECT_EQ(a()->worker, nullptr) << c.what;
        EXPECT_EQ(a()->recover.recovery_run, 0) << c.what << ", refused: the next sign-in would not be offered the backup";
        EXPECT_EQ(a()->recover.preauth_pending, 0) << c.what << ", refused";

        fill("dora.lane", "");
        login_gui_pull(a());
        ASSERT_EQ(c.start(a(), c.secret, "a new long password"), 0) << c.what << ": " << a()->status;
        ASSERT_EQ(a()->screen, QV_SCR_CONNECTING) << c.what;
        on_escape(a());
        EXPECT_EQ(a()->screen, QV_SCR_LOGIN) << c.what;
        EXPECT_EQ(a()->worker, nullptr) << c.what;
        EXPECT_EQ(a()->recover.recovery_run, 0) << c.what << ", given up: the next sign-in would not be offered the backup";
        EXPECT_EQ(a()->recover.preauth_pending, 0) << c.what << ", given up";
    }
}

}  // namespace
