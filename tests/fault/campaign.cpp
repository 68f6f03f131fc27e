#include "fault/campaign.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "fault/relay.h"
#include "fault/strict_batch_peers.h"
#include "machine/machine.h"
#include "platform/console.h"
#include "platform/files.h"
#include "program_on_port.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "sim/sim.h"
#include "panels/panels.h"
#include "terminal/terminal.h"
#include "transfer/line_coding.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace fault {

const char* outcome_name(Outcome o) {
    switch (o) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when an outcome is added; a value outside the enumeration reads "?".
    case Outcome::good: return "good";
    case Outcome::failed_clean: return "failed, clean";
    case Outcome::failed_debris: return "failed, debris";
    case Outcome::wrong_good: return "WRONG, good";
    case Outcome::wrong_good_check: return "WRONG, good (check collision)";
    case Outcome::no_end: return "no end";
    }
    return "?";
}

const char* peer_name(PeerKind k) { return k == PeerKind::strict ? "strict" : "lenient"; }

const char* proto_name(Proto p) {
    switch (p) {
    case Proto::checksum: return "checksum Xmodem";
    case Proto::crc: return "CRC Xmodem";
    case Proto::ravelin: return "Ravelin";
    case Proto::ymodem: return "Ymodem";
    case Proto::zmodem: return "Zmodem";
    case Proto::zmodem_resume: return "Zmodem resume";
    }
    return "?";
}

