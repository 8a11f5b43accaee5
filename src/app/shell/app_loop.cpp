// The main loop: one event at a time, routed to the toolkit and to the
// current screen through its row (its keys, its pointer and what a drag on
// it moves, its long press, its ticks), around the gesture record every
// screen shares; a frame only when something changed and the queue holds
// nothing but ticks. Every time the input logic compares is the event's own
// time stamp, so a recorded event sequence replays exactly.
#include "app.h"

#include "client_deliver.h"
#include "n_gui_input.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "ui_emoji.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <utility>

/* ---- gestures ---- */

int app_count_click(quorvane_app *app, int x, int y, double t) {
    if (!app) return 0;
    bool near = app->last_click_time >= 0 && t - app->last_click_time <= QV_CLICK_GAP &&
                std::abs(x - app->last_click_x) <= QV_CLICK_SLOP && std::abs(y - app->last_click_y) <= QV_CLICK_SLOP;
    app->click_count = near ? std::min(app->click_count + 1, QV_CLICK_COUNT_MAX) : 1;
    app->last_click_time = t;
    app->last_click_x = x;
    app->last_click_y = y;
    return app->click_count;
}

// The current screen's list (`app->cur_list`, which the list screens share):
// what a press on its band drags where the screen names nothing itself.
static const quorvane_drag_target list_drag = {
    .offset = [](const quorvane_app *app) { return app->cur_list.scroll; },
    .set_offset = [](quorvane_app *app, float v) { app->cur_list.scroll = std::clamp(v, 0.0f, std::max(0.0f, app->cur_list_max)); },
    .from_bottom = false,
    .over_toolkit = false,
};

// The drag target's offset moved to V, which is ignored unless finite.
static void drag_set_offset(quorvane_app *app, float v) {
    if (app->drag_to && std::isfinite(v)) app->drag_to->set_offset(app, v);
}

// The focused area takes a username (the list's "New chat" field, the
// sign-in form's), as its screen says.
static bool name_field_focused(const quorvane_app *app) {
    const auto field = screen_row(app->screen).name_field;
    if (!app->gui || !field) return false;
    const int id = n_gui_get_focus(app->gui);
    return id >= 0 && id == field(app);
}

// A paste of the CLIPBOARD (or, SELECTION 1, of PRIMARY) into a field that
// takes a username, refused when a line break stands inside the pasted name:
// the toolkit's one-line area drops it, and "bob" and "carol" on two lines
// would run together into the account "bobcarol". True when refused.
static bool name_paste_refused(quorvane_app *app, int selection) {
    if (!app->display || !name_field_focused(app)) return false;
    char *clip = ui_clip_read_display(app->display, selection);
    const bool refused = clip && app_name_has_break(clip);
    ui_clip_free(clip);
    if (refused) {
        set_status(app, QV_ST_ERROR, QV_NAME_BREAK);
        app->redraw = 1;
    }
    return refused;
}

// The two paste warnings, the composer's and a field's, begin so: a later
// paste that goes in whole takes either away, and nothing else.
constexpr char PASTE_NONE[] = "Nothing was pasted: ", PASTE_CUT[] = "Pasted the first ";

void app_paste_said(quorvane_app *app, int result, size_t taken, size_t offered, size_t holds, const char *what) {
    // WHAT names the place for the sentence: "a message", "this field"
    if (!app) return;
    char text[QV_STATUS_MAX + 1];
    if (result == N_GUI_PASTE_REFUSED) {
        std::snprintf(text, sizeof text, "%sit does not fit in %s (%zu bytes).", PASTE_NONE, what, holds);
    } else if (result == N_GUI_PASTE_CUT) {
        std::snprintf(text, sizeof text, "%s%zu of %zu bytes: %s holds %zu bytes.", PASTE_CUT, taken, offered, what, holds);
    } else {
        if (app->status_kind == QV_ST_WARNING &&
            (!std::strncmp(app->status, PASTE_NONE, sizeof PASTE_NONE - 1) || !std::strncmp(app->status, PASTE_CUT, sizeof PASTE_CUT - 1)))
            set_status(app, QV_ST_PROGRESS, "");
        return;
    }
    set_status(app, QV_ST_WARNING, text);
}

// The focused toolkit text area, or none.
static N_GUI_TEXTAREA_DATA *focused_area(quorvane_app *app, int *id) {
    *id = app->gui ? n_gui_get_focus(app->gui) : -1;
    N_GUI_WIDGET *w = *id >= 0 ? n_gui_get_widget(app->gui, *id) : nullptr;
    return w && w->kind == N_GUI_TYPE_TEXTAREA ? static_cast<N_GUI_TEXTAREA_DATA *>(w->data) : nullptr;
}

// What the toolkit did with a paste into the area ID that had made PASTES
// before it, told on the status line.
static void area_paste_said(quorvane_app *app, int id, unsigned pastes, size_t offered) {
    N_GUI_WIDGET *w = id >= 0 && app->gui ? n_gui_get_widget(app->gui, id) : nullptr;
    auto *td = w && w->kind == N_GUI_TYPE_TEXTAREA ? static_cast<N_GUI_TEXTAREA_DATA *>(w->data) : nullptr;
    if (!td || td->pastes == pastes) return;
    app_paste_said(app, td->paste_result, td->paste_taken, offered, td->max_length, "this field");
}

