// The serial port driver: one 8250-family UART driven through its registers,
// received bytes through our own interrupt handler into RxRing, sending by
// polling after CTS.
#include "serial/serial_port.h"

#include "machine/machine.h"
#include "platform/console.h"
#include "platform/stop.h"
#include "platform/text.h"
#include "serial/line_control.h"
#include "serial/uart_registers.h"
#include "settings/settings.h"

PortConfig port_config;
RxRing rx_ring;

namespace {

constexpr uint16_t pic_command = 0x20;
constexpr uint16_t pic_mask = 0x21;
constexpr uint8_t pic_eoi = 0x20;

struct PortEntry {
    uint16_t base;
    uint16_t irq;
};
constexpr PortEntry port_table[4] = {
    {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3},
};

// How long CTS may stay low before the user is told and may give up.
constexpr int64_t cts_patience_ns = 3'000'000'000;

int16_t next_index(int16_t index) { return index == rx_ring_size ? 1 : index + 1; }

// Takes the byte at rx_tail; the caller knows one is waiting.
uint8_t take_byte() {
    machine::disable_interrupts();
    uint8_t b = rx_ring.storage[rx_ring.rx_tail];
    rx_ring.rx_tail = next_index(rx_ring.rx_tail);
    rx_ring.rx_count = rx_ring.rx_count - 1;
    machine::enable_interrupts();
    return b;
}

// The notice shown on the status row while CTS keeps us waiting. It goes
// straight into video memory so that whatever window and cursor the caller
// (a panel, a transfer) has stay untouched; the row is put back afterwards.
struct CtsNotice {
    uint16_t saved[machine::screen_columns];
};

void show_cts_notice(CtsNotice& notice) {
    static constexpr char text[] = "Waiting for CTS - Esc gives up";
    uint16_t* row = machine::video_memory() + (machine::screen_rows - 1) * machine::screen_columns;
    for (int c = 0; c < machine::screen_columns; ++c) {
        notice.saved[c] = row[c];
        uint8_t ch = c < int(sizeof text) - 1 ? uint8_t(text[c]) : uint8_t(' ');
        row[c] = uint16_t((row[c] & 0xFF00) | ch);
    }
    machine::video_touched();
}

void hide_cts_notice(const CtsNotice& notice) {
    uint16_t* row = machine::video_memory() + (machine::screen_rows - 1) * machine::screen_columns;
    for (int c = 0; c < machine::screen_columns; ++c) row[c] = notice.saved[c];
    machine::video_touched();
}

// Inside a transfer one give-up holds for the rest of it: every later byte
// would otherwise keep the user waiting three seconds and want its own Esc.
struct CtsGiveUp {
    bool in_transfer = false;
    bool given_up = false;
};
CtsGiveUp cts_give_up;

// Only a key pressed after the notice appeared gives up: one typed ahead is
// data for the line. Inside a transfer its own cancel key, Ctrl-X, does too.
bool give_up_pressed(uint32_t mark) {
    if (machine::keyboard_take_pressed_after(mark, key_esc)) return true;
    return cts_give_up.in_transfer && machine::keyboard_take_pressed_after(mark, CTRL_X);
}

}  // namespace

void serial_power_on() {
    port_config = PortConfig{};
    cts_give_up = CtsGiveUp{};
    rx_ring.rx_head = 1;
    rx_ring.rx_tail = 1;
    rx_ring.rx_count = 0;
}

[[noreturn]] void stop_with_message(std::string_view message) {
    write_text(message);
    write_line();
    // Also on DOS standard output: the screen is given back when we end,
    // and the user should still see why in the shell.
    machine::dos_write_stdout(message.data(), int(message.size()));
    machine::dos_write_stdout("\r\n", 2);
    stop_program(1);
}

void select_port() {
    uint8_t n = ActiveSettings.port_number;
    if (n < 1 || n > 4) {
        Str<80> message;
        str_assign(message, "Invalid Comport:");
        str_append(message, number_text(n, 0).view());
        stop_with_message(message.view());
    }
    port_config.port_base = port_table[n - 1].base;
    port_config.port_irq = port_table[n - 1].irq;
    port_config.line_status_port = port_config.port_base + uart_lsr;
    port_config.modem_status_port = port_config.port_base + uart_msr;
}

