// The fault campaign's fixed sample: seeded faulted transfers between the
// program and independent peers, in both directions and all three
// protocols. A wrong file reported good (CRC Xmodem and Ravelin) or a
// transfer that does not end fails the test; checksum Xmodem's wrong
// files are printed, its check being too weak to promise more. Further
// seeds run against strict peers, which do what the protocol's text says
// to the letter, and as those peers alone on the same faults: a transfer
// the strict peers manage alone and the program with one of them does not
// (a regression), or a false failure the strict peers alone do not have,
// fails the test too. The strict peers' own rules are checked byte by byte.
// Ymodem and Zmodem (with resume too) run against their strict peers: a
// wrong file reported good or a transfer that does not end fails.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fault/campaign.h"
#include "fault/strict_peers.h"
#include "platform/console.h"
#include "program_on_port.h"
#include "serial/serial_port.h"
#include "sim/sim.h"
#include "transfer/receiver.h"

namespace {

using namespace fault;

struct Cell {
    Proto proto;
    bool program_sends;
    uint64_t first_seed;
    int runs;
};

std::string cell_name(const ::testing::TestParamInfo<Cell>& i) {
    const char* p = i.param.proto == Proto::checksum ? "checksum" : i.param.proto == Proto::crc ? "crc" : "ravelin";
    return std::string(p) + (i.param.program_sends ? "_sends_" : "_receives_") + std::to_string(i.param.first_seed);
}

// Every protocol and direction over a clean line: the peers and the relay
// themselves move files whole, an empty one too.
TEST(FaultCampaign, SlowCleanLineMovesEveryFileWhole) {
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin})
        for (bool sends : {false, true})
            for (uint64_t seed = 1; seed <= 5; seed++) {
                RunSetup s{p, sends, seed, true};
                s.empty_file = seed == 5;
                RunResult r = run_one(s);
                EXPECT_EQ(r.outcome, Outcome::good) << describe(s, r);
            }
}

class FaultSample : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultSample, SlowNoWrongFileReportedGoodAndEveryTransferEnds) {
    const Cell& c = GetParam();
    Table table;
    for (int i = 0; i < c.runs; i++) {
        RunSetup s{c.proto, c.program_sends, c.first_seed + uint64_t(i)};
        RunResult r = run_one(s);
        table.add(s, r.outcome);
        EXPECT_NE(r.outcome, Outcome::no_end) << describe(s, r);
        EXPECT_NE(r.outcome, Outcome::failed_debris) << describe(s, r);
        const bool wrong = r.outcome == Outcome::wrong_good || r.outcome == Outcome::wrong_good_check;
        if (c.proto == Proto::checksum) {
            if (wrong) std::cout << "[ checksum Xmodem, weak check: " << describe(s, r) << "]\n";
        } else {
            EXPECT_FALSE(wrong) << describe(s, r);
        }
    }
    std::cout << table.text();
}

// 50 seeds per protocol and direction, in shards of 10 that run side by side.
std::vector<Cell> sample_cells() {
    std::vector<Cell> cells;
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin})
        for (bool sends : {false, true})
            for (uint64_t first = 1001; first < 1051; first += 10) cells.push_back({p, sends, first, 10});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultSample, ::testing::ValuesIn(sample_cells()), cell_name);

// ---------------------------------------------------------------- strict peers

// One strict peer on a scripted line: the script's bytes reach it one
// character time apart from the given times; what it sends is kept with
// the time it was sent.
struct Sent {
    int64_t t;
    uint8_t b;
};
struct Scripted {
    std::vector<Sent> out;
    std::string bytes() const {
        std::string s;
        for (const Sent& x : out) s += char(x.b);
        return s;
    }
};

