#include "platform/printer.h"

#include "machine/machine.h"

bool printer_present() { return machine::bda_read_word(machine::bda_lpt_ports) != 0; }

void print_char(uint8_t c) { machine::bios_print(c); }
