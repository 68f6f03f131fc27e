// The fault campaign's fixed sample: seeded faulted transfers between the
// program and independent peers, in both directions and all three
// protocols. A wrong file reported good (CRC Xmodem and Ravelin) or a
// transfer that does not end fails the test; checksum Xmodem's wrong
// files are printed, its check being too weak to promise more.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "fault/campaign.h"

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
TEST(FaultCampaign, CleanLineMovesEveryFileWhole) {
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

TEST_P(FaultSample, NoWrongFileReportedGoodAndEveryTransferEnds) {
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

}  // namespace