int app_paste_into_focus(quorvane_app *app) {
    if (!app) return 0;
    if (name_paste_refused(app, 0)) return 1;
    if (!app->display || !app->gui || !gui_screen(app->screen)) return 0;
    int id = -1;
    N_GUI_TEXTAREA_DATA *td = focused_area(app, &id);
    if (!td) return 0;
    char *clip = ui_clip_read_display(app->display, 0);
    if (!clip) return 0;
    const unsigned pastes = td->pastes;
    _textarea_paste_clip(n_gui_get_widget(app->gui, id), td, clip);
    area_paste_said(app, id, pastes, std::strlen(clip));
    ui_clip_free(clip);
    app->redraw = 1;
    return 1;
}

// What a long press at the last pointer position does; 1 when it acted.
// The screen under it decides, told whether a focused toolkit text area
// lies there; without a say of its own, such a field is pasted into once
// the press is let go.
static int longpress_act(quorvane_app *app, int while_held) {
    const int x = app->mouse.x, y = app->mouse.y;
    int on_field = 0;
    if (app->gui && gui_screen(app->screen)) {
        int id = n_gui_get_focus(app->gui);
        N_GUI_WIDGET *w = n_gui_get_widget(app->gui, id);
        float fx, fy, fw, fh;
        if (w && w->kind == N_GUI_TYPE_TEXTAREA && n_gui_widget_screen_rect(app->gui, id, &fx, &fy, &fw, &fh))
            on_field = ui_hit(x, y, fx, fy, fw, fh);
    }
    if (const auto hold = screen_row(app->screen).hold) return hold(app, x, y, on_field, while_held);
    return on_field && !while_held ? app_paste_into_focus(app) : 0;
}

/* ---- closing what is open ---- */

// What a screen left open closes, whatever the screen is now (the chat's
// pop-ups and selection, wherever they were left): true when something did.
static bool close_left_open(quorvane_app *app) {
    for (const quorvane_screen_row &r : screen_rows())
        if (r.close && r.close(app)) return true;
    return false;
}

// The Back key first takes the screen's own step (the chat closes its
// picker); then what any screen left open closes (the chat's picker, for
// Escape, its pop-ups and selection, wherever they were left); then the
// screen's way back.
static void close_order(quorvane_app *app, bool with_back) {
    const quorvane_screen_row &row = screen_row(app->screen);
    if (!(with_back && row.back && row.back(app)) && !close_left_open(app)) on_escape(app);
    app->redraw = 1;
}

/* ---- keys ---- */

static void submit_current(quorvane_app *app) {
    if (const auto submit = screen_row(app->screen).submit) submit(app);
}

// Key characters; true when the toolkit should see the event too.
static bool key_char(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode;
    app->redraw = 1;
    if (key == ALLEGRO_KEY_BACK) return true;
    const quorvane_screen_row &row = screen_row(app->screen);
    if (row.key && row.key(app, ev)) return false;
    if (key == ALLEGRO_KEY_ESCAPE) {
        close_order(app, false);
        return false;
    }
    if (!(row.flags & QV_SF_TOOLKIT)) return false;
    if (key == ALLEGRO_KEY_ENTER || key == ALLEGRO_KEY_PAD_ENTER) {
        submit_current(app);
        return false;
    }
    return !(key == ALLEGRO_KEY_V && (ev->keyboard.modifiers & ALLEGRO_KEYMOD_CTRL) && name_paste_refused(app, 0));
}

/* ---- pointer ---- */

static void pointer_at(quorvane_app *app, int x, int y) {
    // A click waiting for its frame is judged where it was made: the screens
    // hit-test it against the pointer as they draw, and a pointer moved on
    // before a slow frame came would take the click to wherever it went.
    if (app->mouse.clicked || app->mouse.right_clicked) {
        app->aside_x = x;
        app->aside_y = y;
        app->aside = 1;
    } else {
        app->mouse.x = x;
        app->mouse.y = y;
    }
}

// A pointer gone from the window hovers over nothing: the screens draw hover
// from the last position, so a message's action bar stayed up under a
// pointer that had moved to another window. A held button keeps it, since a
// drag goes on outside the window.
static void pointer_left(quorvane_app *app) {
    if (app->mouse.held) return;
    pointer_at(app, QV_POINTER_AWAY, QV_POINTER_AWAY);
}

