// Files and pictures between two people through the desktop program: the
// project's server and two `quorvane` processes on this suite's own X server
// (with openbox), all started here and stopped by pid. Alice attaches three
// files through the real native file dialog, typing each path and Enter;
// bob sees a picture inline, a file card and a card for a picture over
// 8 MiB, downloads the file twice (the second beside the first), opens it
// with the desktop's opener (a recording script first on his search path:
// the copy saved first is what it opens),
// looks at the picture in the viewer and comes back with Escape. Closing a
// window while a download runs, or while the dialog is open, ends the
// program with status 0 and leaves no partial file under a download's name.
#include "e2e_x11_support.h"

#include "app_media.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

auto *xs = qvgui::use_x_server(true);
using namespace qve2e;

struct Media : TwoPeople {
    qvtest::TempDir files;  // what alice sends, and bob's recording opener
    std::string opener_log() const { return files.file("opened"); }
    std::string downloads() const { return bob.dir.file("data") + "/downloads"; }

    // The zombies among PID's children.
    static std::string zombies(pid_t pid) {
        std::string out;
        qvtest::run_command("ps -o stat=,args= --ppid " + std::to_string(pid) + " | grep '^Z' || true", &out);
        return out;
    }
    // The downloads folder's names.
    std::vector<std::string> saved() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(downloads(), ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Media, PicturesAndFilesReachBobWhoDownloadsOpensAndViewsThem) {
    Map map;
    ASSERT_TRUE(map.ok());
    // what alice sends: a 1000x500 picture, 3 MiB of bytes, a picture padded past 8 MiB
    const std::string pic = files.file("wide.png"), bin = files.file("report.bin"), big = files.file("huge.png");
    // flat colours: how a scaled picture is filtered moves only its edges
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 xc:'#2060c0' -fill '#c04020' -draw 'rectangle 0,250 999,499' -fill white "
                                  "-draw 'circle 500,250 500,120' png:'" + pic + "'"),
              0);
    ASSERT_EQ(qvtest::run_command("head -c 3145728 /dev/urandom > '" + bin + "'"), 0);
    ASSERT_EQ(qvtest::run_command("convert -size 64x64 xc:green png:'" + big + "' && head -c $((8388609 - $(stat -c %s '" + big +
                                  "'))) /dev/zero >> '" + big + "'"),
              0);
    // bob's opener: records its arguments, one a line, and ends
    const std::string bin_dir = files.file("bin");
    std::filesystem::create_directory(bin_dir);
    qvtest::write_file(bin_dir + "/xdg-open", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                  opener_log() + ".tmp'\nmv '" + opener_log() + ".tmp' '" + opener_log() + "'\n");
    std::filesystem::permissions(bin_dir + "/xdg-open", std::filesystem::perms::owner_all);
    const char *path = std::getenv("PATH");
    start(alice, 0);
    start(bob, W + 20, {"PATH=" + bin_dir + ":" + (path ? path : "/usr/bin:/bin")});
    sign_up(map, alice);
    sign_up(map, bob);

    // alice starts the chat with bob by name
    int x, y;
    map.centre(map.r->roster.area, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_EQ(act(alice, "type --delay 20 'bob'"), 0);
    ASSERT_EQ(act(alice, "key Return"), 0);
    ASSERT_TRUE(until_drawn(alice, "attach"));

    // the picture first; her own bubble shows it once it went
    ASSERT_TRUE(attach(alice, pic));
    ASSERT_TRUE(until_drawn(alice, "wide.png"));
    // bob opens the chat from his list
    ASSERT_TRUE(click_mark(bob, "alice"));
    ASSERT_TRUE(until_drawn(bob, "wide.png"));
    ASSERT_TRUE(attach(alice, bin));
    ASSERT_TRUE(until_drawn(bob, "Download"));
    ASSERT_TRUE(attach(alice, big));
    ASSERT_TRUE(until_drawn(bob, "View"));
    // bob's window: the picture inline, the file's card with its size, the
    // large picture's card; each pointer at rest first, so that no row
    // shows its buttons
    const float m = map.m(), top = map.band_top(), bot = map.band_bot();
    for (const Person *p : {&alice, &bob}) ASSERT_EQ(rest(*p), 0);
    // (no row's buttons: the window's colour beside the cards, all of it)
    const float beside = 16 * m + 0.66f * (W - 32 * m) + 4;
    const auto bare = [&](ALLEGRO_BITMAP *b, float x0, float x1) {
        const int w = static_cast<int>(x1) - static_cast<int>(x0), h = static_cast<int>(bot) - static_cast<int>(top);
        return count(b, UI_COL_WINDOW, x0, top, x1, bot) == w * h;
    };
    ASSERT_TRUE(seen(
        bob, "e2e-media-bob-chat.png", [&] { return drew(bob, "Save") && drew(bob, "Open") && drew(bob, "Vanish: off"); },
        [&](ALLEGRO_BITMAP *b) { return count(b, UI_COL_PANEL, 16 * m, top, 0.66f * W, bot) > 2000 && bare(b, beside, W - 16 * m); }));
    EXPECT_TRUE(qvgui::matches_golden("e2e-media-bob-chat.png", 900));
    // alice's cards once bob has read them and her "Attachment sent." has
    // passed, which moves the list up under her pointer: it goes back to rest
    ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::read_file(alice.marks()).find("notice: ") == std::string::npos; }, 120000));
    ASSERT_EQ(rest(alice), 0);
    ASSERT_TRUE(seen(
        alice, "e2e-media-alice-chat.png",
        [&] {
            return drew(alice, "View") && drew(alice, "wide.png") && drew(alice, "Vanish: off") &&
                   ends_with(mark_from(alice, "wide.png — "), "· Read") && ends_with(mark_from(alice, "report.bin — "), "· Read") &&
                   ends_with(mark_from(alice, "huge.png — "), "· Read") &&
                   qvtest::read_file(alice.marks()).find("notice: ") == std::string::npos;
        },
        [&](ALLEGRO_BITMAP *b) { return bare(b, 16 * m, W - beside); }))
        << qvtest::read_file(alice.marks());
    EXPECT_TRUE(qvgui::matches_golden("e2e-media-alice-chat.png", 900));

    // two downloads of the file: the second beside the first, both whole
    const std::string sent = qvtest::read_file(bin);
    // The second click waits for bob's program to take the first one's end
    // as well as for the file: a click before it is refused as busy.
    ASSERT_TRUE(click_mark(bob, "Download"));
    ASSERT_TRUE(qvgui::x_wait([&] {
        return qvtest::read_file(downloads() + "/report.bin") == sent &&
               qvtest::read_file(bob.marks()).find("notice: Saved to ") != std::string::npos;
    }, 120000)) << qvtest::read_file(bob.marks()) << qvtest::read_file(bob.dir.file("err.log"));
    ASSERT_TRUE(click_mark(bob, "Download"));
    // the file whole, and bob's program done with the transfer: an Open
    // clicked while the pump has not yet taken its end is refused as busy
    ASSERT_TRUE(qvgui::x_wait([&] {
        return qvtest::read_file(downloads() + "/report (2).bin") == sent &&
               qvtest::read_file(bob.marks()).find("notice: Saved to ") != std::string::npos;
    }, 120000)) << qvtest::read_file(bob.marks());
    EXPECT_EQ(qvtest::read_file(downloads() + "/report.bin"), sent) << "the first download was overwritten";

    // Open: the copy saved first, the same bytes, handed to the opener with
    // the path alone and not saved once more
    ASSERT_TRUE(click_mark(bob, "Open"));
    ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::exists(opener_log()); }, 120000)) << qvtest::read_file(bob.dir.file("err.log"));
    EXPECT_EQ(qvtest::read_file(opener_log()), bin_dir + "/xdg-open\n" + downloads() + "/report.bin\n");
    EXPECT_EQ(saved(), (std::vector<std::string>{"report (2).bin", "report.bin"}));
    // the opener is bob's program's child, reaped on its next tick once it ended
    EXPECT_TRUE(qvgui::x_wait([&] { return zombies(bob.program->pid).empty(); }, 60000))
        << "the opener's process was left to bob's program: " << zombies(bob.program->pid);

    // the picture in the viewer, and back with Escape
    ASSERT_TRUE(click_mark(bob, "wide.png"));
    ASSERT_TRUE(until_drawn(bob, "picture"));
    // The full picture, and no status left over its loading.
    ASSERT_TRUE(seen(
        bob, "e2e-media-bob-viewer.png",
        [&] { return drew(bob, "picture") && qvtest::read_file(bob.marks()).find("notice: ") == std::string::npos; },
        [](ALLEGRO_BITMAP *) { return true; }))
        << qvtest::read_file(bob.marks());
    EXPECT_TRUE(qvgui::matches_golden("e2e-media-bob-viewer.png", 900));
    ASSERT_EQ(act(bob, "key Escape"), 0);
    ASSERT_TRUE(until_drawn(bob, "Download"));

    // bob saves the large picture and closes his window while it comes: the
    // program ends with 0, and the picture's name holds all of it or nothing
    ASSERT_TRUE(click_mark(bob, "Save"));
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", bob.win);
    ASSERT_EQ(qvgui::x_run(std::string("wmctrl -i -c ") + id), 0);
    ASSERT_TRUE(bob.program->wait_exit(120000)) << qvtest::read_file(bob.dir.file("err.log"));
    EXPECT_TRUE(WIFEXITED(bob.program->status) && WEXITSTATUS(bob.program->status) == 0) << bob.program->status;
    const std::vector<std::string> names = saved();
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(n == "report.bin" || n == "report (2).bin" || n == "huge.png") << "a stray file";
    }
    if (std::find(names.begin(), names.end(), "huge.png") != names.end()) {
        EXPECT_EQ(std::filesystem::file_size(downloads() + "/huge.png"), QV_IMG_INLINE_MAX + 1) << "a partial file under the name";
    }

    // alice closes her window with the file dialog open: 0 as well
    ASSERT_TRUE(click_mark(alice, "attach"));
    ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable(kFileDialog); }, 120000));
    std::snprintf(id, sizeof id, "0x%lx", alice.win);
    ASSERT_EQ(qvgui::x_run(std::string("wmctrl -i -c ") + id), 0);
    ASSERT_TRUE(alice.program->wait_exit(120000)) << qvtest::read_file(alice.dir.file("err.log"));
    EXPECT_TRUE(WIFEXITED(alice.program->status) && WEXITSTATUS(alice.program->status) == 0) << alice.program->status;
    EXPECT_TRUE(qvgui::x_wait([] { return qvgui::x_window_by_name(kFileDialog) == 0; }, 60000)) << "the dialog outlived the program";
}

}  // namespace
