// Key routing of the toolkit: the modifier bits the context keeps, button
// bindings on key down, and on key characters the open lists, Tab
// traversal, the focused text area (with its suggestions), hex view and the
// keys of every other focusable kind; then the selections (CLIPBOARD and
// PRIMARY) that copying and publishing go to. Keys reach only a focused
// widget that is visible, enabled and in an open window of the display the
// key came from: typing must never edit a field the user cannot see.
#include "n_gui_keys.h"

#include "n_clipboard.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_markdownview.h"
#include "n_gui_suggest.h"
#include "n_gui_text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Sizes the stack arrays that tab_focus and _button_neighbour build, so no heap allocation is
// needed on a key press; widgets past the 512th in a window's list are not reached by Tab or by
// arrow moves between buttons.
constexpr int NGUI_TAB_RING_MAX = 512;   // widgets one Tab ring holds
constexpr double NGUI_FLASH_S = 0.12;    // a key-activated button shows pressed this long
// activate_button stretches ctx->redraw_until to this, 0.05 s beyond the NGUI_FLASH_S flash, so
// redraws keep coming until after the moment the pressed look ends.
constexpr double NGUI_FLASH_REDRAW_S = 0.17;

/* ---- modifiers ---- */

// Context bits: 0x1 left Ctrl, 0x2 right Ctrl, 0x4 left Shift, 0x8 right Shift, 0x10 Alt, 0x20 AltGr.
int n_gui_get_key_modifiers(N_GUI_CTX *ctx) {
    // A null context reports no modifiers.
    if (!ctx) return 0;
    const int m = ctx->key_modifiers;
    int out = 0;
    // Either side sets the one Allegro flag, so the result loses left and right: a stored 0x6
    // (right Ctrl, left Shift) gives CTRL | SHIFT.
    if (m & 0x3) out |= ALLEGRO_KEYMOD_CTRL;
    if (m & 0xC) out |= ALLEGRO_KEYMOD_SHIFT;
    if (m & 0x10) out |= ALLEGRO_KEYMOD_ALT;
    if (m & 0x20) out |= ALLEGRO_KEYMOD_ALTGR;
    return out;
}

// A pair of bits (left, right) brought in line with whether the event has the key.
static void sync_pair(int *bits, int pair, int left, bool held) {
    // A bit already set on either side is kept, so the side that a key-down recorded survives.
    // With 0x8 (right Shift) stored, an event that has Shift leaves 0x8 alone; one without Shift
    // clears both 0x4 and 0x8. When neither is set, the left bit stands for the key.
    if (!held) *bits &= ~pair;
    else if (!(*bits & pair)) *bits |= left;
}

// Key down and key up set or clear the exact bit by keycode. Any other event reaching here (only
// KEY_CHAR passes ngui_key_event's filter) brings the bits back in line with the event's own
// modifier field, which corrects a key-up that never arrived.
static void track_modifiers(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    static const int keys[] = {ALLEGRO_KEY_LSHIFT, ALLEGRO_KEY_RSHIFT, ALLEGRO_KEY_LCTRL,
                               ALLEGRO_KEY_RCTRL,  ALLEGRO_KEY_ALT,    ALLEGRO_KEY_ALTGR};
    static const int bits[] = {0x4, 0x8, 0x1, 0x2, 0x10, 0x20};
    if (ev->type == ALLEGRO_EVENT_KEY_DOWN || ev->type == ALLEGRO_EVENT_KEY_UP) {
        for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
            if (ev->keyboard.keycode == keys[i]) {
                if (ev->type == ALLEGRO_EVENT_KEY_DOWN) ctx->key_modifiers |= bits[i];
                else ctx->key_modifiers &= ~bits[i];
            }
    } else {
        // Only KEY_CHAR reaches this branch, and its modifier field is what the pairs are synced
        // against.
        const int m = static_cast<int>(ev->keyboard.modifiers);
        sync_pair(&ctx->key_modifiers, 0x3, 0x1, m & ALLEGRO_KEYMOD_CTRL);
        sync_pair(&ctx->key_modifiers, 0xC, 0x4, m & ALLEGRO_KEYMOD_SHIFT);
        sync_pair(&ctx->key_modifiers, 0x10, 0x10, m & ALLEGRO_KEYMOD_ALT);
        sync_pair(&ctx->key_modifiers, 0x20, 0x20, m & ALLEGRO_KEYMOD_ALTGR);
    }
    // Every key event marks the context dirty, including events that change no modifier bit.
    ctx->dirty = 1;
}

/* ---- where a key goes ---- */

ALLEGRO_DISPLAY *_ngui_ctx_display(N_GUI_CTX *ctx) { return ctx->event_display ? ctx->event_display : ctx->display; }

// The native display of the detached window the key came from, else none
// (the main display's windows).
static ALLEGRO_DISPLAY *handled_display(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *from) {
    // The main display and any display no window owns both give none. find_binding and tab_focus
    // compare a window's native_display with this value, so none selects the windows that have no
    // native display of their own.
    if (!from || from == ctx->display) return nullptr;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        if (static_cast<N_GUI_WINDOW *>(n->ptr)->native_display == from) return from;
    return nullptr;
}

// The focused widget when keys may reach it: it exists with its data, is
// visible and enabled, and its window is open and not minimised.
static N_GUI_WIDGET *live_focus(N_GUI_CTX *ctx) {
    // A negative id means nothing has focus.
    if (ctx->focused_widget_id < 0) return nullptr;
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, ctx->focused_widget_id);
    // ngui_widget_live checks visible, enabled and a window that is open and not minimised; the
    // data check makes the casts in the key handlers valid.
    return wgt && wgt->data && ngui_widget_live(ctx, wgt) ? wgt : nullptr;
}

