#include "host/screen/key_decoder.h"

#include <climits>

#include "host/screen/cp437.h"

namespace host {

namespace {

constexpr uint8_t esc_byte = 0x1B;

// A sequence already under way (ESC [ ...) waits longer for its end than a
// lone ESC does: over a slow link its bytes may come in separate packets.
constexpr int64_t sequence_delay_ns = 10 * escape_delay_ns;

uint16_t extended(uint8_t scan_code) { return uint16_t(scan_code << 8); }

bool is_letter(uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

uint16_t alt_letter(uint8_t b) { return extended(letter_scan(char(b))); }

uint16_t alt_digit(uint8_t b) { return extended(uint8_t(b == '0' ? scan::alt_0 : scan::alt_1 + (b - '1'))); }

// PC scan codes of the gray keys and function keys, plain / shifted /
// with Ctrl / with Alt (the enhanced keyboard's codes).
struct KeyCodes {
    uint8_t plain, shift, ctrl, alt;
};

enum Named { k_home, k_up, k_pgup, k_left, k_right, k_end, k_down, k_pgdn, k_ins, k_del,
             k_f1, k_f11 = k_f1 + 10, k_f12, k_count };

KeyCodes codes_of(int key) {
    static constexpr KeyCodes gray[] = {
        {0x47, 0x47, 0x77, 0x97}, {0x48, 0x48, 0x8D, 0x98}, {0x49, 0x49, 0x84, 0x99},
        {0x4B, 0x4B, 0x73, 0x9B}, {0x4D, 0x4D, 0x74, 0x9D}, {0x4F, 0x4F, 0x75, 0x9F},
        {0x50, 0x50, 0x91, 0xA0}, {0x51, 0x51, 0x76, 0xA1}, {0x52, 0x52, 0x92, 0xA2},
        {0x53, 0x53, 0x93, 0xA3},
    };
    if (key < k_f1) return gray[key];
    if (key < k_f11) {
        uint8_t i = uint8_t(key - k_f1);
        return {uint8_t(0x3B + i), uint8_t(0x54 + i), uint8_t(0x5E + i), uint8_t(0x68 + i)};
    }
    if (key == k_f11) return {0x85, 0x87, 0x89, 0x8B};
    return {0x86, 0x88, 0x8A, 0x8C};
}

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4 | meta 8).
uint16_t with_modifier(int key, int modifier) {
    KeyCodes c = codes_of(key);
    int bits = modifier > 1 ? modifier - 1 : 0;
    if (bits & 4) return extended(c.ctrl);
    if (bits & (2 | 8)) return extended(c.alt);
    if (bits & 1) return extended(c.shift);
    return extended(c.plain);
}

// The key of a "CSI n ~" sequence; -1 when unknown.
int tilde_key(int n) {
    switch (n) {
        case 1: case 7: return k_home;
        case 2: return k_ins;
        case 3: return k_del;
        case 4: case 8: return k_end;
        case 5: return k_pgup;
        case 6: return k_pgdn;
        case 11: case 12: case 13: case 14: case 15: return k_f1 + (n - 11);
        case 17: case 18: case 19: case 20: case 21: return k_f1 + 5 + (n - 17);
        case 23: return k_f11;
        case 24: return k_f12;
        default: return -1;
    }
}

// The key of a sequence ending in a letter (CSI or SS3); -1 when unknown.
int letter_key(uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return k_up;
        case 'B': return k_down;
        case 'C': return k_right;
        case 'D': return k_left;
        case 'H': return k_home;
        case 'F': return k_end;
        case 'P': case 'Q': case 'R': case 'S': return k_f1 + (final_byte - 'P');
        default: return -1;
    }
}

}  // namespace

void KeyDecoder::clear() {
    length_ = 0;
    utf8_needed_ = 0;
}

int64_t KeyDecoder::deadline() const {
    if (overflow_) return started_ns_ + sequence_delay_ns;
    if (length_ == 0) return INT64_MAX;
    return started_ns_ + (length_ == 1 ? escape_delay_ns : sequence_delay_ns);
}

