// A seeded fault relay on the simulated line between the program (COM1)
// and a peer: one-way delay, bit flips, drops, inserted bytes, noise
// bursts and stalls in either direction, cuts of both, and faults aimed at
// the k-th byte of a role (a sequence answer, an EOT, the answer to EOT,
// a block's sequence number ...), which it recognises by watching the
// frames go by.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fault/peers.h"
#include "sim/sim.h"

namespace fault {

enum class Role {
    other,
    frame_start,  // SOH (Xmodem) or SYN (Ravelin)
    seq,          // a block's sequence number
    complement,
    data,
    check,        // a check byte
    eot,          // EOT from the sending side
    ack,          // ACK or NAK about a block
    seq_answer,   // the Ravelin sequence byte after ACK or NAK
    eot_answer,   // the receiving side's answer to EOT
    request,      // a start request
};
const char* role_name(Role r);

struct Hit {
    Role role;
    int k;  // the k-th byte of that role (from 1)
    enum Action { drop, flip, replace, twice, before, after } action;
    uint8_t value = 0;  // flip: the bit mask; replace, before, after: the byte
};

struct Burst {
    int64_t at_ns;
    int length;
    bool overwrite;  // the next bytes are replaced; else noise is inserted
};

// The faults of one direction.
struct Way {
    double flip = 0, drop = 0, insert = 0;  // per byte
    std::vector<Burst> bursts;
    int64_t stall_at = -1, stall_for = 0;   // bytes held, then released
    std::vector<Hit> hits;
};

struct Plan {
    Way to_peer, to_program;
    int64_t delay_ns = 0;                 // one way
    int64_t cut_at = -1, cut_for = 0;     // both ways lost; cut_for < 0: for good
    bool cut_after_first_block = false;   // cut_at counts from the first block
    std::string text;                     // one line describing it
};

class Relay {
public:
    Relay(sim::Peer& line, PeerBase& peer, const Plan& plan, Proto proto, bool program_sends, uint64_t seed);
    // The program's end of the line as a sink: the bytes that reach it and
    // when (a second peer in the program's place).
    using Sink = std::function<void(int64_t arrive, const std::string& bytes)>;
    Relay(Sink to_program, PeerBase& peer, const Plan& plan, Proto proto, bool program_sends, uint64_t seed);

    // Wired to sim::Peer::on_byte and on_time.
    void from_program(uint8_t b, int64_t t);
    void tick(int64_t now);

    // What happened, for a failure report: faults done and the last bytes.
    std::string trace() const;
    int faults_done() const { return faults_; }
    // What the faults did, as the bytes they touched (changed, lost, added
    // or held by a stall) by way and role, in no order: two runs whose
    // faults met the same bytes give the same.
    std::string fault_signature() const;
    // Keeps every byte each way, for a line log of one run.
    void keep_line_log() { keep_log_ = true; }
    std::string line_log() const;

private:
    struct Watch {  // tells the role of each byte of one direction
        bool blocks = false;  // this way carries the blocks
        bool in_frame = false, dle = false;
        int pos = 0, frame_len = 0;
        int pending_answer = 0;  // ACK/NAK just seen (answer side)
    };
    struct Side {
        Way way;
        Watch watch;
        std::map<int, int> counts;  // per role
        int overwrite_left = 0;
        bool stall_noted = false;
        size_t next_burst = 0;
        int64_t clock = 0;       // the line's own time: one character after another
        int64_t last_delivery = 0;
        std::deque<std::pair<int64_t, uint8_t>> recent;  // bytes as they went
    };

    Sink line_;
    PeerBase& peer_;
    Plan plan_;
    Proto proto_;
    bool program_sends_;
    std::mt19937_64 rng_;
    Side to_peer_, to_program_;
    std::multimap<int64_t, uint8_t> peer_inbox_;  // bytes on their way to the peer
    bool first_block_seen_ = false;
    int64_t first_block_at_ = 0;
    bool eot_sent_ = false;  // the sending side's last was EOT: the next ACK/NAK answers it
    bool cut_noted_ = false;
    bool begun_ = false;
    int64_t now_ = 0;
    std::vector<std::string> events_;
    int faults_ = 0;  // bytes damaged, lost, added or held
    bool keep_log_ = false;
    struct Logged {
        int64_t t;
        bool to_peer;
        uint8_t sent;
        std::string arrived;
        bool noise = false;  // an inserted burst: nothing was sent
        int64_t arrive = -1;  // when it reached the other side
    };
    std::vector<Logged> log_;

    Role classify(Side& side, Side& other, uint8_t b);
    Role classify_zmodem(Side& side, uint8_t b);
    bool cut_now(int64_t t) const;
    // Applies the faults to one byte leaving at t; returns the bytes that
    // arrive (none, one, or more) and the arrival time.
    std::string pass(Side& side, Side& other, uint8_t b, int64_t t, int64_t* arrive);
    void deliver(Side& side, const std::string& bytes, int64_t arrive);
    void from_peer(const std::string& bytes);
    void note(int64_t t, const std::string& what, bool fault = true);
    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    uint8_t random_byte() { return uint8_t(rng_() & 0xFF); }
    std::vector<std::string> touched_;  // way and role of each byte a fault changed
};

}  // namespace fault
