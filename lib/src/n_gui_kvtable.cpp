// Key-value table: slots of widgets, row operations and the scaled layout.
#include "n_gui_kvtable.h"
#include "n_gui_kinds.h"
#include "n_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// True only for a slot index inside the allocated range whose row is in use. Every public row
// operation checks this first, so a null table, a -1 from slot_of or a freed slot is turned away
// before any widget is touched.
static bool live(const N_GUI_KVTABLE *t, int slot) {
    return t && slot >= 0 && slot < t->slot_count && t->rows[slot].in_use;
}

// Gives the slot indices of the rows in use, in ascending order. This is also the top-to-bottom
// order on screen, because the layout walks the slots the same way. For example, with slots 0, 2
// and 5 in use the list is {0, 2, 5}, and slot 2 is the second visible row.
static std::vector<int> live_slots(const N_GUI_KVTABLE *t) {
    std::vector<int> s;
    for (int i = 0; i < t->slot_count; i++)
        if (t->rows[i].in_use) s.push_back(i);
    return s;
}

// A removed row's widgets are hidden, not destroyed, so the slot and its eight widget ids stay
// allocated for add_row to reuse.
static void hide_row(N_GUI_KVTABLE *t, int slot) {
    const N_GUI_KV_ROW &r = t->rows[slot];
    for (int id : {r.key_id, r.value_id, r.description_id, r.check_id, r.remove_id, r.up_id, r.down_id, r.duplicate_id})
        n_gui_set_widget_visible(t->ctx, id, 0);
}

// Indices here are positions in the live list, not slot numbers. With live slots {0, 2, 5}, slot 0
// gets Move up disabled, slot 5 gets Move down disabled, and slot 2 has both enabled.
static void refresh_moves(N_GUI_KVTABLE *t) {
    const std::vector<int> s = live_slots(t);
    for (size_t k = 0; k < s.size(); k++) {
        n_gui_set_widget_enabled(t->ctx, t->rows[s[k]].up_id, k > 0);
        n_gui_set_widget_enabled(t->ctx, t->rows[s[k]].down_id, k + 1 < s.size());
    }
}

// Shared tail of every change to the row count: place every widget again, then update the move
// buttons, which are only shown while row actions are on.
static void after_change(N_GUI_KVTABLE *t) {
    _n_gui_kv_apply_layout(t);
    if (t->row_actions) refresh_moves(t);
}

// A row's content, copied out of its widgets (the texts are then ours).
static N_GUI_KV_CONTENT take(const N_GUI_KVTABLE *t, int slot) {
    // The empty string stands in for a null text, so each field is a fresh heap string that drop
    // can free. The caller owns the result and must pass it to drop.
    const N_GUI_KV_ROW &r = t->rows[slot];
    auto dup = [&](int id) {
        const char *s = n_gui_textarea_get_text(t->ctx, id);
        return strdup(s ? s : "");
    };
    return N_GUI_KV_CONTENT{dup(r.key_id), dup(r.value_id), dup(r.description_id),
                            n_gui_checkbox_is_checked(t->ctx, r.check_id)};
}

// Zeroing the struct after freeing means a second drop only frees null pointers.
static void drop(N_GUI_KV_CONTENT &c) {
    free(c.key);
    free(c.value);
    free(c.description);
    c = N_GUI_KV_CONTENT{};
}

