// The wiring of a COM port, in QEMU's serial backend syntax:
// KIND:ADDRESS,key=value,... with ",," standing for a comma inside an
// address, a command or a value. Each kind is one row of `kinds`.
#include <string>
#include <vector>

#include "host/host_notice.h"
#include "host/line/line_common.h"

namespace host {

namespace {

bool on_off(const std::string& value, bool* out) {
    if (value == "on") *out = true;
    else if (value == "off") *out = false;
    else return false;
    return true;
}

struct Key {
    const char* name;
    bool (*set)(const std::string& value, WiringOptions* options);
};

enum KeyBit : unsigned { key_pace = 1, key_server = 2, key_cts = 4, key_listen = 8 };

// In KeyBit order.
constexpr Key keys[] = {
    {"pace", [](const std::string& v, WiringOptions* o) { return on_off(v, &o->paced); }},
    {"server", [](const std::string& v, WiringOptions* o) { return on_off(v, &o->server); }},
    {"cts", [](const std::string& v, WiringOptions* o) { return on_off(v, &o->cts_on); }},
    {"listen",
     [](const std::string& v, WiringOptions* o) {
         o->listen = v;
         return !v.empty();
     }},
};

using Factory = std::unique_ptr<HostLine> (*)(const std::string& address, const WiringOptions& options,
                                              std::string* error);

struct Kind {
    const char* name;
    bool address;  // takes KIND:ADDRESS
    unsigned keys;
    Factory make;
    const char* help;  // for --help
};

constexpr Kind kinds[] = {
    {"modem", false, key_pace | key_listen,
     [](const std::string&, const WiringOptions& o, std::string* e) { return make_modem_line(o, e); },
     "modem (the built-in Hayes modem: ATDT host[:port] dials a telnet host, ATDT tcp:host:port a raw "
     "one, a phone number dials its --phonebook entry or gives NO CARRIER; ,listen=PORT takes calls "
     "on 127.0.0.1)"},
    {"loopback", false, key_pace,
     [](const std::string&, const WiringOptions& o, std::string*) { return make_loopback_line(o); },
     "loopback (a plug that sends every byte back)"},
    {"none", false, key_pace,
     [](const std::string&, const WiringOptions& o, std::string*) { return make_none_line(o); },
     "none (nothing plugged in: no CTS, no DCD)"},
    {"pty", true, key_pace,
     [](const std::string& a, const WiringOptions& o, std::string* e) { return make_pty_line(a, o, e); },
     "pty:PATH (a pseudo-terminal linked at PATH)"},
    {"exec", true, key_pace,
     [](const std::string& a, const WiringOptions& o, std::string* e) { return make_exec_line(a, o, e); },
     "exec:COMMAND (a program's stdin and stdout)"},
    {"tty", true, key_pace | key_cts,
     [](const std::string& a, const WiringOptions& o, std::string* e) { return make_tty_line(a, o, e); },
     "tty:DEVICE or a bare /dev path (a real serial port; ,cts=on for a cable without CTS)"},
    {"tcp", true, key_pace | key_server,
     [](const std::string& a, const WiringOptions& o, std::string* e) { return make_tcp_line(a, false, o, e); },
     "tcp:HOST:PORT (a raw connection; ,server=on waits for a caller, on 127.0.0.1 when HOST is empty)"},
    {"telnet", true, key_pace | key_server,
     [](const std::string& a, const WiringOptions& o, std::string* e) { return make_tcp_line(a, true, o, e); },
     "telnet:HOST:PORT (the same, speaking telnet)"},
};

// The port's side of every backend: nothing reaches the UART before the
// program has first raised DTR (it opens the port that way and empties its
// receiver as it does), and the first port so opened tells which of the
// ports the command line wired it does not use.
class PortLine final : public HostLine {
public:
    explicit PortLine(std::unique_ptr<HostLine> inner) : inner_(std::move(inner)) {}

    bool rx_ready() override { return opened_ && inner_->rx_ready(); }
    uint8_t rx_take() override { return opened_ ? inner_->rx_take() : 0; }
    void tx(uint8_t byte) override { inner_->tx(byte); }
    bool tx_busy() override { return inner_->tx_busy(); }
    void set_outputs(uint8_t outputs) override {
        if ((outputs & machine::line_dtr) && !opened_) {
            opened_ = true;
            port_opened(this);
        }
        inner_->set_outputs(outputs);
    }
    uint8_t inputs() override { return inner_->inputs(); }
    void set_break(bool on) override { inner_->set_break(on); }
    void set_format(const machine::LineFormat& format) override { inner_->set_format(format); }
    bool paced() override { return inner_->paced(); }
    int64_t next_event_ns() override { return inner_->next_event_ns(); }