static bool is_enter(int key) { return key == ALLEGRO_KEY_ENTER || key == ALLEGRO_KEY_PAD_ENTER; }

// The keys that move a text area's caret, and with Shift extend its selection.
static bool moves_caret(int key) {
    switch (key) {
    case ALLEGRO_KEY_LEFT:
    case ALLEGRO_KEY_RIGHT:
    case ALLEGRO_KEY_UP:
    case ALLEGRO_KEY_DOWN:
    case ALLEGRO_KEY_HOME:
    case ALLEGRO_KEY_END: return true;
    default: return false;
    }
}

// Enter, Pad Enter and Space activate a focused button and the arrows move focus to a neighbouring
// button (see button_key). Any other key leaves a binding free to fire.
int _button_takes_key(int keycode) {
    switch (keycode) {
    case ALLEGRO_KEY_ENTER:
    case ALLEGRO_KEY_PAD_ENTER:
    case ALLEGRO_KEY_SPACE:
    case ALLEGRO_KEY_LEFT:
    case ALLEGRO_KEY_RIGHT:
    case ALLEGRO_KEY_UP:
    case ALLEGRO_KEY_DOWN: return 1;
    default: return 0;
    }
}

// Once focused, these kinds claim every key, so focus_takes holds back a non-focused-only binding
// for any key at all.
int _kind_takes_every_key(int kind) {
    switch (kind) {
    case N_GUI_TYPE_SLIDER:
    case N_GUI_TYPE_CHECKBOX:
    case N_GUI_TYPE_SCROLLBAR:
    case N_GUI_TYPE_LISTBOX:
    case N_GUI_TYPE_RADIOLIST:
    case N_GUI_TYPE_COMBOBOX:
    case N_GUI_TYPE_DROPMENU:
    case N_GUI_TYPE_DATAGRID:
    case N_GUI_TYPE_MARKDOWNVIEW: return 1;
    default: return 0;
    }
}

// The text area is listed apart because focus_takes treats Enter specially for it.
int _kind_takes_focus(int kind) { return kind == N_GUI_TYPE_TEXTAREA || _kind_takes_every_key(kind); }

// Whether the focused widget takes KEY itself, so that a binding must wait
// for the key character to reach it.
static bool focus_takes(const N_GUI_WIDGET *wgt, int key) {
    if (!wgt) return false;
    // A text area takes every key except Enter in a one-line area, which leaves that Enter free
    // for a button binding.
    if (wgt->kind == N_GUI_TYPE_TEXTAREA)
        return !(is_enter(key) && !static_cast<const N_GUI_TEXTAREA_DATA *>(wgt->data)->multiline);
    if (wgt->kind == N_GUI_TYPE_BUTTON) return _button_takes_key(key);
    return _kind_takes_every_key(wgt->kind);
}

/* ---- key down: copies and bindings ---- */

static void activate_button(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    auto *bd = static_cast<N_GUI_BUTTON_DATA *>(wgt->data);
    const double now = n_gui_get_time();
    // The toggle flips before the callback runs, so the callback sees the new state; the callback
    // comes last, after the flash and redraw are set.
    if (bd->toggle_mode) bd->toggled = !bd->toggled;
    bd->flash_until = now + NGUI_FLASH_S;
    if (ctx->redraw_until < now + NGUI_FLASH_REDRAW_S) ctx->redraw_until = now + NGUI_FLASH_REDRAW_S;
    ctx->dirty = 1;
    if (bd->callback) bd->callback(wgt->id, bd->user_data);
}

static bool binding_matches(const N_GUI_BUTTON_DATA *bd, int key, int mods) {
    // Keycode 0 means no binding. Modifiers 0 match any modifiers; otherwise they must equal the
    // event's masked modifiers exactly: a Ctrl+S binding does not fire on Ctrl+Shift+S.
    return bd->keycode != 0 && bd->keycode == key && (bd->key_modifiers == 0 || bd->key_modifiers == (mods & N_GUI_KEYMOD_MASK));
}

static bool bound_focus(const N_GUI_BUTTON_DATA *bd, int button_id, int focus) {
    // The button itself always counts as a bound focus. The focus_ids list ends at its first -1 or
    // after N_GUI_FOCUS_IDS entries.
    if (focus < 0) return false;
    if (focus == button_id) return true;
    for (int i = 0; i < N_GUI_FOCUS_IDS && bd->focus_ids[i] != -1; i++)
        if (bd->focus_ids[i] == focus) return true;
    return false;
}

// The first live button of the handled display's open windows, top window
// first, whose binding of the FOCUSED_ONLY kind matches.
static N_GUI_WIDGET *find_binding(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *handled, int key, int mods, int focused_only) {
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        // Windows on another display are skipped, so a key typed in a detached window fires only
        // that window's bindings, and a key in the main display fires only the bindings of windows
        // without a native display.
        if (!(win->state & N_GUI_WIN_STATE_OPEN) || win->native_display != handled) continue;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (wgt->kind != N_GUI_TYPE_BUTTON || !wgt->data || !wgt->visible || !wgt->enabled) continue;
            auto *bd = static_cast<N_GUI_BUTTON_DATA *>(wgt->data);
            if (bd->focused_only != focused_only || !binding_matches(bd, key, mods)) continue;
            if (focused_only && !bound_focus(bd, wgt->id, ctx->focused_widget_id)) continue;
            return wgt;
        }
    }
    return nullptr;
}

