// What the fuzz targets share: a failed check that the fuzzer reports as a
// finding, reading an input piece by piece, and split points drawn from
// the input itself so that every run of an input is the same run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A check beyond "did not crash": on failure, say which and abort, which
// libFuzzer keeps as a crash input and the replay runner as a failed test.
#define FUZZ_CHECK(cond, ...)                                                         \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                        \
            std::fprintf(stderr, "\n");                                               \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// Takes an input from the front; past its end every read gives 0.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    size_t left() const { return done() ? 0 : size - at; }
    uint8_t byte() { return done() ? 0 : data[at++]; }
    // Up to n bytes (fewer at the end).
    std::string bytes(size_t n) {
        if (n > left()) n = left();
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    }
    std::string rest() { return bytes(left()); }
};

// A small generator for split points: the same seed, the same splits.
struct Splits {
    uint32_t x;
    explicit Splits(uint32_t seed) : x(seed * 2654435761u + 1) {}
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // A chunk length: mostly short, so sequences get cut in their middles.
    size_t chunk(size_t left) {
        uint32_t r = next();
        size_t n = (r & 3) == 0 ? (r >> 8) % 64 : (r >> 8) % 5;
        return n > left ? left : n;
    }
};

inline std::string hex(const std::string& s, size_t max = 64) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; i++) {
        if (i) out += ' ';
        out += d[uint8_t(s[i]) >> 4];
        out += d[uint8_t(s[i]) & 15];
    }
    if (s.size() > max) out += " ...";
    return out;
}

}  // namespace fuzz
