// The ANSI driver under the terminal's display of received bytes, at the
// level BBS screens and ANSI art need: cursor moves and positions, erasing
// in display and line, inserting and deleting lines and characters,
// erasing characters, the scrolling region with scrolling up and down,
// index and reverse index, saving and restoring the cursor, the graphic
// rendition (bold, blink, reverse, concealed, eight colours on eight), the
// cursor position report, the switch between blinking and bright
// backgrounds (iCE colours) and ANSI music. Every other sequence is read
// to its end and dropped; the position report is the one answer a remote
// can get.
//
// Writing into the last column leaves the cursor there; the next glyph
// goes on at column 1 of the next row, while CR, LF or a cursor move first
// cancel that wrap. An 80-column row of art followed by CR LF is one row,
// and art filling the bottom row does not scroll the screen.
#include "platform/ansi_console.h"

#include "machine/machine.h"
#include "platform/console.h"

AnsiConsole ansi_console;

namespace {

constexpr uint8_t esc = 0x1B;
constexpr uint8_t shift_out = 0x0E;  // the end of a music string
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
    a.concealed = false;
}

int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// Parameter i, with 0 and a missing one both meaning `missing`.
int param_or(int i, int missing) {
    if (i >= a.param_count || a.params[i] == 0) return missing;
    return a.params[i];
}

// Parameter i as it came, a missing one 0.
int param(int i) { return i < a.param_count ? a.params[i] : 0; }

// ---- the cursor and the region ---------------------------------------------

void move_to(int column, int row) {
    move_cursor(clamp(column, 1, window_columns()), clamp(row, 1, window_rows()));
    a.wrap_pending = false;
}

void bell() { ring_bell(bell_hz); }

// The rows the region covers now, in the current window; one that no
// longer fits is the whole area.
void region(int& top, int& bottom) {
    const int rows = window_rows();
    bottom = a.region_bottom == 0 ? rows : a.region_bottom;
    top = a.region_top;
    if (bottom > rows || top < 1 || top >= bottom) {
        top = 1;
        bottom = rows;
    }
}

void copy_row(int from, int to) {
    for (int c = 1; c <= window_columns(); ++c) set_window_cell(c, to, window_cell(c, from));
}

// Rows top to bottom move up by n; the rows coming in at the bottom are
// blank in the colours in force.
void scroll_up(int top, int bottom, int n) {
    if (n > bottom - top + 1) n = bottom - top + 1;
    for (int r = top; r + n <= bottom; ++r) copy_row(r + n, r);
    for (int r = bottom - n + 1; r <= bottom; ++r) blank_cells(1, r, window_columns(), ansi_attribute());
}

// A scroll of text going by: rows leaving the top of the area go to the
// review buffer first. What a region lower down scrolls away is not kept,
// nor are deleted lines.
void scroll_text_up(int top, int bottom, int n) {
    if (top == 1)
        for (int r = 1; r <= n && r <= bottom; ++r) keep_window_row(r);
    scroll_up(top, bottom, n);
}

void scroll_down(int top, int bottom, int n) {
    if (n > bottom - top + 1) n = bottom - top + 1;
    for (int r = bottom; r - n >= top; --r) copy_row(r - n, r);
    for (int r = top; r < top + n; ++r) blank_cells(1, r, window_columns(), ansi_attribute());
}

// Down a row; at the region's bottom the region scrolls instead. Below the
// region the cursor stops at the last row.
void index() {
    int top, bottom;
    region(top, bottom);
    const int column = cursor_column(), row = cursor_row();
    if (row == bottom) scroll_text_up(top, bottom, 1);
    else move_to(column, row + 1);
    a.wrap_pending = false;
}

void reverse_index() {
    int top, bottom;
    region(top, bottom);
    const int column = cursor_column(), row = cursor_row();
    if (row == top) scroll_down(top, bottom, 1);
    else move_to(column, row - 1);
    a.wrap_pending = false;
}

bool wrap_due() {
    return a.wrap_pending && cursor_column() == window_columns() && cursor_row() == a.wrap_row;
}

