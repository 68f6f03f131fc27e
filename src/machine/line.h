// What stands behind a UART's connector: the host's backends and the
// simulator's peers plug in here. The vocabulary is the RS-232 one: bytes
// each way, modem lines, break and the frame the UART is programmed for.
// Nothing here knows registers, and a UART never sees a file descriptor.
#pragma once

#include <cstdint>

namespace machine {

// Modem line bits, as a set.
enum ModemLine : uint8_t {
    line_dtr = 0x01,  // out
    line_rts = 0x02,  // out
    line_cts = 0x10,  // in
    line_dsr = 0x20,  // in
    line_ri = 0x40,   // in
    line_dcd = 0x80,  // in
};

struct LineFormat {
    int32_t rate = 0;      // bit/s, 115200 / divisor; 0 before the divisor is set
    uint16_t divisor = 0;  // as programmed
    uint8_t data_bits = 8;
    uint8_t parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits = 1;

    bool operator==(const LineFormat&) const = default;
};

constexpr int64_t never = INT64_MAX;

class Line {
public:
    virtual ~Line() = default;

    // A byte is ready for the UART to start receiving (the backend holds it
    // until the UART takes it: nothing is lost below the program's ring).
    virtual bool rx_ready() = 0;
    virtual uint8_t rx_take() = 0;

    // A byte has left the UART's shift register.
    virtual void tx(uint8_t byte) = 0;
    // The far side cannot take more yet (a device's full output queue).
    virtual bool tx_busy() { return false; }

    virtual void set_outputs(uint8_t dtr_rts) = 0;  // line_dtr | line_rts
    virtual uint8_t inputs() = 0;                   // line_cts | line_dsr | line_ri | line_dcd
    virtual void set_break(bool on) = 0;
    virtual void set_format(const LineFormat& format) = 0;

    // false: bytes move without the character time of the programmed rate.
    virtual bool paced() { return true; }

    // The machine's clock (ns) at which this line next changes by itself
    // (a scheduled byte or signal change); never when it has no such plan.
    // Real backends answer never and wake the host through its poll instead.
    virtual int64_t next_event_ns() { return never; }

    // A line that reports its changes moves changes() whenever rx_ready(),
    // inputs() or tx_busy() may answer differently at a time other than
    // next_event_ns() gave (a byte or a signal change planned from outside).
    // The machine then leaves it alone between events. Real backends, which
    // change whenever the board polls, do not report (false) and are looked
    // at on every step.
    virtual bool reports_changes() const { return false; }
    uint32_t changes() const { return changes_; }

protected:
    void changed() { changes_++; }

private:
    uint32_t changes_ = 0;
};

}  // namespace machine
