// The hex view's rows as text: offset, hex bytes and printable characters,
// the one layout its drawing and its tests share. No allocation.
#pragma once

#include <cstddef>

constexpr size_t N_GUI_HEX_LINE_MAX = 256;  // a row's text, terminator included; wider rows are cut

// The text of the row that starts at byte OFFSET: "%08lX  ", "%02X " per byte
// (three spaces past the end of the data), then " |chars|" where bytes 32 to
// 126 stand as themselves and all others as '.'. Returns its length.
size_t _hexview_row_text(const unsigned char *data, size_t length, int bytes_per_row, size_t offset,
                         char out[N_GUI_HEX_LINE_MAX]);