// Widgets are created at the margin with placeholder sizes, and the apply_layout call at the end
// gives them their real places. The window's size at creation becomes the design size: later
// layouts scale by the current size over it. If the window is not found, the design size stays 0
// and no scaling is applied.
N_GUI_KVTABLE *n_gui_kvtable_create(N_GUI_CTX *ctx, int window_id, N_GUI_KV_REMOVE_CB on_remove, void *user_data,
                                    float row_height, float margin) {
    if (!ctx) return nullptr;
    N_GUI_KVTABLE *table = n_calloc(table, 1, N_GUI_KVTABLE);
    if (!table) return nullptr;
    table->ctx = ctx;
    table->window_id = window_id;
    table->on_remove = on_remove;
    table->user_data = user_data;
    table->row_height = row_height;
    table->margin = margin;
    table->header_height = 20;
    if (const N_GUI_WINDOW *win = n_gui_get_window(ctx, window_id)) {
        table->design_w = win->w;
        table->design_h = win->h;
    }
    table->show_value = table->show_description = table->show_enabled = 1;
    // q is the side of the square check box and buttons: the row height less 4, but at least 1, so
    // a row height of 4 or less still gives a 1-pixel widget.
    const float m = margin, q = std::max(1.0f, row_height - 4);
    // The two split panes are the draggable dividers between the text columns. Their callbacks
    // carry the table as user data, which is why n_gui_kvtable_free unhooks them.
    table->divider_a = n_gui_add_splitpane(ctx, window_id, 0, _n_gui_kv_split_a_changed, table, m, m, 100, row_height, 0.5f);
    table->divider_b = n_gui_add_splitpane(ctx, window_id, 0, _n_gui_kv_split_b_changed, table, m, m, 100, row_height, 0.5f);
    table->key_label = n_gui_add_label(ctx, window_id, "Key", 0, m, m, 100, 18);
    table->value_label = n_gui_add_label(ctx, window_id, "Value", 0, m, m, 100, 18);
    table->description_label = n_gui_add_label(ctx, window_id, "Description", 0, m, m, 100, 18);
    table->on_label = n_gui_add_label(ctx, window_id, "On", 0, m, m, q, 18);
    table->add_button = n_gui_add_button(ctx, window_id, "+", 1, _n_gui_kv_add_clicked, table, m, m, 30, q);
    _n_gui_kv_apply_layout(table);
    return table;
}

// Returns the slot used, or -1 when the table is full or null. The lowest free slot is reused, so
// a new row can appear between existing rows instead of at the bottom.
int n_gui_kvtable_add_row(N_GUI_KVTABLE *table, const char *key, const char *value, const char *description,
                          int enabled) {
    if (!table || table->row_count >= N_GUI_KV_ROWS_MAX) return -1;
    N_GUI_CTX *ctx = table->ctx;
    int slot = -1;
    for (int i = 0; i < table->slot_count; i++)
        if (!table->rows[i].in_use) {
            slot = i;
            break;
        }
    // The caller's strings are borrowed here, not copied, so this content must never be passed to
    // drop.
    const N_GUI_KV_CONTENT content{const_cast<char *>(key), const_cast<char *>(value),
                                   const_cast<char *>(description), enabled != 0};
    if (slot >= 0) {
        N_GUI_KV_ROW &r = table->rows[slot];
        // In a reused slot, the action buttons follow the current row_actions value, which may
        // have changed while the slot was free.
        for (int id : {r.key_id, r.value_id, r.description_id, r.check_id, r.remove_id})
            n_gui_set_widget_visible(ctx, id, 1);
        for (int id : {r.up_id, r.down_id, r.duplicate_id}) n_gui_set_widget_visible(ctx, id, table->row_actions);
    } else {
        if (table->slot_count >= N_GUI_KV_ROWS_MAX) return -1;
        slot = table->slot_count;
        N_GUI_KV_ROW r{};
        const int w = table->window_id;
        const float m = table->margin, h = std::max(1.0f, table->row_height - 4);
        r.key_id = n_gui_add_textarea(ctx, w, 0, 256, nullptr, nullptr, m, m, 100, h);
        r.value_id = n_gui_add_textarea(ctx, w, 0, 1024, nullptr, nullptr, m, m, 100, h);
        r.description_id = n_gui_add_textarea(ctx, w, 0, 256, nullptr, nullptr, m, m, 100, h);
        r.check_id = n_gui_add_checkbox(ctx, w, "", enabled != 0, nullptr, nullptr, m, m, h, h);
        r.remove_id = n_gui_add_button(ctx, w, "x", 0, _n_gui_kv_remove_clicked, table, m, m, h, h);
        r.up_id = n_gui_add_button(ctx, w, "Move up", 0, _n_gui_kv_up_clicked, table, m, m, h, h);
        r.down_id = n_gui_add_button(ctx, w, "Move down", 0, _n_gui_kv_down_clicked, table, m, m, h, h);
        r.duplicate_id = n_gui_add_button(ctx, w, "Duplicate", 0, _n_gui_kv_dup_clicked, table, m, m, h, h);
        // Each action button gets its glyph and also keeps its text label as its tooltip, so the
        // words still show on hover when only the glyph is drawn.
        const struct {
            int id, glyph;
        } extra[] = {{r.up_id, 1}, {r.down_id, 2}, {r.duplicate_id, 8}};
        for (const auto &e : extra) {
            n_gui_button_set_glyph(ctx, e.id, e.glyph);
            n_gui_set_widget_tooltip(ctx, e.id, n_gui_button_get_label(ctx, e.id));
            n_gui_set_widget_visible(ctx, e.id, table->row_actions);
        }
        // Without row actions, the remove button keeps its "x" text. n_gui_kvtable_set_row_actions
        // switches this later for every allocated slot.
        if (table->row_actions) {
            n_gui_button_set_glyph(ctx, r.remove_id, 7);
            n_gui_set_widget_tooltip(ctx, r.remove_id, "Remove");
        }
        // Placeholders set before this slot existed are applied here.
        // n_gui_kvtable_set_placeholders handles the slots that already exist.
        if (table->key_placeholder) n_gui_textarea_set_placeholder(ctx, r.key_id, table->key_placeholder);
        if (table->value_placeholder) n_gui_textarea_set_placeholder(ctx, r.value_id, table->value_placeholder);
        table->rows[slot] = r;
        table->slot_count++;
    }
    // The content is written before in_use is set, and after_change then places the row together
    // with all the others.
    _n_gui_kv_content_put(table, slot, &content);
    table->rows[slot].in_use = 1;
    table->row_count++;
    after_change(table);
    return slot;
}

