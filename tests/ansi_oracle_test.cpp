// The ANSI console against an independent terminal emulator: the same
// bytes go to Gannet in the simulator and to libvterm, and the 80 x 24
// cells (glyph and colours) and the cursor must agree, over a table of
// sequences and over long generated ANSI-art-like streams that Gannet
// receives in pieces.
//
// Where a DOS ANSI console and a VT differ by design, the bytes for the
// oracle are normalised (see vt_bytes) or the case is left out:
// - ESC [ 2 J homes the cursor on DOS; the VT leaves it: the oracle gets
//   ESC [ H after it. FF clears on Gannet and is a line feed on a VT: the
//   oracle gets the same clear.
// - ESC [ s / ESC [ u: libvterm lacks the restore; the oracle gets the DEC
//   forms, which also restore colours, so streams set them again after.
// - Writing into column 80 moves a DOS cursor to the next row at once; a
//   VT waits for the next character. Streams write column 80 only when a
//   character follows.
// - Gannet shows bytes 14 to 31 and 127 to 255 as code page 437 glyphs; a
//   VT takes some as controls. The oracle gets each as a private-use
//   character and gives it back as the byte. NUL to ACK and VT are dropped
//   by Gannet; the oracle gets none of them.
// - Left out: extended colours, scrolling regions, insert and delete,
//   device attributes, reset, and the bound on an endless sequence, none
//   of which a DOS console knows.
// - A blank cell shows no foreground: only its background is compared.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"

namespace {

struct Screen {
    uint8_t glyph[24][80] = {};
    uint8_t attribute[24][80] = {};
    int column = 1, row = 1;  // 1-based
    std::string replies;      // what went back to the line
};

// ANSI colour numbers to the PC's (blue is 1 there, red 4).
constexpr uint8_t pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

bool shown_as_glyph(uint8_t b) { return (b >= 0x0E && b <= 0x1F && b != 0x1B) || b >= 0x7F; }

void put_utf8(std::string& out, uint32_t c) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
}

std::string vt_bytes(std::string in) {
    replace_all(in, "\x1b[s", "\x1b" "7");
    replace_all(in, "\x1b[u", "\x1b" "8");
    replace_all(in, "\x1b[2J", "\x1b[2J\x1b[H");
    std::string out;
    for (unsigned char b : in) {
        if (b <= 0x06 || b == 0x0B) continue;
        if (b == 0x0C) out += "\x1b[2J\x1b[H";
        else if (shown_as_glyph(b)) put_utf8(out, 0xE000 + b);
        else out += char(b);
    }
    return out;
}

void collect_output(const char* s, size_t n, void* user) { static_cast<std::string*>(user)->append(s, n); }

Screen oracle(const std::string& bytes) {
    Screen screen;
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, collect_output, &screen.replies);
    VTermScreen* vs = vterm_obtain_screen(vt);
    vterm_screen_reset(vs, 1);
    const std::string in = vt_bytes(bytes);
    vterm_input_write(vt, in.data(), in.size());
    for (int r = 0; r < 24; r++) {
        for (int c = 0; c < 80; c++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(vs, VTermPos{r, c}, &cell);
            const uint32_t ch = cell.chars[0];
            screen.glyph[r][c] = ch == 0 ? ' ' : ch < 0x80 ? uint8_t(ch) : ch >= 0xE000 && ch <= 0xE0FF ? uint8_t(ch - 0xE000) : '?';
            uint8_t fg = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) ? 7 : pc_colour[cell.fg.indexed.idx & 7];
            uint8_t bg = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) ? 0 : pc_colour[cell.bg.indexed.idx & 7];
            if (cell.attrs.reverse) std::swap(fg, bg);
            screen.attribute[r][c] =
                uint8_t((cell.attrs.blink ? 0x80 : 0) | bg << 4 | (cell.attrs.bold ? 0x08 : 0) | fg);
        }
    }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    screen.row = cursor.row + 1;
    screen.column = cursor.col + 1;
    vterm_free(vt);
    return screen;
}

