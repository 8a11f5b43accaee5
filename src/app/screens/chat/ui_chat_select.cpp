// Text selection in the chat list: a press on a bubble's text starts it, a
// drag carries its caret over the lines of that bubble and on into the
// bubbles above or below, a double click takes a word and a triple click a
// whole message; a drag past the list's top or bottom scrolls it; the
// handles and the small bar ("Copy", "All", "⋯") float over the list. The two ends name their messages by author and id, so rows
// that arrive above them (back-fill) move nothing, and an edit of an end's
// message drops the selection rather than copy what was not selected.
#include "app.h"
#include "ui_chat.h"

#include <allegro5/allegro_primitives.h>
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t PIECE_MAX = 2 * QV_MS_TEXT_MAX + 2;  // one message's copy: blocks may add line feeds

bool before(const chat_sel_end &a, const chat_sel_end &b) {
    return a.index < b.index || (a.index == b.index && a.atom < b.atom);
}

void order(const chat_sel_end *a, const chat_sel_end *b, const chat_sel_end **lo, const chat_sel_end **hi) {
    *lo = before(*b, *a) ? b : a;
    *hi = *lo == a ? b : a;
}

bool same_msg(const chat_sel_end &e, const quorvane_ms_msgrec *m) {
    return e.msg_id == m->msg_id && !std::memcmp(e.author, m->author, 16);
}

void end_at(chat_sel_end *e, const quorvane_ms_msgrec *m, uint64_t index, const char *text, uint64_t atom) {
    e->index = index;
    std::memcpy(e->author, m->author, 16);
    std::memcpy(e->sender, m->author_device, 32);
    e->msg_id = m->msg_id;
    e->text_hash = chat_text_hash(text);
    e->atom = atom;
}

int msg_of_worker(void *user, uint64_t index, quorvane_ms_msgrec *out) {
    auto *app = static_cast<quorvane_app *>(user);
    return app->worker && quorvane_worker_msg_at(app->worker, app->conv_id, index, out) == 0 ? 0 : -1;
}

// The end's message where it stands now: its index is checked and, when
// rows moved under it, found again. False when the message is gone.
bool resolve(quorvane_app *app, chat_sel_end *e) {
    if (!app->worker) return false;
    quorvane_ms_msgrec m{};
    bool ok = quorvane_worker_msg_at(app->worker, app->conv_id, e->index, &m) == 0 && same_msg(*e, &m);
    const size_t n = quorvane_worker_msg_count(app->worker, app->conv_id);
    for (size_t i = 0; !ok && i < n; i++) {
        if (quorvane_worker_msg_at(app->worker, app->conv_id, i, &m) == 0 && same_msg(*e, &m)) {
            e->index = i;
            ok = true;
        }
    }
    int md = 0;
    const char *text = ok ? chat_sel_text(&m, &md) : nullptr;
    ok = ok && text && chat_text_hash(text) == e->text_hash;
    quorvane_cleanse(&m, sizeof m);
    return ok;
}

// The atom count of the selectable text of the message at INDEX, 0 when none.
uint64_t atoms_at(quorvane_app *app, uint64_t index) {
    quorvane_ms_msgrec m{};
    uint64_t n = 0;
    if (msg_of_worker(app, index, &m) == 0) {
        int md = 0;
        if (const char *t = chat_sel_text(&m, &md)) {
            ui_md_fonts f;
            chat_md_fonts(app, &f);
            n = ui_md_atom_count(&f, t, chat_emoji(app), md);
        }
    }
    quorvane_cleanse(&m, sizeof m);
    return n;
}

