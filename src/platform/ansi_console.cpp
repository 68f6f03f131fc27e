// The ANSI driver under the terminal's display of received bytes. What a
// DOS ANSI console driver interprets: cursor up, down, forward and back,
// position, save and restore, erase in display and in line, the graphic
// rendition (bold, blink, reverse, eight colours, reset) and the cursor
// position report. Every other sequence is read to its end and dropped.
// Like the DOS console, writing into the last column moves the cursor to
// the next row at once (no VT-style pending wrap).
#include "platform/ansi_console.h"

#include "machine/machine.h"
#include "platform/console.h"

AnsiConsole ansi_console;

namespace {

constexpr uint8_t esc = 0x1B;
constexpr uint16_t largest_param = 9999;
constexpr int bell_hz = 440;
constexpr int tab_width = 8;

// ANSI colour numbers (red 1, green 2, yellow 3, blue 4, ...) to the PC's.
constexpr uint8_t pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

AnsiConsole& a = ansi_console;

uint8_t default_foreground() { return normal_text_attribute() & 0x07; }
uint8_t default_background() { return (normal_text_attribute() >> 4) & 0x07; }

void reset_attributes() {
    const uint8_t normal = normal_text_attribute();
    a.foreground = default_foreground();
    a.background = default_background();
    a.bold = (normal & 0x08) != 0;
    a.blink = (normal & 0x80) != 0;
    a.reverse = false;
}

int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// Parameter i, with 0 and a missing one both meaning `missing`.
int param_or(int i, int missing) {
    if (i >= a.param_count || a.params[i] == 0) return missing;
    return a.params[i];
}

void move_to(int column, int row) {
    move_cursor(clamp(column, 1, window_columns()), clamp(row, 1, window_rows()));
}

void bell() { ring_bell(bell_hz); }

// The display table of the terminal, but BS and HT move the cursor
// without erasing, as an ANSI console's do (host programs move with them).
void control(uint8_t b) {
    switch (b) {
    case 7: bell(); break;
    case 8: write_char(8); break;
    case 9: {
        const int next = (cursor_column() - 1) / tab_width * tab_width + tab_width + 1;
        move_cursor(next < window_columns() ? next : window_columns(), cursor_row());
        break;
    }
    case 10: write_char_in(10, ansi_attribute()); break;  // a row scrolled in takes the colours
    case 12:
        for (int r = 1; r <= window_rows(); ++r) blank_cells(1, r, window_columns(), ansi_attribute());
        move_cursor(1, 1);
        break;
    case 13: write_char(13); break;
    default: break;  // NUL to ACK and VT are dropped
    }
}

bool acted_on(uint8_t b) { return b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13; }

void erase_in_display(int how) {
    const int column = cursor_column(), row = cursor_row();
    const int columns = window_columns(), rows = window_rows();
    const uint8_t attribute = ansi_attribute();
    switch (how) {
    case 0:
        blank_cells(column, row, columns, attribute);
        for (int r = row + 1; r <= rows; ++r) blank_cells(1, r, columns, attribute);
        break;
    case 1:
        for (int r = 1; r < row; ++r) blank_cells(1, r, columns, attribute);
        blank_cells(1, row, column, attribute);
        break;
    case 2:
        // The DOS driver homes the cursor too; a VT leaves it.
        for (int r = 1; r <= rows; ++r) blank_cells(1, r, columns, attribute);
        move_cursor(1, 1);
        break;
    default: break;
    }
}

void erase_in_line(int how) {
    const int column = cursor_column(), row = cursor_row();
    const int columns = window_columns();
    switch (how) {
    case 0: blank_cells(column, row, columns, ansi_attribute()); break;
    case 1: blank_cells(1, row, column, ansi_attribute()); break;
    case 2: blank_cells(1, row, columns, ansi_attribute()); break;
    default: break;
    }
}

void graphic_rendition() {
    if (a.param_count == 0) {
        reset_attributes();
        return;
    }
    for (int i = 0; i < a.param_count; ++i) {
        const int p = a.params[i];
        if (p == 0) reset_attributes();
        else if (p == 1) a.bold = true;
        else if (p == 5) a.blink = true;
        else if (p == 7) a.reverse = true;
        else if (p == 22) a.bold = false;
        else if (p == 25) a.blink = false;
        else if (p == 27) a.reverse = false;
        else if (p >= 30 && p <= 37) a.foreground = pc_colour[p - 30];
        else if (p == 39) a.foreground = default_foreground();
        else if (p >= 40 && p <= 47) a.background = pc_colour[p - 40];
        else if (p == 49) a.background = default_background();
        else if (p == 38 || p == 48) {
            // Extended colours are not ours; their numbers are not codes.
            if (i + 1 < a.param_count && a.params[i + 1] == 5) i += 2;
            else if (i + 1 < a.param_count && a.params[i + 1] == 2) i += 4;
            else break;
        }
    }
}

void report_position() {
    // ESC [ row ; column R, as if typed, so it goes to the line.
    char reply[16];
    int n = 0;
    auto put_number = [&](int v) {
        char digits[6];
        int d = 0;
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (d > 0) reply[n++] = digits[--d];
    };
    reply[n++] = static_cast<char>(esc);
    reply[n++] = '[';
    put_number(cursor_row());
    reply[n++] = ';';
    put_number(cursor_column());
    reply[n++] = 'R';
    (void)store_keys({reply, static_cast<size_t>(n)});  // a full buffer loses the report whole
}

void csi_dispatch(uint8_t final) {
    if (a.ignored) return;
    const int column = cursor_column(), row = cursor_row();
    switch (final) {
    case 'A': move_to(column, row - param_or(0, 1)); break;
    case 'B': move_to(column, row + param_or(0, 1)); break;
    case 'C': move_to(column + param_or(0, 1), row); break;
    case 'D': move_to(column - param_or(0, 1), row); break;
    case 'H':
    case 'f': move_to(param_or(1, 1), param_or(0, 1)); break;
    case 'J': erase_in_display(a.param_count > 0 ? a.params[0] : 0); break;
    case 'K': erase_in_line(a.param_count > 0 ? a.params[0] : 0); break;
    case 'm': graphic_rendition(); break;
    case 's':
        a.saved_column = column;
        a.saved_row = row;
        break;
    case 'u': move_to(a.saved_column, a.saved_row); break;
    case 'n':
        if (a.param_count > 0 && a.params[0] == 6) report_position();
        break;
    default: break;
    }
}

void escape_dispatch(uint8_t final) {
    if (final == '7') {
        a.dec_column = cursor_column();
        a.dec_row = cursor_row();
        a.dec_foreground = a.foreground;
        a.dec_background = a.background;
        a.dec_bold = a.bold;
        a.dec_blink = a.blink;
        a.dec_reverse = a.reverse;
    } else if (final == '8') {
        move_to(a.dec_column, a.dec_row);
        a.foreground = a.dec_foreground;
        a.background = a.dec_background;
        a.bold = a.dec_bold;
        a.blink = a.dec_blink;
        a.reverse = a.dec_reverse;
    }
}

void begin_sequence(AnsiConsole::State state) {
    a.state = state;
    a.length = 1;
    a.ignored = false;
    a.param_count = 0;
    a.params[0] = 0;
}

void ground(uint8_t b) {
    if (b == esc) begin_sequence(AnsiConsole::State::escape);
    else if (b < 14) control(b);
    else write_char_in(b, ansi_attribute());
}

void csi_byte(uint8_t b) {
    if (b >= '0' && b <= '9') {
        if (a.param_count == 0) a.param_count = 1;
        if (a.param_count <= ansi_max_params) {
            uint16_t& p = a.params[a.param_count - 1];
            const int v = p * 10 + (b - '0');
            p = static_cast<uint16_t>(v > largest_param ? largest_param : v);
        }
    } else if (b == ';') {
        if (a.param_count == 0) a.param_count = 1;  // an empty first parameter
        if (a.param_count < ansi_max_params) a.params[a.param_count] = 0;
        ++a.param_count;
    } else if (b >= 0x3C && b <= 0x3F) {  // < = > ?: a private sequence
        a.ignored = true;
    } else if (b == ':' || (b >= 0x20 && b <= 0x2F)) {  // sub-parameters, intermediates
        a.ignored = true;
    } else if (b >= 0x40 && b <= 0x7E) {
        if (a.param_count > ansi_max_params) a.param_count = ansi_max_params;
        a.state = AnsiConsole::State::ground;
        csi_dispatch(b);
    } else {
        // Not a CSI byte: the sequence is broken off, the byte counts alone.
        a.state = AnsiConsole::State::ground;
        ground(b);
    }
}

}  // namespace

