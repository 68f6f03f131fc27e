// The telnet filter, fed every split of each sequence, and the telnet line
// against a telnet server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/host_notice.h"
#include "host/line/telnet_filter.h"
#include "host_line_helpers.h"
#include "loopback_sockets.h"

using namespace host_test;
using host::TelnetFilter;

namespace {

constexpr char IAC = char(255), DONT = char(254), DO = char(253), WONT = char(252), WILL = char(251),
               SB = char(250), SE = char(240), BRK = char(243), NOP = char(241), DM = char(242);
constexpr char BINARY = 0, ECHO_ = 1, SGA = 3, TTYPE = 24, NAWS = 31, NEW_ENVIRON = 39, COMPRESS2 = 86;

std::string bytes(std::initializer_list<char> list) { return std::string(list); }

const std::string offers = bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, NAWS});
// 80 x 24, the terminal area
const std::string window_size = bytes({IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE});
// IS ANSI, the answer to SEND
const std::string ttype_is = bytes({IAC, SB, TTYPE, 0, 'A', 'N', 'S', 'I', IAC, SE});

struct FilterCase {
    const char* name;
    bool started;  // after our offers (we asked for binary and SGA, offered NAWS)
    std::string in, data, reply;
    int breaks;
    bool urgent = false;  // the connection signalled urgent data before `in`
    const char* type = nullptr;  // the terminal type we tell (with the ANSI console)
    int cut = 0;                 // subnegotiations given up for running too long
};

// IAC SB, the option, n bytes of its subnegotiation.
std::string unended(char option, size_t n, char fill = 'e') { return bytes({IAC, SB, option}) + std::string(n, fill); }

