// --log FILE: every byte on the PC's serial lines, both ways, as text that
// a person reads and a test plays back as the far side (see
// fixture::session_script in tests/program_fixture.h):
//
//   # Gannet session log: seconds, port, tx (Gannet sent) or rx (Gannet took), the bytes
//        0.904 COM3 tx 41 54 5A 0D                                      |ATZ.|
//        1.410 COM3 rx 0D 0A 4F 4B 0D 0A                                |..OK..|
//
// A line is one chunk: bytes of one direction on one port, each within
// 50 ms of the one before, at most 16; its time is its first byte's on the
// machine's clock, to the board's look (a few milliseconds). Each run
// appends its own header. Past 256 KiB the file moves to FILE.1 and a new
// one starts, as the exec log does; a failed write is a host notice, the
// lines it held are lost and the session goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/line/host_line.h"

namespace host {

constexpr size_t session_log_limit = 256 * 1024;

// Opens (creates) the file for appending and writes the header. False with
// a one-line reason.
bool session_log_open(const std::string& path, std::string* error);
// The line to plug into COM `com`: `line` itself when there is no log,
// else a line around it that notes its bytes on their way.
std::unique_ptr<HostLine> logged_line(std::unique_ptr<HostLine> line, int com);

// Writes out what waits and closes the file (the end of the process does
// as much; the tests open more than one log).
void session_log_close();

// One chunk as a line of the log.
std::string session_log_line(int64_t t_ns, int com, bool tx, const uint8_t* bytes, int count);

}  // namespace host