// The caller must already have checked the slot with live. row_count drops here without any
// further check.
static void remove_slot(N_GUI_KVTABLE *t, int slot) {
    hide_row(t, slot);
    t->rows[slot].in_use = 0;
    t->row_count--;
    after_change(t);
}

void n_gui_kvtable_remove_row(N_GUI_KVTABLE *table, int slot) {
    if (live(table, slot)) remove_slot(table, slot);
}

// Slots stay allocated for reuse. The move buttons need no update, because no row is left visible.
void n_gui_kvtable_clear(N_GUI_KVTABLE *table) {
    if (!table) return;
    for (int i = 0; i < table->slot_count; i++)
        if (table->rows[i].in_use) {
            hide_row(table, i);
            table->rows[i].in_use = 0;
        }
    table->row_count = 0;
    _n_gui_kv_apply_layout(table);
}

// Swaps contents, not widgets: texts and check state move to the neighbouring live row, while slot
// numbers stay in their screen positions. Any negative direction means up, any positive one down.
// Example: live {0, 2, 5}, slot 2, direction -1 gives at 1 and to 0, so slots 0 and 2 exchange
// contents and 0 is returned.
int n_gui_kvtable_move_row(N_GUI_KVTABLE *table, int slot, int direction) {
    if (!live(table, slot) || direction == 0) return -1;
    const std::vector<int> s = live_slots(table);
    const auto at = std::find(s.begin(), s.end(), slot) - s.begin();
    const auto to = direction < 0 ? at - 1 : at + 1;
    if (to < 0 || to >= static_cast<long>(s.size())) return -1;
    const int other = s[static_cast<size_t>(to)];
    // Both rows are copied before either is written, since putting b into slot first would
    // overwrite the texts that a must carry.
    N_GUI_KV_CONTENT a = take(table, slot), b = take(table, other);
    _n_gui_kv_content_put(table, slot, &b);
    _n_gui_kv_content_put(table, other, &a);
    drop(a);
    drop(b);
    if (table->row_actions) refresh_moves(table);
    n_gui_mark_dirty(table->ctx);
    return other;
}

