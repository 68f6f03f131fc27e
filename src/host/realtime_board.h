// The machine over real time: the host's Board. The machine's clock
// follows CLOCK_MONOTONIC; work may run ahead of it by a few milliseconds
// without sleeping, and anything beyond that (and every timed wait) sleeps
// in poll() on the keyboard and every line's descriptors until real time
// reaches the machine's clock, or, when the machine only polls and cannot
// tell time passing, until something happens. Each wake-up
// serves the lines, feeds decoded keys to the BIOS keyboard buffer, rings
// the bell and redraws the screen when video memory changed.
#pragma once

#include <poll.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

#include "host/line/host_line.h"
#include "host/screen/key_decoder.h"
#include "machine/board.h"

namespace host {

class RealtimeBoard : public machine::Board {
public:
    // lines[i] is COM i+1's backend (nullptr: nothing plugged in).
    // input_fd is the keyboard's descriptor; -1 for none.
    RealtimeBoard(HostLine* const lines[4], int input_fd);
    ~RealtimeBoard() override;
    RealtimeBoard(const RealtimeBoard&) = delete;
    RealtimeBoard& operator=(const RealtimeBoard&) = delete;

    int64_t advance(int64_t now, int64_t target, bool real) override;
    [[noreturn]] void exit(int code) override;

    // How far work may run ahead of real time without sleeping.
    static constexpr int64_t slack_ns = 10'000'000;
    // While the machine runs without sleeping, the outside is still looked
    // at this often.
    static constexpr int64_t look_interval_ns = 2'000'000;
    // The machine may fall this far behind real time (slow host, a stop)
    // before its clock gives up the difference.
    static constexpr int64_t lag_limit_ns = 20'000'000;
    // At most this often the screen is drawn (about 60 times a second).
    static constexpr int64_t frame_ns = 16'666'667;
    // A frame due this soon is drawn before the board sleeps, not by a
    // wake-up of its own.
    static constexpr int64_t draw_early_ns = 2'000'000;

private:
    int64_t real_now() const;  // real time on the machine's clock
    bool signal_pending() const;
    // One poll() until mono_deadline (CLOCK_MONOTONIC ns) or something
    // arrives, then everything a wake-up does. Returns whether anything
    // arrived (a descriptor ready, a key, a signal).
    bool look(int64_t mono_deadline, int64_t machine_now);
    void read_keys(int64_t mono);
    void feed_keyboard();
    void show(int64_t mono);
    void act_on_signals();
    bool draw_due(int64_t mono) const;

    HostLine* lines_[4] = {};
    int input_fd_;
    int64_t offset_;  // CLOCK_MONOTONIC ns at machine time 0
    int64_t last_look_ = 0;
    // Work up to this machine time needs no look at the clock.
    int64_t fast_limit_ = INT64_MIN;
    int64_t last_draw_ = 0;
    uint32_t progress_at_sleep_ = 0;  // the machine's progress() when it last slept
    bool news_ = false;               // a look brought something the program has not had a turn for
    uint32_t drawn_generation_ = 0;
    bool drawn_once_ = false;
    uint32_t drawn_notices_ = 0;
    bool drawn_notice_on_ = false;
    uint32_t bells_ = 0;
    KeyDecoder decoder_;
    std::vector<uint16_t> decoded_;
    std::deque<uint16_t> keys_;  // waiting for room in the BIOS buffer
    std::vector<pollfd> fds_;
    bool exiting_ = false;
    int own_set_ = -1;        // epoll set of the keyboard and the signals' wake-up; -1: both polled
    int own_signal_fd_ = -1;  // the wake-up descriptor in own_set_
};

}  // namespace host
