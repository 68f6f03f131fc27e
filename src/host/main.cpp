// gannet [--comN WIRING]... [--phonebook FILE] [--ansi] [--ice] [--quiet] [--capture FILE]
//        [--log FILE] [--rate N] [--init STRING] [--bs-del] [--echo]
//        [--imap LIST] [--no-autostart] [--resume] [--help]
// gannet --modem-on WIRING ... (the modem alone: modem_service.cpp)
//
// The command line sets up the PC around the program (what is on its COM
// ports, an ANSI console driver, a printer, a log of the lines) and gives
// the program the options of this run in its DOS command tail, checked
// here first.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "host/capture_file.h"
#include "host/line/hayes.h"
#include "host/data_drive.h"
#include "host/disk_posix.h"
#include "host/screen/frontend.h"
#include "host/line/host_line.h"
#include "host/host_notice.h"
#include "host/line/line_common.h"
#include "host/realtime_board.h"
#include "host/line/session_log.h"
#include "host/signals.h"
#include "host/line/telnet_filter.h"
#include "host/modem_service.h"
#include "machine/machine.h"
#include "serial/line_rates.h"
#include "terminal/terminal.h"

namespace {

// What every port is wired to unless the command line says otherwise.
constexpr const char* default_wiring = "modem";

// Fills lines greedily up to 76 characters plus the indent of two. A word longer than that is not
// split: it gets a line of its own and runs over.
void print_wrapped(const std::string& text) {
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t space = text.find(' ', start);
        if (space == std::string::npos) space = text.size();
        std::string word = text.substr(start, space - start);
        // The 1 is the blank that would join the word: a line of 70 takes a word of 5 (76) but not
        // one of 6 (77).
        if (!line.empty() && line.size() + 1 + word.size() > 76) {
            std::printf("  %s\n", line.c_str());
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        // After the last word `space` is the text's length, so `start` passes the end and the loop
        // stops.
        start = space + 1;
    }
    if (!line.empty()) std::printf("  %s\n", line.c_str());
}

std::string rate_list() {
    std::string out;
    for (size_t i = 0; i < std::size(line_rates); i++) {
        if (i > 0) out += i + 1 == std::size(line_rates) ? " or " : ", ";
        out += std::to_string(line_rates[i].rate);
    }
    return out;
}

// The options of this run as the program's command-tail switches; the
// init string last, as it runs to the end of the tail.
// At most " /RATE:115200 /BSDEL /ECHO /IMAP:CRCRLF,LFCRLF /INIT:" and 60
// characters: 113 of the tail's 126.
struct RunOptions {
    std::string rate, init;
    bool init_given = false, bs_del = false, echo = false, cr_crlf = false, lf_crlf = false;
    bool no_autostart = false, resume = false;
};

std::string command_tail(const RunOptions& o) {
    std::string tail;
    if (!o.rate.empty()) tail += " /RATE:" + o.rate;
    if (o.bs_del) tail += " /BSDEL";
    if (o.echo) tail += " /ECHO";
    if (o.cr_crlf || o.lf_crlf)
        tail += std::string(" /IMAP:") + (o.cr_crlf ? "CRCRLF" : "") + (o.cr_crlf && o.lf_crlf ? "," : "") +
                (o.lf_crlf ? "LFCRLF" : "");
    if (o.no_autostart) tail += " /NOAUTO";
    if (o.resume) tail += " /RESUME";
    // Last: the init string runs to the end of the tail.
    if (o.init_given) tail += " /INIT:" + o.init;
    return tail;
}

// "" when the value can be given to the program, else what is wrong.
std::string rate_problem(const std::string& value) {
    for (const LineRate& r : line_rates)
        if (value == std::to_string(r.rate)) return "";
    return "--rate \"" + value + "\": Gannet runs at " + rate_list() + " bit/s";
}

std::string init_problem(const std::string& value) {
    if (value.size() > 60)
        return "--init: at most 60 characters (this one has " + std::to_string(value.size()) + ")";
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return "--init \"" + value + "\": no control bytes (the CR is added)";
    return "";
}

// picocom's names for the two mappings; "" when every name is one of them.
std::string read_imap(const std::string& value, RunOptions& o) {
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string name = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "crcrlf") {
            o.cr_crlf = true;
        } else if (name == "lfcrlf") {
            o.lf_crlf = true;
        } else {
            return "--imap \"" + value + "\": the mappings are crcrlf and lfcrlf, separated by a comma";
        }
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
}

