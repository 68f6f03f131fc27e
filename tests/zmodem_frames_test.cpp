// The Zmodem frame reader and writers, the names a sender gives, and
// Ymodem's block 0: what a peer puts on the line and what comes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crc_bitwise.h"
#include "zmodem_peer.h"
#include "transfer/batch_files.h"
#include "transfer/ymodem.h"
#include "transfer/zmodem_frames.h"

namespace {

using namespace zpeer;

// What the reader makes of a stream: one line per event.
std::string events_of(std::string_view stream, bool data_after_header = false) {
    static zm::Reader r;  // large: one for the whole test run
    zm::reset(r);
    std::string out;
    for (unsigned char c : stream) {
        const zm::Event e = zm::feed(r, c);
        switch (e) {
            case zm::Event::none: break;
            case zm::Event::header: {
                char line[64];
                std::snprintf(line, sizeof line, "header %d %08x %c\n", r.header.type, zm::position_of(r.header),
                              r.header.format);
                out += line;
                if (data_after_header) zm::expect_data(r);
                break;
            }
            case zm::Event::bad_header: out += "bad header\n"; break;
            case zm::Event::subpacket:
                out += "data " + std::to_string(r.length) + " " + char(r.frame_end) + " " +
                       std::string(reinterpret_cast<const char*>(r.data), size_t(r.length)) + "\n";
                break;
            case zm::Event::bad_subpacket: out += "bad data\n"; break;
            case zm::Event::cancelled: out += "cancelled\n"; break;
        }
    }
    return out;
}

struct ReaderCase {
    const char* name;
    std::string stream;
    bool data;
    std::string expected;
};

std::vector<ReaderCase> reader_cases() {
    const std::string special = std::string("\x18\x10\x11\x13\x90\x91\x93\x0d\x8d\x40\x0d\x7f\xff", 13);
    std::string hex_bad = hex_header(9, 0x1234);
    hex_bad[6] = hex_bad[6] == '0' ? '1' : '0';
    std::string bin_bad = bin32_header(10, 5);
    bin_bad[4] ^= 1;
    return {
        {"hex_zrqinit", hex_header(0, 0), false, "header 0 00000000 B\n"},
        {"hex_upper_digits", hex_header(9, 0xABCDEF01, true), false, "header 9 abcdef01 B\n"},
        {"hex_with_noise_before", "rz\r" + hex_header(1, 0x23000400), false, "header 1 23000400 B\n"},
        {"hex_bad_check", hex_bad, false, "bad header\n"},
        {"hex_bad_digit", "**\x18" "B0z", false, "bad header\n"},
        {"bin16_position", bin16_header(9, 0x00011800), false, "header 9 00011800 A\n"},
        {"bin32_position", bin32_header(11, 0x18181818), false, "header 11 18181818 C\n"},
        {"bin32_bad_check", bin_bad, false, "bad header\n"},
        {"five_cans_cancel", "\x18\x18\x18\x18\x18", false, "cancelled\n"},
        {"four_cans_and_a_backspace_no_cancel", "\x18\x18\x18\x18\x08", false, ""},
        {"bin16_header_and_subpacket", bin16_header(10, 0) + subpacket16("hello", 'k'), true,
         "header 10 00000000 A\ndata 5 k hello\n"},
        {"bin32_subpackets_go_on", bin32_header(10, 0) + subpacket32("ab", 'i') + subpacket32("cd", 'j') +
                                       subpacket32("", 'h'),
         true, "header 10 00000000 C\ndata 2 i ab\ndata 2 j cd\ndata 0 h \n"},
        {"escaped_bytes_come_back", bin32_header(10, 0) + subpacket32(special, 'h'), true,
         "header 10 00000000 C\ndata 13 h " + special + "\n"},
        {"rubout_escapes", bin16_header(10, 0) + "\x18l\x18m" + "\x18k" +
                               [] {
                                   const uint16_t crc = fixture::crc_bitwise(std::string("\x7f\xff", 2) + "k");
                                   return escaped(std::string{char(crc >> 8), char(crc & 0xFF)});
                               }(),
         true, "header 10 00000000 A\ndata 2 k \x7f\xff\n"},
        {"flow_bytes_dropped_in_data", bin16_header(10, 0) + "h\x11i\x93" + "\x18k" +
                                           [] {
                                               const uint16_t crc = fixture::crc_bitwise("hik");
                                               return escaped(std::string{char(crc >> 8), char(crc & 0xFF)});
                                           }(),
         true, "header 10 00000000 A\ndata 2 k hi\n"},
        {"subpacket_bad_check", bin16_header(10, 0) + subpacket16("hello", 'k').replace(0, 1, "j"), true,
         "header 10 00000000 A\nbad data\n"},
        {"subpacket_bad_escape", bin16_header(10, 0) + "ab\x18\x05", true, "header 10 00000000 A\nbad data\n"},
        {"subpacket_too_long", bin16_header(10, 0) + std::string(zm::max_subpacket + 1, 'x'), true,
         "header 10 00000000 A\nbad data\n"},
        {"data_after_hex_header_skips_its_line_end", hex_header(2, 0) + subpacket16("attn", 'k'), true,
         "header 2 00000000 B\ndata 4 k attn\n"},
    };
}

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, DecodesWhatAPeerSends) { EXPECT_EQ(events_of(GetParam().stream, GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Zmodem, Reader, testing::ValuesIn(reader_cases()),
                         [](const testing::TestParamInfo<ReaderCase>& i) { return std::string(i.param.name); });

std::string written(const zm::Output& out) { return std::string(reinterpret_cast<const char*>(out.bytes), size_t(out.length)); }

TEST(ZmodemWriters, HexHeaderIsWhatThePeerReads) {
    static zm::Output out;
    out.length = 0;
    zm::hex_header(out, zm::make_header(zm::ZRPOS, 0x01020304));
    EXPECT_EQ(written(out), hex_header(9, 0x01020304));
    out.length = 0;
    zm::hex_header(out, zm::make_header(zm::ZFIN, 0));
    EXPECT_EQ(written(out), hex_header(8, 0).substr(0, 20)) << "no XON after ZFIN";
}

// Whatever goes out escaped, every byte of the data comes back, and none
// of the bytes a modem or telnet link acts on is on the line bare.
TEST(ZmodemWriters, SubpacketsRoundTripAndHideTheLineBytes) {
    std::string data;
    for (int i = 0; i < 256; i++) data += char(i);
    data += std::string("@\r@\x8d\xc0\r", 6);
    for (bool crc32 : {false, true}) {
        for (bool control : {false, true}) {
            static zm::Output out;
            out.length = 0;
            zm::Escaping e;
            e.control = control;
            zm::binary_header(out, zm::make_header(zm::ZDATA, 0), crc32, e);
            zm::subpacket(out, reinterpret_cast<const uint8_t*>(data.data()), int(data.size()), zm::ZCRCE, crc32, e);
            const std::string line = written(out);
            const std::string body = line.substr(3);
            for (size_t i = 0; i < body.size(); i++) {
                const unsigned char c = body[i];
                const unsigned char before = i > 0 ? body[i - 1] : 0;
                if (before == 0x18) continue;  // an escaped byte
                EXPECT_TRUE((c & 0x7F) != 0x10 && (c & 0x7F) != 0x11 && (c & 0x7F) != 0x13) << i;
                if ((c & 0x7F) == 0x0D) {
                    EXPECT_NE(before & 0x7F, '@') << "CR after @ at " << i;
                }
                if (control && c != 0x18) {
                    EXPECT_NE(c & 0x60, 0) << "control byte " << int(c) << " at " << i;
                }
            }
            EXPECT_EQ(events_of(line, true), std::string("header 10 00000000 ") + (crc32 ? "C" : "A") + "\ndata " +
                                                  std::to_string(data.size()) + " h " + data + "\n");
        }
    }
}

struct NameCase {
    const char* name;
    std::string given;
    bool usable;
    std::string kept;
};

class SenderName : public testing::TestWithParam<NameCase> {};

TEST_P(SenderName, BecomesASafeLocalName) {
    Str<80> name;
    const NameCase& c = GetParam();
    EXPECT_EQ(name_from_sender(reinterpret_cast<const uint8_t*>(c.given.data()), int(c.given.size()), name), c.usable);
    EXPECT_EQ(std::string(name.view()), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Batch, SenderName,
    testing::ValuesIn(std::vector<NameCase>{
        {"plain", "report.txt", true, "REPORT.TXT"},
        {"unix_path", "/etc/passwd", true, "PASSWD"},
        {"climbing_path", "../../x.bin", true, "X.BIN"},
        {"dos_path_and_drive", "C:\\DOS\\EVIL.EXE", true, "EVIL.EXE"},
        {"only_dots", "..", false, ""},
        {"dot", ".", false, ""},
        {"empty", "", false, ""},
        {"ends_in_separator", "dir/", false, ""},
        {"hidden_file", ".profile", true, "_PROFILE"},
        {"device", "con", true, "_CON"},
        {"device_with_extension", "nul.txt", true, "_NUL.TXT"},
        {"serial_device", "com1", true, "_COM1"},
        {"printer_device", "LPT9.LOG", true, "_LPT9.LOG"},
        {"not_a_device", "com10", true, "COM10"},
        {"control_and_escape_bytes", std::string("a\x1b[2Jb\x07\x9b.c", 10), true, "A__2JB__.C"},
        {"blanks_and_wildcards", "my file*?.txt", true, "MY_FILE__.TXT"},
        {"stops_at_nul", std::string("name\0 123 456", 13), true, "NAME"},
        {"cut_to_79", std::string(200, 'a'), true, std::string(79, 'A')},
    }),
    [](const testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

TEST(YmodemBlock0, WrittenAndReadBack) {
    uint8_t block[128];
    // 2001-09-09 01:46:40 UTC is 1000000000 s, 7346545000 in octal.
    ASSERT_TRUE(make_block0(block, 128, "DATA.BIN", 8, 300000, 1000000000, 3, 300100));
    const std::string text(reinterpret_cast<const char*>(block), 128);
    EXPECT_EQ(text.substr(0, 9), std::string("DATA.BIN\0", 9));
    EXPECT_EQ(text.substr(9, 33), std::string("300000 7346545000 0 0 3 300100\0", 32) + '\0');
    const FileInfo info = parse_block0(block, 128);
    EXPECT_EQ(info.name_length, 8);
    EXPECT_EQ(info.size, 300000);
    EXPECT_EQ(info.time, 1000000000);
    EXPECT_EQ(info.files_left, 3);
    // No time known: 0, as lrzsz reads it.
    ASSERT_TRUE(make_block0(block, 128, "A", 1, 5, 0, 1, 5));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block) + 2), "5 0 0 0 1 5");
    // lrzsz's own: size, octal time and mode, serial, files and bytes left.
    const std::string sb = std::string("src.bin\0" "1025 14727531202 100644 0 2 1026\0", 41);
    const FileInfo theirs = parse_block0(reinterpret_cast<const uint8_t*>(sb.data()), int(sb.size()));
    EXPECT_EQ(theirs.size, 1025);
    EXPECT_EQ(theirs.time, 014727531202);
    EXPECT_EQ(theirs.files_left, 2);
    // The empty block 0 ends the batch; a name alone has no size.
    const uint8_t empty[128] = {};
    EXPECT_EQ(parse_block0(empty, 128).name_length, 0);
    const std::string bare = std::string("x\0", 2);
    EXPECT_EQ(parse_block0(reinterpret_cast<const uint8_t*>(bare.data()), 2).size, -1);
    // A name too long for the block does not fit.
    const std::string long_name(130, 'n');
    EXPECT_FALSE(make_block0(block, 128, long_name.data(), int(long_name.size()), 1, 0, 1, 1));
}

// A block 0's time (seconds since 1970, UTC) and the DOS date and time of
// the file it goes to.
struct DosTimeCase {
    const char* name;
    long seconds;
    bool fits;
    int year, month, day, hour, minute, second;  // as DOS keeps it
};

TEST(FileTimes, SecondsAndDosTimeBothWays) {
    const DosTimeCase cases[] = {
        {"dos_first_second", 315532800, true, 1980, 1, 1, 0, 0, 0},
        {"a_billion", 1000000000, true, 2001, 9, 9, 1, 46, 40},
        {"odd_second_rounds_down", 1000000001, true, 2001, 9, 9, 1, 46, 40},
        {"leap_day", 951782400 + 86399, true, 2000, 2, 29, 23, 59, 58},
        {"dos_last_day", 4354819199L, true, 2107, 12, 31, 23, 59, 58},
        {"before_1980", 315532799, false, 0, 0, 0, 0, 0, 0},
        {"after_2107", 4354819200L, false, 0, 0, 0, 0, 0, 0},
        {"none", 0, false, 0, 0, 0, 0, 0, 0},
    };
    for (const DosTimeCase& c : cases) {
        uint16_t date = 1, time = 1;
        EXPECT_EQ(dos_time_of(c.seconds, date, time), c.fits) << c.name;
        if (!c.fits) {
            EXPECT_EQ(date, 0) << c.name;
            continue;
        }
        EXPECT_EQ(1980 + (date >> 9), c.year) << c.name;
        EXPECT_EQ((date >> 5) & 15, c.month) << c.name;
        EXPECT_EQ(date & 31, c.day) << c.name;
        EXPECT_EQ(time >> 11, c.hour) << c.name;
        EXPECT_EQ((time >> 5) & 63, c.minute) << c.name;
        EXPECT_EQ((time & 31) * 2, c.second) << c.name;
        EXPECT_EQ(seconds_of(date, time), c.seconds - c.seconds % 2) << c.name;
    }
    EXPECT_EQ(seconds_of(0, 0), 0);
}

}  // namespace
