// A piece of the program run on its own in the simulator, set up as
// run_terminal leaves it before its main loop, without a settings file:
// fresh modules, COM3 and COM4 in the BIOS data area, the console cleared,
// and port `com` open at 9600 bit/s in the framing given.
#pragma once

#include <cstdint>

#include "machine/machine.h"
#include "platform/console.h"
#include "serial/line_control.h"
#include "serial/serial_port.h"
#include "settings/settings.h"
#include "terminal/terminal.h"

namespace fixture {

inline void program_on_port(uint8_t com, uint8_t data_bits = 8, uint8_t stop_bits = 1, uint8_t parity = 0) {
    program_power_on();
    machine::bda_write_word(machine::bda_com_ports + 4, 0x03E8);
    machine::bda_write_word(machine::bda_com_ports + 6, 0x02E8);
    console_setup();
    clear_window();
    ActiveSettings.port_number = com;
    ActiveSettings.baud_rate = 9600;
    ActiveSettings.data_bits = data_bits;
    ActiveSettings.stop_bits = stop_bits;
    ActiveSettings.parity = parity;
    select_port();
    open_port();
    set_baud_rate(9600);
}

}  // namespace fixture
