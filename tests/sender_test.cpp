// Sending files through the whole program: PgUp, the name, a scripted
// receiver on COM3, and what the line, the panel and the disk show.
#include <gtest/gtest.h>

#include "sender_fixture.h"

using namespace sendtest;
using Proto = ScriptedReceiver::Proto;

namespace {

const char* proto_name(Proto p) {
    return p == Proto::checksum ? "checksum" : p == Proto::crc ? "CRC" : "Ravelin";
}

// Boots, puts the file, starts the send and answers with the request.
struct SendRun {
    sim::Sim s;
    ScriptedReceiver rx;
    size_t mark = 0;

    explicit SendRun(Proto p) : rx(p) {}
    // Without pacing bytes cross the line at once: for tests of what is
    // sent rather than when.
    SendRun(Proto p, bool paced) : rx(p) { s.peer(3).pace = paced; }

    sim::Peer& line() { return s.peer(3); }

    void begin(std::string_view name, std::string_view data, bool request = true) {
        s.put_file(name, data);
        boot(s);
        mark = line().sent.size();
        rx.attach(line());
        ASSERT_TRUE(begin_send(s, name));
        if (request) line().send(std::string(1, request_for(rx.proto)));
    }
    // Runs until the panel is gone and the status line is back.
    bool finish(int64_t limit_ms = 600'000) {
        return s.run_until([&] { return panel_text(s, 10, 2, 7) != "File - "; }, limit_ms);
    }
    std::string sent() { return s.peer(3).sent_since(mark); }
    int count(uint8_t b) {
        std::string t = sent();
        return int(std::count(t.begin(), t.end(), char(b)));
    }
    // Watches a cell at every delivery point and keeps each new text.
    std::vector<std::string> watch(std::function<std::string()> cell, std::function<bool()> until,
                                   int64_t limit_ms = 600'000) {
        std::vector<std::string> seen;
        s.run_until([&] {
            std::string t = cell();
            if (seen.empty() || seen.back() != t) seen.push_back(t);
            return until();
        }, limit_ms);
        return seen;
    }
};

// ---- whole files -----------------------------------------------------------

struct SizeCase {
    size_t bytes;
    int blocks;
    const char* estimate;  // at 9600 bit/s
};

const SizeCase size_cases[] = {
    {0, 0, "  0.00"},     {128, 1, "  0.00"},   {129, 2, "  0.00"},
    {256, 2, "  0.00"},   {64 * 128, 64, "  0.15"}, {64 * 128 + 1, 65, "  0.15"},
};

// The estimate follows the line's rate, the fast ones too: 1000 blocks
// (about 22 minutes at 1 bit/s for each block) at each rate from 9600 up.
TEST(SendFile, EstimateAtTheFastRates) {
    struct Case {
        const char* rate;
        const char* estimate;
    };
    const Case cases[] = {
        {"9600", "  2.33"}, {"19200", "  1.16"}, {"38400", "  0.58"}, {"57600", "  0.39"}, {"115200", "  0.19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        sim::Sim s;
        s.command_tail(std::string("/RATE:") + c.rate);
        s.put_file("BIG.BIN", pattern(1000 * 128));
        boot(s);
        ASSERT_TRUE(begin_send(s, "BIG.BIN"));
        ASSERT_TRUE(s.run_until([&] { return panel_text(s, 17, 4, 6) != std::string(6, ' '); }, 10'000));
        EXPECT_EQ(panel_text(s, 17, 4, 6), c.estimate);
        EXPECT_EQ(panel_text(s, 17, 5, 4), "1000");
    }
}

TEST(SendFile, SlowWholeFilesInEachProtocol) {
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin})
        for (const SizeCase& c : size_cases) {
            std::string what = std::string(proto_name(p)) + " " + std::to_string(c.bytes) + " bytes";
            SendRun r(p, false);
            const std::string data = pattern(c.bytes, int(c.bytes));
            r.begin("DATA.BIN", data);
            ASSERT_TRUE(r.s.run_until([&] { return !field(r.s, 2).empty(); }, 10'000)) << what;
            EXPECT_EQ(field(r.s, 2), p == Proto::checksum ? "Checksum Xmodem Send."
                                     : p == Proto::crc    ? "CRC Xmodem Send."
                                                          : "Ravelin Send.") << what;
            EXPECT_EQ(panel_text(r.s, 17, 4, 6), c.estimate) << what;
            EXPECT_EQ(trimmed(panel_text(r.s, 17, 5, 6)), (c.blocks < 10 ? "   " : "  ") + std::to_string(c.blocks))
                << what;
            EXPECT_EQ(trimmed(panel_text(r.s, 3, 13, 30)), "Press ^X to abort transfer.") << what;
            // The first EOT's NAK is the receiver's rule, not an error.
            std::vector<std::string> errors =
                r.watch([&] { return field(r.s, 10); }, [&] { return panel_text(r.s, 10, 2, 7) != "File - "; });
            ASSERT_NE(panel_text(r.s, 10, 2, 7), "File - ") << what;
            errors.pop_back();  // the screen under the closed panel
            for (const std::string& e : errors) EXPECT_TRUE(e.find_first_of("123456789") == std::string::npos) << what << ": " << e;
            EXPECT_EQ(r.rx.file, padded(data)) << what;
            EXPECT_EQ(int(r.rx.frames.size()), c.blocks) << what << ": no block twice";
            EXPECT_EQ(r.rx.eot_ns.size(), 2u) << what;
            EXPECT_EQ(r.sent().back(), char(eot)) << what << ": no CAN after the end";
            EXPECT_EQ(fixture::lead_of(r.s.row(25)), fixture::status_lead) << what;
            EXPECT_FALSE(r.s.exited()) << what;
        }
}

// The last block's tail is the pad byte, not what DiskBuffer held from an
// earlier batch or an earlier transfer.
TEST(SendFile, TailOfTheLastBlockIsPaddedEvenAfterAnotherTransfer) {
    SendRun r(Proto::crc);
    r.s.put_file("BIG.BIN", std::string(200, '\xEE'));
    r.s.put_file("TINY.BIN", "hello");
    boot(r.s);
    for (const char* name : {"BIG.BIN", "TINY.BIN"}) {
        r.rx = ScriptedReceiver(Proto::crc);
        r.rx.attach(r.line());
        ASSERT_TRUE(begin_send(r.s, name));
        r.line().send("C");
        ASSERT_TRUE(r.finish()) << name;
    }
    EXPECT_EQ(r.rx.file, padded("hello"));
}

// ---- the name prompt -------------------------------------------------------

TEST(SendFile, UnknownNameIsShownInThePromptAndAskedAgain) {
    SendRun r(Proto::crc);
    r.s.put_file("REAL.BIN", "abc");
    boot(r.s);
    r.mark = r.line().sent.size();
    r.s.ext(sim::Sim::scan_pgup);
    r.s.keys("nope.bin");
    r.s.enter();
    ASSERT_TRUE(r.s.run_until([&] { return r.s.text_at(12, 11, 21) == "Could not open file: "; }, 5000));
    EXPECT_EQ(trimmed(r.s.text_at(12, 11, 47)), "Could not open file: NOPE.BIN");
    EXPECT_EQ(r.s.text_at(13, 12, 38), "(Spelling or drive designation wrong?)");
    EXPECT_EQ(r.s.char_at(10, 12), 0xC8);
    r.s.run_for_ms(3000);
    EXPECT_EQ(trimmed(r.s.text_at(12, 11, 47)), "Could not open file: NOPE.BIN") << "stays until a key";
    r.s.keys("real.bin");
    ASSERT_TRUE(r.s.run_until([&] { return r.s.text_at(12, 11, 8) == "Enter fi"; }, 5000));
    EXPECT_EQ(r.s.text_at(11, 12, 48), std::string(48, '\xCD')) << "bottom edge back";
    r.s.enter();
    r.rx.attach(r.line());
    ASSERT_TRUE(r.s.run_until([&] { return panel_text(r.s, 10, 2, 15) == "File - REAL.BIN"; }, 5000));
    r.line().send("C");
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.file, padded("abc"));
}

TEST(SendFile, EmptyNameReturnsAtOnce) {
    SendRun r(Proto::crc);
    boot(r.s);
    r.mark = r.line().sent.size();
    r.s.ext(sim::Sim::scan_pgup);
    ASSERT_TRUE(r.s.run_until([&] { return r.s.text_at(12, 11, 8) == "Enter fi"; }, 5000));
    r.s.enter();
    ASSERT_TRUE(r.s.run_until([&] { return r.s.text_at(12, 11, 8) != "Enter fi"; }, 5000));
    r.s.run_for_ms(3000);
    EXPECT_EQ(r.sent(), "");
    EXPECT_EQ(trimmed(r.s.text_at(10, 10, 51)), "");
    EXPECT_EQ(r.s.text_at(46, 4, 7), "       ") << "no status panel";
}

// Its last batch would end past block 32767.
TEST(SendFile, FileOfMoreThan32704BlocksIsRefusedBeforeTheStart) {
    SendRun r(Proto::crc);
    r.begin("HUGE.BIN", std::string(32704 * 128 + 1, 'x'), false);
    ASSERT_TRUE(r.s.run_until([&] { return !field(r.s, 11).empty(); }, 5000));
    EXPECT_EQ(field(r.s, 11), "Too large: >32704 blocks.");
    EXPECT_EQ(trimmed(panel_text(r.s, 17, 5, 10)), "") << "no block count";
    r.line().send("C");
    r.s.run_for_ms(2500);
    EXPECT_EQ(field(r.s, 11), "Too large: >32704 blocks.") << "stays a moment";
    ASSERT_TRUE(r.finish(5000));
    r.s.run_for_ms(2000);
    EXPECT_EQ(r.sent(), "") << "nothing on the line";
    EXPECT_FALSE(r.s.exited());
}

// The largest file that is sent: its last batch ends at block 32767.
TEST(SendFile, SlowFileOfExactly32704BlocksIsSentWhole) {
    SendRun r(Proto::crc, false);
    const std::string data = pattern(32704 * 128, 4);
    r.begin("EDGE.BIN", data);
    ASSERT_TRUE(r.s.run_until([&] { return !trimmed(panel_text(r.s, 17, 5, 10)).empty(); }, 10'000));
    EXPECT_EQ(trimmed(panel_text(r.s, 17, 5, 10)), "32704");
    ASSERT_TRUE(r.finish(3'600'000));
    EXPECT_EQ(r.rx.frames.size(), 32704u);
    EXPECT_EQ(r.rx.frames.back().seq, 32704 & 0xFF);
    EXPECT_TRUE(r.rx.file == data) << "the file differs";
    EXPECT_EQ(r.rx.eot_ns.size(), 2u);
}

// ---- the start request -------------------------------------------------------

TEST(SendFile, TenBytesOfNoiseThenCStartCrcXmodem) {
    SendRun r(Proto::crc);
    r.begin("A.BIN", pattern(300), false);
    r.line().send("0123456789C");
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.file, padded(pattern(300)));
}

TEST(SendFile, ElevenBytesOfNoiseCannotStart) {
    SendRun r(Proto::crc);
    r.begin("A.BIN", pattern(300), false);
    r.line().send("0123456789A");
    // Too long for its field: it moves left over the label's dash, not over the frame.
    bool seen = r.s.run_until([&] { return panel_text(r.s, 8, 11, 34) == "Errors Could not start: cancelled."; }, 20'000);
    EXPECT_TRUE(seen);
    EXPECT_NE(panel_text(r.s, 42, 11, 1), " ");
    EXPECT_EQ(panel_text(r.s, 42, 11, 1), panel_text(r.s, 42, 10, 1));
    ASSERT_TRUE(r.finish());
    r.line().send("C");
    r.s.run_for_ms(3000);
    EXPECT_EQ(r.sent(), "") << "no CAN, no block";
}

TEST(SendFile, CanCanBeforeTheRequestCancels) {
    SendRun r(Proto::crc);
    r.begin("A.BIN", pattern(300), false);
    r.line().send(bytes({can, can}));
    EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Send Canceled..."; }, 10'000));
    ASSERT_TRUE(r.finish());
    std::string t = r.sent();
    EXPECT_EQ(t, std::string(6, char(can)));
}

TEST(SendFile, CanThenCSendsOneBlockAndCancels) {
    SendRun r(Proto::crc);
    r.begin("A.BIN", pattern(300), false);
    r.line().send(bytes({can}) + "C");
    EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Send Canceled..."; }, 10'000));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.seqs(), std::vector<int>{1});
    std::string t = r.sent();
    EXPECT_EQ(t.substr(133), std::string(6, char(can)));
}

// Requests that pile up while the name is typed read as NAKs after block 1.
// A receiver that NAKs a repeated block, as this program's own does: the
// queued requests must not make block 1 go again.
TEST(SendFile, QueuedRequestsAreDroppedOnceTheProtocolIsChosen) {
    SendRun r(Proto::checksum, false);
    r.begin("A.BIN", pattern(300), false);
    r.line().send(bytes({nak, nak, nak}));
    for (int i = 1; i < 3; ++i) r.rx.frame_reply[i] = {bytes({ack})};
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(r.rx.file, padded(pattern(300)));
}

// More than ten NAKs in a row: the receiver must not take an EOT as the end
// of a whole file.
TEST(SendFile, ElevenNaksCancelInsteadOfEndingTheFile) {
    SendRun r(Proto::crc, false);
    for (int i = 0; i < 11; ++i) r.rx.frame_reply[i] = {bytes({nak})};
    r.begin("A.BIN", pattern(5 * 128));
    ASSERT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Too many errors."; }, 60'000));
    ASSERT_TRUE(r.finish());
    EXPECT_GE(r.rx.frames.size(), 11u);
    EXPECT_EQ(r.count(eot), 0) << "no EOT";
    EXPECT_GE(r.count(can), 6) << "CAN bursts";
}

// Alt-O's scan code is 0x18: it must not read as ^X.
TEST(SendFile, AnExtendedKeyDuringASendIsNotCtrlX) {
    SendRun r(Proto::crc);
    r.begin("A.BIN", pattern(20 * 128));
    ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 2; }, 10'000));
    r.s.alt('o');
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.file, padded(pattern(20 * 128)));
    EXPECT_EQ(r.rx.eot_ns.size(), 2u) << "the file ended normally";
    const size_t after = r.line().sent.size();
    r.s.run_for_ms(500);
    EXPECT_EQ(r.line().sent.size(), after) << "nor does its scan code reach the line afterwards";
}

// The receiver was started first and went on through its protocols while
// the user typed the name: the newest request waiting chooses.
TEST(SendFile, NewestQueuedStartRequestChoosesTheProtocol) {
    struct Case {
        const char* queued;
        Proto proto;
    };
    const Case cases[] = {
        {"\x57\x57\x57" "C", Proto::crc},
        {"\x57\x57\x57" "CCC\x15", Proto::checksum},
        {"CC\x15\x15", Proto::checksum},
        {"\x57\x57", Proto::ravelin},
    };
    for (const Case& c : cases) {
        SendRun r(c.proto);
        const std::string data = pattern(3 * 128 + 1, 5);
        r.s.put_file("Q.BIN", data);
        boot(r.s);
        r.mark = r.line().sent.size();
        r.rx.attach(r.line());
        r.s.ext(sim::Sim::scan_pgup);
        ASSERT_TRUE(r.s.run_until([&] { return r.s.text_at(12, 11, 8) == "Enter fi"; }, 5000));
        r.line().send(c.queued);  // into the ring while the name is typed
        r.s.run_for_ms(500);
        r.s.keys("Q.BIN");
        r.s.enter();
        ASSERT_TRUE(r.s.run_until([&] { return !field(r.s, 2).empty(); }, 10'000)) << c.queued;
        EXPECT_EQ(field(r.s, 2), c.proto == Proto::checksum ? "Checksum Xmodem Send."
                                 : c.proto == Proto::crc    ? "CRC Xmodem Send."
                                                            : "Ravelin Send.") << sim::Peer::hex(c.queued);
        ASSERT_TRUE(r.finish()) << sim::Peer::hex(c.queued);
        EXPECT_EQ(r.rx.file, padded(data)) << sim::Peer::hex(c.queued);
        EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 3, 4})) << sim::Peer::hex(c.queued);
    }
}

// A receiver waits in quiet for the answer to its request: a request with
// other bytes right behind it is line noise, and the next request alone
// chooses the protocol.
TEST(SendFile, ARequestWithBytesBehindItIsNoise) {
    struct Case {
        const char* noise;
        char request;
        Proto proto;
    };
    const Case cases[] = {
        {"C\x9A\x33", 0x57, Proto::ravelin},
        {"\x11" "C\x57\xE0", char(nak), Proto::checksum},
    };
    for (const Case& c : cases) {
        SendRun r(c.proto);
        const std::string data = pattern(2 * 128, 6);
        r.begin("N.BIN", data, false);
        r.line().send(c.noise);
        r.s.run_for_ms(2000);
        EXPECT_TRUE(field(r.s, 2).empty()) << sim::Peer::hex(c.noise);
        r.line().send(std::string(1, c.request));
        ASSERT_TRUE(r.finish()) << sim::Peer::hex(c.noise);
        EXPECT_EQ(r.rx.file, data) << sim::Peer::hex(c.noise);
        EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2})) << sim::Peer::hex(c.noise);
    }
}

