#include "host/modem_service.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_notice.h"
#include "host/line/hayes.h"
#include "host/line/host_line.h"
#include "host/line/line_common.h"
#include "host/line/telnet_filter.h"
#include "host/signals.h"

namespace host {

namespace {

constexpr int32_t default_rate = 9600;
constexpr int32_t lowest_rate = 50, highest_rate = 921600;
// How long bytes for the terminal may wait for its RTS before the log says so.
constexpr int64_t cts_note_ns = 3'000'000'000;
constexpr int fds_per_line = 8;

struct Options {
    std::string wiring;
    std::string listen;
    std::string phonebook;
    bool phonebook_given = false;
    bool ansi = false;
    int32_t rate = default_rate;
};

// One line on standard error, dated; text from outside shows its control
// bytes as \xNN.
void log_line(const std::string& text) {
    time_t t = ::time(nullptr);
    tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s gannet: %s\n", stamp, printable(text).c_str());
}

int fail(const std::string& message) {
    std::fprintf(stderr, "gannet: %s\n", printable(message).c_str());
    return 1;
}

void print_help() {
    std::printf(
        "Usage: gannet --modem-on WIRING [--listen [ADDRESS:]PORT] [--phonebook FILE]\n"
        "              [--rate BITS] [--ansi]\n"
        "\n"
        "Runs only Gannet's Hayes modem, with no screen, for another program on\n"
        "WIRING: the same AT commands, S registers, result codes, +++ escape, phone\n"
        "book and listen port as --comN modem. Calls are logged on standard error;\n"
        "INT, TERM or HUP end it.\n"
        "\n"
        "  --modem-on WIRING  where the terminal side is: pty:PATH (a new\n"
        "                     pseudo-terminal linked at PATH), a serial device\n"
        "                     (/dev/ttyUSB0 or tty:DEVICE, ,cts=on for a cable\n"
        "                     without CTS), tcp:127.0.0.1:PORT,server=on (an\n"
        "                     emulator's null modem over TCP connects there),\n"
        "                     telnet:127.0.0.1:PORT,server=on, exec:COMMAND.\n"
        "  --listen PORT      takes calls on 127.0.0.1:PORT (or ADDRESS:PORT): RING,\n"
        "                     then ATA, or ATS0=n to answer after n rings.\n"
        "  --phonebook FILE   the dialling directory: lines \"NUMBER HOST[:PORT]\".\n"
        "  --rate BITS        the serial device's rate, shown in CONNECT (%d).\n"
        "  --ansi             telnet tells the terminal type ANSI.\n"
        "\n"
        "The terminal's DTR is the carrier of the wiring (a program holding the pty\n"
        "open, a connected emulator) or DSR on a serial device; the modem's carrier\n"
        "goes out as DTR on a serial device, as a null-modem cable carries it.\n",
        default_rate);
}


struct WiringShape {
    std::string kind, address;
    bool server = false;
};

WiringShape wiring_shape(const std::string& wiring) {
    std::vector<std::string> fields = wiring_fields(wiring);
    WiringShape shape;
    const std::string& head = fields[0];
    if (!head.empty() && head[0] == '/') {
        shape.kind = "tty";
        shape.address = head;
    } else {
        size_t colon = head.find(':');
        shape.kind = head.substr(0, colon);
        if (colon != std::string::npos) shape.address = head.substr(colon + 1);
    }
    for (size_t i = 1; i < fields.size(); i++)
        if (fields[i] == "server=on") shape.server = true;
    return shape;
}

// The wirings a modem can serve, with a reason for the others.
bool servable(const WiringShape& shape, std::string* why) {
    if (shape.kind == "modem" || shape.kind == "loopback" || shape.kind == "none") {
        *why = "--modem-on needs the line another program is on (pty:PATH, a serial device, "
               "tcp:127.0.0.1:PORT,server=on, exec:COMMAND), not \"" + shape.kind + "\"";
        return false;
    }
    if ((shape.kind == "tcp" || shape.kind == "telnet") && !shape.server) {
        *why = "--modem-on " + shape.kind + ": the other program calls the modem: add ,server=on (DOSBox: "
               "serial1=nullmodem server:127.0.0.1 port:PORT transparent:1)";
        return false;
    }
    return true;
}

bool parse_rate(const std::string& text, int32_t* rate) {
    if (text.empty() || text.size() > 7) return false;
    int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lowest_rate || v > highest_rate) return false;
    *rate = v;
    return true;
}

// Returns 0 when the options are good, else the exit code after the message
// (or the help, which exits 0 through *done).
int read_options(int argc, char** argv, Options* o, bool* done) {
    bool wiring_given = false;
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        size_t eq = arg.find('=');
        std::string_view name = arg.substr(0, eq);
        std::string value;
        bool has_value = eq != std::string_view::npos;
        if (has_value) value = std::string(arg.substr(eq + 1));
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (name == "--help" || name == "-h") {
            print_help();
            *done = true;
            return 0;
        } else if (name == "--modem-on") {
            // "--modem-on --help" asks for the help; an option is no wiring.
            if (!has_value && i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) == 0) continue;
            if (!take_value() || value.empty()) continue;
            o->wiring = value;
            wiring_given = true;
        } else if (name == "--listen") {
            std::string host, port;
            bool ok = take_value() && (value.find(':') != std::string::npos ? split_host_port(value, &host, &port)
                                                                            : parse_port(value) != 0);
            if (!ok) return fail("--listen needs a PORT or ADDRESS:PORT, with a port from 1 to 65535");
            o->listen = value;
        } else if (name == "--phonebook") {
            if (!take_value()) return fail("--phonebook needs a file name");
            o->phonebook = value;
            o->phonebook_given = true;
        } else if (name == "--rate") {
            if (!take_value() || !parse_rate(value, &o->rate))
                return fail("--rate needs a rate in bit/s from " + std::to_string(lowest_rate) + " to " +
                            std::to_string(highest_rate));
        } else if (name == "--ansi" && !has_value) {
            o->ansi = true;
        } else {
            std::string quoted(arg);
            return fail("\"" + quoted + "\" does not go with --modem-on (see gannet --modem-on --help)");
        }
    }
    if (!wiring_given)
        return fail("--modem-on needs a wiring: pty:PATH, a serial device, tcp:127.0.0.1:PORT,server=on "
                    "(see gannet --modem-on --help)");
    return 0;
}

