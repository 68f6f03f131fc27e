#pragma once
#include <string_view>
#include <cstdint>
void receive_file();
void show_receive_status(int16_t line, std::string_view text);
