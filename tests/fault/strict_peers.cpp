#include "fault/strict_peers.h"

#include <climits>

#include "crc_bitwise.h"

namespace fault {

namespace {

bool escaped(uint8_t b) { return b == DLE || b == XON || b == XOFF || b == SYN; }

}  // namespace

// ---------------------------------------------------------------- the procedure's clock and ring

void StrictPeer::begin(int64_t now) {
    now_ = std::max(now_, now);
    last_byte_at_ = now_;
    started_ = true;
    main_ = procedure();
    main_.start();
    resume_due();
}

void StrictPeer::byte(uint8_t b, int64_t now) {
    now_ = std::max(now_, now);
    if (started_ && main_.done()) return;  // the procedure has ended: the port is closed
    ring_.push_back(b);
    last_byte_at_ = now_;
    resume_due();
}

void StrictPeer::tick(int64_t now) {
    now_ = std::max(now_, now);
    resume_due();
}

void StrictPeer::resume_due() {
    while (waiting_ && (now_ >= wake_at_ || (wake_on_byte_ && !ring_.empty()))) {
        std::coroutine_handle<> h = std::exchange(waiting_, {});
        h.resume();
    }
}

// ---------------------------------------------------------------- receiver

StrictReceiver::StrictReceiver(Proto p, bool every_stage)
    : proto_(p), every_stage_(every_stage), windowed_(p == Proto::ravelin), use_crc_(p != Proto::checksum), block_end_(use_crc_ ? 130 : 129) {}

Task<int> StrictReceiver::read_coded_byte(int units) {
    int b = co_await read_byte_timed(units);
    if (!windowed_) co_return b;
    if (b == SYN) co_return -2;
    if (b == DLE) {
        b = co_await read_byte_timed(units);  // the full wait again, whatever comes
        co_return b >= 0 ? (b ^ 0x40) : -1;
    }
    co_return b;
}

// The receive ring is emptied twice around the NAK; bytes are handled as
// they come, so nothing is ever waiting there and nothing is dropped.
void StrictReceiver::block_error(const char* message, int answer, bool flush_again) {
    last_error_ = message;
    ++receive_errors_;
    ++counted_;
    flush_input();
    send_byte(NAK);
    if (windowed_) {
        send_byte(uint8_t(answer));
        skip_count_ = 4;
    }
    if (flush_again) flush_input();
}

Task<> StrictReceiver::read_block() {
    prev_byte_ = cur_byte_ = -1;
    const int s = co_await read_coded_byte(15);
    const int c = co_await read_coded_byte(15);
    const int answer = (last_sequence_ + 1) & 3;
    if ((c ^ 0xFF) != s) {
        block_error("Sequence complement error.", answer, true);
        co_return;
    }
    if (s != ((last_sequence_ + 1) & 0xFF)) {
        if (skip_count_ > 0) {
            --skip_count_;  // the rest of a window after a NAK: no answer
            co_return;
        }
        // As the text has it, a repeat of the last good block is out of
        // sequence like any other.
        block_error("Out of sequence.", answer, true);
        co_return;
    }
    uint16_t crc = 0;
    unsigned sum = 0;
    int j = 1;
    std::string slot;
    do {
        cur_byte_ = co_await read_coded_byte(15);
        if (cur_byte_ >= 0) {
            if (j <= 128) slot += char(cur_byte_);
            if (use_crc_) crc = fixture::crc_bitwise_update(crc, uint8_t(cur_byte_));
            else if (j <= 128) sum = (sum + unsigned(cur_byte_)) & 0xFF;
            ++j;
        }
    } while (cur_byte_ >= 0 && j <= block_end_);
    if (j <= block_end_) {
        block_error("Short block error.", s & 3, true);
        co_return;
    }
    if (use_crc_ ? crc != 0 : unsigned(cur_byte_) != sum) {
        // cur_byte keeps the last check byte: in Xmodem an 0x01 there is
        // the next block's SOH.
        block_error("CRC/Checksum error", s & 3, false);
        co_return;
    }
    cur_byte_ = -1;
    receive_errors_ = 0;
    last_sequence_ = s;
    ++blocks_received_;
    send_byte(ACK);
    if (windowed_) send_byte(uint8_t(s & 3));
    file_ += slot;
}

Task<bool> StrictReceiver::step_between_blocks() {
    if (prev_byte_ == EOT && cur_byte_ == EOT) {
        eot_acknowledged_ = true;
        send_byte(ACK);
        co_return false;
    }
    if (prev_byte_ == CAN && cur_byte_ == CAN) co_return true;
    if (cur_byte_ == EOT) send_byte(NAK);  // a first EOT: no error counted
    prev_byte_ = cur_byte_;
    cur_byte_ = co_await read_byte_timed(15);  // plain: no decoding between blocks
    if (cur_byte_ == -1) {
        if (prev_byte_ == EOT || prev_byte_ == CAN) {
            cur_byte_ = prev_byte_;  // a lone one and a quiet line count as two
        } else {
            last_error_ = "Timeout on start of packet.";
            ++receive_errors_;
            ++counted_;
            send_byte(XON);
            send_byte(NAK);
            if (windowed_) {
                send_byte(uint8_t((last_sequence_ + 1) & 3));
                skip_count_ = 4;
            }
        }
    }
    co_return false;
}

Task<> StrictReceiver::procedure() {
    // Only the stage of the protocol under test.
    struct Stage {
        uint8_t request;
        int wait, tries;
        uint8_t answer;
    };
    const Stage stages[] = {{RAVELIN_REQUEST, 12, 3, SYN}, {'C', 4, 3, SOH}, {NAK, 10, 4, SOH}};
    const int first = every_stage_ ? 0 : int(proto_ == Proto::ravelin ? 0 : proto_ == Proto::crc ? 1 : 2);
    const int last = every_stage_ ? 2 : first;
    flush_input();
    for (int k = first; k <= last; k++) {
        const Stage& stage = stages[k];
        windowed_ = k == 0;
        use_crc_ = k < 2;
        block_end_ = use_crc_ ? 130 : 129;
        int request_tries = 0;
        for (;;) {
            send_byte(stage.request);
            cur_byte_ = co_await read_byte_timed(stage.wait);  // any other byte ends the try and is dropped
            ++request_tries;
            if (cur_byte_ == CAN || cur_byte_ == stage.answer || request_tries == stage.tries) break;
        }
        if (k < 2 && (cur_byte_ == CAN || cur_byte_ == stage.answer)) break;
    }
    if (windowed_ || use_crc_) {
        const uint8_t answer = windowed_ ? SYN : SOH;
        if (cur_byte_ == CAN) {
            finish(false, "Cancel received. (at the start)", now_);
            co_return;
        }
        if (cur_byte_ != answer) {
            // The text goes on to the next protocol, which this peer does not speak.
            finish(false, "no answer to the start requests", now_);
            co_return;
        }
    }
    // The checksum stage starts the block loop whatever the last reply was;
    // both bytes hold it.
    prev_byte_ = cur_byte_;
    while (receive_errors_ < 10 && !eot_acknowledged_) {
        if (cur_byte_ == SOH && (!windowed_ || prev_byte_ == SYN)) {
            co_await read_block();
        } else if (co_await step_between_blocks()) {
            finish(false, "Cancel received.", now_);
            co_return;
        }
    }
    if (eot_acknowledged_) {
        finish(true, "end of file, " + std::to_string(blocks_received_) + " blocks", now_);
    } else {
        // Given up without a word: the sender is left to notice.
        finish(false, "Maximum errors exceeded. (last: " + last_error_ + ")", now_);
    }
}

// ---------------------------------------------------------------- sender

StrictSender::StrictSender(Proto p, std::string data)
    : proto_(p), windowed_(p == Proto::ravelin), use_crc_(p != Proto::checksum), data_(std::move(data)) {
    block_count_ = int((data_.size() + 127) / 128);
    while (data_.size() % 128 != 0) data_.push_back('\x1A');  // the fill of the last block: our choice
}

void StrictSender::windowed_rule(uint8_t b) {
    switch (b) {
    case XOFF: xoff_received_ = true; return;
    case XON: xoff_received_ = false; return;
    case ACK:
    case NAK: last_control_ = b; return;
    case CAN:
        if (last_control_ == CAN) cancel_requested_ = true;
        last_control_ = CAN;
        return;
    default: break;
    }
    if (b > 3) {
        last_control_ = -1;
        return;
    }
    if (last_control_ != ACK && last_control_ != NAK) return;  // dropped, last_control stays
    int seq_distance = int(b) - (blocks_acked_ & window_setting_);
    if (seq_distance <= 0) seq_distance += 4;
    const int seq_block = blocks_acked_ + seq_distance;
    if (last_control_ == ACK) {
        if (seq_block <= highest_sent_) {
            blocks_acked_ = seq_block;
            error_count_ = 0;
        }
    } else if (seq_block <= highest_sent_) {  // beyond it: "Invalid NAK seq", nothing else
        highest_sent_ = seq_block - 1;
        if (highest_sent_ - blocks_acked_ <= 2) blocks_acked_ = highest_sent_;
        ++error_count_;
    }
    last_control_ = -1;
}

void StrictSender::non_windowed_rule(uint8_t b) {
    if (b == ACK) {
        ++blocks_acked_;
        error_count_ = 0;
    } else if (b == NAK) {
        --highest_sent_;
        ++error_count_;
    } else if (b == CAN) {
        if (last_control_ == CAN) cancel_requested_ = true;
        last_control_ = CAN;
    } else {
        last_control_ = b;
    }
}

// Takes what is waiting and what comes until the idle budget is spent; a
// byte read costs no time, so the budget is the time the call takes.
Task<> StrictSender::poll_acknowledgements(int idle_budget_ms) {
    const int64_t end = now_ + idle_budget_ms * ms;
    for (;;) {
        while (!ring_.empty()) {
            uint8_t b = ring_.front();
            ring_.pop_front();
            if (windowed_) windowed_rule(b);
            else non_windowed_rule(b);
        }
        if (now_ >= end) co_return;
        co_await Until{this, end, true};
    }
}

Task<> StrictSender::write_byte(uint8_t b) {
    co_await line_free();
    send_byte(b);
}

Task<> StrictSender::send_coded_byte(uint8_t b) {
    if (!windowed_) {
        co_await write_byte(b);
        co_return;
    }
    if (!ring_.empty()) co_await poll_acknowledgements(0);
    if (xoff_received_) {
        // Up to 10,000 passes of a poll and a millisecond.
        const int64_t end = now_ + 10'000 * ms;
        for (;;) {
            co_await poll_acknowledgements(0);
            if (!xoff_received_) break;
            if (now_ >= end) {
                xoff_received_ = false;  // "No - Timed Out."
                break;
            }
            co_await Until{this, std::min(end, now_ + ms), true};
        }
    }
    if (escaped(b)) {
        co_await write_byte(DLE);
        co_await write_byte(uint8_t(b ^ 0x40));
    } else {
        co_await write_byte(b);
    }
}

Task<> StrictSender::clean_up(bool good, std::string why) {
    if (cancel_requested_) {
        good = false;
        why += "; Send Canceled...";
        const int64_t since = now_;
        for (;;) {
            for (int i = 0; i < 6; i++) co_await write_byte(CAN);
            flush_input();
            if (co_await read_byte_timed(1) == -1) break;
            if (now_ - since > strict_give_up) {
                why += " (the line never went quiet)";
                break;
            }
        }
    }
    finish(good, why, now_);
}

Task<> StrictSender::procedure() {
    const uint8_t request = proto_ == Proto::ravelin ? RAVELIN_REQUEST : proto_ == Proto::crc ? 'C' : NAK;
    last_control_ = -1;
    highest_sent_ = blocks_acked_ = error_count_ = start_bytes_ = 0;
    cancel_requested_ = xoff_received_ = false;
    window_setting_ = windowed_ ? 3 : 0;
    const int64_t began = now_;
    for (;;) {
        const int b = co_await read_byte_timed(1);
        if (b != -1) {
            ++start_bytes_;
            // A sender of one protocol: the other two requests are bytes like any other.
            if (b == request) break;
            if (b == CAN) {
                if (cancel_requested_) {
                    co_await clean_up(false, "cancelled before the start");
                    co_return;
                }
                cancel_requested_ = true;  // for good
            }
        }
        if (start_bytes_ > 10) {
            flush_input();
            co_await clean_up(false, "Could not start: cancelled.");
            co_return;
        }
        if (now_ - began > strict_give_up) {  // the text waits for ever
            co_await clean_up(false, "no start request");
            co_return;
        }
    }
    window_allowance_ = window_setting_;
    error_count_ = 0;

    while (error_count_ <= 10 && blocks_acked_ < block_count_) {
        int wait_passes = 0;
        while (highest_sent_ - blocks_acked_ > window_allowance_) {
            ++wait_passes;
            co_await poll_acknowledgements(50);
            if (cancel_requested_) {
                co_await clean_up(false, "cancelled by the receiver");
                co_return;
            }
            if (wait_passes > 2400) {
                ++timeouts_;  // "Timeout for ack.", again on every further pass
                highest_sent_ = blocks_acked_ + 1;
                if (highest_sent_ > block_count_) {
                    co_await clean_up(false, "Timeout for ack. past the last block");
                    co_return;
                }
            }
            if (now_ - last_byte_at_ > strict_give_up) {  // the text waits for ever
                co_await clean_up(false, "Timeout for ack. (nothing heard for 10 minutes)");
                co_return;
            }
        }
        if (highest_sent_ >= block_count_) {
            if (windowed_) window_allowance_ = highest_sent_ - blocks_acked_ - 1;  // closing
            continue;
        }
        window_allowance_ = window_setting_;
        const int n = ++highest_sent_;
        if (n < 1) {
            // NAKs took the sender back before the first block: the seek to
            // record n - 1 fails, and a file error ends the program.
            finish(false, "went back to block " + std::to_string(n) + ": the seek fails", now_);
            co_return;
        }
        if (windowed_) {
            while (xoff_received_) {
                co_await poll_acknowledgements(15);
                xoff_received_ = false;
            }
            co_await write_byte(SYN);
        }
        const std::string block = data_.substr(size_t(n - 1) * 128, 128);
        co_await send_coded_byte(SOH);
        co_await send_coded_byte(uint8_t(n & 0xFF));
        co_await send_coded_byte(uint8_t((n & 0xFF) ^ 0xFF));
        uint16_t crc = 0;
        unsigned sum = 0;
        for (char c : block) {
            if (use_crc_) crc = fixture::crc_bitwise_update(crc, uint8_t(c));
            else sum = (sum + uint8_t(c)) & 0xFF;
            co_await send_coded_byte(uint8_t(c));
        }
        if (use_crc_) {
            co_await send_coded_byte(uint8_t(crc >> 8));
            co_await send_coded_byte(uint8_t(crc & 0xFF));
        } else {
            co_await write_byte(uint8_t(sum));
        }
        // Xmodem reads no answer while a block goes out: what came meanwhile
        // is read in the window wait, once the block has left.
        if (!windowed_) co_await all_sent();
        if (cancel_requested_) {
            co_await clean_up(false, "cancelled by the receiver");
            co_return;
        }
    }

    // The end of the file, also after a block loop that ended on NAKs.
    const int64_t eot_began = now_;
    for (;;) {
        co_await write_byte(EOT);
        int b = -1;
        while (b == -1) {
            b = co_await read_byte_timed(15);
            if (b == -1 && now_ - eot_began > strict_give_up) {  // the text reads for ever
                co_await clean_up(false, "no answer to EOT");
                co_return;
            }
        }
        if (b == NAK) {
            ++error_count_;
            co_await wait_ms(250);
        }
        if (error_count_ == 10) {
            co_await clean_up(false, "ACK not received at EOT.");
            co_return;
        }
        if (b == ACK) {
            // Reported good even after a block loop that gave up on NAKs, as
            // the text has it.
            co_await clean_up(true, blocks_acked_ >= block_count_ ? "EOT acknowledged"
                                                                   : "EOT acknowledged after the block loop gave up");
            co_return;
        }
        if (now_ - eot_began > strict_give_up) {
            co_await clean_up(false, "no ACK to EOT");
            co_return;
        }
    }
}

}  // namespace fault