// The bytes of the label the user selected with the pointer, none when it has no selection.
static char *label_selection(N_GUI_CTX *ctx) {
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, ctx->selected_label_id, N_GUI_TYPE_LABEL);
    if (!wgt) return nullptr;
    auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
    // A -1 end or two equal ends mean the label has no selection.
    if (ld->sel_start < 0 || ld->sel_end < 0 || ld->sel_start == ld->sel_end) return nullptr;
    const size_t len = strlen(ld->text);
    return _ngui_range_copy(ld->text, len, static_cast<size_t>(ld->sel_start), static_cast<size_t>(ld->sel_end));
}

// Consumes the key (1) or lets it through (0). Order: Ctrl copy and select-all for a label or
// syntax view, then focused-only bindings, then, when the focused widget does not take the key,
// the other bindings. Example: with a text area focused, a Ctrl+Z binding without focused_only
// waits, and the KEY_CHAR reaches the area.
static int key_down(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, ALLEGRO_DISPLAY *handled) {
    const int key = ev->keyboard.keycode, mods = static_cast<int>(ev->keyboard.modifiers);
    ALLEGRO_DISPLAY *display = _ngui_ctx_display(ctx);
    // A label's or syntax view's selection outlives a focus moved by
    // keyboard: its Ctrl+A and Ctrl+C serve only when the focused widget
    // does not take the key itself, as a binding does.
    if ((mods & ALLEGRO_KEYMOD_CTRL) && !focus_takes(live_focus(ctx), key)) {
        // Ctrl+C goes to CLIPBOARD (selection 0), the copy is wiped and freed, and the key is
        // consumed whether or not setting the clipboard worked.
        char *sel = key == ALLEGRO_KEY_C && display ? label_selection(ctx) : nullptr;
        if (sel) {
            (void)_ngui_clip_set(display, 0, sel);
            ngui_wipe_free(sel, strlen(sel));
            return 1;
        }
        // selection_owner holds the id of the widget whose selection is current; ngui_widget_of
        // gives none unless that widget is a syntax view with its data.
        N_GUI_WIDGET *sv = ngui_widget_of(ctx, ctx->selection_owner, N_GUI_TYPE_SYNTAXVIEW);
        if (sv && key == ALLEGRO_KEY_A) {
            n_gui_syntaxview_select_all(ctx, sv->id);
            _ngui_publish_primary_selection(ctx);
            return 1;
        }
        if (sv && key == ALLEGRO_KEY_C) {
            char *text = display ? n_gui_syntaxview_get_selected_text(ctx, sv->id) : nullptr;
            if (text) {
                (void)_ngui_clip_set(display, 0, text);
                ngui_wipe_free(text, strlen(text));
            }
            // Consumed even without a display or selected text, so Ctrl+C never falls through to a
            // binding while a syntax view owns the selection.
            return 1;
        }
    }
    // Focused-only bindings are tried before the focused widget's own claim on the key, so they
    // win even over a text area.
    N_GUI_WIDGET *hit = find_binding(ctx, handled, key, mods, 1);
    if (!hit) {
        if (focus_takes(live_focus(ctx), key)) return 0;
        hit = find_binding(ctx, handled, key, mods, 0);
    }
    if (!hit) return 0;
    activate_button(ctx, hit);
    return 1;
}

/* ---- open lists ---- */

// Home, End, Up, Down as highlight steps; 0 for other keys.
static int nav_delta(int key, int count) {
    switch (key) {
    case ALLEGRO_KEY_HOME: return -count;
    case ALLEGRO_KEY_END: return count;
    case ALLEGRO_KEY_UP: return -1;
    case ALLEGRO_KEY_DOWN: return 1;
    default: return 0;
    }
}

// Rows an open list panel shows: as drawn, else the count capped by MAX_VISIBLE.
static int panel_rows(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int count, int max_visible) {
    NGUI_PANEL p;
    // The panel as drawing would lay it out, when the panel function can give it; else the
    // fallback below.
    const bool drawn = wgt->kind == N_GUI_TYPE_COMBOBOX ? ngui_combo_panel(ctx, wgt, &p) : ngui_dropmenu_panel(ctx, wgt, &p);
    if (drawn) return p.rows;
    // Example: 20 items with max_visible 8 give 8 rows; max_visible 0 gives all 20.
    return max_visible > 0 && max_visible < count ? max_visible : count;
}

static int open_combo_key(N_GUI_CTX *ctx, int key) {
    N_GUI_WIDGET *wgt = ngui_open_combo(ctx);
    if (!wgt) return 0;
    auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
    const int id = wgt->id;
    // Dirty is set even when the key turns out not to be a list key and 0 is returned.
    ctx->dirty = 1;
    if (is_enter(key) || key == ALLEGRO_KEY_ESCAPE) {
        n_gui_combobox_set_open(ctx, id, 0);
        // Escape only closes. Enter closes, then selects the hovered item when it is in range and
        // reports it; the range check covers hovered = -1.
        if (is_enter(key) && cd->hovered >= 0 && cd->hovered < cd->count) {
            cd->selected = cd->hovered;
            if (cd->callback) cd->callback(id, cd->selected, cd->user_data);
        }
        return 1;
    }
    const int delta = nav_delta(key, cd->count);
    // Other keys return 0 and go on through key_char (Tab, the focused widget).
    if (!delta) return 0;
    const int rows = panel_rows(ctx, wgt, cd->count, cd->max_visible);
    _list_panel_highlight_step(&cd->hovered, &cd->scroll_offset, cd->count, rows, delta, cd->selected);
    return 1;
}