TEST(TelnetFilter, EverySplitOfEverySequence) {
    const FilterCase cases[] = {
        {"IAC IAC is a data byte", true, bytes({'a', IAC, IAC, 'b'}), bytes({'a', IAC, 'b'}), "", 0},
        {"WILL binary we asked for", true, bytes({IAC, WILL, BINARY, 'x'}), "x", "", 0},
        {"DO binary we offered", true, bytes({IAC, DO, BINARY}), "", "", 0},
        {"DO binary unasked", false, bytes({IAC, DO, BINARY}), "", bytes({IAC, WILL, BINARY}), 0},
        {"WILL SGA unasked", false, bytes({IAC, WILL, SGA}), "", bytes({IAC, DO, SGA}), 0},
        {"WILL echo agreed", true, bytes({IAC, WILL, ECHO_}), "", bytes({IAC, DO, ECHO_}), 0},
        {"WILL echo again", true, bytes({IAC, WILL, ECHO_, IAC, WILL, ECHO_}), "", bytes({IAC, DO, ECHO_}), 0},
        {"DO echo refused", true, bytes({IAC, DO, ECHO_}), "", bytes({IAC, WONT, ECHO_}), 0},
        {"DO NAWS we offered", true, bytes({IAC, DO, NAWS, 'a'}), "a", window_size, 0},
        {"DO NAWS unasked", false, bytes({IAC, DO, NAWS}), "", bytes({IAC, WILL, NAWS}) + window_size, 0},
        {"WILL NAWS refused", true, bytes({IAC, WILL, NAWS}), "", bytes({IAC, DONT, NAWS}), 0},
        {"Synch drops data up to the mark", true, bytes({'f', 'l', IAC, IAC, '\r', 0, 'd', IAC, DM, 'o', 'k'}),
         "ok", "", 0, true},
        {"Synch obeys commands on the way", false, bytes({'f', IAC, WILL, SGA, IAC, BRK, 'g', IAC, DM, 'k'}), "k",
         bytes({IAC, DO, SGA}), 1, true},
        {"Data Mark without urgent data", true, bytes({'a', IAC, DM, 'b'}), "ab", "", 0},
        {"Synch with no mark yet", true, bytes({'a', 'b', 'c'}), "", "", 0, true},
        {"DO terminal type refused", true, bytes({IAC, DO, TTYPE}), "", bytes({IAC, WONT, TTYPE}), 0},
        {"DO terminal type with one to tell", true, bytes({IAC, DO, TTYPE}), "", bytes({IAC, WILL, TTYPE}), 0,
         false, "ANSI"},
        {"SEND answered with IS, as often as asked", true,
         bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE, 'a', IAC, SB, TTYPE, 1, IAC, SE}), "a",
         bytes({IAC, WILL, TTYPE}) + ttype_is + ttype_is, 0, false, "ANSI"},
        {"SEND before DO is not answered", true, bytes({IAC, SB, TTYPE, 1, IAC, SE}), "", "", 0, false, "ANSI"},
        {"SEND refused without a type", true, bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1, IAC, SE}), "",
         bytes({IAC, WONT, TTYPE}), 0},
        {"DONT terminal type after agreeing", true, bytes({IAC, DO, TTYPE, IAC, DONT, TTYPE}), "",
         bytes({IAC, WILL, TTYPE, IAC, WONT, TTYPE}), 0, false, "ANSI"},
        {"DO environment refused", true, bytes({IAC, DO, NEW_ENVIRON}), "", bytes({IAC, WONT, NEW_ENVIRON}), 0},
        {"WILL COMPRESS2 refused", true, bytes({IAC, WILL, COMPRESS2}), "", bytes({IAC, DONT, COMPRESS2}), 0},
        {"WONT and DONT of what is off", true, bytes({IAC, WONT, ECHO_, IAC, DONT, TTYPE}), "", "", 0},
        {"DONT binary while asking", true, bytes({IAC, DONT, BINARY}), "", "", 0},
        {"subnegotiation skipped", true, bytes({IAC, SB, TTYPE, 1, IAC, IAC, 'q', IAC, SE, 'z'}), "z", "", 0},
        {"an unknown option's subnegotiation ends after 63 bytes", true,
         unended(NEW_ENVIRON, 63) + "data" + bytes({IAC, SE}), "data", "", 0, false, nullptr, 1},
        {"63 bytes and its end is still one", true, unended(NEW_ENVIRON, 63) + bytes({IAC, SE}) + "z", "z", "", 0},
        {"a terminal type's ends after SEND or IS and 40 characters", true,
         bytes({IAC, DO, TTYPE}) + unended(TTYPE, 41) + "ok", "ok", bytes({IAC, WILL, TTYPE}), 0, false, "ANSI", 1},
        {"SEND with its end lost is not answered", true,
         bytes({IAC, DO, TTYPE, IAC, SB, TTYPE, 1}) + std::string(40, 'x') + "y", "y",
         bytes({IAC, WILL, TTYPE}), 0, false, "ANSI", 1},
        {"a window size's ends after 4", true, unended(NAWS, 4, 0) + "w", "w", "", 0, false, nullptr, 1},
        {"binary has none: its first byte is data", true, unended(BINARY, 1, 'b') + bytes({IAC, SE}), "b", "", 0,
         false, nullptr, 1},
        {"a doubled IAC past the end is a data byte", true, unended(SGA, 0) + bytes({IAC, IAC, 'c'}),
         bytes({IAC, 'c'}), "", 0, false, nullptr, 1},
        {"commands after a given-up one are obeyed", true, unended(NAWS, 5) + bytes({IAC, BRK, 'k'}), "ek", "", 1,
         false, nullptr, 1},
        {"break", true, bytes({'a', IAC, BRK, 'b'}), "ab", "", 1},
        {"NOP", true, bytes({IAC, NOP, 'n'}), "n", "", 0},
        {"CR NUL outside binary", true, bytes({'a', '\r', 0, 'b'}), "a\rb", "", 0},
        {"CR LF", true, "a\r\nb", "a\r\nb", "", 0},
        {"CR NUL in binary", true, bytes({IAC, WILL, BINARY, '\r', 0}), bytes({'\r', 0}), "", 0},
        {"CR, command, NUL", true, bytes({'\r', IAC, NOP, 0, 'x'}), "\rx", "", 0},
    };
    for (const FilterCase& c : cases) {
        for (size_t split = 0; split <= c.in.size(); split++) {
            TelnetFilter f;
            std::string sent, data, reply;
            host::telnet_set_terminal_type(c.type);
            if (c.started) host::telnet_start(f, &sent);
            if (c.urgent) host::telnet_urgent(f);
            auto in = reinterpret_cast<const uint8_t*>(c.in.data());
            host::telnet_receive(f, in, split, &data, &reply);
            host::telnet_receive(f, in + split, c.in.size() - split, &data, &reply);
            EXPECT_EQ(data, c.data) << c.name << ", split at " << split;
            EXPECT_EQ(reply, c.reply) << c.name << ", split at " << split;
            EXPECT_EQ(f.breaks, c.breaks) << c.name << ", split at " << split;
            EXPECT_EQ(f.subnegotiations_cut, c.cut) << c.name << ", split at " << split;
            EXPECT_EQ(f.synch, c.urgent && c.in.find(bytes({IAC, DM})) == std::string::npos)
                << c.name << ", split at " << split;
            EXPECT_EQ(f.state, TelnetFilter::State::data) << c.name << ", split at " << split;
        }
    }
    host::telnet_set_terminal_type(nullptr);
}

