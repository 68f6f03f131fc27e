// The Hayes modem: the core driven as the program drives it, on a clock of
// the test's choosing and with no network; then the modem line dialling a
// server of the test's and two modems calling each other over 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "host/line/hayes.h"
#include "host_line_helpers.h"
#include "loopback_sockets.h"

using namespace host_test;
using host::HayesModem;
using host::HayesRequest;
using host::HayesResult;

namespace {

constexpr int64_t ms = 1'000'000;

// The modem's core only records the calls it asks for: nothing here opens a
// socket or looks up a name. The addresses in these tables are loopback ones
// all the same, and the names are reserved ones.
struct Core {
    HayesModem m;
    int64_t t = 1000 * ms;
    Core() {
        host::hayes_power_on(m);
        host::hayes_set_dtr(m, true, t);
        host::hayes_set_rate(m, 9600);
    }
    // Typed as the program sends: 5 ms apart.
    void type(const std::string& s) {
        for (char c : s) {
            host::hayes_from_dte(m, uint8_t(c), t);
            t += 5 * ms;
            host::hayes_tick(m, t);
        }
    }
    void wait(int64_t ns) {
        int64_t end = t + ns;
        while (t < end) {
            int64_t next = std::min(end, std::max(t + 1, host::hayes_deadline(m)));
            t = next;
            host::hayes_tick(m, t);
        }
    }
    std::string out() {
        std::string s(m.to_dte.begin(), m.to_dte.end());
        m.to_dte.clear();
        return s;
    }
    std::vector<HayesRequest> requests() {
        std::vector<HayesRequest> r;
        r.swap(m.requests);
        return r;
    }
    void online() {
        type("ATDT bbs.example\r");
        out();
        requests();
        host::hayes_call_connected(m, t);
        out();
    }
};

TEST(HayesCore, AnswersTheProgramsInitString) {
    Core c;
    c.type("AT&C1&D2X4S0=0M0V1Q0\r");
    EXPECT_EQ(c.out(), "AT&C1&D2X4S0=0M0V1Q0\r\r\nOK\r\n");
    EXPECT_FALSE(host::hayes_dcd(c.m)) << "&C1: no call, no carrier";
    c.type("ATE0\r");
    c.out();
    c.type("AT\r");
    EXPECT_EQ(c.out(), "\r\nOK\r\n") << "no echo after E0";
}

struct CommandCase {
    const char* commands;  // typed after ATE0, each ended with CR
    const char* answer;
};

TEST(HayesCore, CommandsAndTheirResults) {
    const CommandCase cases[] = {
        {"AT", "\r\nOK\r\n"},
        {"at", "\r\nOK\r\n"},
        {"ATZ", "\r\nOK\r\n"},
        {"AT&F", "\r\nOK\r\n"},
        {"ATQ1|AT|ATX9", ""},
        {"ATV0|AT", "0\r0\r"},
        {"ATV0|ATX9", "0\r4\r"},
        {"ATS0?", "\r\n000\r\n\r\nOK\r\n"},
        {"ATS0=2|ATS0?", "\r\nOK\r\n\r\n002\r\n\r\nOK\r\n"},
        {"ATS12=255S12?", "\r\n255\r\n\r\nOK\r\n"},
        {"ATS7=256", "\r\nERROR\r\n"},
        {"ATS99=1", "\r\nERROR\r\n"},
        {"ATX5", "\r\nERROR\r\n"},
        {"AT&C2", "\r\nERROR\r\n"},
        {"AT&D4", "\r\nERROR\r\n"},
        {"ATJUNK", "\r\nERROR\r\n"},
        {"AT%", "\r\nERROR\r\n"},
        {"ATI", "\r\nGannet modem emulator\r\n\r\nOK\r\n"},
        {"ATM1L3&K3\\N0%C0", "\r\nOK\r\n"},
        {"ATH", "\r\nOK\r\n"},
        {"ATO", "\r\nNO CARRIER\r\n"},
        {"ATA", "\r\nNO CARRIER\r\n"},
        {"ATD", "\r\nERROR\r\n"},
        {"hello|  AT", "\r\nOK\r\n"},
        {"ATX1|AT&W", "\r\nOK\r\n\r\nOK\r\n"},
        {"ATAB", "\r\nNO CARRIER\r\n"},
    };
    for (const CommandCase& k : cases) {
        Core c;
        c.type("ATE0\r");
        c.out();
        std::string all = k.commands;
        size_t at = 0;
        while (at <= all.size()) {
            size_t bar = all.find('|', at);
            if (bar == std::string::npos) bar = all.size();
            c.type(all.substr(at, bar - at) + "\r");
            at = bar + 1;
        }
        EXPECT_EQ(c.out(), k.answer) << k.commands;
        EXPECT_TRUE(c.requests().empty()) << k.commands;
    }
}

TEST(HayesCore, BackspaceAndRepeat) {
    Core c;
    c.type("ATS0=3\bX\b7\r");
    EXPECT_EQ(c.out(), "ATS0=3\bX\b7\r\r\nOK\r\n");
    c.type("ATS0?\r");
    EXPECT_EQ(c.out(), "ATS0?\r\r\n007\r\n\r\nOK\r\n");
    c.type("A/");
    EXPECT_EQ(c.out(), "A/\r\n007\r\n\r\nOK\r\n") << "A/ repeats at once, no CR";
}

TEST(HayesCore, DialConnectsWithTheRateAndCarrier) {
    struct DialCase {
        const char* command;
        const char* host;
        const char* port;
        bool telnet;
    };
    const DialCase dials[] = {
        {"ATDT bbs.example.org\r", "bbs.example.org", "23", true},
        {"ATDTlocalhost:2323\r", "localhost", "2323", true},
        {"ATDP127.0.0.1:99;\r", "127.0.0.1", "99", true},
        {"ATD tcp:Host.Example.invalid:6400\r", "Host.Example.invalid", "6400", false},
        {"ATDT[::1]:23\r", "::1", "23", true},
    };
    for (const DialCase& d : dials) {
        Core c;
        c.type(d.command);
        c.out();
        auto r = c.requests();
        ASSERT_EQ(r.size(), 1u) << d.command;
        EXPECT_EQ(r[0].kind, HayesRequest::dial);
        EXPECT_EQ(r[0].host, d.host) << d.command;
        EXPECT_EQ(r[0].port, d.port) << d.command;
        EXPECT_EQ(r[0].telnet, d.telnet) << d.command;
    }

    struct ConnectCase {
        const char* setup;
        int32_t rate;
        const char* connect;
    };
    const ConnectCase connects[] = {
        {"ATE0\r", 9600, "\r\nCONNECT 9600\r\n"}, {"ATE0X0\r", 9600, "\r\nCONNECT\r\n"},
        {"ATE0V0\r", 9600, "12\r"},               {"ATE0V0\r", 2400, "10\r"},
        {"ATE0V0\r", 1200, "5\r"},                {"ATE0V0X0\r", 2400, "1\r"},
        {"ATE0\r", 300, "\r\nCONNECT 300\r\n"},
    };
    for (const ConnectCase& k : connects) {
        Core c;
        host::hayes_set_rate(c.m, k.rate);
        c.type(k.setup);
        c.type("ATDT somewhere.invalid\r");
        c.out();
        EXPECT_FALSE(host::hayes_dcd(c.m));
        host::hayes_call_connected(c.m, c.t);
        EXPECT_EQ(c.out(), k.connect) << k.setup << " " << k.rate;
        EXPECT_TRUE(host::hayes_dcd(c.m));
    }
}

TEST(HayesCore, CallFailuresAsTheXLevelShowsThem) {
    struct FailCase {
        const char* setup;
        HayesResult why;
        const char* shown;
    };
    const FailCase cases[] = {
        {"ATE0X4\r", HayesResult::busy, "\r\nBUSY\r\n"},
        {"ATE0X3\r", HayesResult::busy, "\r\nBUSY\r\n"},
        {"ATE0X2\r", HayesResult::busy, "\r\nNO CARRIER\r\n"},
        {"ATE0X4\r", HayesResult::no_dialtone, "\r\nNO DIALTONE\r\n"},
        {"ATE0X3\r", HayesResult::no_dialtone, "\r\nNO CARRIER\r\n"},
        {"ATE0X2\r", HayesResult::no_dialtone, "\r\nNO DIALTONE\r\n"},
        {"ATE0X0\r", HayesResult::no_answer, "\r\nNO CARRIER\r\n"},
        {"ATE0V0\r", HayesResult::busy, "7\r"},
        {"ATE0V0\r", HayesResult::no_dialtone, "6\r"},
        {"ATE0\r", HayesResult::no_carrier, "\r\nNO CARRIER\r\n"},
    };
    for (const FailCase& k : cases) {
        Core c;
        c.type(k.setup);
        c.type("ATDT somewhere.invalid\r");
        c.out();
        host::hayes_call_failed(c.m, k.why, c.t);
        EXPECT_EQ(c.out(), k.shown) << k.setup << int(k.why);
        EXPECT_FALSE(host::hayes_dcd(c.m));
    }
}

TEST(HayesCore, NoAnswerAfterS7AndAKeyAbortsTheDial) {
    Core c;
    c.type("ATE0S7=5DT somewhere.invalid\r");
    c.out();
    c.requests();
    c.wait(4900 * ms);
    EXPECT_EQ(c.out(), "");
    c.wait(200 * ms);
    EXPECT_EQ(c.out(), "\r\nNO ANSWER\r\n");
    EXPECT_EQ(c.requests().at(0).kind, HayesRequest::hangup);

    c.type("ATDT somewhere.invalid\r");
    c.requests();
    c.out();
    c.type("x");
    EXPECT_EQ(c.out(), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(c.requests().at(0).kind, HayesRequest::hangup);
    c.type("AT\r");
    EXPECT_EQ(c.out(), "\r\nOK\r\n") << "back in command mode";
}

TEST(HayesCore, OnlineDataBothWays) {
    Core c;
    c.online();
    c.type("hi+\xff");
    EXPECT_EQ(c.m.to_remote, "hi+\xff");
    EXPECT_EQ(c.out(), "") << "no echo online";
    const uint8_t in[] = {'A', 'T', '\r', 0xff};
    host::hayes_from_remote(c.m, in, 4);
    EXPECT_EQ(c.out(), "AT\r\xff") << "commands from the far side are data";
}

TEST(HayesCore, EscapeNeedsItsGuardTimes) {
    struct EscapeCase {
        const char* name;
        int64_t before_ms, between_ms;
        const char* after;  // typed right after the third +
        bool escapes;
    };
    const EscapeCase cases[] = {
        {"guard, +++, guard", 1100, 100, "", true},
        {"no silence before", 200, 100, "", false},
        {"pluses too far apart", 1100, 1100, "", false},
        {"a byte after", 1100, 100, "x", false},
    };
    for (const EscapeCase& k : cases) {
        Core c;
        c.online();
        c.type("data");
        c.wait(k.before_ms * ms);
        for (int i = 0; i < 3; i++) {
            if (i) c.wait(k.between_ms * ms);
            host::hayes_from_dte(c.m, '+', c.t);
        }
        c.type(k.after);
        c.wait(900 * ms);
        EXPECT_EQ(c.out(), "") << k.name << ": not before the guard time after";
        c.wait(200 * ms);
        EXPECT_EQ(c.out(), k.escapes ? "\r\nOK\r\n" : "") << k.name;
        EXPECT_TRUE(host::hayes_dcd(c.m)) << k.name << ": the call stays up";
        EXPECT_EQ(c.m.to_remote, std::string("data+++") + k.after) << k.name << ": the pluses went out too";
    }
}

TEST(HayesCore, EscapeThenHangUpOrBackOnline) {
    Core c;
    c.type("ATE0\r");
    c.online();
    c.wait(1100 * ms);
    c.type("+++");
    c.wait(1100 * ms);
    EXPECT_EQ(c.out(), "\r\nOK\r\n");
    c.type("ATO\r");
    EXPECT_EQ(c.out(), "\r\nCONNECT 9600\r\n");
    c.m.to_remote.clear();
    c.type("AT\r");
    EXPECT_EQ(c.m.to_remote, "AT\r") << "online again: data";
    c.wait(1100 * ms);
    c.type("+++");
    c.wait(1100 * ms);
    c.out();
    c.requests();
    c.type("ATH\r");
    EXPECT_EQ(c.out(), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(c.requests().at(0).kind, HayesRequest::hangup);
    EXPECT_FALSE(host::hayes_dcd(c.m));
}

TEST(HayesCore, DtrDropHangsUpWithAmpersandD2) {
    struct DtrCase {
        const char* setup;
        bool hangs_up;
        const char* shown;
        bool dcd_after;
    };
    const DtrCase cases[] = {
        {"ATE0&D2\r", true, "\r\nNO CARRIER\r\n", false},
        {"ATE0&D3\r", true, "\r\nNO CARRIER\r\n", false},
        {"ATE0&D1\r", false, "\r\nOK\r\n", true},
        {"ATE0&D0\r", false, "", true},
    };
    for (const DtrCase& k : cases) {
        Core c;
        c.type(k.setup);
        c.online();
        host::hayes_set_dtr(c.m, false, c.t);
        EXPECT_EQ(c.out(), k.shown) << k.setup;
        EXPECT_EQ(!c.requests().empty(), k.hangs_up) << k.setup;
        EXPECT_EQ(host::hayes_dcd(c.m), k.dcd_after) << k.setup;
        host::hayes_set_dtr(c.m, true, c.t);
    }
}

TEST(HayesCore, CarrierDetectModes) {
    Core c;
    c.type("AT&C0\r");
    EXPECT_TRUE(host::hayes_dcd(c.m)) << "&C0: always on";
    c.type("AT&C1\r");
    EXPECT_FALSE(host::hayes_dcd(c.m));
    c.online();
    EXPECT_TRUE(host::hayes_dcd(c.m));
    host::hayes_carrier_lost(c.m, c.t);
    EXPECT_EQ(c.out(), "\r\nNO CARRIER\r\n");
    EXPECT_FALSE(host::hayes_dcd(c.m));
}

TEST(HayesCore, RingsAndAnswers) {
    // Auto-answer after S0 rings.
    Core c;
    c.type("ATE0S0=2\r");
    c.out();
    ASSERT_TRUE(host::hayes_can_take_call(c.m));
    host::hayes_incoming_call(c.m, c.t);
    EXPECT_EQ(c.out(), "\r\nRING\r\n");
    EXPECT_TRUE(host::hayes_ri(c.m, c.t));
    c.wait(2100 * ms);
    EXPECT_FALSE(host::hayes_ri(c.m, c.t)) << "RI follows the ring, not the pause";
    EXPECT_TRUE(c.requests().empty());
    c.wait(4000 * ms);
    EXPECT_EQ(c.out(), "\r\nRING\r\n");
    auto r = c.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, HayesRequest::answer);
    host::hayes_call_connected(c.m, c.t);
    EXPECT_EQ(c.out(), "\r\nCONNECT 9600\r\n");
    EXPECT_TRUE(host::hayes_dcd(c.m));

    // S0=0: rings until ATA, numeric codes with V0.
    Core d;
    d.type("ATE0V0\r");
    d.out();
    host::hayes_incoming_call(d.m, d.t);
    d.wait(12500 * ms);
    EXPECT_EQ(d.out(), "2\r2\r2\r");
    EXPECT_TRUE(d.requests().empty());
    d.type("ATS1?\r");
    EXPECT_EQ(d.out(), "003\r\n0\r");
    d.type("ATA\r");
    EXPECT_EQ(d.requests().at(0).kind, HayesRequest::answer);
    host::hayes_call_connected(d.m, d.t);
    EXPECT_EQ(d.out(), "12\r");

    // The caller gives up before the answer.
    Core e;
    host::hayes_incoming_call(e.m, e.t);
    e.out();
    host::hayes_caller_gone(e.m, e.t);
    e.wait(7000 * ms);
    EXPECT_EQ(e.out(), "") << "no more rings";
}

// A dial string calls a host only when it names one; a telephone number
// calls its phone-book entry or nowhere. The core's dial request is the
// only way to the network: no request, no lookup.
TEST(HayesCore, DialStringsConnectOrNot) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("gannet-dialbook-" + std::to_string(getpid()))).string();
    std::ofstream(path) << "555-1234 bbs.example:2323\n";
    std::string error;
    ASSERT_TRUE(host::set_phonebook(path, &error)) << error;
    struct DialCase {
        const char* command;
        const char* host;    // the call asked for; nullptr: none
        const char* answer;  // what the program sees at once
    };
    const char* no_carrier = "\r\nNO CARRIER\r\n";
    const char* error_ = "\r\nERROR\r\n";
    const DialCase cases[] = {
        {"ATDT5551234\r", "bbs.example", ""},
        {"ATDT 555 1234\r", "bbs.example", ""},
        {"ATDT (555) 1234;\r", "bbs.example", ""},
        {"ATDT 5559999\r", nullptr, no_carrier},
        {"ATDT 1-800-555-0199\r", nullptr, no_carrier},
        {"ATDP 9,5551234\r", nullptr, no_carrier},
        {"ATDT 555W1234;\r", nullptr, no_carrier},
        {"ATDT *70@!#\r", nullptr, no_carrier},
        {"ATD0\r", nullptr, no_carrier},
        {"ATDT 127.84.180.130\r", "127.84.180.130", ""},
        {"ATDT127.0.0.1:2323\r", "127.0.0.1", ""},
        {"ATDT localhost\r", "localhost", ""},
        {"ATDT tcp:127.1.2.3:99\r", "127.1.2.3", ""},
        {"ATDT ::1\r", "::1", ""},
        {"ATDT host:0\r", nullptr, error_},
        {"ATDT host:65536\r", nullptr, error_},
        {"ATDT host:+23\r", nullptr, error_},
        {"ATDT 555_1234\r", nullptr, error_},
        {"ATDT\r", nullptr, error_},
    };
    for (const DialCase& d : cases) {
        Core c;
        c.type("ATE0\r");
        c.out();
        c.type(d.command);
        auto r = c.requests();
        EXPECT_EQ(c.out(), d.answer) << d.command;
        if (d.host == nullptr) {
            EXPECT_TRUE(r.empty()) << d.command;
            EXPECT_EQ(c.m.mode, HayesModem::Mode::command) << d.command;
        } else {
            ASSERT_EQ(r.size(), 1u) << d.command;
            EXPECT_EQ(r[0].host, d.host) << d.command;
            // Any key gives the call up, as a modem does.
            c.type("x");
            EXPECT_EQ(c.out(), no_carrier) << d.command;
            r = c.requests();
            ASSERT_EQ(r.size(), 1u) << d.command;
            EXPECT_EQ(r[0].kind, HayesRequest::hangup) << d.command;
        }
    }
    std::ofstream(path, std::ios::trunc) << "";
    EXPECT_TRUE(host::set_phonebook(path, &error));
    std::filesystem::remove(path);
}

