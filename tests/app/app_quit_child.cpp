// The program's own start-up, run and end (quorvane_app_init, app_run,
// app_end, as quorvane_main calls them) with one step the program gives its
// user no control for: its file dialog opened as the window comes up. The
// user then quits through X. Started by test_app_threads_x11.
//   app_quit_child MARKER --dialog|--no-dialog PROGRAM-ARGS...
// MARKER is written by an exit hook registered before the library's, so it
// runs after the library's shutdown: present, the exit hooks ran to their
// end; absent, the process ended without them.
#include "app.h"

#include "n_log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *marker = nullptr;

void mark_exit_hooks() {
    if (FILE *f = std::fopen(marker, "w")) {
        std::fputs("exit hooks ran\n", f);
        std::fclose(f);
    }
}

void picked(quorvane_app *, const char *) { std::fputs("app_quit_child: a path was picked\n", stderr); }

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[2], "--dialog") != 0 && std::strcmp(argv[2], "--no-dialog") != 0)) {
        std::fputs("usage: app_quit_child MARKER --dialog|--no-dialog PROGRAM-ARGS...\n", stderr);
        return 2;
    }
    marker = argv[1];
    const bool dialog = std::strcmp(argv[2], "--dialog") == 0;
    if (std::atexit(mark_exit_hooks) != 0) return 2;
    // the program's name, then its own arguments
    std::vector<char *> args{argv[0]};
    for (int i = 3; i < argc; i++) args.push_back(argv[i]);

    set_log_level(LOG_INFO);
    std::signal(SIGPIPE, SIG_IGN);
    quorvane_options opt;
    quorvane_options_parse(static_cast<int>(args.size()), args.data(), &opt);
    auto *app = static_cast<quorvane_app *>(std::calloc(1, sizeof(quorvane_app)));
    if (!app) return 1;
    if (quorvane_app_init(app, &opt) != 0) return app_end(app, 1);
    if (dialog) {
        app_pick_file(app, "Choose a test file", picked);
        if (!app->dlg_job) std::fprintf(stderr, "app_quit_child: no dialog: %s\n", app->status);
    }
    app_run(app);
    return app_end(app, 0);
}
