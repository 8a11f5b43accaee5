// The bottom of the chat view: the composer with its four buttons (beside
// it, or on a row of their own in a narrow window), the context line above
// it (editing, replying, or the peer's presence) and the pop-ups that
// complete an "@"-mention or a ":shortcode:" being typed.
#include "app.h"
#include "ui_chat.h"

#include <allegro5/allegro_primitives.h>
#include "client_emojicache.h"
#include "client_send.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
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

}  // namespace

void chat_composer_full(quorvane_app *app) {
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "The message is full: it holds %d bytes.", UI_COMPOSER_MAX);
    set_status(app, QV_ST_WARNING, text);
}

namespace {

// How much the composer holds, at the right of the context line (left of
// its "×" while replying or editing), once three quarters of what can be
// sent are used; in the danger colour past it. The width it took with a gap,
// which the context line's own text leaves free; 0 when not shown.
float limit_note(quorvane_app *app, const chat_composer_geom *g) {
    const size_t used = static_cast<size_t>(app->chat.composer.length), most = chat_composer_limit(app);
    if (used * 4 < most * 3) return 0;
    const float s = app->scale, L = ui_line_h(app->font);
    const float close = app->chat.chat_edit_mode || app->chat.chat_reply_mode ? 28 * s : 0;
    char text[48];
    std::snprintf(text, sizeof text, "%zu / %zu bytes", used, most);
    const uint8_t *c = ui_col(used > most ? UI_COL_DANGER : UI_COL_MUTED);
    ui_label(app->font, c[0], c[1], c[2], 2, text, app->disp_w - 16 * s - close, g->top - L);
    return _text_w(app->font, text) + 12 * s;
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
    if (rc == 0 && again) {
        app->chat.resend.on = 1;
        std::memcpy(app->chat.resend.conv, app->conv_id, 16);
        std::memcpy(app->chat.resend.key, f.key, 16);
    }
    app->redraw = 1;
}

void context_line(quorvane_app *app, const chat_composer_geom *g, float reserve) {
    const float s = app->scale, L = ui_line_h(app->font);
    const float x0 = 16 * s, right = x0 + app->disp_w - 32 * s, W = app->disp_w - 32 * s - reserve, y = g->top - L;
    app->chat.typing_shown = 0;
    if (chat_voice_context_line(app, x0, right, y, g->top)) return;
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
        const ui_emoji_renderer renderer = ui_emoji_kit_renderer(app->emoji_r);
        ui_md_draw_line(&f, c[0], c[1], c[2], prefix, app->chat.reply_preview, x0, y, W - 22 * s - 6 * s, app->chat.reply_md,
                        chat_emoji(app), &renderer);
        if (close_button(app, right, y)) {
            app->mouse.clicked = 0;
            app->chat.chat_reply_mode = 0;
        }
        return;
    }
    if (!app->worker) return;
    const int online = quorvane_worker_conv_peer_online(app->worker, app->conv_id) > 0;
    app->chat.presence_shown = online;
    quorvane_worker_outgoing file{};
    if (quorvane_worker_outgoing_list(app->worker, app->conv_id, &file, 1) == 1) return outgoing_line(app, file, x0, y, x0 + W);
    const uint8_t *muted = ui_col(UI_COL_MUTED);
    if (const uint64_t left = quorvane_worker_peer_typing_left_ms(app->worker, app->conv_id)) {
        ui_label(app->font, muted[0], muted[1], muted[2], 0, "typing…", x0, y);
        ui_mark("typing…", x0, y, _text_w(app->font, "typing…"), ui_line_h(app->font));
        // nothing else may draw a frame when the notice lapses: the loop wakes for it
        app->chat.typing_shown = 1;
        app->chat.typing_until = n_gui_get_time() + static_cast<double>(left) / 1000.0;
        return;
    }
    if (online) {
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
        ui_label_elide(app->font, muted[0], muted[1], muted[2], about, x0, y, W);
}

}  // namespace

