/*
 * Runs the simulator until a caller's flag is set or time runs out.
 */
#include "sim_line.h"

namespace fuzz {

bool run_until_set(sim::Sim& s, const bool& flag, int64_t limit_ms) {
    return s.run_until([&] { return flag; }, limit_ms);
}

void run_to_last_byte(sim::Sim& s, sim::Peer& peer, const std::vector<Chunk>& chunks, int64_t from_ns,
                      const bool& done) {
    int64_t last_ns = from_ns + (chunks.empty() ? 0 : chunks.back().at_ms * sim::ms);
    // Rounds up, so that 1 ns left still runs 1 ms and reaches the last chunk.
    if (s.now_ns() < last_ns) run_until_set(s, done, (last_ns - s.now_ns() + sim::ms - 1) / sim::ms);
    s.run_until([&] { return done || peer.pending() == 0; }, 2'000);
}

}  // namespace fuzz