// Gannet with an ANSI console gets the bytes in pieces ending at `cuts`,
// each after the one before has been shown.
Screen gannet(const std::string& bytes, const std::vector<size_t>& cuts) {
    sim::Sim s;
    s.ansi_console();
    sim::Peer& peer = s.peer(3);
    s.start();
    EXPECT_TRUE(s.run_until([&] { return peer.sent_text().find('\r') != std::string::npos; }, 5000));
    s.run_for_ms(600);
    const size_t before = peer.sent.size();
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end <= from) continue;
        peer.send(bytes.substr(from, end - from));
        s.run_for_ms(int64_t(end - from) * 11 / 10 + 5);  // about 1 ms a byte at 9600 bit/s
        from = end;
    }
    s.run_for_ms(200);
    Screen screen;
    for (int r = 0; r < 24; r++) {
        for (int c = 0; c < 80; c++) {
            screen.glyph[r][c] = s.char_at(c + 1, r + 1);
            screen.attribute[r][c] = s.attr_at(c + 1, r + 1);
        }
    }
    screen.column = s.cursor_column();
    screen.row = s.cursor_row();
    screen.replies = peer.sent_since(before);
    EXPECT_EQ(fixture::lead_of(s.row(25)), fixture::status_lead) << "the status line stays";
    return screen;
}

std::string row_text(const Screen& s, int r) {
    std::string t;
    for (int c = 0; c < 80; c++) t += s.glyph[r][c] >= 0x20 && s.glyph[r][c] < 0x7F ? char(s.glyph[r][c]) : '~';
    return t;
}

// The differences as readable lines ("row 3 column 7: ..."), at most a few.
std::string differences(const Screen& got, const Screen& want) {
    std::ostringstream out;
    int shown = 0;
    for (int r = 0; r < 24; r++) {
        for (int c = 0; c < 80; c++) {
            const bool blank = want.glyph[r][c] == ' ';
            const uint8_t mask = blank ? 0x70 : 0xFF;
            if (got.glyph[r][c] == want.glyph[r][c] && (got.attribute[r][c] & mask) == (want.attribute[r][c] & mask))
                continue;
            if (shown++ < 6) {
                out << "row " << r + 1 << " column " << c + 1 << ": gannet " << int(got.glyph[r][c]) << "/"
                    << std::hex << int(got.attribute[r][c]) << ", oracle " << std::dec << int(want.glyph[r][c])
                    << "/" << std::hex << int(want.attribute[r][c]) << std::dec << "\n";
                if (shown == 1)
                    out << "  gannet: " << row_text(got, r) << "\n  oracle: " << row_text(want, r) << "\n";
            }
        }
    }
    if (got.column != want.column || got.row != want.row)
        out << "cursor: gannet " << got.column << "," << got.row << ", oracle " << want.column << "," << want.row
            << "\n";
    if (got.replies != want.replies)
        out << "replies: gannet " << sim::Peer::hex(got.replies) << ", oracle " << sim::Peer::hex(want.replies)
            << "\n";
    return out.str();
}

void expect_agree(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
    const Screen want = oracle(bytes);
    const Screen got = gannet(bytes, cuts);
    const std::string found = differences(got, want);
    EXPECT_EQ(found, "");
    if (found.empty() || bytes.size() < 64) return;
    // Name the shortest beginning of the stream that already differs.
    size_t good = 0, bad = bytes.size();
    while (bad - good > 1) {
        const size_t mid = (good + bad) / 2;
        const std::string part = bytes.substr(0, mid);
        (differences(gannet(part, {}), oracle(part)).empty() ? good : bad) = mid;
    }
    ADD_FAILURE() << "first differs after byte " << bad << ", which ends with "
                  << sim::Peer::hex(bytes.substr(bad > 40 ? bad - 40 : 0, bad > 40 ? 40 : bad));
}

// An ANSI-art-like stream: colour runs, cursor jumps and moves, clears,
// tabs, saves and restores, position reports and code page 437 glyphs.
// The generator follows the cursor so that column 80 is written only when
// a character follows.
class ArtStream {
public:
    // The oracle keeps one saved cursor where Gannet keeps one for each
    // form: a stream saves and restores with one form only.
    explicit ArtStream(unsigned seed) : random_(seed), dos_saves_(seed % 2 == 1) {}

    std::string make(size_t length) {
        while (out_.size() < length) step();
        return out_;
    }

private:
    struct Pen {
        int fg = -1, bg = -1;
        bool bold = false, blink = false, reverse = false;
    };

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    static int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

