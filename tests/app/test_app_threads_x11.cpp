// The program's native file dialog in a real X server with openbox: a
// second dialog is not opened beside the first, and the program shuts down
// with a dialog still open without waiting for it or freeing what its
// thread uses (the dialog then still closes with Escape and calls nothing);
// the library's own shutdown, begun with the dialog open, holds until the
// dialog has closed; a user quitting with the dialog open ends the process
// at once. The add-ons that start at their first use. Also the program's
// markdown self-test on a display, by its exit status: passing with the
// installed fonts and emoji pack, passing without a pack (the emoji case
// skipped, and said), and failing with status 1 when the program is built
// with a broken text engine (selftest_md_child).
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"

#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_native_dialog.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>

namespace qvapp {
const char *program_path();    // the built `quorvane`, from a generated file
const char *quit_child_path();  // app_quit_child.cpp's program, likewise
const char *selftest_md_child_path();  // selftest_md_child.cpp's program, likewise
}

namespace {

auto *xs = qvgui::use_x_server(true);

const char *const kTitle = "Choose a test file";

struct Picked {
    int calls = 0;
    std::string path;
} picked;  // in the child that shows the dialog

void remember(quorvane_app *, const char *path) {
    picked.calls++;
    picked.path = path;
}

// One program in a child process of its own: the dialog's toolkit keeps a
// connection to the X server for the process's life and ends the process
// when the server goes, so the process that shows dialogs ends first.
// BODY returns what went wrong, "" when nothing did.
struct DialogRun {
    qvtest::TempDir dir;
    quorvane_app *app = nullptr;
    std::string fails;
    bool need(bool ok, const std::string &what) {
        if (!ok) fails += what + "; ";
        return ok;
    }
    template <class F> bool pump_until(F pred, double seconds = 60) { return qvapp::loop_until(app, pred, seconds); }
    int xdo(const std::string &args) { return qvgui::x_run("xdotool " + args); }
    // The dialog's window, once shown and given the keyboard; 0 when it never came.
    unsigned long dialog_window() {
        if (!pump_until([] { return qvgui::x_viewable(kTitle); })) return 0;
        const unsigned long win = qvgui::x_window_by_name(kTitle);
        if (win && xdo("windowactivate --sync " + std::to_string(win)) != 0) return 0;
        return win;
    }
    template <class F> std::string run(F body) {
        return qvtest::report_from_child([&] {
            auto owned = std::make_unique<quorvane_app>();
            app = owned.get();
            if (qvapp::start_program(app, {"--data", dir.file("data")}) != 0) return std::string("no start");
            if (need(pump_until([] { return qvgui::x_viewable("Quorvane"); }), "no window")) body();
            app_shutdown(app);
            // the dialog's thread ends with its window; the library's
            // shutdown would hold for a dialog still open, so the child then
            // reports without it
            if (!need(qvgui::x_wait([] { return qvgui::x_window_by_name(kTitle) == 0; }, 60000),
                      "a dialog outlived the case"))
                return fails;
            al_uninstall_system();
            return fails;
        });
    }
};

TEST(AppDialog, OneDialogAtATimeAndShutdownNeitherWaitsForItNorFreesIt) {
    QV_NEED_X();
    DialogRun r;
    EXPECT_EQ(r.run([&] {
        quorvane_app *a = r.app;
        app_pick_file(a, kTitle, remember);
        app_dialog_job *job = a->dlg_job;
        if (!r.need(job != nullptr && r.dialog_window() != 0, std::string("no dialog: ") + a->status)) return;
        app_pick_file(a, kTitle, remember);
        r.need(a->dlg_job == job, "a second dialog beside the first");
        std::string names;
        qvgui::x_run("xdotool search --name '^" + std::string(kTitle) + "$' | wc -l", &names);
        r.need(names == "1\n", "dialog windows: " + names);
        // the program's exit asks this whether it must end without the exit hooks
        r.need(app_threads_dialogs_left_open() == 0, "a dialog the program holds counted as let go");
        app_shutdown(a);
        r.need(a->dlg_job == nullptr, "the job stayed after shutdown");
        r.need(app_threads_dialogs_left_open() == 1, "the dialog let go of open is not counted");
        // the dialog is still there and still answers; closing it ends its thread
        const unsigned long win = qvgui::x_window_by_name(kTitle);
        r.need(win != 0, "the dialog went with the program");
        r.need(r.xdo("windowactivate --sync " + std::to_string(win) + " key Escape") == 0, "xdotool");
        r.need(qvgui::x_wait([] { return app_threads_dialogs_left_open() == 0; }, 60000),
               "the dialog closed and is still counted");
        r.need(picked.calls == 0, "a dialog closed at shutdown called back");
    }), "");
}

// A dialog closed with Escape calls nothing and lets the next one open; a
// path put into the next one and Enter reach the callback once.
TEST(AppDialog, ACancelledDialogCallsNothingAndTheNextOneOpens) {
    QV_NEED_X();
    DialogRun r;
    const std::string file = r.dir.file("picked.txt");
    qvtest::write_file(file, "x");
    EXPECT_EQ(r.run([&] {
        quorvane_app *a = r.app;
        app_pick_file(a, kTitle, remember);
        unsigned long win = r.dialog_window();
        if (!r.need(win != 0, std::string("no dialog: ") + a->status)) return;
        r.need(r.xdo("windowactivate --sync " + std::to_string(win) + " key Escape") == 0, "xdotool");
        r.need(r.pump_until([&] { return a->dlg_job == nullptr; }), "the dialog's slot stayed busy after it closed");
        r.need(picked.calls == 0, "a cancelled dialog called back");
        r.need(r.pump_until([] { return qvgui::x_window_by_name(kTitle) == 0; }), "the dialog stayed");
        app_pick_file(a, kTitle, remember);
        win = r.dialog_window();
        if (!r.need(win != 0, "no second dialog after the first closed")) return;
        r.need(qvapp::pick_in_file_dialog(kTitle, file), "the dialog never took the path");
        r.need(r.pump_until([&] { return a->dlg_job == nullptr; }), "the picked file never came");
        r.need(picked.calls == 1 && picked.path == file, "called " + std::to_string(picked.calls) + " times with " + picked.path);
    }), "");
}

// Calls `fn` when the library's shutdown gets to it: a queue holding one
// event, whose destructor calls `fn` as the queue goes. The library destroys
// its objects newest first, so a hook made before the dialog runs after the
// dialog is gone and one made after it runs before.
struct ShutdownHook {
    ALLEGRO_EVENT_QUEUE *queue = nullptr;
    ALLEGRO_EVENT_SOURCE src{};
    std::function<void()> fn;
    bool fired = false;
    static void dropped(ALLEGRO_USER_EVENT *ev) {
        auto *self = reinterpret_cast<ShutdownHook *>(ev->data1);
        self->fired = true;
        self->fn();
    }
    bool arm(std::function<void()> f) {
        fn = std::move(f);
        queue = al_create_event_queue();
        if (!queue) return false;
        al_init_user_event_source(&src);
        al_register_event_source(queue, &src);
        ALLEGRO_EVENT ev{};
        ev.user.type = ALLEGRO_GET_EVENT_TYPE('T', 'h', 'o', 'k');
        ev.user.data1 = reinterpret_cast<intptr_t>(this);
        return al_emit_user_event(&src, &ev, dropped);
    }
    // a case that ended before the shutdown takes its hook back unfired
    ~ShutdownHook() {
        if (!queue) return;
        if (!fired) {
            fn = [] {};
            al_destroy_event_queue(queue);
        }
        al_destroy_user_event_source(&src);
    }
};

// The library's own shutdown (the program's exit hook) begins with the
// dialog still open, and a thread closes it with Escape meanwhile: the
// shutdown holds until the dialog's thread is done with the dialog and
// frees it only then, instead of freeing it under the thread and the
// toolkit (whose own destroy afterwards ended the process) or racing the
// thread's destroy of it. `pressing` is set before the first key goes: a
// dialog freed while it was still 0, or while its thread still counted it
// open, was freed open. (Whether its window still shows on the X server
// then is the dialog toolkit's timing: the window goes after the dialog's
// answer, on the toolkit's own thread.)
TEST(AppDialog, TheLibrarysShutdownHoldsForADialogClosedWhileItRuns) {
    QV_NEED_X();
    DialogRun r;
    EXPECT_EQ(r.run([&] {
        quorvane_app *a = r.app;
        std::atomic<int> began{0}, pressing{0}, closed{0}, pressing_when_freed{-1}, open_when_freed{-1};
        std::thread closer;
        ShutdownHook after_dialog, before_dialog;
        if (!r.need(after_dialog.arm([&] {
                pressing_when_freed = pressing.load();
                open_when_freed = app_threads_dialogs_left_open();
            }),
                    "no queue"))
            return;
        app_pick_file(a, kTitle, remember);
        if (!r.need(a->dlg_job != nullptr && r.dialog_window() != 0, std::string("no dialog: ") + a->status)) return;
        app_shutdown(a);
        r.need(qvgui::x_viewable(kTitle), "the dialog went with the program");
        const bool armed = before_dialog.arm([&] {
            began = 1;
            closer = std::thread([&] {
                closed = qvgui::x_wait(
                    [&] {
                        const unsigned long win = qvgui::x_window_by_name(kTitle);
                        if (!win || !qvgui::x_viewable(kTitle)) return true;
                        pressing = 1;
                        qvgui::x_run("xdotool windowactivate --sync " + std::to_string(win) + " key Escape");
                        return !qvgui::x_viewable(kTitle);
                    },
                    120000);
                // The shutdown holds until the dialog closes: a dialog that
                // never does would hold this child for ever, so it ends here.
                if (!closed) {
                    std::fprintf(stderr, "the dialog never closed\n");
                    std::_Exit(3);
                }
            });
        });
        r.need(armed, "no queue");
        al_uninstall_system();
        if (closer.joinable()) closer.join();
        r.need(began == 1 && pressing_when_freed != -1, "the library's shutdown dropped no event");
        r.need(pressing_when_freed == 1 && open_when_freed == 0,
               "the library freed the dialog while it was still open (pressing " + std::to_string(pressing_when_freed) +
                   ", open " + std::to_string(open_when_freed) + ")");
        r.need(closed == 1, "the dialog never closed");
        r.need(picked.calls == 0, "a dialog closed at shutdown called back");
    }), "");
}

// The user quits, by the window manager closing the window or by Escape on
// the login form, with the file dialog open or without one: the process ends
// with status 0 within a generous limit and its windows go with it. With
// the dialog open it ends without its exit hooks, whose library shutdown
// would hold it until the user closed the dialog; without one the hooks run
// to their end. The program has no control that opens the dialog, so
// app_quit_child (the program's start-up, run and end) opens it as it
// starts; the built program itself is quit without one.
TEST(AppQuit, TheProcessEndsWhetherOrNotADialogIsOpen) {
    QV_NEED_X();
    struct Row {
        const char *name;
        bool child, dialog, escape;
    };
    const Row rows[] = {
        {"dialog open, closed by the window manager", true, true, false},
        {"dialog open, Escape", true, true, true},
        {"no dialog, closed by the window manager", true, false, false},
        {"no dialog, Escape", true, false, true},
        {"the built program, closed by the window manager", false, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir dir;
        const std::string marker = dir.file("exit-hooks"), log = dir.file("err.log");
        const auto err = [&] { return qvtest::read_file(log); };
        std::vector<std::string> args{"--data", dir.file("data")};
        if (row.child) args.insert(args.begin(), {marker, row.dialog ? "--dialog" : "--no-dialog"});
        qvapp::Program p(args, log, "", {}, row.child ? qvapp::quit_child_path() : nullptr);
        ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable("Quorvane"); }, 120000)) << err();
        if (row.dialog) {
            ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable(kTitle); }, 120000)) << err();
        }
        const unsigned long win = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win, 0u);
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", win);
        const std::string quit = row.escape ? "xdotool windowactivate --sync " + std::to_string(win) + " key Escape"
                                            : std::string("wmctrl -i -c ") + id;
        ASSERT_EQ(qvgui::x_run(quit), 0);
        ASSERT_TRUE(p.wait_exit(120000)) << "the process stayed after the user quit: " << err();
        ASSERT_TRUE(WIFEXITED(p.status)) << err();
        EXPECT_EQ(WEXITSTATUS(p.status), 0) << err();
        EXPECT_TRUE(qvgui::x_wait(
            [] { return qvgui::x_window_by_name(kTitle) == 0 && qvgui::x_window_by_name("Quorvane") == 0; }, 60000))
            << "a window outlived the process";
        if (row.child) {
            EXPECT_EQ(qvtest::exists(marker), !row.dialog) << "exit hooks run: " << qvtest::exists(marker);
        }
    }
}

