// The wiring parser: --comN strings to the line a backend is built from.
//
// The constructors the parser chooses between are stand-ins here that
// record what they were asked for and open, start or connect nothing (an
// exec: wiring must not run the fuzzer's bytes as a command).
//
// Input: the wiring string. Checks:
// - a wiring that is refused says why in a message naming it;
// - a wiring that is taken, written out again in its own syntax (commas
//   doubled, every option spelled out), is taken as the same line.
#include <optional>
#include <string>

#include "fuzz_common.h"
#include "host/line/line_common.h"

namespace {

struct Built {
    std::string kind;  // as the parser chose the constructor
    std::string address;
    bool telnet = false;
    host::WiringOptions options;

    bool operator==(const Built& o) const {
        return kind == o.kind && address == o.address && telnet == o.telnet &&
               options.paced == o.options.paced && options.server == o.options.server &&
               options.cts_on == o.options.cts_on && options.listen == o.options.listen;
    }
};
std::optional<Built> built;

class StandIn : public host::HostLine {
public:
    bool rx_ready() override { return false; }
    uint8_t rx_take() override { return 0; }
    void tx(uint8_t) override {}
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override { return 0; }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}
    int poll_fds(pollfd*, int) override { return 0; }
    void service(int64_t) override {}
};

std::unique_ptr<host::HostLine> record(const char* kind, const std::string& address, bool telnet,
                                       const host::WiringOptions& options) {
    FUZZ_CHECK(!built, "two lines built for one wiring");
    built = Built{kind, address, telnet, options};
    return std::make_unique<StandIn>();
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

// The wiring written out again: KIND[:ADDRESS] and each option it takes.
std::string written(const Built& b) {
    std::string w = b.kind == "tcp" && b.telnet ? "telnet" : b.kind;
    if (b.kind == "pty" || b.kind == "exec" || b.kind == "tty" || b.kind == "tcp") w.append(":").append(escaped(b.address));
    auto on_off = [](bool v) { return v ? "on" : "off"; };
    w += std::string(",pace=") + on_off(b.options.paced);
    if (b.kind == "tcp") w += std::string(",server=") + on_off(b.options.server);
    if (b.kind == "tty") w += std::string(",cts=") + on_off(b.options.cts_on);
    if (b.kind == "modem" && !b.options.listen.empty()) w += ",listen=" + escaped(b.options.listen);
    return w;
}

}  // namespace

// The stand-ins, in place of the real backends.
namespace host {
std::unique_ptr<HostLine> make_loopback_line(const WiringOptions& o) { return record("loopback", "", false, o); }
std::unique_ptr<HostLine> make_none_line(const WiringOptions& o) { return record("none", "", false, o); }
std::unique_ptr<HostLine> make_pty_line(const std::string& path, const WiringOptions& o, std::string*) {
    return record("pty", path, false, o);
}
std::unique_ptr<HostLine> make_exec_line(const std::string& command, const WiringOptions& o, std::string*) {
    return record("exec", command, false, o);
}
std::unique_ptr<HostLine> make_tty_line(const std::string& path, const WiringOptions& o, std::string*) {
    return record("tty", path, false, o);
}
std::unique_ptr<HostLine> make_tcp_line(const std::string& address, bool telnet, const WiringOptions& o,
                                        std::string*) {
    return record("tcp", address, telnet, o);
}
std::unique_ptr<HostLine> make_modem_line(const WiringOptions& o, std::string*) {
    return record("modem", "", false, o);
}
}  // namespace host

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string wiring(reinterpret_cast<const char*>(data), size);
    built.reset();
    std::string error;
    std::unique_ptr<host::HostLine> line = host::make_line(wiring, &error);
    if (!line) {
        FUZZ_CHECK(!built, "refused after a line was built");
        FUZZ_CHECK(!error.empty(), "refused without a message");
        FUZZ_CHECK(error.find(wiring) != std::string::npos, "the message does not name the wiring: %s",
                   error.c_str());
        return 0;
    }
    FUZZ_CHECK(built, "a line without a constructor");
    Built first = *built;

    std::string again = written(first);
    built.reset();
    line = host::make_line(again, &error);
    FUZZ_CHECK(line && built, "\"%s\" taken but written out as \"%s\" refused: %s", wiring.c_str(),
               again.c_str(), error.c_str());
    FUZZ_CHECK(*built == first, "\"%s\" and \"%s\" build different lines", wiring.c_str(), again.c_str());
    return 0;
}
