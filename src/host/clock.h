// The host's monotonic clock, which the lines, the notices and the screen
// date their events by.
#pragma once

#include <cstdint>

namespace host {

int64_t monotonic_ns();

}  // namespace host
