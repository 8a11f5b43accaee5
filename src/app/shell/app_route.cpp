// Screen routing: which toolkit window is open for which screen, the frame's
// drawing by screen number, relayout and the UI scale, rebuilding the
// toolkit context, the modal screens of signing in, Escape, and sign-out.
#include "app.h"

#include "n_files.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "screen_roster.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int gui_screen(int screen) { return (screen_row(screen).flags & QV_SF_TOOLKIT) != 0; }

void gui_ids_reset(quorvane_app *app) {
    if (!app) return;
    for (const quorvane_screen_row &r : screen_rows())
        if (r.ids_reset) r.ids_reset(app);
}

void gui_scale_style(quorvane_app *app) {
    if (!app || !app->gui) return;
    const float s = app->scale > 0 ? app->scale : 1.0f;
    N_GUI_STYLE &st = app->gui->style;
    st.listbox_default_item_height = 20 * s;
    st.radiolist_default_item_height = 20 * s;
    st.item_height_pad = 4 * s;
    st.item_selection_inset = 2 * s;
    st.item_text_padding = 10 * s;
    st.dropdown_arrow_half_w = 6 * s;
    st.textarea_padding = 8 * s;  // typed text clear of the field's rounded border
}

void apply_ui_scale(quorvane_app *app) {
    if (!app) return;
    app_kit_use(app);
    const float s = quorvane_ui_scale_for(static_cast<float>(app->disp_h));
    if (app->font && std::fabs(s - app->scale) < 0.01f) return;
    app->scale = s;
    ui_set_radius_scale(s);
    app_fonts_reload(app);
    gui_scale_style(app);
}

void relayout_gui(quorvane_app *app) {
    if (!app || !app->gui) return;
    app_kit_use(app);
    for (const quorvane_screen_row &r : screen_rows())
        if (r.layout) r.layout(app);
    app->redraw = 1;
}

