// Markdown tables wider than their bubble: each keeps a horizontal scroll
// offset of its own (64 remembered, the oldest forgotten first), the chat
// view lists the tables it drew this frame (32 at most) and draws a scroll
// bar under each, and a press on a bar, a drag of its thumb or a sideways
// wheel moves the table. UI thread only; the state lives in the record.
#pragma once

#include <cstdint>

struct quorvane_app;

constexpr int   QV_TABLE_SLOTS = 64;       // tables whose offset is remembered
constexpr int   QV_TABLE_FRAME_MAX = 32;   // tables listed per frame
constexpr float QV_TABLE_WHEEL_STEP = 48;  // pixels a wheel notch moves a table
constexpr uint64_t QV_TABLE_KEY_MUL = 1000003;

struct chat_table_slot {
    uint64_t key;
    float scroll;
};
struct chat_table_rec {
    uint64_t key;
    float x, y, w, body_h, content_w, bar_h;
    float bar_y;        // where the bar was drawn; -1e9 when hidden (no press hits it)
    int32_t on_accent;
};
struct chat_tables {
    chat_table_slot slot[QV_TABLE_SLOTS];
    int32_t slots;
    chat_table_rec rec[QV_TABLE_FRAME_MAX];
    int32_t recs;
    // the drag: 0 none, 1 the body, 2 the thumb
    int32_t mode;
    uint64_t drag_key;
    float start_offset, start_x, ratio;
};

float *chat_table_slot_of(quorvane_app *app, uint64_t key);  // the offset kept for KEY, made when new
// The markdown drawer's table callback (ui_md_fonts::table) with the record as USER.
float quorvane_app_md_table(void *user, int table, int draw, int on_accent, float x, float y, float visible_w, float body_h,
                            float content_w, float bar_h);
void  chat_tables_frame_begin(quorvane_app *app);             // before the rows: this frame lists afresh
void  quorvane_app_table_bars(quorvane_app *app, float band_top, float band_bottom);
int   quorvane_app_table_press(quorvane_app *app, int x, int y);  // 0 none, 1 body drag, 2 thumb drag started
void  chat_table_drag_move(quorvane_app *app, int x);
int   quorvane_app_table_wheel(quorvane_app *app, int x, int y, float delta);  // 1 when a table took it
