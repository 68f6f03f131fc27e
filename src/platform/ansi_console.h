// The console's ANSI driver: received bytes interpreted as an ANSI-BBS
// terminal does, in the current text window (the terminal area when the
// terminal shows them), in attributes of its own, so panels and the status
// line keep the console's normal one. It is on when DOS says the console
// is an ANSI one (machine::dos_ansi_installed).
//
// Byte-fed and resumable: a sequence may stop after any byte and go on
// with the next call, and all its state is the one record below. ANSI
// music is queued and played on the speaker by ansi_console_poll, which
// never waits.
#pragma once

#include <cstdint>

constexpr int ansi_max_params = 16;
// A sequence longer than this (one that never ends) is dropped, and the
// driver takes the next byte as if outside any sequence.
constexpr int ansi_longest_sequence = 256;
// ESC [ row ; column R, with room to spare.
constexpr int ansi_longest_reply = 16;
// A music string ends after this many bytes, as if SO had come.
constexpr int ansi_longest_music = 1024;
// Notes and rests waiting to be played; a tune with more loses the rest.
constexpr int ansi_queued_notes = 1024;
constexpr int ansi_widest_row = 80;

struct AnsiNote {
    uint16_t hz;        // 0: a rest
    uint32_t sound_us;  // the tone (the rest)
    uint32_t quiet_us;  // the silence after the tone
};

struct AnsiConsole {
    enum class State : uint8_t {
        ground,
        escape,           // after ESC
        escape_tail,      // ESC and intermediates, waiting for the final byte
        csi,              // ESC [ and its parameters
        string,           // ESC ] P X ^ _: a control string up to BEL or ST
        string_escape,    // ESC inside a control string
        line_or_music,    // after ESC [ M: a line deleted, unless music follows
        music,            // a music string, up to SO
    };
    bool on = false;
    State state = State::ground;
    int length = 0;                // bytes of the current sequence so far
    bool ignored = false;          // an intermediate or a misplaced marker: not ours
    uint8_t marker = 0;            // a private marker (? = < >) before the parameters
    int param_count = 0;           // parameters begun
    uint16_t params[ansi_max_params] = {};

    // Attributes, colours in the PC's order (0 black, 1 blue, 2 green, ...).
    uint8_t foreground = 7;
    uint8_t background = 0;
    bool bold = false, blink = false, reverse = false, concealed = false;

    // A glyph written in the last column leaves the cursor on it; the next
    // glyph first goes to the next row. Only while the cursor stays there.
    bool wrap_pending = false;
    int wrap_row = 0;
    // The scrolling region, rows of the area; bottom 0 is the last row.
    int region_top = 1, region_bottom = 0;

    struct Place {
        int column = 1, row = 1;
    };
    Place dos_saved;  // ESC [ s / ESC [ u: the position only
    Place dec_saved;  // ESC 7 / ESC 8: with the attributes below
    uint8_t dec_foreground = 7, dec_background = 0;
    bool dec_bold = false, dec_blink = false, dec_reverse = false, dec_concealed = false;
    // The cursor position report, waiting for the terminal to send it on
    // the line (it empties this after every byte it hands the driver).
    char reply[ansi_longest_reply] = {};
    int reply_length = 0;

    // The row a parameterless ESC [ M deleted, kept until the next byte
    // says whether it was the start of music instead.
    int deleted_row = 0;  // 0: none
    int deleted_column = 0;
    uint16_t deleted_cells[ansi_widest_row] = {};

    // The music string being read: the settings carry over to the next.
    struct Music {
        int bytes = 0;
        uint8_t tempo = 120;  // quarter notes a minute
        uint8_t length = 4;   // 4: a quarter note
        uint8_t octave = 4;
        uint8_t sounding = 7;  // eighths of a note's time the tone lasts
        uint8_t command = 0;   // the letter whose number and dots are read
        int8_t shift = 0;      // +1 sharp, -1 flat
        bool has_number = false;
        uint16_t number = 0;
        uint8_t dots = 0;
    } music;

    // What plays: a ring of notes and the one sounding.
    AnsiNote notes[ansi_queued_notes] = {};
    int note_head = 0, note_count = 0;
    bool playing = false;     // a note or its silence is being timed
    bool in_silence = false;  // its tone is over
    uint32_t silence_us = 0;
    int64_t part_end_ns = 0;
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
// The music's clock: ends the note whose time is up and starts the next.
// Returns at once; reads the clock only while a tune plays.
void ansi_console_poll();
bool ansi_music_playing();
