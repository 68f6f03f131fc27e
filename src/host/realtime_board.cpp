#include "host/realtime_board.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "host/capture_file.h"
#include "host/screen/frontend.h"
#include "host/disk_posix.h"
#include "host/host_notice.h"
#include "host/signals.h"
#include "machine/machine.h"

namespace host {

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr int fds_per_line = 8;

}  // namespace

RealtimeBoard::RealtimeBoard(HostLine* const lines[4], int input_fd) : input_fd_(input_fd) {
    for (int i = 0; i < 4; i++) lines_[i] = lines[i];
    offset_ = mono_ns();
    last_look_ = offset_;
    decoder_.utf8 = frontend_utf8();
    // The keyboard, the signals' wake-up and every line's: never moved
    // while the lines' lists are in use (see HostLine::poll_fds).
    fds_.reserve(2 + 4 * fds_per_line);
    // The keyboard and the signals' wake-up stay for the whole run: they
    // wait in an epoll set of their own, which poll() looks at as one
    // descriptor, and the terminal's is not polled again at every look.
    own_set_ = epoll_create1(EPOLL_CLOEXEC);
    if (own_set_ >= 0 && input_fd_ >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = 0;
        if (epoll_ctl(own_set_, EPOLL_CTL_ADD, input_fd_, &e) != 0) {
            // A descriptor epoll cannot wait on (a plain file): poll() it.
            ::close(own_set_);
            own_set_ = -1;
        }
    }
}

RealtimeBoard::~RealtimeBoard() {
    if (own_set_ >= 0) ::close(own_set_);
}

int64_t RealtimeBoard::real_now() const { return mono_ns() - offset_; }

bool RealtimeBoard::signal_pending() const {
    return signal_terminate != 0 || signal_stop != 0 || signal_continue != 0 || signal_resize != 0;
}

int64_t RealtimeBoard::advance(int64_t now, int64_t target, bool real) {
    // The idle main loop comes here ten thousand times a second: work that
    // stays inside the slack of the last clock reading costs nothing more.
    if (!keys_.empty()) feed_keyboard();  // the program may have made room
    if (!real && target <= fast_limit_ && !signal_pending()) return target;
    act_on_signals();
    int64_t rt = real_now();
    if (rt - now > lag_limit_ns) {
        // The machine fell far behind (a stop, a busy host): it does not
        // try to catch up, its clock just loses the difference.
        offset_ += rt - now;
        rt = now;
    }
    // A timed wait that real time has passed already (the machine fell
    // behind) is made up at once; the outside was looked at a moment ago.
    if (real && target <= rt && rt + offset_ - last_look_ < look_interval_ns) return target;
    if (!real && target <= rt + slack_ns) {
        int64_t mono = rt + offset_;
        if (mono - last_look_ >= look_interval_ns) look(mono, std::max(now, rt));
        // Work needs no clock reading for a while: the machine's clock and
        // real time move together, so a look stays due about on time.
        fast_limit_ = rt + std::min(slack_ns, look_interval_ns);
        return target;
    }
    fast_limit_ = INT64_MIN;
    // A machine that has only looked since it last slept, with nothing it
    // looks at able to change by itself (machine::only_looking_since), and
    // no news the program has not had a turn for, waits for the outside and
    // cannot tell how long that takes: it sleeps until something happens
    // instead of waking to let its clock catch up, and its clock then keeps
    // real time, as the lines' clocks do. What a look brought (a key) is
    // the program's to see first: the next sleep is an ordinary one, which
    // gives it the slack to poll.
    const bool idle = !real && !news_ && keys_.empty() && machine::only_looking_since(progress_at_sleep_);
    progress_at_sleep_ = machine::progress();
    if (idle) {
        look(machine::never, std::max(now, rt));
        return std::max(target, real_now());
    }
    news_ = false;
    // Otherwise the machine sleeps until real time reaches the target: its
    // clock keeps with real time, so a wake-up that came late is made up in
    // the next wait rather than carried forward.
    for (;;) {
        bool arrived = look(target + offset_, std::max(now, rt));
        rt = real_now();
        if (rt >= target) return target;
        if (arrived) return std::clamp(rt, now, target);
    }
}

