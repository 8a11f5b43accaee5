// The chat view's input, as its row in the screen table hands it over: the
// keys (the delete dialogs, the picker's search field, the composer), what a
// press on the view drags (the message list, the picker's grid, a wide
// table sideways, a message pulled to the side), the wheel, the long press
// on a message or on the composer, and its ticks.
#include "app.h"
#include "ui_chat.h"

#include "client_msgact.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "ui_palette.h"
#include "ui_chat_tables.h"
#include "ui_chat_voice.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double TYPING_NOTICE_GAP = 3.0;  // seconds between typing notices
constexpr float SWIPE_RETURN = 500.0f;     // x scale pixels per second a let-go swipe returns
constexpr double SWIPE_STEP_MAX = 0.05;    // seconds one frame springs back for: a stalled frame does not jump

bool in_band(const quorvane_app *app, int y) {
    const quorvane_chat &c = app->chat;
    return c.chat_band_bot > c.chat_band_top && y >= c.chat_band_top && y < c.chat_band_bot;
}

// The composer while it has the focus, and the point within it.
bool on_composer(const quorvane_app *app, int x, int y) {
    const quorvane_chat &c = app->chat;
    return c.composer.focused && ui_hit(x, y, c.comp_x, c.comp_y, c.comp_w, c.comp_h);
}

// The clipboard's text into the composer as it pastes; 1 when there was one.
int paste_clipboard(quorvane_app *app) {
    char *clip = ui_clip_read_display(app->display, 0);
    if (!clip) return 0;
    chat_composer_paste(app, clip);
    ui_clip_free(clip);
    app->redraw = 1;
    return 1;
}

void composer_key(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    if (chat_shortcode_key(app, ev->keyboard.keycode, ev->keyboard.modifiers)) return;
    ui_composer *c = &app->chat.composer;
    c->focused = 1;
    const int key = ev->keyboard.keycode;
    const unsigned mods = ev->keyboard.modifiers;
    const bool ctrl = mods & ALLEGRO_KEYMOD_CTRL, shift = mods & ALLEGRO_KEYMOD_SHIFT;
    if (key == ALLEGRO_KEY_ENTER || key == ALLEGRO_KEY_PAD_ENTER) {
        if (shift) {
            chat_composer_type(app, '\n');
        } else {
            ui_chat_send(app);
            return;
        }
    } else if (ctrl && key == ALLEGRO_KEY_X) {
        ui_composer_cut(c, ui_clip_write_display, app->display);
    } else if (ctrl && key == ALLEGRO_KEY_C) {
        if (!ui_chat_copy_selection(app)) ui_composer_copy(c, ui_clip_write_display, app->display);
    } else if (ctrl && key == ALLEGRO_KEY_V) {
        (void)paste_clipboard(app);
    } else if (ctrl && key == ALLEGRO_KEY_A) {
        ui_composer_select_all(c);
    } else if (key == ALLEGRO_KEY_LEFT || key == ALLEGRO_KEY_RIGHT || key == ALLEGRO_KEY_UP ||
               key == ALLEGRO_KEY_DOWN || key == ALLEGRO_KEY_HOME || key == ALLEGRO_KEY_END) {
        int move = key == ALLEGRO_KEY_LEFT    ? (ctrl ? UI_MOVE_WORD_LEFT : UI_MOVE_LEFT)
                   : key == ALLEGRO_KEY_RIGHT ? (ctrl ? UI_MOVE_WORD_RIGHT : UI_MOVE_RIGHT)
                   : key == ALLEGRO_KEY_UP    ? UI_MOVE_UP
                   : key == ALLEGRO_KEY_DOWN  ? UI_MOVE_DOWN
                   : key == ALLEGRO_KEY_HOME  ? UI_MOVE_HOME
                                              : UI_MOVE_END;
        ui_composer_move(c, move, shift);
    } else if (key == ALLEGRO_KEY_BACKSPACE) {
        ui_composer_backspace(c);
    } else if (key == ALLEGRO_KEY_DELETE) {
        ui_composer_delete(c);
    } else if (key == ALLEGRO_KEY_TAB && !ctrl && !shift) {
        if (!chat_mention_tab(app)) return;
    } else if (ev->keyboard.unichar > 31 && !ctrl) {
        chat_composer_type(app, static_cast<uint32_t>(ev->keyboard.unichar));
    } else {
        return;
    }
    const double t = ev->any.timestamp;
    if (app->worker && app->conv_open && !ui_composer_empty(c) && t - app->chat.last_typing > TYPING_NOTICE_GAP) {
        (void)quorvane_worker_send_typing(app->worker, app->conv_id);
        app->chat.last_typing = t;
    }
}

}  // namespace

