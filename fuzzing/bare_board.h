// A board for targets that run pieces of the program on the fuzzer's own
// thread, thousands of times a second: the clock jumps to wherever it is
// asked, and the program's end unwinds back to the target.
#pragma once

#include "machine/board.h"

namespace fuzz {

struct Stopped {
    int code;
};

class BareBoard : public machine::Board {
public:
    int64_t advance(int64_t, int64_t target, bool) override { return target; }
    [[noreturn]] void exit(int code) override { throw Stopped{code}; }
};

// Runs one step of the program: its exit code if it stopped, else -1.
template <typename F>
int program(F&& step) {
    try {
        step();
    } catch (const Stopped& s) {
        return s.code;
    }
    return -1;
}

}  // namespace fuzz