void open_port() {
    const uint16_t base = port_config.port_base;
    rx_ring.rx_head = 1;
    rx_ring.rx_tail = 1;
    rx_ring.rx_count = 0;
    machine::out_port(base + uart_lcr, lcr_8n1);
    machine::dos_set_vector(uint8_t(port_config.port_irq + 8), rx_interrupt);
    machine::disable_interrupts();
    // Clear whatever the UART holds from before.
    (void)machine::in_port(port_config.line_status_port);
    (void)machine::in_port(base + uart_data);
    machine::out_port(pic_mask, uint8_t(machine::in_port(pic_mask) & ~(1u << port_config.port_irq)));
    machine::out_port(base + uart_ier, ier_received_data);
    machine::out_port(base + uart_mcr, uint8_t(machine::in_port(base + uart_mcr) | mcr_dtr | mcr_rts | mcr_out2));
    machine::enable_interrupts();
    set_dtr(true);
}

void close_port() {
    const uint16_t base = port_config.port_base;
    machine::disable_interrupts();
    machine::out_port(pic_mask, uint8_t(machine::in_port(pic_mask) | (1u << port_config.port_irq)));
    machine::out_port(base + uart_ier, ier_none);
    machine::out_port(base + uart_mcr, uint8_t(machine::in_port(base + uart_mcr) & mcr_dtr));  // DTR stays as it is
    machine::enable_interrupts();
}

void rx_interrupt() {
    machine::enable_interrupts();  // timer and keyboard may be served meanwhile
    uint8_t b = machine::in_port(port_config.port_base + uart_data);
    // A full ring drops the newest byte: the unread ones stay intact.
    if (rx_ring.rx_count < rx_ring_size) {
        rx_ring.storage[rx_ring.rx_head] = b;
        rx_ring.rx_head = next_index(rx_ring.rx_head);
        rx_ring.rx_count = rx_ring.rx_count + 1;
    }
    // Interrupts off again before the end of interrupt, so the next byte's
    // interrupt comes after we return instead of nesting inside us.
    machine::disable_interrupts();
    machine::out_port(pic_command, pic_eoi);
}

uint8_t read_byte() { return take_byte(); }

int16_t read_byte_timed(int16_t n) {
    // Nothing we send reaches the other side any more: waiting for its
    // answer would only keep the user from getting out.
    // Up to n x 1024 ms until a byte is waiting. Only an interrupt brings
    // one, so the wait sleeps until one comes (or a key, which changes
    // nothing here), and a byte is taken the moment it is in the ring.
    int64_t wait = cts_give_up.given_up ? 0 : int64_t(n) * 1024 * 1'000'000;
    while (rx_ring.rx_count < 1 && wait > 0) wait -= wait_ns_for_news(wait);
    if (rx_ring.rx_count > 0) return take_byte();
    return -1;
}

bool wait_for_cts() {
    if (cts_give_up.given_up) return false;
    if (clear_to_send()) return true;
    const int64_t start = machine::now_ns();
    while (!clear_to_send()) {
        if (machine::now_ns() - start < cts_patience_ns) continue;
        // CTS has kept us waiting for a while: say so, and let Esc give up.
        CtsNotice notice;
        show_cts_notice(notice);
        const uint32_t mark = machine::keyboard_presses();
        bool came = true;
        while (!clear_to_send()) {
            if (give_up_pressed(mark)) {
                came = false;
                break;
            }
        }
        hide_cts_notice(notice);
        if (!came && cts_give_up.in_transfer) cts_give_up.given_up = true;
        return came;
    }
    return true;
}

void transfer_line_begin() { cts_give_up = CtsGiveUp{true, false}; }
void transfer_line_end() { cts_give_up = CtsGiveUp{}; }
bool line_given_up() { return cts_give_up.given_up; }

void wait_transmitter_empty() {
    while ((machine::in_port(port_config.line_status_port) & lsr_thr_empty) == 0) {
    }
}

void write_byte(uint8_t b) {
    if (!wait_for_cts()) return;  // the user gave up on this byte
    wait_transmitter_empty();
    machine::out_port(port_config.port_base + uart_data, b);
}

void flush_input() {
    machine::disable_interrupts();
    rx_ring.rx_head = 1;
    rx_ring.rx_tail = 1;
    rx_ring.rx_count = 0;
    machine::enable_interrupts();
}

bool carrier_present() { return (machine::in_port(port_config.modem_status_port) & msr_dcd) != 0; }

bool clear_to_send() { return (machine::in_port(port_config.modem_status_port) & msr_cts) != 0; }
