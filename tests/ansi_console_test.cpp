// The ANSI console driver as the screen shows it: the whole program in the
// simulator on a DOS whose console is an ANSI one, received bytes in, the
// terminal area's cells and the cursor out, also with every sequence split
// across two reads; the blink bit's two meanings; ANSI music as the
// speaker plays it, told apart from deleting a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "sim/sim.h"
#include "transfer_rig.h"

namespace {

using sim::ms;

const std::string status_line = fixture::status_line("Off-Line", "9600");

struct Gannet {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);

    explicit Gannet(bool ansi = true) {
        if (ansi) s.ansi_console();
    }
    void boot() { fixture::boot(s); }
    void settle(int64_t for_ms = 200) { s.run_for_ms(for_ms); }
};

struct Cell {
    int column, row;
    uint8_t attribute;
};

struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> rows;  // rows from 1, trailing blanks cut
    int column, row;                // cursor afterwards
    std::vector<Cell> cells = {};   // attributes to check
};

std::string at(int column, std::string_view text) { return std::string(column - 1, ' ') + std::string(text); }

const std::string full_row = std::string(40, 'w') + std::string(40, 'W');
// Rows 1 to 5 numbered, for the scrolling cases.
const std::string five_rows = "1\r\n2\r\n3\r\n4\r\n5";

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"H puts the cursor at row;column", "\x1b[5;10HX", {"", "", "", "", at(10, "X")}, 11, 5},
        {"f is H, and a missing or 0 parameter is 1", "\x1b[;3fA\x1b[fB\x1b[0;0H", {"B A"}, 1, 1},
        {"a position past the area stops at its edge", "\x1b[99;99H\x1b[AQ",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", at(80, "Q")},
         80, 23},
        {"E and F go down and up to column 1, G to a column, d to a row",
         "\x1b[3;5H\x1b[EX\x1b[2FY\x1b[8GZ\x1b[5dW", {"", "Y      Z", "", "X", at(9, "W")}, 10, 5},
        {"G and d stop at the area's edges", "\x1b[99G\x1b[99dA\x1b[0G\x1b[0dB",
         {"B", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", at(80, "A")},
         2, 1},
        {"up, forward, down, back", "\x1b[10;10H\x1b[2A\x1b[3C\x1b[B\x1b[5DX",
         {"", "", "", "", "", "", "", "", at(8, "X")}, 9, 9},
        {"moves stop at the edges and 0 counts as 1", "\x1b[3;3H\x1b[9A\x1b[9DX\x1b[0CY", {"X Y"}, 4, 1},
        {"down and forward stop on row 24 and column 80", "\x1b[99B\x1b[99C", {}, 80, 24},
        {"ESC [ s and ESC [ u keep the position", "ab\x1b[s\x1b[3;3Hcd\x1b[uX", {"abX", "", at(3, "cd")}, 4, 1},
        {"ESC 7 and ESC 8 keep the position and the colours", "\x1b[31m\x1b" "7\x1b[0m\x1b[3;3Hn\x1b" "8r",
         {"r", "", at(3, "n")}, 2, 1, {{1, 1, 0x04}, {3, 3, 0x07}}},
        {"ESC [ 2 J clears the area and homes the cursor", "abc\r\ndef\x1b[2JX", {"X"}, 2, 1},
        {"ESC [ J clears from the cursor to the end", "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[J", {"aaaa", "bb"}, 3, 2},
        {"ESC [ 1 J clears from the start to the cursor", "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[1J",
         {"", "   b", "cccc"}, 3, 2},
        {"ESC [ K clears to the end of the line", "abcdef\x1b[1;3H\x1b[K", {"ab"}, 3, 1},
        {"ESC [ 1 K clears the line up to the cursor", "abcdef\x1b[1;3H\x1b[1K", {"   def"}, 3, 1},
        {"ESC [ 2 K clears the line", "abcdef\r\nxy\x1b[A\x1b[2K", {"", "xy"}, 3, 1},
        {"ESC [ 3 J leaves the screen, there being no scrollback", "ab\x1b[3Jc", {"abc"}, 4, 1},
        {"erasing uses the colours in force", "ab\x1b[44m\x1b[1;2H\x1b[K", {"a"}, 2, 1,
         {{1, 1, 0x07}, {2, 1, 0x17}, {80, 1, 0x17}, {1, 2, 0x07}}},
        {"bold, colours, blink, reverse and reset", "\x1b[1;31mR\x1b[0;44mB\x1b[5;7mV\x1b[mN", {"RBVN"}, 5, 1,
         {{1, 1, 0x0C}, {2, 1, 0x17}, {3, 1, 0xF1}, {4, 1, 0x07}}},
        {"the codes that undo each attribute", "\x1b[1;5;7;32;41mA\x1b[22;25;27;39;49mB", {"AB"}, 3, 1,
         {{1, 1, 0xAC}, {2, 1, 0x07}}},
        {"concealed is the background's colour, 28 shows again", "\x1b[44;8mA\x1b[28mB\x1b[1;33;8mC\x1b[0mD",
         {"ABCD"}, 5, 1, {{1, 1, 0x11}, {2, 1, 0x17}, {3, 1, 0x11}, {4, 1, 0x07}}},
        {"extended colours are skipped whole", "\x1b[38;5;1mA\x1b[48;2;1;5;7mB\x1b[33;38;5;1mC", {"ABC"}, 4, 1,
         {{1, 1, 0x07}, {2, 1, 0x07}, {3, 1, 0x06}}},
        {"HT goes to the next multiple of 8, at most column 80, where a wrap stays due", "a\tb\x1b[1;75H\tc\tX",
         {"a       b" + std::string(70, ' ') + "c", "X"}, 2, 2},
        {"BS moves back without erasing, never past column 1", "abc\b\bX\r\b\bY", {"YXc"}, 2, 1},
        // Wrapping at the last column.
        {"a glyph in column 80 leaves the cursor on it; the next goes on below", full_row + "x",
         {full_row, "x"}, 2, 2},
        {"CR LF after a full row starts the next row, no blank one between", full_row + "\r\nx\r\ny",
         {full_row, "x", "y"}, 2, 3},
        {"a full bottom row scrolls only when the next glyph comes",
         "a\x1b[24;1H" + full_row, {"a", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                    "", "", "", full_row}, 80, 24},
        {"and then it does", "a\x1b[24;1H" + full_row + "z",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", full_row, "z"},
         2, 24},
        {"BS, a move or LF cancel the wrap", full_row + "\bxy\x1b[Cz\nv",
         {std::string(40, 'w') + std::string(38, 'W') + "xz", at(80, "v")}, 80, 2},
        {"erasing and inserting in column 80 keep the wrap due", full_row + "\x1b[Kx\x1b[2;80Hy\x1b[@z",
         {std::string(40, 'w') + std::string(39, 'W'), "x" + std::string(78, ' ') + " ", "z"}, 2, 3},
        {"a restore to the same place keeps the wrap due, to another cancels it",
         full_row + "\x1b" "7\x1b" "8x" + "\x1b[2;80Hy\x1b[s\x1b[5;5H\x1b[uz",
         {full_row, "x" + std::string(78, ' ') + "z"}, 80, 2},
        {"a line feed on row 24 scrolls the area, the new row in the colours in force", "\x1b[44m\x1b[24;1HA\n",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "A"}, 2, 24,
         {{1, 23, 0x17}, {1, 24, 0x17}, {1, 22, 0x07}}},
        // Inserting, deleting and erasing.
        {"ESC [ L inserts a blank line at the cursor, in the colours in force",
         "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[44m\x1b[L", {"aaa", "", "bbb", "ccc"}, 2, 2,
         {{1, 2, 0x17}, {80, 2, 0x17}, {1, 3, 0x07}}},
        {"lines inserted push the last ones off the area", "\x1b[23;1Hy\r\nz\x1b[23;1H\x1b[5L", {}, 1, 23},
        {"ESC [ n M deletes lines, the rows below come up", "aaa\r\nbbb\r\nccc\x1b[1;2H\x1b[44m\x1b[2M", {"ccc"},
         2, 1, {{1, 23, 0x17}, {1, 24, 0x17}, {1, 22, 0x07}}},
        {"ESC [ M followed by text deletes a line", "aaa\r\nbbb\x1b[1;1H\x1b[Mx", {"xbb"}, 2, 1},
        {"ESC [ 1 M deletes a line whatever follows", "aaa\r\nbbb\x1b[1;1H\x1b[1MFx", {"Fxb"}, 3, 1},
        {"ESC [ M F is music: the line stays and the notes are not shown",
         "aaa\r\nbbb\x1b[1;2H\x1b[MFT255L64C\x0ex", {"axa", "bbb"}, 3, 1},
        {"ESC [ M B, N, L and S are music too", "aaa\x1b[1;1H\x1b[MBC\x0e\x1b[MNC\x0e\x1b[MLC\x0e\x1b[MSC\x0ex",
         {"xaa"}, 2, 1},
        {"ESC [ N and ESC [ | are music whatever follows", "ab\x1b[NT255L64CDE\x0e\x1b[|MFC\x0e" "c", {"abc"}, 4, 1},
        {"a byte that is no music ends it and is shown", "\x1b[NT255L64CD\r\nok\x1b[Nx", {"", "okx"}, 4, 2},
        {"a music string that never ends is cut", "\x1b[N" + std::string(1100, ' ') + "!",
         {std::string(76, ' ') + "!"}, 78, 1},
        {"ESC [ @ inserts blanks, the row's end pushed off",
         "abcdefghij\x1b[1;3H\x1b[44m\x1b[2@X\x1b[1;78Hxyz\x1b[1;78H\x1b[2@",
         {"abX cdefghij" + std::string(67, ' ') + "x"}, 78, 1,
         {{3, 1, 0x17}, {4, 1, 0x17}, {5, 1, 0x07}, {78, 1, 0x17}}},
        {"ESC [ P deletes characters, blanks come in at the end",
         "abcdefghij\x1b[1;3H\x1b[44m\x1b[2P\x1b[2;3Hab\x1b[2;1H\x1b[99P", {"abefghij"}, 1, 2,
         {{3, 1, 0x07}, {79, 1, 0x17}, {80, 1, 0x17}, {78, 1, 0x07}, {1, 2, 0x17}}},
        {"ESC [ X erases characters without moving, not past the row's end",
         "abcdefghij\x1b[1;3H\x1b[3X\x1b[2;79Hab\x1b[2;79H\x1b[9X", {"ab   fghij"}, 79, 2},
        // The scrolling region.
        {"ESC [ r sets the region and homes the cursor", "\x1b[3;3H\x1b[2;4rX", {"X"}, 2, 1},
        {"a line feed at the region's bottom scrolls the region only", five_rows + "\x1b[2;4r\x1b[4;1H\nX",
         {"1", "3", "4", "X", "5"}, 2, 4},
        {"a glyph wrapping at the region's bottom scrolls it", "t\x1b[2;3r\x1b[3;1H" + full_row + "s",
         {"t", full_row, "s"}, 2, 3},
        {"below the region a line feed stops at the last row", "a\x1b[2;3r\x1b[24;1H\nX",
         {"a", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "X"}, 2, 24},
        {"ESC [ S and T scroll the region up and down, new rows in the colours in force",
         five_rows + "\x1b[2;4r\x1b[44m\x1b[S\x1b[0m\x1b[3;1H\x1b[2T", {"1", "", "", "3", "5"}, 1, 3,
         {{1, 2, 0x07}, {1, 4, 0x07}, {1, 5, 0x07}}},
        {"ESC D and ESC M move, scrolling at the region's edges",
         five_rows + "\x1b[2;4r\x1b[2;1H\x1bMX\x1b[4;1H\x1b" "DY\x1b[3;2H\x1b" "DZ",
         {"1", "2", "3", "YZ", "5"}, 3, 4},
        {"lines inserted and deleted stay inside the region", five_rows + "\x1b[2;3r\x1b[2;1H\x1b[L\x1b[5;1H\x1b[L",
         {"1", "", "2", "4", "5"}, 1, 5},
        {"a region of one row is refused", "\x1b[3;3H\x1b[3;3rX", {"", "", "  X"}, 4, 3},
        {"a region past the area ends at its last row; ESC [ r is the whole area again",
         "\x1b[19;1Ht\x1b[20;1Hu\x1b[20;99r\x1b[24;1H\n\x1b[r\x1b[1;1Hv\x1b[24;1H\n",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "t"}, 1, 24},
        {"FF clears the area in the colours in force", "ab\x1b[44m\x0cX", {"X"}, 2, 1,
         {{1, 1, 0x17}, {2, 1, 0x17}}},
        {"other sequences are read to their end and dropped",
         "a\x1b[?25lb\x1b[>0cc\x1b(Bd\x1b]0;title\x07" "e\x1b]2;t\x1b\\f\x1b[1 qg\x1b" "ch\x1b[5;5ri\x1b[=7lj"
         "\x1b[?6nk\x1b[2 Ml",
         {"abcdefghijkl"}, 13, 1},
        {"CAN and SUB abandon a sequence", "\x1b[31\x18x\x1b[32\x1ay\x1b]0;t\x18z", {"xyz"}, 4, 1,
         {{1, 1, 0x07}, {2, 1, 0x07}}},
        {"ESC inside a sequence starts another", "\x1b[3\x1b[32mG", {"G"}, 2, 1, {{1, 1, 0x02}}},
        {"CR, LF, BS and HT act inside a sequence", "ab\x1b[\r2CX", {"abX"}, 4, 1},
        {"a sequence that never ends is cut", "\x1b[" + std::string(300, '1') + "mZ",
         {std::string(46, '1') + "mZ"}, 49, 1},
        {"a control string that never ends is cut", "\x1b]" + std::string(300, 't') + "\x07Z",
         {std::string(46, 't') + "Z"}, 48, 1},
        {"outside sequences every byte but NUL and the acting controls shows its glyph",
         std::string("\x01\x02\x03\x04\x05\x06\x0b\x0e\x0f\x10\x18\x19\x1a\x1c\x1f\x7f\x80\xb0\xff\0!", 21),
         {"\x01\x02\x03\x04\x05\x06\x0b\x0e\x0f\x10\x18\x19\x1a\x1c\x1f\x7f\x80\xb0\xff!"}, 21, 1},
        {"inside a sequence the same bytes are swallowed", "\x1b[\x01\x0b\x0e\x1f" "1mA", {"A"}, 2, 1,
         {{1, 1, 0x0F}}},
    };
    return table;
}

