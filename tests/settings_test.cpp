// The settings file and the parameters dialog, seen from outside: the bytes
// of GANNET.MST, the panel's cells, the line's rate and the exit code.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/parameters.h"
#include "settings/settings.h"
#include "program_fixture.h"
#include "sim/sim.h"

namespace {

const char* const mst = "GANNET.MST";

using fixture::settings_record;

const std::string default_init = "AT&C1&D2X4S0=0M0V1Q0";
std::string default_record() { return settings_record(8, 0, 1, 3, 9600, default_init); }

const std::string& sixty_chars() {
    static const std::string s = [] {
        std::string t;
        for (int i = 0; i < 60; ++i) t += static_cast<char>('A' + i % 26);
        return t;
    }();
    return s;
}

struct Expected {
    int32_t baud_rate;
    uint8_t data_bits, stop_bits, parity, port_number;
    std::string_view init_string;  // a view keeps GCC 12 from warning about the case table
};

void expect_active(const Expected& e) {
    EXPECT_EQ(ActiveSettings.baud_rate, e.baud_rate);
    EXPECT_EQ(ActiveSettings.data_bits, e.data_bits);
    EXPECT_EQ(ActiveSettings.stop_bits, e.stop_bits);
    EXPECT_EQ(ActiveSettings.parity, e.parity);
    EXPECT_EQ(ActiveSettings.port_number, e.port_number);
    EXPECT_EQ(std::string(ActiveSettings.init_string.view()), e.init_string);
}

void expect_file(const sim::Sim& s, const std::string& bytes) {
    EXPECT_EQ(sim::Peer::hex(s.file(mst)), sim::Peer::hex(bytes));
}

// Runs a piece of program code to its end.
void run_program_code(sim::Sim& s, std::function<void()> code) {
    bool done = false;
    s.start([&done, code] {
        code();
        done = true;
    });
    ASSERT_TRUE(s.run_until([&] { return done || s.exited(); }, 20'000));
    ASSERT_TRUE(done) << "program stopped, exit code " << s.exit_code();
}

// Panel position (column, row) to screen position: the panel is (10,2)-(60,23).
int sx(int column) { return column + 9; }
int sy(int row) { return row + 1; }

// A panel row as it should look inside the frame: the frame's left edge,
// a blank, the text from column 3, the right edge at panel column 50 and the
// window's blank last column.
std::string framed(const std::string& text) {
    std::string inside = text;
    inside.resize(47, ' ');
    return "\xBA " + inside + "\xBA ";
}
std::string panel_row(const sim::Sim& s, int row) { return s.text_at(sx(1), sy(row), 51); }

void open_dialog(sim::Sim& s) {
    s.alt('p');
    ASSERT_TRUE(s.run_until([&] { return s.text_at(sx(3), sy(9), 12) == "Change(Y/N)?"; }, 10'000));
}

// ---- the settings file --------------------------------------------------

TEST(SettingsFile, FirstRunCreatesTheDefaultRecordAndUsesPort3At9600) {
    sim::Sim s;
    fixture::boot(s);
    std::string expected("\x08\x00\x01\x03\x80\x25\x14", 7);
    expected += "AT&C1&D2X4S0=0M0V1Q0";
    expected += std::string(40, '\0');
    expect_file(s, expected);
    EXPECT_EQ(s.peer(3).format.rate, 9600);
    EXPECT_TRUE(s.peer(3).dtr());
    EXPECT_FALSE(s.peer(1).dtr());
    expect_active({9600, 8, 1, 0, 3, default_init});
}

TEST(SettingsFile, RecordOf67BytesIsTakenAsStored) {
    sim::Sim s;
    s.put_file(mst, settings_record(7, 1, 2, 1, 2400, "ATZ"));
    fixture::boot(s);
    expect_active({2400, 7, 2, 1, 1, "ATZ"});
    EXPECT_EQ(s.peer(1).format.rate, 2400);
    EXPECT_TRUE(s.peer(1).dtr());
    EXPECT_EQ(s.text_at(28, 25, 10), "  Bps:2400");
    expect_file(s, settings_record(7, 1, 2, 1, 2400, "ATZ"));
}

TEST(SettingsFile, LengthByteAbove60GivesThe60StoredCharacters) {
    sim::Sim s;
    s.put_file(mst, settings_record(8, 0, 1, 3, 9600, sixty_chars(), 200));
    fixture::boot(s);
    EXPECT_EQ(std::string(ActiveSettings.init_string.view()), sixty_chars());
    ASSERT_TRUE(s.run_until([&] { return s.peer(3).sent.size() >= 61; }, 20'000));
    EXPECT_EQ(s.peer(3).sent_text(), sixty_chars() + "\r");
}

// What the serial driver cannot use is stored unchanged and refused there.
TEST(SettingsFile, UnusablePortOrRateIsRefusedByTheSerialDriver) {
    struct Case {
        const char* name;
        uint8_t port;
        int16_t rate;
        const char* message;
    };
    const Case cases[] = {
        {"port 5", 5, 9600, "Invalid Comport:5"},
        {"rate 14400", 3, 14400, "Invalid Baud Rate = 14400"},
        {"a divisor of 6 is not a stored form", 3, -6, "Invalid Baud Rate = -6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        std::string stored = settings_record(8, 0, 1, c.port, c.rate, "ATZ");
        s.put_file(mst, stored);
        s.start();
        ASSERT_TRUE(s.run_until_exit(20'000));
        EXPECT_EQ(s.exit_code(), 1);
        EXPECT_NE(s.stdout_text().find(c.message), std::string::npos) << s.stdout_text();
        EXPECT_EQ(ActiveSettings.port_number, c.port);
        EXPECT_EQ(ActiveSettings.baud_rate, c.rate);
        expect_file(s, stored);
        EXPECT_FALSE(s.peer(3).rts());  // the port is not left running
    }
}

TEST(SettingsFile, UnreadableFileStopsTheProgramAtStart) {
    struct Case {
        const char* name;
        std::function<void(sim::Sim&)> setup;
        std::string file_after;
    };
    const std::string full = settings_record(7, 1, 2, 1, 2400, "ATZ");
    const Case cases[] = {
        {"66 bytes", [&](sim::Sim& s) { s.put_file(mst, full.substr(0, 66)); }, full.substr(0, 66)},
        {"read-only file",
         [&](sim::Sim& s) {
             s.put_file(mst, full);
             s.disk_faults().read_only.push_back(mst);
         },
         full},
        {"read-only medium", [](sim::Sim& s) { s.disk_faults().fail_creates = 1; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        c.setup(s);
        s.start();
        ASSERT_TRUE(s.run_until_exit(20'000));
        EXPECT_NE(s.exit_code(), 0);
        EXPECT_FALSE(s.peer(3).dtr());  // no port was opened
        EXPECT_FALSE(s.peer(1).dtr());
        EXPECT_FALSE(s.stdout_text().empty());  // the one-line report
        expect_file(s, c.file_after);
    }
}

TEST(SettingsFile, SaveRewritesTheRecordAndKeepsWhatFollows) {
    sim::Sim s;
    const std::string extra = "extra bytes\x01\xFF";
    s.put_file(mst, default_record() + extra);
    run_program_code(s, [] {
        settings_power_on();
        load_settings();
        ActiveSettings.baud_rate = 1200;
        ActiveSettings.parity = 1;
        ActiveSettings.port_number = 4;
        str_assign(ActiveSettings.init_string, "ATZ");
        save_settings();
    });
    // The shorter string leaves zeros, not the old string's tail.
    expect_file(s, settings_record(8, 1, 1, 4, 1200, "ATZ") + extra);
}

TEST(SettingsFile, PowerOnRestoresTheBuiltInPortAndString) {
    sim::Sim s;
    s.put_file(mst, settings_record(7, 1, 2, 1, 2400, "ATZ"));
    run_program_code(s, [] {
        settings_power_on();
        load_settings();
        settings_power_on();
    });
    expect_active({0, 0, 0, 0, 3, default_init});
}

// ---- the dialog ---------------------------------------------------------

TEST(ParametersDialog, ShowsTheCurrentValues) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> rows;  // panel rows 2 to 9
    };
    const std::string s36(36, 'x');
    const std::string s37 = std::string(36, 'y') + "Z";
    const Case cases[] = {
        {"stored values",
         settings_record(7, 1, 2, 3, 2400, "ATZ"),
         {"Current Parameters:", "Baud Rate:  2400", "Data Bits:     7", "Stop Bits:     2",
          "Parity   :   EVEN", "Comm Port: 3", "InitStr  : ATZ", "Change(Y/N)?"}},
        {"parity none, 36 characters fill the row",
         settings_record(8, 0, 1, 3, 300, s36),
         {"Current Parameters:", "Baud Rate:   300", "Data Bits:     8", "Stop Bits:     1",
          "Parity   :   NONE", "Comm Port: 3", "InitStr  : " + s36, "Change(Y/N)?"}},
        {"parity 7, a longer string is cut at the frame",
         settings_record(8, 7, 1, 3, 9600, s37),
         {"Current Parameters:", "Baud Rate:  9600", "Data Bits:     8", "Stop Bits:     1",
          "Parity   :   ????", "Comm Port: 3", "InitStr  : " + s37.substr(0, 35) + "\xAF",
          "Change(Y/N)?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        s.put_file(mst, c.file);
        fixture::boot(s);
        open_dialog(s);
        for (int row = 2; row <= 9; ++row)
            EXPECT_EQ(panel_row(s, row), framed(c.rows[row - 2])) << "panel row " << row;
        EXPECT_EQ(panel_row(s, 10), framed(""));  // nothing asked yet
        s.key('N');
        s.run_for_ms(500);
        EXPECT_EQ(s.text_at(sx(3), sy(3), 10), std::string(10, ' '));  // panel closed
        expect_file(s, c.file);
    }
}

TEST(ParametersDialog, AsksInOrderWithoutEchoingTheAnswers) {
    sim::Sim s;
    s.put_file(mst, settings_record(8, 0, 1, 3, 2400, "ATZ"));
    fixture::boot(s);
    open_dialog(s);
    s.keys("Y172E2\r");
    ASSERT_TRUE(s.run_until([&] { return s.text_at(sx(3), sy(16), 18) == "Save changes[Y/N]?"; }, 10'000));
    EXPECT_EQ(panel_row(s, 9), framed("Change(Y/N)?"));
    EXPECT_EQ(panel_row(s, 10), framed("Bps 3)00 1)200 2)400 9)600 <CR>=keep."));
    EXPECT_EQ(panel_row(s, 11), framed("New Data Bits[7/8] <cr> to keep."));
    EXPECT_EQ(panel_row(s, 12), framed("New Stop Bits[1/2] <cr> to keep."));
    EXPECT_EQ(panel_row(s, 13), framed("New Parity E or N <cr> to keep:"));
    EXPECT_EQ(panel_row(s, 14), framed("New com port 1..4 or <cr> to keep."));
    EXPECT_EQ(panel_row(s, 15), framed("InitStr or <cr> to keep"));
    // ":" stands over the frame's left edge; the empty line echoed nothing.
    std::string row16 = framed("Save changes[Y/N]?");
    row16[0] = ':';
    EXPECT_EQ(panel_row(s, 16), row16);
    s.key('N');
    s.run_for_ms(500);
    expect_active({1200, 7, 2, 1, 2, "ATZ"});
    expect_file(s, settings_record(8, 0, 1, 3, 2400, "ATZ"));
}

TEST(ParametersDialog, LowerCaseParityLettersAreIgnored) {
    sim::Sim s;
    fixture::boot(s);
    open_dialog(s);
    s.keys("y\r\r\ren");
    s.run_for_ms(1000);
    EXPECT_EQ(s.text_at(sx(3), sy(13), 31), "New Parity E or N <cr> to keep:");
    EXPECT_EQ(panel_row(s, 14), framed(""));  // still waiting at parity
    s.keys("E");
    ASSERT_TRUE(s.run_until([&] { return s.text_at(sx(3), sy(14), 12) == "New com port"; }, 10'000));
    s.keys("\r\rn");  // lower-case n answers the save question
    s.run_for_ms(1000);
    EXPECT_EQ(s.text_at(sx(3), sy(3), 10), std::string(10, ' '));  // panel closed
    expect_active({9600, 8, 1, 1, 3, default_init});
    expect_file(s, default_record());
}

struct DialogCase {
    const char* name;
    std::string file_before;  // "" for none
    std::function<void(sim::Sim&)> answer;  // the keys after "Change(Y/N)?" is shown
    Expected active;
    std::string file_after;
    int32_t line_rate;
};

TEST(ParametersDialog, AnswersTakeEffectAsTheyShould) {
    const std::string extra = "more";
    const std::string seventy = sixty_chars() + "0123456789";
    const DialogCase cases[] = {
        {"N at once", "", [](sim::Sim& s) { s.keys("N"); },
         {9600, 8, 1, 0, 3, default_init}, default_record(), 9600},
        {"rate 3 lasts for the run, not saved", "",
         [](sim::Sim& s) { s.keys("Y3\r\r\r\r\rN"); },
         {300, 8, 1, 0, 3, default_init}, default_record(), 300},
        {"every field, saved with lower-case y", "",
         [](sim::Sim& s) { s.keys("Y172E2ATZ\ry"); },
         {1200, 7, 2, 1, 2, "ATZ"}, settings_record(7, 1, 2, 2, 1200, "ATZ"), 1200},
        {"ignored keys wait", settings_record(7, 1, 2, 3, 1200, "ATZ"),
         [](sim::Sim& s) { s.keys("Yx0\x1B" "2a9x38 3\r\r\r\rN"); },
         {2400, 8, 2, 1, 3, "ATZ"}, settings_record(7, 1, 2, 3, 1200, "ATZ"), 2400},
        {"extended keys answer nothing, whatever their scan code", settings_record(8, 0, 1, 3, 1200, "ATZ"),
         [](sim::Sim& s) {
             s.ext(0x59);    // Shift-F6, scan code "Y"
             s.ext(0x79);    // Alt-2, scan code "y"
             s.key('Y');
             s.alt('p');
             s.ext(0x33);    // scan code "3"
             s.ext(0x0D);    // scan code 13, Enter's character
             s.key('2');
             s.ext(0x37);    // scan code "7"
             s.keys("\r\r\r");
             s.ext(0x4E);    // scan code "N"
             s.keys("\r");
             s.ext(0x32);    // scan code "2"
             s.keys("\rATX\r");
             s.ext(0x59);
             s.key('N');
         },
         {2400, 8, 1, 0, 3, "ATZ"}, settings_record(8, 0, 1, 3, 1200, "ATZ"), 2400},
        {"70 typed characters are cut to 60", "",
         [seventy](sim::Sim& s) { s.keys("Y\r\r\r\r\r" + seventy + "\rY"); },
         {9600, 8, 1, 0, 3, sixty_chars()}, settings_record(8, 0, 1, 3, 9600, sixty_chars()), 9600},
        {"typed line dropped on N", "",
         [](sim::Sim& s) { s.keys("Y\r\r\r\r\rATZ\rN"); },
         {9600, 8, 1, 0, 3, default_init}, default_record(), 9600},
        {"a parity byte of 2 is kept as it is through a save", settings_record(7, 2, 2, 3, 9600, "ATZ"),
         [](sim::Sim& s) { s.keys("Y2\r\r\r\r\rY"); },
         {2400, 7, 2, 2, 3, "ATZ"}, settings_record(7, 2, 2, 3, 2400, "ATZ"), 2400},
        {"empty line keeps the string on save, extra bytes kept",
         settings_record(8, 0, 1, 3, 9600, "ATZ") + extra,
         [](sim::Sim& s) { s.keys("Y2\r\r\r\r\rY"); },
         {2400, 8, 1, 0, 3, "ATZ"}, settings_record(8, 0, 1, 3, 2400, "ATZ") + extra, 2400},
    };
    for (const DialogCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        if (!c.file_before.empty()) s.put_file(mst, c.file_before);
        fixture::boot(s);
        open_dialog(s);
        c.answer(s);
        s.run_for_ms(2000);
        EXPECT_EQ(s.text_at(sx(3), sy(3), 10), std::string(10, ' ')) << "panel still open";
        expect_active(c.active);
        expect_file(s, c.file_after);
        EXPECT_EQ(s.peer(3).format.rate, c.line_rate);
        std::string bps = "  Bps:" + std::to_string(c.line_rate) + "  <Home> for help";
        EXPECT_EQ(s.text_at(28, 25, static_cast<int>(bps.size())), bps);
        EXPECT_FALSE(s.exited());
    }
}

TEST(ParametersDialog, SavedPortIsUsedFromTheNextStart) {
    std::string saved;
    {
        sim::Sim s;
        fixture::boot(s);
        open_dialog(s);
        s.keys("Y\r\r\r\r2\rY");
        s.run_for_ms(2000);
        EXPECT_EQ(ActiveSettings.port_number, 2);
        saved = s.file(mst);
        expect_file(s, settings_record(8, 0, 1, 2, 9600, default_init));
        // The run goes on with port 3.
        size_t before = s.peer(3).sent.size();
        s.keys("A");
        ASSERT_TRUE(s.run_until([&] { return s.peer(3).sent.size() > before; }, 10'000));
        EXPECT_EQ(s.peer(3).sent_since(before), "A");
        EXPECT_TRUE(s.peer(2).sent.empty());
        EXPECT_FALSE(s.peer(2).dtr());
    }
    sim::Sim next;
    next.put_file(mst, saved);
    fixture::boot(next);
    EXPECT_TRUE(next.peer(2).dtr());
    EXPECT_EQ(next.peer(2).format.rate, 9600);
    EXPECT_FALSE(next.peer(3).dtr());
}

TEST(ParametersDialog, FailedSaveStopsTheProgramAndReleasesThePort) {
    sim::Sim s;
    s.put_file(mst, settings_record(8, 0, 1, 3, 9600, "ATZ"));
    fixture::boot(s);
    EXPECT_TRUE(s.peer(3).rts());
    s.disk_faults().read_only.push_back(mst);  // made read-only since start
    open_dialog(s);
    s.keys("Y1\r\r\r\r\rY");
    ASSERT_TRUE(s.run_until_exit(20'000));
    EXPECT_NE(s.exit_code(), 0);
    EXPECT_FALSE(s.peer(3).rts());
    expect_file(s, settings_record(8, 0, 1, 3, 9600, "ATZ"));
}

// ---- the rates -------------------------------------------------------------

// Each rate three ways in: stored in the file (and saved back byte for
// byte), chosen in the dialog, and given for the run on the command line,
// which leaves the file as it was. The line gets the rate's divisor, row 25
// shows the rate.
TEST(Rates, ThroughTheFileTheDialogAndTheCommandLine) {
    struct Rate {
        int32_t rate;
        int16_t stored;  // the record's 16-bit field
        uint16_t divisor;
        char key;  // at the dialog's rate question
    };
    const Rate rates[] = {
        {300, 300, 384, '3'},     {1200, 1200, 96, '1'},   {2400, 2400, 48, '2'},  {9600, 9600, 12, '9'},
        {19200, 19200, 6, '4'},   {38400, -3, 3, '5'},     {57600, -2, 2, '6'},    {115200, -1, 1, '7'},
    };
    auto expect_line = [](sim::Sim& s, const Rate& r) {
        EXPECT_EQ(s.peer(3).format.rate, r.rate);
        EXPECT_EQ(s.peer(3).format.divisor, r.divisor);
        EXPECT_EQ(s.row(25), fixture::status_line("Off-Line", std::to_string(r.rate)));
    };
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.rate);
        const std::string stored = settings_record(8, 0, 1, 3, r.stored, "ATZ");
        // Another rate in the file, for the dialog and the command line to change.
        const std::string other = settings_record(8, 0, 1, 3, r.rate == 2400 ? 1200 : 2400, "ATZ");
        {
            SCOPED_TRACE("in the file");
            sim::Sim s;
            s.put_file(mst, stored);
            fixture::boot(s);
            expect_line(s, r);
            open_dialog(s);
            std::string shown = std::to_string(r.rate);
            EXPECT_EQ(panel_row(s, 3), framed("Baud Rate:" + std::string(6 - shown.size(), ' ') + shown));
            s.keys("Y\r\r\r\r\r\rY");
            s.run_for_ms(2000);
            expect_file(s, stored);
            expect_line(s, r);
        }
        {
            SCOPED_TRACE("from the dialog");
            sim::Sim s;
            s.put_file(mst, other);
            fixture::boot(s);
            open_dialog(s);
            s.keys("Y");
            s.run_for_ms(500);
            EXPECT_EQ(panel_row(s, 11), framed("    4)19200 5)38400 6)57600 7)115200"));
            s.keys(std::string(1, r.key) + "\r");
            s.run_for_ms(500);
            EXPECT_EQ(panel_row(s, 11), framed("New Data Bits[7/8] <cr> to keep."));
            s.keys("\r\r\r\rY");
            s.run_for_ms(2000);
            expect_file(s, stored);
            expect_line(s, r);
        }
        {
            SCOPED_TRACE("on the command line");
            sim::Sim s;
            s.put_file(mst, other);
            s.command_tail(" /RATE:" + std::to_string(r.rate));
            fixture::boot(s);
            expect_line(s, r);
            open_dialog(s);
            s.keys("Y\r\r\r\r\r\rY");  // a save that answers no rate
            s.run_for_ms(2000);
            expect_file(s, other);
            expect_line(s, r);
        }
    }
}

// What the command line gives the run is not saved: a save keeps the
// file's rate and init string until the dialog gives its own.
TEST(Rates, CommandLineValuesStayOutOfTheFile) {
    struct Case {
        const char* name;
        std::string tail, answers;  // the keys after Alt-P
        std::string file_after;
        int32_t line_rate;
        std::string init_string;  // what Alt-M then sends, CR and all
    };
    const std::string file = settings_record(8, 0, 1, 3, 2400, "ATZ");
    const Case cases[] = {
        {"nothing answered", " /RATE:57600 /INIT:AT&F", "Y\r\r\r\r\r\rY", file, 57600, "AT&F\r"},
        {"a rate answered is saved, the run's init string not",
         " /RATE:57600 /INIT:AT&F", "Y1\r\r\r\r\rY", settings_record(8, 0, 1, 3, 1200, "ATZ"), 1200, "AT&F\r"},
        {"a typed init line is saved and used", " /RATE:57600 /INIT:AT&F", "Y\r\r\r\r\rATX\rY",
         settings_record(8, 0, 1, 3, 2400, "ATX"), 57600, "ATX\r"},
        {"none for the run: nothing at all", " /INIT:", "Y\r\r\r\r\r\rY", file, 2400, ""},
        {"none, then a typed line", " /INIT:", "Y\r\r\r\r\rATX\rY", settings_record(8, 0, 1, 3, 2400, "ATX"), 2400,
         "ATX\r"},
        {"N to save: the file untouched", " /RATE:115200", "Y7\r\r\r\r\rN", file, 115200, "ATZ\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Sim s;
        s.put_file(mst, file);
        s.command_tail(c.tail);
        fixture::boot(s);
        open_dialog(s);
        s.keys(c.answers);
        s.run_for_ms(2000);
        expect_file(s, c.file_after);
        EXPECT_EQ(s.peer(3).format.rate, c.line_rate);
        const size_t before = s.peer(3).sent.size();
        s.alt('m');
        s.run_for_ms(2000);
        EXPECT_EQ(sim::Peer::hex(s.peer(3).sent_since(before)), sim::Peer::hex(c.init_string));
        EXPECT_NE(s.screen().find("Initializing Modem.."), std::string::npos);
    }
}

// The accepted keys of each question, over every key code.
TEST(ParametersDialog, AcceptedKeysMatrix) {
    struct Row {
        ParameterQuestion question;
        const char* name;
        std::vector<std::pair<uint8_t, int32_t>> accepted;
    };
    const Row rows[] = {
        {ParameterQuestion::rate, "rate",
         {{'1', 1200}, {'2', 2400}, {'3', 300}, {'9', 9600}, {'4', 19200}, {'5', 38400}, {'6', 57600}, {'7', 115200}}},
        {ParameterQuestion::data_bits, "data bits", {{'7', 7}, {'8', 8}}},
        {ParameterQuestion::stop_bits, "stop bits", {{'1', 1}, {'2', 2}}},
        {ParameterQuestion::parity, "parity", {{'E', 1}, {'N', 0}}},
        {ParameterQuestion::port, "port", {{'1', 1}, {'2', 2}, {'3', 3}, {'4', 4}}},
    };
    for (const Row& r : rows) {
        for (int key = 0; key < 256; ++key) {
            int32_t expected = key == 13 ? answer_keep : answer_ignored;
            for (auto [k, v] : r.accepted)
                if (k == key) expected = v;
            EXPECT_EQ(parameter_answer(r.question, static_cast<uint8_t>(key)), expected)
                << r.name << ", key " << key;
        }
    }
    for (int key = 0; key < 256; ++key) {
        char expected = (key == 'Y' || key == 'y') ? 'Y' : (key == 'N' || key == 'n') ? 'N' : 0;
        EXPECT_EQ(yes_no_answer(static_cast<uint8_t>(key)), expected) << "key " << key;
    }
}

}  // namespace