static void mouse_axes(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    const int x = ev->mouse.x, y = ev->mouse.y;
    const double t = ev->any.timestamp;
    pointer_at(app, x, y);
    const quorvane_screen_row &row = screen_row(app->screen);
    // Shift with the wheel turns it sideways
    ALLEGRO_KEYBOARD_STATE ks{};
    if (al_is_keyboard_installed()) al_get_keyboard_state(&ks);
    const bool shift = al_is_keyboard_installed() && (al_key_down(&ks, ALLEGRO_KEY_LSHIFT) || al_key_down(&ks, ALLEGRO_KEY_RSHIFT));
    const int sideways = ev->mouse.dw ? ev->mouse.dw : (shift ? -ev->mouse.dz : 0);
    if (row.wheel)
        row.wheel(app, x, y, ev->mouse.dz, sideways);
    else if (ev->mouse.dz)
        list_drag.set_offset(app, app->cur_list.scroll - ev->mouse.dz * QV_WHEEL_STEP);
    if (app->lp_armed && (std::abs(x - app->press_x) > QV_LONGPRESS_SLOP || std::abs(y - app->press_y) > QV_LONGPRESS_SLOP))
        app->lp_armed = 0;
    int scrolled = 0;
    if (app->mouse.held && app->drag_to && quorvane_drag_move(&app->drag, x, y, t, QV_DRAG_SLOP)) {
        const float d = app->drag.offset;
        drag_set_offset(app, app->drag_to->from_bottom ? app->drag_start_offset + d : app->drag_start_offset - d);
        scrolled = 1;
    }
    if (row.pointer_move) row.pointer_move(app, x, y, scrolled);
    app->redraw = 1;
}

// The left button clicks and the right one right-clicks; the middle one
// pastes PRIMARY into the focused field (the toolkit's part) and any other
// is no click either: taken for a left click, it pressed the button under
// the pointer and, held on a message, opened its menu.
static bool clicking_button(const ALLEGRO_EVENT *ev) { return ev->mouse.button == 1 || ev->mouse.button == 2; }

static void button_down(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    const int x = ev->mouse.x, y = ev->mouse.y;
    const double t = ev->any.timestamp;
    if (!clicking_button(ev)) {
        pointer_at(app, x, y);
        app->redraw = 1;
        return;
    }
    app->mouse.x = x;
    app->mouse.y = y;
    app->aside = 0;
    app->mouse.held = 1;
    app->redraw = 1;
    if (ev->mouse.button == 2) {
        quorvane_drag_cancel(&app->drag);
        return;
    }
    app->lp_armed = 1;
    app->lp_fired = 0;
    app->press_time = t;
    app->press_x = x;
    app->press_y = y;
    app->drag_to = nullptr;
    quorvane_drag_press(&app->drag, x, y, t);
    if (const auto down = screen_row(app->screen).pointer_down) {
        down(app, x, y, t);
    } else {
        float top = 0, bot = 0;
        ui_list_last_band(&top, &bot);
        if (bot > top && y >= top && y < bot) app->drag_to = &list_drag;
    }
    app->drag_start_offset = app->drag_to ? app->drag_to->offset(app) : 0;
}

static void button_up(quorvane_app *app, ALLEGRO_EVENT *ev) {
    if (!clicking_button(ev)) return;  // nor does it end a hold of the left one
    app->mouse.held = 0;
    app->redraw = 1;
    if (ev->mouse.button == 2) {
        app->mouse.right_clicked = 1;
    } else {
        // whether or not a frame has yet taken the press as a drag: press,
        // moves and release may all come in one batch of events
        const auto up = screen_row(app->screen).pointer_up;
        const bool own = up && up(app, ev->mouse.x, ev->mouse.y);
        const bool dragged = app->drag.dragging;
        // a sideways drag (a swipe, a table moved) is no click either
        if (own || app->drag.horizontal) {
            quorvane_drag_release(&app->drag);
        } else if (!quorvane_drag_release(&app->drag)) {
            app->mouse.clicked = 1;
            // nothing took the press as a drag (it began where nothing scrolls), yet it was one
            app->click_dragged = std::abs(ev->mouse.x - app->press_x) >= QV_DRAG_SLOP ||
                                 std::abs(ev->mouse.y - app->press_y) >= QV_DRAG_SLOP;
        } else if (dragged && app->drag_to && app->drag_to->over_toolkit) {
            // the toolkit must not take the end of a drag for a click
            ev->mouse.x = ev->mouse.y = -100000;
        }
    }
    if (app->lp_fired) app->mouse.clicked = 0;
    if (app->lp_pending_release) {
        app->lp_pending_release = 0;
        longpress_act(app, 0);
    }
}

/* ---- timer and display ---- */

// The worker's status, read on every screen while a worker exists: a form
// reached after sign-in (password change, stale key) must still see a
// fatal status and let the user go back.
static void poll_worker(quorvane_app *app) {
    if (!app->worker) return;
    quorvane_worker_status st{};
    quorvane_worker_get(app->worker, &st);
    if (st.code == app->worker_code && !std::strcmp(st.text, app->worker_text)) return;
    app->redraw = 1;
    const int before = app->worker_code;
    app->worker_code = st.code;
    std::memcpy(app->worker_text, st.text, sizeof app->worker_text);
    app->worker_text[sizeof app->worker_text - 1] = '\0';
    if (app->worker_code == before) return;  // only the text moved
    switch (app->worker_code) {
    case QV_WS_CONNECTED:
        if (!app->signed_in) {
            app->signed_in = 1;
            std::memcpy(app->self_id, st.user_id, sizeof app->self_id);
            app->self_role = st.role;
            for (const quorvane_screen_row &r : screen_rows())
                if (r.signed_in) r.signed_in(app);
            app->screen = QV_SCR_ROSTER;
            app_repair_own_profile(app);
            app_apply_pending_name(app);
        }
        break;
    case QV_WS_AWAITING_APPROVAL: app->screen = QV_SCR_APPROVAL; break;
    case QV_WS_FAILED:
    case QV_WS_UNREACHABLE: {
        char text[sizeof app->worker_text];
        std::memcpy(text, app->worker_text, sizeof text);
        // the user may sign in as someone else next: the open chat and
        // what it held went with this worker's account
        app_release_account(app);
        app->screen = QV_SCR_LOGIN;
        set_status(app, QV_ST_ERROR, text);
        login_name_taken(app, text);
        break;
    }
    case QV_WS_SERVER_KEY_CHANGED:
        if (app->screen != QV_SCR_KEYCHANGED) set_status_held(app, QV_ST_WARNING, app->worker_text);
        app->screen = QV_SCR_KEYCHANGED;
        break;
    case QV_WS_PREAUTH_DONE: app_lookup_answer(app); break;
    case QV_WS_KEYFILE_DECISION: ui_keystale_open(app); break;
    default: break;
    }
}

