// Framed panels, the status line, file_exists and upcase_string, each run
// as a small program on the simulated PC.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machine/machine.h"
#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "serial/serial_port.h"
#include "serial/status_line.h"
#include "settings/settings.h"
#include "program_fixture.h"
#include "sim/sim.h"
#include "terminal/terminal.h"

namespace {

using fixture::boot;
using fixture::status_line;

void run_program(sim::Sim& s, std::function<void()> body) {
    s.start([body] {
        program_power_on();
        console_setup();
        body();
    });
    ASSERT_TRUE(s.run_until_exit(60'000));
}

TEST(DrawFrame, ParametersPanelCellByCell) {
    sim::Sim s;
    int column = 0, row = 0;
    run_program(s, [&] {
        // something for the panel to cover
        for (int i = 0; i < 24 * 80; i++) machine::video_memory()[i] = uint16_t('.' | 0x0700);
        set_text_window(1, 1, 80, 24);
        move_cursor(7, 5);
        draw_frame(10, 2, 60, 23, true);
        column = cursor_column();
        row = cursor_row();
    });
    for (int r = 1; r <= 24; r++) {
        for (int c = 1; c <= 80; c++) {
            uint8_t want = '.';
            if (c >= 10 && c <= 60 && r >= 2 && r <= 23) {
                want = ' ';
                const bool top = r == 2, bottom = r == 23;
                if (c == 60) want = ' ';
                else if (c == 10) want = top ? 0xC9 : bottom ? 0xC8 : 0xBA;
                else if (c == 59) want = top ? 0xBB : bottom ? 0xBC : 0xBA;
                else if (top || bottom) want = 0xCD;
            }
            ASSERT_EQ(s.char_at(c, r), want) << "column " << c << ", row " << r;
        }
    }
    EXPECT_EQ(saved_cursor.column, 7);
    EXPECT_EQ(saved_cursor.row, 5);
    EXPECT_EQ(column, 51) << "the cursor ends in the blank last column";
    EXPECT_EQ(row, 22);
}

TEST(DrawFrame, WithoutSaveLeavesSavedCursorAlone) {
    sim::Sim s;
    run_program(s, [&] {
        set_text_window(1, 1, 80, 24);
        move_cursor(4, 9);
        draw_frame(20, 18, 60, 22, true);
        set_text_window(1, 1, 80, 24);
        move_cursor(30, 1);
        draw_frame(10, 10, 60, 12, false);  // the smallest panel in use
    });
    EXPECT_EQ(saved_cursor.column, 4);
    EXPECT_EQ(saved_cursor.row, 9);
    EXPECT_EQ(s.text_at(10, 11, 51), "\xBA" + std::string(48, ' ') + "\xBA ");
}

TEST(StatusLine, FromAPanelKeepsTheCursorNumbers) {
    sim::Sim s;
    int column = 0, row = 0;
    run_program(s, [&] {
        ActiveSettings.baud_rate = 2400;
        draw_frame(36, 3, 78, 18, false);
        move_cursor(5, 4);
        show_status_line();
        column = cursor_column();
        row = cursor_row();
        write_char('*');  // lands in the terminal window
    });
    EXPECT_EQ(column, 5);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(s.char_at(5, 4), '*');
    EXPECT_EQ(s.row(25), status_line("Off-Line", "2400"))
        << "no port selected yet: off-line";
}

TEST(StatusLine, AShorterRateLeavesNothingBehind) {
    sim::Sim s;
    run_program(s, [&] {
        ActiveSettings.baud_rate = 9600;
        show_status_line();
        ActiveSettings.baud_rate = 300;
        show_status_line();
    });
    EXPECT_EQ(s.row(25), status_line("Off-Line", "300"));
}

TEST(StatusLine, ShowsTheCarrierOfTheSelectedPort) {
    sim::Sim s;
    s.peer(3).set_dcd(true);
    run_program(s, [&] {
        ActiveSettings.port_number = 3;
        ActiveSettings.baud_rate = 1200;
        select_port();
        show_status_line();
    });
    EXPECT_EQ(s.row(25), status_line("On-Line ", "1200"));
}

TEST(FileExists, AnyFailedOpenIsAbsent) {
    struct Case {
        const char* name;
        const char* asked;
        bool present, read_only, result;
    };
    const Case cases[] = {
        {"an existing file", "DATA.TXT", true, false, true},
        {"a missing file", "NONE.TXT", false, false, false},
        {"a read-only file", "DATA.TXT", true, true, false},
        {"a missing directory", "NODIR\\DATA.TXT", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        if (c.present) s.put_file("DATA.TXT", "x");
        if (c.read_only) s.disk_faults().read_only.push_back("DATA.TXT");
        bool result = !c.result;
        int pending = -1;
        run_program(s, [&] {
            result = file_exists(c.asked);
            pending = last_io_error();
        });
        EXPECT_EQ(s.exit_code(), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(pending, 0) << "no failure left behind";
    }
}

TEST(UpcaseString, OnlyAToZChange) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"abc.txt", "ABC.TXT"},
        {"MiXeD 09 az AZ @[`{", "MIXED 09 AZ AZ @[`{"},
        {"\x82t\xe9", "\x82T\xe9"},  // accented letters stay
    };
    for (const Case& c : cases) {
        Str<80> text;
        str_assign(text, c.in);
        upcase_string(text);
        EXPECT_EQ(std::string(text.view()), c.out);
        EXPECT_EQ(text.length, c.in.size());
    }
}

}  // namespace

TEST(NamePrompt, ALongNameScrollsInsideTheFrameAtBothPrompts) {
    // The prompt panel spans columns 10 to 59 on rows 10 to 12; the typed
    // name starts after the 29-character prompt, at column 41.
    const std::string name = "SOME\\LONG\\DIRECTORY\\NAME.BIN";  // 28 characters
    struct Case {
        const char* transfer;
        uint8_t key;
        const char* prompt;
    } cases[] = {
        {"send", sim::Sim::scan_pgup, "Enter filename <cr> to abort:"},
        {"receive", sim::Sim::scan_pgdn, "Enter filename or <cr> abort:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transfer);
        sim::Sim s;
        boot(s);
        const size_t sent_before = s.peer(3).sent.size();
        s.ext(c.key);
        s.keys(name);
        s.run_for_ms(1000);
        // The field holds 18 cells up to the frame: the name's last 17
        // characters and the cursor after them.
        EXPECT_EQ(s.text_at(10, 11, 50), "\xBA " + std::string(c.prompt) + name.substr(name.size() - 17) + " \xBA");
        EXPECT_EQ(s.cursor_column(), 58);
        EXPECT_EQ(s.cursor_row(), 11);
        for (size_t i = 0; i < name.size(); ++i) s.key(8);
        s.run_for_ms(1000);
        EXPECT_EQ(s.text_at(10, 11, 50), "\xBA " + std::string(c.prompt) + std::string(18, ' ') + "\xBA");
        EXPECT_EQ(s.cursor_column(), 41);
        s.enter();  // no name: no transfer
        s.run_for_ms(1000);
        EXPECT_EQ(s.text_at(10, 11, 50), std::string(50, ' '));
        EXPECT_EQ(s.peer(3).sent_since(sent_before), "") << "no start request";
    }
}

TEST(NamePrompt, AMissingLongNameKeepsItsEndInTheSendMessage) {
    const std::string name = "SOME\\LONG\\DIRECTORY\\NAME.BIN";
    sim::Sim s;
    boot(s);
    s.ext(sim::Sim::scan_pgup);
    s.keys(name);
    s.enter();
    s.run_for_ms(1000);
    // 26 cells between the message and the frame: "..." and the last 23.
    EXPECT_EQ(s.text_at(10, 11, 50), "\xBA Could not open file: ..." + name.substr(name.size() - 23) + "\xBA");
    EXPECT_EQ(s.text_at(13, 12, 38), "(Spelling or drive designation wrong?)");
}
