#include "fault/peers.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "crc_bitwise.h"

namespace fault {

namespace {

// Time-outs and limits of the peers: the common Xmodem values.
constexpr int64_t answer_wait = 10 * sec;    // for the answer to a block or EOT
constexpr int64_t byte_gap = 2 * sec;        // between two bytes of a block
constexpr int64_t quiet_purge = 1 * sec;     // line quiet before a NAK after an error
constexpr int64_t eot_quiet = 200 * ms;      // a lone EOT (or CANs) is followed by quiet
constexpr int64_t start_wait = 120 * sec;    // a sender waits this long for a start request
constexpr int64_t linger = 20 * sec;         // a receiver answers a repeated EOT meanwhile
constexpr int max_retries = 10;

std::string padded(std::string data) {
    while (data.size() % 128 != 0) data.push_back('\x1A');
    return data;
}

}  // namespace

uint8_t checksum8(const std::string& data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    return uint8_t(sum & 0xFF);
}

std::string block_frame(Proto p, int block, const std::string& data) {
    std::string f;
    f += char(SOH);
    f += char(block & 0xFF);
    f += char(~block & 0xFF);
    f += data;
    if (p == Proto::checksum) {
        f += char(checksum8(data));
        return f;
    }
    uint16_t crc = fixture::crc_bitwise(data);
    f += char(crc >> 8);
    f += char(crc & 0xFF);
    if (p == Proto::crc) return f;
    std::string line(1, char(SYN));
    for (unsigned char c : f) {
        if (c == DLE || c == XON || c == XOFF || c == SYN) {
            line += char(DLE);
            line += char(c ^ 0x40);
        } else {
            line += char(c);
        }
    }
    return line;
}

void PeerBase::finish(bool good, const std::string& reason, int64_t now) {
    if (finished) return;
    finished = true;
    ok = good;
    why = reason;
    ended_at = now;
}

void PeerBase::cancel(const std::string& reason, int64_t now) {
    send(std::string(8, char(CAN)));
    finish(false, reason, now);
}

// ---------------------------------------------------------------- Xmodem sender

XmodemSender::XmodemSender(Proto p, std::string data)
    : proto_(p), data_(padded(std::move(data))), blocks_(int(data_.size() / 128)) {}

void XmodemSender::begin(int64_t now) { deadline_ = now + start_wait; }

void XmodemSender::send_current(int64_t) {
    send(block_frame(proto_, current_, data_.substr(size_t(current_ - 1) * 128, 128)));
    answerable_at_ = out_done_at();
    deadline_ = answerable_at_ + answer_wait;
}

void XmodemSender::send_eot(int64_t now) {
    eot_phase_ = true;
    if (++eot_tries_ > max_retries) {
        finish(false, "EOT never acknowledged", now);
        return;
    }
    send_byte(EOT);
    answerable_at_ = out_done_at();
    deadline_ = answerable_at_ + answer_wait;
}

void XmodemSender::byte(uint8_t b, int64_t now) {
    if (finished) return;
    if (b == CAN) {
        if (++cans_ >= 2) finish(false, "cancelled by the receiver", now);
        return;
    }
    cans_ = 0;
    const uint8_t request = proto_ == Proto::crc ? 'C' : NAK;
    if (current_ == 0 && !eot_phase_) {
        if (b != request) return;
        if (blocks_ == 0) {
            send_eot(now);
        } else {
            current_ = 1;
            send_current(now);
        }
        return;
    }
    // An answer that came while the block (or EOT) was still going out
    // is not about it: it is an earlier answer, doubled or late.
    if (now < answerable_at_) return;
    if (eot_phase_) {
        if (b == ACK) finish(true, "EOT acknowledged", now);
        else if (b == NAK) send_eot(now);
        return;
    }
    if (b == ACK) {
        retries_ = 0;
        if (++current_ > blocks_) send_eot(now);
        else send_current(now);
    } else if (b == NAK || (b == request && current_ == 1)) {
        if (++retries_ > max_retries) cancel("too many NAKs", now);
        else send_current(now);
    }
}

void XmodemSender::tick(int64_t now) {
    if (finished || now < deadline_) return;
    if (current_ == 0 && !eot_phase_) {
        finish(false, "no start request", now);
    } else if (eot_phase_) {
        send_eot(now);
    } else if (++retries_ > max_retries) {
        cancel("no answer to a block", now);
    } else {
        send_current(now);
    }
}

// ---------------------------------------------------------------- Ravelin sender

RavelinSender::RavelinSender(std::string data) : data_(padded(std::move(data))), blocks_(int(data_.size() / 128)) {}

void RavelinSender::begin(int64_t now) { start_deadline_ = now + start_wait; }

void RavelinSender::send_eot(int64_t now) {
    eot_phase_ = true;
    pending_ = -1;
    if (++eot_tries_ > max_retries) {
        finish(false, "EOT never acknowledged", now);
        return;
    }
    send_byte(EOT);
    deadline_ = out_done_at() + answer_wait;
}

void RavelinSender::pump(int64_t now) {
    if (finished || eot_phase_) return;
    if (xoff_ && now < xoff_until_) return;
    xoff_ = false;
    while (highest_ < blocks_ && highest_ - acked_ < 4) {
        ++highest_;
        send(block_frame(Proto::ravelin, highest_, data_.substr(size_t(highest_ - 1) * 128, 128)));
        deadline_ = out_done_at() + answer_wait;
    }
    if (acked_ == blocks_) {
        eot_tries_ = 0;
        send_eot(now);
    }
}

void RavelinSender::progress() { errors_ = 0; }

void RavelinSender::go_back(int block, int64_t now) {
    if (++errors_ > max_retries) {
        cancel("too many NAKs", now);
        return;
    }
    if (eot_phase_) {
        eot_phase_ = false;
        acked_ = block - 1;
    } else if (block - acked_ <= 3) {
        acked_ = block - 1;  // every block before the NAKed one arrived
    }
    highest_ = block - 1;
    pump(now);
}

void RavelinSender::byte(uint8_t b, int64_t now) {
    if (finished) return;
    if (b == CAN) {
        if (++cans_ >= 2) finish(false, "cancelled by the receiver", now);
        return;
    }
    cans_ = 0;
    if (!started_) {
        if (b != RAVELIN_REQUEST) return;
        started_ = true;
        if (blocks_ == 0) send_eot(now);
        else pump(now);
        return;
    }
    if (b == XOFF) {
        xoff_ = true;
        xoff_until_ = now + 10 * sec;
        return;
    }
    if (b == XON) {
        xoff_ = false;
        after_xon_ = true;
        pump(now);
        return;
    }
    bool after_xon = after_xon_;
    after_xon_ = false;
    if (b == ACK || b == NAK) {
        if (eot_phase_ && pending_ != -1) {
            // the earlier one had no sequence byte: an answer to EOT
            if (pending_ == ACK) {
                finish(true, "EOT acknowledged", now);
                return;
            }
            send_eot(now);
        }
        pending_ = b;
        pending_at_ = now;
        pending_after_xon_ = after_xon;
        return;
    }
    if (b <= 3 && pending_ != -1) {
        int control = pending_;
        pending_ = -1;
        if (eot_phase_) {
            // The receiver still speaks of a block: it expects block e,
            // the nearest at or below the one after the last block sent.
            int top = highest_ + 1;
            int e = top - ((top - b) & 3);
            if (control == NAK && e <= highest_) go_back(e, now);
            return;
        }
        int distance = b - (acked_ & 3);
        if (distance <= 0) distance += 4;
        int named = acked_ + distance;
        if (control == ACK) {
            if (named <= highest_) {
                acked_ = named;
                nak_past_top_ = 0;
                progress();
                deadline_ = std::max(deadline_, now + answer_wait);
                pump(now);
            }
        } else if (named <= highest_) {
            go_back(named, now);
        } else if (named == highest_ + 1 && (pending_after_xon_ || nak_past_top_ == named)) {
            // A time-out NAK, or the same NAK again after the blocks went
            // again: the receiver has every block sent.
            acked_ = highest_;
            progress();
            pump(now);
        } else if (named == highest_ + 1) {
            nak_past_top_ = named;  // maybe a rejection whose sequence byte was hit
            go_back(acked_ + 1, now);
        }
        return;
    }
    if (eot_phase_ && pending_ != -1) {
        if (pending_ == ACK) {
            finish(true, "EOT acknowledged", now);
            return;
        }
        send_eot(now);
    }
    pending_ = -1;
}

void RavelinSender::tick(int64_t now) {
    if (finished) return;
    if (!started_) {
        if (now >= start_deadline_) finish(false, "no start request", now);
        return;
    }
    if (xoff_ && now >= xoff_until_) pump(now);
    if (eot_phase_ && pending_ != -1 && now - pending_at_ >= 300 * ms) {
        int control = pending_;
        pending_ = -1;
        if (control == ACK) {
            finish(true, "EOT acknowledged", now);
            return;
        }
        send_eot(now);
        return;
    }
    if (now < deadline_) return;
    if (eot_phase_) {
        send_eot(now);
    } else if (++errors_ > max_retries) {
        cancel("no answer to the window", now);
    } else {
        highest_ = acked_;  // send again from the first unacknowledged block
        pump(now);
        deadline_ = std::max(deadline_, now + answer_wait);
    }
}

// ---------------------------------------------------------------- both receivers

bool ReceiverBase::taken_after_end(uint8_t b) {
    if (state_ == lingering) {
        if (b == EOT) send_byte(ACK);
        return true;
    }
    return finished;
}

bool ReceiverBase::nothing_due(int64_t now) {
    if (now < deadline_) return true;
    if (state_ == lingering) {
        state_ = idle;
        deadline_ = INT64_MAX;
        return true;
    }
    return finished;
}

void ReceiverBase::guard_quiet(int64_t now) {
    if (state_ == eot_guard) {
        if (++eots_ > 1) {
            send_byte(ACK);
            finish(true, "end of file", now);
            deadline_ = now + linger;
            state_ = lingering;
            return;
        }
        send_byte(NAK);
    } else if (buf_.size() >= 2) {
        finish(false, "cancelled by the sender", now);
        return;
    }
    deadline_ = now + answer_wait;
    state_ = idle;
}

// ---------------------------------------------------------------- Xmodem receiver

XmodemReceiver::XmodemReceiver(Proto p) : proto_(p) {}

void XmodemReceiver::begin(int64_t now) { nak_or_request(now); }

void XmodemReceiver::nak_or_request(int64_t now) {
    if (!got_block_) {
        if (++requests_ > 20) {
            cancel("the sender never started", now);
            return;
        }
        send_byte(proto_ == Proto::crc ? 'C' : NAK);
        deadline_ = now + 3 * sec;
    } else {
        send_byte(NAK);
        deadline_ = now + answer_wait;
    }
    state_ = idle;
}

void XmodemReceiver::answer_error(int64_t now) {
    if (++errors_ >= max_retries) {
        cancel("too many errors", now);
        return;
    }
    nak_or_request(now);
}

void XmodemReceiver::end_of_frame(int64_t now) {
    const int seq = uint8_t(buf_[1]);
    const bool header_ok = (uint8_t(buf_[2]) ^ 0xFF) == seq;
    const std::string data = buf_.substr(3, 128);
    bool check_ok;
    if (proto_ == Proto::checksum) {
        check_ok = uint8_t(buf_[131]) == checksum8(data);
    } else {
        uint16_t c = fixture::crc_bitwise(data);
        check_ok = uint8_t(buf_[131]) == (c >> 8) && uint8_t(buf_[132]) == (c & 0xFF);
    }
    if (!header_ok || !check_ok) {
        state_ = purge;
        deadline_ = now + quiet_purge;
        return;
    }
    if (seq == (expected_ & 0xFF)) {
        file += data;
        ++expected_;
        got_block_ = true;
        errors_ = 0;
        send_byte(ACK);
        state_ = idle;
        deadline_ = now + answer_wait;
    } else if (got_block_ && seq == ((expected_ - 1) & 0xFF)) {
        send_byte(ACK);  // the sender missed our ACK: the repeat is dropped
        state_ = idle;
        deadline_ = now + answer_wait;
    } else {
        cancel("block out of order", now);
    }
}

void XmodemReceiver::byte(uint8_t b, int64_t now) {
    if (taken_after_end(b)) return;
    const size_t frame_size = proto_ == Proto::checksum ? 132 : 133;
    switch (state_) {
    case idle:
        if (b == SOH) {
            state_ = frame;
            buf_.assign(1, char(b));
            eots_ = 0;  // the EOT before was noise
            deadline_ = now + byte_gap;
        } else if (b == EOT) {
            state_ = eot_guard;
            deadline_ = now + eot_quiet;
        } else if (b == CAN) {
            state_ = cans_guard;
            buf_.assign(1, char(b));
            deadline_ = now + eot_quiet;
        } else {
            state_ = purge;
            deadline_ = now + quiet_purge;
        }
        break;
    case frame:
        buf_ += char(b);
        deadline_ = now + byte_gap;
        if (buf_.size() == frame_size) end_of_frame(now);
        break;
    case purge:
        deadline_ = now + quiet_purge;
        break;
    case eot_guard:
        state_ = purge;  // more bytes after it: not an EOT
        deadline_ = now + quiet_purge;
        break;
    case cans_guard:
        if (b == CAN) {
            buf_ += char(b);
            deadline_ = now + eot_quiet;
        } else {
            state_ = purge;
            deadline_ = now + quiet_purge;
        }
        break;
    case lingering:
        break;
    }
}

void XmodemReceiver::tick(int64_t now) {
    if (nothing_due(now)) return;
    switch (state_) {
    case idle:
        if (!got_block_) nak_or_request(now);
        else answer_error(now);
        break;
    case frame:  // a short block, then a quiet line
    case purge:
        answer_error(now);
        break;
    case eot_guard:
    case cans_guard:
        guard_quiet(now);
        break;
    case lingering:
        break;
    }
}

// ---------------------------------------------------------------- Ravelin receiver

RavelinReceiver::RavelinReceiver() = default;

void RavelinReceiver::begin(int64_t now) {
    send_byte(RAVELIN_REQUEST);
    requests_ = 1;
    deadline_ = now + 5 * sec;
}

void RavelinReceiver::reject(int64_t now) {
    if (++errors_ >= max_retries) {
        cancel("too many errors", now);
        return;
    }
    std::string nak{char(NAK), char(expected_ & 3)};
    send(nak);
    skip_ = 4;
    deadline_ = now + answer_wait;
}

void RavelinReceiver::end_of_frame(int64_t now) {
    state_ = idle;
    deadline_ = now + answer_wait;
    const int seq = uint8_t(buf_[1]);
    const std::string data = buf_.substr(3, 128);
    uint16_t c = fixture::crc_bitwise(data);
    bool good = buf_[0] == char(SOH) && (uint8_t(buf_[2]) ^ 0xFF) == seq && uint8_t(buf_[131]) == (c >> 8) &&
                uint8_t(buf_[132]) == (c & 0xFF);
    if (!good) {
        reject(now);
    } else if (seq == (expected_ & 0xFF)) {
        file += data;
        ++expected_;
        errors_ = 0;
        eots_ = 0;
        std::string ack{char(ACK), char(seq & 3)};
        send(ack);
    } else if (skip_ > 0) {
        --skip_;  // the rest of the window after a NAK
    } else {
        reject(now);
    }
}

void RavelinReceiver::byte(uint8_t b, int64_t now) {
    if (taken_after_end(b)) return;
    if (!started_) {
        // A SYN starts the first frame; an EOT in its place ends an empty file.
        if (b != SYN && b != EOT) return;
        started_ = true;
    }
    auto begin_frame = [&] {
        state_ = frame;
        buf_.clear();
        dle_ = false;
        deadline_ = now + byte_gap;
    };
    switch (state_) {
    case idle:
    case eot_guard:
    case cans_guard:
        if (b == SYN) {
            begin_frame();
        } else if (b == EOT && state_ == idle) {
            state_ = eot_guard;
            deadline_ = now + eot_quiet;
        } else if (b == CAN) {
            if (state_ != cans_guard) buf_.clear();
            state_ = cans_guard;
            buf_ += char(b);
            deadline_ = now + eot_quiet;
        } else if (state_ != idle) {
            state_ = idle;  // bytes of a broken frame, not an ending
            deadline_ = now + answer_wait;
        }
        break;
    case frame:
        if (b == SYN && !dle_) {
            reject(now);  // a short frame; this SYN starts the next
            if (!finished) begin_frame();
            return;
        }
        if (dle_) {
            buf_ += char(b ^ 0x40);
            dle_ = false;
        } else if (b == DLE) {
            dle_ = true;
        } else {
            buf_ += char(b);
        }
        deadline_ = now + byte_gap;
        if (buf_.size() == 133) end_of_frame(now);
        break;
    case purge:  // not a Ravelin state
    case lingering:
        break;
    }
}

void RavelinReceiver::tick(int64_t now) {
    if (nothing_due(now)) return;
    if (!started_) {
        if (++requests_ > 20) {
            cancel("the sender never started", now);
            return;
        }
        send_byte(RAVELIN_REQUEST);
        deadline_ = now + 5 * sec;
        return;
    }
    switch (state_) {
    case idle:
        if (++errors_ >= max_retries) {
            cancel("too many time-outs", now);
            return;
        }
        send(std::string{char(XON), char(NAK), char(expected_ & 3)});
        skip_ = 4;
        deadline_ = now + answer_wait;
        break;
    case frame:
        state_ = idle;
        reject(now);
        break;
    case eot_guard:
    case cans_guard:
        guard_quiet(now);
        break;
    case purge:
    case lingering:
        break;
    }
}

}  // namespace fault
