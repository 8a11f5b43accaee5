// A new user's recovery key through the desktop program: the project's
// server and `quorvane` processes on this suite's own X server (with
// openbox), started here and stopped by pid. The account is made on the
// login form with X input; each later start signs in by its options on the
// same data folder, and the window is closed through the window manager, as
// a user quits. What each window offers is read from the labels its last
// frame drew (QV_MARKS_FILE).
#include "e2e_x11_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

auto *xs = qvgui::use_x_server(true);
using namespace qve2e;

constexpr char kTitle[] = "Your recovery key";

struct NewUser : TwoPeople {
    // The window closed as a user closes it: the program ends with 0.
    void quit(Person &p) {
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", p.win);
        ASSERT_EQ(qvgui::x_run(std::string("wmctrl -i -c ") + id), 0);
        ASSERT_TRUE(p.program->wait_exit(120000)) << p.log();
        EXPECT_TRUE(WIFEXITED(p.program->status) && WEXITSTATUS(p.program->status) == 0) << p.program->status;
    }
    // P's program again on its data folder, signing in by its options.
    void again(Person &p) {
        start(p, 0, {}, {"--host", "127.0.0.1:" + srv.port, "--user", p.name, "--pass", kPassword, "--autoconnect"});
    }
    // P's window shows the list, and goes on showing it without the key's
    // offer over frames drawn after the sign-in: the offer comes in the
    // first frame of the list, or never. Frames are drawn by moving the
    // pointer; each new frame writes its marks anew (a new inode).
    ::testing::AssertionResult list_stays(const Map &map, Person &p) {
        if (!seen(p, "register-" + p.name + "-list.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }))
            return ::testing::AssertionFailure() << "the list never showed";
        ino_t last = 0;
        int frames = 0, nudge = 0;
        bool offered = false;
        qvgui::x_wait(
            [&] {
                struct stat st {};
                if (::stat(p.marks().c_str(), &st) == 0 && st.st_ino != last) {
                    last = st.st_ino;
                    frames++;
                    offered = offered || drew(p, kTitle);
                }
                (void)qvgui::x_pointer_to(p.win, 2 + (nudge++ & 1), H - 2);
                return offered || frames >= 30;
            },
            120000);
        if (offered) return ::testing::AssertionFailure() << "the key was offered again";
        if (frames < 30) return ::testing::AssertionFailure() << "only " << frames << " frames were drawn";
        return ::testing::AssertionSuccess();
    }
};

// Alice makes her account on the form: its new recovery key is shown at
// once. She quits while it shows, and the next sign-in shows it again; she
// puts it off with "Later", and the next sign-in shows it once more. There
// she copies it, types its last group and says she saved it: the list
// comes, and the sign-in after that goes to the list without the key.
// Registering never showed the key, and a quit while it showed was never
// asked again.
TEST_F(NewUser, TheRecoveryKeyIsOfferedAtEachSignInUntilItIsSaved) {
    Map map;
    ASSERT_TRUE(map.ok());
    start(alice, 0);
    ASSERT_NO_FATAL_FAILURE(sign_up(map, alice, false));
    ASSERT_TRUE(until_drawn(alice, kTitle));
    ASSERT_TRUE(seen(alice, "register-alice-key.png", [&] { return drew(alice, "I have saved it"); }, [](ALLEGRO_BITMAP *) { return true; }));
    ASSERT_NO_FATAL_FAILURE(quit(alice));

    again(alice);
    ASSERT_TRUE(until_drawn(alice, kTitle));
    ASSERT_TRUE(click_mark(alice, "Later"));
    ASSERT_TRUE(seen(alice, "register-alice-later.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));
    ASSERT_NO_FATAL_FAILURE(quit(alice));

    again(alice);
    ASSERT_TRUE(until_drawn(alice, kTitle));
    ASSERT_TRUE(click_mark(alice, "Copy"));
    std::string key;
    ASSERT_TRUE(qvgui::x_wait([&] { return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &key) == 0 && key.size() == 69; },
                              60000))
        << "the clipboard holds \"" << key << "\"";
    ASSERT_TRUE(focus_field(alice, "field: Type its last group to confirm"));
    ASSERT_EQ(act(alice, "type --delay 25 '" + key.substr(key.rfind('-') + 1) + "'"), 0);
    ASSERT_TRUE(click_mark(alice, "I have saved it"));
    ASSERT_TRUE(seen(alice, "register-alice-saved.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));
    ASSERT_NO_FATAL_FAILURE(quit(alice));

    again(alice);
    EXPECT_TRUE(list_stays(map, alice));
}

}  // namespace
