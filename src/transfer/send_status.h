#pragma once
#include <cstdint>
#include <string_view>
void show_send_status(int16_t line, std::string_view text);
