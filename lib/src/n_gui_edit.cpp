// Editing of text areas and hex views by key: caret moves, selections,
// insertion and deletion on character boundaries, paste filtering and the
// copies to the selections. Every offset is a byte offset into UTF-8 text and
// lands on the boundaries the drawing steps by (n_gui_utf8_char), so malformed
// text from a peer or a paste never leaves the caret inside a piece.
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_keys.h"
#include "n_gui_suggest.h"
#include "n_gui_text.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <utility>

/* ---- character boundaries ---- */

// The boundary after OFF (at most the length).
static size_t next_boundary(const char *text, size_t len, size_t off) {
    if (off >= len) return len;
    return off + n_gui_utf8_char(text + off, len - off);
}

/* ---- text changes ---- */

static void changed(N_GUI_WIDGET *wgt, N_GUI_TEXTAREA_DATA *td) {
    if (td->callback) td->callback(wgt->id, td->text, td->user_data);
}

// Every edit ends here: removing or inserting bytes may join the pieces of
// malformed text on either side into one character, and the caret must not
// stay inside it.
static void collapse(N_GUI_TEXTAREA_DATA *td, size_t p) {
    td->cursor = td->sel_start = td->sel_end = n_gui_utf8_floor(td->text, td->length, p);
}

static void extend(N_GUI_TEXTAREA_DATA *td, size_t p) {
    if (td->sel_start == td->sel_end) td->sel_start = td->cursor;
    td->cursor = td->sel_end = p;
}

static void move_to(N_GUI_TEXTAREA_DATA *td, size_t p, bool shift) {
    if (shift) extend(td, p);
    else collapse(td, p);
}

// Removes [a, b) and wipes the bytes the text no longer covers: the area
// may hold a password.
static void remove_range(N_GUI_TEXTAREA_DATA *td, size_t a, size_t b) {
    memmove(td->text + a, td->text + b, td->length - b + 1);
    OPENSSL_cleanse(td->text + td->length - (b - a) + 1, b - a);
    td->length -= b - a;
    td->text[td->length] = '\0';
}

// Inserts N bytes at the caret and collapses after them; the caller checked the room.
static void insert_at_caret(N_GUI_TEXTAREA_DATA *td, const char *bytes, size_t n) {
    const size_t at = td->cursor;
    memmove(td->text + at + n, td->text + at, td->length - at + 1);
    memcpy(td->text + at, bytes, n);
    td->length += n;
    collapse(td, at + n);
}

// Holds caret, anchor and end within the text, on boundaries: a setter or an
// application may have left them anywhere.
static void clamp_offsets(N_GUI_TEXTAREA_DATA *td) {
    size_t *offs[] = {&td->cursor, &td->sel_start, &td->sel_end};
    for (size_t *o : offs) *o = n_gui_utf8_floor(td->text, td->length, *o);
}

static bool delete_selection(N_GUI_TEXTAREA_DATA *td) {
    if (td->sel_start == td->sel_end) return false;
    const size_t a = td->sel_start < td->sel_end ? td->sel_start : td->sel_end;
    const size_t b = td->sel_start < td->sel_end ? td->sel_end : td->sel_start;
    remove_range(td, a, b);
    collapse(td, a);
    return true;
}

void _textarea_delete_selection(N_GUI_WIDGET *wgt) {
    if (!wgt || wgt->kind != N_GUI_TYPE_TEXTAREA || !wgt->data) return;
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    clamp_offsets(td);
    if (delete_selection(td)) changed(wgt, td);
}

/* ---- the selections ---- */

char *_ngui_range_copy(const char *text, size_t len, size_t a, size_t b) {
    if (a > b) std::swap(a, b);
    if (b > len) b = len;
    if (!text || a >= b) return nullptr;
    char *sel = nullptr;
    sel = n_calloc(sel, b - a + 1, char);
    if (sel) memcpy(sel, text + a, b - a);
    return sel;
}

char *_textarea_selected_text(const N_GUI_TEXTAREA_DATA *td) {
    if (!td || ngui_textarea_secret(td)) return nullptr;
    return _ngui_range_copy(td->text, td->length, td->sel_start, td->sel_end);
}

int _textarea_copy_to_clipboard(N_GUI_TEXTAREA_DATA *td, ALLEGRO_DISPLAY *display) {
    if (!td) return 0;
    char *tmp = _textarea_selected_text(td);
    if (!tmp) return 0;
    const int placed = _ngui_clip_set(display, 0, tmp);
    ngui_wipe_free(tmp, strlen(tmp));
    return placed;
}

