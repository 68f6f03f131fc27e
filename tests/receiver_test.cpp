// Receiving a file from a scripted sender: the start-up exchange, the
// block loop, its errors and endings, the panel and the file on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "transfer/receiver.h"
#include "transfer_rig.h"

namespace {

using namespace rig;
using sim::ms;

std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Screen positions of the receive panel (corners 36,3 and 78,13).
constexpr int field_column = 52;   // panel column 17
constexpr int message_column = 38;  // panel column 3
constexpr int frame_edge_column = 77;

// A field runs to the frame's edge.
std::string up_to_frame(const sim::Sim& s, int column, int row) {
    return rtrim(s.text_at(column, row, frame_edge_column - column));
}
// Status line 2 to 6. A text too long for its field starts further left,
// over the end of its label: the field begins where the row stops reading
// as the label and the blanks after it.
std::string field(const sim::Sim& s, int line) {
    struct Label {
        int column;  // screen
        std::string text;
    };
    static const Label labels[] = {{45, "Mode -"}, {41, "Received -"}, {41, "Last NAK -"},
                                   {39, "Last Error -"}, {43, "Errors -"}};
    const Label& l = labels[line - 2];
    std::string lead = l.text + std::string(size_t(field_column - l.column) - l.text.size(), ' ');
    std::string row = s.text_at(l.column, line + 3, frame_edge_column - l.column);
    size_t start = 0;
    while (start < lead.size() && row[start] == lead[start]) ++start;
    return rtrim(row.substr(start));
}
// Line 8.
std::string message(const sim::Sim& s) { return up_to_frame(s, message_column, 11); }
bool on_screen(const sim::Sim& s, const std::string& text) { return s.screen().find(text) != std::string::npos; }

struct Receiver {
    sim::Sim s;
    ScriptedSender sender;
    Settings after;
    bool returned = false;

    sim::Peer& peer() { return s.peer(1); }