// A CRC receiver that got no good first block asks again with "C": that
// is a NAK of block 1, once it comes a second after the block and the line
// goes quiet after it; sooner it is a request left over from before the
// block, and so are those a stall held back with the block's ACK behind them.
TEST(SendFile, CrcRequestAfterBlockOneAsksForItAgain) {
    struct Case {
        const char* name;
        bool damaged;
        const char* reply;  // to block 1, after reply_ms
        int64_t reply_ms;
        std::vector<int> seqs;
    };
    const Case cases[] = {
        {"asked again", true, "C", 3000, {1, 1, 2}},
        {"left over", false, "C\x06", 200, {1, 2}},
        {"held back with the ACK", false, "C\x06", 3000, {1, 2}},
        {"two held back with the ACK", false, "CC\x06", 3000, {1, 2}},
    };
    for (const Case& c : cases) {
        SendRun r(Proto::crc);
        if (c.damaged) r.rx.reject.insert(0);
        r.rx.frame_reply[0] = {c.reply, c.reply_ms};
        const std::string data = pattern(2 * 128, 2);
        r.begin("C.BIN", data);
        ASSERT_TRUE(r.finish()) << c.name;
        EXPECT_EQ(r.rx.seqs(), c.seqs) << c.name;
        EXPECT_EQ(r.rx.file, data) << c.name;
        if (c.damaged) {
            // The quiet looked for after the request is a block's time.
            EXPECT_LE(r.rx.frames[1].start_ns - r.rx.frames[0].end_ns, 3200 * sim::ms) << c.name;
        }
    }
}

