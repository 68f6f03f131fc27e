// Shared by the sender's tests: a scripted file receiver on the simulated
// line, written from the block format and the receiver's rules (not from
// the sender's code), and helpers to drive the program to a send.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "panels/panels.h"
#include "platform/console.h"
#include "program_fixture.h"
#include "program_on_port.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "sim/sim.h"
#include "terminal/terminal.h"
#include "transfer/line_coding.h"

namespace sendtest {

using fixture::ack;
using fixture::boot;
using fixture::bytes;
using fixture::can;
using fixture::dle;
using fixture::eot;
using fixture::nak;
using fixture::padded;
using fixture::pattern;
using fixture::soh;
using fixture::syn;
using fixture::xoff;
using fixture::xon;

// The receiving side of a transfer, fed every byte the program sends.
class ScriptedReceiver {
public:
    enum Proto { checksum, crc, ravelin };
    struct Frame {
        int seq = 0;
        bool good = false;      // complement and check right
        bool accepted = false;  // the expected block
        std::string data;
        int64_t start_ns = 0, end_ns = 0;
    };
    struct Reply {
        std::string bytes;
        int64_t delay_ms = 0;
    };

    explicit ScriptedReceiver(Proto p) : proto(p) {}

    Proto proto;
    std::vector<Frame> frames;
    std::string file;
    std::vector<int64_t> eot_ns;
    // Replies by frame index (0-based), in place of the usual answer.
    std::map<int, Reply> frame_reply;
    // Answers to the EOTs in turn; the last one repeats.
    std::vector<Reply> eot_reply = {{bytes({nak})}, {bytes({ack})}};
    bool silent = false;  // no usual answers at all
    int64_t answer_delay_ms = 0;  // of the usual answers to blocks
    // Frames (by index) taken as damaged: not stored, answered as replied.
    std::set<int> reject;

    void attach(sim::Peer& p) {
        p.on_byte = [this](sim::Peer& peer, uint8_t b, int64_t t) { feed(peer, b, t); };
    }

    std::vector<int> seqs() const {
        std::vector<int> v;
        for (const Frame& f : frames) v.push_back(f.seq);
        return v;
    }

    void feed(sim::Peer& p, uint8_t b, int64_t t) {
        if (!in_frame_) {
            if ((proto == ravelin && b == syn) || (proto != ravelin && b == soh)) {
                in_frame_ = true;
                dle_ = false;
                buf_.clear();
                start_ns_ = t;
                if (proto != ravelin) buf_.push_back(char(b));
            } else if (b == eot) {
                size_t i = std::min(eot_ns.size(), eot_reply.size() - 1);
                eot_ns.push_back(t);
                reply(p, t, eot_reply[i]);
            }
            return;
        }
        if (proto == ravelin) {
            if (dle_) {
                b ^= 0x40;
                dle_ = false;
            } else if (b == dle) {
                dle_ = true;
                return;
            }
        }
        buf_.push_back(char(b));
        size_t frame_size = proto == checksum ? 132 : 133;
        if (buf_.size() == frame_size) finish(p, t);
    }

private:
    bool in_frame_ = false, dle_ = false;
    std::string buf_;
    int64_t start_ns_ = 0;
    int expected_ = 1;

    void reply(sim::Peer& p, int64_t t, const Reply& r) {
        if (r.bytes.empty()) return;
        if (r.delay_ms == 0) p.send(r.bytes);
        else p.send_at(t + r.delay_ms * sim::ms, r.bytes);
    }

    void finish(sim::Peer& p, int64_t t) {
        in_frame_ = false;
        Frame f;
        f.seq = uint8_t(buf_[1]);
        f.data = buf_.substr(3, 128);
        f.start_ns = start_ns_;
        f.end_ns = t;
        bool header_ok = buf_[0] == char(soh) && (uint8_t(buf_[2]) ^ 0xFF) == f.seq;
        bool check_ok;
        if (proto == checksum) {
            int sum = 0;
            for (unsigned char c : f.data) sum += c;
            check_ok = uint8_t(buf_[131]) == (sum & 0xFF);
        } else {
            uint16_t c = fixture::crc_bitwise(f.data);
            check_ok = uint8_t(buf_[131]) == (c >> 8) && uint8_t(buf_[132]) == (c & 0xFF);
        }
        f.good = header_ok && check_ok;
        int index = int(frames.size());
        f.accepted = f.good && f.seq == (expected_ & 0xFF) && !reject.count(index);
        frames.push_back(f);
        if (f.accepted) {
            file += f.data;
            ++expected_;
        }
        auto over = frame_reply.find(index);
        if (over != frame_reply.end()) {
            reply(p, t, over->second);
            return;
        }
        if (silent) return;
        if (f.accepted) {
            std::string a = bytes({ack});
            if (proto == ravelin) a.push_back(char(f.seq & 3));
            reply(p, t, {a, answer_delay_ms});
        } else if (f.good && f.seq == ((expected_ - 1) & 0xFF)) {
            // A repeat of the last good block: an Xmodem receiver ACKs it
            // again; a windowed one ignores it.
            if (proto != ravelin) reply(p, t, {bytes({ack}), answer_delay_ms});
        } else if (!f.good) {
            std::string n = bytes({nak});
            if (proto == ravelin) n.push_back(char(expected_ & 3));
            reply(p, t, {n, answer_delay_ms});
        }
    }
};

inline char request_for(ScriptedReceiver::Proto p) {
    return p == ScriptedReceiver::checksum ? char(nak) : p == ScriptedReceiver::crc ? 'C' : char(0x57);
}

// Screen cells of the send status panel: panel column c is screen column
// c + 35, panel row r screen row r + 2.
inline std::string panel_text(const sim::Sim& s, int column, int row, int length) {
    return s.text_at(column + 35, row + 2, length);
}
inline std::string trimmed(std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}
// The text of a status line's field (lines 2 to 11), to the frame.
inline std::string field(const sim::Sim& s, int line) {
    return trimmed(panel_text(s, 17, line + 1, 25));
}

// PgUp, the name, Enter; returns once the status panel is up.
inline bool begin_send(sim::Sim& s, std::string_view name) {
    s.ext(sim::Sim::scan_pgup);
    s.keys(name);
    s.enter();
    return s.run_until([&] { return panel_text(s, 10, 2, 7) == "File - "; }, 10'000);
}

// Bytes the program sent from index `from` on, with the times.
inline std::vector<sim::Sent> sent_from(const sim::Peer& p, size_t from) {
    return std::vector<sim::Sent>(p.sent.begin() + long(from), p.sent.end());
}

// For a piece of program code run on its own: console and COM3 at 9600.
inline void open_test_port() { fixture::program_on_port(3); }

}  // namespace sendtest