static int open_menu_key(N_GUI_CTX *ctx, int key) {
    N_GUI_WIDGET *wgt = ngui_open_dropmenu(ctx);
    if (!wgt) return 0;
    auto *md = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
    const int id = wgt->id;
    // The entry count is a size_t; capped at INT_MAX so the int indices and nav_delta can use it.
    const int count = md->count < static_cast<size_t>(INT_MAX) ? static_cast<int>(md->count) : INT_MAX;
    ctx->dirty = 1;
    if (is_enter(key) || key == ALLEGRO_KEY_ESCAPE) {
        // The highlight is taken before the menu is closed, and Enter runs only an entry whose
        // index is in range.
        const int h = md->highlighted;
        n_gui_dropmenu_set_open(ctx, id, 0);
        if (is_enter(key) && h >= 0 && h < count) {
            const N_GUI_DROPMENU_ENTRY e = md->entries[h];  // the callback may change the menu
            if (e.callback) e.callback(id, h, e.tag, e.user_data);
        }
        return 1;
    }
    const int delta = nav_delta(key, count);
    if (!delta) return 0;
    // A menu that sets no max_visible counts 8 rows; -1 is passed because a menu has no selected
    // entry to start from.
    const int rows = panel_rows(ctx, wgt, count, md->max_visible > 0 ? md->max_visible : 8);
    _list_panel_highlight_step(&md->highlighted, &md->scroll_offset, count, rows, delta, -1);
    return 1;
}

/* ---- Tab ---- */

static bool in_tab_ring(const N_GUI_WIDGET *wgt) {
    // Hidden, disabled or dataless widgets are left out, so Tab never lands where keys could not
    // reach.
    if (!wgt->visible || !wgt->enabled || !wgt->data) return false;
    return wgt->kind == N_GUI_TYPE_BUTTON || _kind_takes_focus(wgt->kind);
}

// The ring follows the window's widget list order, not screen position. It is the focused widget's
// window when that window shows, else the topmost shown window of the display the key came from.
static void tab_focus(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *handled, bool backward) {
    N_GUI_WINDOW *win = ctx->focused_widget_id >= 0 ? _find_widget_window(ctx, ctx->focused_widget_id) : nullptr;
    if (!ngui_window_shown(win)) {  // a minimised window's ring would hand focus to fields keys never reach
        win = nullptr;
        for (LIST_NODE *n = ctx->windows->end; n && !win; n = n->prev) {
            auto *w = static_cast<N_GUI_WINDOW *>(n->ptr);
            if (ngui_window_shown(w) && w->native_display == handled) win = w;
        }
    }
    if (!win) return;
    int ring[NGUI_TAB_RING_MAX];
    int count = 0, at = -1;
    for (LIST_NODE *n = win->widgets->start; n && count < NGUI_TAB_RING_MAX; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (!in_tab_ring(wgt)) continue;
        if (wgt->id == ctx->focused_widget_id) at = count;
        ring[count++] = wgt->id;
    }
    if (count == 0) return;
    int next;
    // Example: a ring of 3 with focus at 0 goes to 2 on Shift+Tab and to 1 on Tab; with focus
    // outside the ring, Tab goes to the first and Shift+Tab to the last.
    if (at < 0) next = backward ? count - 1 : 0;
    else next = backward ? (at + count - 1) % count : (at + 1) % count;
    n_gui_set_focus(ctx, ring[next]);
    // A one-line field reached by Tab has its whole text selected, so that
    // what is typed replaces it: a name filled in or suggested before was
    // otherwise run together with the one typed ("danafernanda"). The caret
    // stands at the end, where it stood; a click still places it.
    N_GUI_WIDGET *to = n_gui_get_widget(ctx, ring[next]);
    if (to && to->kind == N_GUI_TYPE_TEXTAREA && to->data) {
        auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(to->data);
        if (!td->multiline && td->length > 0) {
            td->sel_start = 0;
            td->sel_end = td->cursor = td->length;
        }
    }
}

/* ---- button neighbours ---- */

int _button_neighbour(LIST *windows, N_GUI_WIDGET *button, int forward) {
    // Finds the button's window by pointer scan over every window; -1 for a null list, null button
    // or a button in no window.
    if (!windows || !button) return -1;
    N_GUI_WINDOW *home = nullptr;
    for (LIST_NODE *n = windows->start; n && !home; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            if (m->ptr == button) {
                home = win;
                break;
            }
    }
    if (!home) return -1;
    // reading order: sorted by (y, x, id), then swept into rows whose first
    // button is within half of the smaller height, then each row by (x, id)
    N_GUI_WIDGET *order[NGUI_TAB_RING_MAX];
    int count = 0;
    for (LIST_NODE *m = home->widgets->start; m && count < NGUI_TAB_RING_MAX; m = m->next) {
        auto *w = static_cast<N_GUI_WIDGET *>(m->ptr);
        // The button itself is kept even when hidden or disabled, so its own place in the order
        // exists; other buttons need to be visible and enabled.
        if (w->kind == N_GUI_TYPE_BUTTON && ((w->visible && w->enabled) || w == button)) order[count++] = w;
    }
    // With fewer than two buttons there is nowhere to move.
    if (count < 2) return -1;
    auto by_yxid = [](const N_GUI_WIDGET *a, const N_GUI_WIDGET *b) {
        if (a->y != b->y) return a->y < b->y;
        if (a->x != b->x) return a->x < b->x;
        return a->id < b->id;
    };
    auto by_xid = [](const N_GUI_WIDGET *a, const N_GUI_WIDGET *b) { return a->x != b->x ? a->x < b->x : a->id < b->id; };
    std::sort(order, order + count, by_yxid);
    for (int row = 0; row < count;) {
        int end = row + 1;
        while (end < count && fabsf(order[end]->y - order[row]->y) < fminf(order[end]->h, order[row]->h) / 2) end++;
        std::sort(order + row, order + end, by_xid);
        row = end;
    }
    int at = 0;
    while (order[at] != button) at++;
    // The step wraps: forward from the last button reaches the first.
    return order[forward ? (at + 1) % count : (at + count - 1) % count]->id;
}

