// The program's entry and main loop.
#pragma once

#include "machine/machine.h"

// The program. Never returns: ends through machine_exit.
[[noreturn]] void run_terminal();
void change_parameters();
// One received byte to the screen. A Zmodem sender's start begins a
// reception only from the main loop: a review or a text upload that shows
// the line meanwhile passes autostart false.
void display_incoming(bool autostart = true);

extern bool quit_requested;
extern bool carrier_shown;
// The receive vector as it was before open_port installed ours.
extern machine::InterruptHandler saved_rx_vector;

void terminal_power_on();  // flags and the port hand-over back to the start
// Every module of the program back to its starting values, so that one
// process can run the program, or pieces of it, many times.
void program_power_on();
void shutdown_power_on();
// Saves the receive vector, then open_port.
void take_over_port();
// close_port and the saved vector put back, once, if the port was taken over.
void release_port();
