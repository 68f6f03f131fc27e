#include "host/screen/frontend.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/screen/cp437.h"
#include "host/host_notice.h"
#include "host/clock.h"
#include "host/signals.h"
#include "machine/machine.h"

// Last: curses defines many short macros.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace host {

namespace {

constexpr int cells = machine::screen_rows * machine::screen_columns;

struct Frontend {
    bool open = false;
    bool quiet = false;
    bool suspended = false;
    SCREEN* screen = nullptr;
    bool utf8 = false;
    bool colours = false;
    bool default_colours = false;
    bool bright_backgrounds = false;  // sixteen colours: the iCE backgrounds shown as such
    bool blinking = true;             // the video's blink bit, as last drawn
    termios saved{};
    uint16_t shown[cells] = {};
    bool shown_valid = false;
    bool too_small = false;
    bool notice_shown = false;  // a host notice covers row 25
};
Frontend fe;

// CGA colour number to curses colour number.
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Pair numbers are laid out so that light grey on black, the PC's normal
// attribute, is pair 0: the user's own terminal colours. Backgrounds 8 to
// 15, the bright ones, follow when the terminal has sixteen colours.
short pair_of(int fg, int bg) { return short(bg * 8 + (fg ^ 7)); }

void init_colours() {
    fe.colours = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS >= 64;
    if (!fe.colours) return;
    fe.default_colours = use_default_colors() == OK;
    fe.bright_backgrounds = COLORS >= 16 && COLOR_PAIRS >= 128;
    for (int bg = 0; bg < (fe.bright_backgrounds ? 16 : 8); bg++) {
        for (int fg = 0; fg < 8; fg++) {
            short pair = pair_of(fg, bg);
            if (pair == 0) continue;
            short f = curses_colour[fg], b = short(curses_colour[bg & 7] + (bg & 8));
            if (fe.default_colours) {
                if (fg == 7) f = -1;
                if (bg == 0) b = -1;
            }
            init_pair(pair, f, b);
        }
    }
}

void attribute_of(uint8_t attribute, attr_t* attrs, short* pair) {
    int fg = attribute & 0x07, bg = (attribute >> 4) & 0x07;
    *attrs = A_NORMAL;
    *pair = 0;
    if (attribute & 0x08) *attrs |= A_BOLD;
    if (attribute & 0x80) {
        // With blinking off the bit brightens the background; on a terminal
        // of eight colours it is the plain one.
        if (fe.blinking) *attrs |= A_BLINK;
        else if (fe.colours && fe.bright_backgrounds) bg += 8;
    }
    // Black on light grey is the PC's reverse video: show it as the
    // terminal's own, which reads well with any colour scheme.
    if (fg == 0 && bg == 7) {
        *attrs |= A_REVERSE;
        return;
    }
    if (fe.colours) {
        *pair = pair_of(fg, bg);
    } else if (bg != 0) {
        *attrs |= A_REVERSE;
    }
}

// Without a UTF-8 locale: the line-drawing set of the terminal where one
// fits, ASCII otherwise.
chtype fallback_glyph(uint8_t code) {
    if (code >= 0x20 && code < 0x7F) return code;
    switch (code) {
        case 0xB3: case 0xBA: return ACS_VLINE;
        case 0xC4: case 0xCD: return ACS_HLINE;
        case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
        case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
        case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
        case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
        case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
        case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
        case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
        case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
        case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
        case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
        case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
        case 0xF8: return ACS_DEGREE;
        case 0xF1: return ACS_PLMINUS;
        case 0x18: return ACS_UARROW;
        case 0x19: return ACS_DARROW;
        case 0x1A: case 0x10: return ACS_RARROW;
        case 0x1B: case 0x11: return ACS_LARROW;
        case 0x00: case 0xFF: return ' ';
        default: return '?';
    }
}

void put_cell(int row, int column, uint16_t cell) {
    uint8_t code = uint8_t(cell & 0xFF);
    attr_t attrs;
    short pair;
    attribute_of(uint8_t(cell >> 8), &attrs, &pair);
    if (fe.utf8) {
        wchar_t text[2] = {wchar_t(cp437_glyph(code)), L'\0'};
        cchar_t cc;
        setcchar(&cc, text, attrs, pair, nullptr);
        mvwadd_wch(stdscr, row, column, &cc);
    } else {
        mvwaddch(stdscr, row, column, fallback_glyph(code) | attrs | COLOR_PAIR(pair));
    }
}

void show_too_small() {
    werase(stdscr);
    char text[96];
    std::snprintf(text, sizeof text, "Gannet needs an %d x %d terminal; this one is %dx%d",
                  machine::screen_columns, machine::screen_rows, COLS, LINES);
    mvwaddstr(stdscr, 0, 0, text);
    curs_set(0);
    wnoutrefresh(stdscr);
    doupdate();
}

// Strips terminfo padding ("$<5>") from a capability and appends it.
void append_capability(const char* name, char* out, size_t* length, size_t size) {
    char* cap = tigetstr(const_cast<char*>(name));
    if (cap == nullptr || cap == reinterpret_cast<char*>(-1)) return;
    for (const char* p = cap; *p; p++) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        if (*length < size) out[(*length)++] = *p;
    }
}