/* ---- the other focusable kinds ---- */

static float font_line_h(ALLEGRO_FONT *font) { return font ? static_cast<float>(al_get_font_line_height(font)) : 16; }

// Rows as list kinds lay them out: their item height when above the line
// height, else line height + item_height_pad.
static float list_row_h(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float item_h) {
    const float lh = font_line_h(ngui_widget_font(ctx, wgt));
    // Example: line height 16 and pad 4 give 20 for an item height of 0, and 24 for an item height
    // of 24.
    return item_h > lh ? item_h : lh + ctx->style.item_height_pad;
}

// The index a list key moves C (-1: none) to among COUNT items; C when the
// key moves nothing, -2 for keys that are not list keys.
static int list_move(int key, int c, int count) {
    // From none (-1), Down goes to 0 and Up stays at -1; with no items, every move leaves C as it
    // was.
    switch (key) {
    case ALLEGRO_KEY_UP: return c > 0 ? c - 1 : c;
    case ALLEGRO_KEY_DOWN: return c < count - 1 ? c + 1 : c;
    case ALLEGRO_KEY_HOME: return count > 0 ? 0 : c;
    case ALLEGRO_KEY_END: return count > 0 ? count - 1 : c;
    default: return -2;
    }
}

static void scroll_into_view(int *first, int index, int rows) {
    // Example: first 0, 5 rows shown, index 7 gives first 3, so the index is the last row shown.
    // Rows 0 means the count is unknown, and only scrolling up happens.
    if (index < *first) *first = index;
    else if (rows > 0 && index >= *first + rows) *first = index - rows + 1;
}

static int list_keys(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int key) {
    switch (wgt->kind) {
    case N_GUI_TYPE_LISTBOX: {
        auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
        // Lists in other selection modes return 0 for every key, so the key is not claimed.
        if (ld->selection_mode != N_GUI_SELECT_SINGLE) return 0;
        int c = -1;
        // The current row is the first selected one, -1 when none is.
        for (int i = 0; i < ld->count && c < 0; i++)
            if (ld->items[i].selected) c = i;
        const int to = list_move(key, c, ld->count);
        if (to == -2) return 0;
        // Nothing changes when the move stays put or Up is pressed with nothing selected, yet the
        // key is still consumed.
        if (to >= 0 && to != c) {
            for (int i = 0; i < ld->count; i++) ld->items[i].selected = i == to;
            // the rows drawn above a horizontal bar, as drawing and the pointer count them
            int rows = 0;
            _listbox_hmetrics(wgt, ld, ngui_widget_font(ctx, wgt), &ctx->style, nullptr, nullptr, nullptr, &rows);
            scroll_into_view(&ld->scroll_offset, to, rows);
            ctx->dirty = 1;
            if (ld->callback) ld->callback(wgt->id, to, 1, ld->user_data);
        }
        return 1;
    }
    case N_GUI_TYPE_RADIOLIST:
    case N_GUI_TYPE_COMBOBOX: {
        const bool radio = wgt->kind == N_GUI_TYPE_RADIOLIST;
        // Both casts are made from the same data; only the one matching the kind is used below.
        auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
        auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
        int *selected = radio ? &rd->selected : &cd->selected;
        const int count = radio ? rd->count : cd->count;
        const int to = list_move(key, *selected, count);
        if (to == -2) return 0;
        if (to >= 0 && to != *selected) {
            *selected = to;
            ctx->dirty = 1;
            if (radio) {
                // A radio list scrolls by the whole rows its height holds; a closed combo box has
                // no rows to scroll.
                scroll_into_view(&rd->scroll_offset, to, ngui_rows(wgt->h, list_row_h(ctx, wgt, rd->item_height)));
                if (rd->callback) rd->callback(wgt->id, to, rd->user_data);
            } else if (cd->callback) {
                cd->callback(wgt->id, to, cd->user_data);
            }
        }
        return 1;
    }
    default: return 0;
    }
}

// Vertical sliders grow with Up, horizontal ones with Right; Home and End give min and max.
static int slider_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int key) {
    auto *sd = static_cast<N_GUI_SLIDER_DATA *>(wgt->data);
    const double step = n_gui_slider_get_key_step(ctx, wgt->id);
    const bool vertical = sd->orientation == N_GUI_VERTICAL;
    double v;
    if (key == (vertical ? ALLEGRO_KEY_UP : ALLEGRO_KEY_RIGHT)) v = sd->value + step;
    else if (key == (vertical ? ALLEGRO_KEY_DOWN : ALLEGRO_KEY_LEFT)) v = sd->value - step;
    else if (key == ALLEGRO_KEY_HOME) v = sd->min;
    else if (key == ALLEGRO_KEY_END) v = sd->max;
    else return 0;
    const double old = sd->value;
    n_gui_slider_set_value(ctx, wgt->id, v);  // snapped to the step, held in range
    // The callback fires only when the value moved, so a key at either end fires nothing.
    if (sd->value != old && sd->callback) sd->callback(wgt->id, sd->user_data, sd->value);
    return 1;
}

