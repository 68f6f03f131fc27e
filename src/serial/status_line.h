// The status line on row 25: the program's name, the carrier and the rate.
#pragma once

#include <string_view>

// The name and version the status line starts with.
constexpr std::string_view program_title = "Gannet:3.10";

// Redraws row 25 (not while the status line is hidden); on return the
// terminal window is current, the cursor at the same column and row numbers
// it had in the window current before.
void show_status_line();