size_t ngui_textarea_keep(const N_GUI_TEXTAREA_DATA *td, const char *text, char *out, size_t cap) {
    size_t n = 0;
    if (!td || !text || !out) return 0;
    for (const char *p = text; *p && n < cap; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || (c < 0x20 && !(c == '\n' && td->multiline))) continue;
        out[n++] = static_cast<char>(c);
    }
    return n;
}

void _textarea_paste_clip(N_GUI_WIDGET *wgt, N_GUI_TEXTAREA_DATA *td, const char *text) {
    if (!wgt || !td || !text) return;
    clamp_offsets(td);
    // CR goes, LF stays only where lines may break, other controls go; the
    // rest is kept byte for byte and cut on a character boundary
    // (three bytes past the limit are kept so that the cut sees whether a
    // character at the limit is whole)
    char kept[N_GUI_TEXTAREA_DEFAULT_MAX + 4];
    const size_t offered = ngui_textarea_keep(td, text, kept, sizeof kept);
    size_t n = n_gui_utf8_cut(kept, offered, N_GUI_TEXTAREA_DEFAULT_MAX);
    // how it went is kept for the owner to say: a cut or a refusal the user
    // is not told of passes for the whole text
    td->pastes++;
    td->paste_result = n < offered ? N_GUI_PASTE_CUT : N_GUI_PASTE_WHOLE;
    // the paste takes the selection's place, so the selection's bytes are
    // room; a paste refused leaves the selection where it was, text and all
    const size_t selected = td->sel_start < td->sel_end ? td->sel_end - td->sel_start : td->sel_start - td->sel_end;
    bool had_selection = false;
    if (n > 0 && td->length - selected + n > td->max_length) {
        td->paste_result = N_GUI_PASTE_REFUSED;
        n = 0;
    } else {
        had_selection = delete_selection(td);
        if (n > 0) insert_at_caret(td, kept, n);
    }
    td->paste_taken = n;
    OPENSSL_cleanse(kept, sizeof kept);
    if (n > 0 || had_selection) changed(wgt, td);
}

/* ---- vertical moves in a multi-line area ---- */

// Offsets on visual lines: each offset belongs to the line it starts
// (a wrapped character to the next line), a "\n" to the line it ends, the
// end of the text to the last line. VISIT(off, line, x) sees every offset.
template <class F>
static int walk_lines(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float wrap, F visit) {
    const int secret = ngui_textarea_secret(td);
    int line = 0;
    float pen = 0;
    for (size_t off = 0;;) {
        N_GUI_TEXT_STEP st{0, 0, 0, 0};
        if (off < td->length) {
            st = _textarea_step(td->text, td->length, off, font, pen, wrap, 0, secret);
            if (st.wraps && !st.newline) line++, pen = 0;
        }
        visit(off, line, pen);
        if (off >= td->length) return line;
        if (st.newline) line++, pen = 0;
        else pen += st.width;
        off += st.bytes ? st.bytes : 1;
    }
}

static void vertical_move(N_GUI_WIDGET *wgt, N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float pad, float sb,
                          bool up, bool shift) {
    float width = wgt->w;
    if (_textarea_content_height(td, font, width, pad) > wgt->h - 2 * pad) width -= sb;
    const float wrap = width - 2 * pad;
    int caret_line = 0;
    float caret_x = 0;
    const int last = walk_lines(td, font, wrap, [&](size_t off, int line, float x) {
        if (off == td->cursor) caret_line = line, caret_x = x;
    });
    if (up && caret_line == 0) return move_to(td, 0, shift);
    if (!up && caret_line >= last) return move_to(td, td->length, shift);
    const int target = caret_line + (up ? -1 : 1);
    size_t best = td->cursor;
    float best_d = INFINITY;
    walk_lines(td, font, wrap, [&](size_t off, int line, float x) {
        const float d = fabsf(x - caret_x);
        if (line == target && d < best_d) best = off, best_d = d;
    });
    move_to(td, best, shift);
}

/* ---- text-area keys ---- */

// Ctrl+A, C, X, V. 1 when the key was one of them.
static int clipboard_key(N_GUI_WIDGET *wgt, N_GUI_TEXTAREA_DATA *td, N_GUI_CTX *ctx, int key) {
    ALLEGRO_DISPLAY *display = ctx ? _ngui_ctx_display(ctx) : nullptr;
    switch (key) {
    case ALLEGRO_KEY_A:
        td->sel_start = 0;
        td->sel_end = td->cursor = td->length;
        if (ctx) {
            ngui_clear_label_selection(ctx, -1);
            ngui_clear_syntax_selection(ctx, -1);
        }
        if (display) _ngui_publish_primary_selection(ctx);
        return 1;
    case ALLEGRO_KEY_C:
        if (display) _textarea_copy_to_clipboard(td, display);
        return 1;
    case ALLEGRO_KEY_X:
        // a masked area is cut without being copied: the password goes, and
        // no other program ever sees it
        // otherwise the selection goes only once the clipboard holds it whole
        if (display && td->sel_start != td->sel_end && (ngui_textarea_secret(td) || _textarea_copy_to_clipboard(td, display)))
            if (delete_selection(td)) changed(wgt, td);
        return 1;
    case ALLEGRO_KEY_V:
        if (display) {
            char *clip = _ngui_clip_get(display, 0);
            if (clip) {
                _textarea_paste_clip(wgt, td, clip);
                ngui_wipe_free(clip, strlen(clip));
            }
        }
        return 1;
    default: return 0;
    }
}

