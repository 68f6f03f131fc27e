// The ANSI console driver as the screen shows it: the whole program in the
// simulator on a DOS whose console is an ANSI one, received bytes in, the
// terminal area's cells and the cursor out, also with every sequence split
// across two reads.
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

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"H puts the cursor at row;column", "\x1b[5;10HX", {"", "", "", "", at(10, "X")}, 11, 5},
        {"f is H, and a missing or 0 parameter is 1", "\x1b[;3fA\x1b[fB\x1b[0;0H", {"B A"}, 1, 1},
        {"a position past the area stops at its edge", "\x1b[99;99H\x1b[AQ",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", at(80, "Q")},
         1, 24},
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
        {"erasing uses the colours in force", "ab\x1b[44m\x1b[1;2H\x1b[K", {"a"}, 2, 1,
         {{1, 1, 0x07}, {2, 1, 0x17}, {80, 1, 0x17}, {1, 2, 0x07}}},
        {"bold, colours, blink, reverse and reset", "\x1b[1;31mR\x1b[0;44mB\x1b[5;7mV\x1b[mN", {"RBVN"}, 5, 1,
         {{1, 1, 0x0C}, {2, 1, 0x17}, {3, 1, 0xF1}, {4, 1, 0x07}}},
        {"the codes that undo each attribute", "\x1b[1;5;7;32;41mA\x1b[22;25;27;39;49mB", {"AB"}, 3, 1,
         {{1, 1, 0xAC}, {2, 1, 0x07}}},
        {"extended colours are skipped whole", "\x1b[38;5;1mA\x1b[48;2;1;5;7mB\x1b[33;38;5;1mC", {"ABC"}, 4, 1,
         {{1, 1, 0x07}, {2, 1, 0x07}, {3, 1, 0x06}}},
        {"HT goes to the next multiple of 8, at most column 80", "a\tb\x1b[1;75H\tc\tX",
         {"a       b" + std::string(70, ' ') + "c", at(9, "X")}, 10, 2},
        {"BS moves back without erasing, never past column 1", "abc\b\bX\r\b\bY", {"YXc"}, 2, 1},
        {"writing column 80 moves to the next row at once, as DOS does", std::string(80, 'w') + "\r\nx",
         {std::string(80, 'w'), "", "x"}, 2, 3},
        {"a line feed on row 24 scrolls the area, the new row in the colours in force", "\x1b[44m\x1b[24;1HA\n",
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "A"}, 2, 24,
         {{1, 23, 0x17}, {1, 24, 0x17}, {1, 22, 0x07}}},
        {"FF clears the area in the colours in force", "ab\x1b[44m\x0cX", {"X"}, 2, 1,
         {{1, 1, 0x17}, {2, 1, 0x17}}},
        {"other sequences are read to their end and dropped",
         "a\x1b[?25lb\x1b[>0cc\x1b(Bd\x1b]0;title\x07" "e\x1b]2;t\x1b\\f\x1b[1 qg\x1b" "ch\x1b[5;5ri\x1b[2@j",
         {"abcdefghij"}, 11, 1},
        {"CAN and SUB abandon a sequence", "\x1b[31\x18x\x1b[32\x1ay\x1b]0;t\x18z", {"xyz"}, 4, 1,
         {{1, 1, 0x07}, {2, 1, 0x07}}},
        {"ESC inside a sequence starts another", "\x1b[3\x1b[32mG", {"G"}, 2, 1, {{1, 1, 0x02}}},
        {"CR, LF, BS and HT act inside a sequence", "ab\x1b[\r2CX", {"abX"}, 4, 1},
        {"a sequence that never ends is cut", "\x1b[" + std::string(300, '1') + "mZ",
         {std::string(46, '1') + "mZ"}, 49, 1},
        {"a control string that never ends is cut", "\x1b]" + std::string(300, 't') + "\x07Z",
         {std::string(46, 't') + "Z"}, 48, 1},
        {"bytes outside sequences are glyphs as without the driver",
         std::string("\x0e\x1f\x7f\x80\xb0\xff\0\x01\x06\x0b!", 11), {"\x0e\x1f\x7f\x80\xb0\xff!"}, 8, 1},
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
// position request (here while it sounds a BEL), so the key is in the
// keyboard buffer before the request is answered; the key opens a prompt,
// a dialog, a question or a panel that reads keys. The report goes to the
// line and nothing of it reaches what the key opened: the screen is the one
// a run without the request shows.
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
            g.peer.send(shown + "\x07" + (request ? "\x1b[6n" : ""));
            ASSERT_TRUE(g.s.run_until([&] { return !g.s.tones().empty(); }, 2'000));
            g.s.ext(c.scan);
            g.settle(500);
            screens[request] = g.s.screen();
            EXPECT_EQ(sim::Peer::hex(g.peer.sent_since(before)), sim::Peer::hex(request ? "\x1b[4;61R" : ""))
                << screens[request];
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