    void pen_sgr() {
        std::string s = "\x1b[0";
        if (pen_.fg >= 0) s.append(";").append(std::to_string(30 + pen_.fg));
        if (pen_.bg >= 0) s.append(";").append(std::to_string(40 + pen_.bg));
        if (pen_.bold) s += ";1";
        if (pen_.blink) s += ";5";
        if (pen_.reverse) s += ";7";
        out_ += s + "m";
    }

    uint8_t glyph() {
        switch (pick(0, 9)) {
        case 0: return uint8_t(pick(0x0E, 0x1A));
        case 1: return uint8_t(pick(0x1C, 0x1F));
        case 2:
        case 3: return uint8_t(pick(0x7F, 0xFF));
        case 4: return uint8_t(0xB0 + pick(0, 3) * 0x10 + pick(0, 15));  // shades and boxes
        default: return uint8_t(pick(0x20, 0x7E));
        }
    }

    void write_glyph() {
        out_ += char(glyph());
        if (column_ == 80) {
            column_ = 1;
            row_ = row_ < 24 ? row_ + 1 : 24;
            at_edge_ = true;
        } else {
            ++column_;
            at_edge_ = false;
        }
    }

    void step() {
        const int what = pick(0, 99);
        if (what < 30) {
            for (int n = pick(1, 40); n > 0; --n) write_glyph();
            if (at_edge_) write_glyph();  // a VT would still be waiting in column 80
        } else if (what < 45) {
            switch (pick(0, 4)) {
            case 0: pen_.fg = pick(-1, 7); break;
            case 1: pen_.bg = pick(-1, 7); break;
            case 2: pen_.bold = pick(0, 1); break;
            case 3: pen_.blink = pick(0, 1); break;
            case 4: pen_.reverse = pick(0, 1); break;
            }
            if (pick(0, 2) == 0) {
                pen_sgr();
            } else {
                // as a single code where there is one
                if (pen_.fg < 0 || pen_.bg < 0 || !pen_.bold || !pen_.blink || !pen_.reverse) pen_sgr();
                else out_ += "\x1b[1;5;7;" + std::to_string(30 + pen_.fg) + ";" + std::to_string(40 + pen_.bg) + "m";
            }
        } else if (what < 55) {
            const int r = pick(0, 26), c = pick(0, 82);
            switch (pick(0, 3)) {
            case 0: out_ += "\x1b[H"; row_ = column_ = 1; break;
            case 1: out_ += "\x1b[" + std::to_string(r) + "H"; row_ = clamp(r, 1, 24); column_ = 1; break;
            case 2: out_ += "\x1b[;" + std::to_string(c) + "H"; row_ = 1; column_ = clamp(c, 1, 80); break;
            default:
                out_ += "\x1b[" + std::to_string(r) + ";" + std::to_string(c) + (pick(0, 1) ? "H" : "f");
                row_ = clamp(r, 1, 24);
                column_ = clamp(c, 1, 80);
            }
        } else if (what < 65) {
            const int n = pick(0, 30);
            const char final = "ABCD"[pick(0, 3)];
            out_ += "\x1b[" + (n == 1 && pick(0, 1) ? std::string() : std::to_string(n)) + final;
            const int by = n == 0 ? 1 : n;
            if (final == 'A') row_ = clamp(row_ - by, 1, 24);
            if (final == 'B') row_ = clamp(row_ + by, 1, 24);
            if (final == 'C') column_ = clamp(column_ + by, 1, 80);
            if (final == 'D') column_ = clamp(column_ - by, 1, 80);
        } else if (what < 75) {
            switch (pick(0, 4)) {
            case 0: out_ += "\r\n"; column_ = 1; row_ = row_ < 24 ? row_ + 1 : 24; break;
            case 1: out_ += "\n"; row_ = row_ < 24 ? row_ + 1 : 24; break;
            case 2: out_ += "\r"; column_ = 1; break;
            case 3: out_ += "\t"; column_ = column_ >= 73 ? 80 : (column_ - 1) / 8 * 8 + 9; break;
            case 4: out_ += "\b"; column_ = column_ > 1 ? column_ - 1 : 1; break;
            }
        } else if (what < 82) {
            const int how = pick(0, 2);
            if (pick(0, 1)) {
                out_ += "\x1b[" + (how == 0 && pick(0, 1) ? std::string() : std::to_string(how)) + "K";
            } else if (how == 2 && pick(0, 5) == 0) {
                out_ += "\x0c";
                row_ = column_ = 1;
            } else if (how < 2 || pick(0, 3) == 0) {
                out_ += "\x1b[" + std::to_string(how) + "J";
                if (how == 2) row_ = column_ = 1;
            }
        } else if (what < 92 && dos_saves_) {
            if (pick(0, 1)) {
                out_ += "\x1b[s";
                saved_ = {column_, row_};
                have_saved_ = true;
            } else if (have_saved_) {
                out_ += "\x1b[u";
                column_ = saved_[0];
                row_ = saved_[1];
                pen_sgr();  // the oracle's restore brought back the colours too
            }
        } else if (what < 92) {
            if (pick(0, 1)) {
                out_ += "\x1b" "7";
                dec_ = {column_, row_};
                dec_pen_ = pen_;
            } else {
                out_ += "\x1b" "8";
                column_ = dec_[0];
                row_ = dec_[1];
                pen_ = dec_pen_;
            }
        } else if (what < 95) {
            out_ += "\x1b[6n";
        } else if (what < 98) {
            out_ += pick(0, 1) ? "\x1b]0;art " + std::to_string(pick(0, 999)) + "\x07" : std::string("\x1b[?25l");
        } else {
            out_ += "\x1b(B";
        }
    }