void expect_screen(const Gannet& g, const Case& c) {
    for (int r = 1; r <= 24; r++) {
        std::string want = r <= int(c.rows.size()) ? c.rows[r - 1] : "";
        want += std::string(80 - want.size(), ' ');
        EXPECT_EQ(g.s.row(r), want) << "row " << r;
    }
    EXPECT_EQ(g.s.cursor_column(), c.column);
    EXPECT_EQ(g.s.cursor_row(), c.row);
    for (const Cell& cell : c.cells)
        EXPECT_EQ(int(g.s.attr_at(cell.column, cell.row)), int(cell.attribute))
            << "attribute at column " << cell.column << ", row " << cell.row;
    EXPECT_EQ(g.s.row(25), status_line) << "the status line stays";
    for (int col = 1; col <= 80; col++) ASSERT_EQ(g.s.attr_at(col, 25), 0x07) << "status column " << col;
}

}  // namespace

TEST(AnsiConsole, Sequences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Gannet g;
        g.boot();
        g.peer.send(c.bytes);
        g.settle(200 + int64_t(c.bytes.size()) * 2);  // a byte takes about 1 ms at 9600 bit/s
        expect_screen(g, c);
    }
}

// Each case again with its bytes in two parts, the second arriving after
// the terminal has emptied its ring and gone round its loop.
TEST(AnsiConsole, SequencesSplitAcrossReads) {
    for (const Case& c : cases()) {
        if (c.bytes.size() > 40) continue;  // the long ones split like the rest; skip for time
        for (size_t cut = 1; cut < c.bytes.size(); cut++) {
            SCOPED_TRACE(std::string(c.name) + ", cut after byte " + std::to_string(cut));
            Gannet g;
            g.boot();
            g.peer.send(c.bytes.substr(0, cut));
            g.settle(50);
            g.peer.send(c.bytes.substr(cut));
            g.settle();
            expect_screen(g, c);
        }
    }
}

