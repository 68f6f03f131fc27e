// Our side of a telnet connection: a resumable byte-fed parser whose state
// lives in one record, so a sequence may be split across reads anywhere.
// We want binary mode both ways and suppress-go-ahead, and refuse every
// other option, so no environment or terminal data leaves the machine.
// (Not libtelnet: the packaged one is old and starts zlib decompression on
// a COMPRESS2 we never asked for.)
#pragma once

#include <cstdint>
#include <string>

namespace host {

namespace telnet {
constexpr uint8_t se = 240, nop = 241, dm = 242, brk = 243, ip = 244, ao = 245, ayt = 246, ec = 247,
                  el = 248, ga = 249, sb = 250, will = 251, wont = 252, do_ = 253, dont = 254, iac = 255;
constexpr uint8_t opt_binary = 0, opt_sga = 3;
}  // namespace telnet

// One side of one wanted option (RFC 1143's states, without the queue bit:
// we never change our mind once we have asked).
enum class TelnetQ : uint8_t { no, yes, want_yes };

struct TelnetFilter {
    enum class State : uint8_t { data, iac, option, sb, sb_iac };
    State state = State::data;
    uint8_t command = 0;    // WILL/WONT/DO/DONT waiting for its option byte
    bool after_cr = false;  // the last data byte was a CR
    // [0] binary, [1] suppress go-ahead
    TelnetQ us[2] = {TelnetQ::no, TelnetQ::no};   // we do it
    TelnetQ him[2] = {TelnetQ::no, TelnetQ::no};  // the peer does it
    int breaks = 0;         // IAC BRK received
};

// Fresh state, and the offers to send at the start of a connection.
void telnet_start(TelnetFilter& f, std::string* reply);
// Takes bytes from the network: data for the terminal goes to *data, our
// answers to the peer's negotiation to *reply.
void telnet_receive(TelnetFilter& f, const uint8_t* in, size_t n, std::string* data, std::string* reply);
// One data byte for the network: IAC doubled; CR followed by NUL when the
// peer refused to let us send binary.
void telnet_encode(const TelnetFilter& f, uint8_t byte, std::string* out);
void telnet_encode_break(std::string* out);

}  // namespace host
