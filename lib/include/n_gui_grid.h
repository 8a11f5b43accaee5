// The data grid: columns the user resizes, hides and reorders, rows of owned
// text cells, single or multiple row selection, per-row colours, and a stable
// sort by one column that compares digit-only cells as numbers. Every call
// takes the context and the grid's id and acts only on a grid (otherwise: no
// change, the neutral result, no message). Columns and cells are addressed by
// physical index (the order they were added in); display positions go through
// n_gui_datagrid_display_to_physical. Texts returned stay the grid's.
#pragma once

#include "n_gui.h"
#include "n_gui_kinds.h"  // n_gui_datagrid_move_column

constexpr int   N_GUI_DATAGRID_COLS_FIRST = 4;    // column room at first, doubled when full
constexpr int   N_GUI_DATAGRID_ROWS_FIRST = 16;   // row room at first, doubled when full
constexpr float N_GUI_DATAGRID_MIN_COL_W = 16;    // narrower columns cannot be grabbed again
constexpr float N_GUI_DATAGRID_DEFAULT_COL_W = 80;

// Columns: only while the grid has no rows.
int   n_gui_datagrid_add_column(N_GUI_CTX *ctx, int id, const char *title, float width);  // index or -1
int   n_gui_datagrid_get_column_count(N_GUI_CTX *ctx, int id);
const char *n_gui_datagrid_get_column_title(N_GUI_CTX *ctx, int id, int col);           // "" for a bad column
void  n_gui_datagrid_set_column_visible(N_GUI_CTX *ctx, int id, int col, int visible);
int   n_gui_datagrid_get_column_visible(N_GUI_CTX *ctx, int id, int col);
void  n_gui_datagrid_set_column_width(N_GUI_CTX *ctx, int id, int col, float width);     // at least 16
float n_gui_datagrid_get_column_width(N_GUI_CTX *ctx, int id, int col);                 // 0 for a bad column
float n_gui_datagrid_columns_width(N_GUI_CTX *ctx, int id);                             // padding + visible widths
int   n_gui_datagrid_display_to_physical(N_GUI_CTX *ctx, int id, int pos);              // -1 outside

// Rows and cells: each row has column-count cells, copied.
int   n_gui_datagrid_add_row(N_GUI_CTX *ctx, int id, const char *const *texts);  // new row or -1; none: empty cells
void  n_gui_datagrid_clear_rows(N_GUI_CTX *ctx, int id);                         // columns, sort and storage stay
int   n_gui_datagrid_get_row_count(N_GUI_CTX *ctx, int id);
const char *n_gui_datagrid_get_cell(N_GUI_CTX *ctx, int id, int row, int col);  // none for a bad row or column

// Selection. Setters call no callback except set_selected of a valid row.
int   n_gui_datagrid_get_selected(N_GUI_CTX *ctx, int id);                 // -1 none
void  n_gui_datagrid_set_selected(N_GUI_CTX *ctx, int id, int row);        // -1 clears; multi flags untouched
void  n_gui_datagrid_set_multiselect(N_GUI_CTX *ctx, int id, int on);      // off clears every flag
int   n_gui_datagrid_is_row_selected(N_GUI_CTX *ctx, int id, int row);
int   n_gui_datagrid_get_selected_rows(N_GUI_CTX *ctx, int id, int *rows, int capacity);  // all selected, may exceed capacity
void  n_gui_datagrid_clear_selection(N_GUI_CTX *ctx, int id);
void  n_gui_datagrid_select_row(N_GUI_CTX *ctx, int id, int row, int selected);  // also the selected row and anchor

// Row colours (straight from the caller, drawn under the row's text).
void  n_gui_datagrid_set_row_color(N_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR color);
int   n_gui_datagrid_get_row_color(N_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR *color);  // 1 when it has one
void  n_gui_datagrid_clear_row_color(N_GUI_CTX *ctx, int id, int row);
void  n_gui_datagrid_clear_row_colors(N_GUI_CTX *ctx, int id);

// Scrolling.
int   n_gui_datagrid_get_scroll_offset(N_GUI_CTX *ctx, int id);             // first visible row
void  n_gui_datagrid_set_scroll_offset(N_GUI_CTX *ctx, int id, int row);    // 0 .. rows - 1
float n_gui_datagrid_get_h_scroll(N_GUI_CTX *ctx, int id);
void  n_gui_datagrid_set_h_scroll(N_GUI_CTX *ctx, int id, float offset);   // at least 0

// Callbacks share the user data given to n_gui_add_datagrid.
void  n_gui_datagrid_set_on_context(N_GUI_CTX *ctx, int id, N_GUI_DATAGRID_CONTEXT_CB callback);
void  n_gui_datagrid_set_on_columns_changed(N_GUI_CTX *ctx, int id, N_GUI_DATAGRID_COLUMNS_CB callback);

// Sorting: stable; rows, their colours and the row order move together and
// the selection is cleared. A column outside the grid or fewer than two rows
// only records the column and direction.
void  n_gui_datagrid_sort(N_GUI_CTX *ctx, int id, int col, int direction);  // direction < 0: descending
int   n_gui_datagrid_get_sort(N_GUI_CTX *ctx, int id, int *col, int *direction);  // 0, -1 and +1 for a bad id

// The sort's comparison of two cells (none reads as ""): two non-empty
// digit-only texts by value, whatever their length; anything else byte by
// byte with ASCII letters folded to upper case. <0, 0, >0.
int   _datagrid_compare_cells(const char *a, const char *b);

// Applies a saved column layout to a grid (the persist-key step for grids):
// only when the saved column count equals the grid's and fits the record.
void  _datagrid_apply_pending(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const N_GUI_PENDING_WIDGET *pending);
