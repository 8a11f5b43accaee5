// A bench binary whose one case never ends, for the watchdog's own test in
// test_n_gui_x11: the binary must end itself, its servers with it, and say
// where its threads waited.
#include "gui_bench.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

qvgui::XServer *const x_server = qvgui::use_x_server(true);

// Its name is what the test looks for in the printed stacks.
[[gnu::noinline]] void x_hang_waits_here_for_ever() {
    for (;;) pause();
}

TEST(XHang, NeverEnds) { x_hang_waits_here_for_ever(); }

}  // namespace