/* ---- what a drag moves ---- */

const quorvane_drag_target chat_list_drag = {
    .offset = [](const quorvane_app *app) { return app->chat.chat_scroll; },
    .set_offset =
        [](quorvane_app *app, float v) {
            app->chat.chat_scroll = std::clamp(v, 0.0f, std::max(0.0f, app->chat.chat_scroll_max));
        },
    .from_bottom = true,
    .over_toolkit = false,
};

const quorvane_drag_target chat_picker_drag = {
    .offset = [](const quorvane_app *app) { return app->chat.picker.scroll; },
    .set_offset =
        [](quorvane_app *app, float v) {
            // the picker's own scroll bar, once grabbed, has the pointer
            if (!app->chat.picker.dragging) ui_emoji_picker_set_scroll(&app->chat.picker, v);
        },
    .from_bottom = false,
    .over_toolkit = false,
};

/* ---- keys ---- */

int chat_key(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode;
    if (chat_dialog_key(app, key)) return 1;
    if (key == ALLEGRO_KEY_ESCAPE) return 0;  // the shell's closing order
    // the open picker's search field takes the keys while it has the focus;
    // a pop-up with the keyboard leaves them to nothing else
    const quorvane_chat &c = app->chat;
    if (!c.chat_popup[0] && !c.chat_popup[1] && !chat_picker_key(app, key, ev->keyboard.unichar, ev->keyboard.modifiers))
        composer_key(app, ev);
    return 1;
}

/* ---- pointer ---- */

void chat_pointer_down(quorvane_app *app, int x, int y, double t) {
    quorvane_chat &c = app->chat;
    if (chat_picker_hit(app, x, y)) app->drag_to = &chat_picker_drag;
    else if (in_band(app, y)) app->drag_to = &chat_list_drag;
    // a reply a swipe asked for that no frame took yet is taken now: this
    // press moves the point the next one is found at
    chat_swipe_commit(app);
    c.swipe.found = 0;
    quorvane_cleanse(&c.swipe.msg, sizeof c.swipe.msg);
    c.swipe.press_y = y;
    c.swipe.dist = 0;
    c.swipe.swiping = 0;
    c.sel_press = 0;
    if (!c.chat_popup[0] && !c.chat_popup[1] && app->drag_to == &chat_list_drag) {
        c.sel_press = 1;
        // a press on message text selects it rather than scrolling the list
        if (chat_sel_press(app, x, y, app_count_click(app, x, y, t))) app->drag_to = nullptr;
    }
    // a press on a wide table's bar drags its thumb alone; one on its body
    // drags it sideways unless the text selection took the press
    const bool selecting = c.sel_press && !app->drag_to;
    const int mode = quorvane_app_table_press(app, x, y);
    if (mode == 2) {
        quorvane_drag_cancel(&app->drag);
        app->drag_to = nullptr;
        app->lp_armed = 0;
        c.sel_press = 0;
        c.sel.press_pending = 0;
    } else if (mode == 1 && selecting) {
        app->tables.mode = 0;
    }
}

