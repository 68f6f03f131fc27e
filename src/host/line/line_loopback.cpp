// A plug with its pins tied: what goes out comes back, and the modem inputs
// are all on. And "none": nothing plugged in at all.
#include "host/line/line_common.h"

namespace host {

namespace {

// Nothing plugged in: no bytes, no modem inputs, no descriptors.
class NoneLine : public QueuedLine {
public:
    explicit NoneLine(const WiringOptions& options) : QueuedLine(options.paced) {}
    void tx(uint8_t) override {}
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override { return 0; }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}
    int poll_fds(pollfd*, int) override { return 0; }
    void service(int64_t) override {}
};

class LoopbackLine : public NoneLine {
public:
    using NoneLine::NoneLine;
    void tx(uint8_t byte) override { rx_.push_back(byte); }
    // The program's own receive side is the far end: hold the sender back
    // rather than lose bytes it has not taken.
    bool tx_busy() override { return rx_.size() >= rx_queue_limit; }
    uint8_t inputs() override { return machine::line_cts | machine::line_dsr | machine::line_dcd; }
};

}  // namespace

std::unique_ptr<HostLine> make_loopback_line(const WiringOptions& options) {
    return std::make_unique<LoopbackLine>(options);
}

std::unique_ptr<HostLine> make_none_line(const WiringOptions& options) {
    return std::make_unique<NoneLine>(options);
}

}  // namespace host
