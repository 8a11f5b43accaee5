// The bottom of the chat view: the composer with its four buttons (beside
// it, or on a row of their own in a narrow window), the context line above
// it (editing, replying, or the peer's presence) and the pop-ups that
// complete an "@"-mention or a ":shortcode:" being typed.
#include "app.h"
#include "ui_chat.h"

#include "client_emojicache.h"
#include "quorvane_crypto.h"
#include "quorvane_emojipack.h"
#include "quorvane_text.h"
#include "ui_md.h"
#include "ui_kit.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool starts_with_nocase(const char *name, const char *prefix, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (!name[i]) return false;
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// A "×" that closes the context line's state; 1 when clicked.
int close_button(quorvane_app *app, float right, float line_top) {
    const float s = app->scale;
    return ui_button(app->font, "×", &app->mouse, 0, right - 22 * s, line_top - 2, 22 * s, 22 * s);
}

// A file of this conversation not sent yet, on the context line: on its
// way ("Sending…", also while it waits for the connection or resumes after
// a restart), or failed, with the two ways on: send it again or drop it.
void outgoing_line(quorvane_app *app, const quorvane_worker_outgoing &f, float x0, float y, float right) {
    const float s = app->scale, bh = 22 * s;
    char text[300];
    if (!f.failed) {
        std::snprintf(text, sizeof text, "Sending %s…", f.name);
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, c[0], c[1], c[2], text, x0, y, right - x0);
        return;
    }
    static const char AGAIN[] = "Send again", DROP[] = "Discard";
    const float wa = static_cast<float>(al_get_text_width(app->font, AGAIN)) + 16 * s;
    const float wd = static_cast<float>(al_get_text_width(app->font, DROP)) + 16 * s;
    const float xd = right - wd, xa = xd - 6 * s - wa;
    std::snprintf(text, sizeof text, "Not sent: %s", f.name);
    const uint8_t *c = ui_col(UI_COL_DANGER);
    ui_label_fit(app->font, c[0], c[1], c[2], text, x0, y, xa - 6 * s - x0);
    ui_mark(AGAIN, xa, y - 2, wa, bh);
    ui_mark(DROP, xd, y - 2, wd, bh);
    const bool again = ui_button(app->font, AGAIN, &app->mouse, 1, xa, y - 2, wa, bh) != 0;
    const bool drop = !again && ui_button(app->font, DROP, &app->mouse, 0, xd, y - 2, wd, bh) != 0;
    if (!again && !drop) return;
    app->mouse.clicked = 0;
    const int rc = again ? quorvane_worker_outgoing_retry(app->worker, f.key) : quorvane_worker_outgoing_drop(app->worker, f.key);
    if (rc != 0) set_status(app, QV_ST_ERROR, again ? "Could not send the file again." : "Could not discard the file.");
    else set_status(app, QV_ST_PROGRESS, again ? "Sending file…" : "");
    app->redraw = 1;
}

