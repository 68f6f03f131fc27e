// The text console over video memory, the BIOS keyboard, the clock and the
// speaker. The hardware cursor is the console's cursor: there is no second
// copy to drift from what the screen shows.
#include "platform/console.h"

#include <cmath>

#include "machine/machine.h"
#include "platform/ansi_console.h"
#include "platform/review_buffer.h"

static_assert(screen_columns == machine::screen_columns && screen_rows == machine::screen_rows);

namespace {

// Window corners, 0-based screen positions, inclusive.
struct ConsoleState {
    int left = 0;
    int top = 0;
    int right = machine::screen_columns - 1;
    int bottom = machine::screen_rows - 1;
    uint8_t attribute = machine::normal_attribute;
    uint8_t normal = machine::normal_attribute;  // what was in use at start
};

ConsoleState console;

struct KeyState {
    bool scan_pending = false;  // the second code of an extended key
    uint8_t pending_scan = 0;
};
KeyState key_state;

bool status_hidden = false;

// The screen set aside during a review, as a second video page with a
// cursor of its own. While the console draws aside, `console` is that
// page's state and `shown` the screen's.
struct AsidePage {
    uint16_t cells[machine::screen_rows * machine::screen_columns];
    int cursor_row = 0, cursor_column = 0;
    ConsoleState state;
};
AsidePage aside;
ConsoleState shown;
bool drawing_aside = false;

uint16_t* cells() { return drawing_aside ? aside.cells : machine::video_memory(); }
int current_row() { return drawing_aside ? aside.cursor_row : machine::cursor_row(); }
int current_column() { return drawing_aside ? aside.cursor_column : machine::cursor_column(); }
void place_cursor(int row, int column) {
    if (drawing_aside) {
        aside.cursor_row = row;
        aside.cursor_column = column;
    } else {
        machine::set_cursor(row, column);
    }
}
void touched() {
    if (!drawing_aside) machine::video_touched();
}

bool terminal_window_current() {
    return console.left == 0 && console.top == 0 && console.right == machine::screen_columns - 1 &&
           console.bottom == terminal_window_rows() - 1;
}

// A bell's tone and when it is to end, on the machine's clock.
struct Bell {
    bool sounding = false;
    int64_t ends_ns = 0;
};

Bell bell_tone;

constexpr int bell_hz = 800;
constexpr int bell_ms = 100;
constexpr int line_limit = 127;  // what read_line holds before it stops taking keys

uint16_t cell(uint8_t c) { return static_cast<uint16_t>(c | console.attribute << 8); }

void put_cell(int row, int column, uint8_t c) {
    cells()[row * machine::screen_columns + column] = cell(c);
}

// The hardware cursor, kept inside the window should anything have moved
// it elsewhere.
int hw_row() {
    int r = current_row();
    return r < console.top ? console.top : r > console.bottom ? console.bottom : r;
}
int hw_column() {
    int c = current_column();
    return c < console.left ? console.left : c > console.right ? console.right : c;
}

void scroll_window_up() {
    uint16_t* video = cells();
    if (terminal_window_current()) review_keep(video + console.top * machine::screen_columns);
    for (int r = console.top; r < console.bottom; ++r)
        for (int c = console.left; c <= console.right; ++c)
            video[r * machine::screen_columns + c] = video[(r + 1) * machine::screen_columns + c];
    for (int c = console.left; c <= console.right; ++c) put_cell(console.bottom, c, ' ');
}

constexpr int64_t ms_ns = 1'000'000;

// The tone off once its time is up. The clock is read only while a tone
// sounds: a main loop that only polls keeps the machine free to sleep.
void end_bell_if_due() {
    if (bell_tone.sounding && machine::now_ns() >= bell_tone.ends_ns) {
        machine::speaker_off();
        bell_tone.sounding = false;
    }
}

// A part of a millisecond, a tone ending on time meanwhile.
void wait_ms_rest(int64_t ns) {
    machine::wait_ns(ns);
    end_bell_if_due();
}

// Milliseconds before the tone is to end, rounded up; 0 when none sounds.
int bell_ms_left() {
    if (!bell_tone.sounding) return 0;
    const int64_t left = bell_tone.ends_ns - machine::now_ns();
    return left > 0 ? int((left + ms_ns - 1) / ms_ns) : 0;
}

void bell() { ring_bell(bell_hz); }

// One code at (row, column); returns the new cursor through the references.
void output(uint8_t c, int& row, int& column) {
    switch (c) {
    case 13: column = console.left; return;
    case 8:
        if (column > console.left) --column;
        return;
    case 7: bell(); return;
    case 10: break;
    default:
        put_cell(row, column, c);
        if (++column <= console.right) return;
        column = console.left;
        break;
    }
    // down one row, scrolling at the bottom
    if (row < console.bottom)
        ++row;
    else
        scroll_window_up();
}

void output_run(std::string_view text, int width) {
    int row = hw_row();
    int column = hw_column();
    for (int pad = width - static_cast<int>(text.size()); pad > 0; --pad) output(' ', row, column);
    for (char c : text) output(static_cast<uint8_t>(c), row, column);
    place_cursor(row, column);
    touched();
}

// Decimal digits of value into buffer (at least 21 chars); returns the length.
int decimal(long value, char* buffer) {
    unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value)
                                        : static_cast<unsigned long>(value);
    char reversed[24];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int length = 0;
    if (value < 0) buffer[length++] = '-';
    while (n > 0) buffer[length++] = reversed[--n];
    return length;
}

