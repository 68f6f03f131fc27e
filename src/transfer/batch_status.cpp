// The batch status panel as a table over the shared field writer.
#include "transfer/batch_status.h"

namespace {

constexpr int field_column = 17;

constexpr PanelLabel labels[] = {
    {10, 2, "File - "},   {10, 3, "Mode -"},      {9, 4, "Files -"},     {9, 5, "Bytes -"},
    {11, 6, "CPS -"},     {5, 7, "Time left -"},  {4, 8, "Last Error -"}, {8, 9, "Errors -"},
};

constexpr PanelField fields[] = {
    {batch_file_line, field_column, 2, field_column},
    {batch_name_line, field_column, 2, field_column},
    {batch_mode_line, field_column, 3, first_inside},
    {batch_files_line, field_column, 4, first_inside},
    {batch_bytes_line, field_column, 5, first_inside},
    {batch_rate_line, field_column, 6, first_inside},
    {batch_left_line, field_column, 7, first_inside},
    {batch_last_error_line, field_column, 8, first_inside},
    {batch_errors_line, field_column, 9, first_inside},
    {batch_message_line, 3, 11, first_inside},
};

constexpr StatusPanel batch_panel{{36, 3, 78, 15}, labels, fields};

}  // namespace

void show_batch_status(int16_t line, std::string_view text) { show_panel_line(batch_panel, line, text); }
