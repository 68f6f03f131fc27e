// What the simulator targets share: the fuzzer's bytes as chunks that
// arrive on the line with time passing between them, and the block frames
// of the three protocols read back from a stream of bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "sim/sim.h"

namespace fuzz {

constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, DLE = 0x10, NAK = 0x15, SYN = 0x16, CAN = 0x18;

struct Chunk {
    int64_t at_ms;  // after the program's first byte
    std::string bytes;
};

// Input: chunks of [gap][length][bytes]. A gap below 236 is that many times
// 5 ms; above, whole seconds up to 20, longer than any single time-out; a
// longer silence is a run of empty chunks. Most gaps stay short, so most
// runs cost little simulated time.
inline std::vector<Chunk> read_chunks(const uint8_t* data, size_t size) {
    Reader in{data, size};
    std::vector<Chunk> chunks;
    int64_t t = 0;
    while (!in.done()) {
        uint8_t gap = in.byte();
        t += gap < 236 ? gap * 5 : (gap - 235) * 1000;
        chunks.push_back({t, in.bytes(in.byte())});
    }
    return chunks;
}

inline std::string joined(const std::vector<Chunk>& chunks) {
    std::string all;
    for (const Chunk& c : chunks) all += c.bytes;
    return all;
}

inline void schedule(sim::Peer& peer, const std::vector<Chunk>& chunks, int64_t from_ns) {
    for (const Chunk& c : chunks) peer.send_at(from_ns + c.at_ms * sim::ms, c.bytes);
}

// Runs the program until `flag` is set, for limit_ms at most; whether it
// was set. (In sim_line.cpp, which is built as the simulator is: the check
// runs at every step of the clock.)
bool run_until_set(sim::Sim& s, const bool& flag, int64_t limit_ms);

// Runs the program until `done`, or until the last chunk is due and the
// UART has taken all of the input (at most 2 s more: a line still full
// then waits on a program that no longer reads).
void run_to_last_byte(sim::Sim& s, sim::Peer& peer, const std::vector<Chunk>& chunks, int64_t from_ns,
                      const bool& done);

// Each input makes a scratch directory and files in it: on tmpfs that
// costs a fraction of what it costs on a disk.
inline void scratch_in_memory() {
    static const bool once = [] {
        if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
        return true;
    }();
    (void)once;
}

inline uint16_t crc16(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= uint16_t(c << 8);
        for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

inline uint8_t checksum(const std::string& data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    return uint8_t(sum);
}

// The Ravelin decoding of a frame's body from s[at]: DLE x is x XOR 0x40,
// a raw SYN ends the frame. `strict`: only the four escaped values may
// follow a DLE, and none of them may stand raw (what a sender must do).
// Returns the position after the body, or npos.
inline size_t decode_body(const std::string& s, size_t at, size_t count, std::string* out, bool strict) {
    out->clear();
    while (out->size() < count) {
        if (at >= s.size()) return std::string::npos;
        uint8_t b = uint8_t(s[at++]);
        if (b == SYN) return std::string::npos;
        if (b == DLE) {
            if (at >= s.size()) return std::string::npos;
            uint8_t x = uint8_t(s[at++]) ^ 0x40;
            if (strict && x != 0x10 && x != 0x11 && x != 0x13 && x != 0x16) return std::string::npos;
            out->push_back(char(x));
            continue;
        }
        if (strict && (b == 0x11 || b == 0x13)) return std::string::npos;
        out->push_back(char(b));
    }
    return at;
}

enum class Form { ravelin, crc, checksum };

// A frame of block `number` with `data` standing at s[at] (its SOH; in
// Ravelin its SYN stands just before). Returns the position after it, or
// npos. With `strict` a Ravelin body must be escaped exactly as a sender
// escapes it.
inline size_t frame_at(const std::string& s, size_t at, Form form, int number, const std::string& data,
                       bool strict) {
    if (at >= s.size() || uint8_t(s[at]) != SOH) return std::string::npos;
    std::string body;
    size_t end;
    size_t check_size = form == Form::checksum ? 1 : 2;
    if (form == Form::ravelin) {
        if (at == 0 || uint8_t(s[at - 1]) != SYN) return std::string::npos;
        end = decode_body(s, at + 1, 2 + 128 + 2, &body, strict);
        if (end == std::string::npos) return end;
    } else {
        if (at + 1 + 2 + 128 + check_size > s.size()) return std::string::npos;
        body = s.substr(at + 1, 2 + 128 + check_size);
        end = at + 1 + body.size();
    }
    uint8_t seq = uint8_t(number & 0xFF);
    if (uint8_t(body[0]) != seq || uint8_t(body[1]) != uint8_t(~seq)) return std::string::npos;
    if (body.compare(2, 128, data) != 0) return std::string::npos;
    if (form == Form::checksum) {
        if (uint8_t(body[130]) != checksum(data)) return std::string::npos;
    } else {
        uint16_t crc = crc16(data);
        if (uint8_t(body[130]) != crc >> 8 || uint8_t(body[131]) != (crc & 0xFF)) return std::string::npos;
    }
    return end;
}

}  // namespace fuzz