Str<80> right_aligned(std::string_view digits, int width) {
    if (width > 80) width = 80;  // the padding must not crowd out the figure
    Str<80> text;
    for (int pad = width - static_cast<int>(digits.size()); pad > 0; --pad) str_append(text, ' ');
    str_append(text, digits);
    return text;
}

// Blank the character before the cursor and stand on it; a line that
// wrapped is followed back to the end of the row above.
void erase_previous() {
    int row = hw_row();
    int column = hw_column();
    if (column > console.left) {
        --column;
    } else if (row > console.top) {
        --row;
        column = console.right;
    } else {
        return;
    }
    put_cell(row, column, ' ');
    place_cursor(row, column);
    touched();
}

// The end of a line in a field of `width` cells from `column`: as much as
// fits with the cursor after it, the cells beyond blanked.
void show_in_field(std::string_view line, int column, int row, int width) {
    const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
    std::string_view shown = line.size() > room ? line.substr(line.size() - room) : line;
    move_cursor(column, row);
    write_text(shown);
    for (int c = static_cast<int>(shown.size()); c < width; ++c) write_char(' ');
    move_cursor(column + static_cast<int>(shown.size()), row);
}

}  // namespace

void console_setup() {
    console = ConsoleState{};
    key_state = KeyState{};
    status_hidden = false;
    drawing_aside = false;
    review_buffer_power_on();
    bell_tone = Bell{};
    // The normal attribute is the one under the cursor when we start.
    const uint16_t* v = machine::video_memory();
    console.normal = uint8_t(v[machine::cursor_row() * machine::screen_columns + machine::cursor_column()] >> 8);
    console.attribute = console.normal;
    ansi_console_power_on();
}

void restore_text_attribute() { console.attribute = console.normal; }

void set_text_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > machine::screen_columns || bottom > machine::screen_rows ||
        left > right || top > bottom)
        return;
    console.left = left - 1;
    console.top = top - 1;
    console.right = right - 1;
    console.bottom = bottom - 1;
    place_cursor(console.top, console.left);
}

void clear_window() {
    for (int r = console.top; r <= console.bottom; ++r)
        for (int c = console.left; c <= console.right; ++c) put_cell(r, c, ' ');
    place_cursor(console.top, console.left);
    touched();
}

void move_cursor(int column, int row) {
    if (column < 1 || row < 1 || column > console.right - console.left + 1 ||
        row > console.bottom - console.top + 1)
        return;
    place_cursor(console.top + row - 1, console.left + column - 1);
}

int cursor_column() { return hw_column() - console.left + 1; }
int cursor_row() { return hw_row() - console.top + 1; }

void write_text(std::string_view text, int width) { output_run(text, width); }

void write_char(uint8_t c) {
    char one = static_cast<char>(c);
    output_run({&one, 1}, 0);
}