namespace {

using Rng = std::mt19937_64;

// Gives 0 to n-1. n must be above zero, as the remainder would otherwise divide by zero.
int pick(Rng& r, int n) { return int(r() % uint64_t(n)); }
// The standard fixes the numbers mt19937_64 yields but not how this distribution turns them into a
// double, so a seed is sure to repeat its run only with the same standard library.
double unit(Rng& r) { return std::uniform_real_distribution<double>(0, 1)(r); }
// Each entry is equally likely, so the tables below give a value more weight by listing it more
// than once.
template <class T, size_t N>
T one_of(Rng& r, const T (&v)[N]) { return v[pick(r, int(N))]; }

// Bytes a fault likes to hide behind: EOT, SOH, CAN, the four escaped
// values, the answers, and pieces that look like frames.
std::string make_file(Rng& r) {
    // Mostly short files, to keep runs quick; the rare long ones are drawn below.
    static const int sizes[] = {1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 17, 20, 24, 30, 40};
    int blocks;
    double u = unit(r);
    // 2% of the files are empty, 3% have 63 to 66 blocks, and 1% have 256 to 258, enough for a
    // one-byte block number to wrap to 0.
    if (u < 0.02) blocks = 0;
    else if (u < 0.05) blocks = 63 + pick(r, 4);
    else if (u < 0.06) blocks = 256 + pick(r, 3);
    else blocks = one_of(r, sizes);
    size_t size = size_t(blocks) * 128;
    // Half the files end inside a block. At most 127 bytes go, so the block count stays: 2 blocks
    // are 256 bytes, and 256 - 127 = 129 still needs two.
    if (size > 0 && unit(r) < 0.5) size -= size_t(1 + pick(r, 127));
    static const uint8_t specials[] = {0x04, 0x04, 0x04, 0x01, 0x18, 0x10, 0x11, 0x13, 0x16, 0x06, 0x15, 0x1A, 0x00, 0xFF, 0x43, 0x57};
    std::string s;
    // Pieces of random kind and length are strung together until the size is reached; for an empty
    // file the loop never runs.
    while (s.size() < size) {
        switch (pick(r, 8)) {
        case 0:
        case 1:
            for (int i = 0, n = 1 + pick(r, 48); i < n; i++) s += char(r() & 0xFF);
            break;
        case 2: {
            char c = char(one_of(r, specials));
            s.append(size_t(1 + pick(r, 10)), c);
            break;
        }
        case 3:
            s += "\x04\x04";
            break;
        case 4:
            for (int i = 0, n = 2 + pick(r, 12); i < n; i++) s += char(one_of(r, specials));
            break;
        case 5: {  // a frame start with a plausible number
            int n = pick(r, 256);
            // Half of these start with SYN. The complement makes the number pass a header check: 5
            // gives 01 05 FA.
            s += r() & 1 ? "\x01" : "\x16\x01";
            s += char(n);
            s += char(~n & 0xFF);
            break;
        }
        case 6:
            // Looks like a Ravelin answer, ACK and a number. The braces build the string from two
            // chars, so a number of 0 is kept; as a C string it would end the text.
            s += std::string{char(0x06), char(pick(r, 4))};
            break;
        default:
            s += std::string{char(0x18), char(0x18)};
            break;
        }
    }
    // The last piece may run past the wanted size, so the surplus is cut here.
    s.resize(size);
    return s;
}

// Block numbers and EOT are listed twice and so are hit twice as often as the other roles.
const Role block_roles[] = {Role::seq, Role::seq, Role::complement, Role::eot, Role::eot, Role::check, Role::data, Role::frame_start};
const Role answer_roles[] = {Role::ack, Role::ack, Role::seq_answer, Role::seq_answer, Role::eot_answer, Role::eot_answer, Role::request};

// Aims one fault at the k-th byte that plays the given role. The range of k follows from how many
// such bytes a transfer without repeats would carry.
Hit make_hit(Rng& r, Role role, int blocks, Proto proto) {
    Hit h{role, 1, Hit::flip, 0};
    // Half the time one of the last three occurrences, otherwise any of them: with a count of 10,
    // either 8 to 10 or 1 to 10. The result is never below 1, even for a count of 0.
    auto near_end = [&](int count) { return count <= 1 ? 1 : unit(r) < 0.5 ? std::max(1, count - pick(r, 3)) : 1 + pick(r, count); };
    int bmax = std::max(blocks, 1);
    switch (role) {
    case Role::seq:
    case Role::complement:
    case Role::frame_start:
    case Role::ack:
    case Role::seq_answer: h.k = near_end(bmax); break;
    // Checksum Xmodem has one check byte per block, the two other protocols have two.
    case Role::check: h.k = near_end(bmax * (proto == Proto::checksum ? 1 : 2)); break;
    case Role::data: h.k = near_end(bmax * 128); break;
    default: h.k = 1 + pick(r, 3); break;
    }
    static const Hit::Action actions[] = {Hit::drop, Hit::flip, Hit::flip, Hit::replace, Hit::twice};
    h.action = one_of(r, actions);
    // Exactly one bit is set, so a flip always changes the byte.
    if (h.action == Hit::flip) h.value = uint8_t(1 << pick(r, 8));
    if (h.action == Hit::replace) {
        static const uint8_t likely[] = {0x04, 0x01, 0x18, 0x06, 0x15, 0x16, 0x10, 0x00};
        // A sequence answer gets another number from 0 to 3, which still looks valid. Other roles
        // get a control byte half the time and a random one otherwise; either can equal the byte
        // it replaces, and then the hit changes nothing.
        h.value = role == Role::seq_answer ? uint8_t(pick(r, 4)) : unit(r) < 0.5 ? one_of(r, likely) : uint8_t(r() & 0xFF);
    }
    return h;
}

std::string hit_text(const Hit& h) {
    static const char* actions[] = {"drop", "flip", "replace", "twice", "before", "after"};
    char s[96];
    std::snprintf(s, sizeof s, "%s #%d %s", role_name(h.role), h.k, actions[h.action]);
    std::string t = s;
    if (h.action == Hit::flip || h.action == Hit::replace) {
        std::snprintf(s, sizeof s, " %02X", h.value);
        t += s;
    }
    return t;
}

Plan make_plan(Rng& r, Proto proto, bool program_sends, int blocks) {
    Plan p;
    static const int64_t delays_ms[] = {0, 0, 5, 40, 150, 600};
    p.delay_ns = one_of(r, delays_ms) * ms;
    // When the blocks flow, roughly: the program's receiver asks for CRC
    // after 36 s and for checksum after 48 s.
    // A Ymodem sender waits for the CRC request too; a Zmodem sender
    // starts at once.
    int64_t start = program_sends ? 0 : proto == Proto::ravelin || is_zmodem(proto) ? 0
                                    : proto == Proto::crc || proto == Proto::ymodem ? 36 * sec : 48 * sec;
    int64_t end = start + int64_t(blocks + 2) * 150 * ms + 2 * sec;
    auto when = [&] { return int64_t(unit(r) * double(end)); };
    Way& blocks_way = program_sends ? p.to_peer : p.to_program;
    Way& answers_way = program_sends ? p.to_program : p.to_peer;
    auto ways = [&](int which) -> std::vector<Way*> {
        if (which == 0) return {&p.to_peer};
        if (which == 1) return {&p.to_program};
        return {&p.to_peer, &p.to_program};
    };
    static const char* way_names[] = {"to peer", "to program", "both ways"};
    char text[160];
    auto add_hit = [&](bool on_blocks) {
        Role role = on_blocks ? one_of(r, block_roles) : one_of(r, answer_roles);
        if (role == Role::seq_answer && proto != Proto::ravelin) role = Role::ack;
        Hit h = make_hit(r, role, blocks, proto);
        (on_blocks ? blocks_way : answers_way).hits.push_back(h);
        if (!p.text.empty()) p.text += "; ";
        p.text += std::string(on_blocks ? "blocks: " : "answers: ") + hit_text(h);
    };
    double u = unit(r) * 100;
    if (u < 22) {
        static const double rates[] = {1e-3, 3e-3, 1e-2, 3e-2};
        double rate = one_of(r, rates);
        int w = pick(r, 3);
        for (Way* x : ways(w)) x->flip = rate;
        std::snprintf(text, sizeof text, "bit flips %g %s", rate, way_names[w]);
        p.text = text;
    } else if (u < 32 || (u >= 32 && u < 42)) {
        static const double rates[] = {1e-3, 5e-3, 2e-2};
        double rate = one_of(r, rates);
        int w = pick(r, 3);
        bool drop = u < 32;
        for (Way* x : ways(w)) (drop ? x->drop : x->insert) = rate;
        std::snprintf(text, sizeof text, "%s %g %s", drop ? "drops" : "inserts", rate, way_names[w]);
        p.text = text;
    } else if (u < 52) {
        int w = pick(r, 3);
        int n = 1 + pick(r, 3);
        p.text = "noise bursts " + std::string(way_names[w]) + ":";
        for (int i = 0; i < n; i++) {
            Burst b{when(), 1 + pick(r, 64), unit(r) < 0.5};
            for (Way* x : ways(w)) x->bursts.push_back(b);
            std::snprintf(text, sizeof text, " %s %d at %.1f s", b.overwrite ? "over" : "in", b.length, double(b.at_ns) / 1e9);
            p.text += text;
        }
    } else if (u < 60) {
        static const int64_t lengths_s[] = {2, 8, 20, 45, 90};
        int w = pick(r, 3);
        int64_t at = when(), len = one_of(r, lengths_s) * sec;
        for (Way* x : ways(w)) {
            x->stall_at = at;
            x->stall_for = len;
        }
        std::snprintf(text, sizeof text, "stall %s at %.1f s for %lld s", way_names[w], double(at) / 1e9, (long long)(len / sec));
        p.text = text;
    } else if (u < 68) {
        static const int64_t lengths_s[] = {1, 5, 15, 40, -1, -1};
        int64_t len = one_of(r, lengths_s);
        if (len < 0) {
            p.cut_after_first_block = true;
            p.cut_at = int64_t(unit(r) * double(end - start));
            p.cut_for = -1;
            std::snprintf(text, sizeof text, "cut for good %.1f s after the first block", double(p.cut_at) / 1e9);
        } else {
            p.cut_at = when();
            p.cut_for = len * sec;
            std::snprintf(text, sizeof text, "cut at %.1f s for %lld s", double(p.cut_at) / 1e9, (long long)len);
        }
        p.text = text;
    } else if (u < 90) {
        int n = 1 + pick(r, 2);
        for (int i = 0; i < n; i++) add_hit(unit(r) < 0.5);
    } else if (u < 96) {
        // a hit answer and a damaged block near the end
        Hit h = make_hit(r, proto == Proto::ravelin ? Role::seq_answer : Role::ack, blocks, proto);
        answers_way.hits.push_back(h);
        Hit d{Role::data, std::max(1, blocks - pick(r, 3)) * 128 - pick(r, 128), Hit::flip, uint8_t(1 << pick(r, 8))};
        d.k = std::max(d.k, 1);
        blocks_way.hits.push_back(d);
        p.text = "answers: " + hit_text(h) + "; blocks: " + hit_text(d);
    } else {
        for (Way* x : ways(2)) x->flip = 1e-3;
        p.text = "bit flips 0.001 both ways";
        add_hit(unit(r) < 0.5);
        Burst b{when(), 1 + pick(r, 32), unit(r) < 0.5};
        (unit(r) < 0.5 ? p.to_peer : p.to_program).bursts.push_back(b);
        std::snprintf(text, sizeof text, "; a burst of %d at %.1f s", b.length, double(b.at_ns) / 1e9);
        p.text += text;
    }
    std::snprintf(text, sizeof text, " (delay %lld ms)", (long long)(p.delay_ns / ms));
    p.text += text;
    return p;
}

// Xmodem carries no file length, so a received file is whole blocks: 200 bytes become 256, while
// an empty file or a whole number of blocks stays as it is.
std::string padded(std::string data) {
    while (data.size() % 128 != 0) data.push_back('\x1A');
    return data;
}

// The texts the program showed in its panel, as they changed.
struct ScreenWatch {
    // Selects both the cells that are read and the words that count as failure.
    bool sending;
    // Each text once, in order of first appearance, 64 at most.
    std::vector<std::string> seen;
    uint64_t signature = 0;