void draw_handle(const quorvane_app *app, float hx, float hy) {
    const float s = app->scale, L = ui_line_h(app->font), bottom = hy + L + 7 * s;
    al_draw_line(hx, hy, hx, bottom, ui_al_col(UI_COL_HANDLE_HALO), 4 * s);
    al_draw_line(hx, hy, hx, bottom, ui_al_col(UI_COL_HANDLE), 2 * s);
    al_draw_filled_circle(hx, bottom, 9.5f * s, ui_al_col(UI_COL_HANDLE_HALO));
    al_draw_filled_circle(hx, bottom, 8.5f * s, ui_al_col(UI_COL_HANDLE));
    al_draw_filled_circle(hx, bottom, 7 * s, ui_al_col(UI_COL_ACCENT));
}

}  // namespace

uint64_t chat_text_hash(const char *text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char *p = text ? text : ""; *p; p++) {
        h ^= static_cast<uint8_t>(*p);
        h *= 0x100000001b3ull;
    }
    return h;
}

const char *chat_sel_text(const quorvane_ms_msgrec *msg, int *markdown) {
    if (markdown) *markdown = 0;
    if (!msg) return nullptr;
    switch (msg->type) {
    case QV_MSG_SYSTEM: case QV_MSG_FILE: case QV_MSG_DELETE: case QV_MSG_VOICE: case QV_MSG_LINK: return nullptr;  // pills, cards and placeholders
    default: break;
    }
    const size_t len = static_cast<size_t>(std::min<uint64_t>(msg->text_len, QV_MS_TEXT_MAX));
    const char *text = msg->text;
    size_t tl = len;
    if (msg->type == QV_MSG_REPLY) {
        text = len > QV_CHAT_REPLY_HEADER ? msg->text + QV_CHAT_REPLY_HEADER : "";
        tl = std::strlen(text);
    }
    if (markdown) *markdown = quorvane_msg_uses_markdown(msg->type, text, tl);
    return text;
}

int chat_sel_span(const chat_sel_end *a, const chat_sel_end *b, uint64_t index, uint64_t atoms, uint64_t *lo,
                  uint64_t *hi) {
    if (!a || !b) return 0;
    const chat_sel_end *s, *e;
    order(a, b, &s, &e);
    if (index < s->index || index > e->index) return 0;
    const uint64_t l = index == s->index ? std::min(s->atom, atoms) : 0;
    const uint64_t h = index == e->index ? std::min(e->atom, atoms) : atoms;
    if (h <= l) return 0;
    if (lo) *lo = l;
    if (hi) *hi = h;
    return 1;
}

size_t chat_sel_copy_walk(const ui_md_fonts *fonts, const chat_sel_end *a, const chat_sel_end *b, chat_msg_get_fn get,
                          void *user, char *out, size_t cap, const quorvane_emoji_cache *emoji) {
    if (!out || !cap) return 0;
    out[0] = '\0';
    if (!fonts || !a || !b || !get) return 0;
    const chat_sel_end *s, *e;
    order(a, b, &s, &e);
    char *piece = static_cast<char *>(std::malloc(PIECE_MAX));
    if (!piece) return 0;
    size_t n = 0;
    quorvane_ms_msgrec m{};
    for (uint64_t i = s->index; i <= e->index; i++) {
        if (get(user, i, &m) != 0) continue;
        int md = 0;
        const char *text = chat_sel_text(&m, &md);
        uint64_t lo = 0, hi = 0;
        if (!text || !chat_sel_span(s, e, i, ui_md_atom_count(fonts, text, emoji, md), &lo, &hi)) continue;
        const size_t k = ui_md_copy_range(fonts, text, emoji, md, lo, hi, piece, PIECE_MAX);
        if (!k) continue;
        const size_t sep = n ? 1 : 0;
        // whole parts only: a copy is always a prefix of what was selected
        if (n + sep + k + 1 > cap) break;
        if (sep) out[n++] = '\n';
        std::memcpy(out + n, piece, k);
        n += k;
        out[n] = '\0';
        if (i == UINT64_MAX) break;
    }
    quorvane_cleanse(&m, sizeof m);
    quorvane_cleanse(piece, PIECE_MAX);
    std::free(piece);
    return n;
}