// Every live row is copied first, because add_row may place the blank row in a free slot in the
// middle. Example: live {0, 3}, duplicate 3: contents [A, B], src 1. add_row takes slot 1, giving
// live {0, 1, 3}. Contents become [A, B, B], written to 0, 1 and 3, and the result is 3.
int n_gui_kvtable_duplicate_row(N_GUI_KVTABLE *table, int slot) {
    if (!live(table, slot)) return -1;
    std::vector<int> s = live_slots(table);
    std::vector<N_GUI_KV_CONTENT> contents;
    for (int i : s) contents.push_back(take(table, i));
    const size_t src = static_cast<size_t>(std::find(s.begin(), s.end(), slot) - s.begin());
    if (n_gui_kvtable_add_row(table, "", "", "", 1) < 0) {
        for (auto &c : contents) drop(c);
        return -1;
    }
    // the new row may have taken a free slot anywhere: write the contents
    // back in row order with the copy right after its source
    s = live_slots(table);
    // The source is read again after the add. add_row only wrote into the new slot, so this is
    // still the source row's content.
    contents.insert(contents.begin() + static_cast<long>(src) + 1, take(table, slot));
    for (size_t k = 0; k < s.size() && k < contents.size(); k++) _n_gui_kv_content_put(table, s[k], &contents[k]);
    for (auto &c : contents) drop(c);
    if (table->row_actions) refresh_moves(table);
    n_gui_mark_dirty(table->ctx);
    // The copy sits one position below its source in the live order.
    return s[src + 1];
}

void n_gui_kvtable_set_columns(N_GUI_KVTABLE *table, int value, int description, int enabled) {
    if (!table) return;
    table->show_value = value != 0;
    table->show_description = description != 0;
    table->show_enabled = enabled != 0;
    _n_gui_kv_apply_layout(table);
}

// Free slots are updated too, so a slot that add_row reuses already has the matching remove glyph
// and tooltip. The action buttons are shown only on rows in use.
void n_gui_kvtable_set_row_actions(N_GUI_KVTABLE *table, int on) {
    if (!table) return;
    table->row_actions = on != 0;
    N_GUI_CTX *ctx = table->ctx;
    for (int i = 0; i < table->slot_count; i++) {
        const N_GUI_KV_ROW &r = table->rows[i];
        n_gui_button_set_glyph(ctx, r.remove_id, on ? 7 : 0);
        n_gui_set_widget_tooltip(ctx, r.remove_id, on ? "Remove" : "");
        for (int id : {r.up_id, r.down_id, r.duplicate_id}) n_gui_set_widget_visible(ctx, id, r.in_use && on);
    }
    n_gui_button_set_glyph(ctx, table->add_button, on ? 5 : 0);
    n_gui_set_widget_tooltip(ctx, table->add_button, on ? "Add row" : "");
    after_change(table);
}

void n_gui_kvtable_set_placeholders(N_GUI_KVTABLE *table, const char *key_placeholder, const char *value_placeholder) {
    if (!table) return;
    free(table->key_placeholder);
    free(table->value_placeholder);
    // The table keeps its own copies. A null pointer clears that placeholder, and "" is then
    // written to every slot.
    table->key_placeholder = key_placeholder ? strdup(key_placeholder) : nullptr;
    table->value_placeholder = value_placeholder ? strdup(value_placeholder) : nullptr;
    for (int i = 0; i < table->slot_count; i++) {
        n_gui_textarea_set_placeholder(table->ctx, table->rows[i].key_id, table->key_placeholder ? table->key_placeholder : "");
        n_gui_textarea_set_placeholder(table->ctx, table->rows[i].value_id,
                                       table->value_placeholder ? table->value_placeholder : "");
    }
}

// The offset is scaled vertically like the rest of the layout, and it moves the header and every
// row down together.
void n_gui_kvtable_set_top_offset(N_GUI_KVTABLE *table, float offset) {
    if (!table) return;
    table->top_offset = offset;
    _n_gui_kv_apply_layout(table);
}

