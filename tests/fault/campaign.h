// The fault campaign: one seeded, faulted transfer between the program and
// an independent peer in the simulator, classified by what the program
// reported and what arrived; and the table of a whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault/peers.h"

namespace fault {

enum class Outcome {
    good,           // identical file, reported good
    failed_clean,   // reported failed, no partial file, an overwritten target intact
    failed_debris,  // reported failed but a partial file or a damaged target is left
    wrong_good,     // reported good with a wrong (or missing) file
    no_end,         // the program's transfer had not ended within the bound
    // Reported good with a wrong file, because the receiver took a damaged
    // block whose check passed: data no block of the file holds, where a
    // block of the file belongs. A collision of the check itself.
    wrong_good_check,
};
constexpr int outcome_count = 6;
const char* outcome_name(Outcome o);
const char* proto_name(Proto p);

struct RunSetup {
    Proto proto;
    bool program_sends;  // the program sends, the peer receives
    uint64_t seed;
    bool clean_line = false;  // the same file, no faults: the peers' own check
    bool line_log = false;    // keep every byte each way in the result
    bool empty_file = false;  // send a file of no bytes instead of the seed's
};

struct RunResult {
    Outcome outcome = Outcome::no_end;
    std::string plan;    // the faults, one line
    std::string detail;  // what each side reported, sizes
    std::string trace;   // the faults done and the last bytes each way
    std::string line_log;
    int64_t virtual_ms = 0;
    int faults = 0;      // faults the relay actually did
};

// Generous: several virtual minutes past the longest chain of legal waits.
constexpr int64_t default_bound_ms = 40 * 60 * 1000;

RunResult run_one(const RunSetup& setup, int64_t bound_ms = default_bound_ms);
std::string describe(const RunSetup& setup, const RunResult& r);  // a finding, several lines

// Counts per protocol (checksum, crc, ravelin) x direction (program
// receives, program sends) x outcome.
struct Table {
    long counts[3][2][outcome_count] = {};
    void add(const RunSetup& s, Outcome o) { counts[int(s.proto)][s.program_sends ? 1 : 0][int(o)]++; }
    long at(Proto p, bool sends, Outcome o) const { return counts[int(p)][sends ? 1 : 0][int(o)]; }
    std::string text() const;
};

}  // namespace fault
