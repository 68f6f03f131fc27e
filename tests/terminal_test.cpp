// The whole program in the simulator: start-up as the modem sees it, the
// display of received bytes, typed keys, the command keys and the ways out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "serial/serial_port.h"
#include "program_fixture.h"
#include "sim/sim.h"

namespace {

using sim::ms;
using fixture::status_line;

const std::string init_string = "AT&C1&D2X4S0=0M0V1Q0";
const std::string blank_row(80, ' ');

// The program on COM3 with the default settings, past its start-up.
struct Gannet {
    sim::Sim s;
    sim::Peer& peer = s.peer(3);

    void boot() { fixture::boot(s); }
    // Lets the program act on what was typed or sent.
    void settle(int64_t for_ms = 200) { s.run_for_ms(for_ms); }
    std::string sent_after(size_t index) const { return peer.sent_since(index); }
};

TEST(StartUp, OrderAndWaitsAsTheModemSeesThem) {
    Gannet g;
    g.s.start();
    g.s.key('k');  // typed at once: goes out only when the loop runs
    ASSERT_TRUE(g.s.run_until([&] { return g.peer.sent.size() == init_string.size() + 2; }, 5000));

    EXPECT_EQ(machine::bda_read_word(4), 0x03E8);
    EXPECT_EQ(machine::bda_read_word(6), 0x02E8);
    EXPECT_EQ(machine::bda_read_word(0), 0x03F8) << "COM1 and COM2 are left alone";
    EXPECT_EQ(machine::bda_read_word(2), 0x02F8);
    EXPECT_EQ(machine::dos_get_vector(0x0C), &rx_interrupt);
    EXPECT_EQ(g.peer.format.rate, 9600);

    // the first change that raises DTR
    size_t first = 0;
    while (first < g.peer.changes.size() && !(g.peer.changes[first].outputs & machine::line_dtr)) first++;
    ASSERT_LT(first, g.peer.changes.size());
    const sim::OutputChange& up = g.peer.changes[first];
    EXPECT_EQ(up.outputs, machine::line_dtr | machine::line_rts);
    EXPECT_GE(up.t_ns, 100 * ms) << "the console settles for 100 ms first";
    EXPECT_LT(up.t_ns, 101 * ms);

    const auto& sent = g.peer.sent;
    EXPECT_EQ(g.peer.sent_text(), init_string + "\rk");
    // DTR's 300 ms and the new rate's 500 ms come before the first byte
    const int64_t char_ns = 1'041'667;
    EXPECT_GE(sent[0].t_ns - up.t_ns, 800 * ms + char_ns);
    EXPECT_LT(sent[0].t_ns - up.t_ns, 801 * ms + char_ns);
    for (size_t i = 1; i <= init_string.size(); i++) {
        EXPECT_GE(sent[i].t_ns - sent[i - 1].t_ns, 5 * ms) << "byte " << i;
        EXPECT_LT(sent[i].t_ns - sent[i - 1].t_ns, 5 * ms + 100'000) << "byte " << i;
    }
    const int64_t after_cr = sent.back().t_ns - sent[sent.size() - 2].t_ns;
    EXPECT_GE(after_cr, 500 * ms) << "the modem's answer gets 500 ms";
    EXPECT_LT(after_cr, 502 * ms);

    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
    for (int r = 1; r <= 24; r++) EXPECT_EQ(g.s.row(r), blank_row) << "row " << r;
    EXPECT_TRUE(g.s.file_present("GANNET.MST"));
}

TEST(Display, ReceivedBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> rows;  // rows from 1, trailing blanks cut
        int column, row;                // cursor afterwards
    };
    const std::string wide(81, 'w');
    const Case cases[] = {
        {"NUL, SOH, ACK, HT and VT are dropped", std::string("ab\0\x01\x06\t\x0b" "c", 8), {"abc"}, 4, 1},
        {"CR LF starts the next line", "ab\r\ncd", {"ab", "cd"}, 3, 2},
        {"LF alone keeps the column", "ab\ncd", {"ab", "  cd"}, 5, 2},
        {"CR goes to column 1", "abc\rX", {"Xbc"}, 2, 1},
        {"BS blanks the previous character", "abc\b", {"ab"}, 3, 1},
        {"BS in column 1 blanks it and stays", "a\r\b", {""}, 1, 1},
        {"ESC and bytes from 14 up are glyphs", "\x1b[1m\x0e\x1f\x80\xb0\xff", {"\x1b[1m\x0e\x1f\x80\xb0\xff"}, 10, 1},
        {"after column 80 the next row", wide, {std::string(80, 'w'), "w"}, 2, 2},
        {"FF clears the terminal area", "abc\r\ndef\x0c" "g", {"g"}, 2, 1},
        {"BEL shows nothing", "a\x07" "b", {"ab"}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gannet g;
        g.boot();
        g.peer.send(c.bytes);
        g.settle();
        for (int r = 1; r <= 24; r++) {
            std::string want = r <= int(c.rows.size()) ? c.rows[r - 1] : "";
            want += std::string(80 - want.size(), ' ');
            EXPECT_EQ(g.s.row(r), want) << "row " << r;
        }
        EXPECT_EQ(g.s.cursor_column(), c.column);
        EXPECT_EQ(g.s.cursor_row(), c.row);
        EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600")) << "the status line stays";
    }
}

TEST(Display, BellIsA440HzToneOf100ms) {
    Gannet g;
    g.boot();
    g.peer.send("\x07");
    g.settle();
    ASSERT_EQ(g.s.tones().size(), 1u);
    const auto& tone = g.s.tones()[0];
    EXPECT_EQ(tone.hz, 440);
    EXPECT_GE(tone.off_ns - tone.on_ns, 100 * ms);
    EXPECT_LT(tone.off_ns - tone.on_ns, 101 * ms);
}

// A line full of BELs holds nothing up: what follows them shows, typed
// keys go out at once, and a BEL while the tone sounds adds no tone, paced
// or not.
TEST(Display, ABellFloodHoldsNeitherTheScreenNorTheKeys) {
    for (bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        Gannet g;
        g.peer.pace = paced;
        g.boot();
        const size_t sent_before = g.peer.sent.size();
        const int64_t began = g.s.now_ns();
        g.peer.send(std::string(480, '\a') + "after the bells");  // half a second at 9600 bit/s
        g.s.keys("ok");
        ASSERT_TRUE(g.s.run_until([&] { return g.sent_after(sent_before) == "ok"; }, 5000));
        EXPECT_LT(g.s.now_ns() - began, 20 * ms) << "the keys went out";
        ASSERT_TRUE(g.s.run_until([&] { return g.s.row(1).rfind("after the bells", 0) == 0; }, 5000));
        EXPECT_LT(g.s.now_ns() - began, paced ? 600 * ms : 20 * ms) << "the rest was shown";
        const int64_t shown = g.s.now_ns();
        g.settle(200);
        // A tone starts every 100 ms while BELs keep coming (one ending and
        // the next starting in the same moment sound as one), and the
        // last ends 100 ms after it started.
        const uint32_t starts = machine::speaker_starts();
        if (paced) {
            EXPECT_GE(starts, 5u);
            EXPECT_LE(starts, 6u);
        } else {
            EXPECT_EQ(starts, 1u);
        }
        const auto& tones = g.s.tones();
        ASSERT_FALSE(tones.empty());
        EXPECT_EQ(tones.back().hz, 440);
        EXPECT_NE(tones.back().off_ns, -1);
        EXPECT_GE(tones.back().off_ns - tones.front().on_ns, int64_t(starts) * 100 * ms);
        EXPECT_LT(tones.back().off_ns - tones.front().on_ns, int64_t(starts) * 100 * ms + ms);
        EXPECT_LT(tones.back().off_ns, shown + 101 * ms);
    }
}

// Without pacing, a burst of more than the ring holds is shown whole and
// in order: behind the help panel too, which takes no byte while it waits
// for its key.
TEST(Display, AnUnpacedBurstIsShownWholeAlsoBehindAPanel) {
    for (bool panel : {false, true}) {
        SCOPED_TRACE(panel ? "behind the help panel" : "at the main loop");
        Gannet g;
        g.peer.pace = false;
        g.s.plug_printer();
        g.boot();
        if (panel) {
            g.s.ext(sim::Sim::scan_home);
            ASSERT_TRUE(g.s.run_until([&] { return g.s.screen().find("Press any key") != std::string::npos; }, 5000));
        }
        std::string text;
        for (int n = 1; n <= 1200; n++) text += "burst line " + std::to_string(n) + "\r\n";  // 17 KiB
        g.peer.send(text);
        g.settle(500);
        if (panel) {
            EXPECT_EQ(g.s.printed(), "") << "nothing shown while the panel waits";
            g.s.key('q');
        }
        ASSERT_TRUE(g.s.run_until([&] { return g.s.printed().size() >= text.size(); }, 10'000));
        EXPECT_EQ(g.s.printed(), text);
        EXPECT_EQ(g.s.row(23).substr(0, 16), "burst line 1200 ");
        EXPECT_EQ(g.peer.pending(), 0u);
    }
}

TEST(Display, LineFeedOnRow24ScrollsTheTerminalAreaOnly) {
    Gannet g;
    g.boot();
    std::string text;
    for (int i = 1; i <= 24; i++) text += "line " + std::to_string(i) + (i < 24 ? "\r\n" : "");
    g.peer.send(text);
    g.settle(500);
    EXPECT_EQ(g.s.row(1).substr(0, 7), "line 1 ");
    EXPECT_EQ(g.s.cursor_row(), 24);
    g.peer.send("\n");
    g.settle();
    EXPECT_EQ(g.s.row(1).substr(0, 7), "line 2 ");
    EXPECT_EQ(g.s.row(23).substr(0, 8), "line 24 ");
    EXPECT_EQ(g.s.row(24), blank_row);
    EXPECT_EQ(g.s.cursor_row(), 24);
    EXPECT_EQ(g.s.cursor_column(), 8) << "a line feed keeps the column";
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
}

TEST(Keyboard, TypedKeysGoOutUnchangedAndUnechoed) {
    Gannet g;
    g.boot();
    const size_t before = g.peer.sent.size();
    g.s.keys("hi\r\x1b\x08\x01\x1a~");
    g.settle();
    EXPECT_EQ(g.sent_after(before), "hi\r\x1b\x08\x01\x1a~");
    for (int r = 1; r <= 24; r++) EXPECT_EQ(g.s.row(r), blank_row) << "row " << r;
}

TEST(Keyboard, UnknownExtendedKeysAreIgnored) {
    Gannet g;
    g.boot();
    const size_t before = g.peer.sent.size();
    g.s.ext(0x3B);  // F1
    g.s.alt('z');
    g.settle();
    EXPECT_EQ(g.sent_after(before), "");
    EXPECT_EQ(g.s.screen(), std::string(24, '\n') + status_line("Off-Line", "9600").substr(0, 54));
}

// The extended keys against the line. With the ANSI console the keys a
// host's menus and editors read send what an ANSI-BBS or VT100 host takes;
// without it they send nothing, as ever. The program's commands stay.
TEST(Keyboard, ExtendedKeysOnTheLineWithAndWithoutAnsi) {
    struct Case {
        const char* name;
        uint8_t scan;
        std::string with_ansi;  // what goes out with --ansi (nothing without)
        bool opens_help = false;
    };
    const Case cases[] = {
        {"Up", 0x48, "\x1b[A"},       {"Down", 0x50, "\x1b[B"},      {"Right", 0x4D, "\x1b[C"},
        {"Left", 0x4B, "\x1b[D"},     {"End", 0x4F, "\x1b[K"},       {"Insert", 0x52, "\x1b[2~"},
        {"Delete", 0x53, "\x1b[3~"},  {"F1", 0x3B, "\x1bOP"},        {"F2", 0x3C, "\x1bOQ"},
        {"F3", 0x3D, "\x1bOR"},       {"F4", 0x3E, "\x1bOS"},        {"F5", 0x3F, "\x1b[15~"},
        {"F6", 0x40, "\x1b[17~"},     {"F7", 0x41, "\x1b[18~"},      {"F8", 0x42, "\x1b[19~"},
        {"F9", 0x43, "\x1b[20~"},     {"F10", 0x44, "\x1b[21~"},     {"F11", 0x85, "\x1b[23~"},
        {"F12", 0x86, "\x1b[24~"},    {"Shift-F1", 0x54, ""},        {"Ctrl-Left", 0x73, ""},
        {"Alt-Z", 0x2C, ""},          {"Alt-C clears", 0x2E, ""},
        {"Home stays the help panel", 0x47, "", true},
    };
    for (bool ansi : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ansi ? " with --ansi" : " without"));
            Gannet g;
            if (ansi) g.s.ansi_console();
            g.boot();
            const size_t before = g.peer.sent.size();
            g.s.ext(c.scan);
            if (!c.opens_help) g.s.key('.');  // a typed key after it, in its turn
            g.settle();
            const std::string want = (ansi ? c.with_ansi : "") + (c.opens_help ? "" : ".");
            EXPECT_EQ(sim::Peer::hex(g.sent_after(before)), sim::Peer::hex(want));
            if (c.opens_help) {
                EXPECT_EQ(g.s.text_at(36, 4, 40), "Rcv Ravelin <PGDN>   Send Ravelin <PGUP>");
            } else {
                for (int r = 1; r <= 24; r++) EXPECT_EQ(g.s.row(r), blank_row) << "row " << r;
            }
        }
    }
}

TEST(StatusLine, CarrierChangesRedrawOnceEach) {
    Gannet g;
    g.boot();
    // A mark in the last column: a redraw of the status line wipes it.
    auto mark = [] { machine::video_memory()[24 * 80 + 79] = uint16_t('#' | 0x0700); };
    auto marked = [&] { return g.s.char_at(80, 25) == '#'; };

    mark();
    g.settle(300);
    EXPECT_TRUE(marked()) << "no redraw while the carrier stays away";

    g.peer.set_dcd(true);
    g.settle(50);
    EXPECT_EQ(g.s.row(25), status_line("On-Line ", "9600"));
    mark();
    g.settle(300);
    EXPECT_TRUE(marked()) << "one redraw for the carrier coming";

    g.peer.set_dcd(false);
    g.settle(50);
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
    mark();
    g.settle(300);
    EXPECT_TRUE(marked()) << "one redraw for the carrier going";
}

// The frame of a panel at screen corners, with its blank last column.
void expect_frame(const sim::Sim& s, int left, int top, int right, int bottom) {
    const std::string run(right - left - 2, char(0xCD));
    EXPECT_EQ(s.text_at(left, top, right - left + 1), "\xC9" + run + "\xBB ") << "top edge";
    EXPECT_EQ(s.text_at(left, bottom, right - left + 1), "\xC8" + run + "\xBC ") << "bottom edge";
    for (int r = top + 1; r < bottom; r++) {
        EXPECT_EQ(s.char_at(left, r), 0xBA) << "left edge, row " << r;
        EXPECT_EQ(s.char_at(right - 1, r), 0xBA) << "right edge, row " << r;
        EXPECT_EQ(s.char_at(right, r), ' ') << "last column, row " << r;
    }
}

void expect_blank(const sim::Sim& s, int left, int top, int right, int bottom) {
    for (int r = top; r <= bottom; r++)
        EXPECT_EQ(s.text_at(left, r, right - left + 1), std::string(right - left + 1, ' ')) << "row " << r;
}

TEST(HelpPanel, FrameTextsAndDismissal) {
    struct Case {
        const char* name;
        bool extended;
    };
    const Case cases[] = {{"an ordinary key", false}, {"an extended key, scan code and all", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gannet g;
        g.boot();
        g.peer.send("hello");
        g.settle();
        const size_t before = g.peer.sent.size();
        g.s.ext(sim::Sim::scan_home);
        g.settle();
        expect_frame(g.s, 34, 3, 78, 10);
        EXPECT_EQ(g.s.text_at(36, 4, 40), "Rcv Ravelin <PGDN>   Send Ravelin <PGUP>");
        EXPECT_EQ(g.s.text_at(36, 5, 40), "Exit ALT-X           Hangup ALT-H       ");
        EXPECT_EQ(g.s.text_at(36, 6, 40), "Send Break ALT-B     ClrSrn ALT-C       ");
        EXPECT_EQ(g.s.text_at(36, 7, 40), "Comm Params. ALT-P   Modem Init ALT-M   ");
        EXPECT_EQ(g.s.text_at(35, 8, 42), std::string(42, ' '));
        EXPECT_EQ(g.s.text_at(36, 9, 40), "    <Press any key to continue>         ");

        g.peer.send("XY");  // arrives while the panel is up, shown afterwards
        g.settle();
        EXPECT_EQ(g.s.row(1).substr(0, 7), "hello  ");
        if (c.extended) g.s.alt('q');
        else g.s.key('q');
        g.settle();
        expect_blank(g.s, 34, 3, 78, 10);
        EXPECT_EQ(g.s.row(1).substr(0, 8), "helloXY ");
        EXPECT_EQ(g.s.cursor_column(), 8);
        EXPECT_EQ(g.s.cursor_row(), 1);
        EXPECT_EQ(g.sent_after(before), "") << "the dismissing key stays off the line";
    }
}

TEST(ExitPanel, NoThenYes) {
    Gannet g;
    g.boot();
    g.peer.send("hello\r\nthere");
    g.settle();
    const size_t before = g.peer.sent.size();
    g.s.alt('x');
    g.settle();
    expect_frame(g.s, 20, 18, 60, 22);
    EXPECT_EQ(g.s.text_at(32, 19, 14), "\xC4\xC4\xC4 GANNET \xC4\xC4\xC4");
    EXPECT_EQ(g.s.text_at(23, 20, 32), "Do you really want to exit(Y/N)?");

    // Nothing but Y or N does anything here.
    g.s.keys("aq1\r\x1b");
    g.s.alt('x');
    g.s.ext(sim::Sim::scan_home);
    g.settle();
    EXPECT_FALSE(g.s.exited());
    EXPECT_EQ(g.s.text_at(23, 20, 32), "Do you really want to exit(Y/N)?");
    expect_frame(g.s, 20, 18, 60, 22);

    g.s.key('n');
    g.settle();
    expect_blank(g.s, 20, 18, 60, 22);
    EXPECT_EQ(g.s.cursor_column(), 6);
    EXPECT_EQ(g.s.cursor_row(), 2);
    EXPECT_EQ(g.sent_after(before), "");
    g.peer.send("!");
    g.settle();
    EXPECT_EQ(g.s.row(2).substr(0, 7), "there! ") << "the terminal area is current again";

    g.s.alt('x');
    g.s.key('y');
    ASSERT_TRUE(g.s.run_until_exit(5000));
    EXPECT_EQ(g.s.exit_code(), 0);
    for (int r = 1; r <= 25; r++) EXPECT_EQ(g.s.row(r), blank_row) << "row " << r;
    EXPECT_NE(machine::dos_get_vector(0x0C), &rx_interrupt) << "the saved vector is back";
    EXPECT_TRUE(g.peer.dtr()) << "DTR keeps its state";
    EXPECT_FALSE(g.peer.rts());
    EXPECT_EQ(g.s.stdout_text(), "");
}

// An extended key is read whole: its scan code is no answer, even where it
// equals Y or N (Alt-2 is 79h "y", Shift-F6 59h "Y", keypad + 4Eh "N",
// Alt-F7 6Eh "n"). Nor does it reach the line afterwards.
TEST(ExitPanel, ScanCodesAnswerNothing) {
    Gannet g;
    g.boot();
    const size_t before = g.peer.sent.size();
    g.s.alt('x');
    for (uint8_t scan : {0x79, 0x59, 0x4E, 0x6E}) g.s.ext(scan);
    g.settle();
    EXPECT_FALSE(g.s.exited());
    EXPECT_EQ(g.s.text_at(23, 20, 32), "Do you really want to exit(Y/N)?");
    g.s.key('N');
    g.settle();
    expect_blank(g.s, 20, 18, 60, 22);
    EXPECT_EQ(g.sent_after(before), "");
    g.s.alt('x');
    g.s.ext(0x79);
    g.s.key('y');
    ASSERT_TRUE(g.s.run_until_exit(5000));
    EXPECT_EQ(g.s.exit_code(), 0);
    EXPECT_EQ(g.sent_after(before), "");
}

TEST(HangUp, DtrLowFor800msThenTheCarrierIsTested) {
    struct Case {
        const char* name;
        bool modem_hangs_up;
    };
    const Case cases[] = {{"the carrier drops", true}, {"the carrier stays up", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gannet g;
        g.boot();
        g.peer.set_dcd(true);
        if (c.modem_hangs_up) {
            g.peer.on_time = [](sim::Peer& p, int64_t) {
                if (!p.dtr() && (p.inputs_now() & machine::line_dcd)) p.set_dcd(false);
            };
        }
        g.peer.send("CONNECT\r\n");
        g.settle();
        EXPECT_EQ(g.s.row(25), status_line("On-Line ", "9600"));
        const size_t changes = g.peer.changes.size();
        g.s.alt('h');
        g.settle(1500);
        EXPECT_EQ(g.s.text_at(1, 2, 14), "\xC4\xC4\xC4 GANNET \xC4\xC4\xC4");
        EXPECT_EQ(g.s.text_at(1, 3, 14), "Disconnecting ");
        ASSERT_EQ(g.peer.changes.size(), changes + 2);
        const auto& down = g.peer.changes[changes];
        const auto& up = g.peer.changes[changes + 1];
        EXPECT_EQ(down.outputs, machine::line_rts);
        EXPECT_EQ(up.outputs, machine::line_rts | machine::line_dtr);
        EXPECT_GE(up.t_ns - down.t_ns, 800 * ms);
        EXPECT_LT(up.t_ns - down.t_ns, 801 * ms);
        if (c.modem_hangs_up) {
            EXPECT_EQ(g.s.row(4), blank_row);
            EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));
        } else {
            EXPECT_EQ(g.s.text_at(1, 4, 21), "Oops! Hangup Failed! ");
            EXPECT_EQ(g.s.cursor_row(), 5);
            EXPECT_EQ(g.s.row(25), status_line("On-Line ", "9600"));
        }
    }
}

TEST(Commands, ClearScreenBreakAndModemInit) {
    Gannet g;
    g.boot();
    g.peer.send("junk\r\nmore");
    g.settle();
    g.s.alt('c');
    g.settle();
    for (int r = 1; r <= 24; r++) EXPECT_EQ(g.s.row(r), blank_row) << "row " << r;
    EXPECT_EQ(g.s.cursor_column(), 1);
    EXPECT_EQ(g.s.cursor_row(), 1);
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "9600"));

    const size_t changes = g.peer.changes.size();
    g.s.alt('b');
    g.settle(1000);
    ASSERT_EQ(g.peer.changes.size(), changes + 2);
    EXPECT_TRUE(g.peer.changes[changes].brk);
    EXPECT_FALSE(g.peer.changes[changes + 1].brk);
    EXPECT_GE(g.peer.changes[changes + 1].t_ns - g.peer.changes[changes].t_ns, 750 * ms);

    // The modem answers the init string; the answer is shown at once.
    g.peer.on_byte = [](sim::Peer& p, uint8_t b, int64_t) {
        if (b == '\r') p.send("\r\nOK\r\n");
    };
    const size_t before = g.peer.sent.size();
    g.s.alt('m');
    g.settle(800);
    EXPECT_EQ(g.sent_after(before), init_string + "\r");
    EXPECT_EQ(g.s.text_at(1, 1, 21), "Initializing Modem.. ");
    EXPECT_EQ(g.s.text_at(1, 3, 3), "OK ");
    EXPECT_EQ(g.s.cursor_row(), 4);
}