// Remote data the UART has not taken goes with the carrier, however the
// call ends; results (and what the UART took) stay.
TEST(HayesCore, QueuedDataGoesWithTheCarrier) {
    const std::string backlog(64 * 1024, 'q');
    struct EndCase {
        const char* name;
        std::function<void(Core&)> end;
        const char* shown;
    };
    const EndCase cases[] = {
        {"DTR drop (&D2)", [](Core& c) { host::hayes_set_dtr(c.m, false, c.t); }, "ab\r\nNO CARRIER\r\n"},
        {"remote hang-up", [](Core& c) { host::hayes_carrier_lost(c.m, c.t); }, "ab\r\nNO CARRIER\r\n"},
        {"+++ then ATH",
         [](Core& c) {
             c.wait(1100 * ms);
             c.type("+++");
             c.wait(1100 * ms);
             c.type("ATH\r");
         },
         "ab\r\nOK\r\nATH\r\r\nNO CARRIER\r\n"},
    };
    for (const EndCase& k : cases) {
        Core c;
        c.online();
        host::hayes_from_remote(c.m, reinterpret_cast<const uint8_t*>("ab"), 2);
        std::string taken(c.m.to_dte.begin(), c.m.to_dte.end());  // the UART took these
        c.m.to_dte.clear();
        host::hayes_from_remote(c.m, reinterpret_cast<const uint8_t*>(backlog.data()), backlog.size());
        k.end(c);
        EXPECT_FALSE(host::hayes_dcd(c.m)) << k.name;
        std::string rest = c.out();
        EXPECT_EQ(taken + rest, k.shown) << k.name << " (" << rest.size() << " bytes left)";
    }
}