int chat_popup_rows(quorvane_app *app, const chat_composer_geom *g, const char (*labels)[QV_CHAT_POPUP_LABEL], int n,
                    int highlight, const char (*emoji)[UI_PICKER_CODE_SIZE], int *shown) {
    const float s = app->scale, L = ui_line_h(app->font);
    const float x0 = 16 * s, pad = 12 * s, row = 40 * s, tail = emoji ? 40 * s : 0;
    float w = 220 * s;
    for (int i = 0; i < n; i++) w = std::max(w, _text_w(app->font, labels[i]) + 2 * pad + tail);
    w = std::min(w, std::max(row + tail, app->disp_w - 2 * x0));
    const uint8_t *t = ui_col(UI_COL_TEXT);
    // a row's emoji is drawn only while the renderer holds the pack's pictures
    const quorvane_emoji_cache *cache = emoji ? chat_emoji(app) : nullptr;
    int hit = -1, drawn = 0;
    for (int i = 0; i < n; i++) {
        const float y = g->top - L - (i + 1) * row;
        if (y < 0) break;
        drawn++;
        quorvane_overlays_note(&app->chat.overlays, x0, y, w, row);
        if (ui_button(app->font, "", &app->mouse, 0, x0, y, w, row)) hit = i;
        // the row Enter and Tab take, apart from the one the pointer is over
        if (i == highlight && ui_box_ok(x0, y, w, row))
            al_draw_rounded_rectangle(x0 + 1, y + 1, x0 + w - 1, y + row - 1, ui_radius(), ui_radius(), ui_al_col(UI_COL_INPUT_FOCUS),
                                      2);
        ui_label_fit(app->font, t[0], t[1], t[2], labels[i], x0 + pad, y + (row - L) / 2, w - 2 * pad - tail);
        if (cache) ui_emoji_draw_code(app->emoji_r, cache, emoji[i], x0 + w - tail + (tail - L) / 2, y + (row - L) / 2, L);
        ui_mark(labels[i], x0, y, w, row);
    }
    if (hit >= 0) app->mouse.clicked = 0;
    if (shown) *shown = drawn;
    return hit;
}

namespace {

// The members an "@" being typed at the caret names: what each completes to,
// its row's label, and where the fragment starts and how long it is.
struct mention_list {
    size_t start = 0, typed = 0;
    int n = 0;
    char names[QV_CHAT_MENTION_ROWS][65], users[QV_CHAT_MENTION_ROWS][65];
    char labels[QV_CHAT_MENTION_ROWS][QV_CHAT_POPUP_LABEL];
};

bool mentions_at_caret(quorvane_app *app, mention_list *m) {
    if (!app->worker || quorvane_worker_conv_kind(app->worker, app->conv_id) < 1) return false;
    const char *text = ui_composer_text(&app->chat.composer);
    if (!quorvane_mention_typing(text, static_cast<size_t>(app->chat.composer.caret), &m->start, &m->typed)) return false;
    // the fragment after the sign, at most 64 bytes of it
    m->n = chat_mention_matches(app, text + m->start + 1, std::min<size_t>(m->typed, 64), m->names, QV_CHAT_MENTION_ROWS, m->users);
    for (int i = 0; i < m->n; i++) {
        const char *user = m->users[i];
        if (user[0] && std::strcmp(user, m->names[i]))
            std::snprintf(m->labels[i], sizeof m->labels[i], "%.64s (@%.64s)", m->names[i], user);
        else
            std::snprintf(m->labels[i], sizeof m->labels[i], "%s", m->names[i]);
    }
    return m->n > 0;
}

// A mention is "@" and the username, which the messages draw as one
// mention and the member's own client knows as its own; a display name of
// two words would be a mention of its first where the conversation's
// names are not known. Without a username known here, the display name:
// the member's client looks for it, and the messages draw a display name
// of the open conversation's people whole (quorvane_app_md_ref_words).
void complete_mention(quorvane_app *app, const mention_list &m, int i) {
    ui_composer *c = &app->chat.composer;
    const char *name = m.users[i][0] ? m.users[i] : m.names[i];
    const size_t grown = static_cast<size_t>(c->length) + std::strlen(name) + 1 - m.typed;
    if (!ui_composer_complete_mention(c, static_cast<int>(m.start), static_cast<int>(m.typed), name) &&
        grown > static_cast<size_t>(UI_COMPOSER_MAX))
        chat_composer_full(app);
    app->redraw = 1;
}

// 1 when it showed: the shortcode pop-up would stand where it does
bool mention_popup(quorvane_app *app, const chat_composer_geom *g) {
    mention_list m;
    if (!mentions_at_caret(app, &m)) return false;
    const int hit = chat_popup_rows(app, g, m.labels, m.n);
    if (hit >= 0) complete_mention(app, m, hit);
    return true;
}

}  // namespace

