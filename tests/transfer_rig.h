// What the transfer tests share: the program side brought up on COM1 at
// 9600 bit/s, block frames built from the line rules, and a scripted
// sender that plays the remote side of a reception.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "panels/panels.h"
#include "platform/console.h"
#include "platform/files.h"
#include "program_fixture.h"
#include "program_on_port.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "sim/sim.h"
#include "terminal/terminal.h"
#include "transfer/line_coding.h"

namespace rig {

using fixture::ack;
using fixture::can;
using fixture::dle;
using fixture::eot;
using fixture::nak;
using fixture::soh;
using fixture::syn;
using fixture::xon;
using fixture::checksum;
using fixture::crc_bitwise;
using fixture::pattern;

// Framing the user had before a transfer: the transfer must give it back.
constexpr uint8_t user_data_bits = 7, user_stop_bits = 2, user_parity = 1;

// As the program: fresh modules, the port open on COM1 at 9600.
inline void open_line() { fixture::program_on_port(1, user_data_bits, user_stop_bits, user_parity); }

inline std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == 0x10 || c == 0x11 || c == 0x13 || c == 0x16) {
            out += char(0x10);
            out += char(c ^ 0x40);
        } else {
            out += char(c);
        }
    }
    return out;
}

enum class Proto { ravelin, crc, checksum };

// Block n of a file (128 bytes of data) as it goes on the line.
inline std::string frame(Proto p, int n, const std::string& data) {
    std::string f;
    f += char(soh);
    f += char(n & 0xFF);
    f += char(~n & 0xFF);
    f += data;
    if (p == Proto::checksum) {
        f += char(checksum(data));
        return f;
    }
    uint16_t crc = crc_bitwise(data);
    f += char(crc >> 8);
    f += char(crc & 0xFF);
    if (p == Proto::crc) return f;
    return std::string(1, char(syn)) + escaped(f);
}

// A sender that answers the start requests it knows and then sends the
// file: stop-and-wait in the Xmodem protocols, a window of four blocks in
// Ravelin, going back to the block a NAK names, EOT until it is ACKed.
struct ScriptedSender {
    std::string data;  // a multiple of 128 bytes
    bool knows_ravelin = true, knows_crc = true, knows_checksum = true;
    // Lets a test change a frame before it goes out; attempt counts from 1.
    std::function<std::string(int block, int attempt, std::string frame)> mangle;

    bool started = false;
    Proto proto = Proto::crc;
    int acked = 0, highest_sent = 0;
    int last_control = -1;
    bool eot_phase = false, done = false;
    int eots_sent = 0;
    std::map<int, int> attempts;

    int blocks() const { return int(data.size() / 128); }

    void attach(sim::Peer& peer) {
        peer.on_byte = [this](sim::Peer& p, uint8_t b, int64_t) { on_byte(p, b); };
    }

    void send_block(sim::Peer& p, int n) {
        std::string f = frame(proto, n, data.substr(size_t(n - 1) * 128, 128));
        int a = ++attempts[n];
        if (mangle) f = mangle(n, a, f);
        p.send(f);
    }

    void send_eot(sim::Peer& p) {
        eot_phase = true;
        ++eots_sent;
        p.send(std::string(1, char(eot)));
    }

    void fill_window(sim::Peer& p) {
        int window = proto == Proto::ravelin ? 4 : 1;
        while (highest_sent < blocks() && highest_sent - acked < window) send_block(p, ++highest_sent);
        if (acked == blocks() && !eot_phase) send_eot(p);
    }

    void on_byte(sim::Peer& p, uint8_t b) {
        if (done) return;
        if (!started) {
            if (b == 0x57 && knows_ravelin) proto = Proto::ravelin;
            else if (b == 'C' && knows_crc) proto = Proto::crc;
            else if (b == nak && knows_checksum) proto = Proto::checksum;
            else return;
            started = true;
            fill_window(p);
            return;
        }
        if (eot_phase) {
            if (b == ack) done = true;
            if (b == nak) send_eot(p);
            return;
        }
        if (proto != Proto::ravelin) {
            if (b == ack) {
                acked = highest_sent;
                fill_window(p);
            } else if (b == nak) {
                send_block(p, highest_sent);
            }
            return;
        }
        if (b == ack || b == nak) {
            last_control = b;
            return;
        }
        if (b > 3 || last_control == -1) {
            if (b != xon) last_control = -1;
            return;
        }
        int distance = b - (acked & 3);
        if (distance <= 0) distance += 4;
        int named = acked + distance;
        if (last_control == ack && named <= highest_sent) {
            acked = named;
        } else if (last_control == nak && named <= highest_sent) {
            highest_sent = named - 1;
            if (highest_sent - acked <= 2) acked = highest_sent;
        }
        last_control = -1;
        fill_window(p);
    }
};

// Bytes the program sent from index `from` on, as "57 57 43 ..." text.
inline std::string sent_hex(const sim::Peer& p, size_t from = 0) {
    return sim::Peer::hex(p.sent_since(from));
}

}  // namespace rig
