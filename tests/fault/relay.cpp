/*
 * Carries each byte between the program and a simulated peer, works out its role in the protocol,
 * and damages, loses, delays or holds it as a plan says. Bytes from either end go through one
 * routine that classifies, counts, applies faults and fixes an arrival time. Those for the program
 * go straight to the sink with that time, while those for the peer wait in an inbox until the
 * clock reaches them. The clock call starts the peer, so it has to run regularly. One seeded
 * generator serves both directions, so the order of draws decides which bytes are hit.
 */
#include "fault/relay.h"

#include <algorithm>
#include <cstdio>

namespace fault {

namespace {
// Ten bits (start, eight data, stop) at 9600 bit/s take 1,041,666 ns, rounded down.
constexpr int64_t char_ns = 1'041'666;  // one 8N1 character at 9600 bit/s

std::string hex_byte(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}
}  // namespace

// These names also go into the fault signature, so two roles sharing a name could no longer be
// told apart there.
const char* role_name(Role r) {
    switch (r) {
    case Role::other: return "other";
    case Role::frame_start: return "frame start";
    case Role::seq: return "block number";
    case Role::complement: return "complement";
    case Role::data: return "data";
    case Role::check: return "check";
    case Role::eot: return "EOT";
    case Role::ack: return "ACK/NAK";
    case Role::seq_answer: return "sequence answer";
    case Role::eot_answer: return "answer to EOT";
    case Role::request: return "start request";
    }
    return "?";
}

// The sink keeps a reference to `line`, which must outlive the relay.
Relay::Relay(sim::Peer& line, PeerBase& peer, const Plan& plan, Proto proto, bool program_sends, uint64_t seed)
    : Relay([&line](int64_t arrive, const std::string& bytes) { line.send_at(arrive, bytes); }, peer, plan, proto,
            program_sends, seed) {}

// The peer's callbacks capture `this`, so the relay must stay at its address for as long as the
// peer may send. Exactly one direction is marked as carrying the blocks; the other is read as
// answers. Bursts are sorted because the clock call walks them once, forwards.
Relay::Relay(Sink to_program, PeerBase& peer, const Plan& plan, Proto proto, bool program_sends, uint64_t seed)
    : line_(std::move(to_program)), peer_(peer), plan_(plan), proto_(proto), program_sends_(program_sends), rng_(seed) {
    to_peer_.way = plan.to_peer;
    to_program_.way = plan.to_program;
    to_peer_.watch.blocks = program_sends;
    to_program_.watch.blocks = !program_sends;
    for (Side* s : {&to_peer_, &to_program_})
        std::sort(s->way.bursts.begin(), s->way.bursts.end(),
                  [](const Burst& a, const Burst& b) { return a.at_ns < b.at_ns; });
    peer_.out = [this](const std::string& bytes) { from_peer(bytes); };
    // The clock is the time the last queued character ends; on an idle line that lies in the past,
    // so the present is given instead.
    peer_.out_done_at = [this] { return std::max(to_program_.clock, now_); };
}

// The text is capped at 200 events, but faults are counted beyond that.
void Relay::note(int64_t t, const std::string& what, bool fault) {
    if (fault) ++faults_;
    if (events_.size() < 200) {
        char head[32];
        std::snprintf(head, sizeof head, "%9.3f s ", double(t) / 1e9);
        events_.push_back(head + what);
    }
}

// Zmodem's frames, roughly: a header's ZPAD starts a frame, ZDLE and a
// subpacket end are its check, the rest of the sender's bytes data; every
// header of the receiver is an answer.
Role Relay::classify_zmodem(Side& side, uint8_t b) {
    Watch& w = side.watch;
    const bool after_dle = w.dle;
    // A ZDLE that follows a ZDLE is an escaped byte, so it does not open another escape.
    w.dle = b == 0x18 && !after_dle;
    if (w.blocks) {
        if (after_dle && b >= 'h' && b <= 'k') return Role::check;
        // Each unescaped ZPAD counts, so a hex header, which opens with two, advances the frame
        // start count by 2. The first one also sets the time from which a cut after the first
        // block is measured.
        if (b == '*' && !after_dle) {
            if (!first_block_seen_) {
                first_block_seen_ = true;
                first_block_at_ = now_;
            }
            return Role::frame_start;
        }
        return Role::data;
    }
    if (b == '*' && !after_dle) return first_block_seen_ ? Role::ack : Role::request;
    return Role::other;
}

// Follows the frames from the bytes as sent, before any fault, so damage on the line does not
// upset the tracking.
Role Relay::classify(Side& side, Side&, uint8_t b) {
    if (proto_ == Proto::zmodem || proto_ == Proto::zmodem_resume) return classify_zmodem(side, b);
    Watch& w = side.watch;
    if (w.blocks) {
        const bool ravelin = proto_ == Proto::ravelin;
        auto role_at = [&w](int pos) {
            if (pos == 0) return Role::frame_start;
            if (pos == 1) return Role::seq;
            if (pos == 2) return Role::complement;
            // Positions count from 0. In a 133-byte frame, data is 3 to 130 and the check 131 and
            // 132; with 132 bytes only 131 is left for the check. In a 1029-byte frame, data is 3
            // to 1026 and the check 1027 and 1028.
            if (pos <= (w.frame_len == 1029 ? 1026 : 130)) return Role::data;
            return Role::check;
        };
        if (!w.in_frame) {
            // Ymodem's 1 KiB blocks begin with STX.
            if (b == (ravelin ? SYN : SOH) || (proto_ == Proto::ymodem && b == 0x02)) {
                w.in_frame = true;
                w.dle = false;
                // SOH or STX is itself position 0, so the next byte is 1. SYN stands before the
                // counted bytes, so a Ravelin frame still has its position 0 to come.
                w.pos = ravelin ? 0 : 1;
                w.frame_len = proto_ == Proto::checksum ? 132 : b == 0x02 ? 1029 : 133;
                eot_sent_ = false;
                if (!first_block_seen_) {
                    first_block_seen_ = true;
                    first_block_at_ = now_;
                }
                return Role::frame_start;
            }
            // Tested only outside a frame, since the same value inside one is an ordinary byte.
            if (b == EOT) {
                eot_sent_ = true;
                return Role::eot;
            }
            return Role::other;
        }
        if (ravelin) {
            if (b == SYN) {  // a new frame
                w.pos = 0;
                w.dle = false;
                return Role::frame_start;
            }
            // The role is taken before the position moves, so a DLE gets the role of the byte it
            // escapes and both count: an escaped sequence number adds 2 to that role's count.
            Role r = role_at(w.pos);
            if (w.dle) {
                w.dle = false;
                ++w.pos;
            } else if (b == DLE) {
                w.dle = true;
            } else {
                ++w.pos;
            }
            if (w.pos >= w.frame_len) w.in_frame = false;
            return r;
        }
        Role r = role_at(w.pos);
        if (++w.pos >= w.frame_len) w.in_frame = false;
        return r;
    }
    // the answering side
    if (!first_block_seen_ && (b == 'C' || b == RAVELIN_REQUEST || b == NAK)) return Role::request;
    if (b == ACK || b == NAK) {
        if (eot_sent_) {
            // One EOT accounts for one answer. In EOT, NAK, EOT, ACK both answers are therefore
            // answers to EOT, numbers 1 and 2.
            eot_sent_ = false;
            w.pending_answer = 0;
            return Role::eot_answer;
        }
        w.pending_answer = 1;
        return Role::ack;
    }
    if (proto_ == Proto::ravelin && w.pending_answer && b <= 3) {
        w.pending_answer = 0;
        return Role::seq_answer;
    }
    // XON and XOFF may come between an ACK or NAK and its sequence byte; other bytes end the wait.
    if (b != XON && b != XOFF) w.pending_answer = 0;
    return Role::other;
}

// With the cut counted from the first block, `cut_at` is an offset: a first block at 2 s, `cut_at`
// 1 s and `cut_for` 3 s lose bytes from 3 s up to, but not including, 6 s. A `cut_for` of 0 cuts
// nothing.
bool Relay::cut_now(int64_t t) const {
    if (plan_.cut_at < 0) return false;
    int64_t start = plan_.cut_at;
    if (plan_.cut_after_first_block) {
        if (!first_block_seen_) return false;
        start += first_block_at_;
    }
    return t >= start && (plan_.cut_for < 0 || t < start + plan_.cut_for);
}

std::string Relay::pass(Side& side, Side& other, uint8_t b, int64_t t, int64_t* arrive) {
    const char* way = &side == &to_peer_ ? "to peer" : "to program";
    Role role = classify(side, other, b);
    // Counted before the cut and the other faults, so `k` in a hit means the k-th byte sent,
    // whether or not earlier ones arrived.
    int k = ++side.counts[int(role)];
    side.recent.push_back({t, b});
    if (side.recent.size() > 48) side.recent.pop_front();
    std::string out(1, char(b));
    // Returns before any random draw and leaves `*arrive` unset, which is harmless because an
    // empty result is not delivered.
    if (cut_now(t)) {
        if (!cut_noted_) note(t, std::string("cut: bytes lost both ways from here"));
        cut_noted_ = true;
        touched_.push_back(std::string(way) + " " + role_name(role));
        if (keep_log_) log_.push_back({t, &side == &to_peer_, b, ""});
        return "";
    }
    for (const Hit& h : side.way.hits) {
        if (h.role != role || h.k != k || out.empty()) continue;
        std::string what = std::string(way) + ": " + role_name(role) + " #" + std::to_string(k) + " " + hex_byte(b);
        switch (h.action) {
        case Hit::drop: out.clear(); what += " dropped"; break;
        case Hit::flip: out[0] = char(b ^ h.value); what += " -> " + hex_byte(uint8_t(out[0])); break;
        case Hit::replace: out[0] = char(h.value); what += " -> " + hex_byte(h.value); break;
        case Hit::twice: out += out[0]; what += " doubled"; break;
        case Hit::before: out.insert(out.begin(), char(h.value)); what += " after an inserted " + hex_byte(h.value); break;
        case Hit::after: out += char(h.value); what += " before an inserted " + hex_byte(h.value); break;
        }
        note(t, what);
    }
    // A byte already dropped does not use up the burst. The random value may equal the original,
    // and then no fault is noted.
    if (!out.empty() && side.overwrite_left > 0) {
        --side.overwrite_left;
        out[0] = char(random_byte());
        if (uint8_t(out[0]) != b) note(t, std::string(way) + ": burst " + hex_byte(b) + " -> " + hex_byte(uint8_t(out[0])));
    }
    const Way& w = side.way;
    // A rate of 0 draws nothing from the generator. Adding, removing or reordering draws changes
    // what a given seed does from there on.
    if (!out.empty() && w.drop > 0 && uniform() < w.drop) {
        note(t, std::string(way) + ": " + role_name(role) + " " + hex_byte(b) + " dropped");
        out.clear();
    }
    if (!out.empty() && w.flip > 0 && uniform() < w.flip) {
        uint8_t before = uint8_t(out[0]);
        // Flips one bit: a draw of 3 gives mask 0x08, turning 0x41 into 0x49.
        out[0] = char(before ^ (1 << (rng_() % 8)));
        note(t, std::string(way) + ": " + role_name(role) + " " + hex_byte(before) + " -> " + hex_byte(uint8_t(out[0])));
    }
    if (w.insert > 0 && uniform() < w.insert) {
        uint8_t extra = random_byte();
        out += char(extra);
        note(t, std::string(way) + ": " + hex_byte(extra) + " inserted after " + role_name(role));
    }
    // Compares the final result, so a byte that ends up as it was sent stays out of the signature.
    if (out != std::string(1, char(b))) touched_.push_back(std::string(way) + " " + role_name(role));
    int64_t at = t + plan_.delay_ns;
    if (w.stall_at >= 0 && t >= w.stall_at && t < w.stall_at + w.stall_for && !out.empty()) {
        // With a stall at 5 s for 2 s and a delay of 0.1 s, a byte leaving at 5.5 s arrives at 7
        // s, not 5.6 s.
        at = std::max(at, w.stall_at + w.stall_for);
        touched_.push_back(std::string(way) + " " + role_name(role) + " held");
        if (!side.stall_noted) {
            side.stall_noted = true;
            char until[48];
            std::snprintf(until, sizeof until, "%.3f s", double(w.stall_at + w.stall_for) / 1e9);
            note(t, std::string(way) + ": stalled, bytes held until " + until);
        }
    }
    // No byte may arrive before an earlier one of its direction; equal times are allowed.
    at = std::max(at, side.last_delivery);
    side.last_delivery = at;
    *arrive = at;
    if (keep_log_) log_.push_back({t, &side == &to_peer_, b, out, false, at});
    return out;
}

void Relay::deliver(Side& side, const std::string& bytes, int64_t arrive) {
    if (bytes.empty()) return;
    if (&side == &to_program_) {
        line_(arrive, bytes);
    } else {
        // A multimap keeps equal keys in insertion order, so bytes released together by a stall
        // reach the peer in the order they were sent.
        for (char c : bytes) peer_inbox_.emplace(arrive, uint8_t(c));
    }
}

void Relay::from_program(uint8_t b, int64_t t) {
    now_ = std::max(now_, t);
    int64_t arrive = 0;
    std::string out = pass(to_peer_, to_program_, b, t, &arrive);
    deliver(to_peer_, out, arrive);
}

void Relay::from_peer(const std::string& bytes) {
    for (char c : bytes) {
        // Each character starts when the one before has ended, or now if the line is idle. Three
        // bytes sent at 0 leave at 0, 1,041,666 and 2,083,332 ns, and the clock then stands at
        // 3,124,998.
        int64_t t = std::max(now_, to_program_.clock);
        to_program_.clock = t + char_ns;
        int64_t arrive = 0;
        std::string out = pass(to_program_, to_peer_, uint8_t(c), t, &arrive);
        deliver(to_program_, out, arrive);
    }
}

// The order matters: noise is queued before the inbox is emptied, so without delay it arrives in
// the same call, and the peer gets its due bytes before its own clock, so they count before a
// time-out is judged.
void Relay::tick(int64_t now) {
    now_ = std::max(now_, now);
    if (!begun_) {
        begun_ = true;
        peer_.begin(now);
    }
    for (Side* s : {&to_peer_, &to_program_}) {
        const char* way = s == &to_peer_ ? "to peer" : "to program";
        while (s->next_burst < s->way.bursts.size() && s->way.bursts[s->next_burst].at_ns <= now) {
            const Burst& b = s->way.bursts[s->next_burst++];
            if (b.overwrite) {
                // Adds up, so a burst of 3 bytes falling due while 5 are left covers 8. It is not
                // counted as a fault here, since each byte it changes is counted when it passes.
                s->overwrite_left += b.length;
                note(now, std::string(way) + ": noise over the next " + std::to_string(b.length) + " bytes", false);
            } else {
                std::string noise;
                for (int i = 0; i < b.length; i++) noise += char(random_byte());
                // Noise skips the per-byte path: it has no role and shifts no count, but it keeps
                // the delay and the order of arrival.
                int64_t at = std::max(now + plan_.delay_ns, s->last_delivery);
                s->last_delivery = at;
                if (!cut_now(now)) deliver(*s, noise, at);
                touched_.push_back(std::string(way) + " noise");
                if (keep_log_) log_.push_back({now, s == &to_peer_, 0, noise, true, at});
                note(now, std::string(way) + ": noise burst of " + std::to_string(b.length) + " bytes");
            }
        }
    }
    while (!peer_inbox_.empty() && peer_inbox_.begin()->first <= now) {
        uint8_t b = peer_inbox_.begin()->second;
        // Taken out before the call, because the peer may answer from within it and so re-enter
        // the relay.
        peer_inbox_.erase(peer_inbox_.begin());
        peer_.byte(b, now);
    }
    peer_.tick(now);
}

std::string Relay::fault_signature() const {
    std::vector<std::string> t = touched_;
    // Sorting a copy removes the order, but repeats stay, so the number of bytes touched still
    // counts.
    std::sort(t.begin(), t.end());
    std::string s;
    for (const std::string& x : t) s += x + ";";
    return s;
}

std::string Relay::trace() const {
    std::string s;
    for (const std::string& e : events_) s += "    " + e + "\n";
    for (const Side* side : {&to_peer_, &to_program_}) {
        s += side == &to_peer_ ? "    last bytes to peer:" : "    last bytes to program:";
        for (const auto& [t, b] : side->recent) s.append(" ").append(hex_byte(b));
        if (!side->recent.empty()) {
            char when[48];
            std::snprintf(when, sizeof when, " (until %.3f s)", double(side->recent.back().first) / 1e9);
            s += when;
        }
        s += "\n";
    }
    return s;
}

// One line per run of bytes in one direction (a gap of more than three
// character times starts a new line), with the time its first byte left
// and, when the line delays or holds it, the time that byte arrived; a
// damaged byte shows as SENT>GOT, a lost one as SENT>-, an added one as +GOT.
std::string Relay::line_log() const {
    std::string s;
    int64_t last_t = -1;
    // Matches neither direction, so the first entry always starts a line.
    int last_way = -1;
    for (const Logged& e : log_) {
        int way = e.to_peer ? 1 : 0;
        if (way != last_way || e.t - last_t > 3 * char_ns) {
            char head[80];
            std::snprintf(head, sizeof head, "%s%10.3f %s", s.empty() ? "" : "\n", double(e.t) / 1e9,
                          e.to_peer ? "to peer   " : "to program");
            s += head;
            if (e.arrive > e.t + 2 * char_ns) {
                std::snprintf(head, sizeof head, " (in at %.3f)", double(e.arrive) / 1e9);
                s += head;
            }
        }
        last_way = way;
        last_t = e.t;
        if (e.noise) {
            for (char c : e.arrived) s.append(" +").append(hex_byte(uint8_t(c)));
            continue;
        }
        s += " ";
        if (e.arrived.empty()) {
            s += hex_byte(e.sent) + ">-";
            continue;
        }
        s += hex_byte(e.sent);
        // Only the first arrived byte is compared with the one sent. A doubled 41 shows as "41
        // +41", and a 41 after an inserted 11 as "41>11 +41".
        if (uint8_t(e.arrived[0]) != e.sent) s.append(">").append(hex_byte(uint8_t(e.arrived[0])));
        for (size_t i = 1; i < e.arrived.size(); i++) s.append(" +").append(hex_byte(uint8_t(e.arrived[i])));
    }
    return s + "\n";
}

}  // namespace fault