TEST(Parameters, NewRateAtOnceAndThePanelBlank) {
    Gannet g;
    g.boot();
    const std::string settings_before = g.s.file("GANNET.MST");
    g.peer.send("abc");
    g.settle();
    g.s.alt('p');
    g.settle();
    expect_frame(g.s, 10, 2, 60, 23);
    g.s.keys("y2\r\r\r\r\rn");  // 2400 bit/s, keep the rest, do not save
    g.settle(1000);
    expect_blank(g.s, 10, 2, 60, 23);
    EXPECT_EQ(g.peer.format.rate, 2400);
    EXPECT_EQ(g.s.row(25), status_line("Off-Line", "2400"));
    EXPECT_EQ(g.s.cursor_column(), 4);
    EXPECT_EQ(g.s.cursor_row(), 1);
    EXPECT_EQ(g.s.file("GANNET.MST"), settings_before);
    const size_t before = g.peer.sent.size();
    g.s.key('z');
    g.settle();
    EXPECT_EQ(g.sent_after(before), "z");
}

TEST(Transfers, AbandonedTransferPutsTheCursorBack) {
    for (uint8_t scan : {sim::Sim::scan_pgdn, sim::Sim::scan_pgup}) {
        SCOPED_TRACE(scan == sim::Sim::scan_pgdn ? "PgDn" : "PgUp");
        Gannet g;
        g.boot();
        g.peer.send("abc\r\nde");
        g.settle();
        g.s.ext(scan);
        g.settle();
        g.s.enter();  // no file name
        g.settle(500);
        EXPECT_EQ(g.s.cursor_column(), 3);
        EXPECT_EQ(g.s.cursor_row(), 2);
        g.peer.send("f");
        g.settle();
        EXPECT_EQ(g.s.text_at(1, 2, 4), "def ");
    }
}