void glyph(uint8_t b) {
    if (wrap_due()) {
        move_to(1, cursor_row());
        index();
    }
    const int column = cursor_column(), row = cursor_row();
    set_window_cell(column, row, static_cast<uint16_t>(b | ansi_attribute() << 8));
    if (column < window_columns()) {
        move_to(column + 1, row);
    } else {
        a.wrap_pending = true;
        a.wrap_row = row;
    }
}

void save_place(AnsiConsole::Place& p) {
    p.column = cursor_column();
    p.row = cursor_row();
}

// As on a VT, a wrap due where the cursor stood stays due if it comes
// back to the same place, and only then.
void restore_place(const AnsiConsole::Place& p) {
    const bool pending = a.wrap_pending;
    move_to(p.column, p.row);
    a.wrap_pending = pending;
}

void clear_area() {
    for (int r = 1; r <= window_rows(); ++r) blank_cells(1, r, window_columns(), ansi_attribute());
}

// The controls a DOS console acts on. BS and HT move the cursor without
// erasing, as an ANSI console's do (host programs move with them); FF
// clears the area, as BBS screens expect.
bool acted_on(uint8_t b) { return b == 7 || b == 8 || b == 9 || b == 10 || b == 12 || b == 13; }

void control(uint8_t b) {
    const int column = cursor_column(), row = cursor_row();
    switch (b) {
    case 7: bell(); break;
    case 8: move_to(column - 1, row); break;
    case 9: {
        // In the last column already, HT stays and a wrap stays due.
        const int next = (column - 1) / tab_width * tab_width + tab_width + 1;
        if (column < window_columns()) move_to(next, row);
        break;
    }
    case 10: index(); break;
    case 12:
        clear_area();
        move_to(1, 1);
        break;
    case 13: move_to(1, row); break;
    default: break;
    }
}

// ---- erasing, inserting, deleting ------------------------------------------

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
        clear_area();
        move_to(1, 1);
        break;
    default: break;  // 3, the scrollback of a VT: there is none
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

// Lines inserted or deleted at the cursor's row push the rest of the
// region down or pull it up; outside the region they do nothing.
void insert_lines(int n) {
    int top, bottom;
    region(top, bottom);
    const int row = cursor_row();
    if (row >= top && row <= bottom) scroll_down(row, bottom, n);
}

void delete_lines(int n) {
    int top, bottom;
    region(top, bottom);
    const int row = cursor_row();
    if (row >= top && row <= bottom) scroll_up(row, bottom, n);
}

void insert_characters(int n) {
    const int column = cursor_column(), row = cursor_row(), columns = window_columns();
    if (n > columns - column + 1) n = columns - column + 1;
    for (int c = columns; c - n >= column; --c) set_window_cell(c, row, window_cell(c - n, row));
    blank_cells(column, row, n, ansi_attribute());
}

void delete_characters(int n) {
    const int column = cursor_column(), row = cursor_row(), columns = window_columns();
    if (n > columns - column + 1) n = columns - column + 1;
    for (int c = column; c + n <= columns; ++c) set_window_cell(c, row, window_cell(c + n, row));
    blank_cells(columns - n + 1, row, n, ansi_attribute());
}

void set_region(int top, int bottom) {
    const int rows = window_rows();
    if (top == 0) top = 1;
    if (bottom == 0 || bottom > rows) bottom = rows;
    if (top >= bottom) return;  // a region of one row or less is refused
    a.region_top = top;
    a.region_bottom = bottom == rows ? 0 : bottom;
    move_to(1, 1);
}

// ---- attributes ---------------------------------------------------------------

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
        else if (p == 8) a.concealed = true;
        else if (p == 22) a.bold = false;
        else if (p == 25) a.blink = false;
        else if (p == 27) a.reverse = false;
        else if (p == 28) a.concealed = false;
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

// A DOS ANSI driver typed its report into the keyboard buffer; ours is
// held for the line alone, since typed it would be read by the prompt or
// question a key already waiting opens (a file named "[1;1RNAME").
void report_position() {
    char* reply = a.reply;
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
    a.reply_length = n;
}

// ---- music ------------------------------------------------------------------

// C to B of the lowest octave in mHz; octave 3 starts at middle C, as in
// BASIC's PLAY, whose language ANSI music is.
constexpr uint32_t octave_zero_mhz[12] = {32703, 34648, 36708, 38891, 41203, 43654,
                                          46249, 48999, 51913, 55000, 58270, 61735};
