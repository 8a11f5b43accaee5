// One conversation row and the count badge: see ui_convrow.h.
#include "ui_convrow.h"

#include "app.h"
#include "client_msgstore.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// The instance bar's initials, declared here alone: its header's unread
// record shares its name with the application's.
void quorvane_instbar_initials(const char *name, char *out, size_t cap);

namespace {

// LEN bytes of TEXT, or fewer before a zero byte in them.
void put(char *out, size_t cap, const char *text, size_t len) { quorvane_copy_text(out, cap, text, strnlen(text, len)); }

void one_line(char *s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) < 32 || *s == 127) *s = ' ';
}

void file_preview(const quorvane_ms_msgrec *m, char *out, size_t cap) {
    quorvane_file_meta meta;
    if (quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m->text), m->text_len, &meta) != 0) {
        put(out, cap, "[attachment]", 12);
    } else {
        const char *kind = quorvane_is_image_mime(meta.mime)   ? "[image]"
                           : quorvane_is_video_mime(meta.mime) ? "[video]"
                                                               : "[file]";
        // the name the file is saved under: a peer's direction overrides or
        // C1 controls would make "photo<U+202E>gpj.exe" read as an image here
        char name[UI_CONVROW_FILE_NAME_MAX + 1];
        quorvane_safe_basename(meta.name, name, sizeof name);
        char text[sizeof name + 16];
        std::snprintf(text, sizeof text, "%s %s", kind, name);
        put(out, cap, text, sizeof text);
    }
    // the record carries the file's key
    quorvane_cleanse(&meta, sizeof meta);
}

const uint8_t *col(int slot) { return ui_col(slot); }

// A pill of half-width HW and half-height HH centred at (cx, cy).
void pill(float cx, float cy, float hw, float hh, int slot) {
    if (!ui_box_ok(cx - hw, cy - hh, 2 * hw, 2 * hh)) return;
    al_draw_filled_rounded_rectangle(cx - hw, cy - hh, cx + hw, cy + hh, hh, hh, ui_al_col(slot));
}

void centred_text(ALLEGRO_FONT *f, int slot, float cx, float cy, const char *text) {
    n_gui_draw_text(f, ui_al_col(slot), cx, cy - ui_line_h(f) / 2, ALLEGRO_ALIGN_CENTRE, text);
}

// The unread marker centred at (cx, cy): a count pill, a marked dot, or the
// muted conversation's quiet dot.
void unread_marker(quorvane_app *app, const uint8_t id[16], const quorvane_unread *u, int muted, float cx, float cy) {
    const float m = app->scale;
    if (u && u->count > 0) {
        char text[8];
        ui_convrow_unread_text(u->count, text);
        const float hw = std::max(10 * m, _text_w(app->font, text) / 2 + 6 * m);
        pill(cx, cy, hw, 10 * m, u->mentioned ? UI_COL_BADGE : UI_COL_ACCENT);
        centred_text(app->font, UI_COL_ON_ACCENT, cx, cy, text);
    } else if (u && u->second) {
        al_draw_filled_circle(cx, cy, 6 * m, ui_al_col(u->mentioned ? UI_COL_BADGE : UI_COL_ACCENT));
    } else if (muted) {
        ++app->roster.roster_worker_calls;
        if (quorvane_worker_unread(app->worker, id, nullptr) != 0) al_draw_filled_circle(cx, cy, 6 * m, ui_al_col(UI_COL_MUTED));
    }
}

// The "i" of a direct chat: 1 when it took the click.
int profile_button(quorvane_app *app, const uint8_t id[16], float x, float y, float w, float h) {
    quorvane_worker *wk = app->worker;
    if (!app->signed_in) return 0;
    app->roster.roster_worker_calls += 2;
    if (quorvane_worker_conv_member_count(wk, id) != 2 || quorvane_worker_conv_kind(wk, id) != 0) return 0;
    const float side = ui_line_h(app->font) + 12;
    const float bx = x + w - 8 - side, by = y + (h - side) / 2;
    if (!ui_button(app->font, "i", &app->mouse, 0, bx, by, side, side)) return 0;
    app->mouse.clicked = 0;
    for (size_t i = 0; i < 2; i++) {
        uint8_t user[16];
        ++app->roster.roster_worker_calls;
        if (quorvane_worker_conv_member_at(wk, id, i, user, nullptr, nullptr, nullptr) == 0 &&
            std::memcmp(user, app->self_id, 16) != 0) {
            quorvane_app_open_profile(app, user, id);
            break;
        }
    }
    return 1;
}

}  // namespace

/* ---- texts ---- */

