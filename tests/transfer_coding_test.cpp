// The block checks, the Ravelin escape and its decoding, draining the line
// and the framing override.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "transfer_rig.h"

namespace {

using namespace rig;
using sim::ms;

uint16_t crc_of(const std::string& data) {
    uint16_t crc = 0;
    for (unsigned char c : data) crc = crc16_update(crc, c);
    return crc;
}

TEST(TransferCoding, CrcOfTheCheckString) {
    EXPECT_EQ(crc_of("123456789"), 0x31C3);
    EXPECT_EQ(crc_of(std::string(128, '\0')), 0x0000);
}

TEST(TransferCoding, CrcTableEntries) {
    EXPECT_EQ(crc16_table[1], 0x1021);
    EXPECT_EQ(crc16_table[2], 0x2042);
    EXPECT_EQ(crc16_table[128], 0x9188);
    EXPECT_EQ(crc16_table[255], 0x1EF0);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(crc16_table[i], crc_bitwise(std::string(1, char(i)))) << "entry " << i;
    }
}

TEST(TransferCoding, CrcOverDataAndItsCheckBytesIsZero) {
    std::string data = pattern(128, 7);
    uint16_t crc = crc_bitwise(data);
    EXPECT_EQ(crc_of(data), crc);
    EXPECT_EQ(crc_of(data + char(crc >> 8) + char(crc & 0xFF)), 0);
    EXPECT_NE(crc_of(data + char(crc >> 8) + char((crc & 0xFF) ^ 1)), 0);
}

TEST(TransferCoding, EscapedBytesAreExactlyTheFourFlowBytes) {
    for (int b = 0; b < 256; b++) {
        bool expected = b == 0x10 || b == 0x11 || b == 0x13 || b == 0x16;
        EXPECT_EQ(needs_escape(uint8_t(b)), expected) << "byte " << b;
    }
}

// What read_coded_byte gives for bytes on the line, and when.
struct DecodeCase {
    const char* name;
    bool windowed;
    std::string line;  // sent by the peer at t = 0
    int16_t wait;      // seconds
    std::vector<int> results;
    int64_t done_ms_min, done_ms_max;  // when the last result came, after the first read began
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
    const DecodeCase& c = GetParam();
    sim::Sim s;
    std::vector<int> got;
    int64_t began = 0, ended = 0;
    s.start([&] {
        open_line();
        TransferMode.windowed = c.windowed;
        began = machine::now_ns();
        for (size_t i = 0; i < c.results.size(); i++) got.push_back(read_coded_byte(c.wait));
        ended = machine::now_ns();
    });
    s.run_for_ms(1);
    s.peer(1).send(c.line);
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(got, c.results);
    EXPECT_GE((ended - began) / ms, c.done_ms_min);
    EXPECT_LE((ended - began) / ms, c.done_ms_max);
}

INSTANTIATE_TEST_SUITE_P(
    TransferCoding, DecodeTest,
    ::testing::Values(
        DecodeCase{"quiet_line_plain", false, "", 2, {-1}, 2048, 2050},
        DecodeCase{"quiet_line_windowed", true, "", 2, {-1}, 2048, 2050},
        DecodeCase{"dle_then_silence_waits_afresh", true, "\x10", 2, {-1}, 2048, 2060},
        DecodeCase{"raw_syn_windowed", true, "\x16", 1, {-2}, 0, 5},
        DecodeCase{"escape_pairs", true, std::string("\x10\x50\x10\x51\x10\x53\x10\x56", 8), 1,
                   {0x10, 0x11, 0x13, 0x16}, 0, 20},
        DecodeCase{"byte_after_dle_taken_whatever", true, "\x10\x16\x10\x10", 1, {0x56, 0x50}, 0, 20},
        DecodeCase{"sequence_0x10_and_complement", true, "\x10\x50\xEF", 1, {0x10, 0xEF}, 0, 20},
        DecodeCase{"sequence_0xEE_and_complement_0x11", true, "\xEE\x10\x51", 1, {0xEE, 0x11}, 0, 20},
        DecodeCase{"high_look_alikes_plain", true, "\x90\x91\x93\x96\x01\x04\x18", 1,
                   {0x90, 0x91, 0x93, 0x96, 0x01, 0x04, 0x18}, 0, 20},
        DecodeCase{"not_windowed_nothing_decoded", false, "\x10\x50\x16", 1, {0x10, 0x50, 0x16}, 0, 20}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// A DLE just before the wait runs out starts a second full wait.
TEST(TransferCoding, DleLateInTheWaitThenSilenceTakesUpToTwice) {
    sim::Sim s;
    int result = 0;
    int64_t began = -1, took = -1;
    s.start([&] {
        open_line();
        TransferMode.windowed = true;
        began = machine::now_ns();
        result = read_coded_byte(2);
        took = machine::now_ns() - began;
    });
    ASSERT_TRUE(s.run_until([&] { return began >= 0; }, 10'000));
    s.peer(1).send_at(began + 2000 * ms, "\x10");
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(result, -1);
    EXPECT_NEAR(double(took / ms), 2000 + 1 + 2048, 3.0);
}

TEST(TransferCoding, DrainLineOnAQuietLineTakesOneSecond) {
    sim::Sim s;
    int64_t took = -1;
    s.start([&] {
        open_line();
        int64_t t = machine::now_ns();
        int32_t left_us = clean_up_ms * 1000;
        drain_line(left_us);
        took = machine::now_ns() - t;
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_GE(took / ms, 1024);
    EXPECT_LE(took / ms, 1030);
}

TEST(TransferCoding, DrainLineStopsAtASynWhenWindowed) {
    sim::Sim s;
    int after = 0;
    s.start([&] {
        open_line();
        TransferMode.windowed = true;
        int32_t left_us = clean_up_ms * 1000;
        drain_line(left_us);
        after = read_coded_byte(1);
    });
    s.run_for_ms(1);
    s.peer(1).send("AB\x16" "C");
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(after, 'C');
}

TEST(TransferCoding, FramingForcedToEightNoneOneAndRestored) {
    sim::Sim s;
    Settings during, after;
    s.start([&] {
        open_line();
        force_transfer_framing();
        during = ActiveSettings;
        restore_transfer_framing();
        after = ActiveSettings;
    });
    ASSERT_TRUE(s.run_until_exit());
    EXPECT_EQ(during.data_bits, 8);
    EXPECT_EQ(during.stop_bits, 1);
    EXPECT_EQ(during.parity, 0);
    EXPECT_EQ(after.data_bits, user_data_bits);
    EXPECT_EQ(after.stop_bits, user_stop_bits);
    EXPECT_EQ(after.parity, user_parity);
}

}  // namespace
