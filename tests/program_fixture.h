// What the tests of the program share, written from what a user and a peer
// see rather than from the program's code: the title on row 25, the line's
// control bytes, one bit-wise CRC, one data pattern, a settings record,
// boot and quit, and the trace of a whole exchange on the line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crc_bitwise.h"
#include "sim/sim.h"

namespace fixture {

constexpr std::string_view title = "Gannet:3.10";

// Row 25 at rest: the title, the mode, the rate and the help hint.
inline std::string status_line(std::string_view mode, std::string_view rate) {
    std::string s = std::string(title) + "   Mode:" + std::string(mode) + "  Bps:" + std::string(rate) +
                    "  <Home> for help";
    return s + std::string(80 - s.size(), ' ');
}

// How row 25 starts while the program is at rest, and that part of a row.
inline const std::string status_lead = std::string(title) + "   Mode:";
inline std::string lead_of(std::string_view row) { return std::string(row.substr(0, status_lead.size())); }

constexpr uint8_t soh = 0x01, eot = 0x04, ack = 0x06, dle = 0x10, xon = 0x11, xoff = 0x13, nak = 0x15,
                  syn = 0x16, can = 0x18, crc_request = 'C', ravelin_request = 'W';

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

inline uint8_t checksum(std::string_view data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    return uint8_t(sum & 0xFF);
}

// Distinct data in every block of 128, every byte value present.
inline std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + (i / 128) * 13 + seed) & 0xFF);
    return s;
}

// A file as it arrives: whole blocks, the last filled with ^Z.
inline std::string padded(std::string data) {
    while (data.size() % 128 != 0) data.push_back('\x1A');
    return data;
}

// GANNET.MST: data bits, parity, stop bits, port, the rate (little-endian),
// the init string's length byte (its length unless given) and 60 bytes.
inline std::string settings_record(int data_bits, int parity, int stop_bits, int port, int16_t rate,
                                   std::string_view init, int length_byte = -1) {
    std::string r(67, '\0');
    r[0] = char(data_bits);
    r[1] = char(parity);
    r[2] = char(stop_bits);
    r[3] = char(port);
    r[4] = char(uint16_t(rate) & 0xFF);
    r[5] = char(uint16_t(rate) >> 8);
    r[6] = char(length_byte >= 0 ? length_byte : int(init.size()));
    r.replace(7, init.size(), init);
    return r;
}

