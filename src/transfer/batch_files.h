// What the batch protocols (Zmodem, Ymodem, Xmodem-1K) share: the names a
// sender gives, which are outside input; the file being received, kept in
// a temporary file until it is whole; the progress on the batch panel; the
// names typed at the send prompt; and the program's switches.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

// ---- the program's switches (its command tail)

// A ZRQINIT in terminal mode starts a Zmodem reception unless /NOAUTO.
bool autostart_allowed();
// /RESUME: a partial local file that a sender's file begins with is
// completed instead of received again.
bool resume_allowed();

// ---- names from the other side

constexpr int batch_name_max = 79;  // what a file handle binds
// The file name a sender gave, made safe for this drive: its last path
// component only, upper-cased, every byte that is no printable character
// of a file name a '_' (a leading dot too: no hidden files), a device name
// (CON, PRN, AUX, NUL, COMn, LPTn, CLOCK$) behind a '_', cut to 79
// characters. False when no name is left ("", ".", "..").
bool name_from_sender(const uint8_t* text, int length, Str<80>& name);

// ---- the file being received

enum class Take : uint8_t { write, skip, cancel };
struct Incoming {
    FileHandle file;
    Str<80> name;       // the target
    Str<80> temp_name;  // where the bytes go until the file is whole
    bool open = false;
    bool appending = false;  // resuming: the bytes go straight to the target
    long written = 0;        // bytes in the file so far
    // The time the sender gave the file, DOS-packed; date 0: none, the file
    // keeps the time it was written.
    uint16_t date = 0, time = 0;
};
extern Incoming incoming;

// Whether the target may be written: a name that is a file asks the
// overwrite question on the panel's message line (Y writes, N skips, ^X
// cancels the batch), unless the user `agreed` already; anything else that
// answers to the name (a directory, a device) is skipped. Opens the
// temporary file on write.
Take open_incoming(const Str<80>& name, bool agreed = false);
// The size of the local file of that name, -1 if there is none.
long local_file_size(const Str<80>& name);
// The CRC-32 of its first `bytes` bytes, as Zmodem's ZCRC gives it.
uint32_t local_file_crc(const Str<80>& name, long bytes);
// Opens the target itself to append after its `bytes` bytes.
bool open_incoming_to_resume(const Str<80>& name, long bytes);
bool write_incoming(const uint8_t* data, int length);
// The whole file to the medium and under its name; false on a failure.
bool finish_incoming();
// A failed or cancelled file: the temporary file goes; a resumed file
// keeps what it has.
void drop_incoming();

// After a cancel the other side may still have much on its way (a
// streaming sender writes far ahead): it is read and dropped until the
// line has been quiet for a second, thirty seconds at most, a key ending it,
// so that it does not show on the terminal.
void drain_after_cancel();

// ---- file times

// Seconds since 1970 (UTC, as a Ymodem block 0 gives them) to a DOS date
// and time (two-second steps, rounded down); false outside DOS's years
// 1980 to 2107.
// `value` in `base` at out[n], as far as `room`; n moves on.
void write_number_text(char* out, int& n, int room, long value, int base);
bool dos_time_of(long seconds, uint16_t& date, uint16_t& time);
// And back; 0 for date 0 (no time).
long seconds_of(uint16_t date, uint16_t time);

// ---- progress on the batch panel

struct Progress {
    int16_t file_number = 0;   // 1 for the first file
    int16_t file_total = 0;    // 0: not known
    long size = -1;            // of the file, -1 when not known
    long done = 0;
    long started_at = 0;       // the position the file started from
    int64_t start_ns = 0;
    int64_t shown_ns = 0;
    int16_t errors = 0;
};
extern Progress progress;

// A new file of the batch: its name, size and place; resets the figures.
void progress_file(std::string_view name, long size, long from);
// Bytes, characters per second and the time left; at most a few times a
// second unless `now`.
void show_progress(bool now);
void progress_error(std::string_view why);
// Time (ms) since the clock started the batch, for the idle checks.
int64_t clock_ms();

// ---- names typed at the send prompt

enum class SendKind : uint8_t {
    plain,   // one name: the receiver's request chooses, as always
    batch,   // several names or a pattern: Zmodem or Ymodem as the receiver asks
    ymodem,  // "Y:": Ymodem batch with 1 KiB blocks
    xmodem_1k,  // "K:": one file in Xmodem-1K
};
constexpr int max_send_names = 16;
struct SendList {
    SendKind kind = SendKind::plain;
    int16_t count = 0;
    Str<80> names[max_send_names];
};
extern SendList send_list;
// Reads the prompt's answer into send_list: a prefix "Y:" or "K:", then
// names parted by blanks, each of them a file or a pattern ("*.BIN") that
// matches at least one. False when a name is missing or cannot be sent.
bool parse_send_list(std::string_view typed);
// Whether the answer asks for more than the one plain name of Xmodem (a
// prefix, several names, a wildcard).
bool is_batch_request(std::string_view typed);
// The row under the send prompt that tells the prefixes; cleared again.
void show_send_prompt_hint();
void clear_send_prompt_hint();

void batch_files_power_on();
