// What erin's program, a process the test starts on a private X server,
// shows of what dana sends, dana a signed-in record in this process: a
// sticker as the program draws it, kept as a golden picture (dana's
// messages carry a fixed time, the engine's test seam, so the picture shows
// the same day and times every run; the server publishes the sticker pack
// the build made); and a file opened from its card with "Open", clicked
// through the X server: what the desktop's opener did is said (none
// installed, an exit status, opened), and the copy saved once is opened
// again rather than saved once more.
#include "app_support.h"
#include "app_x11_support.h"
#include "chat_seed_support.h"
#include "engine_clock.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"

#include "screen_roster.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

auto *xs = qvgui::use_x_server(true);

constexpr int kW = 640, kH = 560;
constexpr uint64_t kSentAt = 1772616600000;  // 2026-03-04 09:30 UTC: neither today nor yesterday

// Dana and erin as the app suites' pair has them, dana's record signed in
// here; erin's folder holds her copy, which her program signs in on.
struct ErinOnX : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    chatseed::Pair pair;
    qvapp::Person &erin = pair.erin;

    quorvane_app *d() { return pair.d(); }
    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        pair.s.before_sign_in = [](qvtest::ServerProc &server) { return chatseed::publish_stickers(server, QV_PACK_DIR); };
        ASSERT_TRUE(pair.s.start()) << d()->status;
        quorvane_engine_set_stamp(kSentAt);
    }
    void TearDown() override { quorvane_engine_set_stamp(0); }
    template <class F> bool until(F pred) { return pair.s.until(pred); }
    // Erin's program signed in, its list shown, with the environment's NAME
    // set to VALUE alone.
    void start_erin(const std::string &name, const std::string &value) {
        const std::vector<unsigned long> before = qvgui::x_windows_named("Quorvane");
        erin.program = std::make_unique<qvapp::Program>(
            std::vector<std::string>{"--data", erin.dir.file("data"), "--host", "127.0.0.1:" + pair.s.port, "--user", "erin",
                                     "--pass", qvapp::kPassword, "--autoconnect", "--theme", "1", "--winsize",
                                     std::to_string(kW) + "x" + std::to_string(kH)},
            erin.dir.file("err.log"), erin.dir.path, std::vector<std::string>{name}, nullptr,
            std::vector<std::string>{"QV_MARKS_FILE=" + erin.marks(), name + "=" + value});
        ASSERT_GT(erin.program->pid, 0);
        ASSERT_TRUE(qvgui::x_wait([&] {
            for (unsigned long id : qvgui::x_windows_named("Quorvane"))
                if (std::find(before.begin(), before.end(), id) == before.end()) erin.win = id;
            return erin.win != 0 && qvtest::read_file(erin.marks()).find(" +\n") != std::string::npos;
        }, 120000)) << erin.log();
    }
    // Dana starts the chat by erin's name, as the list's field does.
    void dana_starts_chat() {
        render_current(d(), "");  // the list's form, built as it is drawn
        n_gui_textarea_set_text(d()->gui, d()->roster.area, "erin");
        ui_roster_gui_submit(d());
        ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;
    }
};

// Erin's chat with dana: the day of the messages ("Wed 04 Mar"), the
// unknown sticker as a text bubble with its code, and the known one drawn as
// its picture with its time under it.
TEST_F(ErinOnX, AReceivedStickerInTheProgramsWindow) {
    // times shown in one zone whatever the machine's
    start_erin("TZ", "UTC");
    ASSERT_EQ(qvgui::x_run("xdotool windowmove --sync " + std::to_string(erin.win) + " 0 0"), 0);

    // dana starts the chat, and sends a name the pack does not hold, then
    // the pack's "grin"
    dana_starts_chat();
    const std::string pack = qvtest::read_file(std::string(QV_PACK_DIR) + "/stickers/pack");
    const auto version = static_cast<uint32_t>(std::stoul(pack.substr(pack.find("\nversion ") + 9)));
    ASSERT_EQ(quorvane_worker_send_sticker(d()->worker, d()->conv_id, "no_such_sticker", version), 0);
    ASSERT_EQ(quorvane_worker_send_sticker(d()->worker, d()->conv_id, "grin", version), 0);

    // erin opens the chat from her list once it shows there
    int x = 0, y = 0;
    ASSERT_TRUE(until([&] { return qvapp::file_mark_centre(erin.marks(), "dana", &x, &y); })) << erin.log();
    ASSERT_EQ(qvgui::x_run("xdotool mousemove --window " + std::to_string(erin.win) + " " + std::to_string(x) + " " +
                           std::to_string(y) + " click 1"),
              0);
    // the sticker drawn as its picture (the text bubble came before it), and the pointer away from them,
    // in the window's bottom-left corner, where no control or row is
    // (and the header's retention as the server keeps it, as the golden image shows it)
    ASSERT_TRUE(until([&] {
        const std::string marks = qvtest::read_file(erin.marks());
        return marks.find(" grin\n") != std::string::npos && marks.find(" Vanish: off\n") != std::string::npos;
    }))
        << qvtest::read_file(erin.marks()) << erin.log();
    ASSERT_EQ(qvgui::x_run("xdotool mousemove --window " + std::to_string(erin.win) + " 2 " + std::to_string(kH - 2)), 0);
    qvgui::XPicture pic;
    int tries = 0;
    // the window once its frame after the move is on the screen: two grabs alike
    std::vector<uint8_t> last;
    ASSERT_TRUE(qvgui::x_wait([&] {
        if (!pic.grab(erin.win)) return false;
        const bool same = pic.rgb == last && ++tries > 1;
        last = pic.rgb;
        return same;
    }, 120000)) << pic.why;
    ASSERT_TRUE(pic.save("chat-sticker.png"));
    EXPECT_TRUE(qvgui::matches_golden("chat-sticker.png", 300));

    ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(erin.win)), 0);
    ASSERT_TRUE(erin.program->wait_exit(120000));
    EXPECT_TRUE(WIFEXITED(erin.program->status) && WEXITSTATUS(erin.program->status) == 0) << erin.log();
}