    static std::string cells(int column, int row, int length) {
        const uint16_t* v = machine::video_memory();
        std::string s;
        for (int c = column; c < column + length; c++) s.push_back(char(v[(row - 1) * machine::screen_columns + c - 1] & 0xFF));
        while (!s.empty() && (s.back() == ' ' || uint8_t(s.back()) == 0xBA)) s.pop_back();
        return s;
    }
    // Receive panel: line 5 at row 8 and the message line at row 11;
    // send panel: lines 10 and 11 at rows 13 and 14.
    // The batch panel (rows 3 to 15): its message line at row 13 and the
    // last error at row 10 are kept. A file received is reported good by
    // "File received." (it has its name then); a send's "Batch sent." goes
    // with the panel at once, so a send is good unless it reported failure.
    bool batch = false, batch_seen = false;
    bool done_seen = false, asks_overwrite = false, overwrite_asked = false;
    void look_batch() {
        const uint16_t* v = machine::video_memory();
        uint64_t h = 1469598103934665603ull;
        for (int row = 3; row <= 15; row++)
            for (int c = 36; c < 77; c++) h = (h ^ v[(row - 1) * machine::screen_columns + c]) * 1099511628211ull;
        if (h == signature) return;
        signature = h;
        for (int row : {10, 13}) {
            const std::string t = cells(37, row, 41);
            if (!t.empty() && std::find(seen.begin(), seen.end(), t) == seen.end() && seen.size() < 64) seen.push_back(t);
            for (const char* w : {"cancel", "maximum", "fail", "disk write", "could not", "no zrinit", "no request",
                                  "skipped", "gave up", "lost"})
                if (has(t, w)) shows_failure = true;
            if (has(t, "file received.")) done_seen = true;
            if (!sending && !overwrite_asked && has(t, "ok to overwrite")) {
                overwrite_asked = true;
                asks_overwrite = true;
            }
        }
    }
    void look() {
        if (cells(45, 4, 6) != "File -") return;  // the panel is not up
        // A batch protocol's transfer may fall back to a block protocol
        // and its panel; the batch panel has "Files -".
        if (batch && cells(44, 6, 7) == "Files -") {
            batch_seen = true;
            look_batch();
            return;
        }
        const uint16_t* v = machine::video_memory();
        uint64_t h = 1469598103934665603ull;
        for (int row : {8, 11, 13, 14})
            for (int c = 37; c < 77; c++) h = (h ^ v[(row - 1) * machine::screen_columns + c]) * 1099511628211ull;
        if (h == signature) return;
        signature = h;
        auto keep = [&](const std::string& t) {
            if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end() || seen.size() >= 64) return;
            seen.push_back(t);
            shows_failure = shows_failure || is_failure(t);
        };
        if (sending) {
            keep(cells(52, 13, 26));
            keep(cells(52, 14, 26));
        } else {
            keep(cells(52, 8, 26));
            keep(cells(38, 11, 40));
        }
    }
    static bool has(const std::string& t, const char* word) {
        std::string low;
        for (char c : t) low.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        return low.find(word) != std::string::npos;
    }
    bool is_failure(const std::string& t) const {
        if (sending) {
            for (const char* w : {"cancel", "not received", "could not", "fail", "gave up", "lost", "too many"})
                if (has(t, w)) return true;
        } else {
            for (const char* w : {"cancel", "^x entered", "maximum", "fail", "disk write", "gave up", "lost"})
                if (has(t, w)) return true;
        }
        return false;
    }
    // A failure the program reported (looked at on every tick, so kept).
    bool shows_failure = false;
    bool failed() const { return batch_seen && !sending ? !done_seen : shows_failure; }
};

