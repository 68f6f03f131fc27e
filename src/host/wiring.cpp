// The wiring of a COM port, in QEMU's serial backend syntax:
// KIND:ADDRESS,key=value,... with ",," standing for a comma inside an
// address, a command or a value.
#include <string>
#include <vector>

#include "host/line_common.h"

namespace host {

namespace {

std::vector<std::string> split_fields(std::string_view wiring) {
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

enum Key : unsigned { key_pace = 1, key_server = 2, key_cts = 4, key_listen = 8 };

struct Kind {
    const char* name;
    bool address;  // takes KIND:ADDRESS
    unsigned keys;
};

constexpr Kind kinds[] = {
    {"none", false, key_pace},
    {"loopback", false, key_pace},
    {"pty", true, key_pace},
    {"exec", true, key_pace},
    {"tty", true, key_pace | key_cts},
    {"tcp", true, key_pace | key_server},
    {"telnet", true, key_pace | key_server},
    {"modem", false, key_pace | key_listen},
};

bool on_off(const std::string& value, bool* out) {
    if (value == "on") *out = true;
    else if (value == "off") *out = false;
    else return false;
    return true;
}

}  // namespace

std::unique_ptr<HostLine> make_line(std::string_view wiring, std::string* error) {
    std::string quoted = "wiring \"" + std::string(wiring) + "\": ";
    auto fail = [&](const std::string& why) -> std::unique_ptr<HostLine> {
        if (error) *error = quoted + why;
        return nullptr;
    };

    std::vector<std::string> fields = split_fields(wiring);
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
        bool ok = true;
        if (key == "pace" && (kind->keys & key_pace)) ok = on_off(value, &options.paced);
        else if (key == "server" && (kind->keys & key_server)) ok = on_off(value, &options.server);
        else if (key == "cts" && (kind->keys & key_cts)) ok = on_off(value, &options.cts_on);
        else if (key == "listen" && (kind->keys & key_listen)) ok = !value.empty(), options.listen = value;
        else return fail(kind_name + " has no option \"" + key + "\"");
        if (!ok) return fail("bad value \"" + value + "\" for " + key);
    }

    std::string why;
    std::unique_ptr<HostLine> line;
    if (kind_name == "none") line = make_none_line(options);
    else if (kind_name == "loopback") line = make_loopback_line(options);
    else if (kind_name == "pty") line = make_pty_line(address, options, &why);
    else if (kind_name == "exec") line = make_exec_line(address, options, &why);
    else if (kind_name == "tty") line = make_tty_line(address, options, &why);
    else if (kind_name == "tcp") line = make_tcp_line(address, false, options, &why);
    else if (kind_name == "telnet") line = make_tcp_line(address, true, options, &why);
    else if (kind_name == "modem") line = make_modem_line(options, &why);
    if (!line) return fail(why);
    return line;
}

const char* wiring_help() {
    return "A COM port is wired as KIND:ADDRESS,key=value,... (write a comma inside an address or "
           "command as \",,\"): modem (a Hayes modem emulator dialling telnet hosts with ATDT "
           "host[:port]; ,listen=PORT takes calls on 127.0.0.1), loopback, none, pty:PATH (a "
           "pseudo-terminal linked at PATH), exec:COMMAND (a program's stdin and stdout), "
           "tty:DEVICE or a bare /dev path (a real serial port; ,cts=on for a cable without CTS), "
           "tcp:HOST:PORT and telnet:HOST:PORT (,server=on waits for a caller, on 127.0.0.1 "
           "when HOST is empty). Every form takes ,pace=off to move bytes without the "
           "character time of the programmed rate.";
}

}  // namespace host
