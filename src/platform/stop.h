// The program's one way to stop early. The terminal defines it, because it
// owns the port: it closes the port and puts the saved receive vector back
// (when they were taken over), then ends the program with the exit code.
#pragma once

[[noreturn]] void stop_program(int exit_code);