void chat_pointer_move(quorvane_app *app, int x, int y, int scrolled) {
    quorvane_chat &c = app->chat;
    if (!app->mouse.held) return;
    if (app->tables.mode == 2) chat_table_drag_move(app, x);
    if (app->drag_to && !scrolled && app->drag.horizontal) {
        if (app->tables.mode == 1) {
            chat_table_drag_move(app, x);
        } else if (app->drag_to == &chat_list_drag) {
            const float most = std::max(QV_CHAT_SWIPE_MIN * app->scale + 8, app->disp_w * 0.25f);
            c.swipe.dist = std::clamp(app->drag.dx, 0.0f, most);
            c.swipe.swiping = 1;
        }
    }
    if (c.composer_pressed) ui_composer_drag(&c.composer, static_cast<float>(x), static_cast<float>(y));
}

int chat_pointer_up(quorvane_app *app, int x, int y) {
    quorvane_chat &c = app->chat;
    // whether or not a frame has yet taken the press as a drag
    c.sel.released = 1;
    c.sel.release_x = x;
    c.sel.release_y = y;
    const bool table = app->tables.mode != 0;
    if (table || app->drag.horizontal) {
        // A message pulled far enough is replied to. The row under the press
        // is found by a frame, which may not have come yet (press, moves and
        // release in one batch of events): the next one finds it if need be,
        // and replies.
        if (c.swipe.swiping && !table && c.swipe.dist >= QV_CHAT_SWIPE_MIN * app->scale) c.swipe.commit = 1;
        app->tables.mode = 0;
        c.swipe.swiping = 0;
    }
    if (c.composer_pressed) ui_composer_release(&c.composer);
    c.composer_pressed = 0;
    c.sel_press = 0;
    return table;
}

void chat_wheel(quorvane_app *app, int x, int y, int dz, int sideways) {
    // a sideways wheel moves a wide table under the pointer first
    if (sideways && quorvane_app_table_wheel(app, x, y, static_cast<float>(sideways) * QV_TABLE_WHEEL_STEP)) return;
    if (!dz) return;
    if (app->chat.picker_open) chat_picker_wheel(app, dz);
    else chat_list_drag.set_offset(app, app->chat.chat_scroll + static_cast<float>(dz) * QV_WHEEL_STEP);
}

int chat_hold(quorvane_app *app, int x, int y, int on_field, int while_held) {
    const quorvane_chat &c = app->chat;
    const int on_message = !c.chat_popup[0] && !c.chat_popup[1] && in_band(app, y) && !quorvane_overlays_hit(&c.overlays, x, y);
    // on a message's text (the rectangles the last frame drew it in) the
    // press selects the word under it; elsewhere on the message it opens
    // the message's menu
    const int on_text = on_message && quorvane_overlays_hit(&c.sel.text_areas, x, y);
    if (on_composer(app, x, y)) on_field = 1;
    const int route = quorvane_longpress_route(on_field, on_message, on_text);
    if (while_held && !quorvane_longpress_on_hold(route)) return 0;
    if (route == QV_LONGPRESS_PASTE) return c.composer.focused && app->display ? paste_clipboard(app) : app_paste_into_focus(app);
    if (route != QV_LONGPRESS_MENU && route != QV_LONGPRESS_SELECT) return 0;
    // the view opens the menu at the point on its next frame
    app->chat.chat_menu = route;
    app->chat.chat_menu_x = x;
    app->chat.chat_menu_y = y;
    app->redraw = 1;
    return 1;
}

/* ---- ticks ---- */

void chat_poll(quorvane_app *app) {
    chat_voice_step(app);
    chat_draft_autosave(app);
    ui_chat_dm_wait_tick(app);
}

void chat_tick(quorvane_app *app) {
    ui_chat_tick(app);
    chat_sel_tick(app);
}

int chat_moving(const quorvane_app *app) { return app->chat.swipe.dist > 0 && !app->chat.swipe.swiping; }

/* ---- swipe to reply ---- */

