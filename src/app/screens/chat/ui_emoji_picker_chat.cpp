// The emoji picker in the chat view: the panel above the composer row that
// the composer's emoji button, a bubble's "+" and the action bar's "React"
// open. The chat's flags (`picker_open`, `chat_react_mode`) are what
// the rest of the program sets and reads; the picker's own record follows
// them once a frame, after the composer row, and hands its state back. What
// it picks goes to the composer, to the worker as our reaction on the chosen
// message, or to the worker as a sticker.
#include "app.h"
#include "ui_chat.h"

#include "n_gui_keys.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "ui_composer.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t PASTE_MAX = 4095;  // bytes of the clipboard a paste reads

int react(void *user, const ui_emoji_react_target *t, const char *code) {
    auto *app = static_cast<quorvane_app *>(user);
    const int r = app->worker ? quorvane_worker_react(app->worker, t->conv_id, t->author, t->has_origin ? t->origin : nullptr,
                                                      t->value, code, 1)
                              : -1;
    if (r != 0) set_status(app, QV_ST_ERROR, "Not connected.");
    app->redraw = 1;
    return r;
}

int send_sticker(void *user, const char *code) {
    auto *app = static_cast<quorvane_app *>(user);
    const int r = app->worker ? quorvane_worker_send_sticker(app->worker, app->conv_id, code,
                                                             quorvane_worker_sticker_version(app->worker))
                              : -1;
    if (r != 0) set_status(app, QV_ST_ERROR, "Not connected.");
    app->redraw = 1;
    return r;
}

ui_emoji_picker_host host_of(quorvane_app *app, ui_mouse *mouse) {
    ui_emoji_picker_host h{};
    h.scale = app->scale;
    h.font = app->font;
    h.mouse = mouse;
    h.time = n_gui_get_time();
    h.composer = &app->chat.composer;
    h.composer_focused = &app->chat.composer.focused;
    h.emoji_cache = app->emoji_cache;
    h.second_cache = app->noto_cache;
    h.sticker_cache = app->sticker_cache;
    h.emoji_renderer = app->emoji_r;
    h.sticker_renderer = app->sticker_r;
    h.pack_order = app->emoji_style == 1 ? 1 : 0;  // the style that prefers the second set lists it first
    h.conv_open = app->conv_open;
    h.user = app;
    h.react = react;
    h.send_sticker = send_sticker;
    h.composer_full = [](void *user) { chat_composer_full(static_cast<quorvane_app *>(user)); };
    return h;
}

// What fits goes in, and a cut is said as the composer says one.
void paste_into(quorvane_app *app, ui_textfield *f) {
    // through the clipboard service, as every other paste of the program
    char *clip = app->display ? _ngui_clip_get(app->display, 0) : nullptr;
    if (!clip) return;
    const size_t whole = std::strlen(clip), len = n_gui_utf8_cut(clip, whole, PASTE_MAX), before = std::strlen(ui_textfield_text(f));
    bool cut = len < whole;
    size_t pos = 0;
    uint32_t cp = 0;
    int r;
    while ((r = ui_utf8_next(clip, len, &pos, &cp)) >= 0)
        if (r == 1 && cp > 31 && !ui_textfield_insert(f, cp)) cut = true;
    quorvane_cleanse(clip, whole);
    std::free(clip);
    const size_t taken = std::strlen(ui_textfield_text(f)) - before;
    app_paste_said(app, !cut ? N_GUI_PASTE_WHOLE : taken ? N_GUI_PASTE_CUT : N_GUI_PASTE_REFUSED, taken, whole, UI_TEXTFIELD_MAX,
                   "the search field");
}

}  // namespace

quorvane_overlay_rect chat_picker_place(float x0, float W, float list_top, float comp_top, float L, float s, float want_h) {
    const float h = std::max(0.0f, std::min(want_h, comp_top - L - 4 * s - list_top));
    return {x0, std::max(list_top, comp_top - L - h - 4 * s), 0.72f * W, h};
}

int chat_picker_hit(const quorvane_app *app, int x, int y) {
    if (!app || !app->chat.picker_open || !app->chat.picker.open) return 0;
    const quorvane_overlay_rect &b = app->chat.picker_box;
    return b.w > 0 && b.h > 0 && ui_hit(x, y, b.x, b.y, b.w, b.h) ? 1 : 0;
}

