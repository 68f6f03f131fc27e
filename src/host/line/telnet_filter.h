// Our side of a telnet connection: a resumable byte-fed parser whose state
// lives in one record, so a sequence may be split across reads anywhere.
// What we agree to is one table (telnet_filter.cpp): binary both ways and
// suppress-go-ahead, the server's echo, our window size, and the terminal
// type only when one is set (ANSI, with the ANSI console); every other
// option is refused, so no environment data leaves the machine.
// (Not libtelnet: the packaged one is old and starts zlib decompression on
// a COMPRESS2 we never asked for.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

namespace telnet {
constexpr uint8_t se = 240, nop = 241, dm = 242, brk = 243, ip = 244, ao = 245, ayt = 246, ec = 247,
                  el = 248, ga = 249, sb = 250, will = 251, wont = 252, do_ = 253, dont = 254, iac = 255;
constexpr uint8_t opt_binary = 0, opt_echo = 1, opt_sga = 3, opt_ttype = 24, opt_naws = 31;
// Terminal-type subnegotiation: IS answers SEND.
constexpr uint8_t ttype_is = 0, ttype_send = 1;
// The window size we tell: the PC's terminal area.
constexpr uint16_t window_columns = 80, window_rows = 24;
}  // namespace telnet

// One side of one known option (RFC 1143's states, without the queue bit:
// we never change our mind once we have asked).
enum class TelnetQ : uint8_t { no, yes, want_yes };

// What we do about one option; the table is in telnet_filter.cpp.
struct TelnetOption {
    uint8_t code;
    bool offer;    // WILL at the start
    bool ask;      // DO at the start
    bool we_may;   // we agree to DO
    bool him_may;  // we agree to WILL
    // Sent when we start doing the option (may be null).
    void (*on_enabled)(std::string* reply);
    // The peer's subnegotiation of the option, without IAC SB code and IAC SE
    // (may be null: ignored).
    void (*on_subnegotiation)(const uint8_t* data, size_t n, std::string* reply);
    // Whether we_may holds now (may be null: always).
    bool (*available)();
    // The longest subnegotiation the peer can mean for it (after the
    // option byte, IAC undoubled); a longer one never ends.
    size_t longest_subnegotiation;
};

const TelnetOption* telnet_options(size_t* count);

// The terminal type we tell when asked ("ANSI"); null or empty: the option
// is refused. Set once, before any connection.
void telnet_set_terminal_type(const char* name);

constexpr size_t telnet_max_options = 8;
// What is kept of a subnegotiation, its option byte included; for an option
// outside the table it is also the longest one taken. One that runs past
// its option's longest (a lost IAC SE, a peer that does not double IAC in
// it) is given up, and what follows is data again.
constexpr size_t telnet_max_subnegotiation = 64;

struct TelnetFilter {
    enum class State : uint8_t { data, iac, option, sb, sb_iac };
    State state = State::data;
    uint8_t command = 0;    // WILL/WONT/DO/DONT waiting for its option byte
    bool after_cr = false;  // the last data byte was a CR
    // Per entry of the options table.
    TelnetQ us[telnet_max_options] = {};   // we do it
    TelnetQ him[telnet_max_options] = {};  // the peer does it
    int breaks = 0;         // IAC BRK received
    int subnegotiations_cut = 0;  // given up for running too long
    // A Synch is under way: data is dropped up to the Data Mark, commands
    // are still obeyed.
    bool synch = false;
    uint8_t sb_data[telnet_max_subnegotiation] = {};
    size_t sb_length = 0;
};

// Fresh state, and the offers to send at the start of a connection.
void telnet_start(TelnetFilter& f, std::string* reply);
// Takes bytes from the network: data for the terminal goes to *data, our
// answers to the peer's negotiation to *reply.
void telnet_receive(TelnetFilter& f, const uint8_t* in, size_t n, std::string* data, std::string* reply);
// The connection signalled urgent data (a Synch): drop data until IAC DM.
void telnet_urgent(TelnetFilter& f);
// Whether an option of the table is on for us / for the peer.
bool telnet_us(const TelnetFilter& f, uint8_t option);
bool telnet_him(const TelnetFilter& f, uint8_t option);
// One data byte for the network: IAC doubled; CR followed by NUL when the
// peer refused to let us send binary.
void telnet_encode(const TelnetFilter& f, uint8_t byte, std::string* out);
void telnet_encode_break(std::string* out);

}  // namespace host