Scripted run_scripted(PeerBase& p, const std::vector<std::pair<int64_t, std::string>>& script, int64_t until_ms) {
    Scripted r;
    int64_t now = 0, left_at = 0;
    std::multimap<int64_t, uint8_t> in;
    for (const auto& [at_ms, bytes] : script)
        for (size_t i = 0; i < bytes.size(); i++) in.emplace(at_ms * ms + int64_t(i) * line_char_ns, uint8_t(bytes[i]));
    p.out = [&](const std::string& bytes) {
        for (char c : bytes) {
            r.out.push_back({now, uint8_t(c)});
            left_at = std::max(now, left_at) + line_char_ns;
        }
    };
    p.out_done_at = [&] { return std::max(now, left_at); };
    p.begin(0);
    for (int64_t tick = ms; tick <= until_ms * ms && !p.finished; tick += ms) {
        while (!in.empty() && in.begin()->first <= tick) {
            now = in.begin()->first;
            uint8_t b = in.begin()->second;
            in.erase(in.begin());
            p.byte(b, now);
        }
        now = tick;
        p.tick(now);
    }
    return r;
}

std::string frame(Proto p, int n, char fill) { return block_frame(p, n, std::string(128, fill)); }
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += char(b);
    return s;
}

struct ReceiverCase {
    const char* name;
    Proto proto;
    std::vector<std::pair<int64_t, std::string>> script;  // ms, bytes
    std::string answers;                                   // all the receiver sends
    bool good;
    std::string kept;
};