void n_gui_kvtable_relayout(N_GUI_KVTABLE *table) {
    if (table) _n_gui_kv_apply_layout(table);
}

int n_gui_kvtable_get_count(N_GUI_KVTABLE *table) { return table ? table->row_count : 0; }

// Only widgets whose callbacks carry the table as user data are unhooked: the buttons and the
// dividers. The text areas and check boxes were created with no callback. The widgets themselves
// stay in the window, and the caller's pointer is set to null.
void n_gui_kvtable_free(N_GUI_KVTABLE **table) {
    if (!table || !*table) return;
    N_GUI_KVTABLE *t = *table;
    for (int i = 0; i < t->slot_count; i++) {
        const N_GUI_KV_ROW &r = t->rows[i];
        for (int id : {r.remove_id, r.up_id, r.down_id, r.duplicate_id}) _n_gui_unhook(t->ctx, id, t);
    }
    for (int id : {t->add_button, t->divider_a, t->divider_b}) _n_gui_unhook(t->ctx, id, t);
    free((*table)->key_placeholder);
    free((*table)->value_placeholder);
    free(*table);
    *table = nullptr;
}

/* ---- widget callbacks ---- */

// The live slot whose widget of the given member is ID, -1.
static int slot_of(const N_GUI_KVTABLE *t, int id, int N_GUI_KV_ROW::*member) {
    // A pointer-to-member lets one search serve each button kind. Free slots are skipped, so a
    // hidden button's id never resolves to a slot.
    for (int i = 0; i < t->slot_count; i++)
        if (t->rows[i].in_use && t->rows[i].*member == id) return i;
    return -1;
}

void _n_gui_kv_add_clicked(int, void *user_data) {
    if (user_data) (void)n_gui_kvtable_add_row(static_cast<N_GUI_KVTABLE *>(user_data), "", "", "", 1);
}

void _n_gui_kv_remove_clicked(int widget_id, void *user_data) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    if (!t) return;
    const int slot = slot_of(t, widget_id, &N_GUI_KV_ROW::remove_id);
    if (slot < 0) return;
    remove_slot(t, slot);
    // The callback runs after the row is removed, with the slot index it occupied, and the count
    // already excludes it.
    if (t->on_remove) t->on_remove(slot, t->user_data);
}

void _n_gui_kv_up_clicked(int widget_id, void *user_data) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    // slot_of may give -1, which n_gui_kvtable_move_row rejects through live.
    if (t) (void)n_gui_kvtable_move_row(t, slot_of(t, widget_id, &N_GUI_KV_ROW::up_id), -1);
}

void _n_gui_kv_down_clicked(int widget_id, void *user_data) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    if (t) (void)n_gui_kvtable_move_row(t, slot_of(t, widget_id, &N_GUI_KV_ROW::down_id), 1);
}

void _n_gui_kv_dup_clicked(int widget_id, void *user_data) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    if (t) (void)n_gui_kvtable_duplicate_row(t, slot_of(t, widget_id, &N_GUI_KV_ROW::duplicate_id));
}

void _n_gui_kv_split_a_changed(int, void *user_data, float r) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    if (!t) return;
    // r is the left edge of column 1 as a fraction of the text width T. With three columns,
    // columns 0 and 1 split their combined share, so column 2 keeps its width: {0.3, 0.3, 0.4} and
    // r = 0.4 give {0.4, 0.2, 0.4}. With two columns, the total is 1. Clamping happens in
    // apply_layout.
    if (t->fraction_count >= 2) {
        const float total = t->fraction_count == 3 ? t->fractions[0] + t->fractions[1] : 1;
        t->fractions[0] = r;
        t->fractions[1] = total - r;
    }
    _n_gui_kv_apply_layout(t);
}