int gui_rebuild(quorvane_app *app) {
    if (!app) return -1;
    app->gui_rebuild = 0;
    // the new context comes before the old one goes: the clipboard service
    // lives while a context does, so what this program offered stays offered
    N_GUI_CTX *old = app->gui;
    app->gui = nullptr;
    gui_ids_reset(app);
    n_gui_text_cache_clear();
    app->gui = n_gui_new_ctx(app->font);
    if (old) n_gui_destroy_ctx(&old);
    if (!app->gui) return -1;
    n_gui_set_shape_mode(app->gui, 1);
    gui_scale_style(app);
    if (app->display) n_gui_set_display(app->gui, app->display);
    if (app->queue) n_gui_set_event_queue(app->gui, app->queue);
    n_gui_set_display_size(app->gui, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    login_gui_build(app);
    app->redraw = 1;
    return 0;
}

/* ---- the frame ---- */

void render_current(quorvane_app *app, const char *status_text) {
    if (!app) return;
    app_kit_use(app);
    ui_marks_clear();
    app_screen_settle(app);
    app_notice_step(app);
    const quorvane_screen_row &row = screen_row(app->screen);
    // a test reading the marks learns which screen drew the frame
    if (app->script.marks_file[0] && row.name) {
        char screen[64];
        std::snprintf(screen, sizeof screen, "screen:%s", row.name);
        ui_mark(screen, 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
        // and where the frame took the pointer to be: a picture is judged
        // once the pointer's last move has been taken, however slow that is
        ui_mark("pointer", static_cast<float>(app->mouse.x), static_cast<float>(app->mouse.y), 1, 1);
    }
    N_GUI_CTX *g = app->gui;
    if (g) {
        // the windows open are the current screen's own (the modal screens share one)
        const int32_t mine = row.window ? row.window(app) : -1;
        for (const quorvane_screen_row &r : screen_rows()) {
            const int32_t w = r.window ? r.window(app) : -1;
            if (w >= 0 && w != mine && n_gui_window_is_open(g, w)) n_gui_close_window(g, w);
        }
        if (mine >= 0 && !n_gui_window_is_open(g, mine)) n_gui_open_window(g, mine);
    }
    if (app->screen != app->last_screen) {
        app->last_screen = app->screen;
        app->cur_list.scroll = std::max(0.0f, app->script.list_scroll);
        if (app->screen == QV_SCR_CHAT && app->script.list_scroll > 0) app->chat.chat_scroll = app->script.list_scroll;
        app->cur_list_max = 0;
        quorvane_drag_cancel(&app->drag);
        app->drag_to = nullptr;
    }
    app->cur_list.scroll = std::clamp(app->cur_list.scroll, 0.0f, std::max(0.0f, app->cur_list_max));
    if (row.draw) row.draw(app, status_text);
    // Every frame, whatever the screen: drawing is what settles the
    // toolkit's wish for a frame, which would otherwise ask for one at every
    // tick. A screen that draws over its top bar draws the toolkit itself.
    if (g && (row.flags & QV_SF_TOOLKIT) && !(row.flags & QV_SF_DRAWS_GUI)) n_gui_draw(g);
}

// A cache under the files module's rule: readers in another process see the
// last frame's marks whole, and a frame drawn like the one before writes
// nothing, so an idle window does not sync a file at every tick.
void app_marks_write(quorvane_app *app) {
    if (!app || !app->script.marks_file[0]) return;
    std::string text;
    const char *label = nullptr;
    float x = 0, y = 0, w = 0, h = 0;
    char line[64];
    for (int i = 0; ui_mark_at(i, &label, &x, &y, &w, &h); i++) {
        std::snprintf(line, sizeof line, "%g %g %g %g ", x, y, w, h);
        text.append(line).append(label).append("\n");
    }
    uint64_t sum = 0xcbf29ce484222325ull;
    for (const char c : text) sum = (sum ^ uint8_t(c)) * 0x100000001b3ull;
    if (app->script.marks_written && sum == app->script.marks_sum && access(app->script.marks_file, F_OK) == 0) return;
    app->script.marks_written = n_file_put(app->script.marks_file, text.data(), text.size(), 0, N_FILE_CACHE) != N_FILE_FAILED;
    app->script.marks_sum = sum;
}

int capture(quorvane_app *app, const char *path) {
    if (!app || !app->display || !path || !*path) return -1;
    al_set_target_backbuffer(app->display);
    app_kit_use(app);  // the backdrop is this record's theme, whichever record ticked last
    const uint8_t *bg = ui_col(UI_COL_WINDOW);
    al_clear_to_color(al_map_rgb(bg[0], bg[1], bg[2]));
    render_current(app, app->worker ? app->worker_text : "");
    bool ok = al_save_bitmap(path, al_get_backbuffer(app->display));
    al_flip_display();
    app_marks_write(app);
    app->backbuf_kept = 0;
    return ok ? 0 : -1;
}

/* ---- Escape and sign-out ---- */

// What belonged to the account signed in, released with its worker: at
// sign-out, when the worker failed under the user and when the user gave a
// connection up, who lands on the login form and may sign in as someone
// else next. None of it may greet
// the next account: the open conversation and its per-conversation state,
// the user's texts, a chat being started, the instance flags.
void app_release_account(quorvane_app *app) {
    if (!app) return;
    app_drop_worker(app);
    // a running preview is left to finish on its own: its page is for no one now
    app_threads_release(app);
    app->conv_open = app->conv_seen = 0;
    app_media_release(app);  // the account's pictures, the viewer's file and the transfer slot
    for (const quorvane_screen_row &r : screen_rows())
        if (r.release) r.release(app);
}

void app_logout(quorvane_app *app) {
    if (!app) return;
    save_session_as(app, 1);  // the drafts are the account's: they wait for its next sign-in
    app_release_account(app);
    if (!app->login.remember_pass) login_wipe_secrets(app);
    save_loginprefs(app);
    app->screen = QV_SCR_LOGIN;
    set_status(app, QV_ST_PROGRESS, "Signed out.");
    app->redraw = 1;
}

void on_escape(quorvane_app *app) {
    if (!app) return;
    // the login form and the spare screen have no way back: Escape ends the program
    if (const auto escape = screen_row(app->screen).escape)
        escape(app);
    else
        app->running = 0;
    app->redraw = 1;
}
