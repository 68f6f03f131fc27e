// Strict batch peers: Ymodem (batch, 1 KiB blocks, block 0 with name and
// size, the empty block 0 at the end) and Zmodem (ZRQINIT to ZFIN, hex and
// binary headers, CRC-16 and CRC-32, ZDLE escapes, the four subpacket ends,
// ZRPOS to go back), each a sender and a receiver of one file, written from
// the public descriptions of the two protocols. Like the strict peers of
// strict_peers.h they are procedures run as coroutines on the relay's bytes
// and clock; every wait has a time-out and every retry a limit.
#pragma once

#include <cstdint>
#include <string>

#include "fault/strict_peers.h"

namespace fault {

// The name the batch senders give their file.
constexpr const char* batch_file_name = "TARGET.BIN";

class YmodemSender : public StrictPeer {
public:
    explicit YmodemSender(std::string data);

protected:
    Task<> procedure() override;

private:
    std::string data_;
    Task<int> answer(int64_t wait_ms);  // the next byte, -1 on time-out, -2 on CAN CAN
    Task<bool> send_until_acked(std::string block);
    Task<> send_all(std::string bytes);
};

class YmodemReceiver : public StrictPeer {
public:
    YmodemReceiver();
    std::string kept_file() const { return finished && ok ? file_ : std::string(); }

protected:
    Task<> procedure() override;

private:
    enum class Got { block, timeout, bad, eot, cancel };
    struct Packet {
        Got got;
        int number = 0;
        std::string data;
    };
    std::string file_;
    Task<Packet> read_packet(int64_t first_wait_ms);
    Task<> purge();
};

// A Zmodem frame reader fed one byte at a time: headers in any of the
// three forms, and the data subpackets after ZFILE, ZSINIT and ZDATA.
struct ZReader {
    enum Event { none, header, bad_header, subpacket, bad_subpacket, cancelled };
    // Between headers, bytes that start none are dropped.
    void expect_header() { state_ = seek; }
    void expect_subpacket(bool crc32) {
        state_ = data;
        crc32_ = crc32;
        data_.clear();
        escape_ = false;
    }
    bool in_subpacket() const { return state_ == data || state_ == check; }
    Event feed(uint8_t b);

    int type = -1;
    uint32_t position = 0;  // ZP0..ZP3, little-endian
    bool header_crc32 = false;
    uint8_t frame_end = 0;
    std::string packet;

private:
    enum State { seek, pad, format, hex, binary, data, check } state_ = seek;
    int format_ = 0;
    bool escape_ = false, crc32_ = false;
    int cans_ = 0;
    std::string body_, data_;
    Event end_header();
};

class ZmodemSender : public StrictPeer {
public:
    explicit ZmodemSender(std::string data);

protected:
    Task<> procedure() override;

private:
    std::string data_;
    ZReader reader_;
    bool crc32_ = false;
    Task<int> next_header(int64_t wait_ms);  // the header type, -1 none, -2 cancelled
    void drain(int* type);                   // headers already waiting; the last one's type
    Task<> write_all(std::string bytes);
    Task<> send_subpacket(std::string data, uint8_t end);
    std::string header(int type, uint32_t p) const;
};

class ZmodemReceiver : public StrictPeer {
public:
    // With `have`, the start of the file is here already: it asks the
    // sender for the CRC of that part and goes on from its end if it agrees.
    explicit ZmodemReceiver(std::string have = {});
    std::string kept_file() const { return finished && ok && complete_ ? file_ : std::string(); }

protected:
    Task<> procedure() override;

private:
    ZReader reader_;
    std::string file_;
    bool complete_ = false;
    Task<int> next_event(int64_t wait_ms);  // a ZReader event, -1 on time-out
};

}  // namespace fault