// What the program itself does (its port, its settings, its keys) is on
// its own help panel; this text is about the host's side and the options
// of a run.
void print_help() {
    std::printf(
        "Usage: gannet [--comN WIRING]... [--phonebook FILE] [--ansi] [--ice] [--quiet]\n"
        "              [--capture FILE] [--log FILE] [--rate N] [--init STRING]\n"
        "              [--bs-del] [--echo] [--imap LIST] [--no-autostart] [--resume]\n"
        "              [--help]\n"
        "\n"
        "Gannet is a serial communications terminal on an emulated PC. It works in\n"
        "the current directory: its settings file is there, and the files it\n"
        "receives and sends. Which COM port it uses is one of its settings (Alt-P);\n"
        "its keys are on its help panel (Home). Its dialling directory (Alt-D) is\n"
        "GANNET.DIR in $XDG_DATA_HOME/gannet, else in ~/.local/share/gannet.\n"
        "\n"
        "  --comN WIRING     wires COM port N (1 to 4) to WIRING (default \"%s\").\n"
        "  --phonebook FILE  the modem's dialling directory: lines \"NUMBER HOST[:PORT]\".\n"
        "  --ansi            an ANSI-BBS console: received escape sequences move the\n"
        "                    cursor, clear, scroll and colour rows 1 to 24 as BBS\n"
        "                    screens and ANSI art expect (ESC[6n is answered on the\n"
        "                    line), ANSI music plays on the speaker, and telnet tells\n"
        "                    the terminal type ANSI. Without it they show as CP437\n"
        "                    glyphs.\n"
        "  --ice             iCE colours from the start: the blink attribute makes the\n"
        "                    background bright instead (ANSI art drawn for sixteen\n"
        "                    backgrounds). ESC[?33h and ESC[?33l switch it with --ansi.\n"
        "  --quiet           the speaker (a received BEL, ANSI music) does not ring\n"
        "                    the terminal's bell.\n"
        "  --capture FILE    appends to FILE every byte received while the terminal\n"
        "                    shows it, raw (escape sequences too), nothing added; not\n"
        "                    the bytes of file transfers. A failed write is a notice,\n"
        "                    the session goes on.\n"
        "  --no-autostart    a Zmodem sender's start in terminal mode shows as text\n"
        "                    instead of starting a reception (PgDn still finds it).\n"
        "  --resume          a Zmodem file whose start is already here under its\n"
        "                    name (same bytes, by CRC) is completed, not received\n"
        "                    again.\n"
        "  --log FILE        appends to FILE every byte on the lines, both ways, with\n"
        "                    its time: one chunk a line, in hex and as text (at most\n"
        "                    256 KiB, then the older part moves to FILE.1).\n"
        "\n"
        "For this run only (GANNET.MST keeps its values):\n"
        "  --rate N          the line's speed in bit/s, one of\n"
        "                    %s.\n"
        "  --init STRING     the modem init string (at most 60 characters, ~ pauses\n"
        "                    half a second); --init '' sends none at all, not even\n"
        "                    a carriage return (for exec:, pty:, tcp: and cables).\n"
        "  --bs-del          Backspace sends DEL (127) instead of BS (8).\n"
        "  --echo            shows what you type (the far side does not echo).\n"
        "  --imap LIST       received line ends: crcrlf shows CR as CR LF, lfcrlf\n"
        "                    shows LF as CR LF (both: --imap crcrlf,lfcrlf).\n"
        "\n"
        "  --help            shows this text.\n"
        "  --modem-on WIRING runs only the built-in modem, with no screen, for another\n"
        "                    program on WIRING (see gannet --modem-on --help).\n"
        "\n",
        default_wiring, rate_list().c_str());
    print_wrapped(host::wiring_help());
    std::string log = host::exec_log_path();
    std::printf("\n");
    print_wrapped("What exec: programs write on their standard error goes to " +
                  (log.empty() ? std::string("nowhere (no HOME or XDG_STATE_HOME is set)") : log) + " (at most " +
                  std::to_string(host::exec_log_limit / 1024) + " KiB, then the older part moves to " +
                  (log.empty() ? std::string("exec.log.1") : log + ".1") + ").");
    std::printf("\n");
    print_wrapped("Notes about the host's side (a refused connection, a program that ended, a device pulled "
                  "out, a --comN the program does not use) show for a few seconds over the status line.");
}

// One line on stderr; bytes from the command line that would steer the
// terminal are shown as \xNN.
int fail(const std::string& message) {
    std::fprintf(stderr, "gannet: %s\n", host::printable(message).c_str());
    return 1;
}

