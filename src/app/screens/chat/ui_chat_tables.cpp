/*
 * Keeps a horizontal scroll offset for each markdown table wider than its space, and draws and
 * drives each table's scroll bar. The markdown drawer calls quorvane_app_md_table for every table:
 * it gets back the stored offset, clamped, and a drawn table is also listed for this frame.
 * chat_tables_frame_begin must clear that list before the rows are laid out.
 * quorvane_app_table_bars then draws a bar under each listed table and records bar_y, which press
 * hit-tests against. Press sets the drag state that drag_move reads, and the wheel scrolls the
 * table under the pointer.
 */
#include "ui_chat_tables.h"

#include "app.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr float HIDDEN = -1e9f;

// Thumb length is the visible share of the track, but never under two bar heights: w=200,
// content_w=800, bar_h=10 gives max(20, 50) = 50.
float thumb_len(const chat_table_rec &t) { return std::max(2 * t.bar_h, t.w * t.w / t.content_w); }

// The largest offset allowed; 0 when the table fits, so any stored offset clamps to 0.
float range(const chat_table_rec &t) { return std::max(0.0f, t.content_w - t.w); }

const chat_table_rec *listed(const quorvane_app *app, uint64_t key) {
    for (int i = 0; i < app->tables.recs; i++)
        if (app->tables.rec[i].key == key) return &app->tables.rec[i];
    return nullptr;
}

// Creates the slot when the key is new, and asks for a redraw even when nothing changed.
void store(quorvane_app *app, const chat_table_rec &t, float offset) {
    if (float *s = chat_table_slot_of(app, t.key)) *s = std::clamp(offset, 0.0f, range(t));
    app->redraw = 1;
}

float offset_of(quorvane_app *app, const chat_table_rec &t) {
    const float *s = chat_table_slot_of(app, t.key);
    return s ? std::clamp(*s, 0.0f, range(t)) : 0.0f;
}

}  // namespace

float *chat_table_slot_of(quorvane_app *app, uint64_t key) {
    if (!app) return nullptr;
    chat_tables &tb = app->tables;
    for (int i = 0; i < tb.slots; i++)
        if (tb.slot[i].key == key) return &tb.slot[i].scroll;
    if (tb.slots == QV_TABLE_SLOTS) {  // the oldest is forgotten: the others move down
        std::memmove(&tb.slot[0], &tb.slot[1], (QV_TABLE_SLOTS - 1) * sizeof tb.slot[0]);
        tb.slots--;
    }
    // A new key takes the last used index, so slot 0 is always the earliest one created.
    tb.slot[tb.slots] = {key, 0};
    return &tb.slot[tb.slots++].scroll;
}

float quorvane_app_md_table(void *user, int table, int draw, int on_accent, float x, float y, float visible_w, float body_h,
                            float content_w, float bar_h) {
    auto *app = static_cast<quorvane_app *>(user);
    if (!app) return 0;
    // Owner 7 and table 0 give 7*1000003 + 1 = 7000022.
    const uint64_t key = app->chat.table_owner * QV_TABLE_KEY_MUL + static_cast<uint64_t>(table + 1);
    chat_table_rec t{key, x, y, visible_w, body_h, content_w, bar_h, HIDDEN, on_accent};
    // a table seen only while measuring gets no slot: only drawn ones are remembered
    float offset = 0;
    // Reads the slots directly because chat_table_slot_of would create one.
    for (int i = 0; i < app->tables.slots; i++)
        if (app->tables.slot[i].key == key) offset = std::clamp(app->tables.slot[i].scroll, 0.0f, range(t));
    // Each key is listed once per frame; past 32 tables the rest get no bar and take no input.
    if (draw && app->tables.recs < QV_TABLE_FRAME_MAX && !listed(app, key)) app->tables.rec[app->tables.recs++] = t;
    return offset;
}

void chat_tables_frame_begin(quorvane_app *app) {
    if (app) app->tables.recs = 0;
}

