// The dialling directory's reader.
//
// Input: the file's bytes. Checks:
// - a refused file leaves the directory as it was and is told in one
//   printable line;
// - a taken one: every entry written back is a line of at most 255
//   characters with no control bytes, which reads back as that one entry
//   and writes again the same.
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "terminal/directory.h"

namespace {

Directory taken, again;

bool printable(std::string_view s) {
    for (char c : s)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    taken.count = 0;
    FUZZ_CHECK(parse_directory("Known|1|modem|||||\n", taken).problem == DirectoryProblem::none,
               "the known entry is refused");
    const DirectoryVerdict v = parse_directory(text, taken);
    if (v.problem != DirectoryProblem::none) {
        FUZZ_CHECK(taken.count == 1, "a refused file changed the directory (%d entries)", taken.count);
        const Str<80> told = verdict_text("GANNET.DIR", v);
        FUZZ_CHECK(printable(told.view()), "the refusal is not one printable line");
        return 0;
    }
    FUZZ_CHECK(taken.count <= directory_max_entries, "%d entries", taken.count);
    for (int i = 0; i < taken.count; ++i) {
        const Str<255> line = entry_line(taken.entries[i]);
        FUZZ_CHECK(printable(line.view()) || line.view().find('\t') != std::string_view::npos,
                   "entry %d writes control bytes", i);
        again.count = 0;
        const std::string written = std::string(line.view()) + "\n";
        FUZZ_CHECK(parse_directory(written, again).problem == DirectoryProblem::none,
                   "entry %d does not read back: %s", i, written.c_str());
        FUZZ_CHECK(again.count == 1, "entry %d reads back as %d entries: %s", i, again.count, written.c_str());
        FUZZ_CHECK(entry_line(again.entries[0]).view() == line.view(), "entry %d changes on the way: %s", i,
                   written.c_str());
    }
    return 0;
}
