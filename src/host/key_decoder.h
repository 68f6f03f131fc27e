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

namespace host {

constexpr int64_t escape_delay_ns = 50'000'000;

// Scan codes of the keys the program's commands use.
namespace scan {
constexpr uint8_t esc = 0x01, backspace = 0x0E, tab = 0x0F, enter = 0x1C;
constexpr uint8_t f1 = 0x3B, f10 = 0x44, f11 = 0x85, f12 = 0x86;
constexpr uint8_t home = 0x47, up = 0x48, pgup = 0x49, left = 0x4B, right = 0x4D;
constexpr uint8_t end = 0x4F, down = 0x50, pgdn = 0x51, ins = 0x52, del = 0x53;
}  // namespace scan

// The PC scan code of a letter key (either case); 0 for anything else.
uint8_t letter_scan(char letter);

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