bool RealtimeBoard::look(int64_t mono_deadline, int64_t machine_now) {
    fds_.clear();
    const int signal_fd = signal_wake_fd();
    if (own_set_ >= 0 && signal_fd >= 0 && signal_fd != own_signal_fd_) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = 1;
        if (epoll_ctl(own_set_, EPOLL_CTL_ADD, signal_fd, &e) == 0) own_signal_fd_ = signal_fd;
    }
    const bool signal_in_set = own_set_ >= 0 && signal_fd >= 0 && signal_fd == own_signal_fd_;
    if (own_set_ >= 0) {
        fds_.push_back({own_set_, POLLIN, 0});
    } else if (input_fd_ >= 0) {
        fds_.push_back({input_fd_, POLLIN, 0});
    }
    const size_t signal_slot = fds_.size();
    if (signal_fd >= 0 && !signal_in_set) fds_.push_back({signal_fd, POLLIN, 0});
    int64_t wake = mono_deadline;
    for (HostLine* line : lines_) {
        if (!line) continue;
        line->flush();  // what the program just sent leaves now, with no poll() for room
        size_t at = fds_.size();
        fds_.resize(at + fds_per_line);
        int n = line->poll_fds(fds_.data() + at, fds_per_line);
        fds_.resize(at + size_t(std::clamp(n, 0, fds_per_line)));
        int64_t w = line->wake_ns();
        if (w != machine::never) wake = std::min(wake, w + offset_);
    }
    capture_flush();  // before any sleep: a crash loses at most this moment
    int64_t mono = mono_ns();
    // A frame due in a moment is drawn now: no wake-up of its own for it.
    show(mono);
    if (decoder_.pending()) wake = std::min(wake, decoder_.deadline());
    if (draw_due(mono)) wake = std::min(wake, last_draw_ + frame_ns);
    wake = std::min(wake, host_notice_end_at(mono));
    timespec ts{};
    timespec* timeout = nullptr;  // nothing planned: until something happens
    if (wake != machine::never) {
        int64_t wait = std::max<int64_t>(0, wake - mono);
        ts = timespec{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
        timeout = &ts;
    }
    int ready = ppoll(fds_.data(), nfds_t(fds_.size()), timeout, nullptr);
    // A line that can take more output is not news; anything else is.
    bool arrived = ready < 0 && errno == EINTR;
    for (size_t i = 0; ready > 0 && i < fds_.size(); i++) {
        if (fds_[i].revents & ~POLLOUT) arrived = true;
    }
    short input_events = 0;
    bool signal_woke = false;
    if (own_set_ >= 0) {
        if (ready > 0 && fds_[0].revents) {
            epoll_event events[2];
            const int n = epoll_wait(own_set_, events, 2, 0);
            for (int i = 0; i < n; i++) {
                if (events[i].data.u32 == 1) {
                    signal_woke = true;
                    continue;
                }
                if (events[i].events & EPOLLIN) input_events |= POLLIN;
                if (events[i].events & EPOLLHUP) input_events |= POLLHUP;
                if (events[i].events & EPOLLERR) input_events |= POLLERR;
            }
        }
    } else if (input_fd_ >= 0 && ready > 0) {
        input_events = fds_[0].revents;
    }
    if (signal_fd >= 0 && !signal_in_set && ready > 0 && fds_[signal_slot].revents) signal_woke = true;
    if (signal_woke) drain_signal_wake();

    mono = mono_ns();
    last_look_ = mono;
    int64_t now = std::max(machine_now, mono - offset_);
    for (HostLine* line : lines_) {
        if (line) line->serve(now);
    }
    if (input_fd_ >= 0 && input_events) {
        short ev = input_events;
        if (ev & POLLIN) {
            read_keys(mono);
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            // The user's terminal went away: as if it had hung up on us.
            if (signal_terminate == 0) signal_terminate = SIGHUP;
        }
    }
    decoder_.tick(mono, decoded_);
    for (uint16_t k : decoded_) keys_.push_back(k);
    decoded_.clear();
    size_t before = keys_.size();
    feed_keyboard();
    if (keys_.size() != before) arrived = true;
    news_ = news_ || arrived;
    show(mono);
    act_on_signals();
    return arrived;
}

void RealtimeBoard::read_keys(int64_t mono) {
    uint8_t buffer[512];
    // poll() said there is something: one read() takes what is there
    // without blocking. The fd stays blocking: it belongs to the shell too.
    ssize_t n = read(input_fd_, buffer, sizeof buffer);
    if (n > 0) {
        decoder_.feed(buffer, size_t(n), mono, decoded_);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (signal_terminate == 0) signal_terminate = SIGHUP;
    }
}

void RealtimeBoard::feed_keyboard() {
    while (!keys_.empty() && machine::keyboard_push(keys_.front())) keys_.pop_front();
}

void RealtimeBoard::show(int64_t mono) {
    uint32_t bells = machine::speaker_starts();
    if (bells != bells_) {
        bells_ = bells;
        frontend_bell();
    }
    if (draw_due(mono) && mono - last_draw_ >= frame_ns - draw_early_ns) {
        drawn_generation_ = machine::video_generation();
        drawn_notices_ = host_notice_count();
        drawn_notice_on_ = host_notice_end_at(mono) != INT64_MAX;
        drawn_once_ = true;
        last_draw_ = mono;
        frontend_draw(false);
    }
}

// Video memory changed, or a host notice came or went, since the last draw.
bool RealtimeBoard::draw_due(int64_t mono) const {
    return machine::video_generation() != drawn_generation_ || !drawn_once_ ||
           host_notice_count() != drawn_notices_ || (host_notice_end_at(mono) != INT64_MAX) != drawn_notice_on_;
}

void RealtimeBoard::act_on_signals() {
    if (signal_terminate != 0 && !exiting_) exit(128 + signal_terminate);
    if (signal_stop) {
        signal_stop = 0;
        frontend_suspend();
        stop_process();
        signal_continue = 0;
        frontend_resume();
    }
    if (signal_continue) {
        // Continued after a stop we did not see coming (SIGSTOP): the
        // shell may have had the terminal meanwhile.
        signal_continue = 0;
        frontend_suspend();
        frontend_resume();
    }
    if (signal_resize) {
        signal_resize = 0;
        frontend_resize();
    }
}

void RealtimeBoard::exit(int code) {
    exiting_ = true;
    for (HostLine* line : lines_) {
        if (line) line->shutdown();
    }
    // A file the program created and still writes is incomplete (ended by a
    // signal or a closed terminal, it had no say): a reception's temporary
    // file goes.
    erase_unfinished_files();
    frontend_close(machine::dos_stdout_text());
    std::string trouble = capture_close();
    if (!trouble.empty()) std::fprintf(stderr, "gannet: %s\n", printable(trouble).c_str());
    std::exit(code);
}

}  // namespace host
