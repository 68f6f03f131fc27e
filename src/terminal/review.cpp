// The review's view is one document: the lines held in the review buffer,
// oldest first, then the rows of the terminal window as the screen set
// aside has them. Lines keep their numbers as they scroll from the one into
// the other, so a view stays put while the line goes on.
#include "terminal/review.h"

#include "machine/scan_codes.h"
#include "platform/console.h"
#include "platform/review_buffer.h"
#include "serial/serial_port.h"
#include "terminal/terminal.h"

namespace {

namespace scan = machine::scan;

// Rows 1 to 24 show the document; row 25 is the review's own line.
constexpr int view_rows = terminal_rows;
constexpr int longest_pattern = 60;
constexpr uint8_t key_backspace = 8;
constexpr uint8_t key_del = 127;

struct Review {
    int64_t top = 0;       // the document line on row 1
    bool at_end = true;    // the view follows what arrives
    Str<longest_pattern> pattern;
    int64_t match = -1;    // the line of the last match, -1 none
    int match_column = 0;  // where it starts, from 1
    bool position_shown = false;  // row 25 shows where the view is, not a question or a note
};

Review review;

int64_t document_end() { return review_end() + terminal_window_rows(); }
int64_t lowest_top() { return review_first(); }
int64_t highest_top() {
    const int64_t top = document_end() - view_rows;
    return top > lowest_top() ? top : lowest_top();
}

uint16_t document_cell(int64_t line, int column) {
    if (line >= review_end()) return aside_cell(column, static_cast<int>(line - review_end()) + 1);
    const uint16_t* cells = review_line(line);
    return cells != nullptr ? cells[column - 1] : static_cast<uint16_t>(' ' | normal_text_attribute() << 8);
}

uint8_t reversed(uint8_t attribute) {
    return static_cast<uint8_t>((attribute & 0x88) | (attribute & 0x07) << 4 | (attribute >> 4 & 0x07));
}

// Row 25, whole, straight into its cells: writing there must never scroll.
void show_bottom_line(std::string_view text) {
    review.position_shown = false;
    const uint8_t attribute = reversed(normal_text_attribute());
    for (int c = 1; c <= screen_columns; ++c) {
        const uint8_t ch = c <= static_cast<int>(text.size()) ? static_cast<uint8_t>(text[c - 1]) : ' ';
        set_window_cell(c, screen_rows, static_cast<uint16_t>(ch | attribute << 8));
    }
}

void show_view() {
    for (int r = 1; r <= view_rows; ++r) {
        const int64_t line = review.top + r - 1;
        for (int c = 1; c <= screen_columns; ++c) {
            uint16_t cell = document_cell(line, c);
            if (line == review.match && c >= review.match_column && c < review.match_column + review.pattern.length)
                cell = static_cast<uint16_t>((cell & 0xFF) | reversed(static_cast<uint8_t>(cell >> 8)) << 8);
            set_window_cell(c, r, cell);
        }
    }
}

void show_position() {
    Str<80> text;
    str_assign(text, "Review ");
    str_append(text, number_text(static_cast<long>(review.top - lowest_top() + 1), 0).view());
    str_append(text, "/");
    str_append(text, number_text(static_cast<long>(highest_top() - lowest_top() + 1), 0).view());
    str_append(text, "  Arrows PgUp PgDn Home End  F find  N next  Esc back");
    show_bottom_line(text.view());
    review.position_shown = true;
    move_cursor(1, screen_rows);
}

void move_view(int64_t top) {
    if (top > highest_top()) top = highest_top();
    if (top < lowest_top()) top = lowest_top();
    review.top = top;
    review.at_end = top == highest_top();
}

// What arrives is shown into the screen set aside; the view follows it
// when it was at the end, and otherwise stays on its lines while they are
// held.
void take_in_line() {
    draw_aside(true);
    while (rx_ring.rx_count > 0) display_incoming(false);
    draw_aside(false);
    move_view(review.at_end ? highest_top() : review.top);
    if (review.match < lowest_top()) review.match = -1;
    show_view();
    if (review.position_shown) show_position();
}

// The next key; the line is taken in while none comes.
uint8_t next_key() {
    for (;;) {
        if (rx_ring.rx_count > 0) take_in_line();
        else if (key_waiting()) return read_key();
    }
}

char upcase(uint8_t c) { return upcase_char(static_cast<char>(c)); }

// The pattern in a line, letters in either case; its column or 0.
int found_in(int64_t line) {
    const int length = review.pattern.length;
    for (int start = 1; start + length - 1 <= screen_columns; ++start) {
        int i = 0;
        while (i < length && upcase(static_cast<uint8_t>(document_cell(line, start + i))) == upcase_char(review.pattern[i]))
            ++i;
        if (i == length) return start;
    }
    return 0;
}

// From line `from` towards the oldest, then on from the newest, once round.
bool find_from(int64_t from) {
    const int64_t first = lowest_top(), end = document_end();
    int64_t line = from;
    for (int64_t seen = 0; seen < end - first; ++seen, --line) {
        if (line < first || line >= end) line = end - 1;
        const int column = found_in(line);
        if (column == 0) continue;
        review.match = line;
        review.match_column = column;
        move_view(line);
        return true;
    }
    return false;
}

void find_next() {
    if (review.pattern.length == 0) return;
    const int64_t from = review.match >= 0 ? review.match - 1 : review.top + view_rows - 1;
    if (find_from(from)) {
        show_view();
        show_position();
        return;
    }
    review.match = -1;
    show_view();
    Str<80> text;
    str_assign(text, "Not found: ");
    str_append(text, review.pattern.view());
    show_bottom_line(text.view());
}

// The text to look for, typed on row 25: Enter looks, Esc gives up.
void ask_and_find() {
    Str<longest_pattern> typed;
    for (;;) {
        Str<80> text;
        str_assign(text, "Find: ");
        str_append(text, typed.view());
        show_bottom_line(text.view());
        move_cursor(text.length + 1, screen_rows);
        const uint8_t key = next_key();
        if (key == 0) {
            (void)next_key();  // an extended key has no place in the text
        } else if (key == key_esc) {
            show_position();
            return;
        } else if (key == key_enter) {
            break;
        } else if (key == key_backspace || key == key_del) {
            if (typed.length > 0) --typed.length;
        } else if (key >= 32) {
            str_append(typed, static_cast<char>(key));
        }
    }
    if (typed.length == 0) {
        show_position();
        return;
    }
    review.pattern = typed;
    review.match = -1;
    find_next();
}

}  // namespace

void review_screen() {
    set_screen_aside();
    review = Review{};
    set_text_window(1, 1, screen_columns, screen_rows);
    move_view(highest_top());
    show_view();
    show_position();
    for (;;) {
        const uint8_t key = next_key();
        if (key == key_esc) break;
        if (key == 'f' || key == 'F' || key == '/') {
            ask_and_find();
            continue;
        }
        if (key == 'n' || key == 'N') {
            find_next();
            continue;
        }
        if (key != 0) continue;
        const uint8_t code = next_key();
        if (code == machine::letter_scan('r')) break;  // Alt-R again
        switch (code) {
        case scan::up: move_view(review.top - 1); break;
        case scan::down: move_view(review.top + 1); break;
        case scan::pgup: move_view(review.top - view_rows); break;
        case scan::pgdn: move_view(review.top + view_rows); break;
        case scan::home: move_view(lowest_top()); break;
        case scan::end: move_view(highest_top()); break;
        default: continue;
        }
        show_view();
        show_position();
    }
    bring_screen_back();
}