std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting keeps reports of the same run alike.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each protocol and direction its own sequence for the same seed; otherwise seed 1 would
// start all six combinations from the same draws. The multiplications wrap at 64 bits, which is
// well defined for unsigned values.
uint64_t mix(uint64_t seed, Proto p, bool sends) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + uint64_t(int(p)) * 0xBF58476D1CE4E5B9ull + (sends ? 0x94D049BB133111EBull : 7);
    x ^= x >> 31;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

// Whether the wrong file `got` holds, where a block of `expected` belongs,
// 128 bytes that are no block of it: the receiver's check passed them.
bool took_a_damaged_block(const std::string& got, const std::string& expected) {
    // The first block that differs decides. With A B C expected, A X C is damage that passed the
    // check, while A C C is a block in the wrong place. A short tail is not compared, so a file
    // that is merely cut off gives false.
    for (size_t at = 0; at + 128 <= got.size() && at + 128 <= expected.size(); at += 128) {
        if (got.compare(at, 128, expected, at, 128) == 0) continue;
        for (size_t other = 0; other + 128 <= expected.size(); other += 128)
            if (got.compare(at, 128, expected, other, 128) == 0) return false;  // misplaced, not damaged
        return true;
    }
    return false;
}

// The batch protocols have strict peers only.
std::unique_ptr<PeerBase> make_sender(PeerKind k, Proto p, const std::string& data) {
    if (p == Proto::ymodem) return std::make_unique<YmodemSender>(data);
    if (is_zmodem(p)) return std::make_unique<ZmodemSender>(data);
    if (k == PeerKind::strict) return std::make_unique<StrictSender>(p, data);
    if (p == Proto::ravelin) return std::make_unique<RavelinSender>(data);
    return std::make_unique<XmodemSender>(p, data);
}