const char *quorvane_app_conn_notice(const quorvane_app *app) {
    if (!app || (app->worker_code != QV_WS_CONNECTING && app->worker_code != QV_WS_RETRYING)) return nullptr;
    // the status comes from the worker's poll, which the idle loop does
    // anyway: the notice comes and goes with it and costs no wake-up
    return app->worker && quorvane_worker_offline(app->worker) ? "No network — waiting for one…" : "Reconnecting…";
}

void app_tick(quorvane_app *app, double t) {
    if (!app) return;
    // Idle is idle: a tick redraws only what moves on its own, and a caret
    // edge alone asks only for the caret's box.
    if (app->gui && n_gui_needs_redraw(app->gui)) {
        if (app->gui->dirty || t < app->gui->redraw_until) app->redraw = 1;
        else app->caret_due = 1;
    }
    const quorvane_screen_row &row = screen_row(app->screen);
    if (app->drag.velocity != 0 || (row.moving && row.moving(app)) || app->script.active || (row.busy && row.busy(app)))
        app->redraw = 1;
    if (app->lp_armed) {
        if (!app->mouse.held || app->drag.dragging || app->drag.horizontal) {
            app->lp_armed = 0;
        } else if (t - app->press_time >= QV_LONGPRESS_DELAY) {
            app->lp_armed = 0;
            if (longpress_act(app, 1)) {
                app->lp_fired = 1;
                quorvane_drag_cancel(&app->drag);
            } else {
                app->lp_pending_release = 1;
            }
            app->redraw = 1;
        }
    }
    app->now = t;
    quorvane_netwatch_step(&app->netwatch, app->worker);
    poll_worker(app);
    // the worker's news: each screen's poll takes the answers it awaits,
    // whatever the screen
    for (const quorvane_screen_row &r : screen_rows())
        if (r.poll) r.poll(app);
    app_threads_step(app);  // a finished dialog or preview is taken with or without a worker
    app_media_opener_step(app);  // so is the desktop opener's end
    app_conv_gone_step(app);
    app_script_step(app);
    app_sync_packs(app);
    // the ring holds 64: taken every tick, none is lost to a full one
    quorvane_notification note;
    while (app->worker && quorvane_worker_poll_notification(app->worker, &note) == 1) app->notifications++;
    quorvane_cleanse(&note, sizeof note);  // it carried a preview of the message
    // the polls may have changed the screen: the one current now ticks
    if (const auto tick = screen_row(app->screen).tick) tick(app);
    app_notice_step(app);
    if (app->relayout_pending) {
        app->relayout_pending = 0;
        relayout_gui(app);
        app->redraw = 1;
    }
}

