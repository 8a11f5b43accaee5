// Screen routing: which toolkit window is open for which screen, the frame's
// drawing by screen number, relayout and the UI scale, rebuilding the
// toolkit context, the modal screens of signing in, Escape, and sign-out.
#include "app.h"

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

int gui_screen(int screen) { return (screen >= 0 && screen <= 14) || (screen >= 16 && screen <= 26); }

void gui_ids_reset(quorvane_app *app) {
    if (!app) return;
    std::memset(&app->login, 0xff, sizeof app->login);  // every id -1
    std::memset(&app->modal, 0xff, sizeof app->modal);
    std::memset(&app->roster, 0xff, sizeof app->roster);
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
    const float s = quorvane_ui_scale_for(static_cast<float>(app->disp_h));
    if (app->font && std::fabs(s - app->scale) < 0.01f) return;
    app->scale = s;
    ui_set_radius_scale(s);
    ALLEGRO_FONT *f = load_font_file("DejaVuSans.ttf", quorvane_font_px(s));
    int32_t builtin = 0;
    if (!f) {
        f = al_create_builtin_font();
        builtin = f != nullptr;
    }
    if (f) {
        ALLEGRO_FONT *old = app->font;
        app->font = f;
        app->font_builtin = builtin;
        if (app->gui) n_gui_set_default_font(app->gui, f);
        gui_scale_style(app);
        if (old) al_destroy_font(old);
    }
    load_md_fonts(app);  // also clears the measure cache of the freed fonts
}

void relayout_gui(quorvane_app *app) {
    if (!app || !app->gui) return;
    login_gui_place(app);
    ui_roster_gui_layout(app);
    app->redraw = 1;
}

