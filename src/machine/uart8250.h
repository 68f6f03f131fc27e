// One 8250 UART: raw registers plus a little named hidden state. Register
// side effects follow the 8250 data sheet; every change that can alter the
// interrupt ends in uart_update_interrupt().
#pragma once

#include <cstdint>

#include "machine/line.h"

namespace machine {

// Register offsets from the port's base address
constexpr int reg_data = 0;  // RBR read, THR write; divisor low byte while DLAB is set
constexpr int reg_ier = 1;   // divisor high byte while DLAB is set
constexpr int reg_iir = 2, reg_lcr = 3, reg_mcr = 4, reg_lsr = 5, reg_msr = 6, reg_scr = 7;
// Interrupt enable bits
constexpr uint8_t ier_rx = 0x01, ier_thre = 0x02, ier_line_status = 0x04, ier_modem_status = 0x08,
                  ier_all = 0x0F;
// Interrupt identification values, highest priority first
constexpr uint8_t iir_line_status = 0x06, iir_rx = 0x04, iir_thre = 0x02, iir_modem_status = 0x00,
                  iir_none = 0x01;
// Line control bits
constexpr uint8_t lcr_word_length = 0x03, lcr_two_stop = 0x04, lcr_parity_on = 0x08,
                  lcr_even_parity = 0x10, lcr_stick_parity = 0x20, lcr_break = 0x40, lcr_dlab = 0x80;
// Line status bits
constexpr uint8_t lsr_data_ready = 0x01, lsr_overrun = 0x02, lsr_parity = 0x04,
                  lsr_framing = 0x08, lsr_break = 0x10, lsr_thre = 0x20, lsr_temt = 0x40,
                  lsr_errors = lsr_overrun | lsr_parity | lsr_framing | lsr_break;
// Modem control bits
constexpr uint8_t mcr_dtr = 0x01, mcr_rts = 0x02, mcr_out1 = 0x04, mcr_out2 = 0x08, mcr_loop = 0x10,
                  mcr_all = 0x1F;
// Modem status bits
constexpr uint8_t msr_dcts = 0x01, msr_ddsr = 0x02, msr_teri = 0x04, msr_ddcd = 0x08,
                  msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_dcd = 0x80,
                  msr_deltas = 0x0F;

struct Uart8250 {
    uint16_t base = 0;
    int irq = 0;
    Line* line = nullptr;

    // registers
    uint8_t rbr = 0, thr = 0, ier = 0, lcr = 0, mcr = 0, lsr = lsr_thre | lsr_temt, msr = 0, scr = 0;
    uint16_t divisor = 12;  // as the BIOS left it: 9600 bit/s

    // hidden state
    bool thre_pending = false;  // THRE interrupt armed until IIR read or THR written
    bool tsr_busy = false;
    uint8_t tsr = 0;
    int64_t tsr_done_at = 0;
    bool rx_busy = false;  // a byte on its way through the receive shift register
    uint8_t rx_byte = 0;
    int64_t rx_done_at = 0;
    int rx_run = 0;  // bytes taken from an unpaced line since the program last took from its side
    uint8_t inputs_seen = 0;  // modem inputs as last looked at (MSR high nibble)
    bool irq_out = false;
    LineFormat format_sent;  // what the line was last told
    bool format_known = false;
    uint8_t outputs_sent = 0xFF;
    bool break_sent = false;

    bool operator==(const Uart8250&) const = default;
};

void uart_reset(Uart8250& u, uint16_t base, int irq);
uint8_t uart_read(Uart8250& u, int offset, int64_t now);
void uart_write(Uart8250& u, int offset, uint8_t value, int64_t now);
// Let time pass up to `now`: finish characters, take from the line, look at
// the modem inputs.
void uart_advance(Uart8250& u, int64_t now);
// Earliest clock value at which something happens by itself.
int64_t uart_next_event(const Uart8250& u);
// The program masked interrupts outside its handler, as it does to take
// what the handler stored: an unpaced line may hand over more. Returns
// whether the UART was holding it back.
bool uart_program_took(Uart8250& u);
// Recompute IIR and the interrupt output (pending AND OUT2).
void uart_update_interrupt(Uart8250& u);
uint8_t uart_iir(const Uart8250& u);
int64_t uart_char_time(const Uart8250& u);

// Departure: an unpaced line has no character time, and a burst from it
// would arrive faster than any program takes bytes from its ring. Each of
// its characters still takes a little time on the receiving side, so the
// program runs between two of its interrupts, and the UART takes at most
// a run of unpaced_rx_run of them before the program next takes from its
// ring (masks interrupts outside its handler): the rest wait in the line.
constexpr int64_t unpaced_rx_ns = 2'000;
constexpr int unpaced_rx_run = 1024;

}  // namespace machine