std::unique_ptr<PeerBase> make_receiver(PeerKind k, Proto p, bool every_stage = false, const std::string& have = {}) {
    if (p == Proto::ymodem) return std::make_unique<YmodemReceiver>();
    if (is_zmodem(p)) return std::make_unique<ZmodemReceiver>(have);
    if (k == PeerKind::strict) return std::make_unique<StrictReceiver>(p, every_stage);
    if (p == Proto::ravelin) return std::make_unique<RavelinReceiver>();
    return std::make_unique<XmodemReceiver>(p);
}

// The file a receiving peer ended with: a lenient one keeps what it took,
// a strict one only the file of a reception that succeeded.
std::string file_of(const PeerBase& receiver) {
    if (auto* x = dynamic_cast<const XmodemReceiver*>(&receiver)) return x->file;
    if (auto* r = dynamic_cast<const RavelinReceiver*>(&receiver)) return r->file;
    if (auto* s = dynamic_cast<const StrictReceiver*>(&receiver)) return s->kept_file();
    if (auto* y = dynamic_cast<const YmodemReceiver*>(&receiver)) return y->kept_file();
    if (auto* z = dynamic_cast<const ZmodemReceiver*>(&receiver)) return z->kept_file();
    return {};
}

// Whether the receiver kept the file: a lenient one that took it all, a
// strict one whose reception succeeded.
bool kept_whole(const PeerBase& receiver, const std::string& expected) {
    if (dynamic_cast<const StrictReceiver*>(&receiver) || dynamic_cast<const YmodemReceiver*>(&receiver) ||
        dynamic_cast<const ZmodemReceiver*>(&receiver))
        return receiver.ok && file_of(receiver) == expected;
    return receiver.finished && receiver.ok && file_of(receiver) == expected;
}

// In the simulator the program's transfer begins this long after power-on
// (the port opened, the file name typed, the panel drawn): its first
// request or its reading of the first one. The peer in its place begins as
// late, so the faults meet the same phases of the transfer.
constexpr int64_t program_start = 800 * ms;