// Erin opens dana's file from its card three times, her search path first
// without an opener, then with one that fails, then with one that records
// what it was asked to open: each time the chat says what came of it ("Opened
// with the system app." came with nothing opened), and the file saved the
// first time is what is opened, not saved again ("notes (3).txt" came of
// three clicks). A saved copy whose bytes the user changed is not the file:
// it is saved beside it and that copy opened.
TEST_F(ErinOnX, OpenSaysWhatTheOpenerDidAndOpensTheCopyAlreadySaved) {
    const std::string bin = erin.dir.file("bin"), opened = erin.dir.file("opened");
    const std::string downloads = erin.dir.file("data") + "/downloads";
    fs::create_directory(bin);
    // the search path is the opener's folder alone: no opener of the machine's is found
    start_erin("PATH", bin);
    // dana starts the chat and sends a file
    dana_starts_chat();
    const std::string notes = "Agenda\n1. the release\n2. the party\n";
    ASSERT_EQ(quorvane_worker_send_file(d()->worker, d()->conv_id, reinterpret_cast<const uint8_t *>(notes.data()), notes.size(),
                                        "text/plain", "notes.txt"),
              0);
    auto marks = [&] { return qvtest::read_file(erin.marks()); };
    auto click = [&](const char *label) {
        int x = 0, y = 0;
        EXPECT_TRUE(until([&] { return qvapp::file_mark_centre(erin.marks(), label, &x, &y); })) << marks() << erin.log();
        EXPECT_EQ(qvgui::x_run("xdotool mousemove --window " + std::to_string(erin.win) + " " + std::to_string(x) + " " +
                               std::to_string(y) + " click 1"),
                  0);
    };
    auto says = [&](const std::string &notice) {
        const bool said = until([&] { return marks().find("notice: " + notice) != std::string::npos; });
        EXPECT_TRUE(said) << notice << "\n" << marks() << erin.log();
        return said;
    };
    auto saved = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(downloads, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto opener = [&](const std::string &body) {
        qvtest::write_file(bin + "/xdg-open.new", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin + "/xdg-open.new", fs::perms::owner_all);
        fs::rename(bin + "/xdg-open.new", bin + "/xdg-open");
    };
    click("dana");

    // no opener: said so, the file saved
    click("Open");
    ASSERT_TRUE(says("Not opened: xdg-open is not installed."));
    EXPECT_EQ(saved(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(qvtest::read_file(downloads + "/notes.txt"), notes);

    // an opener that fails: its exit status, and nothing saved again
    opener("exit 4");
    click("Open");
    ASSERT_TRUE(says("Not opened: xdg-open ended with status 4."));
    EXPECT_EQ(saved(), std::vector<std::string>{"notes.txt"});

    // one that records what it is asked to open: the copy saved at first
    opener("printf '%s\\n' \"$@\" > '" + opened + ".tmp'; exec /bin/mv '" + opened + ".tmp' '" + opened + "'");
    click("Open");
    ASSERT_TRUE(says("Opened with the system app."));
    EXPECT_EQ(qvtest::read_file(opened), downloads + "/notes.txt\n");
    EXPECT_EQ(saved(), std::vector<std::string>{"notes.txt"});

    // the saved copy changed by its user is not dana's file any more
    qvtest::write_file(downloads + "/notes.txt", "my own notes");
    fs::remove(opened);
    click("Open");
    ASSERT_TRUE(until([&] { return qvtest::exists(opened); })) << marks() << erin.log();
    EXPECT_EQ(qvtest::read_file(opened), downloads + "/notes (2).txt\n");
    EXPECT_EQ(qvtest::read_file(downloads + "/notes (2).txt"), notes);
    EXPECT_EQ(qvtest::read_file(downloads + "/notes.txt"), "my own notes");

    EXPECT_TRUE(says("Opened with the system app."));
    // each opener is reaped by the program on its next tick once it ended
    std::string zombies;
    EXPECT_TRUE(until([&] {
        zombies.clear();
        qvtest::run_command("ps -o stat=,args= --ppid " + std::to_string(erin.program->pid) + " | grep '^Z' || true", &zombies);
        return zombies.empty();
    })) << "an opener was left to erin's program: " << zombies;
    ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(erin.win)), 0);
    ASSERT_TRUE(erin.program->wait_exit(120000));
    EXPECT_TRUE(WIFEXITED(erin.program->status) && WEXITSTATUS(erin.program->status) == 0) << erin.log();
}

}  // namespace