void _n_gui_kv_split_b_changed(int, void *user_data, float r) {
    auto *t = static_cast<N_GUI_KVTABLE *>(user_data);
    if (!t) return;
    // Divider b's ratio is the left edge of column 2, measured from the table's left, so column 1
    // gets r minus column 0's share.
    if (t->fraction_count == 3) {
        t->fractions[1] = r - t->fractions[0];
        t->fractions[2] = 1 - r;
    }
    _n_gui_kv_apply_layout(t);
}

/* ---- layout ---- */

void _n_gui_kv_apply_layout(N_GUI_KVTABLE *t) {
    // Places every widget from the current window size. The text columns share the width T left
    // over after margins and the fixed-size check box and buttons, split by the stored fractions.
    // Then the header labels, one row per live slot at a pitch of row_height, the add button
    // below, and the dividers spanning the text area.
    if (!t) return;
    const N_GUI_WINDOW *win = n_gui_get_window(t->ctx, t->window_id);
    if (!win) return;
    N_GUI_CTX *ctx = t->ctx;
    const int W = t->window_id;
    const float Ww = win->w, Wh = win->h;
    // Horizontal measures always scale by the width ratio. Vertical ones scale only under the
    // scaling resize policy or a scaling detached display; otherwise sy is 1.
    const float sx = t->design_w > 0 ? Ww / t->design_w : 1;
    const float gap = 6 * sx, inset = 4 * sx;
    const bool scale_y = (win->resize_policy == N_GUI_RESIZE_SCALE ||
                          (win->native_display && (win->detach_flags & N_GUI_DETACH_SCALE_WIDGETS))) &&
                         t->design_h > 0;
    const float sy = scale_y ? Wh / t->design_h : 1;
    const float label_h = std::max(1.0f, 18 * sy);
    const float vinset = 4 * sy;
    const float left = t->margin * sx, pitch = t->row_height * sy;
    const float h = std::max(1.0f, t->row_height * sy - vinset), q = std::max(1.0f, t->row_height * sx - inset);
    const int n = 1 + t->show_value + t->show_description;
    // Each trailing widget takes q plus one gap. Example with sx 1, row_height 24, margin 8, width
    // 600, check box on and actions off: q 20, fixed 26 + 6 + 20 = 52, T = 600 - 16 - 52 = 532.
    // The check box then sits at 546 and remove at 572, ending at 592.
    float fixed = (t->show_enabled ? q + gap : 0) + gap + q;
    if (t->row_actions) fixed += 3 * (q + gap);
    const float T = std::max(0.0f, Ww - 2 * t->margin * sx - fixed);
    // Fractions reset to equal shares only when the number of columns changes, so dragged widths
    // survive resizes and other relayouts.
    if (n != t->fraction_count) {
        for (int i = 0; i < 3; i++) t->fractions[i] = i < n ? 1.0f / static_cast<float>(n) : 0;
        t->fraction_count = n;
    }
    // m is the minimum column share, 40 scaled pixels of T, lowered so that n minimums total at
    // most 0.9. In the example, 40 / 532 ≈ 0.075. With T of 0, 0.1 is used.
    float m = T > 0 ? 40 * sx / T : 0.1f;
    if (m * static_cast<float>(n) > 0.9f) m = 0.9f / static_cast<float>(n);
    const float g = 5 * sx;
    float *f = t->fractions;
    float cx[3] = {left, 0, 0}, cw[3] = {T, 0, 0}, E = 1;
    // E is the right edge of column 1 as a share of T, kept at most 1 - m so column 2 stays at
    // least m. Example with thirds: E ≈ 0.667 and f[0] ≈ 0.333, so cw[0] ≈ 532 * 0.333 - 5 ≈ 172.
    // Each gap g is split between adjacent columns.
    if (n == 3) {
        E = std::min(1 - m, f[0] + f[1]);
        f[0] = std::min(E - m, std::max(m, f[0]));
        f[1] = E - f[0];
        f[2] = 1 - E;
        cw[0] = T * f[0] - g;
        cx[1] = left + T * f[0] + g;
        cw[1] = T * (E - f[0]) - 2 * g;
        cx[2] = left + T * E + g;
        cw[2] = T * (1 - E) - g;
    } else if (n == 2) {
        f[0] = std::min(1 - m, std::max(m, f[0]));
        f[1] = 1 - f[0];
        cw[0] = T * f[0] - g;
        cx[1] = left + T * f[0] + g;
        cw[1] = T * (1 - f[0]) - g;
    }
    // Widths never go below 1 pixel, even when T is too small for the gaps.
    for (float &w : cw) w = std::max(1.0f, w);
    const float right = left + T;
    // which column each optional text shows in
    const int value_col = t->show_value ? 1 : -1;
    // The description always takes the last column, so with value hidden n is 2 and the
    // description uses column 1.
    const int desc_col = t->show_description ? n - 1 : -1;
    const float y0 = t->top_offset * sy + t->margin * sy;
    _n_gui_place(ctx, W, t->key_label, cx[0], y0, cw[0], label_h);
    n_gui_set_widget_visible(ctx, t->value_label, value_col >= 0);
    if (value_col >= 0) _n_gui_place(ctx, W, t->value_label, cx[value_col], y0, cw[value_col], label_h);
    n_gui_set_widget_visible(ctx, t->description_label, desc_col >= 0);
    if (desc_col >= 0) _n_gui_place(ctx, W, t->description_label, cx[desc_col], y0, cw[desc_col], label_h);
    n_gui_set_widget_visible(ctx, t->on_label, t->show_enabled);
    if (t->show_enabled) _n_gui_place(ctx, W, t->on_label, right + gap, y0, q, label_h);
    float y = y0 + t->header_height * sy;
    for (int i = 0; i < t->slot_count; i++) {
        const N_GUI_KV_ROW &r = t->rows[i];
        if (!r.in_use) continue;
        _n_gui_place(ctx, W, r.key_id, cx[0], y, cw[0], h);
        n_gui_set_widget_visible(ctx, r.value_id, value_col >= 0);
        if (value_col >= 0) _n_gui_place(ctx, W, r.value_id, cx[value_col], y, cw[value_col], h);
        n_gui_set_widget_visible(ctx, r.description_id, desc_col >= 0);
        if (desc_col >= 0) _n_gui_place(ctx, W, r.description_id, cx[desc_col], y, cw[desc_col], h);
        // the check box and the buttons from the text's right edge, a gap
        // before each; hidden ones take no room
        float bx = right + gap;
        n_gui_set_widget_visible(ctx, r.check_id, t->show_enabled);
        std::vector<int> order;
        if (t->show_enabled) order.push_back(r.check_id);
        if (t->row_actions) order.insert(order.end(), {r.up_id, r.down_id, r.duplicate_id});
        order.push_back(r.remove_id);
        for (int id : order) {
            _n_gui_place(ctx, W, id, bx, y, q, h);
            bx += q + gap;
        }
        y += pitch;
    }
    _n_gui_place(ctx, W, t->add_button, left, y, 30 * sx, h);
    // The dividers run from the header top to the add button's top, and are at least q tall even
    // with no rows.
    const float dh = std::max(q, y - y0);
    // A single column has no divider. Both dividers are also hidden when T is q or less, leaving
    // no room to drag.
    const bool show_a = n > 1 && T > q, show_b = show_a && n == 3;
    n_gui_set_widget_visible(ctx, t->divider_a, show_a);
    n_gui_set_widget_visible(ctx, t->divider_b, show_b);
    _n_gui_place(ctx, W, t->divider_a, left, y0, T, dh);
    _n_gui_place(ctx, W, t->divider_b, left, y0, T, dh);
    // The limits keep each column at least m wide: divider a stays between m and E - m, and
    // divider b starts at least m past divider a.
    n_gui_splitpane_set_limits(ctx, t->divider_a, m, n == 3 ? E - m : 1);
    n_gui_splitpane_set_ratio(ctx, t->divider_a, f[0]);
    n_gui_splitpane_set_limits(ctx, t->divider_b, f[0] + m, 1);
    n_gui_splitpane_set_ratio(ctx, t->divider_b, E);
    n_gui_mark_dirty(ctx);
}
