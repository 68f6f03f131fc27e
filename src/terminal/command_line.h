// The program's command line: what the host's options ask of this run.
// The host writes them into the command tail as switches of ours,
//   /RATE:115200 /BSDEL /ECHO /IMAP:CRCRLF,LFCRLF /INIT:ATZ
// with /INIT: last, its string running to the end of the tail ("" none).
// Nothing here reaches the settings file.
#pragma once

struct LineHabits {
    bool backspace_sends_del = false;  // Backspace goes out as 127
    bool local_echo = false;           // typed keys are shown as if received
    bool cr_shown_as_crlf = false;     // a received CR is shown as CR LF
    bool lf_shown_as_crlf = false;     // a received LF is shown as CR LF
};

extern LineHabits Habits;

void command_line_power_on();
// After load_settings: the habits, and the rate and init string of the run.
void read_command_line();