TEST(FatalSettings, BadPortOrRateInTheSettingsFile) {
    struct Case {
        uint8_t port;
        int16_t rate;
        const char* message;
        bool port_opened;
    };
    const Case cases[] = {
        {5, 9600, "Invalid Comport:5", false},
        {3, 14400, "Invalid Baud Rate = 14400", true},
        {3, -4, "Invalid Baud Rate = -4", true},
        {3, 110, "Invalid Baud Rate = 110", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Gannet g;
        g.s.put_file("GANNET.MST", fixture::settings_record(8, 0, 1, c.port, c.rate, init_string));
        g.s.start();
        ASSERT_TRUE(g.s.run_until_exit(5000));
        EXPECT_EQ(g.s.exit_code(), 1);
        EXPECT_EQ(g.s.stdout_text(), std::string(c.message) + "\r\n");
        EXPECT_EQ(g.s.text_at(1, 1, int(std::string(c.message).size()) + 1), std::string(c.message) + " ");
        EXPECT_NE(machine::dos_get_vector(0x0C), &rx_interrupt);
        EXPECT_EQ(g.peer.sent_text(), "");
        EXPECT_FALSE(g.peer.rts());
        bool dtr_raised = false;
        for (const auto& ch : g.peer.changes) dtr_raised |= (ch.outputs & machine::line_dtr) != 0;
        EXPECT_EQ(dtr_raised, c.port_opened);
    }
}

}  // namespace