// The blink bit: blinking as the PC starts, bright backgrounds with --ice
// or after ESC [ ? 33 h. The cell keeps the same attribute either way; the
// video's mode says how it looks.
struct IceCase {
    const char* name;
    bool off_at_start;
    std::string bytes;
    bool blinking;  // afterwards
    std::vector<Cell> cells = {};
};

TEST(AnsiConsole, BlinkingOrBrightBackgrounds) {
    const IceCase cases[] = {
        {"the PC starts blinking; SGR 5 sets the bit", false, "\x1b[5;44mA", true, {{1, 1, 0x97}}},
        {"--ice starts with bright backgrounds, the same bit", true, "\x1b[5;44mA", false, {{1, 1, 0x97}}},
        {"ESC [ ? 33 h turns blinking off", false, "\x1b[?33hA", false},
        {"ESC [ ? 33 l turns it on again", true, "\x1b[?33lA", true},
        {"33 among other private modes", false, "\x1b[?25;33hA", false},
        {"without the ? it is no switch", false, "\x1b[33hA", true},
        {"concealed on a bright background takes its brightness", true, "\x1b[5;44;8mA", false, {{1, 1, 0x99}}},
        {"concealed on a blinking one does not", false, "\x1b[5;44;8mA", true, {{1, 1, 0x91}}},
    };
    for (const IceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gannet g;
        if (c.off_at_start) g.s.blinking_off_at_start();
        g.boot();
        EXPECT_EQ(g.s.blinking(), !c.off_at_start);
        g.peer.send(c.bytes);
        g.settle();
        EXPECT_EQ(g.s.blinking(), c.blinking);
        EXPECT_EQ(g.s.text_at(1, 1, 2), "A ") << "a switch shows nothing";
        for (const Cell& cell : c.cells)
            EXPECT_EQ(int(g.s.attr_at(cell.column, cell.row)), int(cell.attribute)) << "column " << cell.column;
        EXPECT_EQ(g.s.row(25), status_line);
    }
}

