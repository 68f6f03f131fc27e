// The settings record loader: "GANNET.MST" of any size and content.
//
// The program runs on the fuzzer's thread over the bare board and a drive
// in memory.
//
// Input: the file's bytes. Checks:
// - a file shorter than the record stops the program with an error code;
// - a longer one is taken as stored, each field read from its offset (the
//   string cut at 60, the rates that 16 bits cannot hold stored as minus
//   their divisor), and the file is left as it was;
// - a save then writes the record back over the first 67 bytes, keeps the
//   rest of the file, and loads again as the same settings.
#include <cstring>
#include <memory>
#include <string>

#include "bare_board.h"
#include "fuzz_common.h"
#include "memory_disk.h"
#include "machine/machine.h"
#include "platform/console.h"
#include "platform/files.h"
#include "settings/settings.h"
#include "panels/panels.h"
#include "terminal/terminal.h"

namespace {

// A fresh drive for every input: a stop leaves the program's handles open,
// as the end of the process would close them.
std::unique_ptr<fuzz::MemoryDisk> disk;
const std::string settings_key = "GANNET.MST";

void power_on(fuzz::BareBoard& board, const std::string& file) {
    machine::power_on(&board);
    machine::attach_disk(nullptr);
    disk = std::make_unique<fuzz::MemoryDisk>();
    disk->files[settings_key] = file;
    machine::attach_disk(disk.get());
    console_setup();
    files_power_on();
    panels_power_on();
    settings_power_on();
    shutdown_power_on();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::BareBoard board;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    power_on(board, bytes);
    int code = fuzz::program([] { load_settings(); });
    FUZZ_CHECK(disk->files[settings_key] == bytes, "loading changed the file");
    if (size < size_t(settings_record_size)) {
        FUZZ_CHECK(code > 0, "a %zu-byte file gave exit code %d", size, code);
        return 0;
    }
    FUZZ_CHECK(code == -1, "a %zu-byte file stopped the program with code %d", size, code);

    const Settings& s = ActiveSettings;
    auto u = [&](int i) { return uint8_t(bytes[size_t(i)]); };
    FUZZ_CHECK(s.data_bits == u(0) && s.parity == u(1) && s.stop_bits == u(2) && s.port_number == u(3),
               "framing or port not as stored");
    // The field as stored, but for the three fast rates stored as minus their divisor.
    const int16_t stored_rate = int16_t(uint16_t(u(4) | u(5) << 8));
    const int32_t rate = stored_rate == -1 ? 115200 : stored_rate == -2 ? 57600 : stored_rate == -3 ? 38400 : stored_rate;
    FUZZ_CHECK(s.baud_rate == rate, "rate %d not as stored (%d)", int(s.baud_rate), int(stored_rate));
    size_t length = u(6) > 60 ? 60 : u(6);
    FUZZ_CHECK(std::string(s.init_string.view()) == bytes.substr(7, length), "init string not as stored");

    Settings loaded = ActiveSettings;
    code = fuzz::program([] { save_settings(); });
    FUZZ_CHECK(code == -1, "saving stopped the program with code %d", code);
    std::string saved = disk->files[settings_key];
    FUZZ_CHECK(saved.size() == size, "saving made a %zu-byte file %zu bytes long", size, saved.size());
    FUZZ_CHECK(saved.substr(0, 6) == bytes.substr(0, 6) && uint8_t(saved[6]) == length &&
                   saved.substr(7, length) == bytes.substr(7, length),
               "the saved record differs");
    FUZZ_CHECK(saved.substr(67) == bytes.substr(67), "saving changed what follows the record");

    power_on(board, saved);
    code = fuzz::program([] { load_settings(); });
    FUZZ_CHECK(code == -1, "the saved file stopped the program with code %d", code);
    const Settings& again = ActiveSettings;
    FUZZ_CHECK(again.data_bits == loaded.data_bits && again.parity == loaded.parity &&
                   again.stop_bits == loaded.stop_bits && again.port_number == loaded.port_number &&
                   again.baud_rate == loaded.baud_rate && again.init_string.view() == loaded.init_string.view(),
               "the saved settings load differently");
    return 0;
}