void KeyDecoder::feed(const uint8_t* bytes, size_t count, int64_t now_ns,
                      std::vector<uint16_t>& out) {
    tick(now_ns, out);
    for (size_t i = 0; i < count; i++) {
        if (length_ == 0 && !overflow_) started_ns_ = now_ns;
        byte(bytes[i], out);
    }
}

void KeyDecoder::tick(int64_t now_ns, std::vector<uint16_t>& out) {
    if (pending() && now_ns >= deadline()) resolve_timeout(out);
}

void KeyDecoder::resolve_timeout(std::vector<uint16_t>& out) {
    if (overflow_) {
        overflow_ = false;
    } else if (length_ == 1 && seq_[0] == esc_byte) {
        out.push_back(uint16_t((scan::esc << 8) | esc_byte));
    } else if (length_ == 2 && seq_[0] == esc_byte && seq_[1] == 'O') {
        out.push_back(alt_letter('O'));  // it was Alt-Shift-O after all
    } else if (length_ == 1 && seq_[0] >= 0x80 && is_letter(seq_[0] & 0x7F)) {
        out.push_back(alt_letter(seq_[0] & 0x7F));  // an 8th-bit meta letter
    }
    // anything else half-finished is dropped
    clear();
}

void KeyDecoder::start(uint8_t b, std::vector<uint16_t>& out) {
    if (b == esc_byte) {
        seq_[0] = b;
        length_ = 1;
        return;
    }
    // The terminal's Enter is CR; LF is Ctrl-J and goes out as 10.
    if (b == '\r') {
        out.push_back(uint16_t((scan::enter << 8) | '\r'));
    } else if (b == 0x7F || b == 0x08) {
        out.push_back(uint16_t((scan::backspace << 8) | 0x08));
    } else if (b == '\t') {
        out.push_back(uint16_t((scan::tab << 8) | '\t'));
    } else if (b == 0) {
        out.push_back(extended(0x03));  // Ctrl-@ (Ctrl-2): the BIOS's 0300h
    } else if (b <= 26) {
        out.push_back(uint16_t((letter_scan(char('a' + b - 1)) << 8) | b));
    } else if (b < 0x80) {
        out.push_back(uint16_t((letter_scan(char(b)) << 8) | b));
    } else if (utf8 && b >= 0xC2 && b <= 0xF4) {
        seq_[0] = b;
        length_ = 1;
        utf8_needed_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    } else if (is_letter(b & 0x7F)) {
        out.push_back(alt_letter(b & 0x7F));  // 8th-bit meta
    }
    // other high bytes: nothing a PC keyboard could have sent
}

