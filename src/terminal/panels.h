// Framed panels, the status line and two small helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text.h"

struct SavedCursor {
    uint8_t column = 1;
    uint8_t row = 1;
};
extern SavedCursor saved_cursor;

void draw_frame(int left, int top, int right, int bottom, bool save);
void show_status_line();
bool file_exists(std::string_view name);
void upcase_string(Str<80>& text);

void panels_power_on();  // saved_cursor back to its starting value