static int scrollbar_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int key) {
    auto *bd = static_cast<N_GUI_SCROLLBAR_DATA *>(wgt->data);
    // Example: content 1000 and view 200 give a range of 800 and a step of 40; a range of 10 gives
    // a step of 0.5; with no range the step falls back to 1.
    const double range = bd->content_size - bd->view_size;
    const bool vertical = bd->orientation == N_GUI_VERTICAL;
    const double step = range / 20 > 0 ? range / 20 : 1;
    double p;
    if (key == (vertical ? ALLEGRO_KEY_UP : ALLEGRO_KEY_LEFT)) p = bd->position - step;
    else if (key == (vertical ? ALLEGRO_KEY_DOWN : ALLEGRO_KEY_RIGHT)) p = bd->position + step;
    else if (key == ALLEGRO_KEY_HOME) p = 0;
    else if (key == ALLEGRO_KEY_END) p = range;
    else return 0;
    // With nothing to scroll the key is still consumed and the position is left alone.
    if (!(range > 0)) return 1;
    p = p < 0 ? 0 : (p > range ? range : p);
    if (p != bd->position) {
        bd->position = p;
        ctx->dirty = 1;
        if (bd->callback) bd->callback(wgt->id, bd->user_data, p);
    }
    return 1;
}

static int markdown_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int key, int mods) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    if ((mods & ALLEGRO_KEYMOD_CTRL) && key == ALLEGRO_KEY_A) {
        // The label and syntax selections are cleared first because primary_text tries them before
        // the markdown view; otherwise PRIMARY would offer their text instead.
        ngui_clear_label_selection(ctx, -1);
        ngui_clear_syntax_selection(ctx, -1);
        n_gui_markdownview_select_all(ctx, wgt->id);
        _ngui_publish_primary_selection(ctx);
        return 1;
    }
    if ((mods & ALLEGRO_KEYMOD_CTRL) && key == ALLEGRO_KEY_C) {
        (void)n_gui_markdownview_copy(ctx, wgt->id);
        return 1;
    }
    // v is the view height inside the padding, l one line, m the furthest scroll.
    const float v = wgt->h - 2 * ctx->style.textarea_padding;
    const float l = font_line_h(md->fonts.regular ? md->fonts.regular : ngui_widget_font(ctx, wgt));
    const float m = md->content_h - v > 0 ? md->content_h - v : 0;
    // A page keeps one line of overlap when the view holds more than two lines. Example: v 300 and
    // l 20 give 280; v 30 gives 30.
    const float page = v > 2 * l ? v - l : v;
    float o;
    switch (key) {
    case ALLEGRO_KEY_HOME: o = 0; break;
    case ALLEGRO_KEY_END: o = m; break;
    case ALLEGRO_KEY_PGUP: o = md->scroll - page; break;
    case ALLEGRO_KEY_PGDN: o = md->scroll + page; break;
    case ALLEGRO_KEY_UP: o = md->scroll - l; break;
    case ALLEGRO_KEY_DOWN: o = md->scroll + l; break;
    default: return 0;
    }
    // A NaN offset falls back to 0.
    md->scroll = ngui_clamp(o, 0, m, 0);
    ctx->dirty = 1;
    return 1;
}

static int datagrid_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int key, int mods) {
    auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    // Row pitch as the grid lays rows out.
    const float r = font_line_h(font) + ctx->style.item_height_pad;
    if (key == ALLEGRO_KEY_LEFT || key == ALLEGRO_KEY_RIGHT) {
        float content_w = 0, view_w = 0;
        int hbar = 0;
        _datagrid_hmetrics(wgt, gd, font, &ctx->style, &content_w, &view_w, &hbar);
        if (hbar) {
            // A sideways step is a quarter of the view, at least one row pitch; Left and Right are
            // consumed even when there is no horizontal bar.
            const float step = fmaxf(r, view_w / 4);
            const float to = gd->h_scroll + (key == ALLEGRO_KEY_LEFT ? -step : step);
            gd->h_scroll = ngui_clamp(to, 0, fmaxf(0, content_w - view_w), 0);
            ctx->dirty = 1;
        }
        return 1;
    }
    // With no rows only Left and Right are consumed; other keys go unclaimed.
    if (gd->row_count <= 0) return 0;
    const int k = _datagrid_rows_shown(wgt, gd, font, &ctx->style);
    const int c = gd->selected, last = gd->row_count - 1;
    int to;
    switch (key) {
    // With no selected row (-1), every key lands on 0 except End, which lands on the last row.
    case ALLEGRO_KEY_UP: to = c > 0 ? c - 1 : 0; break;
    case ALLEGRO_KEY_DOWN: to = c < 0 ? 0 : (c < last ? c + 1 : c); break;
    case ALLEGRO_KEY_PGUP: to = c < 0 ? 0 : (c - k > 0 ? c - k : 0); break;
    case ALLEGRO_KEY_PGDN: to = c < 0 ? 0 : (c + k < last ? c + k : last); break;
    case ALLEGRO_KEY_HOME: to = 0; break;
    case ALLEGRO_KEY_END: to = last; break;
    default: return 0;
    }
    // When _datagrid_ensure_sel returns nonzero, Shift extends from a valid anchor and any other
    // move resets the anchor. Example: anchor 2, then Shift+Down to 5 selects rows 2 to 5 and
    // clears the rest.
    if (gd->multiselect && _datagrid_ensure_sel(gd)) {
        const bool span = (mods & ALLEGRO_KEYMOD_SHIFT) && gd->anchor >= 0 && gd->anchor <= last;
        if (!span) gd->anchor = to;
        const int lo = span && gd->anchor < to ? gd->anchor : to, hi = span && gd->anchor > to ? gd->anchor : to;
        for (int i = 0; i < gd->row_count; i++) gd->row_sel[i] = i >= lo && i <= hi;
    }
    gd->selected = to;
    scroll_into_view(&gd->scroll_offset, to, k);
    ctx->dirty = 1;
    // on_select fires only when the row changed, so End on the last row fires nothing.
    if (to != c && gd->on_select) gd->on_select(wgt->id, to, gd->user_data);
    return 1;
}

