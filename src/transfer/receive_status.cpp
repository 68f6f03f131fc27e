// The receive status panel as a table over the shared field writer.
#include "transfer/receive_status.h"

namespace {

constexpr int field_column = 17;

constexpr PanelLabel labels[] = {
    {10, 2, "File - "}, {10, 3, "Mode -"},       {6, 4, "Received -"},
    {6, 5, "Last NAK -"}, {4, 6, "Last Error -"}, {8, 7, "Errors -"},
};

// Lines 2 to 6 stand at field_column of row line + 1; the name may not
// move over its label.
constexpr PanelField fields[] = {
    {receive_file_line, field_column, 2, field_column},
    {receive_mode_line, field_column, 3, first_inside},
    {receive_count_line, field_column, 4, first_inside},
    {receive_nak_line, field_column, 5, first_inside},
    {receive_last_error_line, field_column, 6, first_inside},
    {receive_errors_line, field_column, 7, first_inside},
    {receive_message_line, 3, 9, first_inside},
};

constexpr StatusPanel receive_panel{{36, 3, 78, 13}, labels, fields};

}  // namespace

void show_receive_status(int16_t line, std::string_view text) { show_panel_line(receive_panel, line, text); }
