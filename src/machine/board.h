// What the machine needs from whoever runs it: time and a way out.
// The host implements this over Linux (real time, poll(), the user's
// terminal); the simulator over a virtual clock.
#pragma once

#include <cstdint>

namespace machine {

class Board {
public:
    virtual ~Board() = default;

    // Move the machine's clock towards `target` (ns). `real` is set for a
    // timed wait (the program asked for n ms to pass) and clear for the
    // cost of work (port accesses, keyboard polls). Returns the new clock
    // value, which may be earlier than target when something outside
    // (a byte, a key) woke the board up. Never later than target, but for
    // a machine that only polls and cannot tell time passing (progress()
    // stands, no device plans anything): the board may then sleep until
    // something happens, and the poll took that long.
    // This is also where the board feeds keys into the keyboard buffer
    // and shows video memory.
    virtual int64_t advance(int64_t now, int64_t target, bool real) = 0;

    // The program ended; never returns.
    [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace machine
