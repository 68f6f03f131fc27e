// The user's terminal's keyboard bytes to PC key words ((scan << 8) | char;
// extended keys have char 0), as the BIOS would have stored them.
//
// Byte-fed and resumable: a sequence may arrive split over any number of
// reads. A lone ESC (or a lone 8th-bit lead byte) is only known for what it
// is when nothing follows it for `escape_delay_ns`; the owner calls tick()
// when deadline() has passed. Sequences it does not know are swallowed
// whole, so the program never sees the pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/scan_codes.h"

namespace host {

constexpr int64_t escape_delay_ns = 50'000'000;

namespace scan = machine::scan;
using machine::letter_scan;

struct KeyDecoder {
    // Bytes in the input encoding are UTF-8 (typed é becomes its code page
    // 437 code); otherwise high bytes are only 8th-bit meta.
    bool utf8 = true;

    // Decodes bytes arriving at now_ns; complete keys are appended to out.
    void feed(const uint8_t* bytes, size_t count, int64_t now_ns, std::vector<uint16_t>& out);
    // Time passed: resolves a pending ESC or lead byte whose delay is over.
    void tick(int64_t now_ns, std::vector<uint16_t>& out);
    // When tick() should next be called; INT64_MAX when nothing is pending.
    int64_t deadline() const;
    bool pending() const { return length_ > 0 || overflow_; }

private:
    void byte(uint8_t b, std::vector<uint16_t>& out);
    void start(uint8_t b, std::vector<uint16_t>& out);
    void finish_sequence(uint8_t final_byte, std::vector<uint16_t>& out);
    void finish_utf8(std::vector<uint16_t>& out);
    void resolve_timeout(std::vector<uint16_t>& out);
    void clear();

    static constexpr int max_sequence = 32;
    uint8_t seq_[max_sequence] = {};
    int length_ = 0;
    bool overflow_ = false;  // a too-long sequence being skipped to its end
    int utf8_needed_ = 0;    // bytes a UTF-8 character still needs
    int64_t started_ns_ = 0;
};

}  // namespace host