static void take_display_size(quorvane_app *app) {
    if (!app->display) return;
    app->disp_w = al_get_display_width(app->display);
    app->disp_h = al_get_display_height(app->display);
    if (app->gui) n_gui_set_display_size(app->gui, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    apply_ui_scale(app);
    relayout_gui(app);
}

static void display_event(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    switch (ev->type) {
    case ALLEGRO_EVENT_DISPLAY_RESIZE:
        if (app->display) al_acknowledge_resize(app->display);
        take_display_size(app);
        break;
    case ALLEGRO_EVENT_DISPLAY_EXPOSE: break;  // what was covered is drawn again, whole
    case ALLEGRO_EVENT_DISPLAY_CLOSE: app->running = 0; break;
    case ALLEGRO_EVENT_DISPLAY_SWITCH_IN:
        if (!app->halted && app->timer && !al_get_timer_started(app->timer)) al_start_timer(app->timer);
        break;
    case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
        app->halted = 1;
        if (app->timer) al_stop_timer(app->timer);
        if (app->display) al_acknowledge_drawing_halt(app->display);
        save_session(app);
        for (const quorvane_screen_row &r : screen_rows())
            if (r.background) r.background(app);
        // the window went to the background: a good moment for an overdue backup
        if (app->worker) (void)quorvane_worker_backup_background(app->worker);
        break;
    case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING: {
        if (app->display) al_acknowledge_drawing_resume(app->display);
        app->halted = 0;
        ALLEGRO_EVENT e;
        while (app->queue && al_get_next_event(app->queue, &e))
            if (e.type == ALLEGRO_EVENT_DISPLAY_RESIZE && app->display) al_acknowledge_resize(app->display);
        if (app->display) al_set_target_backbuffer(app->display);
        app->mouse.clicked = app->mouse.right_clicked = app->mouse.held = 0;
        quorvane_drag_cancel(&app->drag);
        app->drag_to = nullptr;
        take_display_size(app);
        if (app->timer) al_start_timer(app->timer);
        // the atlases' textures went with the halt
        for (auto [r, c] : {std::pair{app->emoji_r, app->emoji_cache}, std::pair{app->noto_r, app->noto_cache},
                            std::pair{app->sticker_r, app->sticker_cache}})
            if (r) (void)ui_emoji_load(r, c);
        break;
    }
    default: break;
    }
    app->redraw = 1;
}

/* ---- dispatch ---- */

void app_dispatch_event(quorvane_app *app, const ALLEGRO_EVENT *event) {
    if (!app || !event) return;
    app_kit_use(app);
    ALLEGRO_EVENT ev = *event;  // a drag's end may be moved out of the toolkit's reach
    const int screen_before = app->screen;
    bool to_toolkit = gui_screen(app->screen);
    switch (ev.type) {
    case ALLEGRO_EVENT_KEY_DOWN:
        if (ev.keyboard.keycode == ALLEGRO_KEY_BACK) {
            const double t = ev.any.timestamp;
            if (app->back_key_time >= 0 && t - app->back_key_time < QV_BACK_KEY_GAP) break;
            app->back_key_time = t;
            close_order(app, true);
        }
        break;
    case ALLEGRO_EVENT_KEY_CHAR: to_toolkit = key_char(app, &ev) && gui_screen(app->screen); break;
    case ALLEGRO_EVENT_MOUSE_AXES: mouse_axes(app, &ev); break;
    case ALLEGRO_EVENT_MOUSE_LEAVE_DISPLAY: pointer_left(app); break;
    case ALLEGRO_EVENT_MOUSE_BUTTON_DOWN:
        button_down(app, &ev);
        if (ev.mouse.button == 3 && to_toolkit && name_paste_refused(app, 1)) to_toolkit = false;  // the toolkit pastes PRIMARY there
        break;
    case ALLEGRO_EVENT_MOUSE_BUTTON_UP: button_up(app, &ev); break;
    case ALLEGRO_EVENT_TIMER: app_tick(app, ev.any.timestamp); to_toolkit = false; break;
    case ALLEGRO_EVENT_DISPLAY_EXPOSE:
    case ALLEGRO_EVENT_DISPLAY_RESIZE:
    case ALLEGRO_EVENT_DISPLAY_CLOSE:
    case ALLEGRO_EVENT_DISPLAY_SWITCH_IN:
    case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
    case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING: display_event(app, &ev); break;
    default:
        for (const quorvane_screen_row &r : screen_rows()) {
            if (r.event && r.event(app, &ev)) {
                to_toolkit = false;
                break;
            }
        }
        break;
    }
    if (!app->gui || !to_toolkit || screen_before != app->screen) return;
    // a paste the toolkit makes (Ctrl+V, the middle button) is told as the
    // composer tells one: the text's length is known only before it is made
    int area = -1;
    const N_GUI_TEXTAREA_DATA *td = focused_area(app, &area);
    const unsigned pastes = td ? td->pastes : 0;
    const bool paste = td && ((ev.type == ALLEGRO_EVENT_KEY_CHAR && ev.keyboard.keycode == ALLEGRO_KEY_V &&
                               (ev.keyboard.modifiers & ALLEGRO_KEYMOD_CTRL)) ||
                              (ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN && ev.mouse.button == 3));
    size_t offered = 0;
    if (paste && app->display) {
        char *clip = ui_clip_read_display(app->display, ev.type == ALLEGRO_EVENT_KEY_CHAR ? 0 : 1);
        offered = clip ? std::strlen(clip) : 0;
        ui_clip_free(clip);
    }
    if (n_gui_process_event(app->gui, &ev)) app->redraw = 1;
    if (paste) area_paste_said(app, area, pastes, offered);
    if (app->screen != screen_before) {
        app->mouse.held = app->mouse.clicked = app->mouse.right_clicked = 0;
        app->redraw = 1;
    }
}

/* ---- frames ---- */

// The screens whose whole drawing is the toolkit's, which keeps within the
// clip it is given: redrawn inside one box, they give the very pixels a full
// frame would there.
static bool boxed_screen(int screen) { return (screen_row(screen).flags & QV_SF_BOXED) != 0; }

static void draw_scene(quorvane_app *app) {
    app_kit_use(app);  // the backdrop is this record's theme too, whichever record ticked last
    const uint8_t *bg = ui_col(UI_COL_WINDOW);
    al_clear_to_color(al_map_rgb(bg[0], bg[1], bg[2]));
    app->mouse.cursor = 0;
    render_current(app, app->worker ? app->worker_text : "");
}

// The focused caret's box, in display pixels, with room for its focus ring.
static bool caret_box(quorvane_app *app, int *x, int *y, int *w, int *h) {
    if (!app->gui || !boxed_screen(app->screen)) return false;
    const int id = n_gui_get_focus(app->gui);
    N_GUI_WIDGET *wgt = n_gui_get_widget(app->gui, id);
    float fx, fy, fw, fh;
    if (!wgt || wgt->kind != N_GUI_TYPE_TEXTAREA || !n_gui_widget_screen_rect(app->gui, id, &fx, &fy, &fw, &fh)) return false;
    const float ring = 4;
    const int x0 = std::max(0, static_cast<int>(std::floor(fx - ring))), y0 = std::max(0, static_cast<int>(std::floor(fy - ring)));
    const int x1 = std::min(app->disp_w, static_cast<int>(std::ceil(fx + fw + ring)));
    const int y1 = std::min(app->disp_h, static_cast<int>(std::ceil(fy + fh + ring)));
    if (x1 <= x0 || y1 <= y0) return false;
    *x = x0, *y = y0, *w = x1 - x0, *h = y1 - y0;
    return true;
}

void app_forget_caret_boxes(quorvane_app *app) {
    if (!app) return;
    for (ALLEGRO_BITMAP *&b : app->caret_box_bmp) {
        if (b) al_destroy_bitmap(b);
        b = nullptr;
    }
    std::memset(app->caret_box_at, 0, sizeof app->caret_box_at);
}

// The scene inside the box at X, Y drawn into BMP, a bitmap of the box's
// size: the same drawing as a whole frame, moved by whole pixels, so the
// box holds the very pixels a whole frame has there.
static void draw_box(quorvane_app *app, ALLEGRO_BITMAP *bmp, int x, int y) {
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_TARGET_BITMAP | ALLEGRO_STATE_TRANSFORM);
    al_set_target_bitmap(bmp);
    ALLEGRO_TRANSFORM t;
    al_identity_transform(&t);
    al_translate_transform(&t, static_cast<float>(-x), static_cast<float>(-y));
    al_use_transform(&t);
    draw_scene(app);
    al_restore_state(&st);
}