// Raw input: every byte as typed, Ctrl-C/Z/S/Q included.
void set_raw_input() {
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    def_prog_mode();  // what ncurses puts back after a suspend
}

// Whether the terminal type's description has cursor addressing (a "dumb"
// terminal has none). An unknown type is left for newterm() to report.
bool can_address_cursor(const char* term) {
    int status = 0;
    TERMINAL* saved = cur_term;
    if (setupterm(const_cast<char*>(term), STDOUT_FILENO, &status) != OK) {
        set_curterm(saved);
        return true;
    }
    char* cup = tigetstr(const_cast<char*>("cup"));
    bool ok = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    TERMINAL* probe = cur_term;
    set_curterm(saved);
    del_curterm(probe);
    return ok;
}

}  // namespace

bool frontend_open(std::string* error) {
    if (fe.open) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        *error = "standard input and output must be a terminal";
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        *error = "TERM is not set";
        return false;
    }
    std::setlocale(LC_ALL, "");
    fe.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (tcgetattr(STDIN_FILENO, &fe.saved) != 0) {
        *error = "cannot read the terminal's modes";
        return false;
    }
    if (!can_address_cursor(term)) {
        *error = std::string("terminal type \"") + term +
                 "\" cannot move the cursor; Gannet needs a terminal that can (TERM=xterm, vt100, ...)";
        return false;
    }
    fe.screen = newterm(nullptr, stdout, stdin);
    if (fe.screen == nullptr) {
        *error = std::string("unknown terminal type \"") + term + "\"";
        return false;
    }
    set_term(fe.screen);
    fe.open = true;
    fe.suspended = false;

    char reset[256];
    size_t length = 0;
    append_capability("sgr0", reset, &length, sizeof reset);
    append_capability("cnorm", reset, &length, sizeof reset);
    append_capability("rmcup", reset, &length, sizeof reset);
    if (length < sizeof reset) reset[length++] = '\n';
    set_emergency_terminal(STDIN_FILENO, fe.saved, STDOUT_FILENO, reset, length);

    raw();
    noecho();
    nonl();
    typeahead(-1);  // the board reads the keyboard; never hold back output for it
    intrflush(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    set_raw_input();
    init_colours();
    curs_set(1);
    fe.shown_valid = false;
    fe.too_small = LINES < machine::screen_rows || COLS < machine::screen_columns;
    // Until it has come back from shell mode once, ncurses writes out its
    // buffer at every cursor jump of an update, a write for each changed
    // stretch; back from it, an update is one write. Left before anything
    // is drawn, the screen is the one the user saw a moment ago.
    endwin();
    werase(stdscr);
    frontend_draw(true);
    return true;
}

