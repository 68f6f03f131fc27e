// Baud rate, DTR, break and modem command strings on the open port.
#pragma once

#include <cstdint>
#include <string_view>

// The rates of line_rates.h; any other stops the program (exit code 1).
void set_baud_rate(int32_t rate);
void set_dtr(bool on);
void send_break();
void send_modem_string(std::string_view s);  // at most 90 characters; "~" pauses