void context_line(quorvane_app *app, const chat_composer_geom *g) {
    const float s = app->scale, L = static_cast<float>(al_get_font_line_height(app->font));
    const float x0 = 16 * s, W = app->disp_w - 32 * s, right = x0 + W, y = g->top - L;
    app->chat.typing_shown = 0;
    if (app->chat.chat_edit_mode) {
        const uint8_t *c = ui_col(UI_COL_ACCENT);
        ui_label(app->font, c[0], c[1], c[2], 0, "Editing message", x0, y);
        if (close_button(app, right, y)) {
            app->mouse.clicked = 0;
            app->chat.chat_edit_mode = 0;
            ui_composer_clear(&app->chat.composer);
        }
        return;
    }
    if (app->chat.chat_reply_mode) {
        char prefix[96];
        std::snprintf(prefix, sizeof prefix, "Replying to %s: ", app->chat.reply_name);
        ui_md_fonts f;
        chat_md_fonts(app, &f);
        const uint8_t *c = ui_col(UI_COL_ACCENT);
        ui_md_draw_line(&f, c[0], c[1], c[2], prefix, app->chat.reply_preview, x0, y, W - 22 * s - 6 * s, app->chat.reply_md,
                        nullptr, nullptr);
        if (close_button(app, right, y)) {
            app->mouse.clicked = 0;
            app->chat.chat_reply_mode = 0;
        }
        return;
    }
    if (!app->worker) return;
    quorvane_worker_outgoing file{};
    if (quorvane_worker_outgoing_list(app->worker, app->conv_id, &file, 1) == 1) return outgoing_line(app, file, x0, y, right);
    const uint8_t *muted = ui_col(UI_COL_MUTED);
    if (const uint64_t left = quorvane_worker_peer_typing_left_ms(app->worker, app->conv_id)) {
        ui_label(app->font, muted[0], muted[1], muted[2], 0, "typing…", x0, y);
        // nothing else may draw a frame when the notice lapses: the loop wakes for it
        app->chat.typing_shown = 1;
        app->chat.typing_until = n_gui_get_time() + static_cast<double>(left) / 1000.0;
        return;
    }
    if (quorvane_worker_conv_peer_online(app->worker, app->conv_id) > 0) {
        const uint8_t *c = ui_col(UI_COL_SUCCESS);
        ui_label(app->font, c[0], c[1], c[2], 0, "online", x0, y);
        return;
    }
    char seen[48];
    const uint64_t last = quorvane_worker_conv_peer_last_seen(app->worker, app->conv_id);
    if (quorvane_fmt_last_seen(static_cast<int64_t>(last), static_cast<int64_t>(time(nullptr)), seen, sizeof seen) && seen[0]) {
        ui_label(app->font, muted[0], muted[1], muted[2], 0, seen, x0, y);
        return;
    }
    char name[65], about[129] = "";
    if (quorvane_worker_conv_peer_profile(app->worker, app->conv_id, name, sizeof name, about, sizeof about) == 1 && about[0])
        ui_label_fit(app->font, muted[0], muted[1], muted[2], about, x0, y, W);
}

// Rows stacked upwards from the context line; the clicked one, or -1.
int popup_rows(quorvane_app *app, const chat_composer_geom *g, const char (*labels)[68], int n) {
    const float s = app->scale, L = static_cast<float>(al_get_font_line_height(app->font));
    const float x0 = 16 * s;
    int hit = -1;
    for (int i = 0; i < n; i++) {
        const float y = g->top - L - (i + 1) * 40 * s;
        quorvane_overlays_note(&app->chat.overlays, x0, y, 220 * s, 40 * s);
        if (ui_button(app->font, labels[i], &app->mouse, 0, x0, y, 220 * s, 40 * s)) hit = i;
    }
    if (hit >= 0) app->mouse.clicked = 0;
    return hit;
}

void mention_popup(quorvane_app *app, const chat_composer_geom *g) {
    if (!app->worker || quorvane_worker_conv_kind(app->worker, app->conv_id) < 1) return;
    const char *text = ui_composer_text(&app->chat.composer);
    size_t start = 0, len = 0;
    if (!quorvane_mention_typing(text, static_cast<size_t>(app->chat.composer.caret), &start, &len)) return;
    // the fragment after the sign, at most 64 bytes of it
    const size_t typed = len;
    char names[QV_CHAT_MENTION_ROWS][65];
    const int n = chat_mention_matches(app, text + start + 1, std::min<size_t>(typed, 64), names, QV_CHAT_MENTION_ROWS);
    char labels[QV_CHAT_MENTION_ROWS][68];
    for (int i = 0; i < n; i++) std::memcpy(labels[i], names[i], sizeof names[i]);
    const int hit = popup_rows(app, g, labels, n);
    if (hit >= 0)
        (void)ui_composer_complete_mention(&app->chat.composer, static_cast<int>(start), static_cast<int>(typed), names[hit]);
}

}  // namespace

int chat_mention_matches(quorvane_app *app, const char *prefix, size_t len, char names[][65], int max) {
    if (!app || !app->worker || !prefix) return 0;
    int n = 0;
    const size_t members = quorvane_worker_conv_member_count(app->worker, app->conv_id);
    for (size_t i = 0; i < members && n < max; i++) {
        uint8_t user[16];
        if (quorvane_worker_conv_member_at(app->worker, app->conv_id, i, user, nullptr, nullptr, nullptr) != 0) continue;
        if (!std::memcmp(user, app->self_id, 16)) continue;
        char name[65] = "";
        if (quorvane_worker_conv_member_name(app->worker, app->conv_id, user, name, sizeof name) != 1) continue;
        if (!starts_with_nocase(name, prefix, len)) continue;
        std::memcpy(names[n++], name, sizeof name);
    }
    return n;
}