int chat_sel_press(quorvane_app *app, int x, int y, int clicks) {
    if (!app) return 0;
    chat_selection &sel = app->chat.sel;
    sel.released = 0;  // this press's release is still to come
    const float px = static_cast<float>(x), py = static_cast<float>(y);
    if (sel.active && sel.handles) {
        for (int k = 0; k < 2; k++) {
            const quorvane_overlay_rect &r = sel.handle[k];
            if (!ui_hit(x, y, r.x, r.y, r.w, r.h)) continue;
            // the grabbed end becomes the caret, the other stays put
            chat_sel_end lo = sel.anchor, hi = sel.caret;
            if (before(hi, lo)) std::swap(lo, hi);
            sel.anchor = k == 0 ? hi : lo;
            sel.caret = k == 0 ? lo : hi;
            sel.dragging = 1;
            sel.press_pending = 0;
            sel.eat_click = 1;
            const float hy = k == 0 ? sel.start_y : sel.end_y;
            sel.grab_dy = py - (hy + ui_line_h(app->font) / 2);
            return 1;
        }
    }
    // what floats over the list (the bar, the jump button) takes its own presses
    if (quorvane_overlays_hit(&app->chat.overlays, x, y)) return 0;
    sel.press_pending = 1;
    sel.press_clicks = std::clamp(clicks, 1, 3);
    sel.press_x = x;
    sel.press_y = y;
    return quorvane_overlays_hit(&sel.text_areas, static_cast<int>(px), static_cast<int>(py));
}

void chat_sel_drop(quorvane_app *app) {
    if (!app) return;
    chat_selection &sel = app->chat.sel;
    sel.active = sel.dragging = sel.fresh = 0;
    sel.handles = sel.edge_on = 0;
    sel.grab_dy = 0;
    std::memset(&sel.anchor, 0, sizeof sel.anchor);
    std::memset(&sel.caret, 0, sizeof sel.caret);
    app->chat.chat_selecting = 0;
}

float chat_sel_edge_speed(float y, float list_top, float list_bot) {
    if (!(y == y) || list_bot <= list_top) return 0;
    if (y < list_top) return std::min(QV_CHAT_EDGE_RATE * (list_top - y), QV_CHAT_EDGE_MAX);
    if (y >= list_bot) return -std::min(QV_CHAT_EDGE_RATE * (y - list_bot + 1), QV_CHAT_EDGE_MAX);
    return 0;
}

void chat_sel_edge_scroll(quorvane_app *app, float list_top, float list_bot) {
    if (!app) return;
    chat_selection &sel = app->chat.sel;
    const float py = static_cast<float>(sel.ptr_y) - sel.grab_dy;
    const float v = sel.active && sel.dragging && app->mouse.held ? chat_sel_edge_speed(py, list_top, list_bot) : 0;
    if (v == 0) {
        sel.edge_on = 0;
        return;
    }
    const double now = n_gui_get_time();
    if (sel.edge_on) {
        const double dt = std::clamp(now - sel.edge_at, 0.0, QV_CHAT_EDGE_STEP_MAX);
        app->chat.chat_scroll = std::clamp(app->chat.chat_scroll + static_cast<float>(v * dt), 0.0f, std::max(0.0f, app->chat.chat_scroll_max));
    }
    sel.edge_on = 1;
    sel.edge_at = now;
    // the caret takes the row at the edge the pointer passed: the rows that
    // come into view there extend the selection as they pass
    sel.ptr_y = v > 0 ? static_cast<int32_t>(std::ceil(list_top + sel.grab_dy))
                      : static_cast<int32_t>(std::floor(list_bot - 1 + sel.grab_dy));
}

void chat_sel_tick(quorvane_app *app) {
    if (!app || app->screen != QV_SCR_CHAT) return;
    const chat_selection &sel = app->chat.sel;
    // a pointer that rests past the edge sends no events: the ticks draw the frames that scroll
    if (sel.active && sel.dragging && app->mouse.held &&
        chat_sel_edge_speed(static_cast<float>(app->mouse.y) - sel.grab_dy, app->chat.chat_band_top, app->chat.chat_band_bot) != 0)
        app->redraw = 1;
}

