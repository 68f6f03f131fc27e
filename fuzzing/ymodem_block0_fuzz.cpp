// Ymodem's block 0 as a sender gives it, and the name made of it. Checks:
// - the name, size and counts read stay within the block;
// - the local name is safe: at most 79 characters, no separator, no
//   control or non-printable byte, no wildcard, no leading dot, no bare
//   device name, never "." or "..";
// - a block 0 written with that name and size reads back the same.
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "transfer/batch_files.h"
#include "transfer/ymodem.h"

namespace {

bool device(const std::string& base) {
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CLOCK$") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) size = 1024;
    const FileInfo info = parse_block0(data, int(size));
    FUZZ_CHECK(info.name_length >= 0 && size_t(info.name_length) <= size, "name length %d", info.name_length);
    FUZZ_CHECK(info.size >= -1 && info.files_left >= 0, "size %ld, files %ld", info.size, info.files_left);
    Str<80> name;
    const bool usable = name_from_sender(data, info.name_length, name);
    const std::string n(name.view());
    if (!usable) {
        FUZZ_CHECK(n.empty(), "refused name kept as \"%s\"", n.c_str());
        return 0;
    }
    FUZZ_CHECK(!n.empty() && n.size() <= 79, "name of %zu", n.size());
    FUZZ_CHECK(n != "." && n != ".." && n[0] != '.', "name \"%s\"", n.c_str());
    for (char c : n) {
        const unsigned char u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u > 0x20 && u < 0x7F && !std::strchr("/\\:*?\"<>|", c), "byte %02x in the name", u);
        FUZZ_CHECK(!(c >= 'a' && c <= 'z'), "lower case in \"%s\"", n.c_str());
    }
    FUZZ_CHECK(!device(n.substr(0, n.find('.'))), "device name \"%s\"", n.c_str());
    uint8_t block[1024];
    const long written_size = info.size >= 0 ? info.size : 0;
    FUZZ_CHECK(make_block0(block, 1024, n.data(), int(n.size()), written_size, info.time, info.files_left, 0),
               "no room for \"%s\"", n.c_str());
    const FileInfo back = parse_block0(block, 1024);
    FUZZ_CHECK(back.name_length == int(n.size()) && std::memcmp(block, n.data(), n.size()) == 0, "name not read back");
    FUZZ_CHECK(back.size == written_size, "size %ld read back as %ld", written_size, back.size);
    FUZZ_CHECK(back.time == info.time, "time %ld read back as %ld", info.time, back.time);
    return 0;
}
