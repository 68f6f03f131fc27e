// The phone-book reader of --phonebook FILE.
//
// Input: the file's bytes. Checks:
// - a refused file gets a one-line message, and the phone book read before
//   it stays in force;
// - a taken file: dialling a number keeps giving a dial request with a
//   host and a numeric port, or ERROR, never anything else.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "host/line/hayes.h"

namespace {

std::string scratch_path(const char* what) {
    return "/dev/shm/gannet-fuzz-" + std::to_string(::getpid()) + "-" + what;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Dials `number`; the one request the modem makes, or none.
bool dial(const std::string& number, host::HayesRequest* request) {
    host::HayesModem m;
    host::hayes_power_on(m);
    host::hayes_set_dtr(m, true, 0);
    for (char c : "ATDT" + number + "\r") host::hayes_from_dte(m, uint8_t(c), 0);
    if (m.requests.empty()) return false;
    FUZZ_CHECK(m.requests.size() == 1, "one dial, %zu requests", m.requests.size());
    *request = m.requests[0];
    return request->kind == host::HayesRequest::dial;
}

void set_known_book() {
    static const std::string path = scratch_path("known");
    static bool written = false;
    if (!written) write_file(path, "5550000 known.invalid:2300\n"), written = true;
    std::string error;
    FUZZ_CHECK(host::set_phonebook(path, &error), "the known phone book is refused: %s", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_path("book");
    std::string bytes(reinterpret_cast<const char*>(data), size);
    set_known_book();
    write_file(path, bytes);

    std::string error;
    bool taken = host::set_phonebook(path, &error);
    host::HayesRequest r;
    if (!taken) {
        FUZZ_CHECK(!error.empty(), "refused without a message");
        FUZZ_CHECK(error.find('\n') == std::string::npos && error.find('\r') == std::string::npos,
                   "the message is not one line: %s", error.c_str());
        FUZZ_CHECK(dial("5550000", &r) && r.host == "known.invalid" && r.port == "2300",
                   "a refused phone book changed the one in force");
        return 0;
    }
    // Every number-like first word of a line, dialled.
    size_t start = 0;
    int lines = 0;
    while (start < bytes.size() && lines++ < 64) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        size_t b = line.find_first_of(" \t", a);
        std::string number = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        if (number.find_first_of("\r\x1b") != std::string::npos || number.size() > 40) continue;
        if (dial(number, &r)) {
            FUZZ_CHECK(!r.host.empty(), "dialling %s: no host", number.c_str());
            for (char c : r.port) FUZZ_CHECK(c >= '0' && c <= '9', "dialling %s: port \"%s\"", number.c_str(),
                                             r.port.c_str());
        }
    }
    return 0;
}