int gui_rebuild(quorvane_app *app) {
    if (!app) return -1;
    app->gui_rebuild = 0;
    if (app->gui) n_gui_destroy_ctx(&app->gui);
    gui_ids_reset(app);
    n_gui_text_cache_clear();
    app->gui = n_gui_new_ctx(app->font);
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

/* ---- modal screens ---- */

int modal_wrap(ALLEGRO_FONT *font, const char *text, float width, char lines[][QV_MODAL_LINE_MAX + 1], int max_lines) {
    if (!lines || max_lines <= 0) return 0;
    if (!text) text = "";
    const size_t len = std::strlen(text);
    char cur[QV_MODAL_LINE_MAX + 1];
    size_t cl = 0;
    int n = 0;
    auto fits = [&](const char *add, size_t add_len, bool space) {
        size_t total = cl + (space ? 1 : 0) + add_len;
        if (total > QV_MODAL_LINE_MAX) return false;
        if (!font) return true;
        char probe[QV_MODAL_LINE_MAX + 1];
        std::memcpy(probe, cur, cl);
        size_t p = cl;
        if (space) probe[p++] = ' ';
        std::memcpy(probe + p, add, add_len);
        probe[p + add_len] = '\0';
        return _text_w_n(font, probe, p + add_len) <= width;
    };
    auto flush = [&] {
        if (n < max_lines) {
            std::memcpy(lines[n], cur, cl);
            lines[n][cl] = '\0';
            n++;
        }
        cl = 0;
    };
    size_t i = 0;
    while (i < len && n < max_lines) {
        while (i < len && (text[i] == ' ' || text[i] == '\n')) i++;
        if (i >= len) break;
        size_t j = i;
        while (j < len && text[j] != ' ' && text[j] != '\n') j++;
        size_t w = i;
        while (w < j && n < max_lines) {
            if (fits(text + w, j - w, cl > 0)) {
                if (cl > 0) cur[cl++] = ' ';
                std::memcpy(cur + cl, text + w, j - w);
                cl += j - w;
                w = j;
                break;
            }
            if (cl > 0) {
                flush();
                continue;
            }
            // a word wider than the line: as many whole characters as fit, one at least
            size_t take = 0;
            while (w + take < j) {
                size_t step = n_gui_utf8_char(text + w + take, j - w - take);
                if (!step || !fits(text + w, take + step, false)) break;
                take += step;
            }
            if (!take) take = n_gui_utf8_char(text + w, j - w);
            if (take > QV_MODAL_LINE_MAX) take = QV_MODAL_LINE_MAX;
            std::memcpy(cur, text + w, take);
            cl = take;
            flush();
            w += take;
        }
        i = j;
    }
    if (cl > 0 && n < max_lines) flush();
    if (n == 0) {
        lines[0][0] = '\0';
        n = 1;
    }
    return n;
}

static void modal_button(N_GUI_CTX *gui, int id, int role) {
    N_GUI_THEME t;
    quorvane_ngui_theme(role, &t);
    n_gui_set_widget_theme(gui, id, t);
}

static void mdcb_btn1(int, void *user);
static void mdcb_btn2(int, void *user);

static void modal_build(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    N_GUI_THEME wt;
    quorvane_ngui_theme(3, &wt);
    n_gui_set_default_theme(g, wt);
    app_modal_ids &m = app->modal;
    m.win = n_gui_add_window(g, "modal", 0, 0, 300, 200);
    if (m.win < 0) return;
    n_gui_window_set_flags(g, m.win, N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR);
    m.title = n_gui_add_label(g, m.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    modal_button(g, m.title, 4);
    for (int i = 0; i < QV_MODAL_LINES; i++) {
        m.body[i] = n_gui_add_label(g, m.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
        modal_button(g, m.body[i], 5);
    }
    m.primary = n_gui_add_button(g, m.win, "", N_GUI_SHAPE_ROUNDED, mdcb_btn1, app, 0, 0, 10, 10);
    modal_button(g, m.primary, 0);
    m.secondary = n_gui_add_button(g, m.win, "", N_GUI_SHAPE_ROUNDED, mdcb_btn2, app, 0, 0, 10, 10);
    modal_button(g, m.secondary, 1);
}

static void hex16(const uint8_t *b, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[32] = '\0';
}

void modal_gui_draw(quorvane_app *app, const char *status_text) {
    if (!app || !app->gui) return;
    if (app->modal.win < 0) modal_build(app);
    app_modal_ids &m = app->modal;
    if (m.win < 0) return;
    N_GUI_CTX *g = app->gui;
    const float s = app->scale;
    const char *title = "", *primary = "", *secondary = nullptr;
    const char *texts[3] = {nullptr, nullptr, nullptr};
    char key_a[33] = "", key_b[33] = "";
    switch (app->screen) {
    case QV_SCR_CONNECTING:
        title = "Connecting…";
        texts[0] = status_text && *status_text ? status_text : "Reaching the server…";
        primary = "Cancel";
        break;
    case QV_SCR_APPROVAL:
        title = "Awaiting approval";
        texts[0] = "An admin must approve your account.";
        texts[1] = "Keep waiting, or go back to sign in.";
        primary = "Back to sign in";
        break;
    default: {
        title = "Server identity key changed";
        texts[0] = "Verify this key out of band before accepting.";
        uint8_t key[32];
        bool have = app->worker && quorvane_worker_server_key(app->worker, key) == 1;
        if (!have && app->pin_demo) {
            for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(3 + 7 * i);
            have = true;
        }
        if (have) {
            hex16(key, key_a);
            hex16(key + 16, key_b);
        }
        texts[1] = key_a;
        texts[2] = key_b;
        primary = "Accept new key";
        secondary = "Cancel (stay disconnected)";
        break;
    }
    }
    N_GUI_THEME tt;
    quorvane_ngui_theme(4, &tt);
    if (app->screen == QV_SCR_KEYCHANGED) {
        const uint8_t *c = ui_col(UI_COL_WARNING);
        tt.text_normal = tt.text_hover = tt.text_active = al_map_rgb(c[0], c[1], c[2]);
    }
    n_gui_set_widget_theme(g, m.title, tt);
    if (N_GUI_WIDGET *tw = n_gui_get_widget(g, m.title)) tw->font = app->font_bold;  // fonts change with the scale
    n_gui_label_set_text(g, m.title, title);
    n_gui_button_set_label(g, m.primary, primary);
    n_gui_button_set_label(g, m.secondary, secondary ? secondary : "");

    const float w = std::min(app->disp_w - 32 * s, 360 * s);
    const float pad = g->style.label_padding;
    const float inner = w - 32 * s - 2 * pad;
    char lines[QV_MODAL_LINES][QV_MODAL_LINE_MAX + 1];
    int n = 0;
    for (const char *t : texts) {
        if (!t || n >= QV_MODAL_LINES) continue;
        n += modal_wrap(app->font, t, inner, lines + n, QV_MODAL_LINES - n);
    }
    const float lh = static_cast<float>(al_get_font_line_height(app->font));
    float h = 32 * s + lh + 12 * s + n * lh + 12 * s + 42 * s;
    if (secondary) h += 42 * s + 12 * s;
    const float x = (app->disp_w - w) / 2;
    const float y = std::max(16 * s, (app->disp_h - h) / 2);
    n_gui_window_set_rect(g, m.win, x, y, w, h);
    n_gui_widget_set_rect(g, m.title, 16 * s, 16 * s, w - 32 * s, lh);
    float cy = 16 * s + lh + 12 * s;
    for (int i = 0; i < QV_MODAL_LINES; i++) {
        n_gui_set_widget_visible(g, m.body[i], i < n);
        n_gui_label_set_text(g, m.body[i], i < n ? lines[i] : "");
        n_gui_widget_set_rect(g, m.body[i], 16 * s, cy + i * lh, w - 32 * s, lh);
    }
    cy += n * lh + 12 * s;
    n_gui_widget_set_rect(g, m.primary, 16 * s, cy, w - 32 * s, 42 * s);
    n_gui_set_widget_visible(g, m.secondary, secondary != nullptr);
    n_gui_widget_set_rect(g, m.secondary, 16 * s, cy + 42 * s + 12 * s, w - 32 * s, 42 * s);
    for (auto &l : lines) quorvane_cleanse(l, sizeof l);
}

static void mdcb_btn1(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->screen == QV_SCR_KEYCHANGED) {
        if (app->worker && quorvane_worker_accept_server_key(app->worker) == 0) {
            app->screen = QV_SCR_CONNECTING;
            set_status(app, QV_ST_WARNING, "Re-pinned. Reconnecting…");
        }
    } else {
        on_escape(app);  // the same way back as the key's
    }
    app->redraw = 1;
}

static void mdcb_btn2(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    // the button shows only under a changed key: what Escape does there
    if (app->screen == QV_SCR_KEYCHANGED) on_escape(app);
    app->redraw = 1;
}

/* ---- screens not built yet ---- */

// The screens reached from the conversation list that are not built yet:
// who is signed in, and the ways out.
static void roster_placeholder(quorvane_app *app) {
    const float s = app->scale, w = static_cast<float>(app->disp_w), h = static_cast<float>(app->disp_h);
    const float lh = static_cast<float>(al_get_font_line_height(app->font));
    const float pw = std::min(w - 32 * s, 360 * s), ph = 16 * s + 2 * lh + 24 * s + 42 * s + 16 * s;
    const float px = (w - pw) / 2, py = std::max(16 * s, (h - ph) / 2);
    ui_panel(px, py, pw, ph);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    char who[96];
    std::snprintf(who, sizeof who, "Signed in as %s", ui_textfield_text(&app->f_user));
    ui_label_fit(app->font, t[0], t[1], t[2], who, px + 16 * s, py + 16 * s, pw - 32 * s);
    ui_label_fit(app->font, m[0], m[1], m[2], "This screen comes later: Escape goes back.", px + 16 * s, py + 16 * s + lh,
                 pw - 32 * s);
    if (ui_button(app->font, "Sign out", &app->mouse, 0, px + 16 * s, py + 16 * s + 2 * lh + 24 * s, pw - 32 * s,
                  42 * s)) {
        app->mouse.clicked = 0;
        app_logout(app);
    }
}

/* ---- the frame ---- */

void render_current(quorvane_app *app, const char *status_text) {
    if (!app) return;
    N_GUI_CTX *g = app->gui;
    if (g) {
        if (app->login.win >= 0) {
            if (app->screen == QV_SCR_LOGIN && !n_gui_window_is_open(g, app->login.win)) n_gui_open_window(g, app->login.win);
            if (app->screen != QV_SCR_LOGIN && n_gui_window_is_open(g, app->login.win)) n_gui_close_window(g, app->login.win);
        }
        const bool modal = app->screen == QV_SCR_CONNECTING || app->screen == QV_SCR_APPROVAL ||
                           app->screen == QV_SCR_KEYCHANGED;
        if (app->modal.win >= 0) {
            if (modal && !n_gui_window_is_open(g, app->modal.win)) n_gui_open_window(g, app->modal.win);
            if (!modal && n_gui_window_is_open(g, app->modal.win)) n_gui_close_window(g, app->modal.win);
        }
        if (app->roster.win >= 0) {
            const bool roster = app->screen == QV_SCR_ROSTER;
            if (roster && !n_gui_window_is_open(g, app->roster.win)) n_gui_open_window(g, app->roster.win);
            if (!roster && n_gui_window_is_open(g, app->roster.win)) n_gui_close_window(g, app->roster.win);
        }
    }
    if (app->screen != app->last_screen) {
        app->last_screen = app->screen;
        app->cur_list.scroll = std::max(0.0f, app->script.list_scroll);
        if (app->screen == QV_SCR_CHAT && app->script.list_scroll > 0) app->chat_scroll = app->script.list_scroll;
        app->cur_list_max = 0;
        quorvane_drag_cancel(&app->drag);
        app->drag_target = 0;
    }
    app->cur_list.scroll = std::clamp(app->cur_list.scroll, 0.0f, std::max(0.0f, app->cur_list_max));
    switch (app->screen) {
    case QV_SCR_LOGIN: login_suggest_tick(app); break;
    case QV_SCR_CONNECTING:
    case QV_SCR_APPROVAL:
    case QV_SCR_KEYCHANGED: modal_gui_draw(app, status_text); break;
    case QV_SCR_ROSTER: ui_roster_draw(app); break;
    case QV_SCR_CHAT: ui_chat_draw(app); break;
    case QV_SCR_UNUSED: case QV_SCR_KEYSTALE: case QV_SCR_RECOVER: case QV_SCR_EMAIL: break;
    default:
        // the screens reached from the conversation list come with it: until
        // then an action that opens one shows the signed-in placeholder, not
        // an empty window
        if (app->signed_in) roster_placeholder(app);
        break;
    }
    // Every frame, whatever the screen: the windows open are the screen's
    // own, and drawing is what settles the toolkit's wish for a frame, which
    // would otherwise ask for one at every tick.
    // The list draws its top bar itself, under its icons, list and menu.
    if (g && app->screen != QV_SCR_UNUSED && !(app->screen == QV_SCR_ROSTER && app->roster.win >= 0)) n_gui_draw(g);
}

int capture(quorvane_app *app, const char *path) {
    if (!app || !app->display || !path || !*path) return -1;
    al_set_target_backbuffer(app->display);
    const uint8_t *bg = ui_col(UI_COL_WINDOW);
    al_clear_to_color(al_map_rgb(bg[0], bg[1], bg[2]));
    render_current(app, app->worker ? app->worker_text : "");
    bool ok = al_save_bitmap(path, al_get_backbuffer(app->display));
    al_flip_display();
    app->backbuf_kept = 0;
    return ok ? 0 : -1;
}

/* ---- Escape and sign-out ---- */

// What belonged to the account signed in, released with its worker: at
// sign-out, and when the worker failed under the user, who lands on the
// login form and may sign in as someone else next. None of it may greet
// the next account: the open conversation and its per-conversation state,
// the user's texts, a chat being started, the instance flags.
void app_release_account(quorvane_app *app) {
    if (!app) return;
    app_drop_worker(app);
    // a running preview is left to finish on its own: its page is for no one now
    app_threads_release(app);
    app->conv_open = app->conv_seen = 0;
    app->chat_popup[0] = app->chat_popup[1] = app->chat_selecting = app->chat_menu = app->chat_overlay = 0;
    app->chat_edit_mode = app->chat_reply_mode = 0;
    app->chat_scroll = app->chat_scroll_max = 0;
    app->dm_pending = app->dm_made = 0;
    quorvane_cleanse(app->dm_key, sizeof app->dm_key);
    quorvane_cleanse(app->dm_conv, sizeof app->dm_conv);
    ui_textfield_clear(&app->roster_field);
    if (app->gui && app->roster.area >= 0) n_gui_textarea_set_text(app->gui, app->roster.area, "");
    app->menu_open = 0;
    app->join_pending = app->invite_state = app->leave_pending = app->manage_pending = 0;
    app->transfer_active = 0;
    quorvane_cleanse(app->invite_link, sizeof app->invite_link);
    ui_composer_clear(&app->composer);
    chat_release(app);
    quorvane_cleanse(app->restore_text, sizeof app->restore_text);
    app->restore_state = 0;
    app->ng_lookup = app->gi_lookup = app->gi_sync_running = 0;
    app->unread_count = 0;
}

void app_logout(quorvane_app *app) {
    if (!app) return;
    if (app->worker && app->signed_in) {
        static const uint8_t none[16] = {};
        (void)quorvane_worker_save_session(app->worker, 0, none, 0, "");
    }
    quorvane_cleanse(app->rk_text, sizeof app->rk_text);
    quorvane_cleanse(app->recover_field, sizeof app->recover_field);
    app->recovery_run = app->preauth_pending = app->rk_showing = 0;
    app_release_account(app);
    if (!app->remember_pass) app_wipe_secrets(app);
    save_loginprefs(app);
    app->screen = QV_SCR_LOGIN;
    set_status(app, QV_ST_PROGRESS, "Signed out.");
    app->redraw = 1;
}

void on_escape(quorvane_app *app) {
    if (!app) return;
    switch (app->screen) {
    case QV_SCR_CONNECTING:
    case QV_SCR_APPROVAL:
        // a re-pinned key reconnects a signed-in user, chat and all: given
        // up there, it goes as at sign-out, and "Reconnecting…" with it
        if (app->signed_in) {
            app_release_account(app);
            set_status(app, QV_ST_PROGRESS, "");
        } else {
            app_drop_worker(app);
        }
        app->screen = QV_SCR_LOGIN;
        break;
    case QV_SCR_ROSTER:
        if (app->menu_open)
            app->menu_open = 0;
        else
            app_logout(app);
        break;
    case QV_SCR_KEYSTALE: app_logout(app); break;
    case QV_SCR_CHAT:
        // the first overlay open closes; with none, back to the list
        if (app->chat_popup[0]) {
            app->chat_popup[0] = 0;
        } else if (app->chat_popup[1]) {
            app->chat_popup[1] = 0;
        } else if (app->chat_edit_mode || app->chat_reply_mode) {
            app->chat_edit_mode = app->chat_reply_mode = 0;
            ui_composer_clear(&app->composer);
        } else if (app->chat_overlay) {
            app->chat_overlay = 0;
        } else {
            app->conv_open = 0;
            app->screen = QV_SCR_ROSTER;
        }
        break;
    case QV_SCR_VERIFY:
    case QV_SCR_GROUPINFO: app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER; break;
    case QV_SCR_SETTINGS: case QV_SCR_NEWGROUP: case QV_SCR_CHANNELS: case QV_SCR_SEARCH: case QV_SCR_JOININST:
    case QV_SCR_INSTMANAGE:
        app->screen = QV_SCR_ROSTER;
        break;
    case QV_SCR_ADMIN:
        if (app->admin_scope_open)
            app->admin_scope_open = 0;
        else
            app->screen = QV_SCR_ROSTER;
        break;
    case QV_SCR_BACKUP:
        app->screen = app->backup_from_settings ? QV_SCR_SETTINGS : QV_SCR_ROSTER;
        app->backup_from_settings = 0;
        break;
    case QV_SCR_NEWCHANNEL: app->screen = QV_SCR_CHANNELS; break;
    case QV_SCR_KEYCHANGED:
        // a changed key can meet a signed-in user with a chat open
        app_release_account(app);
        app->screen = QV_SCR_LOGIN;
        set_status(app, QV_ST_WARNING, "Did not accept the new server key.");
        break;
    case QV_SCR_GALLERY: app->screen = QV_SCR_CHAT; break;
    case QV_SCR_PROFILE:
        if (app->profile_confirm) {
            app->profile_confirm = 0;
        } else {
            std::memset(app->profile_user, 0, sizeof app->profile_user);
            app->profile_has_device = 0;
            app->screen = app->conv_open ? QV_SCR_GROUPINFO : QV_SCR_ROSTER;
        }
        break;
    case QV_SCR_DEVICES: case QV_SCR_EMAIL: app->screen = QV_SCR_SETTINGS; break;
    case QV_SCR_DELACCT:
        if (!app->delete_running) app->screen = QV_SCR_SETTINGS;
        break;
    case QV_SCR_CHPASS:
        if (!app->chpass_running) app->screen = QV_SCR_SETTINGS;
        break;
    case QV_SCR_RKSHOW:
        // the key on display is the account's last way back in: not left in memory
        quorvane_cleanse(app->rk_text, sizeof app->rk_text);
        app->rk_showing = 0;
        app->screen = QV_SCR_BACKUP;
        break;
    case QV_SCR_RECOVER:
        set_status(app, QV_ST_PROGRESS, "");
        app->screen = QV_SCR_LOGIN;
        break;
    default: app->running = 0; break;
    }
    app->redraw = 1;
}