    void flush() override { inner_->flush(); }
    int poll_fds(pollfd* out, int max) override { return inner_->poll_fds(out, max); }
    void service(int64_t now_ns) override { inner_->service(now_ns); }
    int64_t wake_ns() override { return inner_->wake_ns(); }
    void shutdown() override { inner_->shutdown(); }
    void emergency_restore() override { inner_->emergency_restore(); }
    void set_label(const std::string& label) override {
        HostLine::set_label(label);
        inner_->set_label(label);
    }

    bool opened() const { return opened_; }

private:
    static void port_opened(PortLine* line);

    std::unique_ptr<HostLine> inner_;
    bool opened_ = false;
};

struct CommandLinePort {
    PortLine* line = nullptr;
    std::string wiring;
    bool given = false;  // --comN named it
};
CommandLinePort ports[4];
bool a_port_opened = false;

void PortLine::port_opened(PortLine* line) {
    if (a_port_opened) return;
    a_port_opened = true;
    int used = -1;
    for (int n = 0; n < 4; n++)
        if (ports[n].line == line) used = n;
    if (used < 0) return;
    for (int n = 0; n < 4; n++) {
        if (n == used || !ports[n].given || ports[n].line->opened()) continue;
        std::string what = ports[used].wiring == "modem" ? "built-in modem" : ports[used].wiring;
        // Within the 80 columns; a long wiring loses its end, not the advice.
        host_notice("--com" + std::to_string(n + 1) + " is unused: the port set in GANNET.MST (Alt-P) is COM" +
                    std::to_string(used + 1) + " (" + what + ")");
        return;
    }
}

}  // namespace

void HostLine::notice(const std::string& what) const { host_notice(label_ + " " + what); }

std::vector<std::string> wiring_fields(std::string_view wiring) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < wiring.size(); i++) {
        if (wiring[i] != ',') {
            fields.back() += wiring[i];
        } else if (i + 1 < wiring.size() && wiring[i + 1] == ',') {
            fields.back() += ',';
            i++;
        } else {
            fields.emplace_back();
        }
    }
    return fields;
}

std::unique_ptr<HostLine> make_line(std::string_view wiring, std::string* error) {
    std::string quoted = "wiring \"" + std::string(wiring) + "\": ";
    auto fail = [&](const std::string& why) -> std::unique_ptr<HostLine> {
        if (error) *error = quoted + why;
        return nullptr;
    };

    std::vector<std::string> fields = wiring_fields(wiring);
    const std::string& head = fields[0];
    std::string kind_name, address;
    bool has_address = false;
    if (!head.empty() && head[0] == '/') {  // a bare device path
        kind_name = "tty";
        address = head;
        has_address = true;
    } else {
        size_t colon = head.find(':');
        kind_name = head.substr(0, colon);
        if (colon != std::string::npos) {
            address = head.substr(colon + 1);
            has_address = true;
        }
    }
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
        if (kind_name == k.name) kind = &k;
    if (!kind) return fail(kind_name.empty() ? "no kind of line given" : "unknown kind \"" + kind_name + "\"");
    if (kind->address && address.empty()) return fail(kind_name + " needs " + kind_name + ":ADDRESS");
    if (!kind->address && has_address) return fail(kind_name + " takes no address");

    WiringOptions options;
    for (size_t i = 1; i < fields.size(); i++) {
        const std::string& field = fields[i];
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0) return fail("option \"" + field + "\" is not key=value");
        std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        const Key* found = nullptr;
        for (size_t k = 0; k < sizeof keys / sizeof keys[0]; k++)
            if ((kind->keys & (1u << k)) && key == keys[k].name) found = &keys[k];
        if (!found) return fail(kind_name + " has no option \"" + key + "\"");
        if (!found->set(value, &options)) return fail("bad value \"" + value + "\" for " + key);
    }

    std::string why;
    std::unique_ptr<HostLine> line = kind->make(address, options, &why);
    if (!line) return fail(why);
    auto port = std::make_unique<PortLine>(std::move(line));
    port->set_label(std::string(kind_name) + (has_address ? ":" + address : ""));
    return port;
}

void wire_ports(const std::unique_ptr<HostLine>* lines, const std::string* wirings, const bool* given) {
    a_port_opened = false;
    for (int n = 0; n < 4; n++) {
        ports[n].line = dynamic_cast<PortLine*>(lines[n].get());
        // Raw: a host notice makes its whole text printable once.
        ports[n].wiring = wirings[n];
        ports[n].given = given[n] && ports[n].line;
        if (lines[n]) lines[n]->set_label("COM" + std::to_string(n + 1) + ": " + wirings[n]);
    }
}

std::string wiring_help() {
    std::string text =
        "A COM port is wired as KIND:ADDRESS,key=value,... (write a comma inside an address or command "
        "as \",,\"):";
    const char* separator = " ";
    for (const Kind& k : kinds) {
        text += separator;
        text += k.help;
        separator = ", ";
    }
    text += ". Every form takes ,pace=off to move bytes without the character time of the programmed rate.";
    return text;
}

}  // namespace host
