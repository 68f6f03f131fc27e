/*
 * Feeds terminal byte sequences to the key decoder and checks the key words that come out. A table
 * of sequences is run through a fresh decoder at every split point, since a read from a terminal
 * can end in the middle of a sequence. Time is passed in as plain nanosecond values, so the tests
 * of the ESC delay run without waiting. Results are compared as text: decimal for an ordinary
 * code, x and two hex digits for a scan code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/screen/key_decoder.h"

namespace {

constexpr int64_t ms = 1'000'000;

// What the program reads: an ordinary code, or 0 and a scan code.
std::string view(const std::vector<uint16_t>& words) {
    std::string s;
    char buf[16];
    for (uint16_t w : words) {
        if (!s.empty()) s += ' ';
        // A low byte of 0 means that the high byte is a scan code: 4900h shows as "x49", while a
        // word whose low byte is 0Dh shows as "13".
        if ((w & 0xFF) == 0) {
            std::snprintf(buf, sizeof buf, "x%02X", w >> 8);
        } else {
            std::snprintf(buf, sizeof buf, "%d", w & 0xFF);
        }
        s += buf;
    }
    return s;
}

// Feeds the bytes in two parts 1 ms apart, which is short enough for an ESC and its sequence to be
// joined again. The late tick settles an ESC or a lead byte still waiting.
std::vector<uint16_t> decode(const std::string& bytes, size_t split) {
    host::KeyDecoder d;
    std::vector<uint16_t> out;
    auto p = reinterpret_cast<const uint8_t*>(bytes.data());
    d.feed(p, split, 0, out);
    d.feed(p + split, bytes.size() - split, 1 * ms, out);
    d.tick(1000 * ms, out);  // nothing more comes: whatever waits resolves
    return out;
}

struct Case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string bytes;
    const char* keys;
};

// Some literals are split, as in "\x1b" "C", because a hex escape would take a following hex digit
// as its own. High bytes are ambiguous: F0h alone is Alt-P, yet it could begin a UTF-8 character,
// so it waits for the next byte or the tick.
const Case cases[] = {
    {"letters", "aZ~ 1", "97 90 126 32 49"},
    {"enter_cr", "\r", "13"},
    {"ctrl_j_is_line_feed", "\n", "10"},
    {"backspace_del", "\x7f", "8"},
    {"backspace_bs", "\x08", "8"},
    {"ctrl_letters", std::string("\x01\x03\x1a\x13\x11", 5), "1 3 26 19 17"},
    {"lone_esc", "\x1b", "27"},
    {"esc_esc", "\x1b\x1b", "27 27"},
    {"alt_p_esc", "\x1bp", "x19"},
    {"alt_h_esc", "\x1bh", "x23"},
    {"alt_x_esc", "\x1bx", "x2D"},
    {"alt_c_upper_esc", "\x1b" "C", "x2E"},
    {"alt_b_esc", "\x1b" "b", "x30"},
    {"alt_m_esc", "\x1bm", "x32"},
    {"alt_a_q_z", "\x1b" "a\x1bq\x1bz", "x1E x10 x2C"},
    {"alt_x_meta", "\xf8", "x2D"},
    {"alt_h_meta_then_key", "\xe8q", "x23 113"},
    {"alt_p_meta_alone", "\xf0", "x19"},
    {"alt_digit", "\x1b" "1\x1b" "0", "x78 x81"},
    {"pgup_xterm", "\x1b[5~", "x49"},
    {"pgdn_xterm", "\x1b[6~", "x51"},
    {"home_csi_h", "\x1b[H", "x47"},
    {"home_ss3_h", "\x1bOH", "x47"},
    {"home_vt220", "\x1b[1~", "x47"},
    {"home_rxvt", "\x1b[7~", "x47"},
    {"end_vt220", "\x1b[4~", "x4F"},
    {"end_csi_f", "\x1b[F", "x4F"},
    {"end_ss3_f", "\x1bOF", "x4F"},
    {"ins_del", "\x1b[2~\x1b[3~", "x52 x53"},
    {"arrows_csi", "\x1b[A\x1b[B\x1b[D\x1b[C", "x48 x50 x4B x4D"},
    {"arrows_ss3", "\x1bOA\x1bOB\x1bOD\x1bOC", "x48 x50 x4B x4D"},
    {"f1_f4_ss3", "\x1bOP\x1bOQ\x1bOR\x1bOS", "x3B x3C x3D x3E"},
    {"f1_f5_vt220", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", "x3B x3C x3D x3E x3F"},
    {"f6_f10", "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~", "x40 x41 x42 x43 x44"},
    {"f1_f5_linux", "\x1b[[A\x1b[[E", "x3B x3F"},
    {"ctrl_home", "\x1b[1;5H", "x77"},
    {"shift_home", "\x1b[1;2H", "x47"},
    {"alt_up", "\x1b[1;3A", "x98"},
    {"ctrl_pgdn", "\x1b[6;5~", "x76"},
    {"shift_f1", "\x1b[1;2P", "x54"},
    {"ctrl_f1_ss3", "\x1bO5P", "x5E"},
    {"keypad_app", "\x1bOM\x1bOp\x1bOy\x1bOk", "13 48 57 43"},
    {"utf8_e_acute", "\xc3\xa9", "130"},
    {"utf8_box", "\xe2\x95\x94", "201"},
    {"utf8_unknown_swallowed", "\xe2\x82\xac" "a", "97"},
    {"unknown_tilde_swallowed", "\x1b[99~a", "97"},
    {"focus_swallowed", "\x1b[I\x1b[O" "b", "98"},
    {"mouse_sgr_swallowed", "\x1b[<0;12;5M" "c", "99"},
    {"private_swallowed", "\x1b[?1;2c" "d", "100"},
    {"long_sequence_swallowed", "\x1b[" + std::string(60, '1') + "~e", "101"},
    {"control_cuts_sequence", "\x1b[1\r", "13"},
    {"esc_cuts_sequence", "\x1b[1\x1b[5~", "x49"},
    {"typed_between", "a\x1b[6~b", "97 x51 98"},
};

class KeyDecoderCase : public ::testing::TestWithParam<Case> {};

TEST_P(KeyDecoderCase, DecodesWholeAndAtEverySplit) {
    const Case& c = GetParam();
    // Splits 0 and size() hand over everything in one part, the other being empty.
    for (size_t split = 0; split <= c.bytes.size(); split++) {
        EXPECT_EQ(view(decode(c.bytes, split)), c.keys) << "split after " << split << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyDecoderCase, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(KeyDecoder, LoneEscWaitsForTheDelay) {
    host::KeyDecoder d;
    std::vector<uint16_t> out;
    const uint8_t esc = 0x1B;
    d.feed(&esc, 1, 0, out);
    d.tick(host::escape_delay_ns - 1, out);
    EXPECT_EQ(view(out), "");
    // The deadline is a point in time, not a span; it equals the delay here because the ESC came
    // at time 0.
    EXPECT_EQ(d.deadline(), host::escape_delay_ns);
    d.tick(host::escape_delay_ns, out);
    EXPECT_EQ(view(out), "27");
    EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, EscThenLetterAfterTheDelayAreTwoKeys) {
    host::KeyDecoder d;
    std::vector<uint16_t> out;
    const uint8_t esc = 0x1B, x = 'x';
    d.feed(&esc, 1, 0, out);
    // The 60 ms must stay longer than escape_delay_ns, or the two bytes would join as Alt-X,
    // "x2D".
    d.feed(&x, 1, 60 * ms, out);  // tick not called: feed resolves the old ESC first
    EXPECT_EQ(view(out), "27 120");
}

TEST(KeyDecoder, WithoutUtf8HighBytesAreMetaOnly) {
    host::KeyDecoder d;
    d.utf8 = false;
    std::vector<uint16_t> out;
    // Without the top bit these are 68h 'h', 43h 'C' and 29h ')'. With UTF-8 on, the last two
    // would be one character, the key 130.
    const uint8_t bytes[] = {0xE8, 0xC3, 0xA9};
    d.feed(bytes, 3, 0, out);
    EXPECT_EQ(view(out), "x23 x2E");  // Alt-H, Alt-C; A9h is no key
}

}  // namespace
