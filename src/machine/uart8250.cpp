#include "machine/uart8250.h"

namespace machine {

namespace {

bool dlab(const Uart8250& u) { return u.lcr & lcr_dlab; }
bool loop(const Uart8250& u) { return u.mcr & mcr_loop; }

LineFormat format_of(const Uart8250& u) {
    LineFormat f;
    f.divisor = u.divisor;
    f.rate = int32_t(115200 / (u.divisor ? u.divisor : 65536));
    f.data_bits = uint8_t(5 + (u.lcr & lcr_word_length));
    f.stop_bits = (u.lcr & lcr_two_stop) ? 2 : 1;
    const bool even = u.lcr & lcr_even_parity;
    if (!(u.lcr & lcr_parity_on)) f.parity = 0;
    else if (u.lcr & lcr_stick_parity) f.parity = even ? 4 : 3;  // stick: space, mark
    else f.parity = even ? 2 : 1;                                // even, odd
    return f;
}

// What the line should see: in loop mode the outputs are forced inactive
// and the transmitter holds the line marking (8250 data sheet).
void tell_line(Uart8250& u) {
    if (!u.line) return;
    uint8_t outputs = loop(u) ? 0 : uint8_t(u.mcr & (mcr_dtr | mcr_rts));
    if (outputs != u.outputs_sent) {
        u.outputs_sent = outputs;
        u.line->set_outputs(outputs);
    }
    bool brk = !loop(u) && (u.lcr & lcr_break);
    if (brk != u.break_sent) {
        u.break_sent = brk;
        u.line->set_break(brk);
    }
    LineFormat f = format_of(u);
    if (!u.format_known || f.divisor != u.format_sent.divisor || f.data_bits != u.format_sent.data_bits ||
        f.stop_bits != u.format_sent.stop_bits || f.parity != u.format_sent.parity) {
        u.format_known = true;
        u.format_sent = f;
        u.line->set_format(f);
    }
}

uint8_t current_inputs(Uart8250& u) {
    if (loop(u)) {
        uint8_t in = 0;
        if (u.mcr & mcr_rts) in |= msr_cts;
        if (u.mcr & mcr_dtr) in |= msr_dsr;
        if (u.mcr & mcr_out1) in |= msr_ri;
        if (u.mcr & mcr_out2) in |= msr_dcd;
        return in;
    }
    if (!u.line) return 0;  // nothing plugged in
    return uint8_t(u.line->inputs() & (msr_cts | msr_dsr | msr_ri | msr_dcd));
}

void look_at_inputs(Uart8250& u) {
    uint8_t in = current_inputs(u);
    uint8_t changed = in ^ u.inputs_seen;
    if (changed & msr_cts) u.msr |= msr_dcts;
    if (changed & msr_dsr) u.msr |= msr_ddsr;
    if (changed & msr_dcd) u.msr |= msr_ddcd;
    if ((changed & msr_ri) && !(in & msr_ri)) u.msr |= msr_teri;  // trailing edge only
    u.inputs_seen = in;
    u.msr = uint8_t((u.msr & msr_deltas) | in);
}

// A received character enters the receive buffer register.
void receive(Uart8250& u, uint8_t byte) {
    if (u.lsr & lsr_data_ready) u.lsr |= lsr_overrun;  // only in loop mode: lines wait
    u.rbr = byte;
    u.lsr |= lsr_data_ready;
}

void start_transmit(Uart8250& u, int64_t now) {
    if (u.tsr_busy || (u.lsr & lsr_thre)) return;
    if (!loop(u) && u.line && u.line->tx_busy()) return;
    u.tsr = u.thr;
    u.tsr_busy = true;
    u.tsr_done_at = now + uart_char_time(u);
    u.lsr |= lsr_thre;
    u.lsr &= uint8_t(~lsr_temt);
    u.thre_pending = true;
}

void take_from_line(Uart8250& u, int64_t now) {
    if (loop(u) || !u.line || u.rx_busy || (u.lsr & lsr_data_ready)) return;
    const bool paced = u.line->paced();
    if (!paced && u.rx_run >= unpaced_rx_run) return;  // the program has not taken any yet
    if (!u.line->rx_ready()) return;
    u.rx_byte = u.line->rx_take();
    u.rx_busy = true;
    if (paced) {
        u.rx_done_at = now + uart_char_time(u);
    } else {
        u.rx_done_at = now + unpaced_rx_ns;
        u.rx_run++;
    }
}

}  // namespace

int64_t uart_char_time(const Uart8250& u) {
    if (u.line && !loop(u) && !u.line->paced()) return 0;
    LineFormat f = format_of(u);
    int64_t bits = 1 + f.data_bits + (f.parity ? 1 : 0) + f.stop_bits;
    int64_t divisor = u.divisor ? u.divisor : 65536;
    return bits * divisor * 1'000'000'000LL / 115200;
}

void uart_reset(Uart8250& u, uint16_t base, int irq) {
    Line* line = u.line;
    u = Uart8250{};
    u.base = base;
    u.irq = irq;
    u.line = line;
    u.inputs_seen = current_inputs(u);
    u.msr = u.inputs_seen;
    tell_line(u);
}

uint8_t uart_iir(const Uart8250& u) {
    if ((u.ier & ier_line_status) && (u.lsr & lsr_errors)) return iir_line_status;
    if ((u.ier & ier_rx) && (u.lsr & lsr_data_ready)) return iir_rx;
    if ((u.ier & ier_thre) && u.thre_pending) return iir_thre;
    if ((u.ier & ier_modem_status) && (u.msr & msr_deltas)) return iir_modem_status;
    return iir_none;
}

void uart_update_interrupt(Uart8250& u) {
    // On the PC, OUT2 gates the UART's interrupt onto the bus; loop mode
    // forces OUT2 inactive on the pin.
    u.irq_out = uart_iir(u) != iir_none && (u.mcr & mcr_out2) && !loop(u);
}

uint8_t uart_read(Uart8250& u, int offset, int64_t now) {
    uint8_t value = 0;
    switch (offset) {
    case reg_data:
        if (dlab(u)) {
            value = uint8_t(u.divisor & 0xFF);
        } else {  // reading the receive buffer clears data ready
            value = u.rbr;
            u.lsr &= uint8_t(~lsr_data_ready);
            take_from_line(u, now);
        }
        break;
    case reg_ier: value = dlab(u) ? uint8_t(u.divisor >> 8) : u.ier; break;
    case reg_iir:  // reading IIR while it shows THRE clears that interrupt
        value = uart_iir(u);
        if (value == iir_thre) u.thre_pending = false;
        break;
    case reg_lcr: value = u.lcr; break;
    case reg_mcr: value = u.mcr; break;
    case reg_lsr:  // reading line status clears the error bits
        value = u.lsr;
        u.lsr &= uint8_t(~lsr_errors);
        break;
    case reg_msr:  // reading modem status clears the delta bits
        look_at_inputs(u);
        value = u.msr;
        u.msr &= uint8_t(~msr_deltas);
        break;
    case reg_scr: value = u.scr; break;
    }
    uart_update_interrupt(u);
    return value;
}

void uart_write(Uart8250& u, int offset, uint8_t value, int64_t now) {
    switch (offset) {
    case reg_data:
        if (dlab(u)) {
            u.divisor = uint16_t((u.divisor & 0xFF00) | value);
        } else {  // writing THR clears the THRE interrupt
            u.thr = value;
            u.lsr &= uint8_t(~(lsr_thre | lsr_temt));
            u.thre_pending = false;
            start_transmit(u, now);
        }
        break;
    case reg_ier:
        if (dlab(u)) {
            u.divisor = uint16_t((u.divisor & 0x00FF) | (value << 8));
        } else {
            bool was = u.ier & ier_thre;
            u.ier = value & ier_all;
            // The 8250 raises the THRE interrupt at once when it is enabled
            // while the holding register is already empty: drivers that
            // enable it to start sending rely on that edge.
            if (!was && (u.ier & ier_thre) && (u.lsr & lsr_thre)) u.thre_pending = true;
        }
        break;
    case reg_lcr: u.lcr = value; break;
    case reg_mcr:
        u.mcr = value & mcr_all;
        look_at_inputs(u);
        break;
    case reg_scr: u.scr = value; break;
    default: break;  // IIR and LSR/MSR writes: nothing the PC uses
    }
    tell_line(u);
    uart_update_interrupt(u);
}

void uart_advance(Uart8250& u, int64_t now) {
    if (u.tsr_busy && now >= u.tsr_done_at) {
        int64_t done = u.tsr_done_at;
        u.tsr_busy = false;
        if (loop(u)) receive(u, u.tsr);
        else if (u.line) u.line->tx(u.tsr);
        if (!(u.lsr & lsr_thre)) {
            start_transmit(u, done);
        } else {
            u.lsr |= lsr_temt;
        }
    }
    if (!u.tsr_busy && !(u.lsr & lsr_thre)) start_transmit(u, now);  // a busy line freed
    if (u.rx_busy && now >= u.rx_done_at && !(u.lsr & lsr_data_ready)) {
        u.rx_busy = false;
        receive(u, u.rx_byte);
    }
    take_from_line(u, now);
    look_at_inputs(u);
    uart_update_interrupt(u);
}

bool uart_program_took(Uart8250& u) {
    const bool held = u.rx_run >= unpaced_rx_run;
    u.rx_run = 0;
    return held;
}

int64_t uart_next_event(const Uart8250& u) {
    int64_t next = never;
    if (u.tsr_busy && u.tsr_done_at < next) next = u.tsr_done_at;
    if (u.rx_busy && !(u.lsr & lsr_data_ready) && u.rx_done_at < next) next = u.rx_done_at;
    if (u.line) {
        int64_t l = u.line->next_event_ns();
        if (l < next) next = l;
    }
    return next;
}

}  // namespace machine