TEST(HayesCore, PhonebookNumbers) {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("gannet-phonebook-" + std::to_string(getpid()))).string();
    std::ofstream(path) << "# numbers\n555-1234 bbs.example:2323\n\n7 tcp:127.0.0.1:99\n";
    std::string error;
    ASSERT_TRUE(host::set_phonebook(path, &error)) << error;
    Core c;
    c.type("ATDT 555 1234\r");
    auto r = c.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].host, "bbs.example");
    EXPECT_EQ(r[0].port, "2323");
    Core d;
    d.type("ATDT7\r");
    r = d.requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].host, "127.0.0.1");
    EXPECT_FALSE(r[0].telnet);

    std::ofstream(path, std::ios::trunc) << "555 bbs.example\njustonefield\n";
    EXPECT_FALSE(host::set_phonebook(path, &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_FALSE(host::set_phonebook(path + ".missing", &error));
    std::filesystem::remove(path);
    std::ofstream(path) << "";
    EXPECT_TRUE(host::set_phonebook(path, &error));  // leave no phonebook behind
    std::filesystem::remove(path);
}

// An entry the modem could not dial is refused when the book is read, with
// its line, and the book in force stays: the number still calls its host.
TEST(HayesCore, PhonebookEntriesThatCannotBeDialledAreRefusedAtLoad) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("gannet-phonebook-bad-" + std::to_string(getpid()))).string();
    std::ofstream(path) << "5551234 bbs.example:2323\n";
    std::string error;
    ASSERT_TRUE(host::set_phonebook(path, &error)) << error;
    for (const char* entry : {"bbs.example:99999", "bbs.example:0", "bbs.example:+23", "bbs.example:",
                              "tcp:bbs.example:65536", "tcp:", ":23", "[::1", "[::1]x"}) {
        SCOPED_TRACE(entry);
        std::ofstream(path, std::ios::trunc) << "# a good one first\n1 other.example\n2 " << entry << "\n";
        EXPECT_FALSE(host::set_phonebook(path, &error));
        EXPECT_EQ(error, path + " line 3: no host, or a port that is not 1 to 65535");
        Core c;
        c.type("ATDT5551234\r");
        auto r = c.requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].host, "bbs.example");
        EXPECT_EQ(r[0].port, "2323");
    }
    std::ofstream(path, std::ios::trunc) << "";
    EXPECT_TRUE(host::set_phonebook(path, &error));  // leave no phonebook behind
    std::filesystem::remove(path);
}

