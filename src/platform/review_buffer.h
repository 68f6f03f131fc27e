// The review buffer: the lines that left the top of the terminal window,
// cell by cell with their attributes, the newest 10 000 of them. Fixed
// memory (80 x 2 bytes x 10 000 = 1.6 MB), filled only as lines scroll
// off, so it costs nothing while the screen is still.
#pragma once

#include <cstdint>

constexpr int review_capacity = 10'000;
constexpr int review_columns = 80;

// Empty again; part of console_setup.
void review_buffer_power_on();
// One line of review_columns cells leaving the screen: the newest line.
void review_keep(const uint16_t* cells);
// Lines are numbered from 0 in the order they left, over the whole run;
// the buffer holds those from review_first() to review_end() - 1.
int64_t review_end();
int64_t review_first();
// A held line's cells; nullptr for one no longer (or not yet) held.
const uint16_t* review_line(int64_t number);