int ui_convrow_preview(const quorvane_ms_msgrec *m, char *out, size_t cap) {
    if (!out || cap == 0) return 0;
    out[0] = '\0';
    if (!m) return 0;
    const size_t len = std::min<size_t>(m->text_len, QV_MS_TEXT_MAX);
    int md = 0;
    switch (m->type) {
    case QV_MSG_TEXT:
        put(out, cap, m->text, len);
        md = quorvane_msg_uses_markdown(QV_MSG_TEXT, m->text, len) ? 1 : 0;
        break;
    case QV_MSG_FILE: file_preview(m, out, cap); break;
    case QV_MSG_DELETE: put(out, cap, "message deleted", 15); break;
    case QV_MSG_REPLY:
        if (len > UI_CONVROW_REPLY_PREFIX) {
            const char *t = m->text + UI_CONVROW_REPLY_PREFIX;
            const size_t n = len - UI_CONVROW_REPLY_PREFIX;
            put(out, cap, t, n);
            md = quorvane_msg_uses_markdown(QV_MSG_REPLY, t, n) ? 1 : 0;
        }
        break;
    case QV_MSG_VOICE: put(out, cap, "[voice]", 7); break;
    case QV_MSG_LINK: put(out, cap, "[link]", 6); break;
    default: put(out, cap, m->text, len); break;
    }
    // markdown is flattened onto one line by its drawer; plain text is not
    if (!md) one_line(out);
    return md;
}

void ui_convrow_title_fallback(const uint8_t conv_id[16], char *out, size_t cap) {
    if (!out || cap == 0) return;
    std::snprintf(out, cap, "Conversation %02x%02x", conv_id ? conv_id[0] : 0, conv_id ? conv_id[1] : 0);
}

int ui_convrow_title(quorvane_app *app, const uint8_t conv_id[16], char *out, size_t cap) {
    if (!out || cap == 0) return 0;
    // A peer's name may fill all 64 bytes the store keeps: fetched whole, so
    // the cut below is ours and falls between characters, not the worker's.
    char name[QV_MS_NAME_MAX + 2];
    ++app->roster.roster_worker_calls;
    if (quorvane_worker_conv_display(app->worker, conv_id, name, sizeof name) == 0) {
        put(out, cap, name, sizeof name);
        // names come from peers: a newline or tab would not stay on the line
        one_line(out);
    } else {
        out[0] = '\0';
    }
    if (out[0]) return 1;
    ui_convrow_title_fallback(conv_id, out, cap);
    return 0;
}

void ui_convrow_unread_text(uint32_t count, char out[8]) {
    if (count > UI_CONVROW_UNREAD_SHOWN)
        std::snprintf(out, 8, "99+");
    else
        std::snprintf(out, 8, "%u", count);
}

void ui_convrow_badge_text(int count, char out[16]) { std::snprintf(out, 16, "%d", std::min(count, UI_BADGE_SHOWN)); }

void ui_convrow_requests_text(int count, char *out, size_t cap) {
    if (out && cap) std::snprintf(out, cap, "%u join request%s to review", static_cast<unsigned>(count), count == 1 ? "" : "s");
}

/* ---- drawing ---- */

void draw_badge(quorvane_app *app, int count, float cx, float cy) {
    if (!app || !app->font) return;
    char text[16];
    ui_convrow_badge_text(count, text);
    const float h = static_cast<float>(static_cast<int>(0.9f * ui_line_h(app->font)));
    const float w = std::max(h, _text_w(app->font, text) + 0.6f * h);
    pill(cx, cy, w / 2, h / 2, UI_COL_BADGE);
    centred_text(app->font, UI_COL_ON_ACCENT, cx, cy, text);
}