// At the end, after the program's report of a failed file operation
// ("Runtime error 100: Disk read error."), which names the DOS error only:
// the file and the cause, on the line after it.
void tell_disk_trouble() {
    if (!std::string_view(machine::dos_stdout_text()).starts_with("Runtime error")) return;
    std::string trouble = host::disk_trouble();
    if (!trouble.empty()) std::fprintf(stderr, "gannet: %s\n", host::printable(trouble).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: the start already writes (the exec log), and under a
    // file-size limit that must be a failed write, not SIGXFSZ.
    host::install_signal_handlers();
    if (host::modem_service_asked(argc, argv)) return host::modem_service_main(argc, argv);
    std::atexit(tell_disk_trouble);
    std::string wirings[4] = {default_wiring, default_wiring, default_wiring, default_wiring};
    bool given[4] = {};
    std::string phonebook;
    bool phonebook_given = false;
    bool ansi = false;
    bool ice = false;
    bool quiet = false;
    std::string capture;
    std::string log_file;
    RunOptions run;

    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        std::string_view name = arg.substr(0, eq);
        if (eq != std::string_view::npos) {
            value = std::string(arg.substr(eq + 1));
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            print_help();
            return 0;
        }
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (name.size() == 6 && name.substr(0, 5) == "--com" && name[5] >= '1' && name[5] <= '4') {
            if (!take_value()) return fail(std::string(name) + " needs a wiring (see --help)");
            const int port = name[5] - '1';
            // A second wiring would silently take the first one's place.
            if (given[port])
                return fail(std::string(name) + " is given twice (\"" + wirings[port] + "\" and \"" + value + "\")");
            wirings[port] = value;
            given[port] = true;
        } else if (name == "--phonebook") {
            if (!take_value()) return fail("--phonebook needs a file name");
            phonebook = value;
            phonebook_given = true;
        } else if (name == "--ansi" && !has_value) {
            ansi = true;
        } else if (name == "--ice" && !has_value) {
            ice = true;
        } else if (name == "--quiet" && !has_value) {
            quiet = true;
        } else if (name == "--no-autostart" && !has_value) {
            run.no_autostart = true;
        } else if (name == "--resume" && !has_value) {
            run.resume = true;
        } else if (name == "--capture") {
            if (!take_value() || value.empty()) return fail("--capture needs a file name");
            capture = value;
        } else if (name == "--log") {
            if (!take_value() || value.empty()) return fail("--log needs a file name");
            log_file = value;
        } else if (name == "--rate") {
            if (!take_value()) return fail("--rate needs a speed: " + rate_list());
            if (std::string problem = rate_problem(value); !problem.empty()) return fail(problem);
            run.rate = value;
        } else if (name == "--init") {
            if (!take_value()) return fail("--init needs a string (--init '' for none)");
            if (std::string problem = init_problem(value); !problem.empty()) return fail(problem);
            run.init = value;
            run.init_given = true;
        } else if (name == "--imap") {
            if (!take_value()) return fail("--imap needs crcrlf, lfcrlf or both");
            if (std::string problem = read_imap(value, run); !problem.empty()) return fail(problem);
        } else if (name == "--bs-del" && !has_value) {
            run.bs_del = true;
        } else if (name == "--echo" && !has_value) {
            run.echo = true;
        } else {
            return fail("unknown argument \"" + std::string(arg) + "\" (see --help)");
        }
    }

    if (phonebook_given) {
        std::string error;
        if (!host::set_phonebook(phonebook, &error)) return fail(error);
    }

    if (ansi) host::telnet_set_terminal_type("ANSI");

    // Everything that can fail does so before the screen is taken.
    if (!capture.empty()) {
        std::string error;
        if (!host::capture_open(capture, &error)) return fail(error);
    }
    if (!log_file.empty()) {
        std::string error;
        if (!host::session_log_open(log_file, &error)) return fail(error);
    }
    std::unique_ptr<host::HostLine> lines[4];
    for (int n = 0; n < 4; n++) {
        std::string error;
        lines[n] = host::make_line(wirings[n], &error);
        if (!lines[n]) {
            for (auto& line : lines) {
                if (line) line->shutdown();
            }
            return fail("--com" + std::to_string(n + 1) + ": " + error);
        }
    }

    host::wire_ports(lines, wirings, given);
    for (int n = 0; n < 4; n++) lines[n] = host::logged_line(std::move(lines[n]), n + 1);
    std::string error;
    if (!host::frontend_open(&error)) {
        for (auto& line : lines) line->shutdown();
        return fail(error);
    }

    // D: is the user's data directory; without one, the current directory.
    std::filesystem::path data = host::data_directory();
    host::Drives disk(std::filesystem::current_path(), data.empty() ? std::filesystem::current_path() : data);
    machine::attach_disk(&disk);
    machine::attach_printer(host::capture_printer());
    machine::set_ansi_console(ansi);
    machine::set_command_tail(command_tail(run).c_str());
    machine::set_blinking_off_at_start(ice);
    host::frontend_set_quiet(quiet);
    // The day, as a PC's clock chip gave it to DOS at boot.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local))
        machine::set_dos_date({uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday)});
    host::HostLine* plugged[4];
    host::EmergencyRestore* restorable[4];
    for (int n = 0; n < 4; n++) {
        plugged[n] = lines[n].get();
        restorable[n] = plugged[n];
        machine::attach_line(n + 1, plugged[n]);
    }
    host::set_emergency_lines(restorable, 4);
    host::RealtimeBoard board(plugged, host::frontend_input_fd());
    machine::power_on(&board);
    run_terminal();
}