// ---- the modem line over 127.0.0.1 -------------------------------------------------

void pass_both(host::HostLine& a, host::HostLine& b) {
    pass(a, 2);
    pass(b, 2);
}

// What the UART would show of one line, while both are served.
struct Screen {
    host::HostLine& line;
    std::string text;
    bool wait_for(host::HostLine& other, const std::string& what, int limit_ms = 3000) {
        int64_t end = now_ns() + int64_t(limit_ms) * ms;
        while (now_ns() < end) {
            pass_both(line, other);
            text += take_all(line);
            size_t at = text.find(what);
            if (at != std::string::npos) {
                text.erase(0, at + what.size());
                return true;
            }
        }
        return false;
    }
};

void type(host::HostLine& line, const std::string& s) {
    for (char c : s) line.tx(uint8_t(c));
}

// A port nobody listens on (just now).
int free_port() {
    int port = 0;
    close(loopback::listen_on(&port));
    return port;
}

TEST(ModemLine, DialsATestServerAndHangsUpOnDtr) {
    int port = 0;
    int listener = loopback::listen_on(&port);
    ASSERT_GE(listener, 0);

    std::string error;
    auto modem = host::make_line("modem", &error);
    ASSERT_TRUE(modem) << error;
    auto other = host::make_line("none", &error);
    EXPECT_EQ(modem->inputs(), machine::line_cts | machine::line_dsr);
    modem->set_outputs(machine::line_dtr | machine::line_rts);
    machine::LineFormat f;
    f.rate = 2400;
    modem->set_format(f);
    Screen screen{*modem, ""};
    type(*modem, "AT&C1&D2X4S0=0M0V1Q0\r");
    EXPECT_TRUE(screen.wait_for(*other, "AT&C1&D2X4S0=0M0V1Q0\r\r\nOK\r\n"));

    type(*modem, "ATDTtcp:127.0.0.1:" + std::to_string(port) + "\r");
    EXPECT_TRUE(screen.wait_for(*other, "\r\nCONNECT 2400\r\n"));
    EXPECT_TRUE(dcd(*modem));
    int far = accept(listener, nullptr, nullptr);
    ASSERT_GE(far, 0);
    type(*modem, std::string("\xff\x00x", 3));
    pump_for(*modem, 20);
    char buffer[8];
    ASSERT_EQ(recv(far, buffer, sizeof buffer, MSG_DONTWAIT), 3) << "raw tcp: nothing doubled";
    EXPECT_EQ(std::string(buffer, 3), std::string("\xff\x00x", 3));
    ASSERT_EQ(write(far, "welcome", 7), 7);
    EXPECT_TRUE(screen.wait_for(*other, "welcome"));

    modem->set_outputs(machine::line_rts);  // the program's hang-up
    EXPECT_FALSE(dcd(*modem));
    EXPECT_TRUE(screen.wait_for(*other, "\r\nNO CARRIER\r\n"));
    pump_for(*modem, 20);
    EXPECT_EQ(recv(far, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the connection is closed";
    close(far);

    // Nobody listening: BUSY.
    close(listener);
    modem->set_outputs(machine::line_dtr | machine::line_rts);
    type(*modem, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    EXPECT_TRUE(screen.wait_for(*other, "\r\nBUSY\r\n"));
    modem->shutdown();
}

// A call that does not get through (its SYN unanswered: the far side's
// queue is full) is given up by any key, as a modem does.
TEST(ModemLine, AKeyGivesUpADialThatHangs) {
    int port = 0;
    int listener = loopback::listen_on(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    usleep(50 * 1000);  // their handshakes fill the queue
    std::string error;
    auto modem = host::make_line("modem", &error);
    ASSERT_TRUE(modem) << error;
    auto other = host::make_line("none", &error);
    modem->set_outputs(machine::line_dtr | machine::line_rts);
    Screen screen{*modem, ""};
    pump_for(*modem, 20);
    type(*modem, "ATE0DT127.0.0.1:" + std::to_string(port) + "\r");
    EXPECT_FALSE(screen.wait_for(*other, "\r\n", 500)) << "no result yet: " << screen.text;
    type(*modem, " ");
    EXPECT_TRUE(screen.wait_for(*other, "\r\nNO CARRIER\r\n", 500)) << screen.text;
    EXPECT_FALSE(dcd(*modem));
    EXPECT_FALSE(screen.wait_for(*other, "CONNECT", 300)) << screen.text;
    modem->shutdown();
    for (int fd : queued) close(fd);
    close(listener);
}

TEST(ModemLine, SlowTwoModemsCallEachOther) {
    int port = free_port();
    std::string error;
    auto answerer = host::make_line("modem,listen=" + std::to_string(port), &error);
    ASSERT_TRUE(answerer) << error;
    auto caller = host::make_line("modem", &error);
    ASSERT_TRUE(caller) << error;
    answerer->set_outputs(machine::line_dtr);
    caller->set_outputs(machine::line_dtr);
    Screen a{*answerer, ""}, b{*caller, ""};

    type(*caller, "ATE0DT127.0.0.1:" + std::to_string(port) + "\r");
    EXPECT_TRUE(a.wait_for(*caller, "\r\nRING\r\n"));
    EXPECT_TRUE(answerer->inputs() & machine::line_ri);
    // The caller is connected once the connection opens, while the far
    // side still rings: what it types then arrives after the answer.
    EXPECT_TRUE(b.wait_for(*answerer, "\r\nCONNECT 9600\r\n"));
    type(*caller, "typed while it rang");
    pump_for(*caller, 50);
    type(*answerer, "ATA\r");
    EXPECT_TRUE(a.wait_for(*caller, "\r\nCONNECT 9600\r\ntyped while it rang")) << a.text;
    EXPECT_TRUE(dcd(*answerer));
    EXPECT_TRUE(dcd(*caller));

    // Every byte value, through telnet both ways.
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    type(*caller, all);
    EXPECT_TRUE(a.wait_for(*caller, all));
    type(*answerer, all);
    EXPECT_TRUE(b.wait_for(*answerer, all));

    // The caller escapes and hangs up; the answerer loses the carrier.
    int64_t quiet_until = now_ns() + 1100 * ms;
    while (now_ns() < quiet_until) pass_both(*caller, *answerer);
    type(*caller, "+++");
    EXPECT_TRUE(b.wait_for(*answerer, "\r\nOK\r\n")) << b.text;
    EXPECT_TRUE(dcd(*caller)) << "still connected in command mode";
    type(*caller, "ATH\r");
    EXPECT_TRUE(b.wait_for(*answerer, "\r\nNO CARRIER\r\n")) << b.text;
    EXPECT_TRUE(a.wait_for(*caller, "\r\nNO CARRIER\r\n"));
    EXPECT_FALSE(dcd(*answerer));
    EXPECT_FALSE(dcd(*caller));

    // Auto-answer on the first ring.
    type(*answerer, "ATS0=1\r");
    EXPECT_TRUE(a.wait_for(*caller, "OK\r\n"));
    type(*caller, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    EXPECT_TRUE(a.wait_for(*caller, "\r\nRING\r\n\r\nCONNECT 9600\r\n"));
    EXPECT_TRUE(b.wait_for(*answerer, "\r\nCONNECT 9600\r\n"));
    answerer->shutdown();
    EXPECT_TRUE(b.wait_for(*answerer, "\r\nNO CARRIER\r\n"));
    caller->shutdown();
}

}  // namespace
