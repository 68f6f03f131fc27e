// Host notices: one line about the host's own side of things (a refused
// connection, a program that ended, a device pulled out, a port left
// unused), drawn by the front end over row 25 for a few seconds. It never
// enters the PC's video memory: the program's screen stays the program's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

constexpr int64_t notice_ns = 5'000'000'000;  // how long a notice stays

// Shows `text` (cut to the screen's width; control bytes as \xNN) from now
// on, in place of any notice before it.
void host_notice(std::string_view text);
// The notice to show at CLOCK_MONOTONIC time `mono` (false: none).
bool host_notice_now(int64_t mono, std::string* text);
// When the notice shown now ends (CLOCK_MONOTONIC), or INT64_MAX.
int64_t host_notice_end();
// The same as of CLOCK_MONOTONIC time `mono`, with no clock reading.
int64_t host_notice_end_at(int64_t mono);
// Counts the notices given: a draw is due when it changes.
uint32_t host_notice_count();

// Text from outside (the command line, a wiring, a device's name) made
// safe to print: bytes below 0x20, 0x7F and the UTF-8 C1 controls as
// \xNN, and backslash-x too; other text (UTF-8 names) as it is.
std::string printable(std::string_view text);

}  // namespace host
