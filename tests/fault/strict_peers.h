// Strict peers: a sender and a receiver of one protocol that do exactly what
// the protocol's text says, its faults included. Beside the lenient peers
// (peers.h), which forgive what real peers forgive (a repeat of the last
// good block is ACKed again), these show where the program's rules hold
// only against a forgiving far side.
//
// Each is written as the procedure the text describes (timed reads from a
// receive ring, polls with an idle budget, waits in milliseconds), run as
// a coroutine that the relay's bytes and clock resume. The receiver handles
// every byte as it arrives, so its receive ring never holds anything when
// the text empties it; the sender reads its ring only where the text reads.
// Neither has a user: no key is ever pressed.
#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "fault/peers.h"

namespace fault {

constexpr int64_t line_char_ns = 1'041'666;  // one 8N1 character at 9600 bit/s, the relay's line
// A wait the text leaves without end (the sender's wait for a start request,
// for an answer to EOT ...) ends the peer after this much virtual time, so
// that every run ends.
constexpr int64_t strict_give_up = 10 * 60 * sec;

template <class T>
struct TaskPromise;

// One procedure of a strict peer: started when awaited, it hands the
// result back to its caller when it returns.
template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = TaskPromise<T>;
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept;
    T await_resume();
    void start();  // the outermost procedure: runs until its first wait
    bool done() const { return !h_ || h_.done(); }

private:
    std::coroutine_handle<promise_type> h_;
};

struct TaskPromiseBase {
    std::coroutine_handle<> caller = std::noop_coroutine();
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().caller;
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() { return Task<T>{std::coroutine_handle<TaskPromise>::from_promise(*this)}; }
    void return_value(T v) { value = std::move(v); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() { return Task<void>{std::coroutine_handle<TaskPromise>::from_promise(*this)}; }
    void return_void() {}
};

template <class T>
std::coroutine_handle<> Task<T>::await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().caller = caller;
    return h_;
}

template <class T>
T Task<T>::await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
}

template <class T>
void Task<T>::start() {
    h_.promise().caller = std::noop_coroutine();
    h_.resume();
}

// The receive ring, the clock and the waits a strict peer's procedure uses.
class StrictPeer : public PeerBase {
public:
    void begin(int64_t now) override;
    void byte(uint8_t b, int64_t now) override;
    void tick(int64_t now) override;

protected:
    virtual Task<> procedure() = 0;

    // Resumes the procedure when the time `at` has come or, with `or_byte`,
    // when a byte is waiting in the ring.
    struct Until {
        StrictPeer* p;
        int64_t at;
        bool or_byte;
        bool await_ready() const { return p->now_ >= at || (or_byte && !p->ring_.empty()); }
        void await_suspend(std::coroutine_handle<> h) {
            p->waiting_ = h;
            p->wake_at_ = at;
            p->wake_on_byte_ = or_byte;
        }
        void await_resume() const {}
    };
    // The next byte of the ring, or -1 once `units` times 1024 ms have gone
    // by without one; a byte in the last millisecond still counts.
    struct Read {
        StrictPeer* p;
        int64_t at;
        bool await_ready() const { return !p->ring_.empty() || p->now_ >= at; }
        void await_suspend(std::coroutine_handle<> h) { Until{p, at, true}.await_suspend(h); }
        int await_resume() {
            if (p->ring_.empty()) return -1;
            int b = p->ring_.front();
            p->ring_.pop_front();
            return b;
        }
    };
    Read read_byte_timed(int units) { return Read{this, now_ + units * 1024 * ms}; }
    Until wait_ms(int64_t n) { return Until{this, now_ + n * ms, false}; }
    // The UART takes a byte once the one before has gone into its shift
    // register: at most one byte is ever on its way ahead of the next.
    Until line_free() { return Until{this, out_done_at() - line_char_ns, false}; }
    Until all_sent() { return Until{this, out_done_at(), false}; }
    void flush_input() { ring_.clear(); }

    int64_t now_ = 0;
    int64_t last_byte_at_ = 0;  // when the last byte reached the ring
    std::deque<uint8_t> ring_;

private:
    void resume_due();
    Task<> main_{nullptr};
    bool started_ = false;  // bytes before the start wait in the ring, as in an open port's
    std::coroutine_handle<> waiting_;
    int64_t wake_at_ = 0;
    bool wake_on_byte_ = false;
};

// Receives one protocol: its start-up stage only, then the block loop.
// With `every_stage`, the whole start-up exchange instead (Ravelin, then
// CRC, then checksum Xmodem), as the program in its place runs it, so that
// the faults meet the same phases of the transfer.
class StrictReceiver : public StrictPeer {
public:
    explicit StrictReceiver(Proto p, bool every_stage = false);
    // The file it keeps: whole blocks, only after a reception that succeeded.
    std::string kept_file() const { return finished && ok ? file_ : std::string(); }
    int errors_counted() const { return counted_; }

protected:
    Task<> procedure() override;

private:
    Proto proto_;
    bool every_stage_;
    bool windowed_, use_crc_;
    int block_end_;
    std::string file_;
    int blocks_received_ = 0, last_sequence_ = 0, receive_errors_ = 0, skip_count_ = 0;
    int prev_byte_ = -1, cur_byte_ = -1;
    bool eot_acknowledged_ = false;
    int counted_ = 0;  // every error counted, for the report
    std::string last_error_;

    Task<int> read_coded_byte(int units);
    Task<> read_block();
    Task<bool> step_between_blocks();  // true: the sender cancelled
    void block_error(const char* message, int answer, bool flush_again);
};

// Sends `data` (its last block filled with 0x1A) in one protocol.
class StrictSender : public StrictPeer {
public:
    StrictSender(Proto p, std::string data);

protected:
    Task<> procedure() override;

private:
    Proto proto_;
    bool windowed_, use_crc_;
    std::string data_;
    int block_count_;
    // The acknowledgement window, as the text names its fields.
    int last_control_ = -1, blocks_acked_ = 0, highest_sent_ = 0, window_setting_ = 0, window_allowance_ = 0,
        error_count_ = 0;
    bool cancel_requested_ = false, xoff_received_ = false;
    int start_bytes_ = 0;
    int timeouts_ = 0;

    Task<> poll_acknowledgements(int idle_budget_ms);
    void windowed_rule(uint8_t b);
    void non_windowed_rule(uint8_t b);
    Task<> write_byte(uint8_t b);
    Task<> send_coded_byte(uint8_t b);
    Task<> clean_up(bool good, std::string why);
};

}  // namespace fault