TEST(SendFile, QueuedChecksumRequestsDoNotTakeTheSenderBeforeBlockOne) {
    SendRun r(Proto::checksum);
    r.begin("A.BIN", pattern(300), false);
    r.line().send(bytes({nak, nak, nak, nak}));
    ASSERT_TRUE(r.finish());
    EXPECT_FALSE(r.s.exited());
    EXPECT_EQ(r.rx.file, padded(pattern(300)));
}

// ---- the Ravelin window ------------------------------------------------------

TEST(SendFile, FifthRavelinBlockWaitsForTheFirstAck) {
    SendRun r(Proto::ravelin);
    // Frames 1 to 3 get no answer; after frame 4 ACK 1 comes half a second late.
    for (int i = 0; i < 3; ++i) r.rx.frame_reply[i] = {};
    r.rx.frame_reply[3] = {bytes({ack, 1}), 500};
    r.begin("W.BIN", pattern(6 * 128));
    auto window = [&] { return field(r.s, 9); };
    auto seen = r.watch(window, [&] { return r.rx.frames.size() == 4; });
    ASSERT_EQ(r.rx.frames.size(), 4u);
    const int64_t fourth_end = r.rx.frames[3].end_ns;
    auto later = r.watch(window, [&] { return r.rx.frames.size() == 5; });
    seen.insert(seen.end(), later.begin() + 1, later.end());
    ASSERT_TRUE(r.finish());
    auto rest = r.watch(window, [] { return true; });
    // The fifth SYN goes out only after the ACK's sequence byte arrived.
    EXPECT_GE(r.rx.frames[4].start_ns - fourth_end, 500 * sim::ms);
    // Soon: the pass of the window wait ends once the line has been quiet
    // for two characters behind the byte that opens it.
    EXPECT_LE(r.rx.frames[4].start_ns - fourth_end, 510 * sim::ms);
    if (!seen.empty() && seen.front() == "0") seen.erase(seen.begin());
    std::vector<std::string> want = {"4", "4 Closed.", "4"};
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), want);
    EXPECT_EQ(r.rx.file, padded(pattern(6 * 128)));
    EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The ACK that opens the Xmodem window is followed by the next block as