// What a receiver that follows the protocol's text answers, byte for byte.
TEST(StrictPeers, ReceiverAnswersAsTheTextHasIt) {
    const std::string b1 = std::string(128, 'A');
    std::string bad_complement = frame(Proto::ravelin, 1, 'A');
    bad_complement[3] = char(0xFF);  // block 1's complement is 0xFE
    std::string bad_checksum = frame(Proto::checksum, 1, 'A');
    bad_checksum.back() = char(SOH);  // and that 0x01 starts the next block
    const ReceiverCase cases[] = {
        {"a repeat of the last good block is out of sequence",
         Proto::crc,
         {{0, frame(Proto::crc, 1, 'A')}, {1000, frame(Proto::crc, 1, 'A')}, {2000, "\x04"}, {3000, "\x04"}},
         bytes({'C', ACK, NAK, NAK, ACK}),
         true,
         b1},
        {"after a NAK four blocks out of sequence go unanswered, the fifth is NAKed",
         Proto::ravelin,
         {{0, bad_complement},
          {1000, frame(Proto::ravelin, 3, 'B')},
          {1500, frame(Proto::ravelin, 4, 'B')},
          {2000, frame(Proto::ravelin, 5, 'B')},
          {2500, frame(Proto::ravelin, 6, 'B')},
          {3000, frame(Proto::ravelin, 7, 'B')},
          {4000, frame(Proto::ravelin, 1, 'A')},
          {5000, "\x04"},
          {6000, "\x04"}},
         bytes({RAVELIN_REQUEST, NAK, 1, NAK, 1, ACK, 1, NAK, ACK}),
         true,
         b1},
        {"a failed check's last byte 0x01 is the next block's SOH",
         Proto::checksum,
         {{0, bad_checksum + frame(Proto::checksum, 1, 'A').substr(1)}, {2000, "\x04\x04"}},
         bytes({NAK, NAK, ACK, NAK, ACK}),
         true,
         b1},
        {"a lone EOT and a quiet line count as two",
         Proto::crc,
         {{0, frame(Proto::crc, 1, 'A')}, {1000, "\x04"}},
         bytes({'C', ACK, NAK, ACK}),
         true,
         b1},
        {"ten time-outs: XON and NAK each, then silence and no file",
         Proto::crc,
         {{0, frame(Proto::crc, 1, 'A')}},
         bytes({'C', ACK, XON, NAK, XON, NAK, XON, NAK, XON, NAK, XON, NAK, XON, NAK, XON, NAK, XON, NAK, XON, NAK,
                XON, NAK}),
         false,
         ""},
        {"CAN CAN between blocks ends it",
         Proto::ravelin,
         {{0, frame(Proto::ravelin, 1, 'A')}, {1000, "\x18\x18"}},
         bytes({RAVELIN_REQUEST, ACK, 1}),
         false,
         ""},
    };
    for (const ReceiverCase& c : cases) {
        StrictReceiver r(c.proto);
        Scripted s = run_scripted(r, c.script, 400'000);
        EXPECT_EQ(sim::Peer::hex(s.bytes()), sim::Peer::hex(c.answers)) << c.name;
        EXPECT_TRUE(r.finished) << c.name;
        EXPECT_EQ(r.ok, c.good) << c.name << ": " << r.why;
        EXPECT_EQ(r.kept_file() == c.kept, true) << c.name;
    }
}

// The answer to a bad header goes as the complement arrives; a lone EOT's
// ACK comes after 15 read units of 1024 ms.
TEST(StrictPeers, ReceiverAnswersAtTheTextsMoments) {
    std::string bad = frame(Proto::ravelin, 1, 'A');
    bad[3] = char(0x00);
    StrictReceiver r(Proto::ravelin);
    Scripted s = run_scripted(r, {{100, bad}, {1000, frame(Proto::ravelin, 1, 'A')}, {2000, "\x04"}}, 60'000);
    ASSERT_EQ(sim::Peer::hex(s.bytes()), sim::Peer::hex(bytes({RAVELIN_REQUEST, NAK, 1, ACK, 1, NAK, ACK})));
    EXPECT_EQ(s.out[1].t, 100 * ms + 3 * line_char_ns);  // SYN SOH 01, then the complement
    EXPECT_EQ(s.out[5].t, 2000 * ms);                      // the first EOT: NAK at once
    EXPECT_GE(s.out[6].t, 2000 * ms + 15 * 1024 * ms);     // the second: a quiet line
    EXPECT_LE(s.out[6].t, 2000 * ms + 15 * 1024 * ms + ms);
}

struct SenderCase {
    const char* name;
    Proto proto;
    int blocks;
    std::vector<std::pair<int64_t, std::string>> script;
    std::vector<int> sent;  // the blocks as they go out, 0 for EOT
    bool good;
};

// What a sender that follows the protocol's text sends.
TEST(StrictPeers, SenderFollowsTheTextsRules) {
    const SenderCase cases[] = {
        {"an ACK after a noise byte counts; NAK at EOT: EOT again",
         Proto::crc,
         2,
         {{0, "C"}, {1000, "\x42\x06"}, {2000, "\x06"}, {3000, "\x15"}, {4000, "\x06"}},
         {1, 2, 0, 0},
         true},
        {"a NAK sends the block again",
         Proto::checksum,
         1,
         {{0, "\x15"}, {1000, "\x15"}, {2000, "\x06"}, {3000, "\x06"}},
         {1, 1, 0},
         true},
        {"other requests and noise: more than ten bytes and it cannot start",
         Proto::checksum,
         1,
         {{0, "WWWCCCxyzab"}, {3000, "\x15"}},
         {},
         false},
        {"the window of four, then a block per ACK",
         Proto::ravelin,
         6,
         {{0, "W"}, {2000, bytes({ACK, 1})}, {3000, bytes({ACK, 3})}, {4000, bytes({ACK, 2})}, {5000, "\x06"}},
         {1, 2, 3, 4, 5, 6, 0},
         true},
        {"a NAK in the window goes back to the block it names",
         Proto::ravelin,
         4,
         {{0, "W"}, {2000, bytes({NAK, 3})}, {3000, bytes({ACK, 0})}, {4000, "\x06"}},
         {1, 2, 3, 4, 3, 4, 0},
         true},
        {"CAN CAN before the start",
         Proto::crc,
         1,
         {{0, "\x18\x18"}},
         {},
         false},
    };
    for (const SenderCase& c : cases) {
        std::string data;
        for (int b = 1; b <= c.blocks; b++) data += std::string(128, char('a' + b));
        StrictSender sender(c.proto, data);
        Scripted s = run_scripted(sender, c.script, 30'000);
        std::string expected;
        for (int n : c.sent) expected += n == 0 ? std::string(1, char(EOT)) : frame(c.proto, n, char('a' + n));
        std::string got = s.bytes();
        while (!got.empty() && uint8_t(got.back()) == CAN) got.pop_back();  // the cancel bursts
        EXPECT_EQ(sim::Peer::hex(got), sim::Peer::hex(expected)) << c.name;
        EXPECT_TRUE(sender.finished) << c.name;
        EXPECT_EQ(sender.ok, c.good) << c.name << ": " << sender.why;
    }
}

// The strict peers move every file whole over a clean line, against each
// other and against the program. An empty file only in checksum Xmodem: in
// the other two a sender answers the request with EOT, which the receiver's
// one start-up stage drops as it drops any byte but SYN or SOH.
TEST(FaultCampaign, SlowStrictPeersCleanLineMoveEveryFileWhole) {
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin})
        for (bool sends : {false, true})
            for (uint64_t seed = 1; seed <= 4; seed++)
                for (bool alone : {false, true}) {
                    if (seed == 4 && p != Proto::checksum) continue;
                    RunSetup s{p, sends, seed, true};
                    s.empty_file = seed == 4;
                    s.peer = PeerKind::strict;
                    s.without_program = alone;
                    RunResult r = run_one(s);
                    EXPECT_EQ(r.outcome, Outcome::good) << describe(s, r);
                    EXPECT_FALSE(r.false_failure) << describe(s, r);
                }
}

class StrictSample : public ::testing::TestWithParam<Cell> {};

// The program against strict peers on the same faults as the strict peers
// alone: what they manage, the program must.
TEST_P(StrictSample, SlowNoRegressionNoFalseFailureNoWrongFileEveryTransferEnds) {
    const Cell& c = GetParam();
    Table program, alone;
    program.with_regressions = true;
    for (int i = 0; i < c.runs; i++) {
        const uint64_t seed = c.first_seed + uint64_t(i);
        SeedRuns r = run_seed(c.proto, c.program_sends, seed, false);
        RunSetup s{c.proto, c.program_sends, seed};
        program.add(s, r.strict.outcome, r.strict.false_failure, r.regression());
        alone.add(s, r.pair.outcome, r.pair.false_failure);
        const std::string what = describe_seed(c.proto, c.program_sends, seed, r);
        EXPECT_FALSE(r.regression()) << what;
        EXPECT_FALSE(r.program_false_failure()) << what;
        EXPECT_NE(r.strict.outcome, Outcome::no_end) << what;
        EXPECT_NE(r.pair.outcome, Outcome::no_end) << what;
        EXPECT_NE(r.strict.outcome, Outcome::failed_debris) << what;
        const bool wrong = r.strict.outcome == Outcome::wrong_good || r.strict.outcome == Outcome::wrong_good_check;
        if (c.proto == Proto::checksum) {
            if (wrong) std::cout << "[ checksum Xmodem, weak check: " << what << "]\n";
        } else {
            EXPECT_FALSE(wrong) << what;
        }
    }
    std::cout << "the program against strict peers:\n" << program.text() << "the strict peers alone:\n" << alone.text();
}

// 30 seeds per protocol and direction, in shards of 10.
std::vector<Cell> strict_cells() {
    std::vector<Cell> cells;
    for (Proto p : {Proto::checksum, Proto::crc, Proto::ravelin})
        for (bool sends : {false, true})
            for (uint64_t first = 2001; first < 2031; first += 10) cells.push_back({p, sends, first, 10});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Seeds, StrictSample, ::testing::ValuesIn(strict_cells()), cell_name);

// ---------------------------------------------------------------- batch protocols

// The strict Ymodem and Zmodem peers move every file whole over a clean
// line, an empty one too, against each other and against the program; with
// resume, the side that has the start of the file gets only the rest (a
// start with a bit changed comes again whole).
TEST(FaultCampaign, SlowBatchPeersCleanLineMoveEveryFileWhole) {
    for (Proto p : {Proto::ymodem, Proto::zmodem, Proto::zmodem_resume})
        for (bool sends : {false, true})
            for (uint64_t seed = 1; seed <= 4; seed++)
                for (bool alone : {false, true}) {
                    RunSetup s{p, sends, seed, true};
                    s.empty_file = seed == 4;
                    s.peer = PeerKind::strict;
                    s.without_program = alone;
                    RunResult r = run_one(s);
                    EXPECT_EQ(r.outcome, Outcome::good) << describe(s, r);
                    EXPECT_FALSE(r.false_failure) << describe(s, r);
                    const bool resumes = r.plan.find("the receiver has") != std::string::npos &&
                                         r.plan.find("bit changed") == std::string::npos;
                    if (p == Proto::zmodem_resume && !sends && !alone && resumes) {
                        EXPECT_NE(r.detail.find("Resuming."), std::string::npos) << describe(s, r);
                    }
                }
}

// A Ymodem sender whose blocks hold fewer bytes than its block 0 gave, as
// one that took a doubled ACK for the ACK of its last block: the file is
// not kept and the sender is cancelled.
TEST(FaultCampaign, YmodemFileShortOfItsSizeIsNotKept) {
    sim::Sim s;
    sim::Peer& line = s.peer(1);
    std::string info = std::string("SHORT.BIN") + '\0' + "300";
    info.resize(128, '\0');
    int requests = 0;
    line.on_byte = [&](sim::Peer& p, uint8_t b, int64_t) {
        if (b == 'C' && ++requests == 1) p.send(block_frame(Proto::crc, 0, info));
        else if (b == 'C' && requests == 2) p.send(block_frame(Proto::crc, 1, std::string(128, 'x')));
        else if ((b == ACK || b == NAK) && requests == 2) p.send("\x04");
    };
    bool returned = false;
    s.start([&] {
        fixture::program_on_port(1);
        receive_file();
        returned = true;
        wait_ms(50);
        close_port();
    });
    s.keys("TYPED.BIN");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return returned; }, 300'000)) << s.screen();
    EXPECT_FALSE(s.file_present("SHORT.BIN"));
    EXPECT_FALSE(s.file_present("TYPED.BIN"));
    EXPECT_FALSE(s.file_present("GANNET00.TMP"));
    EXPECT_NE(line.sent_text().find("\x18\x18"), std::string::npos) << sim::Peer::hex(line.sent_text());
}

