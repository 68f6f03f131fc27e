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
// - Gannet shows every byte but NUL, ESC and the controls it acts on (BEL,
//   BS, HT, LF, FF, CR) as its code page 437 glyph; a VT takes some as
//   controls. The oracle gets each as a private-use character and gives it
//   back as the byte. NUL is dropped by both.
// - ANSI music, the iCE switch and concealed text (which this libvterm
//   does not keep) are not the oracle's: left out here.
// - Left out: extended colours, a scrolling region of one row (libvterm
//   takes it, Gannet refuses it as a VT does), device attributes, reset, and
//   the bound on an endless sequence.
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

bool shown_as_glyph(uint8_t b) {
    return (b >= 0x01 && b <= 0x1F && b != 0x1B && b != 7 && b != 8 && b != 9 && b != 10 && b != 12 && b != 13) ||
           b >= 0x7F;
}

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
        if (b == 0) continue;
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
// tabs, saves and restores, position reports, code page 437 glyphs, and
// what full-screen BBS programs add: lines and characters inserted,
// deleted and erased, scrolling regions, scrolling and index. Rows of art
// run into column 80 and wrap there.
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
    // A count as hosts send them: mostly small, sometimes missing or 0.
    std::string count() {
        const int n = pick(-1, 12);
        return n < 0 ? std::string() : std::to_string(n == 12 ? pick(12, 99) : n);
    }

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
        case 2: return "\x01\x02\x03\x04\x05\x06\x0b"[pick(0, 6)];
        case 3: return uint8_t(pick(0x7F, 0xFF));
        case 4: return uint8_t(0xB0 + pick(0, 3) * 0x10 + pick(0, 15));  // shades and boxes
        default: return uint8_t(pick(0x20, 0x7E));
        }
    }

    void step() {
        const int what = pick(0, 99);
        if (what < 26) {
            for (int n = pick(1, pick(0, 3) ? 40 : 160); n > 0; --n) out_ += char(glyph());
        } else if (what < 38) {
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
        } else if (what < 46) {
            const int r = pick(0, 26), c = pick(0, 82);
            switch (pick(0, 3)) {
            case 0: out_ += "\x1b[H"; break;
            case 1: out_ += "\x1b[" + std::to_string(r) + "H"; break;
            case 2: out_ += "\x1b[;" + std::to_string(c) + "H"; break;
            default: out_ += "\x1b[" + std::to_string(r) + ";" + std::to_string(c) + (pick(0, 1) ? "H" : "f");
            }
        } else if (what < 54) {
            out_ += "\x1b[" + count() + "ABCDEFGd"[pick(0, 7)];
        } else if (what < 62) {
            static const char* const moves[] = {"\r\n", "\n", "\r", "\t", "\b"};
            out_ += moves[pick(0, 4)];
        } else if (what < 67) {
            const int how = pick(0, 2);
            if (pick(0, 1)) out_ += "\x1b[" + (how == 0 && pick(0, 1) ? std::string() : std::to_string(how)) + "K";
            else if (how == 2 && pick(0, 5) == 0) out_ += "\x0c";
            else if (how < 2 || pick(0, 3) == 0) out_ += "\x1b[" + std::to_string(how) + "J";
        } else if (what < 77) {
            // What a full-screen program does to a screen already drawn.
            switch (pick(0, 9)) {
            case 0: out_ += "\x1b[" + count() + "L"; break;
            case 1: out_ += "\x1b[" + std::to_string(pick(1, 30)) + "M"; break;
            case 2: out_ += "\x1b[" + count() + "@"; break;
            case 3: out_ += "\x1b[" + count() + "P"; break;
            case 4: out_ += "\x1b[" + count() + "X"; break;
            case 5: out_ += "\x1b[" + count() + (pick(0, 1) ? "S" : "T"); break;
            case 6: out_ += pick(0, 1) ? "\x1b" "D" : "\x1b" "M"; break;
            case 7:
            case 8: {
                const int top = pick(1, 22), bottom = pick(0, 5) ? pick(top + 1, 24) : 99;
                out_ += "\x1b[" + std::to_string(top) + ";" + std::to_string(bottom) + "r";
                break;
            }
            default: out_ += "\x1b[r"; break;
            }
        } else if (what < 85 && dos_saves_) {
            if (pick(0, 1)) {
                out_ += "\x1b[s";
            } else {
                out_ += "\x1b[u";
                pen_sgr();  // the oracle's restore brought back the colours too
            }
        } else if (what < 85) {
            if (pick(0, 1)) {
                out_ += "\x1b" "7";
                dec_pen_ = pen_;
            } else {
                out_ += "\x1b" "8";
                pen_ = dec_pen_;
            }
        } else if (what < 90) {
            out_ += "\x1b[6n";
        } else if (what < 95) {
            out_ += pick(0, 1) ? "\x1b]0;art " + std::to_string(pick(0, 999)) + "\x07" : std::string("\x1b[?25l");
        } else {
            out_ += "\x1b(B";
        }
    }

    std::mt19937 random_;
    std::string out_;
    Pen pen_, dec_pen_;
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
        "\x0e\x0f\x10\x18\x1a\x1f\x7f\x80\x9b\xb0\xdb\xff!\x01\x02\x06\x0b",
        // Rows of 80 and what the wrap at column 80 does next.
        std::string(80, 'w') + "\r\nx",
        std::string(80, 'w') + "x\x1b[24;1H" + std::string(80, 'b'),
        std::string(80, 'w') + "\nv\x1b[2;80Hy\bz\x1b[3;80Hq\x1b[Kr",
        std::string(80, 'w') + "\x1b" "7\x1b" "8x\x1b[3;80Hq\t\x1b[Pr",
        // Inserting, deleting and erasing, in the colours in force.
        "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[44m\x1b[L\x1b[3;1H\x1b[2LX",
        "aaa\r\nbbb\r\nccc\r\nddd\x1b[1;2H\x1b[41m\x1b[2MX\x1b[1M",
        "abcdefghij\x1b[1;3H\x1b[44m\x1b[2@X\x1b[1;78Hxyz\x1b[1;78H\x1b[2@\x1b[2;79Hab\x1b[2;79H\x1b[9@",
        "abcdefghij\x1b[1;3H\x1b[45m\x1b[2PX\x1b[2;3Hab\x1b[2;1H\x1b[99P",
        "abcdefghij\x1b[1;3H\x1b[46m\x1b[3XY\x1b[2;79Hab\x1b[2;79H\x1b[9X\x1b[0X",
        // The scrolling region, scrolling and index.
        "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\nX\x1b[24;1H\nY",
        "t\x1b[2;3r\x1b[3;1H" + std::string(80, 'r') + "s\x1b[r\x1b[24;1H\n",
        "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[44m\x1b[S\x1b[0m\x1b[3;1H\x1b[2T\x1b[9S\x1b[T",
        "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2;1H\x1bMX\x1b[4;1H\x1b" "DY\x1b[1;1H\x1bMZ",
        "1\r\n2\r\n3\r\n4\r\n5\x1b[2;3r\x1b[2;1H\x1b[L\x1b[5;1H\x1b[L\x1b[3;1H\x1b[5M",
        "\x1b[19;1Ht\x1b[20;1Hu\x1b[20;99r\x1b[24;1H\n\x1b[0;0r\x1b[24;1H\nv\x1b[4;2r\x1b[24;1H\n",
        "\x1b[5;1H" + std::string(200, 'q') + "\x1b[3;6r\x1b[6;70H" + std::string(200, 'p'),
        // The other moves.
        "\x1b[3;5H\x1b[EX\x1b[2FY\x1b[8GZ\x1b[5dW\x1b[99G\x1b[99dA\x1b[0G\x1b[0dB",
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