bool frontend_is_open() { return fe.open; }
int frontend_input_fd() { return STDIN_FILENO; }
bool frontend_utf8() { return fe.utf8; }

void frontend_draw(bool force) {
    if (!fe.open || fe.suspended) return;
    if (fe.too_small) {
        if (force) show_too_small();
        return;
    }
    const uint16_t* video = machine::video_memory();
    const bool blinking = machine::video_blinking();
    bool all = force || !fe.shown_valid || blinking != fe.blinking;
    fe.blinking = blinking;
    std::string notice;
    bool notice_on = host_notice_now(monotonic_ns(), &notice);
    constexpr int row_cells = machine::screen_columns;
    constexpr int last_row = (machine::screen_rows - 1) * row_cells;
    for (int start = 0; start < cells; start += row_cells) {
        if (notice_on && start >= last_row) break;
        // The row a notice covered is the program's again.
        bool uncovered = fe.notice_shown && !notice_on && start >= last_row;
        // Most draws change a few cells of one or two rows.
        if (!all && !uncovered && std::memcmp(video + start, fe.shown + start, sizeof fe.shown[0] * row_cells) == 0)
            continue;
        for (int i = start; i < start + row_cells; i++) {
            if (all || uncovered || video[i] != fe.shown[i]) {
                put_cell(i / row_cells, i % row_cells, video[i]);
                fe.shown[i] = video[i];
            }
        }
    }
    if (notice_on) {
        // Drawn on the terminal only, never into video memory.
        notice.resize(machine::screen_columns, ' ');
        wattrset(stdscr, A_REVERSE);
        mvwaddnstr(stdscr, machine::screen_rows - 1, 0, notice.c_str(), machine::screen_columns);
        wattrset(stdscr, A_NORMAL);
    }
    fe.notice_shown = notice_on;
    fe.shown_valid = true;
    wmove(stdscr, machine::cursor_row(), machine::cursor_column());
    wnoutrefresh(stdscr);
    doupdate();
}

void frontend_resize() {
    if (!fe.open || fe.suspended) return;
    winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        resizeterm(ws.ws_row, ws.ws_col);
    }
    bool was_small = fe.too_small;
    fe.too_small = LINES < machine::screen_rows || COLS < machine::screen_columns;
    werase(stdscr);
    if (was_small && !fe.too_small) curs_set(1);
    clearok(curscr, TRUE);
    fe.shown_valid = false;
    frontend_draw(true);
}

void frontend_bell() {
    if (fe.open && !fe.suspended && !fe.quiet) beep();
}

void frontend_set_quiet(bool quiet) { fe.quiet = quiet; }

void frontend_suspend() {
    if (!fe.open || fe.suspended) return;
    endwin();
    fe.suspended = true;
}

void frontend_resume() {
    if (!fe.open) return;
    fe.suspended = false;
    reset_prog_mode();
    clearok(curscr, TRUE);
    frontend_resize();  // the size may have changed meanwhile; draws everything
}

void frontend_close(const char* message) {
    if (fe.open) {
        if (!fe.suspended) endwin();
        delscreen(fe.screen);
        fe.screen = nullptr;
        fe.open = false;
        fe.suspended = false;
        clear_emergency_terminal();
        tcsetattr(STDIN_FILENO, TCSANOW, &fe.saved);
    }
    if (message == nullptr || *message == '\0') return;
    // DOS text: code page 437 bytes; control codes other than line ends
    // and tabs are left out.
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(message); *p; p++) {
        unsigned char c = *p;
        if (c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += char(c);
        } else if (c >= 0x80 && fe.utf8) {
            char32_t g = cp437_glyph(c);
            if (g < 0x800) {
                out += char(0xC0 | (g >> 6));
                out += char(0x80 | (g & 0x3F));
            } else {
                out += char(0xE0 | (g >> 12));
                out += char(0x80 | ((g >> 6) & 0x3F));
                out += char(0x80 | (g & 0x3F));
            }
        } else if (c >= 0x80) {
            out += '?';
        }
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

}  // namespace host