void chat_swipe_frame(quorvane_app *app) {
    auto &sw = app->chat.swipe;
    const double now = n_gui_get_time();
    if (!sw.swiping && sw.dist > 0 && sw.at > 0) {
        const double dt = std::clamp(now - sw.at, 0.0, SWIPE_STEP_MAX);
        sw.dist = std::max(0.0f, sw.dist - static_cast<float>(SWIPE_RETURN * app->scale * dt));
    }
    sw.at = now;
    // back in its place: the copy of the message goes
    if (sw.found && !sw.swiping && !sw.commit && sw.dist <= 0) {
        sw.found = 0;
        quorvane_cleanse(&sw.msg, sizeof sw.msg);
    }
}

namespace {

// A message a reply can name: not a system line, not a deleted one.
bool pullable(const quorvane_ms_msgrec *msg) { return msg->type != QV_MSG_SYSTEM && msg->type != QV_MSG_DELETE; }

}  // namespace

void chat_swipe_reset(quorvane_app *app) {
    auto &sw = app->chat.swipe;
    sw.found = sw.swiping = sw.commit = 0;
    sw.dist = 0;
    quorvane_cleanse(&sw.msg, sizeof sw.msg);
}

float chat_swipe_row(quorvane_app *app, const quorvane_ms_msgrec *msg, float row_top, float row_h) {
    auto &sw = app->chat.swipe;
    // what the press pulls: the message under it, unless it is a system line or a deleted one
    if (!sw.found && (sw.swiping || sw.commit) && pullable(msg) && sw.press_y >= row_top && sw.press_y < row_top + row_h) {
        sw.found = 1;
        sw.msg = *msg;
        sw.own = chat_is_own(app, msg);
    }
    // the copy names the row, wherever older rows that came put it; one its
    // author deleted meanwhile stays in its place
    if (!sw.found || sw.dist <= 0.5f || msg->msg_id != sw.msg.msg_id || std::memcmp(msg->author, sw.msg.author, 16) ||
        std::memcmp(msg->conv_id, sw.msg.conv_id, 16) || !pullable(msg))
        return 0;
    // "↩" in the room the row leaves, fading in, in the accent once far enough to reply
    const float s = app->scale, L = ui_line_h(app->font), most = QV_CHAT_SWIPE_MIN * s;
    const bool far = sw.dist >= most;
    const uint8_t *c = ui_col(far ? UI_COL_ACCENT : UI_COL_MUTED);
    const float k = far ? 1.0f : std::min(1.0f, sw.dist / most);
    // premultiplied, as everything is blended: the whole colour scales
    const ALLEGRO_COLOR col = al_map_rgba_f(c[0] / 255.0f * k, c[1] / 255.0f * k, c[2] / 255.0f * k, k);
    static const char arrow[] = "↩";
    const float ax = sw.dist * 0.5f + 16 * s, ay = row_top + (row_h - L) / 2;
    ui_text_n(app->font, col, ax, ay, 0, arrow, sizeof arrow - 1);
    ui_mark(far ? "swipe: reply" : "swipe", ax, ay, _text_w(app->font, arrow), L);
    return sw.dist;
}

void chat_swipe_commit(quorvane_app *app) {
    auto &sw = app->chat.swipe;
    if (!sw.commit) return;
    sw.commit = 0;
    // the reply goes to the conversation the message is of, if it is still
    // the open one, and names the message as the store holds it now: one
    // deleted while it was pulled is replied to no more (the copy the pull
    // took still held the words deleted for everyone), an edit's are quoted
    if (!sw.found || !app->conv_open || !app->worker || std::memcmp(sw.msg.conv_id, app->conv_id, 16)) return;
    quorvane_ms_msgrec now{};
    if (quorvane_worker_msg_by(app->worker, app->conv_id, sw.msg.author, sw.msg.msg_id, &now) == 0 && pullable(&now))
        msg_act_reply(app, &now, sw.own);
    quorvane_cleanse(&now, sizeof now);
}