// ANSI music as the speaker plays it: each tone's pitch, when it starts
// (from the first) and how long it sounds. At tempo 120 a quarter note
// takes 500 ms; MN sounds 7/8 of a note's time, MS 3/4, ML all of it.
struct Heard {
    int hz;
    double at_ms, for_ms;
};

struct MusicCase {
    const char* name;
    std::string bytes;
    std::vector<Heard> tones;
};

const std::vector<MusicCase>& music_cases() {
    // T255 L64: 941 176 us a whole note, 14 705 us a 64th, 12 866 us of it sounding.
    auto quick = [](std::vector<int> hz) {
        std::vector<Heard> tones;
        for (size_t i = 0; i < hz.size(); i++) tones.push_back({hz[i], double(i) * 14.705, 12.866});
        return tones;
    };
    static const std::vector<MusicCase> table = {
        {"ESC [ M F: octave 3 from middle C at tempo 120", "\x1b[MFT120O3L4CDE\x0e",
         {{262, 0, 437.5}, {294, 500, 437.5}, {330, 1000, 437.5}}},
        {"a length after a note, dots and a pause", "\x1b[MFT120O3L4C C8 C. P4 C\x0e",
         {{262, 0, 437.5}, {262, 500, 218.75}, {262, 750, 656.25}, {262, 2000, 437.5}}},
        {"two dots, and a rest keeps its dots", "\x1b[MFT120O3L4C..N0.C\x0e",
         {{262, 0, 765.625}, {262, 1625, 437.5}}},
        {"MS, ML and MN", "\x1b[NT120O3L4MSAMLBMNC\x0e", {{440, 0, 375}, {494, 500, 500}, {262, 1000, 437.5}}},
        {"sharps, flats, octaves and note numbers", "\x1b[NT255L64O3CC#D-O6BO0CN1N84>C<C<C\x0e",
         quick({262, 277, 277, 3951, 33, 33, 3951, 65, 33, 33})},
        {"values out of range change nothing", "\x1b[NT255L64O3T20L99O9N85C\x0e", quick({262})},
        {"the settings carry over to the next string, lower case and ESC [ | too",
         "\x1b[NT240L8O2\x0e\x1b[|c\x0e", {{131, 0, 109.375}}},
        {"the default: octave 4, quarter notes at tempo 120", "\x1b[MFA\x0e", {{880, 0, 437.5}}},
    };
    return table;
}