TEST(TelnetFilter, OffersAndEncoding) {
    TelnetFilter f;
    std::string sent;
    host::telnet_start(f, &sent);
    EXPECT_EQ(sent, offers);

    std::string out;
    host::telnet_encode(f, 0xFF, &out);
    host::telnet_encode(f, '\r', &out);
    host::telnet_encode(f, 0, &out);
    EXPECT_EQ(out, bytes({IAC, IAC, '\r', 0})) << "binary asked for: a bare CR";

    std::string data, reply;
    const std::string refusal = bytes({IAC, DONT, BINARY});
    host::telnet_receive(f, reinterpret_cast<const uint8_t*>(refusal.data()), refusal.size(), &data, &reply);
    out.clear();
    host::telnet_encode(f, '\r', &out);
    host::telnet_encode(f, '\n', &out);
    EXPECT_EQ(out, bytes({'\r', 0, '\n'})) << "binary refused: CR NUL";

    out.clear();
    host::telnet_encode_break(&out);
    EXPECT_EQ(out, bytes({IAC, BRK}));
}

// ---- the telnet line -------------------------------------------------------------

struct Server {
    int fd = -1, port = 0;
    Server() {
        fd = loopback::listen_on(&port);
        EXPECT_GE(fd, 0);
    }
    ~Server() { close(fd); }
};

// The far end's socket, read while the line is pumped.
struct Far {
    int fd = -1;
    std::string got;
    ~Far() {
        if (fd >= 0) close(fd);
    }
    void read_some() { loopback::read_available(fd, got); }
    // Waits until `expected` has arrived, and takes it off.
    bool expect(host::HostLine& line, const std::string& expected) {
        pump_until(line, [&] {
            read_some();
            return got.size() >= expected.size();
        });
        bool ok = got.substr(0, expected.size()) == expected;
        got.erase(0, expected.size());
        return ok;
    }
    void write_all(const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }
};

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; i++) s += char(i);
    return s;
}

std::string doubled(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == IAC) out += IAC;
    }
    return out;
}

std::unique_ptr<host::HostLine> call(Server& server, Far& far) {
    std::string error;
    auto line = host::make_line("telnet:127.0.0.1:" + std::to_string(server.port), &error);
    EXPECT_TRUE(line) << error;
    line->set_outputs(machine::line_dtr | machine::line_rts);
    pump_until(*line, [&] {
        pollfd p{server.fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) far.fd = accept(server.fd, nullptr, nullptr);
        return far.fd >= 0;
    });
    EXPECT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    return line;
}

TEST(TelnetLine, EveryByteIntactBothWaysInBinaryMode) {
    Server server;
    Far far;
    auto line = call(server, far);
    ASSERT_GE(far.fd, 0);
    EXPECT_TRUE(far.expect(*line, offers));
    // Agree to binary and SGA, and try what a server asks of a terminal.
    far.write_all(bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, TTYPE, IAC,
                         DO, NEW_ENVIRON, IAC, WILL, ECHO_, IAC, DO, NAWS, IAC, DO, ECHO_}));
    EXPECT_TRUE(far.expect(*line, bytes({IAC, WONT, TTYPE, IAC, WONT, NEW_ENVIRON, IAC, DO, ECHO_}) + window_size +
                                      bytes({IAC, WONT, ECHO_})))
        << "the server's echo agreed, the window size told, every other option refused, and nothing else said";

    send(*line, all_bytes());
    EXPECT_TRUE(far.expect(*line, doubled(all_bytes()))) << "IAC doubled, CR bare";
    far.write_all(doubled(all_bytes()));
    EXPECT_EQ(receive(*line, 256), all_bytes());

    line->set_break(true);
    line->set_break(false);
    EXPECT_TRUE(far.expect(*line, bytes({IAC, BRK})));
    pump_for(*line, 20);
    far.read_some();
    EXPECT_EQ(far.got, "") << "one IAC BRK for one break";

    close(far.fd);
    far.fd = -1;
    EXPECT_TRUE(pump_until(*line, [&] { return !dcd(*line); }));
    line->shutdown();
}