// soon as the line has been quiet behind it for two characters, not after
// the rest of a 50 ms pass of the window wait.
TEST(SendFile, NextXmodemBlockFollowsTheAckAtOnce) {
    SendRun r(Proto::crc);
    r.rx.frame_reply[0] = {bytes({ack}), 300};
    r.begin("N.BIN", pattern(3 * 128));
    ASSERT_TRUE(r.finish());
    ASSERT_EQ(r.rx.frames.size(), 3u);
    const int64_t ack_sent = r.rx.frames[0].end_ns + 300 * sim::ms;
    const int64_t gap = r.rx.frames[1].start_ns - ack_sent;
    // The ACK's own character time, then two characters' quiet at 9 600 bit/s.
    EXPECT_GE(gap, 3 * sim::ms);
    EXPECT_LE(gap, 9 * sim::ms);
    EXPECT_EQ(r.rx.file, padded(pattern(3 * 128)));
}

TEST(SendFile, RavelinWindowRowThroughTheClose) {
    SendRun r(Proto::ravelin);
    r.rx.silent = true;
    r.begin("W.BIN", pattern(2 * 128));
    auto window = [&] { return field(r.s, 9); };
    auto seen = r.watch(window, [&] { return r.rx.frames.size() == 2 && r.s.now_ns() > r.rx.frames[1].end_ns + 200 * sim::ms; });
    r.line().send(bytes({ack, 1}));
    auto more = r.watch(window, [&] { return field(r.s, 9) == "1 Closed."; });
    r.line().send(bytes({ack, 2}));
    auto last = r.watch(window, [&] { return !r.rx.eot_ns.empty(); });
    seen.insert(seen.end(), more.begin() + 1, more.end());
    seen.insert(seen.end(), last.begin() + 1, last.end());
    ASSERT_TRUE(r.finish());
    // What stays on the screen long enough to be seen: the texts between
    // (such as "1 -- Closing" just before "2 Closed.") are overwritten at once.
    std::vector<std::string> want = {"4", "2 Closed.", "1 Closed.", "-1 -- Closing"};
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), want);
}

TEST(SendFile, RavelinNakForBlock64SeeksBackAndBlock65ComesFromTheBatch) {
    struct Case {
        const char* name;
        int damaged;                // frame index of the block the receiver rejects
        std::vector<int> unanswered;
        std::string nak;            // sent after the first copy of block 65
        std::vector<int> expect_from_62;
    };
    const Case cases[] = {
        // blocks 62 to 65 on the way, the batch holds 65 to 128
        {"NAK 64", 63, {61, 62, 63}, bytes({nak, 0}), {62, 63, 64, 65, 64, 65, 66}},
        {"NAK 65", 64, {}, bytes({nak, 1}), {62, 63, 64, 65, 66, 65, 66}},
    };
    for (const Case& c : cases) {
        SendRun r(Proto::ravelin, false);
        for (int i : c.unanswered) r.rx.frame_reply[i] = {};
        r.rx.reject.insert(c.damaged);
        r.rx.frame_reply[64] = {c.nak};
        const std::string data = pattern(130 * 128);
        r.begin("SEEK.BIN", data);
        ASSERT_TRUE(r.finish()) << c.name;
        std::vector<int> seq = r.rx.seqs();
        ASSERT_GE(seq.size(), 61 + c.expect_from_62.size()) << c.name;
        std::vector<int> from62(seq.begin() + 61, seq.begin() + 61 + long(c.expect_from_62.size()));
        EXPECT_EQ(from62, c.expect_from_62) << c.name;
        // The block NAKed is sent again with its own data.
        int again = c.nak[1] == 0 ? 64 : 65;
        int copies = 0;
        for (const auto& f : r.rx.frames)
            if (f.seq == again) {
                EXPECT_EQ(f.data, data.substr((again - 1) * 128, 128)) << c.name;
                ++copies;
            }
        EXPECT_EQ(copies, 2) << c.name;
        EXPECT_EQ(r.rx.file, padded(data)) << c.name;
    }
}