int chat_shortcode_matches(const quorvane_emojipack *pack, const char *prefix, size_t len, char codes[][36], int max) {
    if (!pack || !prefix) return 0;
    int n = 0;
    const size_t count = quorvane_emojipack_entry_count(pack);
    for (size_t i = 0; i < count && n < max; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(pack, i);
        if (!e || e->hidden || std::strncmp(e->name, prefix, len) || std::strlen(e->name) < len) continue;
        std::snprintf(codes[n++], 36, "%s", e->name);
    }
    return n;
}

void chat_composer_geometry(quorvane_app *app, chat_composer_geom *g) {
    const float s = app->scale, L = static_cast<float>(al_get_font_line_height(app->font));
    const float W = app->disp_w - 32 * s;
    g->x = 16 * s;
    g->narrow = 120 * s > W - 324 * s;
    g->w = g->narrow ? W : W - 324 * s;
    g->extra = g->narrow ? 46 * s : 0;
    g->h = ui_composer_measure(&app->chat.composer, app->font, g->w, 40 * s, 16 + 5 * L);
    g->top = app->disp_h - 16 * s - g->h - g->extra;
}

void chat_composer_draw(quorvane_app *app, const chat_composer_geom *g, float list_top) {
    (void)list_top;
    const float s = app->scale, W = app->disp_w - 32 * s, right = 16 * s + W;
    ui_composer *c = &app->chat.composer;
    ui_composer_draw(c, app->font, "Message… (Enter sends)", g->x, g->top, g->w, 40 * s, 16 + 5 * al_get_font_line_height(app->font),
                     n_gui_get_time());
    app->chat.comp_x = g->x;
    app->chat.comp_y = g->top;
    app->chat.comp_w = g->w;
    app->chat.comp_h = g->h;
    if (app->mouse.clicked && ui_hit(app->mouse.x, app->mouse.y, g->x, g->top, g->w, g->h)) {
        c->focused = 1;
        ui_composer_press(c, 0, static_cast<float>(app->mouse.x), static_cast<float>(app->mouse.y));
        ui_composer_release(c);
        app->mouse.clicked = 0;
    }
    // the four buttons: beside the composer, or on their own row below it
    float bx[4], bw[4], by;
    if (g->narrow) {
        const float col = (W - 24 * s) / 4;
        by = g->top + g->h + 6 * s;
        for (int i = 0; i < 4; i++) {
            bx[i] = g->x + i * (col + 8 * s);
            bw[i] = col;
        }
    } else {
        by = g->top + g->h - 40 * s;
        const float cr = g->x + g->w;
        bx[0] = cr + 16 * s;
        bx[1] = bx[0] + 40 * s + 16 * s;
        bx[2] = right - 196 * s;
        bx[3] = right - 90 * s;
        bw[0] = bw[1] = 40 * s;
        bw[2] = bw[3] = 90 * s;
    }
    if (ui_button(app->font, ":)", &app->mouse, app->chat.picker_open, bx[0], by, bw[0], 40 * s)) {
        app->mouse.clicked = 0;
        app->chat.picker_open = !app->chat.picker_open;
    }
    (void)ui_button(app->font, "", &app->mouse, 0, bx[1], by, bw[1], 40 * s);
    const uint8_t *t = ui_col(UI_COL_TEXT), *on = ui_col(UI_COL_ON_ACCENT);
    ui_icon(0, t[0], t[1], t[2], bx[1] + bw[1] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    (void)ui_button(app->font, "", &app->mouse, 0, bx[2], by, bw[2], 40 * s);
    ui_icon(2, t[0], t[1], t[2], bx[2] + bw[2] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    if (ui_button(app->font, "", &app->mouse, 1, bx[3], by, bw[3], 40 * s)) {
        app->mouse.clicked = 0;
        ui_chat_send(app);
    }
    ui_icon(3, on[0], on[1], on[2], bx[3] + bw[3] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    context_line(app, g);
    mention_popup(app, g);
}
