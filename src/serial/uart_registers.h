// The 8250's registers as the driver addresses them: offsets from the
// port's base address and the bits it sets or tests.
#pragma once

#include <cstdint>

// Offsets
constexpr uint16_t uart_data = 0;  // receive buffer / transmit holding; divisor low with DLAB
constexpr uint16_t uart_ier = 1;   // interrupt enable; divisor high with DLAB
constexpr uint16_t uart_lcr = 3;
constexpr uint16_t uart_mcr = 4;
constexpr uint16_t uart_lsr = 5;
constexpr uint16_t uart_msr = 6;

constexpr uint8_t ier_none = 0x00;
constexpr uint8_t ier_received_data = 0x01;

constexpr uint8_t lcr_8n1 = 0x03;  // 8 data bits, no parity, 1 stop bit
constexpr uint8_t lcr_break = 0x40;
constexpr uint8_t lcr_dlab = 0x80;

constexpr uint8_t mcr_dtr = 0x01;
constexpr uint8_t mcr_rts = 0x02;
constexpr uint8_t mcr_out2 = 0x08;  // gates the UART's interrupt onto the bus

constexpr uint8_t lsr_thr_empty = 0x20;

constexpr uint8_t msr_cts = 0x10;
constexpr uint8_t msr_dcd = 0x80;