int _textarea_handle_key(N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, ALLEGRO_FONT *font, N_GUI_CTX *ctx, float pad,
                         float sb) {
    if (!wgt || !ev || wgt->kind != N_GUI_TYPE_TEXTAREA || !wgt->data) return 0;
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    td->user_scrolled = 0;
    td->last_edit = n_gui_get_time();
    clamp_offsets(td);
    if (ctx) ctx->dirty = 1;
    const int key = ev->keyboard.keycode, mods = ev->keyboard.modifiers;
    const bool shift = mods & ALLEGRO_KEYMOD_SHIFT, ctrl = mods & ALLEGRO_KEYMOD_CTRL;
    if (ctrl && clipboard_key(wgt, td, ctx, key)) return 1;
    const size_t sel_lo = td->sel_start < td->sel_end ? td->sel_start : td->sel_end;
    const size_t sel_hi = td->sel_start < td->sel_end ? td->sel_end : td->sel_start;
    const bool has_sel = sel_lo != sel_hi;
    switch (key) {
    case ALLEGRO_KEY_BACKSPACE:
        if (has_sel) _textarea_delete_selection(wgt);
        else if (td->cursor > 0) {
            const size_t p = n_gui_utf8_prev(td->text, td->length, td->cursor);
            remove_range(td, p, td->cursor);
            collapse(td, p);
            changed(wgt, td);
        }
        return 1;
    case ALLEGRO_KEY_DELETE:
        if (has_sel) _textarea_delete_selection(wgt);
        else if (td->cursor < td->length) {
            remove_range(td, td->cursor, next_boundary(td->text, td->length, td->cursor));
            collapse(td, td->cursor);
            changed(wgt, td);
        }
        return 1;
    case ALLEGRO_KEY_ENTER:
    case ALLEGRO_KEY_PAD_ENTER: {
        // keypad Enter acts as Enter: a form submits from either
        if (!td->multiline) return 0;
        const bool removed = delete_selection(td);
        if (td->length < td->max_length) insert_at_caret(td, "\n", 1);
        else if (!removed) return 1;
        changed(wgt, td);
        return 1;
    }
    case ALLEGRO_KEY_HOME: move_to(td, 0, shift); return 1;
    case ALLEGRO_KEY_END: move_to(td, td->length, shift); return 1;
    case ALLEGRO_KEY_LEFT:
        if (ctrl) move_to(td, n_gui_word_left(td->text, td->length, td->cursor), shift);
        else if (!shift && has_sel) collapse(td, sel_lo);
        else if (td->cursor > 0) move_to(td, n_gui_utf8_prev(td->text, td->length, td->cursor), shift);
        return 1;
    case ALLEGRO_KEY_RIGHT:
        if (ctrl) move_to(td, n_gui_word_right(td->text, td->length, td->cursor), shift);
        else if (!shift && has_sel) collapse(td, sel_hi);
        else if (td->cursor < td->length) move_to(td, next_boundary(td->text, td->length, td->cursor), shift);
        return 1;
    case ALLEGRO_KEY_UP:
    case ALLEGRO_KEY_DOWN:
        if (td->multiline && font) vertical_move(wgt, td, font, pad, sb, key == ALLEGRO_KEY_UP, shift);
        return 1;
    default: break;
    }
    const int ch = ev->keyboard.unichar;
    if (ch <= 31 || ch > 0x10FFFF || ch == 0x7F || (ch >= 0xD800 && ch <= 0xDFFF)) return 1;
    char enc[4];
    const size_t n = al_utf8_encode(enc, ch);
    const bool removed = delete_selection(td);
    if (n > 0 && td->length + n <= td->max_length) insert_at_caret(td, enc, n);
    else if (!removed) return 1;
    changed(wgt, td);
    return 1;
}

/* ---- hex views ---- */

// Room for one more byte; false (bytes untouched) when it cannot be had.
static bool hex_room(N_GUI_HEXVIEW_DATA *hd) {
    if (hd->length + 1 <= hd->capacity && hd->data) return true;
    size_t cap = hd->capacity ? hd->capacity : 64;
    while (cap < hd->length + 1) {
        if (cap > SIZE_MAX / 2) return false;
        cap *= 2;
    }
    auto *grown = reinterpret_cast<unsigned char *>(n_realloc(grown, hd->data, cap));
    if (!grown) return false;
    memset(grown + hd->length, 0, cap - hd->length);
    hd->data = grown;
    hd->capacity = cap;
    return true;
}

