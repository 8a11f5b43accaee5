// The program `quorvane`: everything is in the application shell. Its test
// build (quorvane-textcheck) also writes each text that did not fit its box
// to the file QV_TEXT_CHECK_LOG names.
#include "app.h"

#ifdef N_GUI_TEXT_CHECK
#include "n_gui_text.h"

#include <cstdio>
#include <cstdlib>
#endif

int main(int argc, char **argv) {
#ifdef N_GUI_TEXT_CHECK
    FILE *log = nullptr;
    if (const char *path = std::getenv("QV_TEXT_CHECK_LOG"); path && *path) log = std::fopen(path, "a");
    n_gui_text_check_log(log);
    const int r = quorvane_main(argc, argv);
    if (const uint64_t n = n_gui_text_check_faults())
        std::fprintf(stderr, "quorvane-textcheck: %llu texts drawn past their boxes\n", static_cast<unsigned long long>(n));
    n_gui_text_check_log(nullptr);
    if (log) std::fclose(log);
    return r;
#else
    return quorvane_main(argc, argv);
#endif
}