int app_draw_caret_frame(quorvane_app *app, double now) {
    if (!app) return 0;
    app->caret_due = 0;
    int x, y, w, h;
    const int shown = app->gui ? n_gui_caret_shown(app->gui) : -1;
    if (!app->display || !app->present.copy_sub_buffer || shown < 0 || !caret_box(app, &x, &y, &w, &h)) {
        app_draw_frame(app, now);
        return 0;
    }
    // A flip leaves the back buffer undefined: the first blink after one
    // draws the whole frame and shows it by a copy, which keeps it.
    al_set_target_backbuffer(app->display);
    const bool whole = !app->backbuf_kept;
    if (whole) {
        app_forget_caret_boxes(app);
        draw_scene(app);
        x = y = 0, w = app->disp_w, h = app->disp_h;
    } else {
        const int32_t at[4] = {x, y, w, h};
        if (std::memcmp(at, app->caret_box_at, sizeof at)) {
            app_forget_caret_boxes(app);
            std::memcpy(app->caret_box_at, at, sizeof at);
        }
        // Each of the caret's two looks is drawn once; later blinks only
        // put the right one back (a copy, not a blend).
        ALLEGRO_BITMAP *&box = app->caret_box_bmp[shown];
        if (!box) {
            ALLEGRO_STATE st;
            al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);
            box = al_create_bitmap(w, h);
            al_restore_state(&st);
            if (box) draw_box(app, box, x, y);
        }
        if (box) {
            ALLEGRO_STATE st;
            al_store_state(&st, ALLEGRO_STATE_BLENDER);
            al_set_blender(ALLEGRO_ADD, ALLEGRO_ONE, ALLEGRO_ZERO);
            al_draw_bitmap(box, static_cast<float>(x), static_cast<float>(y), 0);
            al_restore_state(&st);
            n_gui_caret_drawn(app->gui);
        } else {
            al_set_clipping_rectangle(x, y, w, h);
            draw_scene(app);
            al_reset_clipping_rectangle();
        }
    }
    // the copy counts its rows from the bottom
    const app_present &p = app->present;
    p.copy_sub_buffer(p.current_display(), p.current_drawable(), x, app->disp_h - (y + h), w, h);
    // a caret's box alone shows no new frame: the marks stay the last whole one's
    if (whole) app_marks_write(app);
    app->backbuf_kept = 1;
    app->frame_count++;
    app->last_frame_time = now;
    return 1;
}

