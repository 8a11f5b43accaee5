// Key-value table: an editable grid of key, value and description text areas
// with an enabled box and row buttons, built from ordinary widgets of one
// window. Rows live in 128 slots shown in slot order; a removed row's widgets
// are hidden and its slot is reused first. The record is in n_gui_rowcolor.h
// beside the routine that fills a row.
#pragma once

#include "n_gui_rowcolor.h"

using N_GUI_KV_REMOVE_CB = void (*)(int slot, void *user_data);

[[nodiscard]] N_GUI_KVTABLE *n_gui_kvtable_create(N_GUI_CTX *ctx, int window_id, N_GUI_KV_REMOVE_CB on_remove,
                                                  void *user_data, float row_height, float margin);
int  n_gui_kvtable_add_row(N_GUI_KVTABLE *table, const char *key, const char *value, const char *description,
                           int enabled);  // slot, -1
void n_gui_kvtable_remove_row(N_GUI_KVTABLE *table, int slot);
void n_gui_kvtable_clear(N_GUI_KVTABLE *table);
int  n_gui_kvtable_move_row(N_GUI_KVTABLE *table, int slot, int direction);  // slot now holding it, -1
int  n_gui_kvtable_duplicate_row(N_GUI_KVTABLE *table, int slot);           // slot of the copy, -1
void n_gui_kvtable_set_columns(N_GUI_KVTABLE *table, int value, int description, int enabled);
void n_gui_kvtable_set_row_actions(N_GUI_KVTABLE *table, int on);
void n_gui_kvtable_set_placeholders(N_GUI_KVTABLE *table, const char *key_placeholder, const char *value_placeholder);
void n_gui_kvtable_set_top_offset(N_GUI_KVTABLE *table, float offset);
void n_gui_kvtable_relayout(N_GUI_KVTABLE *table);
int  n_gui_kvtable_get_count(N_GUI_KVTABLE *table);
void n_gui_kvtable_free(N_GUI_KVTABLE **table);

void _n_gui_kv_add_clicked(int widget_id, void *table);
void _n_gui_kv_remove_clicked(int widget_id, void *table);
void _n_gui_kv_up_clicked(int widget_id, void *table);
void _n_gui_kv_down_clicked(int widget_id, void *table);
void _n_gui_kv_dup_clicked(int widget_id, void *table);
void _n_gui_kv_split_a_changed(int widget_id, void *table, float ratio);
void _n_gui_kv_split_b_changed(int widget_id, void *table, float ratio);
void _n_gui_kv_apply_layout(N_GUI_KVTABLE *table);