const char* result_text(HayesResult r) {
    switch (r) {
    case HayesResult::ok: return "OK";
    case HayesResult::connect: return "CONNECT";
    case HayesResult::ring: return "RING";
    case HayesResult::no_carrier: return "NO CARRIER";
    case HayesResult::error: return "ERROR";
    case HayesResult::no_dialtone: return "NO DIALTONE";
    case HayesResult::busy: return "BUSY";
    case HayesResult::no_answer: return "NO ANSWER";
    }
    return "?";
}

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// A dial string as the log shows it: with where it calls when that is not
// what was typed.
std::string destination_text(const std::string& dial) {
    std::string typed = trimmed(dial);
    HayesRequest r{HayesRequest::dial, "", "", true};
    bool phone = false;
    if (hayes_destination(dial, &r, &phone)) {
        bool v6 = r.host.find(':') != std::string::npos;
        std::string where = std::string(r.telnet ? "" : "tcp:") + (v6 ? "[" + r.host + "]" : r.host) + ":" + r.port;
        return where == typed ? typed : typed + " (" + where + ")";
    }
    if (phone) return typed + " (no phone-book entry)";
    return "\"" + typed + "\"";
}

// What the log has told of the modem so far, and the modem's state as the
// results so far leave it.
struct CallLog {
    uint32_t results = 0, dials = 0, notices = 0;
    HayesModem::Mode mode = HayesModem::Mode::command;
    std::string callee;  // where the call under way goes: "127.0.0.1:2323"
    std::string call;    // "call to 127.0.0.1:2323", "incoming call"
    int64_t online_since = 0;
    bool terminal_dtr = false;
    bool cts_noted = false;
    int64_t held_since = 0;  // bytes for the terminal wait for its CTS since
};

