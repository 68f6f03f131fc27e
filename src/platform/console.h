// Console, keyboard, delay and speaker services over the machine's video
// memory, BIOS keyboard, clock and speaker. Coordinates are 1-based on the
// 80 x 25 screen; cursor positions are relative to the current window.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

// The screen, and the terminal's window on it: every row above the status
// line on the last one.
constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int status_row = screen_rows;
constexpr int terminal_rows = screen_rows - 1;

// The terminal window is rows 1 to terminal_rows, or all of them while the
// status line is hidden: the host then has the whole screen. This is the
// one place that knows; console_setup shows it again.
void set_status_line_hidden(bool hidden);
bool status_line_hidden();
int terminal_window_rows();

// Start-up: output straight to video memory, Ctrl-Break delivered as code 3,
// the whole screen as the window, the normal attribute. Also the console's
// power-on state.
void console_setup();
// The attribute in use when the program started.
void restore_text_attribute();

void set_text_window(int left, int top, int right, int bottom);
void clear_window();
void move_cursor(int column, int row);
int cursor_column();
int cursor_row();

// Output at the cursor. Width 0 writes as many characters as needed; a
// larger width right-aligns with leading blanks. 13 goes to column 1, 10
// down a row, 8 left one column (never past column 1, erasing nothing),
// 7 sounds the bell; every other code shows its glyph and advances.
void write_text(std::string_view text, int width = 0);
void write_char(uint8_t c);
void write_number(long value, int width = 0);
void write_line();  // 13 then 10

// Number to text without output. A wider number is written in full.
Str<80> number_text(long value, int width);
// Fixed-point text with `decimals` decimals, right-aligned in width.
Str<80> fixed_text(double value, int width, int decimals);

// An edited line with echo: Backspace removes the last character typed,
// Enter ends it (echoed as 13 10, not stored); the first max characters
// are kept (max at most 80). With a width, the echo stays in that many
// cells from the cursor: a longer line scrolls left in them, its end and
// the cursor in view, and nothing right of the field is written.
Str<80> read_line(int max, int width = 0);

// For the ANSI driver, in the current window: its size, write_char with
// the cell (and a row scrolled in) in a given attribute, blanks in a given
// attribute from (column, row) over count cells of that row.
int window_columns();
int window_rows();
uint8_t normal_text_attribute();
void write_char_in(uint8_t c, uint8_t attribute);
void blank_cells(int column, int row, int count, uint8_t attribute);
// The cell at (column, row) of the current window, character low and
// attribute high (0 outside it), and a cell put there without moving the
// cursor (nothing outside it): what inserting and deleting move.
uint16_t window_cell(int column, int row);
void set_window_cell(int column, int row, uint16_t cell);
// A row of the current window about to leave its top, kept in the review
// buffer when the window is the terminal window; any other window keeps
// nothing.
void keep_window_row(int row);

// The screen set aside while the review shows the past over it. The
// terminal goes on drawing into the page set aside, unseen, between
// draw_aside(true) and draw_aside(false); bring_screen_back puts that page
// on the screen with its cursor, window and attribute.
void set_screen_aside();
void draw_aside(bool aside);
void bring_screen_back();
// A cell of the page set aside, screen coordinates from 1.
uint16_t aside_cell(int column, int row);

// Keys into the BIOS buffer as if typed (int 16h function 05h): all of
// them, or none when they do not fit.
bool store_keys(std::string_view keys);

bool key_waiting();
uint8_t read_key();     // waits; an extended key gives 0, then its scan code
// A key that answers a question: an extended key is read whole and gives 0,
// so that its scan code (Alt-2's is 79h, "y") cannot pass for a character.
uint8_t read_answer_key();
char upcase_char(char c);  // a to z only
void upcase_string(Str<80>& text);  // upcase_char over every character

// Keys the program answers to, as read_key gives them.
constexpr uint8_t key_enter = 13;
constexpr uint8_t key_esc = 27;
// The user's cancel in a transfer; on the line the same code is CAN.
constexpr uint8_t CTRL_X = 0x18;

void wait_ms(int ms);   // busy wait, interrupts served
// What `ms` calls of wait_ms(1) do in a loop that stops on news, in one
// wait: whole milliseconds pass until one in which an interrupt came (a
// received byte) or a key was pressed, `ms` at most. Returns how many
// passed (at least 1 for ms >= 1). The machine sleeps meanwhile instead of
// waking every millisecond.
int wait_ms_for_news(int ms);
// The same in nanoseconds, without the rounding: returns at once when the
// news comes, with the time that passed.
int64_t wait_ns_for_news(int64_t ns);
void tone_on(int hz);
void tone_off();
// The bell: a tone of hz for 100 ms that ends by itself. Nothing waits for
// it: the console switches it off on time at its next wait or key look
// (read_key waits out the rest of it, keys ending that wait). A bell while
// one sounds adds nothing.
void ring_bell(int hz);