    void start(const std::string& name, bool attach_sender = true) {
        if (attach_sender) sender.attach(peer());
        s.start([this] {
            open_line();
            receive_file();
            after = ActiveSettings;
            returned = true;
            wait_ms(50);  // the last answer leaves the UART before the port closes
            close_port();
        });
        s.keys(name);
        s.enter();
    }
    // Until the text shows, then the few ms the bytes sent with it take.
    bool run_until_shown(const std::string& text, int64_t limit_ms = 600'000) {
        bool shown = s.run_until([&] { return on_screen(s, text); }, limit_ms);
        s.run_for_ms(5);
        return shown;
    }
    // A key ends the hold of a failed ending's report sooner.
    void dismiss() {
        s.key(' ');
        ASSERT_TRUE(s.run_until_exit(5'000));
    }
    // The bytes sent at once, then time for the receiver to answer.
    void deliver(const std::string& bytes, int64_t settle_ms = 50) {
        peer().send(bytes);
        s.run_until([&] { return peer().pending() == 0; }, 60'000);
        s.run_for_ms(settle_ms);
    }
    void expect_framing_restored() const {
        EXPECT_EQ(after.data_bits, user_data_bits);
        EXPECT_EQ(after.stop_bits, user_stop_bits);
        EXPECT_EQ(after.parity, user_parity);
    }
    // Nothing but what the test put there is left in the directory.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(s.dir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A byte that can stand among stray bytes between blocks without being
// taken for SOH, EOT or CAN, and that Ravelin sends plain.
bool stray_safe(uint8_t b) {
    return b != soh && b != eot && b != can && b != syn && b != dle && b != xon && b != 0x13;
}

// Block n's data, chosen so that the data and the checks are stray-safe:
// tests that reject a block at its header let the rest go by as stray bytes.
std::string block_data(int n) {
    for (unsigned salt = 0;; salt++) {
        std::string d = pattern(128, unsigned(n) * 1000 + salt);
        for (char& c : d)
            if (!stray_safe(uint8_t(c))) c = char(c ^ 0x40);
        uint16_t crc = crc_bitwise(d);
        if (stray_safe(uint8_t(crc >> 8)) && stray_safe(uint8_t(crc)) && stray_safe(checksum(d))) return d;
    }
}

// A receiver brought into the block loop by a sender that answers the
// protocol's request with `first`; the test then plays the rest.
struct Scripted {
    Receiver r;
    Proto proto;
    explicit Scripted(Proto p, const std::string& first) : proto(p) {
        uint8_t request = p == Proto::ravelin ? 0x57 : p == Proto::crc ? 'C' : nak;
        r.peer().on_byte = [request, first, this](sim::Peer& peer, uint8_t b, int64_t) {
            if (b == request && !answered) {
                answered = true;
                peer.send(first);
            }
        };
        r.start("out.bin", false);
        r.s.run_until([&] { return answered; }, 100'000);
        r.s.run_until([&] { return r.peer().pending() == 0; }, 10'000);
        r.s.run_for_ms(50);
        start_index = r.peer().sent.size();
    }
    bool answered = false;
    size_t start_index = 0;
    std::string answers() { return sent_hex(r.peer(), start_index); }
    std::string block(int n) const { return frame(proto, n, block_data(n)); }
    // A sender's EOT is answered once the line has been quiet after it.
    void finish() {
        r.deliver("\x04", 1100);
        r.deliver("\x04", 1100);
        ASSERT_TRUE(r.s.run_until_exit(60'000));
    }
};

// ---- successful receptions

struct CleanCase {
    const char* name;
    bool ravelin, crc, checksum;  // what the sender answers
    int blocks;
    const char* mode;   // status line 2 while it runs
    const char* requests;  // the start requests before the first block
};

class CleanReception : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanReception, FileArrivesWhole) {
    const CleanCase& c = GetParam();
    Receiver r;
    r.sender.data = pattern(size_t(c.blocks) * 128, 42);
    r.sender.knows_ravelin = c.ravelin;
    r.sender.knows_crc = c.crc;
    r.sender.knows_checksum = c.checksum;
    r.start("out.bin");
    ASSERT_TRUE(r.s.run_until([&] { return field(r.s, 2) == c.mode; }, 100'000));
    EXPECT_EQ(message(r.s), "Press ^X to quit");
    EXPECT_EQ(rtrim(r.s.text_at(45, 4, 32)), "File - OUT.BIN");
    ASSERT_TRUE(r.s.run_until_exit(900'000));
    EXPECT_TRUE(r.sender.done);
    EXPECT_EQ(r.s.file("OUT.BIN"), r.sender.data);
    EXPECT_EQ(r.files(), std::vector<std::string>{"OUT.BIN"});
    EXPECT_EQ(r.peer().sent_text().substr(0, std::string(c.requests).size()), c.requests);
    // Every block answered once, then NAK for the first EOT and ACK.
    std::string answers = r.peer().sent_text().substr(std::string(c.requests).size());
    std::string expected;
    for (int n = 1; n <= c.blocks; n++) {
        expected += char(ack);
        if (c.ravelin) expected += char(n & 3);
    }
    expected += std::string{char(nak), char(ack)};
    EXPECT_EQ(sim::Peer::hex(answers), sim::Peer::hex(expected));
    EXPECT_EQ(fixture::lead_of(r.s.row(25)), fixture::status_lead);
    EXPECT_EQ(rtrim(r.s.text_at(36, 3, 43)), "");  // panel closed
    r.expect_framing_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, CleanReception,
    ::testing::Values(
        CleanCase{"ravelin", true, true, true, 3, "Ravelin.", "\x57"},
        CleanCase{"crc_xmodem", false, true, true, 3, "CRC Xmodem.", "\x57\x57\x57" "C"},
        CleanCase{"checksum_xmodem", false, false, true, 3, "CSUM Xmodem.", "\x57\x57\x57" "CCC\x15"},
        // Sequence numbers wrap after 255, and Ravelin escapes the
        // sequence numbers and complements 0x10, 0x11, 0x13 and 0x16.
        CleanCase{"ravelin_wraps", true, true, true, 300, "Ravelin.", "\x57"},
        CleanCase{"crc_wraps", false, true, true, 258, "CRC Xmodem.", "\x57\x57\x57" "C"}),
    [](const ::testing::TestParamInfo<CleanCase>& i) { return std::string(i.param.name); });

TEST(Receiver, SlowStartRequestsOfASilentSenderThenTenTimeouts) {
    Receiver r;
    r.start("out.bin", false);
    ASSERT_TRUE(r.run_until_shown("Maximum errors exceeded.", 400'000));
    r.s.run_for_ms(3000);  // the CAN burst that tells the sender, and a quiet second
    const auto& sent = r.peer().sent;
    struct Expect {
        uint8_t byte;
        int64_t gap_ms;  // after the byte before
    };
    std::vector<Expect> expected = {{0x57, 0}, {0x57, 12288}, {0x57, 12288}, {'C', 12288}, {'C', 4096},
                                    {'C', 4096}, {nak, 4096}, {nak, 10240}, {nak, 10240}, {nak, 10240}};
    for (int i = 0; i < 10; i++) {
        expected.push_back({xon, i == 0 ? 10240 + 15360 : 15360});
        expected.push_back({nak, 1});
    }
    for (int i = 0; i < 6; i++) expected.push_back({can, 1});
    ASSERT_EQ(sent.size(), expected.size()) << sent_hex(r.peer());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].byte, expected[i].byte) << "byte " << i;
        if (i == 0) continue;
        int64_t gap = (sent[i].t_ns - sent[i - 1].t_ns) / ms;
        EXPECT_NEAR(double(gap), double(expected[i].gap_ms), 2.0) << "byte " << i;
    }
    EXPECT_EQ(field(r.s, 2), "CSUM Xmodem.");
    EXPECT_EQ(r.s.text_at(field_column, 7, 6), "     1");
    EXPECT_EQ(field(r.s, 5), "Timeout on start of packet.");
    EXPECT_EQ(r.s.text_at(field_column, 9, 3), " 10");
    EXPECT_EQ(message(r.s), "Maximum errors exceeded.");
    r.dismiss();
    EXPECT_TRUE(r.files().empty());
    EXPECT_EQ(r.peer().sent.size(), expected.size());  // nothing more was sent
    r.expect_framing_restored();
}

struct CancelCase {
    const char* name;
    uint8_t request;  // the sender answers this one with CAN
    const char* sent;
};

class CancelAtStart : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelAtStart, SlowEndsWithCancelReceived) {
    const CancelCase& c = GetParam();
    Receiver r;
    r.peer().on_byte = [&](sim::Peer& p, uint8_t b, int64_t) {
        if (b == c.request) p.send("\x18");
    };
    r.start("out.bin", false);
    ASSERT_TRUE(r.run_until_shown("Cancel received.", 200'000));
    EXPECT_EQ(field(r.s, 5), "Cancel received.");
    r.dismiss();
    EXPECT_EQ(sent_hex(r.peer()), sim::Peer::hex(c.sent));
    EXPECT_TRUE(r.files().empty());
    r.expect_framing_restored();
}

INSTANTIATE_TEST_SUITE_P(Receiver, CancelAtStart,
                         ::testing::Values(CancelCase{"ravelin_request", 0x57, "\x57"},
                                           CancelCase{"crc_request", 'C', "\x57\x57\x57" "C"},
                                           CancelCase{"nak_request", nak, "\x57\x57\x57" "CCC\x15"}),
                         [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

TEST(Receiver, EotEotWithoutABlockLeavesAnEmptyFile) {
    // A sender with an empty file answers every request with EOT; the
    // exchange drops them until its last try. That EOT is one EOT, not two
    // (it may be noise): its NAK draws the second.
    Receiver r;
    r.peer().on_byte = [](sim::Peer& p, uint8_t b, int64_t) {
        if (b == 'C' || b == nak) p.send("\x04");
    };
    r.start("empty.bin", false);
    ASSERT_TRUE(r.s.run_until_exit(200'000));
    EXPECT_EQ(sent_hex(r.peer()), "57 57 57 43 43 43 15 15 15 15 15 06");
    EXPECT_EQ(r.s.file("EMPTY.BIN"), "");
    EXPECT_EQ(r.files(), std::vector<std::string>{"EMPTY.BIN"});
}

// The last start request drew one 0x04 and then nothing: noise, or a byte
// of a block sent before the protocol was agreed. No file has come.
TEST(Receiver, SlowLoneEotAnsweringTheLastRequestIsNoFile) {
    Receiver r;
    int naks = 0;
    r.peer().on_byte = [&naks](sim::Peer& p, uint8_t b, int64_t) {
        if (b == nak && ++naks == 4) p.send("\x04");
    };
    r.start("none.bin", false);
    ASSERT_TRUE(r.run_until_shown("Maximum errors exceeded.", 400'000));
    EXPECT_EQ(sent_hex(r.peer()).find("06"), std::string::npos) << sent_hex(r.peer());
    r.dismiss();
    EXPECT_TRUE(r.files().empty());
}

TEST(Receiver, LoneEotThenSilenceCountsAsTheEnd) {
    Scripted t(Proto::crc, frame(Proto::crc, 1, block_data(1)));
    t.r.deliver("\x04", 1100);  // answered once the line has been quiet for a second
    EXPECT_EQ(field(t.r.s, 5), " First EOT received.");
    ASSERT_TRUE(t.r.s.run_until_exit(60'000));
    const auto& sent = t.r.peer().sent;
    ASSERT_EQ(t.answers(), "15 06");
    EXPECT_NEAR(double((sent[sent.size() - 1].t_ns - sent[sent.size() - 2].t_ns) / ms), 15360.0, 3.0);
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1));
}

// ---- batch writes

TEST(Receiver, SixtyFourBlocksAreWrittenByTheSixtyFourthBlock) {
    Receiver r;
    r.sender.data = pattern(64 * 128, 3);
    r.sender.knows_ravelin = false;
    r.start("out.bin");
    ASSERT_TRUE(r.s.run_until([&] { return r.sender.acked == 63; }, 200'000));
    r.s.run_for_ms(20);
    EXPECT_EQ(r.s.file("GANNET00.TMP").size(), 0u);
    ASSERT_TRUE(r.s.run_until([&] { return r.sender.acked == 64; }, 10'000));
    r.s.run_for_ms(1);
    EXPECT_EQ(r.s.file("GANNET00.TMP"), r.sender.data);
    // Exactly the room for the 64 records: a further write would be short.
    r.s.disk_faults().bytes_until_full = 0;
    ASSERT_TRUE(r.s.run_until_exit(60'000));
    EXPECT_EQ(r.s.file("OUT.BIN"), r.sender.data);
    EXPECT_EQ(r.files(), std::vector<std::string>{"OUT.BIN"});
}

struct DiskCase {
    const char* name;
    int blocks;
    int64_t room;           // bytes the disk takes
    const char* shown;      // on status line 8; "" for success
    bool sender_done;       // the sender had its final ACK
};

class DiskRoom : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskRoom, SlowWritesInBatchesOfSixtyFour) {
    const DiskCase& c = GetParam();
    Receiver r;
    r.s.put_file("OUT.BIN", "old contents");
    r.sender.data = pattern(size_t(c.blocks) * 128, 9);
    r.sender.knows_ravelin = false;
    r.s.disk_faults().bytes_until_full = c.room;
    r.start("out.bin");
    r.s.run_until([&] { return on_screen(r.s, "Exists."); }, 5'000);
    r.s.key('y');
    if (std::string(c.shown).empty()) {
        ASSERT_TRUE(r.s.run_until_exit(300'000));
        EXPECT_EQ(r.s.file("OUT.BIN"), r.sender.data);
    } else {
        ASSERT_TRUE(r.run_until_shown(c.shown, 300'000));
        EXPECT_EQ(message(r.s), c.shown);
        r.dismiss();
        EXPECT_EQ(r.s.file("OUT.BIN"), "old contents");
    }
    EXPECT_EQ(r.sender.done, c.sender_done);
    EXPECT_EQ(r.files(), std::vector<std::string>{"OUT.BIN"});
    r.expect_framing_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, DiskRoom,
    ::testing::Values(DiskCase{"sixty_five_blocks", 65, -1, "", true},
                      DiskCase{"final_write_short", 65, 64 * 128, "Disk write error at end of receive.", true},
                      DiskCase{"batch_write_short", 65, 64 * 128 - 1, "Disk write error", false},
                      DiskCase{"second_batch_short", 130, 128 * 128 - 128, "Disk write error", false}),
    [](const ::testing::TestParamInfo<DiskCase>& i) { return std::string(i.param.name); });

// ---- errors inside the block loop

// Block data with the bytes a fault hides behind: runs of EOT, SOH, a lone
// CAN and the four values Ravelin escapes, at the start, the middle and
// the end of the data.
std::string tricky_data(int n) {
    std::string d = pattern(128, unsigned(n) * 7 + 3);
    const std::string marks = "\x04\x04\x01\x04\x18\x10\x11\x13\x16\x04\x04\x04\x18\x18\x18\x04";
    for (size_t at : {size_t(0), size_t(60), 128 - marks.size()}) d.replace(at, marks.size(), marks);
    return d;
}
std::string tricky_frame(Proto p, int n) { return frame(p, n, tricky_data(n)); }

// The sender sends the last good block again because its ACK was lost: an
// Xmodem sender cannot go on until it hears an ACK for it, so the repeat is
// ACKed again and dropped. Ravelin keeps to its sequence answers: the
// repeat is out of sequence (no block was NAKed before, so none is skipped).
struct RepeatCase {
    const char* name;
    Proto proto;
    const char* answer;   // to the repeat
    const char* message;  // on line 5 after it
};

class RepeatOfLastBlock : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatOfLastBlock, IsAnsweredAndNotWrittenTwice) {
    const RepeatCase& c = GetParam();
    Scripted t(c.proto, tricky_frame(c.proto, 1));
    size_t before = t.r.peer().sent.size();
    t.r.deliver(tricky_frame(c.proto, 1));
    EXPECT_EQ(sent_hex(t.r.peer(), before), c.answer);
    EXPECT_EQ(field(t.r.s, 5), c.message);
    EXPECT_EQ(t.r.s.text_at(field_column, 6, 4), "   1");  // Received
    EXPECT_EQ(t.r.s.text_at(field_column, 9, 3), "  1");    // Errors
    before = t.r.peer().sent.size();
    t.r.deliver(tricky_frame(c.proto, 2));
    EXPECT_EQ(sent_hex(t.r.peer(), before), c.proto == Proto::ravelin ? "06 02" : "06");
    t.finish();
    EXPECT_EQ(t.r.s.file("OUT.BIN"), tricky_data(1) + tricky_data(2));
    EXPECT_EQ(t.r.files(), std::vector<std::string>{"OUT.BIN"});
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, RepeatOfLastBlock,
    ::testing::Values(RepeatCase{"crc", Proto::crc, "06", "Repeat of last block."},
                      RepeatCase{"checksum", Proto::checksum, "06", "Repeat of last block."},
                      RepeatCase{"ravelin", Proto::ravelin, "15 02", "Out of sequence."}),
    [](const ::testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

// A block rejected at its header, or skipped after a NAK, is not read: the
// rest of it goes by between blocks, and its runs of 0x04 and 0x18 must not
// be taken for the sender's EOT or cancel. In the cut cases the line goes dead right
// after a 0x04 of the rest: that must not pass for a lone EOT either.
struct RestCase {
    const char* name;
    Proto proto;
    bool skipped;  // else its complement is hit
    bool cut;      // the line dies after the first 0x04 0x04 of the rest
};

class RestOfARejectedBlock : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestOfARejectedBlock, SlowNeverEndsTheReception) {
    const RestCase& c = GetParam();
    Scripted t(c.proto, tricky_frame(c.proto, 1));
    std::string bad;
    if (c.skipped) {
        // Block 2 damaged draws a NAK; block 3 after it is skipped unread.
        std::string damaged = tricky_frame(c.proto, 2);
        damaged[damaged.size() / 2] ^= 0x20;
        t.r.deliver(damaged);
        bad = tricky_frame(c.proto, 3);
    } else {
        bad = tricky_frame(c.proto, 2);
        bad[c.proto == Proto::ravelin ? 3 : 2] ^= 0x01;  // the complement, plain on the line
    }
    if (c.cut) bad = bad.substr(0, bad.find("\x04\x04") + 2);
    size_t before = t.r.peer().sent.size();
    t.r.deliver(bad, 500);
    if (c.cut) {
        ASSERT_TRUE(t.r.run_until_shown("Maximum errors exceeded.", 400'000));
        EXPECT_EQ(sent_hex(t.r.peer(), before).find("06"), std::string::npos) << sent_hex(t.r.peer(), before);
        t.r.dismiss();
        EXPECT_TRUE(t.r.files().empty());
        return;
    }
    EXPECT_EQ(sent_hex(t.r.peer(), before).find("06"), std::string::npos) << sent_hex(t.r.peer(), before);
    t.r.deliver(tricky_frame(c.proto, 2));
    if (c.skipped) t.r.deliver(tricky_frame(c.proto, 3));
    t.finish();
    std::string want = tricky_data(1) + tricky_data(2) + (c.skipped ? tricky_data(3) : "");
    EXPECT_EQ(t.r.s.file("OUT.BIN"), want);
    EXPECT_EQ(t.r.files(), std::vector<std::string>{"OUT.BIN"});
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, RestOfARejectedBlock,
    ::testing::Values(RestCase{"ravelin_complement", Proto::ravelin, false, false},
                      RestCase{"ravelin_skipped", Proto::ravelin, true, false},
                      RestCase{"crc_complement", Proto::crc, false, false},
                      RestCase{"checksum_complement", Proto::checksum, false, false},
                      RestCase{"ravelin_complement_cut", Proto::ravelin, false, true},
                      RestCase{"ravelin_skipped_cut", Proto::ravelin, true, true},
                      RestCase{"crc_complement_cut", Proto::crc, false, true}),
    [](const ::testing::TestParamInfo<RestCase>& i) { return std::string(i.param.name); });

// Off a block boundary the sender's cancel is still heard: a run of CANs
// that the line goes quiet after, or that backspaces follow.
struct CancelAfterRejectCase {
    const char* name;
    const char* cancel;
};

class CancelAfterReject : public ::testing::TestWithParam<CancelAfterRejectCase> {};

TEST_P(CancelAfterReject, EndsTheReception) {
    Scripted t(Proto::ravelin, tricky_frame(Proto::ravelin, 1));
    std::string damaged = tricky_frame(Proto::ravelin, 2);
    damaged[3] ^= 0x01;  // the complement: the rest goes by between blocks
    t.r.deliver(damaged, 100);
    const int64_t from = t.r.s.now_ns();
    t.r.peer().send(GetParam().cancel);
    ASSERT_TRUE(t.r.run_until_shown("Cancel received.", 5'000));
    EXPECT_LE(t.r.s.now_ns() - from, 2'000 * ms);
    t.r.dismiss();
    EXPECT_TRUE(t.r.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Receiver, CancelAfterReject,
                         ::testing::Values(CancelAfterRejectCase{"cans_then_quiet", "\x18\x18\x18\x18\x18\x18"},
                                           CancelAfterRejectCase{"cans_then_backspaces",
                                                                 "\x18\x18\x18\x18\x18\x18\x18\x18\x08\x08\x08\x08"}),
                         [](const ::testing::TestParamInfo<CancelAfterRejectCase>& i) { return std::string(i.param.name); });

// At a block boundary nothing but a frame can follow a 0x04 at once, so a
// short quiet makes it the sender's EOT; after a rejected block the rest of
// it may still be coming, and the receiver waits a second's quiet.
TEST(Receiver, EotIsAnsweredSoonAtABlockBoundary) {
    for (bool after_reject : {false, true}) {
        Scripted t(Proto::crc, tricky_frame(Proto::crc, 1));
        if (after_reject) {
            std::string bad = tricky_frame(Proto::crc, 2);
            bad[2] ^= 0x01;  // the complement
            t.r.deliver(bad.substr(0, 3), 100);
        }
        const size_t before = t.r.peer().sent.size();
        t.r.peer().send("\x04");
        const int64_t eot_at = t.r.s.now_ns();
        ASSERT_TRUE(t.r.s.run_until([&] { return t.r.peer().sent.size() > before; }, 20'000)) << after_reject;
        const int64_t answer = t.r.peer().sent[before].t_ns - eot_at;
        if (after_reject) {
            // A 0x04 in the rest of a block rejected at its header is data:
            // nothing answers it but the time-out that follows the quiet.
            EXPECT_EQ(t.r.peer().sent[before].byte, xon);
            EXPECT_GE(answer, 15000 * ms);
        } else {
            EXPECT_EQ(t.r.peer().sent[before].byte, nak);
            EXPECT_LE(answer, 150 * ms);
        }
    }
}

// The sender lost count (a hit sequence byte made it take a block for
// acknowledged) and sends EOT while a block it has shown is missing: the
// EOT is refused with a NAK for that block, and the file still arrives.
struct EarlyEotCase {
    const char* name;
    Proto proto;
    const char* refusal;  // the answer to each EOT
};

class EarlyEot : public ::testing::TestWithParam<EarlyEotCase> {};

TEST_P(EarlyEot, IsRefusedWhileABlockIsMissing) {
    const EarlyEotCase& c = GetParam();
    Scripted t(c.proto, tricky_frame(c.proto, 1));
    std::string damaged = tricky_frame(c.proto, 2);
    damaged[damaged.size() / 2] ^= 0x20;
    t.r.deliver(damaged);  // CRC error: block 2 exists
    for (int i = 0; i < 2; i++) {
        size_t before = t.r.peer().sent.size();
        t.r.deliver("\x04", 1100);
        EXPECT_EQ(sent_hex(t.r.peer(), before), c.refusal) << "EOT " << i;
    }
    EXPECT_EQ(field(t.r.s, 5), "EOT before the last block.");
    t.r.deliver(tricky_frame(c.proto, 2));
    t.finish();
    EXPECT_EQ(t.r.s.file("OUT.BIN"), tricky_data(1) + tricky_data(2));
}

INSTANTIATE_TEST_SUITE_P(Receiver, EarlyEot,
                         ::testing::Values(EarlyEotCase{"ravelin", Proto::ravelin, "15 02"},
                                           EarlyEotCase{"crc", Proto::crc, "15"}),
                         [](const ::testing::TestParamInfo<EarlyEotCase>& i) { return std::string(i.param.name); });

// In Ravelin, after a NAK the next four blocks out of sequence (with a good
// complement) are ignored without an answer, good blocks between or not.
struct SkipStep {
    int block;            // 0 = block 1 again, good
    const char* answer;   // what the receiver sends to it
};
struct SkipCase {
    const char* name;
    std::vector<SkipStep> steps;  // after block 1 was rejected
};

class RavelinSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(RavelinSkip, IgnoresFourBlocksAfterANak) {
    const SkipCase& c = GetParam();
    std::string bad1 = frame(Proto::ravelin, 1, block_data(1));
    bad1[4] = bad1[4] == 'A' ? 'B' : 'A';  // the first data byte
    Scripted t(Proto::ravelin, bad1);
    EXPECT_EQ(field(t.r.s, 5), "CRC/Checksum error");
    EXPECT_EQ(sent_hex(t.r.peer(), 0), "57 15 01");
    for (const SkipStep& step : c.steps) {
        size_t before = t.r.peer().sent.size();
        t.r.deliver(step.block == 0 ? t.block(1) : t.block(step.block));
        EXPECT_EQ(sent_hex(t.r.peer(), before), step.answer) << "block " << step.block;
    }
    // The blocks seen exist: the EOT waits until they are all in.
    int highest = 1;
    for (const SkipStep& step : c.steps) highest = std::max(highest, step.block);
    std::string want = block_data(1);
    for (int n = 2; n <= highest; n++) {
        t.r.deliver(t.block(n));
        want += block_data(n);
    }
    t.finish();
    EXPECT_EQ(t.r.s.file("OUT.BIN"), want);
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, RavelinSkip,
    ::testing::Values(
        SkipCase{"four_ignored_fifth_rejected", {{3, ""}, {4, ""}, {5, ""}, {6, ""}, {7, "15 01"}, {0, "06 01"}}},
        SkipCase{"good_block_between", {{3, ""}, {0, "06 01"}, {4, ""}, {5, ""}, {6, ""}, {7, "15 02"}}},
        // The repeat of the last good block is ignored as well.
        SkipCase{"repeat_ignored", {{0, "06 01"}, {1, ""}}}),
    [](const ::testing::TestParamInfo<SkipCase>& i) { return std::string(i.param.name); });

TEST(Receiver, RavelinSohNotAfterSynStartsNoBlock) {
    Scripted t(Proto::ravelin, frame(Proto::ravelin, 1, block_data(1)));
    t.r.deliver(frame(Proto::ravelin, 2, block_data(2)).substr(1), 200);  // no SYN
    EXPECT_EQ(t.answers(), "");
    t.r.deliver(frame(Proto::ravelin, 2, block_data(2)));
    t.finish();
    EXPECT_EQ(t.answers(), "06 02 15 06");
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1) + block_data(2));
}

// A block failing its check whose last check byte is 0x01: that byte is
// the SOH of the block that follows.
struct SohCase {
    const char* name;
    Proto proto;
};

class OneDamagedBlock : public ::testing::TestWithParam<SohCase> {};

// A damaged block draws one NAK, whatever its bytes: a last check byte 0x01
// is not taken for the SOH of the next block, and an SOH in the rest of a
// block rejected at its header starts no second rejection. A sender that
// resends on every NAK sends it once more, and the two sides stay in step.
TEST_P(OneDamagedBlock, DrawsOneNak) {
    Proto p = GetParam().proto;
    // Data holding what looks like block 3's header and another's.
    std::string data = block_data(2);
    data.replace(20, 3, "\x01\x03\xFC");
    data.replace(60, 3, "\x01\x7F\x80");
    std::string bad_check = frame(p, 2, data);
    ASSERT_NE(uint8_t(bad_check.back()), 0x01);
    bad_check.back() = '\x01';
    std::string bad_header = frame(p, 2, data);
    bad_header[2] = char(bad_header[2] ^ 0x40);  // the complement
    for (const std::string& damaged : {bad_check, bad_header}) {
        Scripted t(p, frame(p, 1, block_data(1)));
        t.r.deliver(damaged, 500);
        EXPECT_EQ(t.answers(), "15");
        t.r.deliver(frame(p, 2, data));
        t.finish();
        EXPECT_EQ(t.answers(), "15 06 15 06");
        EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1) + data);
    }
}

// The rest of a block rejected at its header is shorter than the block's
// length (bytes were lost): the block sent again right behind it is read,
// not dropped with the rest, from its good header on.
TEST_P(OneDamagedBlock, AGoodHeaderOfTheWantedBlockEndsTheRest) {
    Proto p = GetParam().proto;
    std::string bad = frame(p, 2, block_data(2));
    bad[2] = char(bad[2] ^ 0x40);  // the complement
    Scripted t(p, frame(p, 1, block_data(1)));
    const int64_t sent_at = t.r.s.now_ns();
    t.r.deliver(bad.substr(0, 43) + frame(p, 2, block_data(2)), 300);
    EXPECT_EQ(t.answers(), "15 06");
    ASSERT_EQ(t.r.peer().sent.size(), t.start_index + 2);
    EXPECT_LT(t.r.peer().sent.back().t_ns - sent_at, 400 * ms) << "no wait for a quiet line";
    t.finish();
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1) + block_data(2));
}

INSTANTIATE_TEST_SUITE_P(Receiver, OneDamagedBlock,
                         ::testing::Values(SohCase{"checksum", Proto::checksum}, SohCase{"crc", Proto::crc}),
                         [](const ::testing::TestParamInfo<SohCase>& i) { return std::string(i.param.name); });

TEST(Receiver, SlowGapInsideABlockIsAShortBlock) {
    std::string full = frame(Proto::crc, 1, block_data(1));
    Scripted t(Proto::crc, full.substr(0, 60));
    ASSERT_TRUE(t.r.run_until_shown("Short block error.", 20'000));
    const auto& sent = t.r.peer().sent;
    ASSERT_EQ(t.answers(), "15");
    // 15 s after the 60th byte, which came 60 character times after the "C".
    EXPECT_NEAR(double((sent.back().t_ns - sent[sent.size() - 2].t_ns) / ms), 15360 + 62.5 + 1, 3.0);
    t.r.deliver(full);
    t.finish();
    EXPECT_EQ(t.answers(), "15 06 15 06");
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1));
}

TEST(Receiver, RawSynInsideARavelinBlockIsAShortBlock) {
    Scripted t(Proto::ravelin, frame(Proto::ravelin, 1, block_data(1)));
    std::string f2 = frame(Proto::ravelin, 2, block_data(2));
    t.r.deliver(f2.substr(0, 40) + '\x16', 100);
    EXPECT_EQ(field(t.r.s, 5), "Short block error.");
    EXPECT_EQ(t.answers(), "15 02");
    t.r.deliver(f2);
    t.finish();
    EXPECT_EQ(t.answers(), "15 02 06 02 15 06");
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1) + block_data(2));
}

TEST(Receiver, ComplementErrorNaksTheExpectedBlock) {
    std::string f = frame(Proto::ravelin, 1, block_data(1));
    f[3] ^= 0x01;  // complement of sequence 1 is 0xFE: plain on the line
    Scripted t(Proto::ravelin, f);
    EXPECT_EQ(field(t.r.s, 5), "Sequence complement error.");
    t.r.s.run_for_ms(1000);  // the rest of the frame goes by as stray bytes
    t.r.deliver(frame(Proto::ravelin, 1, block_data(1)));
    t.finish();
    EXPECT_EQ(t.answers(), "06 01 15 06");
    EXPECT_EQ(sent_hex(t.r.peer()).substr(0, 8), "57 15 01");
}

// ---- the user's ^X

struct CtrlXCase {
    const char* name;
    int64_t key_at_ms;   // after the program starts
    const char* before;  // requests sent before the CANs
};

class CtrlXAtStart : public ::testing::TestWithParam<CtrlXCase> {};

TEST_P(CtrlXAtStart, TakesEffectWithinASecondThenCanBursts) {
    const CtrlXCase& c = GetParam();
    Receiver r;
    int cans = 0;
    int64_t first_can_ns = 0;
    r.peer().on_byte = [&](sim::Peer& p, uint8_t b, int64_t t) {
        if (b != can) return;
        if (++cans == 1) first_can_ns = t;
        // Chatter after the first burst keeps the line busy once more.
        if (cans == 6) p.send_at(t + 1500 * ms, "z");
    };
    r.start("out.bin", false);
    r.s.run_for_ms(c.key_at_ms);
    const int64_t pressed_ns = r.s.now_ns();
    r.s.key(0x18);
    ASSERT_TRUE(r.run_until_shown("^X entered.", 100'000));
    ASSERT_TRUE(r.s.run_until_exit(100'000));
    std::string expected = sim::Peer::hex(std::string(c.before) + std::string(12, char(can)));
    EXPECT_EQ(sent_hex(r.peer()), expected);
    // The try in progress is cut short: the keyboard is looked at every second.
    EXPECT_LE(first_can_ns - pressed_ns, 1100 * ms);
    EXPECT_TRUE(r.files().empty());
    r.expect_framing_restored();
}

INSTANTIATE_TEST_SUITE_P(Receiver, CtrlXAtStart,
                         ::testing::Values(CtrlXCase{"ravelin_stage", 3000, "\x57"},
                                           CtrlXCase{"crc_stage", 38000, "\x57\x57\x57" "C"}),
                         [](const ::testing::TestParamInfo<CtrlXCase>& i) { return std::string(i.param.name); });

// ^X on a dead line, between blocks or inside a block that stalled, ends
// the reception within about a second, with CAN bursts and no file.
struct DeadLineCase {
    const char* name;
    Proto proto;
    size_t block_bytes;  // of block 2 sent before the line dies
};

class CtrlXOnADeadLine : public ::testing::TestWithParam<DeadLineCase> {};

TEST_P(CtrlXOnADeadLine, EndsWithinASecond) {
    const DeadLineCase& c = GetParam();
    Scripted t(c.proto, tricky_frame(c.proto, 1));
    t.r.deliver(tricky_frame(c.proto, 2).substr(0, c.block_bytes));
    t.r.s.run_for_ms(5000);
    size_t before = t.r.peer().sent.size();
    const int64_t pressed_ns = t.r.s.now_ns();
    t.r.s.key(0x18);
    ASSERT_TRUE(t.r.run_until_shown("^X entered.", 5'000));
    ASSERT_TRUE(t.r.s.run_until_exit(10'000));
    const auto& sent = t.r.peer().sent;
    ASSERT_EQ(sent_hex(t.r.peer(), before), sim::Peer::hex(std::string(6, char(can))));
    EXPECT_LE(sent[before].t_ns - pressed_ns, 1100 * ms);
    EXPECT_LE(t.r.s.now_ns() - pressed_ns, 4000 * ms);
    EXPECT_TRUE(t.r.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Receiver, CtrlXOnADeadLine,
                         ::testing::Values(DeadLineCase{"ravelin_between_blocks", Proto::ravelin, 0},
                                           DeadLineCase{"ravelin_stalled_block", Proto::ravelin, 70},
                                           DeadLineCase{"crc_between_blocks", Proto::crc, 0},
                                           DeadLineCase{"crc_stalled_block", Proto::crc, 70}),
                         [](const ::testing::TestParamInfo<DeadLineCase>& i) { return std::string(i.param.name); });

// ---- the name, the overwrite question and the file

TEST(Receiver, EmptyNameReturnsAtOnce) {
    Receiver r;
    r.start("");
    ASSERT_TRUE(r.s.run_until_exit(5'000));
    EXPECT_TRUE(r.returned);
    EXPECT_TRUE(r.peer().sent.empty());
    EXPECT_TRUE(r.files().empty());
    EXPECT_EQ(rtrim(r.s.row(25)), "");  // the status line was not redrawn
    EXPECT_EQ(rtrim(r.s.text_at(10, 10, 51)), "");
    r.expect_framing_restored();
}

TEST(Receiver, OverwriteQuestionNBringsThePromptBack) {
    Receiver r;
    r.s.put_file("OLD.BIN", "keep me");
    r.sender.data = pattern(128, 5);
    r.start("old.bin");
    ASSERT_TRUE(r.run_until_shown("Exists.", 5'000));
    EXPECT_EQ(rtrim(r.s.text_at(12, 11, 47)), "OLD.BIN Exists. OK to overwrite it(Y/N)?");
    EXPECT_EQ(r.s.char_at(59, 11), 0xBA);  // inside the frame
    r.s.key('x');
    r.s.run_for_ms(100);
    r.s.key('n');
    ASSERT_TRUE(r.run_until_shown("Enter filename or <cr> abort:", 5'000));
    EXPECT_FALSE(on_screen(r.s, "Exists."));
    EXPECT_TRUE(r.peer().sent.empty());
    r.s.keys("new.bin");
    r.s.enter();
    ASSERT_TRUE(r.s.run_until_exit(100'000));
    EXPECT_EQ(r.s.file("OLD.BIN"), "keep me");
    EXPECT_EQ(r.s.file("NEW.BIN"), r.sender.data);
}

TEST(Receiver, OverwrittenFileIsReplacedOnSuccess) {
    Receiver r;
    r.s.put_file("OLD.BIN", std::string(1000, 'o'));
    r.sender.data = pattern(2 * 128, 6);
    r.start("old.bin");
    ASSERT_TRUE(r.run_until_shown("Exists.", 5'000));
    r.s.key('Y');
    ASSERT_TRUE(r.s.run_until_exit(100'000));
    EXPECT_EQ(r.s.file("OLD.BIN"), r.sender.data);
    EXPECT_EQ(r.files(), std::vector<std::string>{"OLD.BIN"});
}

TEST(Receiver, OverwrittenFileSurvivesAFailedReception) {
    Receiver r;
    r.s.put_file("OLD.BIN", "precious");
    r.s.put_file("GANNET00.TMP", "not ours");
    int blocks = 0;
    r.peer().on_byte = [&](sim::Peer& p, uint8_t b, int64_t) {
        if (b == 0x57 && blocks == 0) p.send(frame(Proto::ravelin, ++blocks, block_data(1)));
        else if (b <= 3 && blocks == 1) p.send("\x18\x18");
    };
    r.start("old.bin", false);
    ASSERT_TRUE(r.run_until_shown("Exists.", 5'000));
    r.s.key('y');
    ASSERT_TRUE(r.run_until_shown("Cancel received.", 100'000));
    // The blocks went to a name of our own beside the target.
    EXPECT_EQ(r.s.file("GANNET00.TMP"), "not ours");
    r.dismiss();
    EXPECT_EQ(r.s.file("OLD.BIN"), "precious");
    EXPECT_EQ(r.s.file("GANNET00.TMP"), "not ours");
    EXPECT_EQ(r.files(), (std::vector<std::string>{"GANNET00.TMP", "OLD.BIN"}));
}

// Targets that could never take the file: refused before the first start
// request, the message held three seconds.
enum class Target { read_only_file, create_fails, directory, fifo, plain };

struct RefusedCase {
    const char* name;
    Target target;
    std::string typed;  // at the prompt
    std::vector<std::string> left;  // the directory afterwards
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, CannotOpenFileBeforeAnythingIsSent) {
    const RefusedCase& c = GetParam();
    Receiver r;
    r.s.put_file("RO.BIN", "read only");
    if (c.target == Target::read_only_file) r.s.disk_faults().read_only = {"RO.BIN"};
    if (c.target == Target::create_fails) r.s.disk_faults().fail_creates = 1;
    if (c.target == Target::directory) std::filesystem::create_directory(r.s.dir() / "DIR.BIN");
    if (c.target == Target::fifo) {
        ASSERT_EQ(::mkfifo((r.s.dir() / "FIFO.BIN").c_str(), 0644), 0);
    }
    r.start(c.typed);
    ASSERT_TRUE(r.run_until_shown("GANNET --- cannot open file.", 5'000));
    const int64_t shown_ms = r.s.now_ms();
    r.s.run_until([&] { return r.returned; }, 2'990);
    EXPECT_FALSE(r.returned);
    EXPECT_TRUE(on_screen(r.s, "GANNET --- cannot open file."));
    // Three seconds of 1 ms waits, and the keyboard polls between them.
    ASSERT_TRUE(r.s.run_until([&] { return r.returned; }, 400));
    EXPECT_LE(r.s.now_ms() - shown_ms, 3'350);
    EXPECT_FALSE(on_screen(r.s, "GANNET --- cannot open file."));
    ASSERT_TRUE(r.s.run_until_exit(1'000));
    EXPECT_TRUE(r.peer().sent.empty());
    EXPECT_EQ(r.s.file("RO.BIN"), "read only");
    EXPECT_EQ(r.files(), c.left);
    EXPECT_EQ(fixture::lead_of(r.s.row(25)), fixture::status_lead);
    r.expect_framing_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, Refused,
    ::testing::Values(RefusedCase{"read_only_target", Target::read_only_file, "ro.bin", {"RO.BIN"}},
                      RefusedCase{"create_fails", Target::create_fails, "new.bin", {"RO.BIN"}},
                      RefusedCase{"directory", Target::directory, "dir.bin", {"DIR.BIN", "RO.BIN"}},
                      RefusedCase{"fifo", Target::fifo, "fifo.bin", {"FIFO.BIN", "RO.BIN"}},
                      // The prompt takes 80 characters, a file handle binds 79.
                      RefusedCase{"eighty_characters", Target::plain, std::string(76, 'a') + ".bin", {"RO.BIN"}},
                      RefusedCase{"star", Target::plain, "*.bin", {"RO.BIN"}},
                      RefusedCase{"question_mark", Target::plain, "ro?.bin", {"RO.BIN"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST(Receiver, SlowStatusFieldsAreClearedBeforeTheyAreWritten) {
    // A long message, then a shorter one: nothing of the first is left and
    // the frame's edge is whole again.
    std::string f = frame(Proto::crc, 1, block_data(1));
    Scripted t(Proto::checksum, "");  // nothing: the first step is a time-out
    ASSERT_TRUE(t.r.run_until_shown("Timeout on start of packet.", 100'000));
    t.r.deliver(f.substr(0, 3) + std::string(10, 'x'));  // short block
    ASSERT_TRUE(t.r.run_until_shown("Short block error.", 30'000));
    EXPECT_EQ(field(t.r.s, 5), "Short block error.");
    for (int row = 4; row <= 12; row++) EXPECT_EQ(t.r.s.char_at(frame_edge_column, row), 0xBA) << row;
}

// A sender that cancels goes on sending CAN bursts until the line is quiet.
// The report stays up three seconds (a key ends that sooner and is not sent),
// and what still comes is dropped: none of it reaches the terminal.
constexpr int64_t burst_ms = 7;  // from the first of eight CANs to the last, at 9600 bit/s

struct FailedEndCase {
    const char* name;
    std::vector<int64_t> late_bursts_ms;  // after the burst that cancelled
    int64_t key_ms;                       // -1: no key
    int64_t closed_from_ms, closed_by_ms;  // when the panel goes
};

class FailedEnd : public ::testing::TestWithParam<FailedEndCase> {};

TEST_P(FailedEnd, HoldsTheReportAndDrainsTheSender) {
    const FailedEndCase& c = GetParam();
    const std::string burst(8, char(can));
    sim::Sim s;
    s.start();
    s.run_for_ms(2000);
    int64_t cancelled_ns = -1;
    s.peer(3).on_byte = [&](sim::Peer& p, uint8_t b, int64_t t) {
        if (b != 0x57 || cancelled_ns >= 0) return;
        cancelled_ns = t;
        p.send(burst);
        for (int64_t late : c.late_bursts_ms) p.send_at(t + late * ms, burst);
    };
    s.ext(sim::Sim::scan_pgdn);
    ASSERT_TRUE(s.run_until([&] { return on_screen(s, "Enter filename or <cr> abort:"); }, 5'000));
    s.keys("in.bin");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return on_screen(s, "Cancel received."); }, 5'000));
    const int64_t shown_ms = s.now_ms();
    const size_t sent_before = s.peer(3).sent.size();
    if (c.key_ms >= 0) {
        s.run_for_ms(c.key_ms);
        s.key('q');
    }
    ASSERT_TRUE(s.run_until([&] { return !on_screen(s, "Cancel received."); }, 12'000));
    EXPECT_GE(s.now_ms() - shown_ms, c.closed_from_ms);
    EXPECT_LE(s.now_ms() - shown_ms, c.closed_by_ms);
    s.run_for_ms(3000);
    for (int row = 1; row <= 24; row++) EXPECT_EQ(s.row(row).find('\x18'), std::string::npos) << row;
    EXPECT_EQ(s.peer(3).sent.size(), sent_before);  // the key went nowhere
    EXPECT_FALSE(s.file_present("IN.BIN"));
    s.keys("z");
    ASSERT_TRUE(s.run_until([&] { return s.peer(3).sent.size() == sent_before + 1; }, 1'000));
    EXPECT_EQ(s.peer(3).sent.back().byte, 'z');
}

INSTANTIATE_TEST_SUITE_P(
    Receiver, FailedEnd,
    ::testing::Values(
        // Three seconds of 1 ms waits, and the keyboard polls between them.
        FailedEndCase{"held_three_seconds", {}, -1, 3000, 3350},
        // A quiet second after the burst's last CAN.
        FailedEndCase{"key_ends_the_hold", {}, 300, burst_ms + 1024, burst_ms + 1045},
        // Bursts a second apart, the last after the hold: the panel waits
        // for a quiet second after it.
        FailedEndCase{"late_bursts_drained", {1000, 2000, 3000, 4000}, -1, 4000 + burst_ms + 1024,
                      4000 + burst_ms + 1045}),
    [](const ::testing::TestParamInfo<FailedEndCase>& i) { return std::string(i.param.name); });

TEST(Receiver, PgDnInTheTerminalReceivesAFile) {
    sim::Sim s;
    ScriptedSender sender;
    sender.data = pattern(5 * 128, 11);
    sender.knows_ravelin = false;
    s.start();
    s.run_for_ms(2000);
    sender.attach(s.peer(3));  // after the modem string, whose "C" is no request
    s.ext(sim::Sim::scan_pgdn);
    ASSERT_TRUE(s.run_until([&] { return on_screen(s, "Enter filename or <cr> abort:"); }, 5'000));
    s.keys("pgdn.bin");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return sender.done; }, 120'000));
    s.run_for_ms(500);
    EXPECT_EQ(s.file("PGDN.BIN"), sender.data);
    EXPECT_EQ(fixture::lead_of(s.row(25)), fixture::status_lead);
    s.alt('x');
    s.keys("y");
    EXPECT_TRUE(s.run_until_exit(10'000));
}

}  // namespace

namespace {

// A stall held block 3 back from right behind its SYN until the receiver
// timed out. Its rest, SOH on, is then data: a 0x04 and CAN pairs in it
// end nothing, and the copy the NAK asked for is taken.
TEST(RavelinReception, ARestCutOffItsSynIsData) {
    const Proto p = Proto::ravelin;
    std::string data = block_data(3);
    data.replace(10, 7, "\x04\x18\x18\x18\x18\x18\x55");
    data.replace(40, 2, "\x18\x18");
    Scripted t(p, frame(p, 1, block_data(1)) + frame(p, 2, block_data(2)));
    const std::string third = frame(p, 3, data);
    t.r.deliver(third.substr(0, 1), 16'000);
    EXPECT_EQ(t.answers(), "11 15 03") << "the time-out's NAK";
    t.r.deliver(third.substr(1) + third + frame(p, 4, block_data(4)));
    t.finish();
    EXPECT_EQ(t.r.s.file("OUT.BIN"), block_data(1) + block_data(2) + data + block_data(4));
}

}  // namespace

namespace {

// A switch after the name starts at that protocol's stage at once, for a
// sender that is already waiting; the panel's edge tells them. Without
// one the exchange begins with Ravelin as always.
TEST(Receiver, ASwitchAfterTheNameStartsAtItsProtocol) {
    struct Case {
        const char* typed;
        bool crc;  // the sender's protocol; else checksum
        const char* first_request;
        int64_t started_by_ms;
    };
    const Case cases[] = {
        {"out.bin /c", true, "43", 500},
        {"out.bin /x", false, "15", 500},
        {"out.bin  /X", false, "15", 500},
        {"out.bin", true, "57", 40'000},
    };
    for (const Case& c : cases) {
        Receiver r;
        r.sender.data = pattern(3 * 128, 7);
        r.sender.knows_ravelin = false;
        r.sender.knows_crc = c.crc;
        r.sender.knows_checksum = !c.crc;
        r.start(c.typed);
        ASSERT_TRUE(r.s.run_until([&] { return r.sender.started; }, 60'000)) << c.typed;
        EXPECT_LE(r.s.now_ms(), c.started_by_ms + 2'000) << c.typed;
        EXPECT_EQ(sent_hex(r.peer()).substr(0, std::string(c.first_request).size()), c.first_request) << c.typed;
        ASSERT_TRUE(r.s.run_until([&] { return r.returned; }, 120'000)) << c.typed;
        EXPECT_EQ(r.files(), std::vector<std::string>{"OUT.BIN"}) << c.typed;
        EXPECT_EQ(r.s.file("OUT.BIN"), r.sender.data) << c.typed;
    }
}

}  // namespace