void write_number(long value, int width) {
    char digits[24];
    int length = decimal(value, digits);
    output_run({digits, static_cast<size_t>(length)}, width);
}

void write_line() { output_run("\r\n", 0); }

Str<80> number_text(long value, int width) {
    char digits[24];
    int length = decimal(value, digits);
    return right_aligned({digits, static_cast<size_t>(length)}, width);
}

Str<80> fixed_text(double value, int width, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    double scaled = std::fabs(value) * static_cast<double>(scale);
    // Beyond what a long holds (or not a number) there is no sensible
    // figure to show.
    if (!(scaled < 9.0e15)) return right_aligned("?", width);
    long units = std::lround(scaled);

    char digits[48];
    int length = 0;
    if (value < 0 && units != 0) digits[length++] = '-';
    length += decimal(units / scale, digits + length);
    if (decimals > 0) {
        digits[length++] = '.';
        long fraction = units % scale;
        for (long place = scale / 10; place > 0; place /= 10)
            digits[length++] = static_cast<char>('0' + fraction / place % 10);
    }
    return right_aligned({digits, static_cast<size_t>(length)}, width);
}

Str<80> read_line(int max, int width) {
    if (max < 0) max = 0;
    if (max > 80) max = 80;
    const int field_column = cursor_column();
    const int field_row = cursor_row();
    Str<line_limit> line;
    for (;;) {
        uint8_t key = read_key();
        if (key == 0) {  // an extended key has no place in a line
            read_key();
            continue;
        }
        if (key == key_enter) {
            write_char(13);
            write_char(10);
            break;
        }
        if (key == 8 || key == 127) {
            if (line.length > 0) {
                --line.length;
                if (width > 0) show_in_field(line.view(), field_column, field_row, width);
                else erase_previous();
            }
            continue;
        }
        if (key < 32 || line.length >= line_limit) continue;
        str_append(line, static_cast<char>(key));
        if (width > 0) show_in_field(line.view(), field_column, field_row, width);
        else write_char(key);
    }
    Str<80> result;
    str_assign(result, line.view().substr(0, static_cast<size_t>(max)));
    return result;
}

int window_columns() { return console.right - console.left + 1; }
int window_rows() { return console.bottom - console.top + 1; }
uint8_t normal_text_attribute() { return console.normal; }

void write_char_in(uint8_t c, uint8_t attribute) {
    const uint8_t kept = console.attribute;
    console.attribute = attribute;
    write_char(c);
    console.attribute = kept;
}

void blank_cells(int column, int row, int count, uint8_t attribute) {
    if (row < 1 || row > window_rows() || column < 1) return;
    const uint8_t kept = console.attribute;
    console.attribute = attribute;
    for (int c = column; c < column + count && c <= window_columns(); ++c)
        put_cell(console.top + row - 1, console.left + c - 1, ' ');
    console.attribute = kept;
    touched();
}

uint16_t window_cell(int column, int row) {
    if (column < 1 || row < 1 || column > window_columns() || row > window_rows()) return 0;
    return cells()[(console.top + row - 1) * machine::screen_columns + console.left + column - 1];
}

void set_window_cell(int column, int row, uint16_t cell) {
    if (column < 1 || row < 1 || column > window_columns() || row > window_rows()) return;
    cells()[(console.top + row - 1) * machine::screen_columns + console.left + column - 1] = cell;
    touched();
}

void set_status_line_hidden(bool hidden) { status_hidden = hidden; }
bool status_line_hidden() { return status_hidden; }
int terminal_window_rows() { return status_hidden ? screen_rows : terminal_rows; }

void keep_window_row(int row) {
    if (row < 1 || row > window_rows() || !terminal_window_current()) return;
    review_keep(cells() + (console.top + row - 1) * machine::screen_columns);
}

void set_screen_aside() {
    const uint16_t* video = machine::video_memory();
    for (int i = 0; i < machine::screen_rows * machine::screen_columns; ++i) aside.cells[i] = video[i];
    aside.cursor_row = machine::cursor_row();
    aside.cursor_column = machine::cursor_column();
    aside.state = console;
}