TEST(TelnetLine, BinaryRefusedSendsCrNul) {
    Server server;
    Far far;
    auto line = call(server, far);
    ASSERT_GE(far.fd, 0);
    EXPECT_TRUE(far.expect(*line, offers));
    far.write_all(bytes({IAC, DONT, BINARY, IAC, WONT, BINARY}));
    pump_for(*line, 30);
    send(*line, "a\rb");
    EXPECT_TRUE(far.expect(*line, bytes({'a', '\r', 0, 'b'})));
    far.write_all(bytes({'x', '\r', 0, 'y'}));
    EXPECT_EQ(receive(*line, 3), "x\ry");
    line->shutdown();
}

TEST(TelnetLine, SynchDropsTheFloodUpToTheDataMark) {
    // The server floods, then the user's remote Ctrl-C makes it flush: IAC
    // with the Data Mark as TCP urgent data, then its prompt.
    Server server;
    Far far;
    auto line = call(server, far);
    ASSERT_GE(far.fd, 0);
    EXPECT_TRUE(far.expect(*line, offers));
    far.write_all(bytes({IAC, DO, BINARY, IAC, WILL, BINARY}));
    EXPECT_EQ(receive(*line, 0), "");
    const std::string flood(48 * 1024, 'x');
    far.write_all(flood);
    pump_for(*line, 50);  // the flood waits for the UART, which is slow
    std::string begun;
    for (int i = 0; i < 5 && line->rx_ready(); i++) begun += char(line->rx_take());
    EXPECT_EQ(begun, "xxxxx") << "the flood has begun";
    far.write_all(flood + bytes({'\x04', '\x18', IAC}));
    ASSERT_EQ(::send(far.fd, &DM, 1, MSG_OOB), 1);
    far.write_all(bytes({'\x01', 'o', 'k', '\x10', IAC, IAC}));
    pump_for(*line, 50);
    std::string got = receive(*line, 5);
    EXPECT_EQ(got.size(), 5u) << "nothing of the flood is left";
    EXPECT_EQ(got.substr(0, 8), bytes({'\x01', 'o', 'k', '\x10', IAC}));

    // Later urgent data with no flood: only what follows the mark is lost.
    far.write_all("ab");
    EXPECT_EQ(receive(*line, 2), "ab");
    far.write_all(bytes({'c', IAC}));
    ASSERT_EQ(::send(far.fd, &DM, 1, MSG_OOB), 1);
    far.write_all("d");
    pump_for(*line, 20);
    EXPECT_EQ(receive(*line, 1), "d");
    line->shutdown();
}

// A server's subnegotiation that never ends costs what fits in it, not the
// rest of the session: what follows comes through, and the user is told.
TEST(TelnetLine, AnUnendedSubnegotiationIsGivenUpWithANotice) {
    Server server;
    Far far;
    auto line = call(server, far);
    ASSERT_GE(far.fd, 0);
    EXPECT_TRUE(far.expect(*line, offers));
    const uint32_t notices = host::host_notice_count();
    far.write_all(unended(NEW_ENVIRON, 63) + "login: ");
    EXPECT_EQ(receive(*line, 7), "login: ");
    std::string notice;
    ASSERT_EQ(host::host_notice_count(), notices + 1);
    ASSERT_TRUE(host::host_notice_now(host::monotonic_ns(), &notice));
    EXPECT_EQ(notice, "telnet:127.0.0.1:" + std::to_string(server.port) +
                          " sent a telnet subnegotiation without its end");
    far.write_all(bytes({IAC, SB, NEW_ENVIRON, 1, IAC, SE}) + "pass");
    EXPECT_EQ(receive(*line, 4), "pass") << "a subnegotiation that ends is still one";
    EXPECT_EQ(host::host_notice_count(), notices + 1);
    line->shutdown();
}

TEST(TelnetLine, ServerOffersOnAnswer) {
    Server probe;  // a free port
    int port = probe.port;
    close(probe.fd);
    probe.fd = -1;
    std::string error;
    auto line = host::make_line("telnet::" + std::to_string(port) + ",server=on", &error);
    ASSERT_TRUE(line) << error;
    line->set_outputs(machine::line_dtr);
    Far far;
    far.fd = loopback::connect_to(port);
    ASSERT_GE(far.fd, 0);
    ASSERT_TRUE(pump_until(*line, [&] { return dcd(*line); }));
    EXPECT_TRUE(far.expect(*line, offers));
    far.write_all(bytes({'h', IAC, IAC}));
    EXPECT_EQ(receive(*line, 2), bytes({'h', IAC}));
    line->shutdown();
}

}  // namespace
