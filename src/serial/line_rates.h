// The line speeds the program runs at, with their divisors for the UART
// clock of 1.8432 MHz (115200 / rate): 300 to 9600 as it always ran, and
// 19200 to 115200 for today's devices, which mostly talk at 115200.
#pragma once

#include <cstdint>

struct LineRate {
    int32_t rate;  // bit/s
    uint16_t divisor;
};

constexpr LineRate line_rates[] = {
    {300, 384},   {1200, 96},   {2400, 48},   {9600, 12},
    {19200, 6},   {38400, 3},   {57600, 2},   {115200, 1},
};

// 0 for a rate the program does not run at.
constexpr uint16_t divisor_for(int32_t rate) {
    for (const LineRate& r : line_rates)
        if (r.rate == rate) return r.divisor;
    return 0;
}
