// --capture FILE: the printer on LPT1 is a file the session is appended to,
// every byte as the program printed it, nothing added. Bytes wait in a
// small buffer that the real-time board writes out at every look at the
// outside (a few milliseconds apart at most), when it fills and at the
// end; a fatal signal writes it too. A write that fails is a host notice
// and the bytes it held are lost; the session goes on, and the next write
// tries again.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace host {

// Opens (creates) the file for appending, without waiting. Only a regular
// file, /dev/null or /dev/full is taken: a terminal, a FIFO, a socket, a
// directory or another device is refused. False with a one-line reason.
bool capture_open(const std::string& path, std::string* error);
// The printer to attach to the machine; null when no file is open.
machine::Printer* capture_printer();
// Writes out what waits.
void capture_flush();
// Flushes and closes. Returns the one line to leave in the user's shell
// when bytes were lost, else "".
std::string capture_close();
// From a fatal signal handler: write() only.
void capture_emergency_flush();

}  // namespace host