// The add-ons a program may never use start at their first use, not with the
// program (GTK for the file dialog, the sound server for audio), and audio
// goes with the program. Whether a sound device answers depends on the
// machine: the first use then reports what the add-on says, once.
TEST(AppAddOns, DialogsAndAudioStartAtTheirFirstUse) {
    QV_NEED_X();
    DialogRun r;
    EXPECT_EQ(r.run([&] {
        quorvane_app *a = r.app;
        r.need(!al_is_native_dialog_addon_initialized(), "the dialog add-on started with the program");
        r.need(!al_is_audio_installed() && !a->audio_installed && !a->audio_tried, "audio started with the program");
        const int ready = app_audio_ready(a);
        r.need(ready == (al_is_audio_installed() ? 1 : 0), "the answer is not the add-on's state");
        r.need(!ready || al_get_default_mixer() != nullptr, "installed without its samples reserved");
        r.need(app_audio_ready(a) == ready && a->audio_tried, "a second use answered otherwise");
        std::printf("audio on this machine: %s\n", ready ? "installed" : "unavailable");
        std::fflush(stdout);  // the child ends without flushing
        app_shutdown(a);
        r.need(!al_is_audio_installed() && !a->audio_installed, "audio outlived the program");
    }), "");
}

// The self-test's run of a program: its exit status and standard error.
struct SelfTestRun {
    int status = -1;
    std::string log;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

SelfTestRun run_selftest(const qvtest::TempDir &dir, const char *binary, std::vector<std::string> args = {"--selftest-md"},
                         const std::string &cwd = "") {
    SelfTestRun r;
    const std::string log = dir.file("selftest.log");
    qvapp::Program p(args, log, cwd, {}, binary);
    EXPECT_TRUE(p.wait_exit(120000)) << qvtest::read_file(log);
    r.status = p.status;
    r.log = qvtest::read_file(log);
    return r;
}

TEST(AppSelfTest, TheProgramsMarkdownSelfTestPassesOnADisplay) {
    QV_NEED_X();
    qvtest::TempDir dir;
    const SelfTestRun r = run_selftest(dir, nullptr);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.log;
    EXPECT_NE(r.log.find("selftest-md: PASS (0 failures)"), std::string::npos) << r.log;
    // the pack installed beside the program was found: every case ran
    EXPECT_EQ(r.log.find("SKIPPED"), std::string::npos) << r.log;
}

// The program installed without its emoji pack (a copy of it alone, in a
// directory with no DATA/ either): the emoji case is skipped with its line
// on standard error, and the run still passes.
TEST(AppSelfTest, WithoutAnEmojiPackTheSelfTestSkipsThatCaseAndPasses) {
    QV_NEED_X();
    qvtest::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("bin"));
    const std::string copy = dir.file("bin/quorvane");
    fs::copy_file(qvapp::program_path(), copy);
    const SelfTestRun r = run_selftest(dir, copy.c_str(), {"--selftest-md"}, dir.path);
    EXPECT_TRUE(r.exited(0)) << r.status << "\n" << r.log;
    EXPECT_NE(r.log.find("selftest-md: no emoji pack (run from the source tree), emoji case SKIPPED\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("selftest-md: PASS (0 failures)"), std::string::npos) << r.log;
}

// The program over a text engine broken on purpose ends with status 1,
// naming each failed case once and counting them: one, then several.
TEST(AppSelfTest, ABrokenTextEngineEndsTheProgramWithStatusOne) {
    QV_NEED_X();
    const struct {
        const char *fault;
        std::vector<std::string> fails;
        const char *summary;
    } rows[] = {
        {"typing_beside_selection", {"composer: typing replaces the selection"}, "selftest-md: FAIL (1 failure)\n"},
        {"count_as_typed",
         {"markdown count excludes the ** markers", "list count excludes the bullets"},
         "selftest-md: FAIL (2 failures)\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        qvtest::TempDir dir;
        const SelfTestRun r = run_selftest(dir, qvapp::selftest_md_child_path(), {row.fault, "--selftest-md"});
        EXPECT_TRUE(r.exited(1)) << r.status << "\n" << r.log;
        for (const std::string &m : row.fails) {
            const std::string line = "selftest-md FAIL: " + m + "\n";
            const size_t at = r.log.find(line);
            EXPECT_NE(at, std::string::npos) << r.log;
            EXPECT_EQ(r.log.find(line, at + 1), std::string::npos) << "said twice: " << m;
        }
        EXPECT_NE(r.log.find(row.summary), std::string::npos) << r.log;
    }
}

// Started where no X display is named, the program says so and how to go on,
// and ends with a failure instead of only "initialisation failed".
TEST(AppStart, WithoutADisplayItSaysHowToGoOn) {
    qvtest::TempDir dir;
    std::string out;
    const int rc = qvtest::run_command("env -u DISPLAY '" + std::string(qvapp::program_path()) + "' --data '" + dir.file("data") +
                                           "' 2>&1",
                                       &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("no X display (DISPLAY is not set)"), std::string::npos) << out;
    EXPECT_NE(out.find("scripts/run.sh --virtual-display"), std::string::npos) << out;
}

}  // namespace
