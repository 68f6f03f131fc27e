// The transfer rules judged against peers that do what the protocol's text
// says to the letter (a repeat of the last good block is out of sequence
// and NAKed, a NAK goes at once at a bad header, EOT is answered at once):
// one damaged byte each, on the simulated line. Each case ends good both
// for the strict sender and receiver alone and for the program with the
// strict peer, and the program takes no longer than the strict pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault/campaign.h"

namespace {

using namespace fault;

struct StrictCase {
    const char* name;
    bool program_sends;
    int blocks;
    Hit hit;
    bool on_answers;          // the hit is on the receiver's way, else on the blocks
    bool header_in_block = false;  // block 3's data holds 01 7F 80, the rest 0x55
};

std::string case_data(const StrictCase& c) {
    if (c.header_in_block) {
        std::string d(size_t(c.blocks) * 128 - 50, '\x55');
        d.replace(2 * 128 + 40, 3, "\x01\x7F\x80");
        return d;
    }
    // No byte the strict receiver would take for a header or an end in the
    // rest of a rejected block: the text's receiver fails on those itself.
    std::string d;
    for (int i = 0; i < c.blocks * 128 - 50; i++) {
        char b = char((i * 7 + i / 128) & 0xFF);
        if (b == 0x01 || b == 0x04 || b == 0x18) b = 0x55;
        d += b;
    }
    return d;
}

const StrictCase strict_cases[] = {
    // A resend near the end: the answers to the last blocks and to the
    // EOT come quickly and are the answers.
    {"one data bit of block 8 of 10", true, 10, {Role::data, 7 * 128 + 20, Hit::flip, 0x10}, false},
    // Noise with an answer is not the answer's undoing: a block sent again
    // after it is NAKed by a strict receiver for good.
    {"a byte right before the ACK of block 3", true, 5, {Role::ack, 3, Hit::before, 0x55}, true},
    {"a byte right after the last block's ACK", true, 5, {Role::ack, 5, Hit::after, 0x55}, true},
    // A header read in the rest of a block rejected at its header is data.
    {"block 3's complement, a header in its data", false, 5, {Role::complement, 3, Hit::flip, 0x01}, false, true},
    // The NAK at the bad header is taken, not dropped for coming early.
    {"block 3's complement, sending", true, 5, {Role::complement, 3, Hit::flip, 0x01}, false},
    {"block 3's complement, receiving", false, 5, {Role::complement, 3, Hit::flip, 0x01}, false},
};

TEST(StrictPeerCases, OneDamagedByteEndsGoodAndNoLaterThanTheStrictPair) {
    for (const StrictCase& c : strict_cases) {
        const std::string data = case_data(c);
        Plan plan;
        (c.on_answers == c.program_sends ? plan.to_program : plan.to_peer).hits.push_back(c.hit);
        plan.text = c.name;
        RunSetup s{Proto::crc, c.program_sends, 1};
        s.peer = PeerKind::strict;
        s.data = &data;
        s.plan = &plan;
        RunSetup pair = s;
        pair.without_program = true;
        const RunResult alone = run_one(pair);
        ASSERT_EQ(alone.outcome, Outcome::good) << c.name << ": the strict pair\n" << describe(pair, alone);
        const RunResult r = run_one(s);
        EXPECT_GE(r.faults, 1) << c.name;
        EXPECT_EQ(r.outcome, Outcome::good) << c.name << "\n" << describe(s, r);
        EXPECT_LE(r.virtual_ms, alone.virtual_ms + 3000) << c.name << "\n" << describe(s, r);
    }
}

}  // namespace