TEST(SendFile, SequenceNumbersOnTheLine) {
    {   // block 256 in CRC Xmodem
        SendRun r(Proto::crc, false);
        r.begin("S.BIN", pattern(256 * 128));
        ASSERT_TRUE(r.finish());
        ASSERT_EQ(r.rx.frames.size(), 256u);
        std::string t = r.sent();
        EXPECT_EQ(sim::Peer::hex(t.substr(255 * 133, 3)), "01 00 FF");
        EXPECT_EQ(r.rx.file, padded(pattern(256 * 128)));
    }
    {   // block 16 in Ravelin: its sequence number escaped, the complement plain
        SendRun r(Proto::ravelin, false);
        std::string data(16 * 128, 'a');
        r.begin("S.BIN", data);
        ASSERT_TRUE(r.finish());
        std::string t = r.sent();
        // 15 frames of SYN SOH seq comp, 128 'a' and a CRC, none escaped here
        // except possibly in the CRC: find block 16 by its header.
        size_t at = t.find(bytes({syn, soh, 0x10, 0x50, 0xEF}));
        EXPECT_NE(at, std::string::npos) << sim::Peer::hex(t.substr(15 * 134, 12));
        EXPECT_EQ(r.rx.file, data);
    }
}

TEST(SendFile, RavelinEscapesFlowControlBytesInTheData) {
    SendRun r(Proto::ravelin);
    std::string data;
    for (int i = 0; i < 300; ++i) data += bytes({0x10, 0x11, 0x13, 0x16, 0x90, 0x91, 0x93, 0x96});
    r.begin("ESC.BIN", data);
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.file, padded(data));
    // Outside the DLE pairs only SYN at frame starts: no XON or XOFF at all.
    std::string t = r.sent();
    EXPECT_EQ(t.find(char(xon)), std::string::npos);
    EXPECT_EQ(t.find(char(xoff)), std::string::npos);
    EXPECT_EQ(r.count(syn), int(r.rx.frames.size()));
}

TEST(SendFile, PendingXoffIsDroppedAfterAbout15ms) {
    SendRun r(Proto::ravelin);
    for (int i = 0; i < 3; ++i) r.rx.frame_reply[i] = {};
    r.rx.frame_reply[3] = {bytes({xoff})};
    r.begin("X.BIN", pattern(5 * 128));
    auto xoff_row = [&] { return field(r.s, 8); };
    auto seen = r.watch(xoff_row, [&] { return r.rx.frames.size() == 4 && r.s.now_ns() > r.rx.frames[3].end_ns + 300 * sim::ms; });
    EXPECT_EQ(seen.back(), "Received - waiting.");
    const int64_t ack_at = r.s.now_ns();
    r.line().send(bytes({ack, 1}));
    auto later = r.watch(xoff_row, [&] { return r.rx.frames.size() == 5; });
    EXPECT_EQ(later.back(), "No");
    ASSERT_TRUE(r.finish());
    int64_t gap = (r.rx.frames[4].start_ns - ack_at) / sim::ms;
    // The ACK pair, what is left of a 50 ms window-wait pass, then the
    // 15 ms hold: far from the 10 s an XOFF holds a byte of a block.
    EXPECT_GE(gap, 17);
    EXPECT_LE(gap, 70);
    EXPECT_EQ(r.rx.file, padded(pattern(5 * 128)));
}

// ---- acknowledgement time-out -------------------------------------------------

TEST(SendFile, SlowTimeoutForAckAfter2400Passes) {
    for (Proto p : {Proto::crc, Proto::ravelin}) {
        SendRun r(p);
        r.rx.silent = true;
        r.begin("T.BIN", pattern(5 * 128));
        ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == (p == Proto::crc ? 1u : 4u); }, 10'000));
        const int64_t last_frame = r.rx.frames.back().end_ns;
        EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Timeout for ack."; }, 200'000)) << proto_name(p);
        int64_t after_ms = (r.s.now_ns() - last_frame) / sim::ms;
        EXPECT_GE(after_ms, 120'000) << proto_name(p);
        EXPECT_LE(after_ms, 140'000) << proto_name(p);
        if (p == Proto::crc) {
            // Xmodem sends the block again, as a NAK would have it.
            ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 2; }, 5000));
            EXPECT_EQ(r.rx.frames[1].seq, 1);
        } else {
            // Ravelin goes on with block acked + 2.
            ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 5; }, 5000));
            EXPECT_EQ(r.rx.frames[4].seq, 2);
        }
        r.s.key(0x18);
        ASSERT_TRUE(r.finish());
    }
}

