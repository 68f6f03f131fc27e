// gannet --modem-on WIRING: the built-in Hayes modem alone, with no PC and
// no screen, for another program: an emulator's COM port (a pty, or its
// null modem over TCP), a vintage machine on a USB serial cable, a terminal
// program. The wiring stands where the program's UART stands otherwise;
// the modem, its phone book and its listen port are those of --comN modem.
#pragma once

namespace host {

// Whether the command line asks for the modem alone.
bool modem_service_asked(int argc, char** argv);

// Reads the command line, runs the modem until INT, TERM or HUP (logging
// the calls on standard error), closes everything; the exit code.
int modem_service_main(int argc, char** argv);

}  // namespace host
