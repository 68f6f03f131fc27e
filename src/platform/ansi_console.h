// The console's ANSI driver: received bytes interpreted as a DOS ANSI
// console driver does, in the current text window (the terminal area when
// the terminal shows them), in attributes of its own, so panels and the
// status line keep the console's normal one. It is on when DOS says the
// console is an ANSI one (machine::dos_ansi_installed).
//
// Byte-fed and resumable: a sequence may stop after any byte and go on
// with the next call, and all its state is the one record below.
#pragma once

#include <cstdint>

constexpr int ansi_max_params = 16;
// A sequence longer than this (one that never ends) is dropped, and the
// driver takes the next byte as if outside any sequence.
constexpr int ansi_longest_sequence = 256;
// ESC [ row ; column R, with room to spare.
constexpr int ansi_longest_reply = 16;

struct AnsiConsole {
    enum class State : uint8_t {
        ground,
        escape,         // after ESC
        escape_tail,    // ESC and intermediates, waiting for the final byte
        csi,            // ESC [ and its parameters
        string,         // ESC ] P X ^ _: a control string up to BEL or ST
        string_escape,  // ESC inside a control string
    };
    bool on = false;
    State state = State::ground;
    int length = 0;                // bytes of the current sequence so far
    bool ignored = false;          // a private marker or an intermediate: not ours
    int param_count = 0;           // parameters begun
    uint16_t params[ansi_max_params] = {};
    // Attributes, colours in the PC's order (0 black, 1 blue, 2 green, ...).
    uint8_t foreground = 7;
    uint8_t background = 0;
    bool bold = false, blink = false, reverse = false;
    // ESC [ s / ESC [ u: the position only, as a DOS ANSI driver keeps it
    int saved_column = 1, saved_row = 1;
    // ESC 7 / ESC 8: position and attributes, as a VT keeps them
    int dec_column = 1, dec_row = 1;
    uint8_t dec_foreground = 7, dec_background = 0;
    bool dec_bold = false, dec_blink = false, dec_reverse = false;
    // The cursor position report, waiting for the terminal to send it on
    // the line (it empties this after every byte it hands the driver).
    char reply[ansi_longest_reply] = {};
    int reply_length = 0;
};

extern AnsiConsole ansi_console;

// Fresh state, attributes from the console's normal attribute; on if DOS
// has an ANSI console. Part of console_setup.
void ansi_console_power_on();
bool ansi_console_on();
// One received byte. A report it asks for waits in ansi_console.reply.
void ansi_console_write(uint8_t b);
// The attribute the driver writes in now.
uint8_t ansi_attribute();
