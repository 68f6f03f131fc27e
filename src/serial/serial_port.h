// The serial port driver: the port table, opening and closing the port, the
// receive interrupt and its ring, timed reads and polled sending.
#pragma once

#include <cstdint>
#include <string_view>

struct PortConfig {
    uint16_t port_base = 0;  // 0: no port selected
    uint16_t port_irq = 0;
    uint16_t line_status_port = 0;
    uint16_t modem_status_port = 0;
};

constexpr int rx_ring_size = 4096;

struct RxRing {
    uint8_t storage[rx_ring_size + 1] = {};  // indexed 1 to 4096
    volatile int16_t rx_head = 1;
    volatile int16_t rx_tail = 1;
    volatile int16_t rx_count = 0;
};

extern PortConfig port_config;
extern RxRing rx_ring;

void serial_power_on();  // PortConfig unselected, ring reset
void select_port();
void open_port();
void close_port();
void rx_interrupt();
uint8_t read_byte();
int16_t read_byte_timed(int16_t n);  // n x 1024 ms at most; -1 if none
void write_byte(uint8_t b);
void flush_input();
bool carrier_present();
bool clear_to_send();

// Writes a fatal configuration message on the console and on DOS standard
// output, then stops with exit code 1 (the port released if it was taken).
[[noreturn]] void stop_with_message(std::string_view message);
// The two waits before a byte may go out. wait_for_cts is false when the
// user gave up with Esc after CTS stayed low for three seconds (a notice
// on row 25 says so; only a key pressed after it counts).
bool wait_for_cts();
void wait_transmitter_empty();
// A transfer owns the line between these two. Inside, Ctrl-X gives up as
// Esc does, and one give-up gives up the line for the rest of the transfer:
// nothing more goes out, timed reads no longer wait, and the transfer ends
// as if the user had cancelled it.
void transfer_line_begin();
void transfer_line_end();
bool line_given_up();