void chat_sel_row(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, const ui_md_fonts *fonts, int markdown,
                  const char *text, float x, float y, float width, float box_w, float height, uint64_t index,
                  float row_top, float row_h) {
    if (!app || !msg || !fonts || !text) return;
    chat_selection &sel = app->chat.sel;
    // atoms as the rows lay the text out: an emoji drawn as a picture is one
    const quorvane_emoji_cache *emoji = chat_emoji(app);
    box_w = std::min(box_w, width);
    quorvane_overlays_note(&sel.text_areas, x, y, box_w, height);

    if (sel.press_pending && ui_hit(sel.press_x, sel.press_y, x, y, box_w, height)) {
        sel.press_pending = 0;
        sel.eat_click = 1;
        const uint64_t i = ui_md_index_at(fonts, text, emoji, markdown, x, y, width, static_cast<float>(sel.press_x),
                                          static_cast<float>(sel.press_y));
        end_at(&sel.anchor, msg, index, text, i);
        sel.caret = sel.anchor;
        std::memcpy(sel.conv, app->conv_id, 16);
        sel.active = 1;
        sel.dragging = 0;
        sel.grab_dy = 0;
        app->chat.chat_selecting = 1;
        if (sel.press_clicks >= 3) {
            sel.anchor.atom = 0;
            sel.caret.atom = ui_md_atom_count(fonts, text, emoji, markdown);
        } else if (sel.press_clicks == 2) {
            size_t ws = 0, we = 0;
            if (ui_md_word_at(fonts, text, emoji, markdown, i, &ws, &we)) {
                sel.anchor.atom = ws;
                sel.caret.atom = we;
            }
        } else {
            sel.dragging = 1;
            sel.fresh = 1;
        }
    }
    // a long press asked for the word under it, or one character where there is none
    if (app->chat.chat_menu == QV_LONGPRESS_SELECT && ui_hit(app->chat.chat_menu_x, app->chat.chat_menu_y, x, y, box_w, height)) {
        app->chat.chat_menu = 0;
        const uint64_t i = ui_md_index_at(fonts, text, emoji, markdown, x, y, width,
                                          static_cast<float>(app->chat.chat_menu_x), static_cast<float>(app->chat.chat_menu_y));
        const uint64_t count = ui_md_atom_count(fonts, text, emoji, markdown);
        size_t ws = 0, we = 0;
        if (!ui_md_word_at(fonts, text, emoji, markdown, i, &ws, &we)) {
            if (i < count) ws = i, we = i + 1;
            else if (i >= 1) ws = i - 1, we = i;
        }
        if (we > ws) {
            end_at(&sel.anchor, msg, index, text, ws);
            sel.caret = sel.anchor;
            sel.caret.atom = we;
            std::memcpy(sel.conv, app->conv_id, 16);
            sel.active = 1;
            sel.dragging = 0;
            app->chat.chat_selecting = 1;
        }
    }
    if (!sel.active) return;

    // the ends follow their messages; an end whose text changed ends the selection
    const uint64_t hash = chat_text_hash(text);
    for (chat_sel_end *e : {&sel.anchor, &sel.caret}) {
        if (!same_msg(*e, msg)) continue;
        if (e->text_hash != hash) {
            chat_sel_drop(app);
            return;
        }
        e->index = index;
    }
    // while dragging, the caret goes to the text of the row under the pointer;
    // also in the frame of the release, which may come with the press and the
    // moves in one batch of events
    if (sel.dragging) {
        const float py = static_cast<float>(sel.ptr_y) - sel.grab_dy;
        if (py >= row_top && py < row_top + row_h) {
            const float cy = std::clamp(py, y, y + std::max(0.0f, height - 1));
            const uint64_t i = ui_md_index_at(fonts, text, emoji, markdown, x, y, width,
                                              static_cast<float>(sel.ptr_x), cy);
            end_at(&sel.caret, msg, index, text, i);
            if (py < y) sel.caret.atom = 0;  // above the text: from its beginning
            else if (py >= y + height) sel.caret.atom = ui_md_atom_count(fonts, text, emoji, markdown);
        }
    }

    uint64_t lo = 0, hi = 0;
    const uint64_t atoms = ui_md_atom_count(fonts, text, emoji, markdown);
    if (chat_sel_span(&sel.anchor, &sel.caret, index, atoms, &lo, &hi))
        ui_md_draw_selection(fonts, text, emoji, markdown, lo, hi, x, y, width,
                             ui_al_col(own ? UI_COL_SELECTION_ACCENT : UI_COL_SELECTION));
    const chat_sel_end *s, *e;
    order(&sel.anchor, &sel.caret, &s, &e);
    float px = 0, py = 0;
    if (s->index == index && ui_md_index_pos(fonts, text, emoji, markdown, s->atom, &px, x, y, width, &py)) {
        sel.start_shown = 1;
        sel.start_x = px;
        sel.start_y = py;
    }
    if (e->index == index && ui_md_index_pos(fonts, text, emoji, markdown, e->atom, &px, x, y, width, &py)) {
        sel.end_shown = 1;
        sel.end_x = px;
        sel.end_y = py;
    }
}