static int hex_digit(const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode;
    if (key >= ALLEGRO_KEY_PAD_0 && key <= ALLEGRO_KEY_PAD_9) return key - ALLEGRO_KEY_PAD_0;
    const int c = ev->keyboard.unichar;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int _hexview_handle_key(N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, int visible_rows) {
    if (!wgt || !ev || wgt->kind != N_GUI_TYPE_HEXVIEW || !wgt->data) return 0;
    auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
    if (!hd->editable) return 0;
    const size_t b = hd->bytes_per_row > 0 ? static_cast<size_t>(hd->bytes_per_row) : 16;
    const size_t rows = visible_rows > 0 ? static_cast<size_t>(visible_rows) : 1;
    const size_t page = b * rows;
    const bool ctrl = ev->keyboard.modifiers & ALLEGRO_KEYMOD_CTRL;
    if (hd->cursor > hd->length) hd->cursor = hd->length;
    bool change = false;
    switch (ev->keyboard.keycode) {
    case ALLEGRO_KEY_BACKSPACE:
        if (hd->cursor > 0) {
            hd->cursor--;
            if (hd->cursor < hd->length) {
                memmove(hd->data + hd->cursor, hd->data + hd->cursor + 1, hd->length - hd->cursor - 1);
                hd->length--;
            }
            change = true;
        }
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_INSERT:
        if (hex_room(hd)) {
            memmove(hd->data + hd->cursor + 1, hd->data + hd->cursor, hd->length - hd->cursor);
            hd->data[hd->cursor] = 0;
            hd->length++;
            change = true;
        }
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_DELETE:
        if (hd->cursor < hd->length) {
            memmove(hd->data + hd->cursor, hd->data + hd->cursor + 1, hd->length - hd->cursor - 1);
            hd->length--;
            change = true;
        }
        break;
    case ALLEGRO_KEY_HOME:
        hd->cursor = ctrl ? 0 : hd->cursor - hd->cursor % b;
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_END: {
        const size_t row_last = hd->cursor - hd->cursor % b + b - 1;
        hd->cursor = ctrl || row_last > hd->length ? hd->length : row_last;
        hd->low_nibble = 0;
        break;
    }
    case ALLEGRO_KEY_PGUP:
        hd->cursor = hd->cursor > page ? hd->cursor - page : 0;
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_PGDN:
        hd->cursor = hd->length - hd->cursor > page ? hd->cursor + page : hd->length;
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_LEFT:
        if (hd->low_nibble) hd->low_nibble = 0;
        else if (hd->cursor > 0) hd->cursor--;
        break;
    case ALLEGRO_KEY_RIGHT:
        if (hd->low_nibble) {
            if (hd->cursor < hd->length) hd->cursor++, hd->low_nibble = 0;
        } else if (hd->cursor < hd->length) {
            hd->low_nibble = 1;
        }
        break;
    case ALLEGRO_KEY_UP:
        if (hd->cursor >= b) hd->cursor -= b;
        hd->low_nibble = 0;
        break;
    case ALLEGRO_KEY_DOWN:
        if (hd->cursor + b <= hd->length) hd->cursor += b;
        hd->low_nibble = 0;
        break;
    default: {
        const int d = hex_digit(ev);
        if (d < 0) return 0;
        if (hd->cursor >= hd->length) {
            // a new byte at the end starts at its high nibble
            if (!hex_room(hd)) break;
            hd->data[hd->length++] = 0;
            hd->low_nibble = 0;
        }
        unsigned char &byte = hd->data[hd->cursor];
        if (hd->low_nibble) {
            byte = static_cast<unsigned char>((byte & 0xF0) | d);
            hd->low_nibble = 0;
            if (hd->cursor < hd->length) hd->cursor++;
        } else {
            byte = static_cast<unsigned char>((byte & 0x0F) | (d << 4));
            hd->low_nibble = 1;
        }
        change = true;
    }
    }
    // the cursor's row stays in view
    const size_t row = hd->cursor / b;
    size_t first = hd->scroll_offset > 0 ? static_cast<size_t>(hd->scroll_offset) : 0;
    if (row < first) first = row;
    else if (row >= first + rows) first = row - rows + 1;
    hd->scroll_offset = first < static_cast<size_t>(INT_MAX) ? static_cast<int>(first) : INT_MAX;
    if (change && hd->callback) hd->callback(wgt->id, hd->data, hd->length, hd->user_data);
    return 1;
}