void draw_aside(bool on) {
    if (on == drawing_aside) return;
    if (on) {
        shown = console;
        console = aside.state;
    } else {
        aside.state = console;
        console = shown;
    }
    drawing_aside = on;
}

void bring_screen_back() {
    draw_aside(false);
    uint16_t* video = machine::video_memory();
    for (int i = 0; i < machine::screen_rows * machine::screen_columns; ++i) video[i] = aside.cells[i];
    console = aside.state;
    machine::set_cursor(aside.cursor_row, aside.cursor_column);
    machine::video_touched();
}

uint16_t aside_cell(int column, int row) {
    if (column < 1 || row < 1 || column > machine::screen_columns || row > machine::screen_rows) return 0;
    return aside.cells[(row - 1) * machine::screen_columns + column - 1];
}

bool store_keys(std::string_view keys) {
    if (machine::keyboard_count() + static_cast<int>(keys.size()) > machine::keyboard_capacity) return false;
    for (char k : keys) machine::bios_store_key(static_cast<uint8_t>(k));
    return true;
}

bool key_waiting() {
    ansi_console_poll();  // a tune plays on while the program looks at the keyboard
    end_bell_if_due();
    return key_state.scan_pending || machine::bios_key_available();
}

uint8_t read_key() {
    if (key_state.scan_pending) {
        key_state.scan_pending = false;
        return key_state.pending_scan;
    }
    // A tune keeps its time while the program waits for a key.
    while (ansi_music_playing() && !machine::bios_key_available()) ansi_console_poll();
    // The BIOS waits for a key without end: a tone still sounding is waited
    // out here first, a key ending that wait.
    for (int left = bell_ms_left(); left > 0 && !machine::bios_key_available(); left = bell_ms_left())
        wait_ms_for_news(left);
    end_bell_if_due();
    uint16_t word = machine::bios_read_key();
    if (word == 0) return 3;  // Ctrl-Break: the BIOS stores 0000h
    uint8_t c = static_cast<uint8_t>(word & 0xFF);
    if (c == 0) {
        key_state.scan_pending = true;
        key_state.pending_scan = static_cast<uint8_t>(word >> 8);
    }
    return c;
}

uint8_t read_answer_key() {
    const uint8_t k = read_key();
    if (k == 0) (void)read_key();
    return k;
}

char upcase_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

void upcase_string(Str<80>& text) {
    for (int i = 0; i < text.length; ++i) text.chars[i] = upcase_char(text.chars[i]);
}

void wait_ms(int ms) {
    if (ms <= 0) return;
    // A tone ends on time within a longer wait.
    const int first = bell_ms_left();
    if (first > 0 && first < ms) {
        machine::wait_ns(int64_t{first} * ms_ns);
        end_bell_if_due();
        ms -= first;
    }
    machine::wait_ns(int64_t{ms} * ms_ns);
    end_bell_if_due();
}

int64_t wait_ns_for_news(int64_t ns) {
    if (ns <= 0) return 0;
    const int bell_left = bell_ms_left();
    const int64_t bell_ns = int64_t{bell_left} * ms_ns;
    const int64_t waited = machine::halt_ns(bell_left > 0 && bell_ns < ns ? bell_ns : ns);
    end_bell_if_due();
    return waited;
}

int wait_ms_for_news(int ms) {
    if (ms <= 0) return 0;
    const int64_t waited = wait_ns_for_news(int64_t{ms} * ms_ns);
    // The millisecond in which the news came is waited out, as a loop of
    // one-millisecond waits would before it looked.
    int whole = int((waited + ms_ns - 1) / ms_ns);
    if (whole < 1) whole = 1;
    if (int64_t{whole} * ms_ns > waited) wait_ms_rest(int64_t{whole} * ms_ns - waited);
    return whole;
}

void tone_on(int hz) { machine::speaker_on(hz); }
void tone_off() { machine::speaker_off(); }

void ring_bell(int hz) {
    end_bell_if_due();
    if (bell_tone.sounding) return;
    machine::speaker_on(hz);
    bell_tone.sounding = true;
    bell_tone.ends_ns = machine::now_ns() + int64_t{bell_ms} * ms_ns;
}