// The main loop looks at the clock about once a millisecond while it
// waits for news, so a tone starts and ends up to that much late.
constexpr double slack_ms = 2.5;

void expect_tones(const sim::Sim& s, const std::vector<Heard>& want) {
    const auto& got = s.tones();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("tone " + std::to_string(i));
        EXPECT_EQ(got[i].hz, want[i].hz);
        EXPECT_NEAR(double(got[i].on_ns - got[0].on_ns) / ms, want[i].at_ms, slack_ms);
        ASSERT_GE(got[i].off_ns, 0) << "it ends";
        EXPECT_NEAR(double(got[i].off_ns - got[i].on_ns) / ms, want[i].for_ms, slack_ms);
    }
}

TEST(AnsiConsole, MusicPlaysOnTheSpeaker) {
    for (const MusicCase& c : music_cases()) {
        SCOPED_TRACE(c.name);
        Gannet g;
        g.boot();
        g.peer.send(c.bytes);
        g.settle(5'000);
        expect_tones(g.s, c.tones);
        EXPECT_EQ(g.s.row(1), std::string(80, ' ')) << "nothing of it is shown";
        EXPECT_EQ(g.s.cursor_column(), 1);
    }
}

TEST(AnsiConsole, MusicSplitAcrossReadsPlaysTheSame) {
    const MusicCase& c = music_cases()[1];
    for (size_t cut = 1; cut < c.bytes.size(); cut += 3) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        Gannet g;
        g.boot();
        g.peer.send(c.bytes.substr(0, cut));
        g.settle(20);
        g.peer.send(c.bytes.substr(cut));
        g.settle(5'000);
        expect_tones(g.s, c.tones);
        EXPECT_EQ(g.s.row(1), std::string(80, ' '));
    }
}

// A tune plays on the program's clock: what follows it is shown at once
// (MF holds nothing), keys go out and Alt-X ends the program meanwhile.
TEST(AnsiConsole, MusicHoldsNeitherTheScreenNorTheKeys) {
    Gannet g;
    g.boot();
    g.peer.send("\x1b[MFT32L1CDEF\x0e" "after");  // four notes of 7.5 s
    g.settle(200);
    EXPECT_EQ(g.s.text_at(1, 1, 5), "after");
    ASSERT_EQ(g.s.tones().size(), 1u);
    EXPECT_EQ(g.s.tones()[0].off_ns, -1) << "the first note sounds";
    const size_t before = g.peer.sent.size();
    g.s.keys("k");
    g.settle(20);
    EXPECT_EQ(g.peer.sent_since(before), "k");
    g.s.alt('x');
    ASSERT_TRUE(
        g.s.run_until([&] { return g.s.screen().find("Do you really want to exit") != std::string::npos; }, 100));
    g.settle(8'000);
    EXPECT_EQ(g.s.tones().size(), 2u) << "the tune goes on while the exit panel waits for its answer";
    g.s.key('y');
    EXPECT_TRUE(g.s.run_until_exit(100));
}

TEST(AnsiConsole, PositionReportGoesToTheLine) {
    Gannet g;
    g.boot();
    const size_t before = g.peer.sent.size();
    g.peer.send("\x1b[12;34H\x1b[6n");
    g.settle();
    EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(before)), sim::Peer::hex("\x1b[12;34R"));
    EXPECT_EQ(g.s.row(12), std::string(80, ' ')) << "nothing of it is shown";
    g.s.keys("k");
    g.peer.send("\x1b[6n\x1b[5n\x1b[99;99H\x1b[6n");
    g.settle();
    EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(before)), sim::Peer::hex("\x1b[12;34Rk\x1b[12;34R\x1b[24;80R"))
        << "typed keys and reports keep their order; other status requests get no answer";
}