// Two peers on the simulated line and no program: the one in the program's
// place has a UART's pace each way (a byte leaves one character time after
// the one before; a byte arriving is read one character time after it
// reached the port, or after the one before it was read).
RunResult run_pair(const RunSetup& setup, const std::string& data, const Plan& plan, uint64_t relay_seed,
                   int64_t bound_ms, const std::string& have) {
    RunResult result;
    result.plan = plan.text;
    std::unique_ptr<PeerBase> sender = make_sender(setup.peer, setup.proto, data);
    // A receiver in the program's place asks as the program does: Ravelin,
    // then CRC, then checksum Xmodem, so the faults meet the same phases.
    std::unique_ptr<PeerBase> receiver = make_receiver(setup.peer, setup.proto, !setup.program_sends, have);
    PeerBase& mine = setup.program_sends ? *sender : *receiver;  // in the program's place
    PeerBase& far = setup.program_sends ? *receiver : *sender;

    std::multimap<int64_t, uint8_t> inbox;  // to `mine`, by the time it reads them
    std::deque<std::pair<int64_t, uint8_t>> outbox;  // from `mine`, by the time they leave
    int64_t now = 0, read_at = 0, left_at = 0;
    Relay relay(
        [&](int64_t arrive, const std::string& bytes) {
            for (char c : bytes) {
                read_at = std::max(arrive, read_at) + line_char_ns;
                inbox.emplace(read_at, uint8_t(c));
            }
        },
        far, plan, setup.proto, setup.program_sends, relay_seed);
    if (setup.line_log) relay.keep_line_log();
    mine.out = [&](const std::string& bytes) {
        for (char c : bytes) {
            left_at = std::max(now, left_at) + line_char_ns;
            outbox.push_back({left_at, uint8_t(c)});
        }
    };
    mine.out_done_at = [&] { return std::max(now, left_at); };
    const int64_t bound = bound_ms * ms;
    for (; now <= bound && !(mine.finished && far.finished); now += ms) {
        if (now == program_start) mine.begin(now);
        while (!outbox.empty() && outbox.front().first <= now) {
            auto [t, b] = outbox.front();
            outbox.pop_front();
            relay.from_program(b, t);
        }
        while (!inbox.empty() && inbox.begin()->first <= now) {
            uint8_t b = inbox.begin()->second;
            inbox.erase(inbox.begin());
            mine.byte(b, now);
        }
        relay.tick(now);
        mine.tick(now);
    }
    result.virtual_ms = now / ms;
    result.faults = relay.faults_done();
    result.fault_signature = relay.fault_signature();
    result.trace = relay.trace();
    result.line_log = relay.line_log();

    // A batch protocol keeps the file's true length.
    const std::string expected = is_batch(setup.proto) ? data : padded(data);
    const std::string got = file_of(*receiver);
    char detail[320];
    auto state = [](const PeerBase& p) { return !p.finished ? "running" : p.ok ? "good" : "failed"; };
    std::snprintf(detail, sizeof detail, "%zu blocks; sender %s (%s); receiver %s (%s); file %zu of %zu bytes after %.1f s",
                  expected.size() / 128, state(*sender), sender->why.c_str(), state(*receiver), receiver->why.c_str(),
                  got.size(), expected.size(), double(result.virtual_ms) / 1000);
    result.detail = detail;
    const bool kept = kept_whole(*receiver, expected);
    result.false_failure = kept && sender->finished && !sender->ok;
    if (!sender->finished || !receiver->finished) {
        result.outcome = Outcome::no_end;
    } else if (!mine.ok) {
        result.outcome = Outcome::failed_clean;  // a strict receiver that fails keeps nothing
    } else {
        result.outcome = kept ? Outcome::good
                         : took_a_damaged_block(got, expected) ? Outcome::wrong_good_check
                                                               : Outcome::wrong_good;
    }
    return result;
}

}  // namespace