static int button_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode;
    if (!_button_takes_key(key)) return 0;
    if (is_enter(key) || key == ALLEGRO_KEY_SPACE) {
        // Auto-repeat is ignored, so holding Enter or Space activates the button once; the repeats
        // are still consumed.
        if (!ev->keyboard.repeat) activate_button(ctx, wgt);
        return 1;
    }
    // Down and Right go forward, Up and Left go back; the key is consumed even when no neighbour
    // exists.
    const int next = _button_neighbour(ctx->windows, wgt, key == ALLEGRO_KEY_DOWN || key == ALLEGRO_KEY_RIGHT);
    if (next >= 0) n_gui_set_focus(ctx, next);
    return 1;
}

static int focused_kind_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode, mods = static_cast<int>(ev->keyboard.modifiers);
    switch (wgt->kind) {
    case N_GUI_TYPE_BUTTON: return button_key(ctx, wgt, ev);
    case N_GUI_TYPE_SLIDER: return slider_key(ctx, wgt, key);
    case N_GUI_TYPE_LISTBOX:
    case N_GUI_TYPE_RADIOLIST: return list_keys(ctx, wgt, key);
    // An open combo box takes nothing here, so keys its open panel left unused do not change the
    // selection behind it.
    case N_GUI_TYPE_COMBOBOX: return static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data)->is_open ? 0 : list_keys(ctx, wgt, key);
    case N_GUI_TYPE_MARKDOWNVIEW: return markdown_key(ctx, wgt, key, mods);
    case N_GUI_TYPE_DATAGRID: return datagrid_key(ctx, wgt, key, mods);
    case N_GUI_TYPE_SCROLLBAR: return scrollbar_key(ctx, wgt, key);
    case N_GUI_TYPE_CHECKBOX: {
        // Only Enter and Space toggle the box.
        if (key != ALLEGRO_KEY_ENTER && key != ALLEGRO_KEY_SPACE) return 0;
        auto *cd = static_cast<N_GUI_CHECKBOX_DATA *>(wgt->data);
        cd->checked = !cd->checked;
        ctx->dirty = 1;
        if (cd->callback) cd->callback(wgt->id, cd->checked, cd->user_data);
        return 1;
    }
    default: return 0;
    }
}

/* ---- key characters ---- */

static int textarea_key(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    const int key = ev->keyboard.keycode;
    // While this area's suggestion list is open, Escape closes it, Tab and Enter accept and Up and
    // Down move the highlight; other keys fall through to editing.
    if (td->suggest_cb && td->suggest_open && ngui_suggest_owner(ctx) == wgt) {
        switch (key) {
        case ALLEGRO_KEY_ESCAPE: _suggest_close(ctx, wgt->id, td); return 1;
        case ALLEGRO_KEY_TAB:
        case ALLEGRO_KEY_ENTER:
        case ALLEGRO_KEY_PAD_ENTER: _suggest_accept(ctx, wgt); return 1;
        case ALLEGRO_KEY_UP:
        case ALLEGRO_KEY_DOWN:
            _suggest_move(td, key == ALLEGRO_KEY_UP ? -1 : 1);
            ctx->dirty = 1;
            return 1;
        default: break;
        }
    } else if (td->suggest_cb && key == ALLEGRO_KEY_DOWN) {
        _suggest_refresh(ctx, wgt, 1);
        if (td->suggest_open) return 1;
    }
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    // 0 when the area did not use the key.
    if (!_textarea_handle_key(wgt, ev, font, ctx, ctx->style.textarea_padding, ctx->style.scrollbar_size)) return 0;
    // the callbacks may have removed the area: look it up again
    N_GUI_WIDGET *again = ngui_widget_of(ctx, ctx->focused_widget_id, N_GUI_TYPE_TEXTAREA);
    if (again) _suggest_refresh(ctx, again, 0);
    // A Shift move is one that makes or extends a selection.
    if (again && (ev->keyboard.modifiers & ALLEGRO_KEYMOD_SHIFT) && moves_caret(key)) {
        // a selection made by keyboard replaces any other, as one made with the pointer does
        ngui_clear_label_selection(ctx, -1);
        ngui_clear_syntax_selection(ctx, -1);
        _ngui_publish_primary_selection(ctx);
    }
    return 1;
}

