// The program with its markdown self-test run over a broken text engine, to
// see the program itself end with status 1 and say why:
//   selftest_md_child FAULT PROGRAM-ARGS...
// FAULT names one of selftest_md_faults.h; the rest is the program's own
// command line, run by quorvane_main as the program runs it. Started by
// test_app_threads_x11.
#include "app.h"
#include "selftest_md_faults.h"

#include <cstdio>
#include <vector>

namespace {

md_selftest_engine g_engine;
bool g_broken = false;

}  // namespace

extern "C" const md_selftest_engine *quorvane_selftest_md_broken_engine() { return g_broken ? &g_engine : nullptr; }

int main(int argc, char **argv) {
    const qvselftest::Fault *fault = argc >= 2 ? qvselftest::fault_named(argv[1]) : nullptr;
    if (!fault) {
        std::fputs("usage: selftest_md_child FAULT PROGRAM-ARGS...\n", stderr);
        return 2;
    }
    g_engine = qvselftest::broken_engine(*fault);
    g_broken = true;
    std::vector<char *> args{argv[0]};
    for (int i = 2; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    return quorvane_main(argc - 1, args.data());
}