// Logs what the modem did since the last look: one line per call event,
// told from the result codes in the order given.
void log_calls(CallLog& log, const HayesModem& m, int64_t now) {
    using Mode = HayesModem::Mode;
    bool dialled_now = m.dials != log.dials;
    if (dialled_now) {
        log.dials = m.dials;
        if (m.mode == Mode::dialing || m.mode == Mode::online) {
            log.callee = destination_text(m.dialled);
            log_line("dialling " + log.callee);
        }
    }
    if (m.results - log.results > HayesModem::recent_results) log.results = m.results - HayesModem::recent_results;
    for (; log.results != m.results; log.results++) {
        HayesResult r = m.recent[log.results % HayesModem::recent_results];
        std::string code = result_text(r);
        switch (r) {
        case HayesResult::ring:
            log_line("a call comes in: RING");
            break;
        case HayesResult::connect:
            code += ' ';
            code += std::to_string(m.rate);
            if (log.mode == Mode::dialing) {
                log.call = "call to " + log.callee;
                log_line("connected to " + log.callee + ": " + code);
            } else if (log.mode == Mode::answering || log.mode == Mode::command) {
                log.call = "incoming call";
                log_line("answered a caller: " + code);
            }
            if (log.mode != Mode::online_command) log.online_since = now;
            log.mode = Mode::online;
            break;
        case HayesResult::ok:
        case HayesResult::error:
            if (dialled_now && log.mode == Mode::command && r == HayesResult::error)
                log_line("dial " + destination_text(m.dialled) + ": " + code);
            // OK after +++ or a DTR drop with &D1: the call goes on
            if (r == HayesResult::ok && log.mode == Mode::online && m.mode == Mode::online_command)
                log.mode = Mode::online_command;
            break;
        default:  // NO CARRIER, BUSY, NO ANSWER, NO DIALTONE
            if (log.mode == Mode::online || log.mode == Mode::online_command) {
                int64_t seconds = (now - log.online_since) / 1'000'000'000;
                log_line(log.call + " ended after " + std::to_string(seconds) + " s: " + code);
            } else if (log.mode == Mode::dialing) {
                log_line("call to " + log.callee + " failed: " + code);
            } else if (log.mode == Mode::answering) {
                log_line("the caller went before the answer: " + code);
            } else if (dialled_now) {
                log_line("dial " + destination_text(m.dialled) + ": " + code);
            }
            log.mode = Mode::command;
            break;
        }
    }
    // What no result tells of: a dial or an answer under way, a call that
    // ATZ ended.
    if (m.mode == Mode::dialing || m.mode == Mode::answering) log.mode = m.mode;
    if (m.mode == Mode::command && (log.mode == Mode::online || log.mode == Mode::online_command)) {
        int64_t seconds = (now - log.online_since) / 1'000'000'000;
        log_line(log.call + " ended after " + std::to_string(seconds) + " s");
    }
    if (m.mode == Mode::command) log.mode = Mode::command;
}

// What the lines said about themselves (a device unplugged, a connection
// refused), which the screen would have shown.
void log_notices(CallLog& log) {
    uint32_t count = host_notice_count();
    if (count == log.notices) return;
    log.notices = count;
    std::string text;
    if (host_notice_now(monotonic_ns(), &text)) log_line(text);
}

class Service {
public:
    Service(HostLine& terminal, HostLine& modem, bool device)
        : terminal_(terminal), modem_(modem), device_(device), core_(*modem_line_core(&modem)) {}

    // Until a signal ends it; the exit code.
    int run() {
        // The port side of a wiring gives nothing before DTR first rises;
        // on a device it then follows the carrier (below).
        terminal_.set_outputs(machine::line_dtr | machine::line_rts);
        log_.notices = host_notice_count();
        for (;;) {
            int64_t now = monotonic_ns();
            terminal_.service(now);
            modem_.service(now);
            carry(now);
            log_calls(log_, core_, now);
            log_notices(log_);
            if (signal_terminate != 0) return stop(signal_terminate);
            if (signal_stop) {
                signal_stop = 0;
                stop_process();
            }
            signal_continue = 0;
            signal_resize = 0;
            wait();
        }
    }

private:
    // Bytes both ways and the modem lines across, as a null-modem cable
    // between the terminal's port and the modem's would carry them.
    void carry(int64_t now) {
        uint8_t in = terminal_.inputs();
        bool dtr = in & (device_ ? machine::line_dsr : machine::line_dcd);
        if (dtr != log_.terminal_dtr || !lines_set_) {
            log_.terminal_dtr = dtr;
            if (dtr) log_line("the terminal is on the line (DTR on)");
            else if (lines_set_) log_line("the terminal left the line (DTR off)");
            modem_.set_outputs(uint8_t(machine::line_rts | (dtr ? machine::line_dtr : 0)));
        }
        // Other wirings keep DTR on: dropping it would end their connection.
        bool carrier = modem_.inputs() & machine::line_dcd;
        uint8_t out = uint8_t(machine::line_rts | (!device_ || carrier ? machine::line_dtr : 0));
        if (out != outputs_ || !lines_set_) {
            outputs_ = out;
            terminal_.set_outputs(out);
        }
        lines_set_ = true;

        while (terminal_.rx_ready() && !modem_.tx_busy()) modem_.tx(terminal_.rx_take());
        bool cts = terminal_.inputs() & machine::line_cts;
        while (cts && modem_.rx_ready() && !terminal_.tx_busy()) terminal_.tx(modem_.rx_take());

        if (!modem_.rx_ready() || cts) {
            log_.held_since = 0;
            log_.cts_noted = false;
        } else if (log_.held_since == 0) {
            log_.held_since = now;
        } else if (!log_.cts_noted && now - log_.held_since >= cts_note_ns) {
            log_.cts_noted = true;
            log_line("the terminal holds CTS off, so the modem waits to send to it; "
                     "for a cable without it add ,cts=on to the wiring");
        }
    }