RunResult run_one(const RunSetup& setup, int64_t bound_ms) {
    RunResult result;
    Rng r(mix(setup.seed, setup.proto, setup.program_sends));
    std::string data = setup.empty_file ? (make_file(r), std::string()) : make_file(r);
    if (setup.data) data = *setup.data;
    const int blocks = int((data.size() + 127) / 128);
    Plan plan = make_plan(r, setup.proto, setup.program_sends, blocks);
    if (setup.clean_line) plan = Plan{{}, {}, 0, -1, 0, false, "clean line"};
    if (setup.plan) plan = *setup.plan;
    // A long file on a line that loses a byte in most blocks takes a
    // short-block time-out (15 s) and a copy for most of its blocks, and
    // still ends: that is slow, not a transfer that does not end.
    bound_ms = std::max<int64_t>(bound_ms, int64_t(blocks) * 40'000);
    // The batch protocols take the sender's name and ask about a file that
    // is there on their own panel.
    const bool batch = is_batch(setup.proto);
    const bool overwrite = !setup.program_sends && unit(r) < 0.5 && !batch;
    const std::string old_content = "the file that was here before, not a whole block\n";
    // Zmodem resume: the receiving side has the start of the file, as a cut
    // left it, or (one time in four) such a start with a bit changed, which
    // must then come again whole.
    std::string have;
    if (setup.proto == Proto::zmodem_resume && !data.empty()) {
        have = data.substr(0, size_t(pick(r, int(data.size()))));
        if (!have.empty() && unit(r) < 0.25) have[size_t(pick(r, int(have.size())))] ^= char(1 << pick(r, 8));
    }
    result.plan = plan.text;
    if (!have.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "; the receiver has %zu bytes%s", have.size(),
                      data.compare(0, have.size(), have) == 0 ? "" : ", one bit changed");
        plan.text += text;
        result.plan = plan.text;
    }
    if (setup.without_program) return run_pair(setup, data, plan, r(), bound_ms, have);

    sim::Sim s;
    sim::Peer& line = s.peer(1);
    line.pace = true;
    line.every_ms = true;  // the relay's faults at the times the peer pairing sees them
    std::unique_ptr<PeerBase> peer =
        setup.program_sends ? make_receiver(setup.peer, setup.proto, false, have) : make_sender(setup.peer, setup.proto, data);
    Relay relay(line, *peer, plan, setup.proto, setup.program_sends, r());
    if (setup.line_log) relay.keep_line_log();
    ScreenWatch watch{setup.program_sends, {}, 0};
    watch.batch = batch;
    bool returned = false;
    int64_t failed_seen_at = -1, last_key_at = -1, last_look_at = -5 * ms;
    int keys_pressed = 0;

    line.on_byte = [&](sim::Peer&, uint8_t b, int64_t t) { relay.from_program(b, t); };
    line.on_time = [&](sim::Peer&, int64_t t) {
        relay.tick(t);
        // Every reported ending stays up for a second or more; reading the
        // panel every few milliseconds is enough and keeps the runs quick.
        if (t - last_look_at >= (batch ? ms : 5 * ms)) {
            last_look_at = t;
            watch.look();
        }
        // An existing file: the user lets it be replaced.
        if (!returned && watch.asks_overwrite) {
            watch.asks_overwrite = false;
            s.key('y');
        }
        // A failed ending may wait for a key, as a user would press one.
        if (!returned && watch.shows_failure) {
            if (failed_seen_at < 0) failed_seen_at = t;
            if (t - failed_seen_at > 2 * sec && (last_key_at < 0 || t - last_key_at > 5 * sec) && keys_pressed < 5) {
                s.key(' ');
                last_key_at = t;
                ++keys_pressed;
            }
        }
    };

    const std::string source_name = "SOURCE.BIN", target_name = batch_file_name;
    if (setup.program_sends) s.put_file(source_name, data);
    else if (overwrite) s.put_file(target_name, old_content);
    else if (!have.empty()) s.put_file(target_name, have);
    if (setup.proto == Proto::zmodem_resume && !setup.program_sends) s.command_tail("/RESUME");
    s.start([&] {
        fixture::program_on_port(1);
        if (setup.program_sends) send_file();
        else receive_file();
        returned = true;
        wait_ms(50);  // the last answer leaves the UART
        close_port();
    });
    // A batch reception writes under the sender's name, not the one typed;
    // a Ymodem send goes by its prefix.
    if (setup.program_sends) s.keys(setup.proto == Proto::ymodem ? "Y:" + source_name : source_name);
    else s.keys(batch ? "TYPED.BIN" : target_name);
    s.enter();
    if (overwrite) s.key('y');
    s.run_until([&] { return returned; }, bound_ms);
    result.virtual_ms = s.now_ms();
    if (returned) {
        // The program's last answer leaves before its port closes; then the
        // peer goes on until it ends by itself: whether the far side too
        // called the transfer good.
        s.run_until_exit(5000);
        const int64_t until = s.now_ns() + strict_give_up + 2 * 60 * sec;
        for (int64_t t = s.now_ns() + ms; !peer->finished && t < until; t += ms) relay.tick(t);
    }
    result.faults = relay.faults_done();
    result.fault_signature = relay.fault_signature();
    result.trace = relay.trace();
    result.line_log = relay.line_log();

    const std::string expected = batch ? data : padded(data);
    std::string got;
    if (setup.program_sends) got = file_of(*peer);
    else got = s.file(target_name);
    const bool program_failed = watch.failed();
    char detail[256];
    std::snprintf(detail, sizeof detail, "%d blocks; program %s after %.1f s; peer %s (%s); file %zu of %zu bytes",
                  blocks, !returned ? "still running" : program_failed ? "reported failure" : "reported success",
                  double(result.virtual_ms) / 1000, !peer->finished ? "running" : peer->ok ? "good" : "failed",
                  peer->why.c_str(), got.size(), expected.size());
    result.detail = detail;
    std::string shown;
    for (const std::string& t : watch.seen) shown += (shown.empty() ? "" : " | ") + t;
    result.detail += "\n    shown: " + shown;

    if (setup.program_sends) result.false_failure = returned && program_failed && kept_whole(*peer, expected);
    else
        result.false_failure = returned && !program_failed && s.file_present(target_name) && got == expected &&
                               peer->finished && !peer->ok;
    if (!returned) {
        result.outcome = Outcome::no_end;
        result.detail += "\n    screen:\n" + s.screen();
        return result;
    }
    if (setup.program_sends) {
        bool source_intact = s.file(source_name) == data;
        if (!program_failed) result.outcome = got == expected && source_intact ? Outcome::good : Outcome::wrong_good;
        else result.outcome = source_intact ? Outcome::failed_clean : Outcome::failed_debris;
        if (result.outcome == Outcome::wrong_good && took_a_damaged_block(got, expected))
            result.outcome = Outcome::wrong_good_check;
        return result;
    }
    std::vector<std::string> files = listing(s.dir());
    const bool target_present = s.file_present(target_name);
    std::vector<std::string> others;
    for (const std::string& f : files)
        if (f != target_name) others.push_back(f);
    if (!others.empty()) {
        result.detail += "\n    also on disk:";
        for (const std::string& f : others) result.detail += " " + f;
    }
    if (!program_failed) {
        result.outcome = target_present && got == expected && others.empty() ? Outcome::good
                         : target_present && got == expected               ? Outcome::failed_debris
                                                                            : Outcome::wrong_good;
    } else {
        // A resumed file that failed again may keep what came: the start of the file, longer.
        const bool kept_start = !have.empty() && target_present &&
                                (got == have || (got.size() > have.size() && data.compare(0, got.size(), got) == 0 &&
                                                 data.compare(0, have.size(), have) == 0));
        bool clean = others.empty() && (overwrite ? target_present && got == old_content
                                        : !have.empty() ? kept_start
                                                        : !target_present);
        result.outcome = clean ? Outcome::failed_clean : Outcome::failed_debris;
    }
    if (result.outcome == Outcome::wrong_good && took_a_damaged_block(got, expected))
        result.outcome = Outcome::wrong_good_check;
    return result;
}

