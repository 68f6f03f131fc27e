// The fault campaign: one seeded, faulted transfer between the program and
// an independent peer in the simulator, classified by what the program
// reported and what arrived; and the table of a whole run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault/peers.h"
#include "fault/relay.h"
#include "fault/strict_peers.h"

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

// The far side: the lenient peers of peers.h, or the strict ones of
// strict_peers.h, which do what the protocol's text says to the letter.
enum class PeerKind { lenient, strict };
const char* peer_name(PeerKind k);

struct RunSetup {
    Proto proto;
    bool program_sends;  // the program sends, the peer receives
    uint64_t seed;
    bool clean_line = false;  // the same file, no faults: the peers' own check
    bool line_log = false;    // keep every byte each way in the result
    bool empty_file = false;  // send a file of no bytes instead of the seed's
    PeerKind peer = PeerKind::lenient;
    // No program: the peer kind's own sender and receiver on the same line,
    // with the same file and faults, the one of them in the program's place.
    bool without_program = false;
    // A case of its own instead of the seed's file and faults.
    const std::string* data = nullptr;
    const Plan* plan = nullptr;
};

struct RunResult {
    Outcome outcome = Outcome::no_end;
    std::string plan;    // the faults, one line
    std::string detail;  // what each side reported, sizes
    std::string trace;   // the faults done and the last bytes each way
    std::string line_log;
    int64_t virtual_ms = 0;
    int faults = 0;      // faults the relay actually did
    std::string fault_signature;  // the bytes the faults touched (Relay::fault_signature)
    // The receiving side kept the whole, identical file and the sending side
    // reported failure.
    bool false_failure = false;
};

// Generous: several virtual minutes past the longest chain of legal waits.
constexpr int64_t default_bound_ms = 40 * 60 * 1000;

RunResult run_one(const RunSetup& setup, int64_t bound_ms = default_bound_ms);
std::string describe(const RunSetup& setup, const RunResult& r);  // a finding, several lines

// One seed's three runs on the same file and faults: the program against
// the lenient peer and against the strict peer, and the strict sender and
// receiver alone.
struct SeedRuns {
    RunResult lenient, strict, pair;
    // The strict peers manage alone what the program with a strict peer does
    // not, the faults having met the same bytes in both runs (a fault at a
    // fixed time can meet another phase of a quicker or slower transfer).
    bool regression() const {
        return pair.outcome == Outcome::good && strict.outcome != Outcome::good &&
               pair.fault_signature == strict.fault_signature;
    }
    bool program_false_failure() const {
        return strict.false_failure && !pair.false_failure && pair.fault_signature == strict.fault_signature;
    }
    bool faulted() const { return lenient.faults + strict.faults + pair.faults > 0; }
};
// The batch protocols have no lenient peers: their lenient run is not made.
SeedRuns run_seed(Proto p, bool program_sends, uint64_t seed, bool with_lenient = true);
// Why a seed is a finding against the program, or "" (a regression, a
// false failure the strict peers alone do not have).
std::string seed_finding(const SeedRuns& r);
std::string describe_seed(Proto p, bool program_sends, uint64_t seed, const SeedRuns& r);

// Counts per protocol x direction (program receives, program sends) x
// outcome, with false failures and, where the table is the program's
// against strict peers, regressions. The batch protocols' rows show when
// they have runs.
struct Table {
    long counts[proto_count][2][outcome_count] = {};
    long false_failures[proto_count][2] = {};
    long regressions[proto_count][2] = {};
    bool with_regressions = false;
    void add(const RunSetup& s, Outcome o, bool false_failure = false, bool regression = false) {
        const int p = int(s.proto), d = s.program_sends ? 1 : 0;
        counts[p][d][int(o)]++;
        false_failures[p][d] += false_failure;
        regressions[p][d] += regression;
    }
    long at(Proto p, bool sends, Outcome o) const { return counts[int(p)][sends ? 1 : 0][int(o)]; }
    std::string text() const;
};

}  // namespace fault