static int key_char(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, ALLEGRO_DISPLAY *handled) {
    const int key = ev->keyboard.keycode, mods = static_cast<int>(ev->keyboard.modifiers);
    // Open lists come first, so arrows, Enter and Escape serve an open panel before Tab or the
    // focused widget.
    if (open_combo_key(ctx, key) || open_menu_key(ctx, key)) return 1;
    N_GUI_WIDGET *focus = live_focus(ctx);
    const bool text = focus && focus->kind == N_GUI_TYPE_TEXTAREA;
    // Tab moves focus unless a text area has focus and Ctrl is held or its suggestions are open;
    // then it reaches the area, where an open list takes it. Shift+Tab goes backward.
    if (key == ALLEGRO_KEY_TAB) {
        const bool to_text =
            text && ((mods & ALLEGRO_KEYMOD_CTRL) || static_cast<N_GUI_TEXTAREA_DATA *>(focus->data)->suggest_open);
        if (!to_text) {
            tab_focus(ctx, handled, mods & ALLEGRO_KEYMOD_SHIFT);
            return 1;
        }
    }
    // Tab works with no focus at all (tab_focus finds a window); other keys need a live focus.
    if (!focus) return 0;
    if (text) return textarea_key(ctx, focus, ev);
    if (focus->kind == N_GUI_TYPE_HEXVIEW) {
        ALLEGRO_FONT *font = ngui_widget_font(ctx, focus);
        // A hex view row is a line height plus 2 pixels.
        const int rows = ngui_rows(focus->h - 2 * ctx->style.textarea_padding, font_line_h(font) + 2);
        return _hexview_handle_key(focus, ev, rows);
    }
    return focused_kind_key(ctx, focus, ev);
}

int ngui_key_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    // A context without a window list gives 0.
    N_ASSERT(ctx && ctx->windows, return 0);
    if (!ev) return 0;
    // Key up only updates the modifier bits; it is never consumed.
    if (ev->type != ALLEGRO_EVENT_KEY_DOWN && ev->type != ALLEGRO_EVENT_KEY_CHAR && ev->type != ALLEGRO_EVENT_KEY_UP)
        return 0;
    track_modifiers(ctx, ev);
    // Kept only when the event names a display, so later clipboard calls use the display the user
    // typed in.
    if (ev->keyboard.display) ctx->event_display = ev->keyboard.display;
    ALLEGRO_DISPLAY *handled = handled_display(ctx, ev->keyboard.display);
    if (ev->type == ALLEGRO_EVENT_KEY_DOWN) return key_down(ctx, ev, handled);
    if (ev->type == ALLEGRO_EVENT_KEY_CHAR) return key_char(ctx, ev, handled);
    return 0;
}

/* ---- the selections ---- */

void ngui_textarea_paste_primary(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *wgt = live_focus(ctx);
    // Pasting needs a live focused text area and a display to read from.
    if (!wgt || wgt->kind != N_GUI_TYPE_TEXTAREA || !_ngui_ctx_display(ctx)) return;
    // Selection 1 is PRIMARY; the copy is wiped after pasting, as it may hold a secret.
    char *clip = _ngui_clip_get(_ngui_ctx_display(ctx), 1);
    if (!clip) return;
    _textarea_paste_clip(wgt, static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data), clip);
    ngui_wipe_free(clip, strlen(clip));
    ctx->dirty = 1;
}

char *_ngui_clip_get(ALLEGRO_DISPLAY *display, int selection) {
    // n_clipboard serves both selections when it is available. Otherwise only CLIPBOARD (0) with a
    // display is served through Allegro, whose string is copied into the library allocator,
    // cleansed and released with al_free; the copy is none when ngui_strdup fails.
    if (n_clipboard_available()) return n_clipboard_get(selection);
    if (selection != 0 || !display) return nullptr;
    char *text = al_get_clipboard_text(display);
    if (!text) return nullptr;
    char *copy = ngui_strdup(text, "clip");
    OPENSSL_cleanse(text, strlen(text));
    al_free(text);
    return copy;
}

int _ngui_clip_set(ALLEGRO_DISPLAY *display, int selection, const char *text) {
    // n_clipboard_set's 0 becomes 1 here; through Allegro only CLIPBOARD with a display works, and
    // a null text sets an empty clipboard.
    if (n_clipboard_available()) return n_clipboard_set(selection, text) == 0 ? 1 : 0;
    if (selection != 0 || !display) return 0;
    return al_set_clipboard_text(display, text ? text : "") ? 1 : 0;
}

// What PRIMARY would offer now: the syntax view's selection, the selected
// label's, or the focused markdown view's or text area's. Never a masked
// area's text.
static char *primary_text(N_GUI_CTX *ctx) {
    N_GUI_WIDGET *sv = ngui_widget_of(ctx, ctx->selection_owner, N_GUI_TYPE_SYNTAXVIEW);
    char *text = sv ? n_gui_syntaxview_get_selected_text(ctx, sv->id) : nullptr;
    // An empty syntax view selection is freed and the next source is tried.
    if (text && text[0]) return text;
    free(text);
    if ((text = label_selection(ctx))) return text;
    N_GUI_WIDGET *f = n_gui_get_widget(ctx, ctx->focused_widget_id);
    if (!f || !f->data) return nullptr;
    // _textarea_selected_text is what gives the selected part of a focused text area.
    if (f->kind == N_GUI_TYPE_TEXTAREA) return _textarea_selected_text(static_cast<N_GUI_TEXTAREA_DATA *>(f->data));
    if (f->kind == N_GUI_TYPE_MARKDOWNVIEW) return n_gui_markdownview_get_selection(ctx, f->id);
    return nullptr;
}

void _ngui_publish_primary_selection(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    // PRIMARY needs n_clipboard and a display; without either nothing is published, and a failed
    // set is ignored.
    if (!_ngui_ctx_display(ctx) || !n_clipboard_available()) return;
    char *sel = primary_text(ctx);
    if (!sel) return;
    (void)n_clipboard_set(1, sel);
    // The published copy is wiped before it is freed, as any selected text here may be.
    ngui_wipe_free(sel, strlen(sel));
}