int chat_mention_matches(quorvane_app *app, const char *prefix, size_t len, char names[][65], int max, char (*users)[65]) {
    if (!app || !app->worker || !prefix) return 0;
    int n = 0;
    const size_t members = quorvane_worker_conv_member_count(app->worker, app->conv_id);
    for (size_t i = 0; i < members && n < max; i++) {
        uint8_t user[16];
        if (quorvane_worker_conv_member_at(app->worker, app->conv_id, i, user, nullptr, nullptr, nullptr) != 0) continue;
        if (!std::memcmp(user, app->self_id, 16)) continue;
        // a member's username is known here once someone was looked up by
        // it on this device (a chat started, a group made, a member added)
        char name[65] = "", username[65] = "";
        (void)quorvane_worker_person_names(app->worker, app->conv_id, user, name, sizeof name, username, sizeof username);
        if (!(name[0] && starts_with_nocase(name, prefix, len)) && !(username[0] && starts_with_nocase(username, prefix, len)))
            continue;
        std::memcpy(names[n], name[0] ? name : username, 65);
        if (users) std::memcpy(users[n], username, 65);
        n++;
    }
    return n;
}

size_t chat_composer_limit(const quorvane_app *app) {
    // a reply and an edit carry their target beside the text
    return app && (app->chat.chat_edit_mode || app->chat.chat_reply_mode) ? QV_SEND_QUOTE_MAX : static_cast<size_t>(UI_COMPOSER_MAX);
}

namespace {

// A key or a paste where no composer is any more: refused, and said why.
bool refused_here(quorvane_app *app) {
    const char *not_sent = nullptr;
    if (!chat_left_text(app, &not_sent)) return false;
    set_status(app, QV_ST_ERROR, not_sent);
    return true;
}

}  // namespace

void chat_composer_type(quorvane_app *app, uint32_t cp) {
    if (!app || refused_here(app)) return;
    if (ui_composer_insert(&app->chat.composer, cp) < 0) chat_composer_full(app);
}

void chat_composer_paste(quorvane_app *app, const char *clip) {
    if (!app || !clip || refused_here(app)) return;
    size_t taken = 0;
    const int whole = ui_composer_paste(&app->chat.composer, clip, &taken);
    app_paste_said(app, whole ? N_GUI_PASTE_WHOLE : taken ? N_GUI_PASTE_CUT : N_GUI_PASTE_REFUSED, taken, std::strlen(clip),
                   UI_COMPOSER_MAX, "a message");
}

int chat_mention_tab(quorvane_app *app) {
    mention_list m;
    if (!app || !mentions_at_caret(app, &m)) return 0;
    complete_mention(app, m, 0);
    return 1;
}

void chat_composer_geometry(quorvane_app *app, chat_composer_geom *g) {
    const float s = app->scale, L = ui_line_h(app->font);
    const float W = app->disp_w - 32 * s;
    g->x = 16 * s;
    g->narrow = 120 * s > W - 324 * s;
    g->w = g->narrow ? W : W - 324 * s;
    g->extra = g->narrow ? 46 * s : 0;
    g->h = ui_composer_measure(&app->chat.composer, app->font, g->w, 40 * s, 16 + 5 * L);
    g->top = app->disp_h - 16 * s - g->h - g->extra;
}

