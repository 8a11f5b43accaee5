// Faults a text engine could have, each as the markdown self-test's engine
// table with one call broken the way that fault would break it, and the
// failure messages the self-test must print for it, no more and no fewer.
// Shared by the self-test's suite and by selftest_md_child, the program
// built with a broken engine.
#pragma once

#include "ui_chat_selftest.h"

#include <string>
#include <vector>

namespace qvselftest {

struct Fault {
    const char *name;
    const char *what;                    // the fault, as a reader of the engine would name it
    void (*apply)(md_selftest_engine &);  // breaks the real engine's copy
    std::vector<std::string> fails;      // the self-test's messages for it, its emoji case run
};

const std::vector<Fault> &faults();
const Fault *fault_named(const std::string &name);
md_selftest_engine broken_engine(const Fault &f);

// Every case's failure message, in the order the cases run.
const std::vector<std::string> &case_messages();

}  // namespace qvselftest
