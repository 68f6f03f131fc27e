// The far side of a faulted transfer: Xmodem (checksum and CRC) and
// Ravelin senders and receivers written from the line rules, as a sound
// real peer behaves: a receiver ACKs a repeat of the last good block again
// and gives up with CAN, a sender stops on CAN, every wait has a time-out
// and every retry a limit, so each peer ends by itself.
//
// A peer is driven by bytes (as they reach it) and by the clock; what it
// sends goes out through `out`, which the fault relay provides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fault {

// The block protocols, then the batch ones (their strict peers are in
// strict_batch_peers.h): Zmodem, and Zmodem where the receiver has the
// start of the file and resumes.
enum class Proto { checksum, crc, ravelin, ymodem, zmodem, zmodem_resume };
constexpr int proto_count = 6;
inline bool is_batch(Proto p) { return p == Proto::ymodem || p == Proto::zmodem || p == Proto::zmodem_resume; }
inline bool is_zmodem(Proto p) { return p == Proto::zmodem || p == Proto::zmodem_resume; }

constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, DLE = 0x10, XON = 0x11, XOFF = 0x13, NAK = 0x15,
                  SYN = 0x16, CAN = 0x18, RAVELIN_REQUEST = 0x57;
constexpr int64_t ms = 1'000'000;
constexpr int64_t sec = 1000 * ms;

uint8_t checksum8(const std::string& data);
// One block as it goes on the line (the Ravelin frame with its SYN and escapes).
std::string block_frame(Proto p, int block, const std::string& data128);

class PeerBase {
public:
    virtual ~PeerBase() = default;
    std::function<void(const std::string&)> out;  // bytes to the line
    // When the last byte given to `out` has left (the relay's line clock).
    std::function<int64_t()> out_done_at;

    virtual void begin(int64_t now) = 0;
    virtual void byte(uint8_t b, int64_t now) = 0;
    virtual void tick(int64_t now) = 0;

    bool finished = false;  // the peer has ended (either way)
    bool ok = false;        // and reports success
    std::string why;        // how it ended
    int64_t ended_at = -1;

protected:
    void finish(bool good, const std::string& reason, int64_t now);
    void send(const std::string& bytes) { out(bytes); }
    void send_byte(uint8_t b) { out(std::string(1, char(b))); }
    void cancel(const std::string& reason, int64_t now);  // CAN burst, failed
};

// Sends `data` (padded with 0x1A to whole blocks) when the receiver asks.
class XmodemSender : public PeerBase {
public:
    XmodemSender(Proto p, std::string data);
    void begin(int64_t now) override;
    void byte(uint8_t b, int64_t now) override;
    void tick(int64_t now) override;

private:
    Proto proto_;
    std::string data_;
    int blocks_;
    int current_ = 0;  // the block on the way (0: none yet)
    bool eot_phase_ = false;
    int retries_ = 0;
    int eot_tries_ = 0;
    int cans_ = 0;
    int64_t deadline_ = 0;
    int64_t answerable_at_ = 0;  // the last byte sent has left
    void send_current(int64_t now);
    void send_eot(int64_t now);
};

class RavelinSender : public PeerBase {
public:
    explicit RavelinSender(std::string data);
    void begin(int64_t now) override;
    void byte(uint8_t b, int64_t now) override;
    void tick(int64_t now) override;

private:
    std::string data_;
    int blocks_;
    bool started_ = false;
    int acked_ = 0, highest_ = 0;
    int pending_ = -1;           // ACK or NAK waiting for its sequence byte
    int64_t pending_at_ = 0;
    // A receiver that timed out sends XON first: only such a NAK of the
    // block after the last sent says every block arrived.
    bool after_xon_ = false, pending_after_xon_ = false;
    int nak_past_top_ = 0;  // the block after the last, NAKed without XON since the last ACK
    bool eot_phase_ = false;
    int eot_tries_ = 0;
    int errors_ = 0;             // answers without progress, time-outs
    int cans_ = 0;
    bool xoff_ = false;
    int64_t xoff_until_ = 0;
    int64_t deadline_ = 0;
    int64_t start_deadline_ = 0;
    void pump(int64_t now);
    void send_eot(int64_t now);
    void go_back(int block, int64_t now);
    void progress();
};

// What both receivers share: their states (Ravelin has no purge), the frame
// or CAN run being read, and the end: a quiet line after an EOT or a CAN run
// at a block boundary, then a linger in which a repeated EOT is ACKed again.
class ReceiverBase : public PeerBase {
public:
    std::string file;

protected:
    enum State { idle, frame, purge, eot_guard, cans_guard, lingering };
    State state_ = idle;
    std::string buf_;
    int eots_ = 0;
    int64_t deadline_ = 0;
    // Before a byte's own rules: true when it is done with (an EOT ACKed
    // again while lingering, or the receiver has ended).
    bool taken_after_end(uint8_t b);
    // Before the clock's own rules: true when nothing is due (the deadline
    // not reached, the linger over, or the receiver has ended).
    bool nothing_due(int64_t now);
    // The quiet after an EOT or a CAN run: the first EOT gets a NAK, the
    // second an ACK and the end; two CANs end it.
    void guard_quiet(int64_t now);
};

// Receives into `file`; the protocol asked for is `proto`.
class XmodemReceiver : public ReceiverBase {
public:
    explicit XmodemReceiver(Proto p);
    void begin(int64_t now) override;
    void byte(uint8_t b, int64_t now) override;
    void tick(int64_t now) override;

private:
    Proto proto_;
    int expected_ = 1;
    bool got_block_ = false;
    int requests_ = 0;
    int errors_ = 0;
    void answer_error(int64_t now);
    void end_of_frame(int64_t now);
    void nak_or_request(int64_t now);
};

class RavelinReceiver : public ReceiverBase {
public:
    RavelinReceiver();
    void begin(int64_t now) override;
    void byte(uint8_t b, int64_t now) override;
    void tick(int64_t now) override;

private:
    bool dle_ = false;
    bool started_ = false;
    int expected_ = 1;
    int requests_ = 0;
    int errors_ = 0;
    int skip_ = 0;
    void reject(int64_t now);
    void end_of_frame(int64_t now);
};

}  // namespace fault