// The ACK of the last block is lost. The receiver, which has every block,
// times out and NAKs: in Ravelin the NAK names the block after the last,
// which counts as the ACK of the last; in Xmodem the block goes again and
// the receiver ACKs the repeat. Either way one time-out, not the file.
TEST(SendFile, LastAckLostCostsOneTimeout) {
    for (Proto p : {Proto::crc, Proto::ravelin}) {
        SendRun r(p);
        const int64_t timeout_ms = p == Proto::ravelin ? 15360 : 10240;
        r.rx.frame_reply[2] = {p == Proto::ravelin ? bytes({xon, nak, 0}) : bytes({xon, nak}), timeout_ms};
        const std::string data = pattern(3 * 128 - 5, 4);
        r.begin("L.BIN", data);
        ASSERT_TRUE(r.finish(200'000)) << proto_name(p);
        EXPECT_EQ(r.rx.file, padded(data)) << proto_name(p);
        ASSERT_EQ(r.rx.eot_ns.size(), 2u) << proto_name(p);
        ASSERT_GE(r.rx.frames.size(), 3u) << proto_name(p);
        const int64_t nak_at = r.rx.frames[2].end_ns + timeout_ms * sim::ms;
        const int64_t next_at = p == Proto::ravelin ? r.rx.eot_ns[0] : r.rx.frames.back().start_ns;
        EXPECT_GE(next_at, nak_at) << proto_name(p);
        EXPECT_LE(next_at - nak_at, 300 * sim::ms) << proto_name(p);
        const std::vector<int> want = p == Proto::crc ? std::vector<int>{1, 2, 3, 3} : std::vector<int>{1, 2, 3};
        EXPECT_EQ(r.rx.seqs(), want) << proto_name(p);
        EXPECT_EQ(r.sent().back(), char(eot)) << proto_name(p) << ": no CAN";
    }
}

// A receiver that has every block answers one sent again with a NAK of the
// block after the last, without XON. Once, that may be a rejection whose
// sequence byte was hit, and the blocks go again; said again after that,
// the receiver has them all and the EOT follows.
TEST(SendFile, NakPastTheLastSaidAgainAfterTheRepeatEndsTheFile) {
    SendRun r(Proto::ravelin);
    r.rx.frame_reply[2] = {bytes({nak, 0})};  // block 3 taken, its ACK hit
    r.rx.frame_reply[3] = {bytes({nak, 0})};  // block 3 again: out of sequence
    const std::string data = pattern(3 * 128 - 2, 5) + std::string(2, char(eot));
    r.begin("P.BIN", data);
    ASSERT_TRUE(r.finish(60'000));
    EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 3, 3}));
    EXPECT_EQ(r.rx.file, padded(data));
    EXPECT_EQ(r.rx.eot_ns.size(), 2u);
}

// A hit sequence byte: the ACK of block 5 comes late and reads as the ACK
// of block 8, the last, just sent; block 7 was damaged, and its NAK, after
// that, names no block the sender thinks unacknowledged. The receiver
// refuses the EOT with a NAK naming block 7: the sender goes back for it.
TEST(SendFile, HitSequenceByteWithADamagedBlockAtTheEnd) {
    SendRun r(Proto::ravelin);
    r.rx.frame_reply[4] = {bytes({ack, 0}), 290};  // arrives while block 8 goes out
    r.rx.reject.insert(6);
    r.rx.frame_reply[6] = {bytes({nak, 3}), 60};  // after the hit ACK
    r.rx.eot_reply = {{bytes({nak, 3})}, {bytes({nak})}, {bytes({ack})}};
    const std::string data = pattern(8 * 128, 9);
    r.begin("H.BIN", data);
    ASSERT_TRUE(r.finish(200'000));
    EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 7, 8}));
    EXPECT_EQ(r.rx.file, padded(data));
    EXPECT_EQ(r.rx.eot_ns.size(), 3u);
    EXPECT_EQ(r.sent().back(), char(eot)) << "no CAN";
}

// An Xmodem answer names no block: one that came before a block's last byte
// went out is no answer to it. A doubled ACK must not acknowledge the next
// block (here damaged), nor may the answers a stalled line lets through at
// once (the ACK of block 1, then the receiver's time-out NAKs) send block 2
// again and again, each copy drawing an ACK taken for a later block.
TEST(SendFile, XmodemAnswersThatCameEarlyAnswerNothing) {
    struct Case {
        const char* name;
        std::map<int, ScriptedReceiver::Reply> replies;
        std::set<int> reject;
        std::vector<int> seqs;
    };
    const Case cases[] = {
        {"doubled ACK", {{1, {bytes({ack, ack})}}, {2, {bytes({nak})}}}, {2}, {1, 2, 3, 3, 4}},
        {"answers let through at once", {{0, {bytes({ack, nak, nak, nak}), 5000}}}, {}, {1, 2, 3, 4}},
    };
    for (Proto p : {Proto::checksum, Proto::crc})
        for (const Case& c : cases) {
            SendRun r(p);
            r.rx.frame_reply = c.replies;
            r.rx.reject = c.reject;
            const std::string data = pattern(4 * 128, 3);
            r.begin("E.BIN", data);
            ASSERT_TRUE(r.finish()) << c.name;
            EXPECT_EQ(r.rx.seqs(), c.seqs) << proto_name(p) << ", " << c.name;
            EXPECT_EQ(r.rx.file, data) << proto_name(p) << ", " << c.name;
            EXPECT_EQ(r.rx.eot_ns.size(), 2u) << proto_name(p) << ", " << c.name;
        }
}