void ansi_console_power_on() {
    a = AnsiConsole{};
    reset_attributes();
    a.dec_foreground = a.foreground;
    a.dec_background = a.background;
    a.dec_bold = a.bold;
    a.dec_blink = a.blink;
    a.on = machine::dos_ansi_installed();
}

bool ansi_console_on() { return a.on; }

uint8_t ansi_attribute() {
    uint8_t fg = a.foreground, bg = a.background;
    if (a.reverse) {
        fg = a.background;
        bg = a.foreground;
    }
    return static_cast<uint8_t>((a.blink ? 0x80 : 0) | bg << 4 | (a.bold ? 0x08 : 0) | fg);
}

void ansi_console_write(uint8_t b) {
    using S = AnsiConsole::State;
    if (a.state == S::ground) {
        ground(b);
        return;
    }
    if (++a.length > ansi_longest_sequence) {
        a.state = S::ground;
        ground(b);
        return;
    }
    // Inside a sequence, as on a VT: the acting controls still act, CAN and
    // SUB abandon it, ESC starts another; other controls are swallowed.
    if (b < 0x20 && a.state != S::string && a.state != S::string_escape) {
        if (b == esc) begin_sequence(S::escape);
        else if (b == 0x18 || b == 0x1A) a.state = S::ground;
        else if (acted_on(b)) control(b);
        return;
    }
    switch (a.state) {
    case S::ground: break;
    case S::escape:
        if (b == '[') a.state = S::csi;
        else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') a.state = S::string;
        else if (b >= 0x20 && b <= 0x2F) a.state = S::escape_tail;
        else {
            a.state = S::ground;
            escape_dispatch(b);
        }
        break;
    case S::escape_tail:
        if (b >= 0x30) a.state = S::ground;  // ESC ( B and the like: consumed
        break;
    case S::csi: csi_byte(b); break;
    case S::string:
        if (b == 0x07) a.state = S::ground;
        else if (b == esc) a.state = S::string_escape;
        else if (b == 0x18 || b == 0x1A) a.state = S::ground;
        break;
    case S::string_escape:
        // ST is ESC \; any other ESC ends the string and starts anew.
        if (b == '\\') {
            a.state = S::ground;
        } else {
            begin_sequence(S::escape);
            ansi_console_write(b);
        }
        break;
    }
}
