// The telnet filter, both directions.
//
// Input: one byte of flags (bit 0: start with our offers made; bit 1: the
// connection signals urgent data, a Synch, before a byte the seed chooses;
// bit 2: we have a terminal type to tell, as with the ANSI console),
// two bytes seeding the splits, then bytes from the network; the same
// bytes are then sent the other way as data. Checks:
// - whole or in random splits, the same data, answers, breaks and
//   subnegotiations given up;
// - no IAC sequence passes as data: the data is what a plain reading of
//   the commands leaves as data, less only some NULs (a CR's NUL); a
//   subnegotiation longer than its option's longest ends there, and what
//   follows is data;
// - our answers are whole telnet commands only, never loose data bytes;
// - data we send reads back, commands and all, as exactly that data.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "host/line/telnet_filter.h"

namespace {

using namespace host::telnet;

// How long a subnegotiation of `option` may be, after its option byte.
size_t longest(uint8_t option) {
    size_t count = 0;
    const host::TelnetOption* table = host::telnet_options(&count);
    for (size_t i = 0; i < count; i++)
        if (table[i].code == option) return table[i].longest_subnegotiation;
    return host::telnet_max_subnegotiation - 1;
}

// The data a plain reading of RFC 854 leaves: IAC IAC is one 255, every
// other command and whole subnegotiations are taken out; from an urgent
// signal before in[urgent], the data up to the next Data Mark is dropped.
// A subnegotiation's byte past its option's longest is data again.
std::string plain_data(const std::string& in, size_t urgent) {
    enum { data, cmd, option, sb, sb_iac } st = data;
    bool synch = false;
    std::string out;
    int sb_option = -1;  // not yet read
    size_t sb_bytes = 0;
    // One byte of a subnegotiation; false when it is data instead.
    auto in_sb = [&](unsigned char b) {
        if (sb_option < 0) {
            sb_option = b;
            return true;
        }
        if (sb_bytes >= longest(uint8_t(sb_option))) return false;
        sb_bytes++;
        return true;
    };
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char b = in[i];
        if (i == urgent) synch = true;
        switch (st) {
        case data:
            if (b == iac) st = cmd;
            else if (!synch) out += char(b);
            break;
        case cmd:
            st = data;
            if (b == iac) {
                if (!synch) out += char(b);
            } else if (b >= will) {
                st = option;
            } else if (b == host::telnet::sb) {
                st = sb;
                sb_option = -1;
                sb_bytes = 0;
            } else if (b == dm) {
                synch = false;
            }
            break;
        case option: st = data; break;
        case sb:
            if (b == iac) {
                st = sb_iac;
            } else if (!in_sb(b)) {
                st = data;
                if (!synch) out += char(b);
            }
            break;
        case sb_iac:
            st = b == se ? data : sb;
            if (b == iac && !in_sb(b)) {
                st = data;
                if (!synch) out += char(b);
            }
            break;
        }
    }
    return out;
}

std::string without_nuls(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\0') out += c;
    return out;
}

bool is_subsequence(const std::string& small, const std::string& big) {
    size_t j = 0;
    for (size_t i = 0; i < big.size() && j < small.size(); i++)
        if (big[i] == small[j]) j++;
    return j == small.size();
}

// Whole commands only: IAC WILL/WONT/DO/DONT x, IAC SB ... IAC SE, IAC x.
bool only_commands(const std::string& s, std::string* why) {
    size_t i = 0;
    while (i < s.size()) {
        if (uint8_t(s[i]) != iac) return *why = "a loose byte at " + std::to_string(i), false;
        if (i + 1 >= s.size()) return *why = "a lone IAC at the end", false;
        uint8_t c = uint8_t(s[i + 1]);
        if (c == iac) return *why = "IAC IAC (data) among the answers", false;
        if (c >= will) {
            if (i + 2 >= s.size()) return *why = "an option command without its option", false;
            i += 3;
        } else if (c == sb) {
            size_t j = i + 2;
            for (;;) {
                if (j + 1 >= s.size()) return *why = "a subnegotiation without IAC SE", false;
                if (uint8_t(s[j]) == iac) {
                    if (uint8_t(s[j + 1]) == se) break;
                    if (uint8_t(s[j + 1]) != iac) return *why = "IAC inside a subnegotiation", false;
                    j += 2;
                } else {
                    j++;
                }
            }
            i = j + 2;
        } else {
            i += 2;
        }
    }
    return true;
}

struct Run {
    host::TelnetFilter f;
    std::string data, reply;
};