// The ACK of a Ymodem file's last EOT is lost and the sender sends EOT
// again: it is ACKed again, and the batch goes on to its end.
TEST(FaultCampaign, YmodemEotAfterTheFileIsAckedAgain) {
    sim::Sim s;
    sim::Peer& line = s.peer(1);
    std::string info = std::string("AGAIN.BIN") + '\0' + "128";
    info.resize(128, '\0');
    int stage = 0;
    bool acked_again = false;
    line.on_byte = [&](sim::Peer& p, uint8_t b, int64_t) {
        if (stage == 0 && b == 'C') p.send(block_frame(Proto::crc, 0, info)), stage = 1;
        else if (stage == 1 && b == 'C') p.send(block_frame(Proto::crc, 1, std::string(128, 'x'))), stage = 2;
        else if ((stage == 2 && b == ACK) || (stage == 3 && b == NAK) || (stage == 4 && b == ACK)) p.send("\x04"), ++stage;
        else if (stage == 5 && b == ACK) acked_again = true, stage = 6;
        else if (stage == 6 && b == 'C') p.send(block_frame(Proto::crc, 0, std::string(128, '\0'))), stage = 7;
    };
    bool returned = false;
    s.start([&] {
        fixture::program_on_port(1);
        receive_file();
        returned = true;
        wait_ms(50);
        close_port();
    });
    s.keys("TYPED.BIN");
    s.enter();
    ASSERT_TRUE(s.run_until([&] { return returned; }, 300'000)) << s.screen();
    EXPECT_TRUE(acked_again) << sim::Peer::hex(line.sent_text());
    EXPECT_EQ(stage, 7);
    EXPECT_TRUE(s.file("AGAIN.BIN") == std::string(128, 'x'));
}

// Seeds on which the program against the strict batch peers once failed
// where it needs not, each run whole and ending good now.
TEST(FaultCampaign, BatchSeedsThatOnceFailedEndGood) {
    struct Case {
        Proto proto;
        uint64_t seed;
        const char* what;
    };
    const Case cases[] = {
        // Noise in the start-up took the receiver to checksum requests after
        // the sender had taken its "C": block 0 comes with a CRC.
        {Proto::ymodem, 474, "a block 0 with a CRC after checksum requests"},
        // A subpacket whose end was lost: the sender's ZEOFs, ten seconds
        // apart, come as its data and no wait for a byte runs out.
        {Proto::zmodem, 1674, "a subpacket without an end"},
        // The noise hit the program's ZCRC: the sender offers the file again
        // every ten seconds, and each offer is asked its CRC again.
        {Proto::zmodem_resume, 1256, "a resume whose ZCRC was hit"},
    };
    for (const Case& c : cases) {
        SeedRuns r = run_seed(c.proto, false, c.seed, false);
        EXPECT_EQ(r.strict.outcome, Outcome::good) << c.what << "\n" << describe_seed(c.proto, false, c.seed, r);
    }
}

class BatchSample : public ::testing::TestWithParam<Cell> {};

// The program against the strict batch peers: no wrong file reported good,
// every transfer ends, a failure leaves nothing behind.
TEST_P(BatchSample, SlowNoWrongFileReportedGoodEveryTransferEnds) {
    const Cell& c = GetParam();
    Table program, alone;
    for (int i = 0; i < c.runs; i++) {
        const uint64_t seed = c.first_seed + uint64_t(i);
        SeedRuns r = run_seed(c.proto, c.program_sends, seed, false);
        RunSetup s{c.proto, c.program_sends, seed};
        program.add(s, r.strict.outcome, r.strict.false_failure);
        alone.add(s, r.pair.outcome, r.pair.false_failure);
        const std::string what = describe_seed(c.proto, c.program_sends, seed, r);
        EXPECT_NE(r.strict.outcome, Outcome::wrong_good) << what;
        EXPECT_NE(r.strict.outcome, Outcome::wrong_good_check) << what;
        EXPECT_NE(r.strict.outcome, Outcome::no_end) << what;
        EXPECT_NE(r.strict.outcome, Outcome::failed_debris) << what;
        EXPECT_NE(r.pair.outcome, Outcome::no_end) << what;
    }
    std::cout << "the program against strict peers:\n" << program.text() << "the strict peers alone:\n" << alone.text();
}

// 20 seeds per batch protocol and direction, in shards of 10; then seeds
// that once ended with a wrong file reported good (one seed each): a Ymodem
// EOT read from the data of a block whose start was damaged, a Ymodem send
// that took answers a stall had held for ACKs of later blocks.
std::vector<Cell> batch_cells() {
    std::vector<Cell> cells;
    for (Proto p : {Proto::ymodem, Proto::zmodem, Proto::zmodem_resume})
        for (bool sends : {false, true})
            for (uint64_t first = 3001; first < 3021; first += 10) cells.push_back({p, sends, first, 10});
    for (uint64_t seed : {185u, 387u}) cells.push_back({Proto::ymodem, false, seed, 1});
    for (uint64_t seed : {272u, 1168u}) cells.push_back({Proto::ymodem, true, seed, 1});
    return cells;
}

std::string batch_cell_name(const ::testing::TestParamInfo<Cell>& i) {
    const char* p = i.param.proto == Proto::ymodem ? "ymodem" : i.param.proto == Proto::zmodem ? "zmodem" : "zresume";
    return std::string(p) + (i.param.program_sends ? "_sends_" : "_receives_") + std::to_string(i.param.first_seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BatchSample, ::testing::ValuesIn(batch_cells()), batch_cell_name);

}  // namespace