// A key comes while the terminal is still showing what came before a
// position request (the request already in the ring: the line is unpaced),
// so the key is in the keyboard buffer before the request is answered; the
// key opens a prompt, a dialog, a question or a panel that reads keys.
// Nothing of the report reaches what the key opened: the screen is the one
// a run without the request shows, and the line has the report whole or,
// while what the key opened holds the terminal, nothing yet.
TEST(AnsiConsole, PositionReportNeverReachesWhatAWaitingKeyOpens) {
    struct Case {
        const char* name;
        uint8_t scan;
    } cases[] = {
        {"the file name prompt of PgDn", sim::Sim::scan_pgdn},
        {"the parameters dialog", machine::letter_scan('p')},
        {"the exit question", machine::letter_scan('x')},
        {"the help panel", sim::Sim::scan_home},
    };
    const std::string shown(300, 'x');  // row 4, column 61 afterwards
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string screens[2];
        for (bool request : {false, true}) {
            Gannet g;
            g.boot();
            const size_t before = g.peer.sent.size();
            g.peer.pace = false;
            g.peer.send(shown + "\x07" + (request ? "\x1b[6n" : ""));
            ASSERT_TRUE(g.s.run_until([&] { return !g.s.tones().empty(); }, 2'000));
            g.s.ext(c.scan);
            g.settle(500);
            screens[request] = g.s.screen();
            const std::string sent = sim::Peer::hex(g.peer.sent_since(before));
            if (request && !sent.empty()) {
                EXPECT_EQ(sent, sim::Peer::hex("\x1b[4;61R")) << screens[request];
            }
            if (!request) {
                EXPECT_EQ(sent, "");
            }
        }
        EXPECT_EQ(screens[1], screens[0]);
    }
}

TEST(AnsiConsole, PanelsKeepTheNormalColoursAndAHalfSequenceWaits) {
    Gannet g;
    g.boot();
    g.peer.send("\x1b[1;33;44mab\x1b[3");
    g.settle();
    g.s.ext(sim::Sim::scan_home);
    g.settle();
    EXPECT_EQ(g.s.text_at(36, 4, 11), "Rcv Ravelin");
    EXPECT_EQ(g.s.attr_at(36, 4), 0x07) << "the help panel is drawn in the normal attribute";
    EXPECT_EQ(g.s.attr_at(34, 3), 0x07);
    g.s.key('q');
    g.settle();
    g.peer.send("1mX");
    g.settle();
    EXPECT_EQ(g.s.text_at(1, 1, 3), "abX");
    EXPECT_EQ(g.s.attr_at(1, 1), 0x1E);
    EXPECT_EQ(g.s.attr_at(3, 1), 0x1C) << "the sequence begun before the panel ends after it";
    EXPECT_EQ(g.s.row(25), status_line);
}

TEST(AnsiConsole, WithoutItSequencesShowAsGlyphs) {
    Gannet g(false);
    g.boot();
    g.peer.send("\x1b[31mR\tx");
    g.settle();
    EXPECT_EQ(g.s.row(1).substr(0, 7), "\x1b[31mRx");
    EXPECT_EQ(g.s.attr_at(6, 1), 0x07);
}

TEST(Capture, ThePrinterGetsEveryShownByteRawButNoTransfer) {
    for (bool ansi : {false, true}) {
        SCOPED_TRACE(ansi ? "with the ANSI console" : "without it");
        Gannet g(ansi);
        g.s.plug_printer();
        g.boot();
        const std::string before = std::string("a\x1b[31mb\0\r\n\x07\x18\x11\x13\x04\x01\xff", 17);
        g.peer.send(before);
        g.settle();
        ASSERT_EQ(sim::Peer::hex(g.s.printed()), sim::Peer::hex(before));

        rig::ScriptedSender sender;
        sender.data = rig::pattern(3 * 128, 5);
        sender.attach(g.peer);
        g.s.ext(sim::Sim::scan_pgdn);
        ASSERT_TRUE(g.s.run_until([&] { return g.s.screen().find("Enter filename") != std::string::npos; }, 5'000));
        g.s.keys("cap.bin");
        g.s.enter();
        ASSERT_TRUE(g.s.run_until([&] { return sender.done; }, 60'000));
        g.settle(500);
        ASSERT_EQ(g.s.file("CAP.BIN"), sender.data);
        g.peer.on_byte = nullptr;
        g.peer.send("after\r\n");
        g.settle();
        EXPECT_EQ(sim::Peer::hex(g.s.printed()), sim::Peer::hex(before + "after\r\n"))
            << "the blocks of the file are not kept";
    }
}

TEST(Capture, NoPrinterNoPort) {
    Gannet g;
    g.boot();
    g.peer.send("abc");
    g.settle();
    EXPECT_EQ(g.s.printed(), "");
}
