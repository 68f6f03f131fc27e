// gannet [--comN WIRING]... [--phonebook FILE] [--ansi] [--capture FILE] [--no-autostart]
//        [--resume] [--help]
//
// The command line only sets up the PC around the program (what is on its
// COM ports, an ANSI console driver, a printer); the program itself takes
// no arguments.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/capture_file.h"
#include "host/line/hayes.h"
#include "host/disk_posix.h"
#include "host/screen/frontend.h"
#include "host/line/host_line.h"
#include "host/host_notice.h"
#include "host/line/line_common.h"
#include "host/realtime_board.h"
#include "host/screen/signals.h"
#include "host/line/telnet_filter.h"
#include "machine/machine.h"
#include "terminal/terminal.h"

namespace {

// What every port is wired to unless the command line says otherwise.
constexpr const char* default_wiring = "modem";

void print_wrapped(const std::string& text) {
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t space = text.find(' ', start);
        if (space == std::string::npos) space = text.size();
        std::string word = text.substr(start, space - start);
        if (!line.empty() && line.size() + 1 + word.size() > 76) {
            std::printf("  %s\n", line.c_str());
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        start = space + 1;
    }
    if (!line.empty()) std::printf("  %s\n", line.c_str());
}

// What the program itself does (its port, its settings, its keys) is on
// its own help panel; this text is about the host's side only.
void print_help() {
    std::printf(
        "Usage: gannet [--comN WIRING]... [--phonebook FILE] [--ansi] [--capture FILE]\n"
        "              [--no-autostart] [--resume] [--help]\n"
        "\n"
        "Gannet is a serial communications terminal on an emulated PC. It works in\n"
        "the current directory: its settings file is there, and the files it\n"
        "receives and sends. Which COM port it uses is one of its settings (Alt-P);\n"
        "its keys are on its help panel (Home).\n"
        "\n"
        "  --comN WIRING     wires COM port N (1 to 4) to WIRING (default \"%s\").\n"
        "  --phonebook FILE  the modem's dialling directory: lines \"NUMBER HOST[:PORT]\".\n"
        "  --ansi            an ANSI console: received escape sequences move the\n"
        "                    cursor, clear and colour rows 1 to 24 as a DOS ANSI\n"
        "                    driver did (ESC[6n is answered on the line), and telnet\n"
        "                    tells the terminal type ANSI. Without it they show as\n"
        "                    CP437 glyphs.\n"
        "  --capture FILE    appends to FILE every byte received while the terminal\n"
        "                    shows it, raw (escape sequences too), nothing added; not\n"
        "                    the bytes of file transfers. A failed write is a notice,\n"
        "                    the session goes on.\n"
        "  --no-autostart    a Zmodem sender's start in terminal mode shows as text\n"
        "                    instead of starting a reception (PgDn still finds it).\n"
        "  --resume          a Zmodem file whose start is already here under its\n"
        "                    name (same bytes, by CRC) is completed, not received\n"
        "                    again.\n"
        "  --help            shows this text.\n"
        "\n",
        default_wiring);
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

}  // namespace

int main(int argc, char** argv) {
    // First of all: the start already writes (the exec log), and under a
    // file-size limit that must be a failed write, not SIGXFSZ.
    host::install_signal_handlers();
    std::string wirings[4] = {default_wiring, default_wiring, default_wiring, default_wiring};
    bool given[4] = {};
    std::string phonebook;
    bool phonebook_given = false;
    bool ansi = false;
    std::string capture;
    // The program's own switches, handed to it on its DOS command line.
    std::string command_tail;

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
            wirings[name[5] - '1'] = value;
            given[name[5] - '1'] = true;
        } else if (name == "--phonebook") {
            if (!take_value()) return fail("--phonebook needs a file name");
            phonebook = value;
            phonebook_given = true;
        } else if (name == "--ansi" && !has_value) {
            ansi = true;
        } else if (name == "--no-autostart" && !has_value) {
            command_tail += " /NOAUTO";
        } else if (name == "--resume" && !has_value) {
            command_tail += " /RESUME";
        } else if (name == "--capture") {
            if (!take_value() || value.empty()) return fail("--capture needs a file name");
            capture = value;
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
    std::string error;
    if (!host::frontend_open(&error)) {
        for (auto& line : lines) line->shutdown();
        return fail(error);
    }

    host::PosixDisk disk(std::filesystem::current_path());
    machine::attach_disk(&disk);
    machine::attach_printer(host::capture_printer());
    machine::set_ansi_console(ansi);
    machine::set_command_tail(command_tail);
    host::HostLine* plugged[4];
    for (int n = 0; n < 4; n++) {
        plugged[n] = lines[n].get();
        machine::attach_line(n + 1, plugged[n]);
    }
    host::set_emergency_lines(plugged, 4);
    host::RealtimeBoard board(plugged, host::frontend_input_fd());
    machine::power_on(&board);
    run_terminal();
}
