// A ring of whole lines. Only the count is reset at power-on: the cells of
// lines not held are never read.
#include "platform/review_buffer.h"

namespace {

struct ReviewBuffer {
    int64_t end = 0;  // the number the next line gets
    uint16_t cells[review_capacity][review_columns];
};

ReviewBuffer buffer;

}  // namespace

void review_buffer_power_on() { buffer.end = 0; }

void review_keep(const uint16_t* cells) {
    uint16_t* line = buffer.cells[buffer.end % review_capacity];
    for (int c = 0; c < review_columns; ++c) line[c] = cells[c];
    ++buffer.end;
}

int64_t review_end() { return buffer.end; }
int64_t review_first() { return buffer.end > review_capacity ? buffer.end - review_capacity : 0; }

const uint16_t* review_line(int64_t number) {
    if (number < review_first() || number >= buffer.end) return nullptr;
    return buffer.cells[number % review_capacity];
}