constexpr int highest_octave = 6;
constexpr int notes_in_range = 12 * (highest_octave + 1);
// Semitones of the letters A to G above C.
constexpr int8_t letter_semitone[7] = {9, 11, 0, 2, 4, 5, 7};
constexpr int64_t late_ns = 50'000'000;  // a poll this late restarts the tune's clock

bool in_music(uint8_t b) {
    if (b >= '0' && b <= '9') return true;
    switch (b | 0x20) {
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g':
    case 'l': case 'm': case 'n': case 'o': case 'p': case 's': case 't': return true;
    default: break;
    }
    return b == '.' || b == '-' || b == '+' || b == '#' || b == '<' || b == '>' || b == ' ';
}

void queue_note(uint16_t hz, uint32_t whole_us, int length, int dots) {
    uint32_t part = whole_us / static_cast<uint32_t>(length), total = part;
    for (int d = 0; d < dots; ++d) total += (part /= 2);
    if (a.note_count >= ansi_queued_notes) return;  // the rest of a tune too long is lost
    AnsiNote& n = a.notes[(a.note_head + a.note_count++) % ansi_queued_notes];
    n.hz = hz;
    n.sound_us = hz == 0 ? total : total / 8 * a.music.sounding;
    n.quiet_us = total - n.sound_us;
}

uint16_t note_hz(int index) {
    index = clamp(index, 0, notes_in_range - 1);
    const uint32_t mhz = octave_zero_mhz[index % 12] << (index / 12);
    return static_cast<uint16_t>((mhz + 500) / 1000);
}

// The command read so far, now that its number and dots are complete.
void finish_music_command() {
    AnsiConsole::Music& m = a.music;
    const uint32_t whole_us = 240'000'000u / m.tempo;
    const int n = m.has_number ? m.number : -1;
    const int length = n >= 1 && n <= 64 ? n : m.length;
    const uint8_t c = m.command;
    if (c >= 'A' && c <= 'G') {
        queue_note(note_hz(m.octave * 12 + letter_semitone[c - 'A'] + m.shift), whole_us, length, m.dots);
    } else if (c == 'N') {
        if (n == 0) queue_note(0, whole_us, m.length, m.dots);
        else if (n >= 1 && n <= notes_in_range) queue_note(note_hz(n - 1), whole_us, m.length, m.dots);
    } else if (c == 'P') {
        queue_note(0, whole_us, length, m.dots);
    } else if (c == 'T') {
        if (n >= 32 && n <= 255) m.tempo = static_cast<uint8_t>(n);
    } else if (c == 'L') {
        if (n >= 1 && n <= 64) m.length = static_cast<uint8_t>(n);
    } else if (c == 'O') {
        if (n >= 0 && n <= highest_octave) m.octave = static_cast<uint8_t>(n);
    }
    m.command = 0;
    m.shift = 0;
    m.has_number = false;
    m.number = 0;
    m.dots = 0;
}

void begin_music() {
    a.state = AnsiConsole::State::music;
    a.music.bytes = 0;
    a.music.command = 0;
    finish_music_command();
}

void end_music() {
    finish_music_command();
    a.state = AnsiConsole::State::ground;
}

void music_byte(uint8_t b) {
    AnsiConsole::Music& m = a.music;
    const uint8_t c = b >= 'a' && b <= 'z' ? static_cast<uint8_t>(b - 32) : b;
    const bool note = (m.command >= 'A' && m.command <= 'G') || m.command == 'N' || m.command == 'P';
    if (c >= '0' && c <= '9') {
        if (m.command != 0 && m.command != 'M' && m.dots == 0) {
            const int v = m.number * 10 + (c - '0');
            m.number = static_cast<uint16_t>(v > largest_param ? largest_param : v);
            m.has_number = true;
        }
    } else if (c == '#' || c == '+' || c == '-') {
        if (m.command >= 'A' && m.command <= 'G' && !m.has_number) m.shift = c == '-' ? -1 : 1;
    } else if (c == '.') {
        if (note && m.dots < 8) ++m.dots;
    } else if (c == '<' || c == '>') {
        finish_music_command();
        if (c == '<' && m.octave > 0) --m.octave;
        if (c == '>' && m.octave < highest_octave) ++m.octave;
    } else if (c == ' ') {
        // blanks separate, as in BASIC
    } else if (m.command == 'M') {
        // MF and MB (foreground, background) both play without holding the
        // screen; MN, ML and MS set how much of a note sounds.
        m.command = 0;
        if (c == 'N') m.sounding = 7;
        else if (c == 'L') m.sounding = 8;
        else if (c == 'S') m.sounding = 6;
        else if (c != 'F' && c != 'B') music_byte(b);
    } else {
        finish_music_command();
        m.command = c;
    }
}

