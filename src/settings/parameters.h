// The communication parameters dialog, inside the panel Alt-P opens.
#pragma once

#include <cstdint>

void edit_parameters();

// The dialog's single-key questions as decision tables, one key code at a
// time (an extended key's 0 and scan code are two keys).
enum class ParameterQuestion : uint8_t { rate, data_bits, stop_bits, parity, port };

constexpr int32_t answer_ignored = -1;  // not an accepted key: keep waiting
constexpr int32_t answer_keep = -2;     // Enter: the value stays
// The new value a key gives, or answer_ignored / answer_keep.
int32_t parameter_answer(ParameterQuestion question, uint8_t key);
// 'Y' or 'N' for the two yes/no questions (either case), 0 otherwise.
char yes_no_answer(uint8_t key);