namespace {

void overlay(quorvane_app *app, float x, float width, float list_top, float list_bot) {
    chat_selection &sel = app->chat.sel;
    // the release of a press the selection took is not a click anywhere else
    if (sel.eat_click && app->mouse.clicked) {
        app->mouse.clicked = 0;
        sel.eat_click = 0;
    } else if (sel.eat_click && !app->mouse.held) {
        sel.eat_click = 0;
    }
    sel.press_pending = 0;
    if (sel.fresh && app->mouse.held) sel.fresh = 0;
    if (!sel.active) {
        sel.handles = 0;
        return;
    }
    // gone with another conversation, or closed by Escape
    if (std::memcmp(sel.conv, app->conv_id, 16) || !app->chat.chat_selecting) {
        chat_sel_drop(app);
        return;
    }
    // rows that arrived (older history above) move the ends' indices: find them again
    const uint64_t count = app->worker ? quorvane_worker_msg_count(app->worker, app->conv_id) : 0;
    if (count != sel.count_seen) {
        sel.count_seen = count;
        if (!resolve(app, &sel.anchor) || !resolve(app, &sel.caret)) {
            chat_sel_drop(app);
            return;
        }
    }
    const bool empty = !before(sel.anchor, sel.caret) && !before(sel.caret, sel.anchor);
    if (sel.dragging && !app->mouse.held && sel.fresh) {
        // rows above the press row were drawn before it took the press: the
        // drag ends next frame (the tick asks for it), once they saw the pointer
        sel.fresh = 0;
    } else if (sel.dragging && !app->mouse.held) {
        sel.dragging = 0;
        sel.grab_dy = 0;
        if (empty) {
            chat_sel_drop(app);
            return;
        }
    }
    sel.handles = 0;
    if (empty || (!sel.start_shown && !sel.end_shown)) return;

    const float s = app->scale, L = ui_line_h(app->font);
    const float hx[2] = {sel.start_x, sel.end_x}, hy[2] = {sel.start_y, sel.end_y};
    const int shown[2] = {sel.start_shown, sel.end_shown};
    for (int k = 0; k < 2; k++) {
        if (!shown[k]) continue;
        draw_handle(app, hx[k], hy[k]);
        sel.handle[k] = {hx[k] - 17 * s, hy[k] + L, 34 * s, 34 * s};
        quorvane_overlays_note(&app->chat.overlays, sel.handle[k].x, sel.handle[k].y, sel.handle[k].w, sel.handle[k].h);
        sel.handles = 1;
    }
    if (sel.dragging || !sel.start_shown) return;

    const char *labels[3] = {"Copy", "All", "⋯"};
    float w[3], bar_w = 6 * s;
    for (int k = 0; k < 3; k++) {
        w[k] = _text_w(app->font, labels[k]) + 24 * s;
        bar_w += w[k] + 6 * s;
    }
    const float bar_h = 52 * s;
    const float bx = std::clamp(sel.start_x - bar_w / 2, x, std::max(x, x + width - bar_w));
    float by = sel.start_y - 56 * s;
    if (by < list_top) by = (sel.end_shown ? sel.end_y : sel.start_y) + L + 24 * s;
    by = std::min(by, list_bot - bar_h);
    quorvane_overlays_note(&app->chat.overlays, bx, by, bar_w, bar_h);
    al_draw_filled_rounded_rectangle(bx, by, bx + bar_w, by + bar_h, 8 * s, 8 * s, ui_al_col(UI_COL_PANEL));
    al_draw_rounded_rectangle(bx, by, bx + bar_w, by + bar_h, 8 * s, 8 * s, ui_al_col(UI_COL_BORDER), 1);
    float cx = bx + 6 * s;
    int hit = -1;
    for (int k = 0; k < 3; k++) {
        if (ui_button(app->font, labels[k], &app->mouse, 0, cx, by + 6 * s, w[k], 40 * s)) hit = k;
        cx += w[k] + 6 * s;
    }
    if (hit >= 0) app->mouse.clicked = 0;
    if (hit == 0) {
        (void)ui_chat_copy_selection(app);
        chat_sel_drop(app);
    } else if (hit == 1) {
        chat_sel_end lo = sel.anchor, hi = sel.caret;
        if (before(hi, lo)) std::swap(lo, hi);
        lo.atom = 0;
        hi.atom = atoms_at(app, hi.index);
        sel.anchor = lo;
        sel.caret = hi;
    } else if (hit == 2) {
        chat_sel_end lo = sel.anchor;
        if (before(sel.caret, lo)) lo = sel.caret;
        chat_action_bar &bar = app->chat.bar;
        if (msg_of_worker(app, lo.index, &bar.msg) == 0 && same_msg(lo, &bar.msg)) {
            bar.open = 1;
            app->chat.chat_overlay = 1;
            bar.own = chat_is_own(app, &bar.msg);
            bar.anchor_y = sel.start_y;
            bar.scroll_at = app->chat.chat_scroll;
        }
        chat_sel_drop(app);
    }
    if (hit >= 0) app->redraw = 1;
}

}  // namespace