// A parameterless ESC [ M deletes the cursor's line at once, keeping it:
// ESC [ M F, B, N, L or S is the start of a music string instead (the M of
// MF, MB, MN, ML, MS), and the line comes back.
void delete_line_or_begin_music() {
    int top, bottom;
    region(top, bottom);
    const int row = cursor_row();
    a.deleted_row = 0;
    if (row >= top && row <= bottom && window_columns() <= ansi_widest_row) {
        for (int c = 1; c <= window_columns(); ++c) a.deleted_cells[c - 1] = window_cell(c, row);
        a.deleted_row = row;
        a.deleted_column = cursor_column();
        scroll_up(row, bottom, 1);
    }
    a.state = AnsiConsole::State::line_or_music;
}

void line_or_music(uint8_t b) {
    a.state = AnsiConsole::State::ground;
    if (b != 'F' && b != 'B' && b != 'N' && b != 'L' && b != 'S') {
        ansi_console_write(b);
        return;
    }
    if (a.deleted_row != 0 && cursor_row() == a.deleted_row && cursor_column() == a.deleted_column) {
        int top, bottom;
        region(top, bottom);
        scroll_down(a.deleted_row, bottom, 1);
        for (int c = 1; c <= window_columns(); ++c) set_window_cell(c, a.deleted_row, a.deleted_cells[c - 1]);
    }
    begin_music();
    a.music.command = 'M';
    music_byte(b);
}

// ---- sequences ----------------------------------------------------------------

void private_dispatch(uint8_t final) {
    // ESC [ ? 33 h and l: bright backgrounds (iCE colours) and blinking.
    if (a.marker != '?' || (final != 'h' && final != 'l')) return;
    for (int i = 0; i < a.param_count && i < ansi_max_params; ++i)
        if (a.params[i] == 33) machine::bios_set_blinking(final == 'l');
}

void csi_dispatch(uint8_t final) {
    if (a.ignored) return;
    if (a.marker != 0) {
        private_dispatch(final);
        return;
    }
    const int column = cursor_column(), row = cursor_row();
    switch (final) {
    case 'A': move_to(column, row - param_or(0, 1)); break;
    case 'B': move_to(column, row + param_or(0, 1)); break;
    case 'C': move_to(column + param_or(0, 1), row); break;
    case 'D': move_to(column - param_or(0, 1), row); break;
    case 'E': move_to(1, row + param_or(0, 1)); break;
    case 'F': move_to(1, row - param_or(0, 1)); break;
    case 'G': move_to(param_or(0, 1), row); break;
    case 'd': move_to(column, param_or(0, 1)); break;
    case 'H':
    case 'f': move_to(param_or(1, 1), param_or(0, 1)); break;
    case 'J': erase_in_display(param(0)); break;
    case 'K': erase_in_line(param(0)); break;
    case 'L': insert_lines(param_or(0, 1)); break;
    case 'M':
        if (a.param_count == 0) delete_line_or_begin_music();
        else delete_lines(param_or(0, 1));
        break;
    case 'N':  // BananaCom's music, which needs no MF
    case '|':  // SyncTERM's
        begin_music();
        break;
    case '@': insert_characters(param_or(0, 1)); break;
    case 'P': delete_characters(param_or(0, 1)); break;
    case 'X': blank_cells(column, row, param_or(0, 1), ansi_attribute()); break;
    case 'S': {
        int top, bottom;
        region(top, bottom);
        scroll_text_up(top, bottom, param_or(0, 1));
        break;
    }
    case 'T': {
        int top, bottom;
        region(top, bottom);
        scroll_down(top, bottom, param_or(0, 1));
        break;
    }
    case 'r': set_region(param(0), param(1)); break;
    case 'm': graphic_rendition(); break;
    case 's': save_place(a.dos_saved); break;
    case 'u': restore_place(a.dos_saved); break;
    case 'n':
        if (a.param_count > 0 && a.params[0] == 6) report_position();
        break;
    default: break;
    }
}

