// The printer on LPT1, through the BIOS.
#pragma once

#include <cstdint>

// Whether the PC has a printer port (the BIOS data area's LPT1 word).
bool printer_present();
// One byte to the printer, as it is.
void print_char(uint8_t c);
