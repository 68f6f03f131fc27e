// The key decoder: the user's terminal's bytes to PC key words.
//
// Input: one byte of flags (bit 0: UTF-8 input), two bytes seeding the
// splits, then the terminal's bytes. Checks:
// - fed whole or in random splits at one moment, the same keys come out;
// - fed in splits with gaps, the decoder is idle once the longest delay
//   has passed with nothing more, and a lone Esc then gives exactly the
//   Esc key after the Esc delay, leaving it idle again.
#include <climits>
#include <vector>

#include "fuzz_common.h"
#include "host/screen/key_decoder.h"

namespace {

constexpr int64_t ms = 1'000'000;
// Longer than any wait of the decoder for the rest of a sequence.
constexpr int64_t quiet_ns = 2000 * ms;
constexpr uint16_t esc_key = 0x011B;

std::string words(const std::vector<uint16_t>& w) {
    std::string s;
    char buf[8];
    for (uint16_t k : w) {
        std::snprintf(buf, sizeof buf, "%04X ", k);
        s += buf;
    }
    return s;
}

void expect_idle_then_lone_esc(host::KeyDecoder& d, int64_t now, const char* how) {
    std::vector<uint16_t> out;
    now += quiet_ns;
    d.tick(now, out);
    FUZZ_CHECK(!d.pending(), "%s: still pending after %lld ms of quiet", how, (long long)(quiet_ns / ms));
    FUZZ_CHECK(d.deadline() == INT64_MAX, "%s: a deadline while idle", how);

    out.clear();
    const uint8_t esc = 0x1B;
    d.feed(&esc, 1, now, out);
    FUZZ_CHECK(out.empty(), "%s: a lone Esc gave a key at once: %s", how, words(out).c_str());
    FUZZ_CHECK(d.deadline() <= now + host::escape_delay_ns, "%s: a lone Esc waits past the Esc delay", how);
    d.tick(now + host::escape_delay_ns, out);
    FUZZ_CHECK(out.size() == 1 && out[0] == esc_key, "%s: a lone Esc and the delay gave %s", how,
               words(out).c_str());
    FUZZ_CHECK(!d.pending(), "%s: not idle after a lone Esc and the delay", how);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in{data, size};
    uint8_t flags = in.byte();
    uint32_t seed = in.byte();
    seed = seed << 8 | in.byte();
    std::string bytes = in.rest();
    auto p = reinterpret_cast<const uint8_t*>(bytes.data());

    host::KeyDecoder whole;
    whole.utf8 = flags & 1;
    std::vector<uint16_t> keys_whole;
    whole.feed(p, bytes.size(), 0, keys_whole);

    // The same bytes in pieces at the same moment.
    host::KeyDecoder split;
    split.utf8 = whole.utf8;
    std::vector<uint16_t> keys_split;
    fuzz::Splits splits(seed);
    for (size_t at = 0; at < bytes.size();) {
        size_t n = splits.chunk(bytes.size() - at);
        split.feed(p + at, n, 0, keys_split);
        at += n;
    }
    FUZZ_CHECK(keys_whole == keys_split, "whole: %s\n  split: %s", words(keys_whole).c_str(),
               words(keys_split).c_str());
    FUZZ_CHECK(whole.pending() == split.pending(), "pending differs between whole and split");

    // Whatever waits, resolves.
    std::vector<uint16_t> rest_whole, rest_split;
    whole.tick(quiet_ns, rest_whole);
    split.tick(quiet_ns, rest_split);
    FUZZ_CHECK(rest_whole == rest_split, "resolved: %s vs %s", words(rest_whole).c_str(),
               words(rest_split).c_str());
    expect_idle_then_lone_esc(whole, quiet_ns, "at one moment");

    // In pieces with gaps of up to a second between them.
    host::KeyDecoder timed;
    timed.utf8 = whole.utf8;
    std::vector<uint16_t> keys_timed;
    int64_t now = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t n = splits.chunk(bytes.size() - at);
        uint32_t r = splits.next();
        now += (r & 1) ? int64_t(r >> 1) % (1000 * ms) : int64_t(r >> 1) % (5 * ms);
        if (timed.pending() && (r & 2)) timed.tick(now, keys_timed);
        timed.feed(p + at, n, now, keys_timed);
        at += n;
    }
    expect_idle_then_lone_esc(timed, now, "with gaps");
    return 0;
}
