// Screens 1, 2 and 12, the modal screens of signing in: connecting,
// awaiting approval and a changed server key. One toolkit window "modal"
// serves all three; its content follows the screen each frame.
#include "screen_modal.h"

#include "app.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstring>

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
    modal_screen &m = app->modal;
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

namespace {

// What one of the modal screens shows.
struct modal_content {
    const char *title = "", *primary = "", *secondary = nullptr;
    const char *texts[3] = {nullptr, nullptr, nullptr};
    bool warning = false;  // the title in the warning colour
    char key_a[33] = "", key_b[33] = "";
};

void modal_show(quorvane_app *app, modal_content &c);

}  // namespace

void modal_connecting_draw(quorvane_app *app, const char *status_text) {
    modal_content c;
    c.title = "Connecting…";
    c.texts[0] = status_text && *status_text ? status_text : "Reaching the server…";
    c.primary = "Cancel";
    modal_show(app, c);
}

void modal_approval_draw(quorvane_app *app, const char *) {
    modal_content c;
    c.title = "Awaiting approval";
    c.texts[0] = "An admin must approve your account.";
    c.texts[1] = "Keep waiting, or go back to sign in.";
    c.primary = "Back to sign in";
    modal_show(app, c);
}

void modal_keychanged_draw(quorvane_app *app, const char *) {
    if (!app) return;
    modal_content c;
    c.title = "Server identity key changed";
    c.warning = true;
    c.texts[0] = "Verify this key out of band before accepting.";
    uint8_t key[32];
    bool have = app->worker && quorvane_worker_server_key(app->worker, key) == 1;
    if (!have && app->modal.pin_demo) {
        for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(3 + 7 * i);
        have = true;
    }
    if (have) {
        hex16(key, c.key_a);
        hex16(key + 16, c.key_b);
    }
    c.texts[1] = c.key_a;
    c.texts[2] = c.key_b;
    c.primary = "Accept new key";
    c.secondary = "Cancel (stay disconnected)";
    modal_show(app, c);
}

void modal_gui_draw(quorvane_app *app, const char *status_text) {
    if (!app) return;
    // the current modal screen's own content; the changed key's elsewhere
    const quorvane_screen_row &row = screen_row(app->screen);
    if ((row.flags & QV_SF_MODAL) && row.draw)
        row.draw(app, status_text);
    else
        modal_keychanged_draw(app, status_text);
}

namespace {

// A label of one line centres its text's ink in its box, so a line without
// a capital or a descender would sit a pixel or two off the others of its
// paragraph: each line's box is moved by how far its ink differs from that
// of a line with both, so every line's text starts where such a line's
// would, and the lines keep one baseline step.
float line_box_y(ALLEGRO_FONT *font, const char *line, float top) {
    if (!font || !line[0]) return top;
    int x = 0, y = 0, w = 0, h = 0, ry = 0, rh = 0;
    _text_dims(font, line, &x, &y, &w, &h);
    _text_dims(font, "Hg", &x, &ry, &w, &rh);
    return top + static_cast<float>(h - rh) / 2 + static_cast<float>(y - ry);
}

void modal_show(quorvane_app *app, modal_content &c) {
    if (!app->gui) return;
    if (app->modal.win < 0) modal_build(app);
    modal_screen &m = app->modal;
    if (m.win < 0) return;
    N_GUI_CTX *g = app->gui;
    const float s = app->scale;
    const char *const title = c.title, *const primary = c.primary, *const secondary = c.secondary;
    const char *const (&texts)[3] = c.texts;
    N_GUI_THEME tt;
    quorvane_ngui_theme(4, &tt);
    if (c.warning) {
        const uint8_t *w = ui_col(UI_COL_WARNING);
        tt.text_normal = tt.text_hover = tt.text_active = al_map_rgb(w[0], w[1], w[2]);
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
    const float lh = ui_line_h(app->font);
    float h = 32 * s + lh + 12 * s + n * lh + 12 * s + 42 * s;
    if (secondary) h += 42 * s + 12 * s;
    const float x = (app->disp_w - w) / 2;
    const float y = std::max(16 * s, (app->disp_h - h) / 2);
    n_gui_window_set_rect(g, m.win, x, y, w, h);
    n_gui_widget_set_rect(g, m.title, 16 * s, 16 * s, w - 32 * s, lh);
    float cy = 16 * s + lh + 12 * s;
    for (int i = 0; i < QV_MODAL_LINES; i++) {
        const char *line = i < n ? lines[i] : "";
        n_gui_set_widget_visible(g, m.body[i], i < n);
        n_gui_label_set_text(g, m.body[i], line);
        n_gui_widget_set_rect(g, m.body[i], 16 * s, line_box_y(app->font, line, cy + i * lh), w - 32 * s, lh);
    }
    cy += n * lh + 12 * s;
    n_gui_widget_set_rect(g, m.primary, 16 * s, cy, w - 32 * s, 42 * s);
    n_gui_set_widget_visible(g, m.secondary, secondary != nullptr);
    n_gui_widget_set_rect(g, m.secondary, 16 * s, cy + 42 * s + 12 * s, w - 32 * s, 42 * s);
    for (auto &l : lines) quorvane_cleanse(l, sizeof l);
}

}  // namespace

static void mdcb_btn1(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->screen == QV_SCR_KEYCHANGED) {
        if (app->worker && quorvane_worker_accept_server_key(app->worker) == 0) {
            app->screen = QV_SCR_CONNECTING;
            set_status_held(app, QV_ST_WARNING, "Re-pinned. Reconnecting…");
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


void modal_signing_escape(quorvane_app *app) {
    // Given up, the connection goes as a failed one does: what the forms
    // marked for it goes with it (a recovery's mark kept the next sign-in
    // from being offered the history's backup). A re-pinned key reconnects
    // a signed-in user, chat and all: that goes as at sign-out, and
    // "Reconnecting…" with it.
    const bool was_signed_in = app->signed_in;
    app_release_account(app);
    if (was_signed_in) set_status(app, QV_ST_PROGRESS, "");
    app->screen = QV_SCR_LOGIN;
}

void modal_keychanged_escape(quorvane_app *app) {
    // a changed key can meet a signed-in user with a chat open
    app_release_account(app);
    app->screen = QV_SCR_LOGIN;
    set_status_held(app, QV_ST_WARNING, "Did not accept the new server key.");
}

int modal_keychanged_goto(quorvane_app *app, const char *) {
    app->screen = QV_SCR_KEYCHANGED;
    app->modal.pin_demo = 1;
    return 1;
}
