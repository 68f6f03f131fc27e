// Taking over the serial port and giving it back. Every way the program
// ends goes through release_port once the port has been taken over, so no
// end leaves our receive interrupt installed.
#include "machine/machine.h"
#include "platform/stop.h"
#include "serial/serial_port.h"
#include "terminal/terminal.h"

machine::InterruptHandler saved_rx_vector = nullptr;

namespace {
bool port_taken_over = false;

uint8_t rx_vector() { return uint8_t(port_config.port_irq + 8); }
}  // namespace

void shutdown_power_on() {
    saved_rx_vector = nullptr;
    port_taken_over = false;
}

void take_over_port() {
    saved_rx_vector = machine::dos_get_vector(rx_vector());
    port_taken_over = true;
    open_port();
}

void release_port() {
    if (!port_taken_over) return;
    port_taken_over = false;
    close_port();
    machine::dos_set_vector(rx_vector(), saved_rx_vector);
}

void stop_program(int exit_code) {
    release_port();
    machine::machine_exit(exit_code);
}