void quorvane_app_table_bars(quorvane_app *app, float band_top, float band_bottom) {
    if (!app) return;
    for (int i = 0; i < app->tables.recs; i++) {
        chat_table_rec &t = app->tables.rec[i];
        const float g = t.bar_h;
        t.bar_y = HIDDEN;
        if (!(t.w < t.content_w) || !(g > 0)) continue;
        float m = t.y + t.body_h;
        if (band_bottom < m + g) {  // the bar would fall below the band: pinned to its foot
            // For example, band_bottom 500, g 10 and a body ending at 520 give d = 490, so the bar
            // sits at 490. Its backing covers the table body drawn underneath.
            const float d = band_bottom - g;
            if (t.y > d || band_top > d + g) continue;
            if (m > d) al_draw_filled_rectangle(t.x, d, t.x + t.w, d + g, ui_al_col(t.on_accent ? UI_COL_ACCENT : UI_COL_PANEL));
            m = std::min(m, d);
        } else if (band_top > m + g) {
            continue;
        }
        t.bar_y = m;
        al_draw_filled_rounded_rectangle(t.x, m + 0.35f * g, t.x + t.w, m + 0.65f * g, 0.15f * g, 0.15f * g,
                                         ui_al_col(t.on_accent ? UI_COL_ON_ACCENT_MUTED : UI_COL_MUTED));
        // Offset 300 of range 600 with w 200 and L 50 puts the thumb's left edge at x + 0.5*150 =
        // x + 75.
        const float L = thumb_len(t), s = offset_of(app, t), left = t.x + s / range(t) * (t.w - L);
        al_draw_filled_rounded_rectangle(left, m + 0.15f * g, left + L, m + 0.85f * g, 0.3f * g, 0.3f * g,
                                         ui_al_col(t.on_accent ? UI_COL_ON_ACCENT : UI_COL_ACCENT));
        ui_mark("table bar", t.x, m, t.w, g);
    }
}

int quorvane_app_table_press(quorvane_app *app, int x, int y) {
    if (!app || app->screen != QV_SCR_CHAT) return 0;
    chat_tables &tb = app->tables;
    tb.mode = 0;
    for (int i = 0; i < tb.recs; i++) {
        const chat_table_rec &t = tb.rec[i];
        if (!(t.w < t.content_w) || x < t.x || x > t.x + t.w) continue;
        const float g = t.bar_h, px = static_cast<float>(x), py = static_cast<float>(y);
        float offset = offset_of(app, t);
        // The hit zone reaches half a bar height above the bar and half a bar below it.
        if (py >= t.bar_y - 0.5f * g && py <= t.bar_y + 1.5f * g) {
            const float L = thumb_len(t), usable = t.w - L, left = t.x + offset / range(t) * usable;
            if ((px < left || px > left + L) && usable > 0) {  // the thumb jumps so that its middle is under the pointer
                offset = std::clamp((px - t.x - L / 2) / usable * range(t), 0.0f, range(t));
                store(app, t, offset);
            }
            tb.mode = 2;
            tb.drag_key = t.key;
            tb.start_offset = offset;
            tb.start_x = px;
            // Ratio turns pointer pixels into content pixels. A body drag uses -1, so the content
            // follows the pointer.
            tb.ratio = usable > 1 ? range(t) / usable : 1;
            return 2;
        }
        if (py >= t.y && py <= t.y + t.body_h) {
            tb.mode = 1;
            tb.drag_key = t.key;
            tb.start_offset = offset;
            tb.start_x = px;
            tb.ratio = -1;
            return 1;
        }
        // The first table under x that misses both its bar and its body ends the search.
        return 0;
    }
    return 0;
}

void chat_table_drag_move(quorvane_app *app, int x) {
    if (!app || !app->tables.mode) return;
    const chat_tables &tb = app->tables;
    // The drag stops moving anything once its table is no longer listed this frame.
    const chat_table_rec *t = listed(app, tb.drag_key);
    if (!t) return;
    store(app, *t, (static_cast<float>(x) - tb.start_x) * tb.ratio + tb.start_offset);
}

int quorvane_app_table_wheel(quorvane_app *app, int x, int y, float delta) {
    if (!app || app->screen != QV_SCR_CHAT) return 0;
    for (int i = 0; i < app->tables.recs; i++) {
        const chat_table_rec &t = app->tables.rec[i];
        if (!(t.w < t.content_w) || !ui_hit(x, y, t.x, t.y, t.w, t.body_h + t.bar_h)) continue;
        store(app, t, offset_of(app, t) + delta);
        return 1;
    }
    return 0;
}