void app_draw_frame(quorvane_app *app, double now) {
    if (!app) return;
    app->caret_due = 0;
    if (app->drag.velocity != 0 && app->last_frame_time > 0) {
        // a fling with nothing left to move stops
        const float before = app->drag_to ? app->drag_to->offset(app) : 0;
        const float d = quorvane_drag_fling(&app->drag, now - app->last_frame_time);
        drag_set_offset(app, app->drag_to && app->drag_to->from_bottom ? before + d : before - d);
        if ((app->drag_to ? app->drag_to->offset(app) : 0) == before) app->drag.velocity = 0;
    }
    // The screens draw and act in one pass (a button takes its click as it
    // is drawn): what a frame changes after it drew a part is drawn only by
    // the next frame. So the request is cleared before the drawing, and a
    // frame asked for while drawing, one given a click, or one whose screen
    // changed under it is followed by another; cleared after, such a
    // half-drawn frame stayed on the window until the pointer moved.
    app->redraw = 0;
    const int screen = app->screen;
    const bool clicked = app->mouse.clicked || app->mouse.right_clicked;
    draw_scene(app);
    if (app->display) al_flip_display();
    // Once the frame is on the window: a test that finds a label in the
    // marks and then looks at the window sees it there. Written before the
    // flip, a look taken under load still showed the frame before, which
    // the marks no longer described.
    app_marks_write(app);
    app->backbuf_kept = 0;
    app_forget_caret_boxes(app);
    int want = app->mouse.cursor;  // 1 link, 2 edit
    if (!want && app->gui) {
        N_GUI_WIDGET *w = n_gui_get_widget(app->gui, n_gui_hovered_widget(app->gui));
        if (w) {
            switch (w->kind) {
            case N_GUI_TYPE_BUTTON: case N_GUI_TYPE_SLIDER: case N_GUI_TYPE_CHECKBOX: case N_GUI_TYPE_SCROLLBAR:
            case N_GUI_TYPE_LISTBOX: case N_GUI_TYPE_RADIOLIST: case N_GUI_TYPE_COMBOBOX: case N_GUI_TYPE_DROPMENU:
                want = 1;
                break;
            case N_GUI_TYPE_TEXTAREA: want = 2; break;
            default: break;
            }
        }
    }
    int sys = want == 1 ? ALLEGRO_SYSTEM_MOUSE_CURSOR_LINK : want == 2 ? ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT
                                                                      : ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT;
    if (sys != app->cursor_current && app->display) {
        al_set_system_mouse_cursor(app->display, static_cast<ALLEGRO_SYSTEM_MOUSE_CURSOR>(sys));
        app->cursor_current = sys;
    }
    app->frame_count++;
    app->mouse.clicked = app->mouse.right_clicked = app->click_dragged = 0;
    if (app->aside) {
        app->mouse.x = app->aside_x;
        app->mouse.y = app->aside_y;
        app->aside = 0;
        app->redraw = 1;  // the hover follows the pointer
    }
    app->last_frame_time = app->whole_frame_time = now;
    if (clicked || app->screen != screen) app->redraw = 1;
    if (const int end = app->script.active ? app_script_check(app) : 0) {
        // a picture that could not be saved fails the run, as a stuck one
        // does: the caller asked for the picture, not for the program to end
        if (end > 0 && capture(app, app->script.screenshot) != 0) {
            std::fprintf(stderr, "quorvane: scripted run ended: could not save the screenshot %s\n", app->script.screenshot);
            std::fflush(stderr);
            app->script.failed = 1;
        }
        app->running = 0;
    }
}

/* ---- the heap ---- */

// The software renderer builds each frame's scene in 64 KB blocks (about
// 3 MB for a full window) and frees them once the frame is drawn. glibc
// gives the top of its heap back to the kernel whenever more than its trim
// threshold lies free there, and raises that threshold (with the one for a
// block's own mapping) only when a large block that had a mapping of its
// own is freed: whether every frame faulted its scene in anew hung on which
// blocks a run happened to free first (identical benchmark runs drew with a
// p95 of 1.5 or 19.7 ms, the slow ones with twice the page faults), and so
// did how much of the last frame's scene stayed resident. Fixed thresholds:
// the heap keeps what frames use while they come, and the loop gives its
// free pages back once none came for QV_HEAP_IDLE seconds; a block of
// 128 KiB or more (glibc's own first threshold) has a mapping of its own,
// gone as it is freed, however large a block was freed before (the password
// key derivation's 32 MiB raised it for every page and picture decoded
// after it, whose pages then stayed in the heap).
constexpr int HEAP_OWN_MAPPING = 128 << 10, HEAP_KEEP_TOP = 64 << 20;

void app_heap_setup() {
    (void)mallopt(M_MMAP_THRESHOLD, HEAP_OWN_MAPPING);
    (void)mallopt(M_TRIM_THRESHOLD, HEAP_KEEP_TOP);
}

int app_heap_idle(quorvane_app *app, double now) {
    if (!app || app->whole_frame_time <= 0 || app->heap_trimmed_at >= app->whole_frame_time ||
        now - app->whole_frame_time < QV_HEAP_IDLE)
        return 0;
    app->heap_trimmed_at = now;
    (void)malloc_trim(0);
    return 1;
}

/* ---- pacing ---- */

// Idle is idle: the 60 Hz timer runs only while something moves by itself
// (a fling, what the screen moves itself (a swipe springing back), a voice
// note, a held button that may become a long press, a scripted run counting
// frames, the toolkit's own short animations).
// Otherwise the loop sleeps until the caret's next blink edge, or at most
// QV_EVENT_WAIT so that the worker's news still arrives within a tenth of a
// second, and does a tick's work when it wakes.
int app_wants_ticks(const quorvane_app *app) {
    if (!app || app->halted) return 0;
    const auto moving = screen_row(app->screen).moving;
    if (app->drag.velocity != 0 || (moving && moving(app)) || app->lp_armed || app->mouse.held || app->script.active ||
        app->relayout_pending)
        return 1;
    for (const quorvane_screen_row &r : screen_rows())
        if (r.running && r.running(app)) return 1;
    return app->gui && n_gui_get_time() < app->gui->redraw_until;
}