void start(Run& r, bool offers) {
    std::string offered;
    if (offers) host::telnet_start(r.f, &offered);
    else r.f = host::TelnetFilter{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    fuzz::Reader in{input, size};
    uint8_t flags = in.byte();
    bool offers = flags & 1;
    host::telnet_set_terminal_type(flags & 4 ? "ANSI" : nullptr);
    uint32_t seed = in.byte();
    seed = seed << 8 | in.byte();
    std::string net = in.rest();
    size_t urgent = flags & 2 ? seed % (net.size() + 1) : SIZE_MAX;
    auto p = reinterpret_cast<const uint8_t*>(net.data());

    Run whole, split;
    start(whole, offers);
    start(split, offers);
    size_t cut = std::min(urgent, net.size());
    host::telnet_receive(whole.f, p, cut, &whole.data, &whole.reply);
    if (urgent != SIZE_MAX) host::telnet_urgent(whole.f);
    host::telnet_receive(whole.f, p + cut, net.size() - cut, &whole.data, &whole.reply);
    fuzz::Splits splits(seed);
    for (size_t at = 0; at <= net.size();) {
        if (at == urgent) host::telnet_urgent(split.f);
        if (at == net.size()) break;
        size_t n = splits.chunk(net.size() - at);
        if (at < urgent && at + n > urgent) n = urgent - at;
        host::telnet_receive(split.f, p + at, n, &split.data, &split.reply);
        at += n;
    }
    FUZZ_CHECK(whole.data == split.data, "data whole %s\n  split %s", fuzz::hex(whole.data).c_str(),
               fuzz::hex(split.data).c_str());
    FUZZ_CHECK(whole.reply == split.reply, "answers whole %s\n  split %s", fuzz::hex(whole.reply).c_str(),
               fuzz::hex(split.reply).c_str());
    FUZZ_CHECK(whole.f.breaks == split.f.breaks, "breaks %d vs %d", whole.f.breaks, split.f.breaks);
    FUZZ_CHECK(whole.f.subnegotiations_cut == split.f.subnegotiations_cut, "subnegotiations given up %d vs %d",
               whole.f.subnegotiations_cut, split.f.subnegotiations_cut);
    FUZZ_CHECK(whole.f.state == split.f.state, "parser state differs between whole and split");

    std::string plain = plain_data(net, urgent);
    size_t cr_nuls = 0;
    for (size_t i = 1; i < plain.size(); i++) cr_nuls += plain[i - 1] == '\r' && plain[i] == '\0';
    FUZZ_CHECK(is_subsequence(whole.data, plain) && without_nuls(whole.data) == without_nuls(plain) &&
                   plain.size() - whole.data.size() <= cr_nuls,
               "data %s\n  plain %s", fuzz::hex(whole.data).c_str(), fuzz::hex(plain).c_str());
    std::string why;
    FUZZ_CHECK(only_commands(whole.reply, &why), "answers %s: %s", fuzz::hex(whole.reply).c_str(), why.c_str());

    // The other way: our data, in whatever mode the negotiation left.
    std::string encoded;
    for (unsigned char b : net) host::telnet_encode(whole.f, b, &encoded);
    host::telnet_encode_break(&encoded);
    // Until the peer agreed to our binary, a CR goes out with its NUL.
    size_t count;
    const host::TelnetOption* options = host::telnet_options(&count);
    size_t binary = 0;
    while (binary < count && options[binary].code != opt_binary) binary++;
    FUZZ_CHECK(binary < count, "binary is not among the options");
    bool cr_nul = whole.f.us[binary] == host::TelnetQ::no;
    std::string back;
    int breaks = 0;
    for (size_t i = 0; i < encoded.size(); i++) {
        uint8_t b = uint8_t(encoded[i]);
        if (b == iac) {
            FUZZ_CHECK(i + 1 < encoded.size(), "a lone IAC at the end of what we send");
            uint8_t c = uint8_t(encoded[++i]);
            if (c == iac) back += char(iac);
            else if (c == brk) breaks++;
            else FUZZ_CHECK(false, "we send IAC %02X for data", c);
            continue;
        }
        back += char(b);
        if (b == '\r' && cr_nul) {
            FUZZ_CHECK(i + 1 < encoded.size() && encoded[i + 1] == '\0', "a CR without its NUL outside binary");
            i++;
        }
    }
    FUZZ_CHECK(back == net, "sent %s\n  reads back as %s", fuzz::hex(net).c_str(), fuzz::hex(back).c_str());
    FUZZ_CHECK(breaks == 1, "one break sent, %d read back", breaks);
    return 0;
}