// A receiver that has gone: silent after the first block, or giving up
// with CAN bursts at the end. The sender ends in bounded time, tells the
// receiver with CAN bursts and sends no EOT while blocks are unanswered.
TEST(SendFile, SlowGivesUpWhenTheReceiverIsGone) {
    struct Case {
        const char* name;
        Proto proto;
        bool silent;  // else CANs in answer to EOT
        int64_t within_ms;
    };
    const Case cases[] = {
        {"Ravelin, silent", Proto::ravelin, true, 280'000},  // two ack time-outs
        {"CRC Xmodem, silent", Proto::crc, true, 280'000},
        {"Ravelin, CANs at EOT", Proto::ravelin, false, 5'000},
        {"checksum Xmodem, CANs at EOT", Proto::checksum, false, 5'000},
    };
    for (const Case& c : cases) {
        SendRun r(c.proto);
        if (c.silent) {
            for (int i = 1; i < 10; ++i) r.rx.frame_reply[i] = {};
        } else {
            r.rx.eot_reply = {{std::string(6, char(can))}, {}};
        }
        r.begin("G.BIN", pattern(6 * 128));
        ASSERT_TRUE(r.s.run_until([&] { return c.silent ? r.rx.frames.size() >= 2 : !r.rx.eot_ns.empty(); }, 20'000))
            << c.name;
        const int64_t from = r.s.now_ns();
        EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Send Canceled..."; }, c.within_ms)) << c.name;
        ASSERT_TRUE(r.finish(10'000)) << c.name;
        EXPECT_LE(r.s.now_ns() - from, (c.within_ms + 5'000) * sim::ms) << c.name;
        std::string t = r.sent();
        EXPECT_EQ(t.substr(t.size() - 6), std::string(6, char(can))) << c.name;
        if (c.silent) {
            EXPECT_EQ(r.rx.eot_ns.size(), 0u) << c.name;
        }
    }
}

// ---- end of file -------------------------------------------------------------

TEST(SendFile, EotAnsweredByNakTenTimes) {
    SendRun r(Proto::crc);
    r.rx.eot_reply = {{bytes({nak})}};
    r.begin("E.BIN", pattern(100));
    EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "ACK not received at EOT."; }, 60'000));
    ASSERT_TRUE(r.finish());
    ASSERT_EQ(r.rx.eot_ns.size(), 10u);
    for (size_t i = 1; i < r.rx.eot_ns.size(); ++i)
        EXPECT_GE(r.rx.eot_ns[i] - r.rx.eot_ns[i - 1], 250 * sim::ms) << "EOT " << i;
    EXPECT_EQ(r.sent().back(), char(eot)) << "no CAN after the end";
}

TEST(SendFile, NoiseAfterEotSendsEotAgain) {
    SendRun r(Proto::ravelin);
    r.rx.eot_reply = {{bytes({2})}, {"z"}, {bytes({ack})}};
    r.begin("E.BIN", pattern(100));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.rx.eot_ns.size(), 3u);
}

// ---- cancelling ----------------------------------------------------------------

TEST(SendFile, CtrlXInEachWaitingStateSendsCanBursts) {
    enum Where { start, window, eot_answer, receiver_can };
    struct Case {
        const char* name;
        Where where;
    };
    const Case cases[] = {{"waiting for the start request", start},
                          {"waiting for the window", window},
                          {"waiting for the answer to EOT", eot_answer},
                          {"two CANs from the receiver", receiver_can}};
    for (const Case& c : cases) {
        SendRun r(Proto::ravelin);
        r.rx.silent = c.where == window;
        if (c.where == eot_answer) r.rx.eot_reply = {{}};
        if (c.where == receiver_can) r.rx.frame_reply[0] = {bytes({can, can})};
        r.begin("C.BIN", pattern(10 * 128), c.where != start);
        int64_t pressed = 0;
        if (c.where == start) {
            r.s.run_for_ms(3000);
        } else if (c.where == window) {
            ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 4; }, 10'000));
            r.s.run_for_ms(1000);
        } else if (c.where == eot_answer) {
            ASSERT_TRUE(r.s.run_until([&] { return !r.rx.eot_ns.empty(); }, 60'000));
            r.s.run_for_ms(1000);
        }
        if (c.where != receiver_can) {
            pressed = r.s.now_ns();
            r.s.key(0x18);
        }
        EXPECT_TRUE(r.s.run_until([&] { return field(r.s, 11) == "Send Canceled..."; }, 60'000)) << c.name;
        ASSERT_TRUE(r.finish()) << c.name;
        std::string t = r.sent();
        ASSERT_GE(t.size(), 6u) << c.name;
        EXPECT_EQ(t.substr(t.size() - 6), std::string(6, char(can))) << c.name;
        // The first burst starts when the cancel is seen.
        size_t first = t.find(std::string(6, char(can)));
        int64_t burst_at = r.line().sent[r.mark + first].t_ns;
        if (c.where == start) {
            EXPECT_LE(burst_at - pressed, 1200 * sim::ms) << c.name;
        }
        if (c.where == window) {
            EXPECT_LE(burst_at - pressed, 100 * sim::ms) << c.name;
        }
        if (c.where == eot_answer) {
            EXPECT_LE(burst_at - pressed, 1100 * sim::ms) << c.name;
        }
        if (c.where == receiver_can) {
            EXPECT_EQ(r.rx.frames.size(), 2u) << c.name << ": after the current block";
        }
        EXPECT_EQ(fixture::lead_of(r.s.row(25)), fixture::status_lead) << c.name;
    }
}

TEST(SendFile, CanBurstsGoOnUntilTheLineIsQuiet) {
    SendRun r(Proto::crc);
    r.begin("C.BIN", pattern(300), false);
    r.s.run_for_ms(1500);
    // The receiver keeps talking for about 2.5 s after the cancel.
    for (int i = 0; i < 10; ++i) r.line().send_at(r.s.now_ns() + i * 250 * sim::ms, "x");
    r.s.key(0x18);
    ASSERT_TRUE(r.finish());
    r.s.run_for_ms(200);  // the last burst leaves the UART
    EXPECT_GE(r.count(can), 12);
    EXPECT_EQ(r.count(can) % 6, 0);
}

// A line that talks back for ever (an echo of every byte, a byte every
// 100 ms) holds a cancel's clean-up, sending or receiving, no longer than
// its bound, and a key ends it at once and stays off the line.
struct TalkingLineCase {
    const char* name;
    bool receiving;
    bool echo;
    bool key;
};

class CancelOnATalkingLine : public ::testing::TestWithParam<TalkingLineCase> {};

TEST_P(CancelOnATalkingLine, EndsWithinItsBound) {
    const TalkingLineCase& c = GetParam();
    SendRun r(Proto::crc);
    if (c.receiving) {
        boot(r.s);
        r.mark = r.line().sent.size();
        r.s.ext(sim::Sim::scan_pgdn);
        ASSERT_TRUE(r.s.run_until([&] { return r.s.screen().find("Enter filename") != std::string::npos; }, 5'000));
        r.s.keys("in.bin");
        r.s.enter();
    } else {
        r.begin("E.BIN", pattern(300), false);
    }
    if (c.echo) r.line().on_byte = [](sim::Peer& p, uint8_t b, int64_t) { p.send(std::string(1, char(b))); };
    r.s.run_for_ms(1500);
    if (!c.echo)
        for (int i = 0; i < 600; ++i) r.line().send_at(r.s.now_ns() + i * 100 * sim::ms, "x");
    ASSERT_NE(r.s.screen().find("File - "), std::string::npos) << "the panel is up";
    r.s.key(0x18);
    r.s.run_for_ms(1000);
    const int64_t from = r.s.now_ns();
    if (c.key) r.s.key('a');
    ASSERT_TRUE(r.s.run_until([&] { return r.s.screen().find("File - ") == std::string::npos; }, 600'000));
    EXPECT_LE(r.s.now_ns() - from, (c.key ? 100 : clean_up_ms + clean_up_ms / 10) * sim::ms);
    r.s.run_for_ms(200);
    EXPECT_GE(r.count(can), 6);
    EXPECT_EQ(r.count(can) % 6, 0);
    EXPECT_EQ(r.count('a'), 0) << "the key that ended it stays off the line";
}

INSTANTIATE_TEST_SUITE_P(SendFile, CancelOnATalkingLine,
                         ::testing::Values(TalkingLineCase{"sending_echo", false, true, false},
                                           TalkingLineCase{"sending_chatter", false, false, false},
                                           TalkingLineCase{"sending_chatter_and_a_key", false, false, true},
                                           TalkingLineCase{"receiving_echo", true, true, false},
                                           TalkingLineCase{"receiving_chatter", true, false, false},
                                           TalkingLineCase{"receiving_chatter_and_a_key", true, false, true}),
                         [](const ::testing::TestParamInfo<TalkingLineCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(SendFile, ReadFaultStopsTheProgram) {
    SendRun r(Proto::crc);
    r.begin("R.BIN", pattern(300), false);
    r.s.disk_faults().fail_reads = 1;
    r.line().send("C");
    ASSERT_TRUE(r.s.run_until_exit(20'000));
    EXPECT_NE(r.s.exit_code(), 0);
    EXPECT_NE(r.s.stdout_text(), "") << "a one-line report";
    EXPECT_TRUE(r.rx.frames.empty());
}

}  // namespace

namespace {

// Nothing of one send reaches the next: after a Ravelin send given up with
// an XON the last byte read, the next send's block 1 is damaged and
// the NAK's sequence byte hit into 2. Without the XON that NAK names a
// block never sent, after a rejection: block 1 goes again. A flag left
// from the first send would make it a receiver that timed out having
// every block, and block 1 would count as received.
TEST(SendFile, NothingOfOneSendReachesTheNext) {
    SendRun r(Proto::ravelin);
    r.rx.silent = true;
    r.rx.frame_reply[0] = {bytes({ack, 1, xon})};
    r.begin("A.BIN", pattern(8 * 128, 1));
    ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() >= 3; }, 20'000));
    r.s.key(0x18);  // the user gives the first send up
    ASSERT_TRUE(r.finish());

    ScriptedReceiver second(Proto::ravelin);
    second.reject = {0};
    second.frame_reply[0] = {bytes({nak, 2})};
    r.s.put_file("B.BIN", pattern(128, 2));
    second.attach(r.line());
    ASSERT_TRUE(begin_send(r.s, "B.BIN"));
    r.line().send(std::string(1, char(0x57)));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(second.seqs(), (std::vector<int>{1, 1}));
    EXPECT_EQ(second.file, pattern(128, 2));
}

}  // namespace

namespace {

// An Xmodem ACK is one unchecked byte; what came around it tells whether it
// is the receiver's. Each case: block 1's answer is replaced by what the
// line brought, seconds apart where the receiver sends its bytes apart.
TEST(SendFile, XmodemAckAmongOtherBytes) {
    struct Step {
        int64_t after_ms;  // after block 1's end
        std::string bytes;
    };
    struct Case {
        const char* name;
        bool received;  // the receiver has block 1
        std::vector<Step> line;
        std::vector<int> seqs;
    };
    const Case cases[] = {
        // Noise right before the answer: it is the answer.
        {"a byte right before the ACK", true, {{20, bytes({0x55, ack})}}, {1, 2}},
        // A receiver's requests hit by noise one by one, then one hit into
        // an ACK: it is still asking, block 1 goes again.
        {"lone hit bytes, then an ACK", false, {{2000, bytes({0xE0})}, {5000, bytes({0x51})}, {8000, bytes({ack})}}, {1, 1, 2}},
        // A burst with an ACK inside is noise: the receiver's own NAK, later,
        // is the answer.
        {"an ACK inside a burst", false, {{20, bytes({0xE3, 0x1A, ack, 0x5C, 0x9F})}, {3000, bytes({nak})}}, {1, 1, 2}},
    };
    for (const Case& c : cases) {
        SendRun r(Proto::crc);
        if (!c.received) r.rx.reject.insert(0);
        r.rx.frame_reply[0] = {};
        const std::string data = pattern(2 * 128, 4);
        r.begin("X.BIN", data);
        ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 1; }, 20'000)) << c.name;
        for (const Step& st : c.line) r.line().send_at(r.rx.frames[0].end_ns + st.after_ms * sim::ms, st.bytes);
        ASSERT_TRUE(r.finish()) << c.name;
        EXPECT_EQ(r.rx.seqs(), c.seqs) << c.name;
        EXPECT_EQ(r.rx.file, data) << c.name;
    }
}

// A block sent again for a NAK that was no answer to it (a receiver
// reacting to noise): the ACK of the first copy comes while the second
// goes, and the answer to the second copy (the ACK of a repeat) must not be
// taken for the next block's, or every later ACK would be one block early
// and the EOT would go before the last block is in.
TEST(SendFile, AnAckDuringACopyAnswersTheCopyBefore) {
    for (Proto p : {Proto::checksum, Proto::crc}) {
        SendRun r(p);
        r.rx.frame_reply[1] = {bytes({nak})};  // block 2 arrived, yet a NAK
        const std::string data = pattern(4 * 128, 5);
        r.begin("Y.BIN", data);
        ASSERT_TRUE(r.s.run_until([&] { return r.rx.frames.size() == 3; }, 20'000)) << proto_name(p);
        r.line().send_at(r.rx.frames[2].start_ns + 60 * sim::ms, bytes({ack}));
        ASSERT_TRUE(r.finish()) << proto_name(p);
        EXPECT_EQ(r.rx.seqs(), (std::vector<int>{1, 2, 2, 3, 4})) << proto_name(p);
        EXPECT_EQ(r.rx.file, data) << proto_name(p);
        ASSERT_FALSE(r.rx.eot_ns.empty());
        EXPECT_GT(r.rx.eot_ns[0], r.rx.frames.back().end_ns) << proto_name(p) << ": after the last block";
    }
}

// A receiver that never asks: the sender does not wait for it for ever.
TEST(SendFile, SlowNoStartRequestForFiveMinutesEndsTheSend) {
    SendRun r(Proto::crc);
    r.begin("Z.BIN", pattern(256), false);
    auto shown = r.watch([&] { return panel_text(r.s, 8, 11, 35); },
                         [&] { return panel_text(r.s, 10, 2, 7) != "File - "; }, 320'000);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [](const std::string& t) { return t.find("Could not start: no request.") != std::string::npos; }))
        << ::testing::PrintToString(shown);
    EXPECT_GE(r.s.now_ns(), 300'000 * sim::ms);
    EXPECT_TRUE(r.rx.frames.empty());
}

}  // namespace