double app_idle_wait(quorvane_app *app) {
    if (!app) return QV_EVENT_WAIT;
    // without a worker nothing comes but input and the caret's edges
    const double most = app->worker ? QV_EVENT_WAIT : QV_IDLE_WAIT;
    // never below a tick: a toolkit that keeps asking costs what the timer would, not a spin
    double due = app->gui && gui_screen(app->screen) ? n_gui_redraw_due_in(app->gui) : -1;
    const double now = n_gui_get_time();
    const auto wake_in = screen_row(app->screen).wake_in;
    for (const double at : {wake_in ? wake_in(app, now) : -1.0, app_notice_wake_in(app, now)})
        if (at >= 0 && (due < 0 || at < due)) due = at;
    return due >= 0 && due < most ? std::max(due, QV_TICK) : most;
}

static void pace_timer(quorvane_app *app) {
    if (!app->timer) return;
    const bool on = al_get_timer_started(app->timer);
    if (app_wants_ticks(app)) {
        if (!on) al_start_timer(app->timer);
    } else if (on) {
        al_stop_timer(app->timer);
    }
}

// A click waits for its frame, which comes once no input waits: the
// screens act on it as they draw. An event behind it that the click changes
// the meaning of first has that frame drawn. A press moves the pointer the
// click is judged at (and may bring a click of the other button): the first
// click landed where the second was made. A key goes to the field the click
// gives the focus, and a field the screen draws itself (the picker's search,
// the composer's caret) takes it only in that frame: text typed at once after
// the click went to the field before it.
// So too behind a screen opened and not yet drawn (by the click's frame, or
// by a toolkit button as its release was taken): the new screen's frame opens
// its window, a field in a window not yet open takes no key (the keys were
// lost), and the old screen's window, still open, took the press.
static bool frame_first(const quorvane_app *app, const ALLEGRO_EVENT *ev) {
    if (app->halted) return false;
    if (ev->type != ALLEGRO_EVENT_MOUSE_BUTTON_DOWN && ev->type != ALLEGRO_EVENT_KEY_DOWN && ev->type != ALLEGRO_EVENT_KEY_CHAR) return false;
    return app->mouse.clicked || app->mouse.right_clicked || app->screen != app->last_screen;
}

void app_take_event(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    if (!app || !ev) return;
    // a frame that opens yet another screen is followed by that one's (a few at most)
    for (int frames = 0; frames < 3 && frame_first(app, ev); frames++) app_draw_frame(app, n_gui_get_time());
    app_dispatch_event(app, ev);
}

static bool own_tick(const quorvane_app *app, const ALLEGRO_EVENT *ev) {
    return ev->type == ALLEGRO_EVENT_TIMER && app->timer && ev->any.source == al_get_timer_event_source(app->timer);
}

// Ticks that came while the last was taken say only that time went on: the
// first takes the run of them behind it, at the latest one's time. Taken one
// by one, ticks slower than the timer's period (a loaded machine, a slow
// build) never let the queue empty, and no frame was drawn again.
static void merge_ticks(quorvane_app *app, ALLEGRO_EVENT *ev) {
    if (!own_tick(app, ev)) return;
    ALLEGRO_EVENT next;
    while (al_peek_next_event(app->queue, &next) && own_tick(app, &next)) {
        *ev = next;
        al_drop_next_event(app->queue);
    }
}

// Whether what waits in the queue holds the frame back until it is taken:
// input and the display's news may change what the frame shows. A tick does
// not: a step slower than the timer's period (a tick's work waiting for the
// worker's lock on a loaded machine) found the next tick waiting every time,
// and the window was never drawn again while the timer ran.
static bool frame_held(quorvane_app *app) {
    ALLEGRO_EVENT next;
    return al_peek_next_event(app->queue, &next) && !own_tick(app, &next);
}

void app_loop_step(quorvane_app *app, double *last_tick) {
    if (!app || !app->queue || !last_tick) return;
    ALLEGRO_EVENT ev;
    const bool ticking = app->timer && al_get_timer_started(app->timer);
    // a frame still owed is drawn within a tick, not at the next wake-up
    double wait = ticking ? QV_EVENT_WAIT : app_idle_wait(app);
    if (app->redraw && !app->halted) wait = std::min(wait, QV_TICK);
    if (al_wait_for_event_timed(app->queue, &ev, static_cast<float>(wait))) {
        merge_ticks(app, &ev);
        app_take_event(app, &ev);
    }
    // without the timer, a wake-up past the wait does a tick's work, even
    // in a stream of pointer events
    const double t = n_gui_get_time();
    if (!ticking && !app->halted && t - *last_tick >= wait) {
        app_tick(app, t);
        *last_tick = t;
    }
    pace_timer(app);
    if (app->gui_rebuild) {
        if (gui_rebuild(app) != 0) n_log(LOG_ERR, "could not rebuild the toolkit context");
        app->redraw = 1;
    }
    if ((!app->redraw && !app->caret_due) || app->halted || frame_held(app)) {
        if (!ticking && !app->redraw) (void)app_heap_idle(app, t);
        return;
    }
    if (app->redraw) app_draw_frame(app, n_gui_get_time());
    else app_draw_caret_frame(app, n_gui_get_time());
}

void app_run_loop(quorvane_app *app) {
    if (!app || !app->queue) return;
    double last_tick = 0;
    while (app->running) app_loop_step(app, &last_tick);
}
