// The real program on the built-in modem in tmux: up and greeted, and
// ended by Alt-X as a user does. Shared by the modem and directory tests.
#pragma once

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "sim/tmux_session.h"

namespace e2e {

// Up and greeted: the modem has answered the init string.
inline bool started(const sim::TmuxSession& t, int wait_ms) {
    return t.ok() && t.wait_for_text(fixture::title, wait_ms) && t.wait_for_text("OK", wait_ms);
}

inline void exit_program(sim::TmuxSession& t, int wait_ms) {
    t.send_key("M-x");
    ASSERT_TRUE(t.wait_for_text("Do you really want to exit(Y/N)?", wait_ms)) << t.capture();
    t.send_text("y");
    ASSERT_TRUE(t.wait_for_exit(wait_ms)) << t.capture();
    EXPECT_EQ(t.exit_status(), 0);
}

}  // namespace e2e
