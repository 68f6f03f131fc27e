// Baud rate, DTR, break and modem command strings on the open port.
#pragma once

#include <cstdint>
#include <string_view>

// The rates of line_rates.h; any other stops the program (exit code 1).
void set_baud_rate(int32_t rate);
// Every DTR change is given this long to settle; a hang-up holds DTR low
// for hang_up_ms in all (modems take a drop this long as a hang-up).
constexpr int dtr_settle_ms = 300;
constexpr int hang_up_ms = 800;
void set_dtr(bool on);
void send_break();
void send_modem_string(std::string_view s);  // at most 90 characters; "~" pauses