// The whole program at its main loop: the title is on row 25 and the modem
// string's CR has gone out on `com` (or 5 s have passed), then 600 ms more.
inline void boot(sim::Sim& s, int com = 3) {
    s.start();
    ASSERT_TRUE(s.run_until([&] { return s.row(25).starts_with(title); }, 20'000)) << s.screen();
    s.run_until([&] { return s.peer(com).sent_text().find('\r') != std::string::npos; }, 5'000);
    s.run_for_ms(600);
}

// Alt-X, Y: the program ends with exit code 0.
inline void quit(sim::Sim& s) {
    s.alt('x');
    s.key('y');
    ASSERT_TRUE(s.run_until_exit(10'000)) << s.screen();
    EXPECT_EQ(s.exit_code(), 0);
}

// ---- the line as a script
//
// A whole exchange reads as lines, the program's side first:
//   tx W
//   rx SYN SOH 01 FE 41*128 9C 8D
//   tx ACK 01
// "tx" is what the program sent, "rx" what it took from the line. Control
// bytes go by their names, start requests by their letters, other bytes in
// hex, a run of four or more as BYTE*COUNT. A line ends where the direction
// changes, and before every SYN (each Ravelin block on a line of its own).

inline std::string hex_name(uint8_t b) {
    static const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

// A byte's name where it stands for itself; "" for the bytes that have none.
inline std::string_view control_name(uint8_t b) {
    switch (b) {
    case soh: return "SOH";
    case eot: return "EOT";
    case ack: return "ACK";
    case dle: return "DLE";
    case xon: return "XON";
    case xoff: return "XOFF";
    case nak: return "NAK";
    case syn: return "SYN";
    case can: return "CAN";
    }
    return "";
}

// "SYN SOH 01 FE 41*128" back to bytes.
inline std::string script_bytes(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view token = text.substr(i, end - i);
        i = end;
        size_t count = 1;
        if (size_t star = token.find('*'); star != std::string_view::npos) {
            count = std::stoul(std::string(token.substr(star + 1)));
            token = token.substr(0, star);
        }
        int b = -1;
        if (token == "C") b = crc_request;
        if (token == "W") b = ravelin_request;
        for (int v = 0; v < 256 && b < 0; ++v) {
            if (control_name(uint8_t(v)) == token || hex_name(uint8_t(v)) == token) b = v;
        }
        if (b < 0) ADD_FAILURE() << "not a byte: " << token;
        out.append(count, char(b));
    }
    return out;
}

struct Event {
    int64_t t_ns;
    bool tx;
    uint8_t byte;
};

// How a line's bytes are named, byte by byte: the block number and its
// complement after SOH, the escaped byte after DLE and a Ravelin sequence
// after ACK or NAK are values; C and W are names only among start requests.
struct Namer {
    int values_due = 0;       // bytes still to come as values
    bool after_answer = false;  // the byte before was a named ACK or NAK
    bool requests_only = true;

    std::string name(uint8_t b) {
        const bool value = values_due > 0 || (after_answer && b <= 3);
        if (values_due > 0) --values_due;
        after_answer = false;
        const bool request = requests_only && (b == crc_request || b == ravelin_request);
        requests_only = request;
        if (request) return std::string(1, char(b));
        if (value || control_name(b).empty()) return hex_name(b);
        if (b == soh) values_due = 2;
        if (b == dle) values_due = 1;
        after_answer = b == ack || b == nak;
        return std::string(control_name(b));
    }
};

inline std::string trace_of(const std::vector<Event>& events) {
    std::string out;
    Namer namer;
    size_t i = 0;
    bool tx = false;
    while (i < events.size()) {
        const Event& e = events[i];
        if (out.empty() || e.tx != tx || e.byte == syn) {
            if (!out.empty()) out += '\n';
            out += e.tx ? "tx" : "rx";
            namer = Namer{};
            tx = e.tx;
        }
        size_t run = 1;
        while (i + run < events.size() && events[i + run].tx == e.tx && events[i + run].byte == e.byte &&
               events[i + run].byte != syn)
            ++run;
        if (run < 4) run = 1;
        out += ' ';
        out += namer.name(e.byte);
        if (run >= 4) out.append("*").append(std::to_string(run));
        i += run;
    }
    return out;
}

// Everything on the peer's line from the given indices on, in time order
// (a byte sent and one taken at the same instant: the one sent first, as
// it is what a peer answers).
inline std::string trace(const sim::Peer& p, size_t sent_from = 0, size_t taken_from = 0) {
    std::vector<Event> events;
    size_t a = sent_from, b = taken_from;
    while (a < p.sent.size() || b < p.taken.size()) {
        bool take_rx = a == p.sent.size() || (b < p.taken.size() && p.taken[b].t_ns < p.sent[a].t_ns);
        if (take_rx) {
            events.push_back({p.taken[b].t_ns, false, p.taken[b].byte});
            ++b;
        } else {
            events.push_back({p.sent[a].t_ns, true, p.sent[a].byte});
            ++a;
        }
    }
    return trace_of(events);
}

// A script's lines in the trace's own spelling.
inline std::string normalized(const std::vector<std::string>& script) {
    std::vector<Event> events;
    for (const std::string& line : script) {
        bool tx = line.starts_with("tx");
        for (char c : script_bytes(std::string_view(line).substr(2))) events.push_back({0, tx, uint8_t(c)});
    }
    return trace_of(events);
}

// Plays the far side of a script: each rx line goes out as soon as the
// program has sent as many bytes as the tx lines before it hold. What the
// program really sent is for the trace to show.
struct ScriptedPeer {
    std::vector<std::string> script;
    size_t next = 0;       // the next line to play
    size_t owed = 0;       // bytes the program is to send before it
    size_t heard = 0;      // bytes the program sent since the start

    void attach(sim::Peer& p) {
        heard = 0;
        play(p);
        p.on_byte = [this](sim::Peer& peer, uint8_t, int64_t) {
            ++heard;
            play(peer);
        };
    }
    void play(sim::Peer& p) {
        while (next < script.size()) {
            const std::string& line = script[next];
            std::string b = script_bytes(std::string_view(line).substr(2));
            if (line.starts_with("tx")) {
                owed += b.size();
            } else {
                if (heard < owed) return;
                p.send(b);
            }
            ++next;
        }
    }
};

// The last session of a --log file as a script for ScriptedPeer: the
// chunks of port `com` in order, "tx 41 54 5A 0D" and "rx 4F 4B 0D 0A",
// so that a user's session plays again in the simulator.
inline std::vector<std::string> session_script(std::string_view log, int com) {
    std::vector<std::string> script;
    const std::string port = "COM" + std::to_string(com);
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("# Gannet session log")) script.clear();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(std::string(line.substr(0, line.find("  |"))));
        std::string time, where, direction, hex, bytes;
        in >> time >> where >> direction;
        if (where != port) continue;
        while (in >> hex) bytes += " " + hex;
        script.push_back(direction + bytes);
    }
    return script;
}

}  // namespace fixture