    void wait() {
        // The lines look at poll()'s answers in their own slots during the
        // service() after it: the slots outlive this call.
        pollfd* fds = fds_;
        int n = 0;
        int signal_fd = signal_wake_fd();
        if (signal_fd >= 0) fds[n++] = pollfd{signal_fd, POLLIN, 0};
        n += std::clamp(terminal_.poll_fds(fds + n, fds_per_line), 0, fds_per_line);
        n += std::clamp(modem_.poll_fds(fds + n, fds_per_line), 0, fds_per_line);
        int64_t wake = std::min(terminal_.wake_ns(), modem_.wake_ns());
        timespec ts{};
        timespec* timeout = nullptr;
        if (wake != machine::never) {
            int64_t wait = std::max<int64_t>(0, wake - monotonic_ns());
            ts = timespec{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
            timeout = &ts;
        }
        ::ppoll(fds, nfds_t(n), timeout, nullptr);
        if (signal_fd >= 0) drain_signal_wake();
    }

    int stop(int sig) {
        terminal_.shutdown();
        modem_.shutdown();
        const char* name = sigabbrev_np(sig);
        log_line("stopped by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(sig)));
        bool asked = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
        return asked ? 0 : 128 + sig;
    }

    pollfd fds_[1 + 2 * fds_per_line] = {};
    HostLine& terminal_;
    HostLine& modem_;
    bool device_;
    const HayesModem& core_;
    CallLog log_;
    uint8_t outputs_ = 0;
    bool lines_set_ = false;
};

// "pty:/tmp/modem (/dev/pts/7)": where the other program opens it.
std::string wiring_text(const Options& o, const WiringShape& shape) {
    std::string text = o.wiring;
    if (shape.kind == "pty") {
        char target[256];
        ssize_t n = ::readlink(shape.address.c_str(), target, sizeof target - 1);
        if (n > 0) text += " (" + std::string(target, size_t(n)) + ")";
    }
    return text;
}

}  // namespace

bool modem_service_asked(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--modem-on" || arg.rfind("--modem-on=", 0) == 0) return true;
    }
    return false;
}

int modem_service_main(int argc, char** argv) {
    Options o;
    bool done = false;
    if (int code = read_options(argc, argv, &o, &done); code != 0 || done) return code;
    WiringShape shape = wiring_shape(o.wiring);
    std::string error;
    if (!servable(shape, &error)) return fail(error);
    if (o.phonebook_given && !set_phonebook(o.phonebook, &error)) return fail(error);
    if (o.ansi) telnet_set_terminal_type("ANSI");

    WiringOptions modem_options;
    modem_options.paced = false;
    modem_options.listen = o.listen;
    std::unique_ptr<HostLine> modem = make_modem_line(modem_options, &error);
    if (!modem) return fail("--listen " + o.listen + ": " + error);
    std::unique_ptr<HostLine> terminal = make_line(o.wiring, &error);
    if (!terminal) {
        modem->shutdown();
        return fail("--modem-on: " + error);
    }
    EmergencyRestore* lines[2] = {terminal.get(), modem.get()};
    set_emergency_lines(lines, 2);

    machine::LineFormat format;
    format.rate = o.rate;
    format.divisor = uint16_t(o.rate <= 115200 ? 115200 / o.rate : 1);
    terminal->set_format(format);
    modem->set_format(format);

    std::string ready = "modem on " + wiring_text(o, shape) + " at " + std::to_string(o.rate) + " bit/s";
    if (!o.listen.empty())
        ready += ", taking calls on " + (o.listen.find(':') == std::string::npos ? "127.0.0.1:" + o.listen : o.listen);
    if (o.phonebook_given) ready += ", phone book " + o.phonebook;
    log_line(ready);

    Service service(*terminal, *modem, shape.kind == "tty");
    int code = service.run();
    set_emergency_lines(nullptr, 0);
    return code;
}

}  // namespace host
