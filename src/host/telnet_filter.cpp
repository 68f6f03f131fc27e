#include "host/telnet_filter.h"

namespace host {

namespace {

int wanted(uint8_t option) {
    if (option == telnet::opt_binary) return 0;
    if (option == telnet::opt_sga) return 1;
    return -1;
}

void say(std::string* reply, uint8_t command, uint8_t option) {
    *reply += char(telnet::iac);
    *reply += char(command);
    *reply += char(option);
}

// The peer asks or tells; we answer only when a state changes, so two
// sides of this kind never loop.
void negotiate(TelnetFilter& f, uint8_t command, uint8_t option, std::string* reply) {
    int w = wanted(option);
    switch (command) {
    case telnet::do_:
        if (w < 0) say(reply, telnet::wont, option);
        else if (f.us[w] == TelnetQ::no) f.us[w] = TelnetQ::yes, say(reply, telnet::will, option);
        else f.us[w] = TelnetQ::yes;
        break;
    case telnet::dont:
        if (w < 0) break;  // already off
        if (f.us[w] == TelnetQ::yes) say(reply, telnet::wont, option);
        f.us[w] = TelnetQ::no;
        break;
    case telnet::will:
        if (w < 0) say(reply, telnet::dont, option);
        else if (f.him[w] == TelnetQ::no) f.him[w] = TelnetQ::yes, say(reply, telnet::do_, option);
        else f.him[w] = TelnetQ::yes;
        break;
    case telnet::wont:
        if (w < 0) break;
        if (f.him[w] == TelnetQ::yes) say(reply, telnet::dont, option);
        f.him[w] = TelnetQ::no;
        break;
    }
}

void data_byte(TelnetFilter& f, uint8_t b, std::string* data) {
    // Outside binary mode CR NUL means a bare CR.
    bool drop = f.after_cr && b == 0 && f.him[0] != TelnetQ::yes;
    f.after_cr = b == '\r';
    if (!drop) *data += char(b);
}

}  // namespace

void telnet_start(TelnetFilter& f, std::string* reply) {
    f = TelnetFilter{};
    for (uint8_t option : {telnet::opt_binary, telnet::opt_sga}) {
        int w = wanted(option);
        f.us[w] = TelnetQ::want_yes;
        f.him[w] = TelnetQ::want_yes;
        say(reply, telnet::will, option);
        say(reply, telnet::do_, option);
    }
}

void telnet_receive(TelnetFilter& f, const uint8_t* in, size_t n, std::string* data, std::string* reply) {
    using S = TelnetFilter::State;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        switch (f.state) {
        case S::data:
            if (b == telnet::iac) f.state = S::iac;
            else data_byte(f, b, data);
            break;
        case S::iac:
            f.state = S::data;
            if (b == telnet::iac) data_byte(f, b, data);
            else if (b >= telnet::will) f.command = b, f.state = S::option;
            else if (b == telnet::sb) f.state = S::sb;
            else if (b == telnet::brk) f.breaks++;
            // NOP, DM, GA, AYT, IP and the rest: nothing for a serial line
            break;
        case S::option:
            negotiate(f, f.command, b, reply);
            f.state = S::data;
            break;
        case S::sb:  // we agreed to no option with subnegotiation: skip it
            if (b == telnet::iac) f.state = S::sb_iac;
            break;
        case S::sb_iac:
            f.state = b == telnet::se ? S::data : S::sb;
            break;
        }
    }
}

void telnet_encode(const TelnetFilter& f, uint8_t byte, std::string* out) {
    *out += char(byte);
    if (byte == telnet::iac) *out += char(telnet::iac);
    else if (byte == '\r' && f.us[0] == TelnetQ::no) *out += '\0';
}

void telnet_encode_break(std::string* out) {
    *out += char(telnet::iac);
    *out += char(telnet::brk);
}

}  // namespace host