    std::mt19937 random_;
    std::string out_;
    int column_ = 1, row_ = 1;
    bool at_edge_ = false;
    Pen pen_, dec_pen_;
    std::vector<int> saved_ = {1, 1}, dec_ = {1, 1};
    bool have_saved_ = false;
    bool dos_saves_;
};

}  // namespace

TEST(AnsiOracle, Sequences) {
    const std::string cases[] = {
        "\x1b[5;10HX",
        "\x1b[;3fA\x1b[fB\x1b[0;0H",
        "\x1b[99;99H\x1b[AQR",
        "\x1b[10;10H\x1b[2A\x1b[3C\x1b[B\x1b[5DX",
        "\x1b[3;3H\x1b[9A\x1b[9DX\x1b[0CY\x1b[99B\x1b[99C",
        "ab\x1b[s\x1b[3;3Hcd\x1b[uX",
        "\x1b[31m\x1b" "7\x1b[0m\x1b[3;3Hn\x1b" "8r",
        "abc\r\ndef\x1b[2JX",
        "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[J",
        "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[1J",
        "abcdef\x1b[1;3H\x1b[K",
        "abcdef\x1b[1;3H\x1b[1K",
        "abcdef\r\nxy\x1b[A\x1b[2K",
        "ab\x1b[1;33;44;7m\x1b[1;2H\x1b[K\x1b[2;5H\x1b[1J",
        "\x1b[1;31mR\x1b[0;44mB\x1b[5;7mV\x1b[mN\x1b[1;5;7;32;41mA\x1b[22;25;27;39;49mB",
        "\x1b[30;47mk\x1b[37;40mw\x1b[35;46mm\x1b[36;45mc\x1b[33;42my\x1b[34;41mb",
        "a\tb\x1b[1;75H\tcd\tX",
        "abc\b\bX\r\b\bY",
        std::string(85, 'w'),
        "\x1b[44m\x1b[24;1HA\n\x1b[24;80H\x1b[D\x1b[41mB\n",
        "ab\x1b[44m\x0cX",
        "a\x1b[?25lb\x1b(Bc\x1b]0;title\x07" "d\x1b]2;t\x1b\\e\x1b[1 qf",
        "\x1b[3\x1b[32mG",
        "ab\x1b[\r2CX",
        "\x1b[12;34H\x1b[6n\x1b[99;99H\x1b[6n",
        "\x0e\x0f\x10\x18\x1a\x1f\x7f\x80\x9b\xb0\xdb\xff!",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(sim::Peer::hex(bytes));
        expect_agree(bytes);
    }
}

TEST(AnsiOracle, GeneratedArtInPieces) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string bytes = ArtStream(seed).make(4000);
        std::mt19937 random(seed * 7919);
        std::vector<size_t> cuts;
        for (size_t at = 0; at < bytes.size(); at += size_t(std::uniform_int_distribution<int>(1, 90)(random)))
            cuts.push_back(at);
        expect_agree(bytes, cuts);
    }
}