namespace {

// Where the composer and its buttons were, in a conversation we were taken
// out of: why nothing can be written there. Nothing here takes a click.
void left_row(quorvane_app *app, const chat_composer_geom *g, const char *text) {
    const float W = app->disp_w - 32 * app->scale, h = g->h + g->extra;
    app->chat.comp_w = app->chat.comp_h = 0;
    al_draw_line(g->x, g->top, g->x + W, g->top, ui_al_col(UI_COL_BORDER), 1);
    const uint8_t *c = ui_col(UI_COL_WARNING);
    const float tw = static_cast<float>(al_get_text_width(app->font, text));
    if (tw <= W) {
        ui_label(app->font, c[0], c[1], c[2], 1, text, g->x + W / 2, g->top + (h - ui_line_h(app->font)) / 2);
    } else {
        const float th = ui_wrapped_height(app->font, text, W);
        ui_wrapped_draw(app->font, c[0], c[1], c[2], text, g->x, g->top + (h - th) / 2, W);
    }
    ui_mark(text, g->x, g->top, W, h);
}

}  // namespace

void chat_composer_draw(quorvane_app *app, const chat_composer_geom *g, float list_top) {
    (void)list_top;
    if (const char *left = chat_left_text(app)) return left_row(app, g, left);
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
    // the pack's grin once the renderer holds its picture, else a text face;
    // ":)" names the button for a test either way
    const quorvane_emoji_entry *grin = nullptr;
    if (const quorvane_emoji_cache *cache = chat_emoji(app)) (void)quorvane_emoji_cache_match(cache, ":grin:", 0, 6, &grin);
    ui_mark(":)", bx[0], by, bw[0], 40 * s);
    if (ui_button(app->font, grin ? "" : ":)", &app->mouse, app->chat.picker_open, bx[0], by, bw[0], 40 * s)) {
        app->mouse.clicked = 0;
        app->chat.picker_open = !app->chat.picker_open;
    }
    if (grin) {
        const float L = ui_line_h(app->font);
        (void)ui_emoji_draw_entry(app->emoji_r, grin, bx[0] + (bw[0] - L) / 2, by + (40 * s - L) / 2, L);
    }
    const int recording = app->voice.recording;
    ui_mark("Record", bx[1], by, bw[1], 40 * s);
    if (ui_button(app->font, "", &app->mouse, recording, bx[1], by, bw[1], 40 * s)) {
        app->mouse.clicked = 0;
        quorvane_app_record_toggle(app);
    }
    const uint8_t *t = ui_col(UI_COL_TEXT), *on = ui_col(UI_COL_ON_ACCENT);
    const uint8_t *mic = recording ? on : t;
    ui_icon(recording ? 1 : 0, mic[0], mic[1], mic[2], bx[1] + bw[1] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    ui_mark("attach", bx[2], by, bw[2], 40 * s);
    if (ui_button(app->font, "", &app->mouse, 0, bx[2], by, bw[2], 40 * s)) {
        app->mouse.clicked = 0;
        quorvane_app_attach_file(app);
    }
    ui_icon(2, t[0], t[1], t[2], bx[2] + bw[2] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    if (ui_button(app->font, "", &app->mouse, 1, bx[3], by, bw[3], 40 * s)) {
        app->mouse.clicked = 0;
        ui_chat_send(app);
    }
    ui_icon(3, on[0], on[1], on[2], bx[3] + bw[3] / 2 - 10 * s, by + 10 * s, 20 * s, 20 * s);
    context_line(app, g, limit_note(app, g));
    if (mention_popup(app, g)) app->chat.shortcode.shown = 0;
    else chat_shortcode_popup(app, g);
}

bool chat_writing_elsewhere(const quorvane_app *app, const uint8_t conv[16]) {
    return app->screen == QV_SCR_CHAT && app->conv_open && std::memcmp(app->conv_id, conv, 16) != 0 &&
           !ui_composer_empty(&app->chat.composer);
}