void KeyDecoder::byte(uint8_t b, std::vector<uint16_t>& out) {
    if (overflow_) {
        if (b >= 0x40 && b <= 0x7E) {
            overflow_ = false;
        } else if (b < 0x20 || b >= 0x7F) {
            overflow_ = false;
            start(b, out);
        }
        return;
    }
    if (length_ == 0) {
        start(b, out);
        return;
    }

    if (seq_[0] != esc_byte) {  // a UTF-8 character under way
        if (b >= 0x80 && b <= 0xBF) {
            seq_[length_++] = b;
            if (--utf8_needed_ == 0) finish_utf8(out);
            return;
        }
        // Not a continuation: the lead byte was a meta key after all.
        if (length_ == 1 && is_letter(seq_[0] & 0x7F)) out.push_back(alt_letter(seq_[0] & 0x7F));
        clear();
        start(b, out);
        return;
    }

    if (length_ == 1) {  // ESC and one more byte
        if (b == '[' || b == 'O') {
            seq_[length_++] = b;
            return;
        }
        clear();
        if (b == esc_byte) {
            out.push_back(uint16_t((scan::esc << 8) | esc_byte));
            start(b, out);
        } else if (is_letter(b)) {
            out.push_back(alt_letter(b));
        } else if (b >= '0' && b <= '9') {
            out.push_back(alt_digit(b));
        }
        // Alt with anything else is no key the program knows: dropped
        return;
    }

    // The Linux console's F1-F5: ESC [ [ A .. ESC [ [ E.
    if (length_ == 2 && seq_[1] == '[' && b == '[') {
        seq_[length_++] = b;
        return;
    }
    if (length_ == 3 && seq_[2] == '[') {
        clear();
        if (b >= 'A' && b <= 'E') {
            out.push_back(with_modifier(k_f1 + (b - 'A'), 1));
        } else if (b < 0x20 || b >= 0x7F) {
            start(b, out);
        }
        return;
    }

    if (b >= 0x20 && b <= 0x3F) {  // parameters and intermediates
        if (length_ == max_sequence) {
            clear();
            overflow_ = true;
            return;
        }
        seq_[length_++] = b;
        return;
    }
    if (b >= 0x40 && b <= 0x7E) {
        finish_sequence(b, out);
        return;
    }
    // A control or high byte cuts the sequence off; the byte counts alone.
    clear();
    start(b, out);
}

void KeyDecoder::finish_sequence(uint8_t final_byte, std::vector<uint16_t>& out) {
    bool ss3 = seq_[1] == 'O';
    // Parameters: numbers separated by ';'. Private markers and
    // intermediates mean a report or mouse event, not a key.
    int params[4] = {-1, -1, -1, -1};
    int count = 0;
    bool odd = false;
    for (int i = 2; i < length_; i++) {
        uint8_t c = seq_[i];
        if (c >= '0' && c <= '9') {
            if (count == 0) count = 1;
            int& p = params[count - 1];
            if (p < 0) p = 0;
            if (p < 10000) p = p * 10 + (c - '0');
        } else if (c == ';') {
            if (count == 0) count = 1;
            if (count < 4) {
                count++;
            } else {
                odd = true;
            }
        } else {
            odd = true;
        }
    }
    clear();
    if (odd) return;

    if (final_byte == '~' && !ss3) {
        int key = tilde_key(params[0]);
        if (key >= 0) out.push_back(with_modifier(key, params[1]));
        return;
    }
    int key = letter_key(final_byte);
    if (key >= 0) {
        // CSI 1 ; m X carries the modifier second; ESC O m X (older xterm) first.
        int modifier = count >= 2 ? params[1] : (ss3 ? params[0] : 1);
        out.push_back(with_modifier(key, modifier));
        return;
    }
    if (final_byte == 'Z' && !ss3) {
        out.push_back(extended(0x0F));  // Shift-Tab
        return;
    }
    if (ss3 && count == 0) {  // the keypad in application mode
        if (final_byte == 'M') {
            out.push_back(uint16_t((scan::enter << 8) | '\r'));
            return;
        }
        static constexpr char keypad[] = "*+,-./0123456789";  // ESC O j .. ESC O y
        if (final_byte >= 'j' && final_byte <= 'y') {
            out.push_back(uint16_t(uint8_t(keypad[final_byte - 'j'])));
        } else if (final_byte == 'X') {
            out.push_back('=');
        }
    }
    // other sequences (focus reports, mouse, keypad 5) are no key
}

void KeyDecoder::finish_utf8(std::vector<uint16_t>& out) {
    char32_t cp;
    uint8_t lead = seq_[0];
    int n = length_;
    if (n == 2) {
        cp = char32_t(lead & 0x1F);
    } else if (n == 3) {
        cp = char32_t(lead & 0x0F);
    } else {
        cp = char32_t(lead & 0x07);
    }
    for (int i = 1; i < n; i++) cp = (cp << 6) | char32_t(seq_[i] & 0x3F);
    clear();
    int code = cp437_code(cp);
    if (code >= 0x80) out.push_back(uint16_t(code));
}

}  // namespace host