std::string describe(const RunSetup& setup, const RunResult& r) {
    char head[240];
    if (setup.without_program)
        std::snprintf(head, sizeof head, "seed %llu, %s, %s sender and receiver alone (%s in the program's place): %s%s\n",
                      (unsigned long long)setup.seed, proto_name(setup.proto), peer_name(setup.peer),
                      setup.program_sends ? "the sender" : "the receiver", outcome_name(r.outcome),
                      r.false_failure ? ", false failure" : "");
    else
        std::snprintf(head, sizeof head, "seed %llu, %s, program %s, %s peer: %s%s\n", (unsigned long long)setup.seed,
                      proto_name(setup.proto), setup.program_sends ? "sends" : "receives", peer_name(setup.peer),
                      outcome_name(r.outcome), r.false_failure ? ", false failure" : "");
    return std::string(head) + "    fault: " + r.plan + "\n    " + r.detail + "\n" + r.trace;
}

SeedRuns run_seed(Proto p, bool program_sends, uint64_t seed, bool with_lenient) {
    SeedRuns r;
    RunSetup s{p, program_sends, seed};
    if (with_lenient && !is_batch(p)) r.lenient = run_one(s);
    s.peer = PeerKind::strict;
    r.strict = run_one(s);
    s.without_program = true;
    r.pair = run_one(s);
    return r;
}

std::string seed_finding(const SeedRuns& r) {
    if (r.regression()) return "regression";
    if (r.program_false_failure()) return "false failure";
    return "";
}

std::string describe_seed(Proto p, bool program_sends, uint64_t seed, const SeedRuns& r) {
    RunSetup s{p, program_sends, seed};
    s.peer = PeerKind::strict;
    std::string finding = seed_finding(r);
    std::string text = finding.empty() ? "" : "** " + finding + " **\n";
    text += describe(s, r.strict);
    s.without_program = true;
    return text + describe(s, r.pair);
}

std::string Table::text() const {
    std::string s;
    char line[260];
    std::snprintf(line, sizeof line, "%-16s %-9s %8s %14s %15s %11s %16s %7s %14s %11s %8s\n", "protocol", "program",
                  "good", "failed, clean", "failed, debris", "WRONG good", "of it, collision", "no end", "false failure",
                  "regression", "total");
    s += line;
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin, Proto::ymodem, Proto::zmodem, Proto::zmodem_resume})
        for (bool sends : {false, true}) {
            long total = 0;
            for (int o = 0; o < outcome_count; o++) total += at(p, sends, Outcome(o));
            if (is_batch(p) && total == 0) continue;
            const long collisions = at(p, sends, Outcome::wrong_good_check);
            const int pi = int(p), d = sends ? 1 : 0;
            std::string regression = with_regressions ? std::to_string(regressions[pi][d]) : "-";
            std::snprintf(line, sizeof line, "%-16s %-9s %8ld %14ld %15ld %11ld %16ld %7ld %14ld %11s %8ld\n",
                          proto_name(p), sends ? "sends" : "receives", at(p, sends, Outcome::good),
                          at(p, sends, Outcome::failed_clean), at(p, sends, Outcome::failed_debris),
                          at(p, sends, Outcome::wrong_good) + collisions, collisions, at(p, sends, Outcome::no_end),
                          false_failures[pi][d], regression.c_str(), total);
            s += line;
        }
    return s;
}

}  // namespace fault
