// The dialling directory (Alt-D): named entries kept in a text file on the
// user's data drive, a panel to pick, add, edit and delete them, and the
// dialling of one, again and again until it answers.
//
// The file, "D:GANNET.DIR", one entry a line, its fields between bars:
//   NAME|NUMBER|WIRING|RATE|HABITS|INIT|LAST CALLED|NOTES
// WIRING is "modem" (ATDT NUMBER through the modem on the port) or "direct"
// (a tcp: or telnet: cable: the call is the carrier coming up), RATE a line
// speed or empty for the one in force, HABITS "" for the run's own or words
// of bs-del, echo, crcrlf, lfcrlf and none, INIT a modem string sent before
// the dial ("" none), LAST CALLED YYYY-MM-DD. Blank lines and lines that
// start with # are passed over. A line without a bar is a phone book line,
// "NUMBER HOST[:PORT]": an entry named NUMBER that dials HOST[:PORT] through
// the modem, so an old phone book reads as a directory and imports into it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

constexpr int directory_max_entries = 100;
constexpr int directory_max_line = 255;        // characters, without the line end
constexpr long directory_max_bytes = 32'768;  // a bigger file is not read

enum class DialWiring : uint8_t { modem, direct };

struct DirectoryEntry {
    Str<30> name;
    Str<60> number;  // a phone number or host:port
    DialWiring wiring = DialWiring::modem;
    int32_t rate = 0;  // 0: the rate in force
    bool habits_given = false;
    bool bs_del = false, echo = false, cr_crlf = false, lf_crlf = false;
    Str<60> init;
    Str<10> last_called;  // YYYY-MM-DD, or empty
    Str<48> notes;  // so that a whole entry fits in a line of 255
};

struct Directory {
    DirectoryEntry entries[directory_max_entries];
    int count = 0;
};

extern Directory DialDirectory;

// Why a directory text was refused, with the line it was found on.
enum class DirectoryProblem : uint8_t { none, too_large, not_text, line_too_long, too_many, bad_field };
struct DirectoryVerdict {
    DirectoryProblem problem = DirectoryProblem::none;
    int line = 0;  // 1-based; 0 for the whole file
};

// Reads the entries of a directory (or phone book) text and appends them
// to `into`. On a refusal `into` is as it was.
DirectoryVerdict parse_directory(std::string_view text, Directory& into);
// One entry as its file line, without the line end.
Str<255> entry_line(const DirectoryEntry& e);
// The one line that tells why a file was refused: "GANNET.DIR: line 3 is
// longer than 255 characters".
Str<80> verdict_text(std::string_view file, const DirectoryVerdict& v);
// The habits field: words of bs-del, echo, crcrlf, lfcrlf, none (blanks or
// commas between); false for any other word. "" is no habits of its own.
bool parse_habits(std::string_view text, DirectoryEntry& e);

void directory_power_on();
// Alt-D: the panel, and the dialling of the entry picked.
void directory_panel();
