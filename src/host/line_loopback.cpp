// A plug with its pins tied: what goes out comes back, and the modem inputs
// are all on. And "none": nothing plugged in at all.
#include "host/line_common.h"

namespace host {

namespace {

class LoopbackLine : public HostLine {
public:
    explicit LoopbackLine(const WiringOptions& options) : paced_(options.paced) {}

    bool rx_ready() override { return !queue_.empty(); }
    uint8_t rx_take() override {
        if (queue_.empty()) return 0;
        uint8_t b = queue_.front();
        queue_.pop_front();
        return b;
    }
    void tx(uint8_t byte) override { queue_.push_back(byte); }
    // The program's own receive side is the far end: hold the sender back
    // rather than lose bytes it has not taken.
    bool tx_busy() override { return queue_.size() >= rx_queue_limit; }
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override { return machine::line_cts | machine::line_dsr | machine::line_dcd; }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}
    bool paced() override { return paced_; }

    int poll_fds(pollfd*, int) override { return 0; }
    void service(int64_t) override {}

private:
    ByteQueue queue_;
    bool paced_;
};

class NoneLine : public HostLine {
public:
    explicit NoneLine(const WiringOptions& options) : paced_(options.paced) {}
    bool rx_ready() override { return false; }
    uint8_t rx_take() override { return 0; }
    void tx(uint8_t) override {}
    void set_outputs(uint8_t) override {}
    uint8_t inputs() override { return 0; }
    void set_break(bool) override {}
    void set_format(const machine::LineFormat&) override {}
    bool paced() override { return paced_; }
    int poll_fds(pollfd*, int) override { return 0; }
    void service(int64_t) override {}

private:
    bool paced_;
};

}  // namespace

std::unique_ptr<HostLine> make_loopback_line(const WiringOptions& options) {
    return std::make_unique<LoopbackLine>(options);
}

std::unique_ptr<HostLine> make_none_line(const WiringOptions& options) {
    return std::make_unique<NoneLine>(options);
}

}  // namespace host