void chat_picker_draw(quorvane_app *app, const chat_composer_geom *cg, float list_top, const ui_mouse *frame_start) {
    if (!app || !cg || !app->font) return;
    ui_emoji_picker &p = app->chat.picker;
    const bool asked = app->chat.picker_asked != 0;
    app->chat.picker_asked = 0;
    const bool dialog = app->chat.del_msg_open || app->chat.del_conv_open;
    ui_mouse none{-100000, -100000, 0, 0, 0, 0};
    ui_emoji_picker_host h = host_of(app, dialog ? &none : &app->mouse);
    const bool was_open = p.open != 0;
    if (!app->chat.picker_open || !app->conv_open) {
        ui_emoji_picker_close(&p, &h);
        app->chat.picker_open = app->chat.chat_react_mode = 0;
        p.reacting = 0;
        return;
    }
    if (!p.open) ui_emoji_picker_toggle(&p, &h);
    p.reacting = app->chat.chat_react_mode ? 1 : 0;
    // the composer took the focus back (a click into it): typing goes there
    if (app->chat.composer.focused) p.search_focus = 0;

    const float s = app->scale, L = ui_line_h(app->font);
    const float W = app->disp_w - 32 * s;
    quorvane_overlay_rect box = chat_picker_place(16 * s, W, list_top, cg->top, L, s, ui_emoji_picker_height(&p, s));
    // open, the panel keeps its top: a composer that grows a line as picks
    // go into it takes the room from the panel's bottom, and the next cell
    // stays under the pointer
    if (was_open && app->chat.picker_box.h > 0 && box.y < app->chat.picker_box.y) {
        const float bottom = box.y + box.h;
        box.y = std::min(app->chat.picker_box.y, bottom);
        box.h = bottom - box.y;
    }
    const ui_mouse *start = dialog ? &none : frame_start;
    const bool click_in = start && start->clicked && ui_hit(start->x, start->y, box.x, box.y, box.w, box.h);
    if (box.h > 0) {
        ui_emoji_picker_draw(&p, &h, box.x, box.y, box.w, box.h);
        quorvane_overlays_note(&app->chat.overlays, box.x, box.y, box.w, box.h);
    }
    app->chat.picker_box = box;
    if (click_in) app->mouse.clicked = 0;  // the panel's own, whatever in it took it
    // a click elsewhere above the composer row closes it, unless that click
    // was a "+" or "React" that aimed it at another message; the composer row
    // is left alone, where typing and the emoji button go on beside it
    if (was_open && p.open && start && start->clicked && !click_in && !asked && start->y < cg->top - L)
        ui_emoji_picker_close(&p, &h);
    app->chat.picker_open = p.open;
    app->chat.chat_react_mode = p.reacting;
}

int chat_picker_key(quorvane_app *app, int keycode, int unichar, unsigned modifiers) {
    if (!app || !app->chat.picker_open || !app->chat.picker.open || !app->chat.picker.search_focus) return 0;
    ui_textfield *f = &app->chat.picker.search;
    const uint64_t before = chat_text_hash(ui_textfield_text(f));
    if (modifiers & ALLEGRO_KEYMOD_CTRL) {
        if (keycode == ALLEGRO_KEY_V) {
            paste_into(app, f);
        } else if (keycode == ALLEGRO_KEY_C || keycode == ALLEGRO_KEY_X) {
            // the text goes only once the clipboard holds the whole of it
            const int copied = ui_textfield_text(f)[0] && ui_clip_write_display(app->display, ui_textfield_text(f));
            if (keycode == ALLEGRO_KEY_X && copied) ui_textfield_clear(f);
        } else if (keycode == ALLEGRO_KEY_LEFT || keycode == ALLEGRO_KEY_RIGHT) {
            const size_t len = static_cast<size_t>(f->length), at = static_cast<size_t>(f->caret);
            f->caret = static_cast<int32_t>(keycode == ALLEGRO_KEY_LEFT ? n_gui_word_left(f->text, len, at)
                                                                        : n_gui_word_right(f->text, len, at));
        }
    } else if (keycode == ALLEGRO_KEY_BACKSPACE) {
        ui_textfield_backspace(f);
    } else if (keycode == ALLEGRO_KEY_HOME) {
        ui_textfield_home(f);
    } else if (keycode == ALLEGRO_KEY_END) {
        ui_textfield_end(f);
    } else if (keycode == ALLEGRO_KEY_LEFT) {
        ui_textfield_caret_left(f);
    } else if (keycode == ALLEGRO_KEY_RIGHT) {
        ui_textfield_caret_right(f);
    } else if (unichar > 31) {
        (void)ui_textfield_insert(f, static_cast<uint32_t>(unichar));
    }
    // a new search shows its matches from the top
    if (chat_text_hash(ui_textfield_text(f)) != before) ui_emoji_picker_set_scroll(&app->chat.picker, 0);
    app->redraw = 1;
    return 1;
}

void chat_picker_wheel(quorvane_app *app, int notches) {
    if (!app || !app->chat.picker.open) return;
    ui_emoji_picker &p = app->chat.picker;
    ui_emoji_picker_set_scroll(&p, p.scroll - static_cast<float>(notches) * UI_PICKER_WHEEL_STEP);
    app->redraw = 1;
}

namespace {

bool recents_path(const quorvane_app *app, char *out, size_t cap) {
    if (!app->account_dir[0]) return false;
    const int n = std::snprintf(out, cap, "%s/emoji-recents", app->account_dir);
    return n > 0 && static_cast<size_t>(n) < cap;
}

}  // namespace

void chat_recents_load(quorvane_app *app) {
    char path[sizeof app->account_dir + 16];
    if (!app || !recents_path(app, path, sizeof path)) return;
    (void)ui_emoji_recents_load(&app->chat.picker, path);
}

void chat_recents_save(quorvane_app *app) {
    char path[sizeof app->account_dir + 16];
    if (!app || !app->chat.picker.recents_dirty || !recents_path(app, path, sizeof path)) return;
    // a folder that cannot take them costs the picks of this run, nothing else
    if (ui_emoji_recents_save(&app->chat.picker, path) != 0) n_log(LOG_WARNING, "could not keep the emoji picker's recents");
}