void chat_sel_overlay(quorvane_app *app, float x, float width, float list_top, float list_bot) {
    if (!app) return;
    overlay(app, x, width, list_top, list_bot);
    // a click that nothing took drops the selection
    if (app->chat.sel.active && app->mouse.clicked) chat_sel_drop(app);
}

int ui_chat_copy_selection(quorvane_app *app) {
    if (!app || !app->chat.sel.active || !app->conv_open) return 0;
    chat_selection &sel = app->chat.sel;
    if (std::memcmp(sel.conv, app->conv_id, 16) || !resolve(app, &sel.anchor) || !resolve(app, &sel.caret)) {
        chat_sel_drop(app);
        return 0;
    }
    char *buf = static_cast<char *>(std::malloc(QV_CHAT_COPY_MAX));
    if (!buf) return 0;
    ui_md_fonts f;
    chat_md_fonts(app, &f);
    const size_t n = chat_sel_copy_walk(&f, &sel.anchor, &sel.caret, msg_of_worker, app, buf, QV_CHAT_COPY_MAX, chat_emoji(app));
    int done = 0;
    if (n) {
        done = ui_clip_write_display(app->display, buf);
        chat_toast(app, done ? "Copied" : "Could not copy: no clipboard.", 1.5);
    }
    quorvane_cleanse(buf, QV_CHAT_COPY_MAX);
    std::free(buf);
    return done;
}
