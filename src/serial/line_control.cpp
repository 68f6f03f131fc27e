// Baud rate, DTR, break and modem command strings on the open port.
#include "serial/line_control.h"

#include "machine/machine.h"
#include "platform/console.h"
#include "platform/text.h"
#include "serial/line_rates.h"
#include "serial/serial_port.h"
#include "serial/uart_registers.h"

namespace {
// The line's own waits: a new rate and a DTR change settle, a break lasts,
// a modem string is cut to its longest, '~' pauses in it, and each of its
// characters is given a moment (a modem reads them at its own pace).
constexpr int rate_settle_ms = 500;
constexpr int break_ms = 750;
constexpr size_t modem_string_max = 90;
constexpr int modem_pause_ms = 500;
constexpr int modem_character_ms = 5;
}  // namespace

void set_baud_rate(int32_t rate) {
    const uint16_t divisor = divisor_for(rate);
    // A rate between those of the table has no divisor either: it stops
    // like one outside the range rather than leaving the line at a guess.
    if (divisor == 0) {
        Str<80> message;
        str_assign(message, "Invalid Baud Rate = ");
        str_append(message, number_text(rate, 0).view());
        stop_with_message(message.view());
    }
    const uint16_t lcr = port_config.port_base + uart_lcr;
    // While DLAB is set offset +0 is the latch: keep the receive interrupt
    // from reading it as a received byte.
    machine::disable_interrupts();
    const uint8_t kept = uint8_t(machine::in_port(lcr) | lcr_dlab);
    machine::out_port(lcr, kept);
    machine::out_port(port_config.port_base + uart_data, uint8_t(divisor & 0xFF));
    machine::out_port(port_config.port_base + uart_ier, uint8_t(divisor >> 8));
    machine::out_port(lcr, uint8_t(kept & ~lcr_dlab));
    machine::enable_interrupts();
    wait_ms(rate_settle_ms);
}

void set_dtr(bool on) {
    const uint16_t mcr = port_config.port_base + uart_mcr;
    uint8_t value = uint8_t(machine::in_port(mcr) & ~mcr_dtr);
    if (on) value |= mcr_dtr;
    machine::out_port(mcr, value);
    wait_ms(dtr_settle_ms);
}

void send_break() {
    const uint16_t lcr = port_config.port_base + uart_lcr;
    const uint8_t kept = machine::in_port(lcr);
    machine::out_port(lcr, uint8_t((kept & ~lcr_dlab) | lcr_break));
    wait_ms(break_ms);
    machine::out_port(lcr, kept);
}

void send_modem_string(std::string_view s) {
    if (s.size() > modem_string_max) s = s.substr(0, modem_string_max);
    for (char c : s) {
        if (c == '~') {
            wait_ms(modem_pause_ms);
            continue;
        }
        // Esc on a CTS that never comes gives up the whole string: the
        // modem would not make sense of what is left of it.
        if (!wait_for_cts()) return;
        wait_transmitter_empty();
        machine::out_port(port_config.port_base + uart_data, uint8_t(c));
        wait_ms(modem_character_ms);
    }
    if (!wait_for_cts()) return;
    wait_transmitter_empty();
    machine::out_port(port_config.port_base + uart_data, 0x0D);
}
