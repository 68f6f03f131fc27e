// The send status panel as a table over the shared field writer.
#include "transfer/send_status.h"

namespace {

constexpr int field_column = 17;

constexpr PanelLabel labels[] = {
    {10, 2, "File - "},   {10, 3, "Mode -"},     {4, 4, "Total time -"}, {2, 5, "Total Blocks -"},
    {10, 6, "Sent -"},    {9, 7, "ACK'd -"},     {6, 8, "Last NAK -"},   {9, 9, "X-Off - No"},
    {8, 10, "Window - 0"}, {4, 12, "Last Error -"}, {8, 11, "Errors -"},
};

// Lines 2 to 11 stand at field_column of row line + 1; the name may not
// move over its label.
constexpr PanelField fields[] = {
    {send_file_line, field_column, 2, field_column},
    {send_mode_line, field_column, 3, first_inside},
    {send_time_line, field_column, 4, first_inside},
    {send_total_line, field_column, 5, first_inside},
    {send_sent_line, field_column, 6, first_inside},
    {send_acked_line, field_column, 7, first_inside},
    {send_nak_line, field_column, 8, first_inside},
    {send_xoff_line, field_column, 9, first_inside},
    {send_window_line, field_column, 10, first_inside},
    {send_errors_line, field_column, 11, first_inside},
    {send_last_error_line, field_column, 12, first_inside},
    {send_hint_line, 3, 13, first_inside},
};

constexpr StatusPanel send_panel{{36, 3, 78, 18}, labels, fields};

}  // namespace

void show_send_status(int16_t line, std::string_view text) { show_panel_line(send_panel, line, text); }