int conv_row(quorvane_app *app, const uint8_t conv_id[16], float x, float y, float w, float h) {
    if (!app || !conv_id || !app->font) return 0;
    quorvane_worker *wk = app->worker;
    const float m = app->scale, lh = ui_line_h(app->font);
    const bool hover = ui_hit(app->mouse.x, app->mouse.y, x, y, w, h);
    if (hover) {
        if (ui_box_ok(x, y, w, h))
            al_draw_filled_rounded_rectangle(x, y, x + w, y + h, ui_radius(), ui_radius(), ui_al_col(UI_COL_SECONDARY));
        if (app->mouse.cursor == 0) app->mouse.cursor = 1;
    }

    char title[UI_CONVROW_TITLE_MAX];
    ui_convrow_title(app, conv_id, title, sizeof title);
    ui_mark(title, x, y, w, h);

    // avatar: the group's photo or the peer's picture once loaded (asked for
    // as the row shows), else the initials on a circle
    const float s = h - 12, ax = x + 8, ay = y + 6;
    ALLEGRO_BITMAP *picture = s > 0 ? quorvane_app_peer_avatar(app, conv_id) : nullptr;
    if (picture) {
        ui_draw_avatar(picture, ax, ay, s);
    } else if (s > 0) {
        al_draw_filled_circle(ax + s / 2, ay + s / 2, s / 2, ui_al_col(UI_COL_ACCENT));
        char initials[9];
        quorvane_instbar_initials(title, initials, sizeof initials);
        n_gui_draw_text(app->font, ui_al_col(UI_COL_ON_ACCENT), ax + s / 2, ay + (s - lh) / 2, ALLEGRO_ALIGN_CENTRE, initials);
    }

    const float tx = x + s + 24, right = x + w - 64 * m;
    float title_x = tx;
    ++app->roster.roster_worker_calls;
    if (quorvane_worker_conv_peer_online(wk, conv_id)) {
        al_draw_filled_circle(tx + 4, y + 8 + 0.4f * lh, 4, ui_al_col(UI_COL_SUCCESS));
        title_x = tx + 14;
    }
    const quorvane_unread *u = quorvane_app_unread_of(app, conv_id);
    ALLEGRO_FONT *tf = u && app->font_bold ? app->font_bold : app->font;
    app->roster.roster_worker_calls += 2;
    const int blocked = quorvane_worker_get_blocked(wk, conv_id) == 1;
    const int muted = quorvane_worker_conv_effective(wk, conv_id, 0) == 1;
    const char *tag = blocked ? "blocked" : muted ? "muted" : nullptr;
    const float tag_w = tag ? 10 + _text_w(app->font, tag) : 0;
    const uint8_t *t = col(UI_COL_TEXT);
    // a code in a group's name, a preview's too, draws as its emoji, as in the chat
    const quorvane_emoji_cache *emoji = chat_emoji(app);
    const ui_emoji_renderer renderer = ui_emoji_kit_renderer(app->emoji_r);
    const float title_w = ui_emoji_line_elide(tf, t[0], t[1], t[2], title, emoji, title_x, y + 8,
                                              std::max(0.0f, right - 8 - tag_w - title_x), &renderer);
    if (tag) {
        const float end = title_x + title_w;
        const uint8_t *c = col(blocked ? UI_COL_WARNING : UI_COL_MUTED);
        ui_label(app->font, c[0], c[1], c[2], 0, tag, end + 10, y + 8);
    }

    // the second line: requests to review, the last message, or why there is none
    const float ly = y + 8 + lh;
    ++app->roster.roster_worker_calls;
    const int requests = wk ? quorvane_worker_join_pending(wk, conv_id) : 0;
    if (requests > 0) {
        char text[64];
        ui_convrow_requests_text(requests, text, sizeof text);
        const uint8_t *c = col(UI_COL_WARNING);
        ui_label_fit(app->font, c[0], c[1], c[2], text, tx, ly, w - s - 12 - 64 * m - 26);
    } else {
        ++app->roster.roster_worker_calls;
        const size_t count = quorvane_worker_msg_count(wk, conv_id);
        if (count > 0) {
            // one message copied, and only for a row on screen
            quorvane_ms_msgrec last;
            ++app->roster.roster_worker_calls;
            ++app->roster.roster_msg_copies;
            if (quorvane_worker_msg_at(wk, conv_id, count - 1, &last) == 0) {
                char text[QV_MS_TEXT_MAX + 1];
                const int md = ui_convrow_preview(&last, text, sizeof text);
                // the chat's set: a mention or a conversation named shows as it does there
                ui_md_fonts fonts;
                chat_md_fonts(app, &fonts);
                int cx, cy, cw, ch;
                al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
                const int l = std::max(cx, ui_px(tx)), r = std::min(cx + cw, ui_px(right));
                const int top = std::max(cy, ui_px(ly)), bot = std::min(cy + ch, ui_px(ly + lh + 2));
                if (r > l && bot > top) {
                    al_set_clipping_rectangle(l, top, r - l, bot - top);
                    const uint8_t *c = col(UI_COL_MUTED);
                    ui_md_draw_line(&fonts, c[0], c[1], c[2], nullptr, text, tx, ly, w - s - 12 - 74 * m - 28, md, emoji,
                                    &renderer);
                    al_set_clipping_rectangle(cx, cy, cw, ch);
                }
                quorvane_cleanse(text, std::strlen(text));
            }
            quorvane_cleanse(&last, sizeof last);
        } else {
            ++app->roster.roster_worker_calls;
            const bool locked = wk && quorvane_worker_conv_locked(wk, conv_id);
            const uint8_t *c = col(locked ? UI_COL_WARNING : UI_COL_MUTED);
            ui_label_fit(app->font, c[0], c[1], c[2], locked ? "Locked — waiting for a member to come online" : "No messages yet",
                         tx, ly, std::max(0.0f, right - 8 - tx));
        }
    }

    unread_marker(app, conv_id, u, muted, right, y + h / 2);
    if (profile_button(app, conv_id, x, y, w, h)) return 0;
    if (ui_box_ok(tx, y + h + 2, x + w - tx, 1))
        al_draw_line(tx, y + h + 2.5f, x + w, y + h + 2.5f, ui_al_col(UI_COL_BORDER), 1);
    return hover && app->mouse.clicked ? 1 : 0;
}