void escape_dispatch(uint8_t final) {
    switch (final) {
    case '7':
        save_place(a.dec_saved);
        a.dec_foreground = a.foreground;
        a.dec_background = a.background;
        a.dec_bold = a.bold;
        a.dec_blink = a.blink;
        a.dec_reverse = a.reverse;
        a.dec_concealed = a.concealed;
        break;
    case '8':
        restore_place(a.dec_saved);
        a.foreground = a.dec_foreground;
        a.background = a.dec_background;
        a.bold = a.dec_bold;
        a.blink = a.dec_blink;
        a.reverse = a.dec_reverse;
        a.concealed = a.dec_concealed;
        break;
    case 'D': index(); break;
    case 'M': reverse_index(); break;
    default: break;
    }
}

void begin_sequence(AnsiConsole::State state) {
    a.state = state;
    a.length = 1;
    a.ignored = false;
    a.marker = 0;
    a.param_count = 0;
    a.params[0] = 0;
}

// Outside any sequence: NUL is dropped, the acting controls act, ESC
// begins a sequence, and every other byte shows its code page 437 glyph,
// the smiling faces of 01h and 02h too, as on a DOS console.
void ground(uint8_t b) {
    if (b == esc) begin_sequence(AnsiConsole::State::escape);
    else if (acted_on(b)) control(b);
    else if (b != 0) glyph(b);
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
        if (a.length == 3 && a.marker == 0) a.marker = b;
        else a.ignored = true;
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
    bool bright = a.bold;
    if (a.concealed) {
        // The glyph in the colour of its background, which with bright
        // backgrounds the blink bit brightens.
        fg = bg;
        bright = a.blink && !machine::video_blinking();
    }
    return static_cast<uint8_t>((a.blink ? 0x80 : 0) | bg << 4 | (bright ? 0x08 : 0) | fg);
}

void ansi_console_write(uint8_t b) {
    using S = AnsiConsole::State;
    if (a.playing || a.note_count > 0) ansi_console_poll();
    switch (a.state) {
    case S::ground: ground(b); return;
    case S::line_or_music: line_or_music(b); return;
    case S::music:
        // SO ends the string; a byte that is no music ends it too and
        // counts as itself, so a stray introducer swallows no text.
        if (b == shift_out) {
            end_music();
        } else if (!in_music(b)) {
            end_music();
            ground(b);
        } else if (++a.music.bytes > ansi_longest_music) {
            end_music();
            ground(b);
        } else {
            music_byte(b);
        }
        return;
    default: break;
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
    default: break;
    }
}

bool ansi_music_playing() { return a.playing || a.note_count > 0; }

void ansi_console_poll() {
    if (!a.playing && a.note_count == 0) return;  // no clock read: an idle loop stays idle
    const int64_t now = machine::now_ns();
    for (;;) {
        if (a.playing && now < a.part_end_ns) return;
        if (a.playing && !a.in_silence && a.silence_us > 0) {
            tone_off();
            a.in_silence = true;
            a.part_end_ns += int64_t{a.silence_us} * 1000;
            continue;
        }
        if (a.note_count == 0) {
            tone_off();
            a.playing = false;
            return;
        }
        const AnsiNote n = a.notes[a.note_head];
        a.note_head = (a.note_head + 1) % ansi_queued_notes;
        --a.note_count;
        // Notes follow each other on the clock; after a long wait elsewhere
        // the tune goes on from now rather than rushing to catch up.
        const int64_t start = a.playing && now - a.part_end_ns < late_ns ? a.part_end_ns : now;
        if (n.hz != 0) tone_on(n.hz);
        else tone_off();
        a.playing = true;
        a.in_silence = false;
        a.silence_us = n.quiet_us;
        a.part_end_ns = start + int64_t{n.sound_us} * 1000;
    }
}
