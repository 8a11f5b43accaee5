// The rows of the chat list: day separators, sender lines, text bubbles with
// their meta line, reply quotes, system pills and deleted placeholders. Each
// row advances the running y by exactly the height the layout gave it, so
// what is drawn and what was measured agree; a row is drawn only near the
// list's band.
#include "app.h"
#include "ui_chat.h"
#include "ui_chat_links.h"
#include "ui_chat_media.h"

#include "n_gui_text.h"
#include <allegro5/allegro_primitives.h>
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_kit.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The stored length is clamped to QV_MS_TEXT_MAX, so a record claiming more is never read past its
// buffer.
size_t body_len(const quorvane_ms_msgrec *m) { return static_cast<size_t>(std::min<uint64_t>(m->text_len, QV_MS_TEXT_MAX)); }

// A reply's own text after its header; empty for a header alone.
const char *reply_text(const quorvane_ms_msgrec *m) {
    // A body no longer than the header yields a static empty string rather than a pointer past the
    // text.
    return body_len(m) > QV_CHAT_REPLY_HEADER ? m->text + QV_CHAT_REPLY_HEADER : "";
}

// A plain calendar date of local time, for comparing days.
struct ymd {
    int y, m, d;
    bool operator==(const ymd &o) const { return y == o.y && m == o.m && d == o.d; }
};

// Fails when localtime_r cannot convert T; the callers then leave their output empty.
bool local_date(time_t t, ymd *out) {
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return false;
    *out = {tm.tm_year, tm.tm_mon, tm.tm_mday};
    return true;
}

// Two bytes give four hex digits; any other count gives the first four bytes as eight digits.
void hex_name(const uint8_t *id, int bytes, char *out, size_t cap) {
    if (bytes == 2)
        std::snprintf(out, cap, "%02x%02x", id[0], id[1]);
    else
        std::snprintf(out, cap, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
}

// Uses the member's name when the worker has a non-empty one, else the author's id in hex, so a
// quote always shows some name.
void member_or_hex(quorvane_app *app, const uint8_t author[16], int hex_bytes, char *out, size_t cap) {
    char name[65] = "";
    if (app->worker && quorvane_worker_conv_member_name(app->worker, app->conv_id, author, name, sizeof name) == 1 && name[0])
        std::snprintf(out, cap, "%s", name);
    else
        hex_name(author, hex_bytes, out, cap);
}

// Draws one line for a reply: an accent bar, then "name: " and a preview of the message replied
// to, which is found by its author and target counter.
void draw_reply_quote(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, float x, float y, float width,
                      const quorvane_emoji_cache *emoji, const ui_emoji_renderer *renderer) {
    uint8_t author[16];
    uint64_t target = 0;
    const char *t = nullptr;
    size_t tl = 0;
    // A body that does not decode as a reply draws nothing, not even the bar.
    if (quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(msg->text), body_len(msg), author, &target, &t, &tl) != 0)
        return;
    char name[65];
    if (!std::memcmp(author, app->self_id, 16))
        std::snprintf(name, sizeof name, "You");
    else
        member_or_hex(app, author, 2, name, sizeof name);
    // Kept as the quoted text when there is no worker or the worker no longer has the original.
    char text[QV_MS_TEXT_MAX + 1] = "original message";
    int md = 0;
    quorvane_ms_msgrec orig{};
    if (app->worker && quorvane_worker_msg_by(app->worker, app->conv_id, author, target, &orig) == 0)
        msg_preview(&orig, text, sizeof text, &md);
    quorvane_cleanse(&orig, sizeof orig);
    const float s = app->scale, L = ui_line_h(app->font);
    al_draw_filled_rounded_rectangle(x, y, x + 3 * s, y + L, 1.5f * s, 1.5f * s, ui_al_col(own ? UI_COL_ON_ACCENT : UI_COL_ACCENT));
    char prefix[70];
    std::snprintf(prefix, sizeof prefix, "%s: ", name);
    ui_md_fonts f;
    chat_md_fonts(app, &f);
    const uint8_t *c = ui_col(own ? UI_COL_ON_ACCENT_MUTED : UI_COL_MUTED);
    ui_md_draw_line(&f, c[0], c[1], c[2], prefix, text, x + 6 * s, y, width - 6 * s, md, emoji, renderer);
    char mark[128];
    // The prefix is cut at 70 bytes and the text at 40, so "quote: " plus both always fits the
    // 128-byte mark.
    std::snprintf(mark, sizeof mark, "quote: %.70s%.40s", prefix, text);
    ui_mark(mark, x, y, width, L);  // what a test outside the program reads of the message replied to
    quorvane_cleanse(mark, sizeof mark);
    quorvane_cleanse(text, sizeof text);
}

// The sender line of a message that is not our own.
void sender_name(quorvane_app *app, const quorvane_ms_msgrec *m, bool group, char *out, size_t cap) {
    // A group, or a conversation with no title, falls back to an eight-digit hex id; a direct chat
    // shows its title instead.
    char name[65] = "";
    if (app->worker && quorvane_worker_conv_member_name(app->worker, app->conv_id, m->author, name, sizeof name) == 1 && name[0])
        std::snprintf(out, cap, "%s", name);
    else if (group || !app->conv_title[0])
        hex_name(m->author, 4, out, cap);
    else
        std::snprintf(out, cap, "%s", app->conv_title);
}

// What every row of one frame draws with, filled once by chat_draw_rows; a row pulled sideways
// gets a copy with its x edges moved.
struct row_ctx {
    quorvane_app *app;
    ui_md_fonts fonts;
    const quorvane_emoji_cache *emoji;  // as the layout measured with
    ui_emoji_renderer renderer;
    float L, s, x0, W, right, M;
    float band_top, band_bot;
    bool group;
    char self_name[65];
    const char *self_user;  // the account's name: a mention completed is "@" and it
};

// One line of slack above and below the band, so a row just past an edge is still drawn.
bool shows(const row_ctx &r, float y, float h) { return y + h >= r.band_top - r.L && y <= r.band_bot + r.L; }

// What follows a bubble: its actions and, 2 s below it, its reactions row.
void after_bubble(row_ctx &r, const quorvane_ms_msgrec *m, bool own, float x, float y, float w, float h) {
    bubble_affordances(r.app, m, own, r.x0, r.W, x, y, h, w);
    draw_msg_reactions(r.app, m, x, w, y + h + 2 * r.s, r.L);
}

// T is the text's height as the layout measured it; below 0, measured here.
float text_bubble(row_ctx &r, const quorvane_ms_msgrec *m, float y, uint64_t index, float row_top, float row_h, float T) {
    quorvane_app *app = r.app;
    const bool own = chat_is_own(app, m);
    const bool reply = m->type == QV_MSG_REPLY;
    int md = 0;
    const char *text = chat_sel_text(m, &md);
    if (!text) text = "";
    // A reply reserves one line plus 4 for its quote above the text.
    const float Q = reply ? r.L + 4 : 0;
    // the layout's own figure: measured again, a long text was wrapped twice a frame
    if (T < 0) T = bubble_wrap_h(app, m, r.M - 20);
    char meta[96];
    chat_meta_line(app, m, own, meta, sizeof meta);
    // Example: a reply with L 20, T 40 and a time gives 24 + 40 + 20 padding + 20 for the meta
    // line, 104 in all.
    const float h = Q + T + 20 + (m->time ? r.L : 0);
    // Only a single-line text without a quote shrinks to fit: it takes the wider of its drawn
    // width and the meta line, plus 20 padding, never more than M.
    float w = r.M;
    // a line's width as it is drawn: a code span is set in the wider monospaced font
    if (!reply && T <= r.L + 1)
        w = std::min(r.M, 20 + std::max(ui_md_width(&r.fonts, text, r.emoji, md, r.M - 20), _text_w(app->font, meta)));
    // Off the band the height is still returned, so the running y moves as if the row had been
    // drawn.
    if (!shows(r, y, h)) return h;
    const float x = own ? r.right - w : r.x0;
    int fill = UI_COL_PANEL;
    // Own bubbles take the accent; another's message turns to the mention colour when it names the
    // user's display name or account name.
    if (own)
        fill = UI_COL_ACCENT;
    else if ((r.self_name[0] && quorvane_text_mentions(text, r.self_name)) || (r.self_user[0] && quorvane_text_mentions(text, r.self_user)))
        fill = UI_COL_MENTION;
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, ui_radius(), ui_radius(), ui_al_col(fill));
    n_gui_text_box_begin(x + 10, x + w - 10);
    if (reply) draw_reply_quote(app, m, own, x + 10, y + 10, w - 20, r.emoji, &r.renderer);
    // Set from the message's author, device and id before chat_sel_row and the drawing that
    // follows.
    app->chat.table_owner = chat_table_owner(m);
    chat_sel_row(app, m, own, &r.fonts, md, text, x + 10, y + 10 + Q, r.M - 20, w - 20, T, index, row_top, row_h);
    if (md) {
        const uint8_t *c = own ? nullptr : ui_col(UI_COL_TEXT);
        ui_md_draw(&r.fonts, text, r.emoji, own ? 255 : c[0], own ? 255 : c[1], own ? 255 : c[2], x + 10, y + 10 + Q,
                   r.M - 20, &r.renderer);
    } else {
        const uint8_t *c = ui_col(own ? UI_COL_ON_ACCENT : UI_COL_TEXT);
        ui_md_draw_plain(&r.fonts, text, r.emoji, c[0], c[1], c[2], x + 10, y + 10 + Q, r.M - 20, &r.renderer);
    }
    (void)chat_link_pointer(app, &r.fonts, text, r.emoji, md, x + 10, y + 10 + Q, r.M - 20, T);
    if (meta[0]) {
        const uint8_t *c = ui_col(own ? UI_COL_ON_ACCENT_MUTED : UI_COL_MUTED);
        ui_label(app->font, c[0], c[1], c[2], 2, meta, x + w - 10, y + 10 + Q + T);
        // where a test reads a message's state: its first words, then the line
        char mark[64];
        // Up to 24 bytes of the text and 32 of the meta line, within the 64-byte mark.
        std::snprintf(mark, sizeof mark, "%.24s — %.32s", text, meta);
        ui_mark(mark, x, y, w, h);
    }
    n_gui_text_box_end();
    after_bubble(r, m, own, x, y, w, h);
    return h;
}

// A voice note's card (ui_chat_voice.cpp) over its time line, then its
// actions and reactions.
float voice_bubble(row_ctx &r, const quorvane_ms_msgrec *m, float y, float h) {
    if (!shows(r, y, h)) return h;
    const bool own = chat_is_own(r.app, m);
    // The card is the bubble height less the reactions and the time line: h 120, R 30 and L 20
    // with a time give a card 70 high.
    const float R = chat_reactions_h(r.app, m, r.L), x = own ? r.right - r.M : r.x0, card = h - R - (m->time ? r.L : 0);
    chat_voice_card(r.app, m, own, x, y, r.M, card);
    chat_media_line_under(r.app, m, "Voice note", x, y, r.M, card, r.L);
    after_bubble(r, m, own, x, y, r.M, h - R);
    return h;
}

}  // namespace

// Writes "Today", "Yesterday" or a short weekday-day-month date for the message's local day, or
// nothing when either time cannot be converted.
void chat_day_label(uint64_t time_ms, time_t now, char *out, size_t cap) {
    if (!out || !cap) return;
    out[0] = '\0';
    const time_t t = static_cast<time_t>(time_ms / 1000);
    ymd msg{}, today{}, yesterday{};
    if (!local_date(t, &msg) || !local_date(now, &today)) return;
    // the day before today by the calendar: 31 December is the day before
    // 1 January, which no difference of day-of-year keys can tell
    struct tm tm {};
    localtime_r(&now, &tm);
    // Day 0 is normalised by mktime: on 1 January it becomes 31 December of the year before.
    tm.tm_mday -= 1;
    tm.tm_hour = 12;  // clear of daylight-saving edges
    tm.tm_isdst = -1;
    const time_t y = mktime(&tm);
    const bool have_yesterday = y != static_cast<time_t>(-1) && local_date(y, &yesterday);
    if (msg == today) {
        std::snprintf(out, cap, "Today");
    } else if (have_yesterday && msg == yesterday) {
        std::snprintf(out, cap, "Yesterday");
    } else {
        struct tm mt {};
        localtime_r(&t, &mt);
        // strftime returns 0 when the date does not fit CAP, and its output is then unspecified,
        // hence the reset.
        if (!strftime(out, cap, "%a %d %b", &mt)) out[0] = '\0';
    }
}

// Fills OUT with a one-line preview cut to fit CAP and returns its byte length; only text and
// replies can report markdown.
int msg_preview(const quorvane_ms_msgrec *msg, char *out, size_t cap, int *markdown) {
    if (markdown) *markdown = 0;
    if (!out || !cap) return 0;
    out[0] = '\0';
    if (!msg) return 0;
    const char *text = msg->text;
    size_t len = body_len(msg);
    switch (msg->type) {
    case QV_MSG_TEXT: break;
    case QV_MSG_REPLY:
        text = reply_text(msg);
        len = std::strlen(text);
        break;
    case QV_MSG_FILE: {
        quorvane_file_meta meta{};
        // A file shows its name, or "attachment" when the body does not decode or has no name; it
        // returns early because no markdown applies.
        const bool ok = quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(msg->text), len, &meta) == 0 && meta.name[0];
        char name[256];
        std::snprintf(name, sizeof name, "%s", ok ? meta.name : "attachment");
        quorvane_cleanse(&meta, sizeof meta);
        quorvane_copy_cstr(out, cap, name);
        return static_cast<int>(std::strlen(out));
    }
    case QV_MSG_DELETE: text = "message deleted"; len = std::strlen(text); break;
    case QV_MSG_VOICE: text = "voice message"; len = std::strlen(text); break;
    case QV_MSG_LINK: text = "link"; len = std::strlen(text); break;
    case QV_MSG_STICKER: text = "sticker"; len = std::strlen(text); break;
    default: break;
    }
    if ((msg->type == QV_MSG_TEXT || msg->type == QV_MSG_REPLY) && markdown) *markdown = quorvane_msg_uses_markdown(msg->type, text, len);
    // cap − 1 leaves room for the terminator written after the copy.
    const size_t n = n_gui_utf8_cut(text, len, cap - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

// A 64-bit hash of author, device and message id: each byte is XORed in and the state is then
// multiplied by a fixed odd constant; the id's bytes go in lowest first.
uint64_t chat_table_owner(const quorvane_ms_msgrec *msg) {
    uint64_t h = 0x14650fb0739d0383ull;
    auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (uint8_t b : msg->author) mix(b);
    for (uint8_t b : msg->author_device) mix(b);
    for (int i = 0; i < 8; i++) mix(static_cast<uint8_t>(msg->msg_id >> (8 * i)));
    return h;
}

// Joins the local time, a delivery word for own messages, and "(edited)", with " · " only between
// pieces that are present, e.g. "12:30 · Read · (edited)".
void chat_meta_line(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, char *out, size_t cap) {
    if (!out || !cap) return;
    out[0] = '\0';
    size_t n = 0;
    auto add = [&](const char *piece) {
        const int w = std::snprintf(out + n, cap - n, "%s", piece);
        // Even after a truncated piece, n stops at cap − 1, so the next snprintf still gets at
        // least one byte.
        if (w > 0) n = std::min(cap - 1, n + static_cast<size_t>(w));
    };
    if (msg->time) {
        const time_t t = static_cast<time_t>(msg->time / 1000);
        struct tm tm {};
        char hm[16] = "";
        if (localtime_r(&t, &tm) && strftime(hm, sizeof hm, "%H:%M", &tm)) add(hm);
    }
    if (own) {
        // A peer's receipt names the highest counter it read, of anyone's:
        // it covers only what the server took, never a text it refused or
        // one whose answer has not come.
        const char *status = "Sent";
        const int r = app && app->worker ? quorvane_worker_send_status(app->worker, msg->conv_id, msg->msg_id) : -1;
        const uint64_t cursor = app && app->worker ? quorvane_worker_conv_read_cursor(app->worker, msg->conv_id) : 0;
        // The order decides: Failed first, then Sending… (only when the worker gave −1, which is
        // also the value without a worker), then Read once the peer's cursor reaches this id, else
        // Sent.
        if (r == 0 || msg->send_status == 3)
            status = "Failed";
        else if (r == -1 && msg->send_status == 1)
            status = "Sending…";
        else if (cursor && cursor >= msg->msg_id)
            status = "Read";
        if (n) add(" · ");
        add(status);
    }
    if (msg->edited) {
        if (n) add(" · ");
        add("(edited)");
    }
}

// Draws the visible rows from first_index; each row's top comes from the layout's heights, so a
// row drawn shorter or longer cannot shift the next.
void chat_draw_rows(quorvane_app *app, const chat_list_view *lv, float list_top, float list_bot, float line_h, bool group) {
    row_ctx r{};
    r.app = app;
    chat_md_fonts(app, &r.fonts);
    r.emoji = chat_emoji(app);
    r.renderer = ui_emoji_kit_renderer(app->emoji_r);
    r.L = line_h;
    r.s = app->scale;
    r.x0 = 16 * r.s;
    r.W = app->disp_w - 32 * r.s;
    r.right = r.x0 + r.W;
    r.M = 0.66f * r.W;
    r.band_top = list_top;
    r.band_bot = list_bot;
    r.group = group;
    char about[2];
    if (!app->worker || quorvane_worker_self_profile(app->worker, r.self_name, sizeof r.self_name, about, sizeof about) != 0)
        r.self_name[0] = '\0';
    r.self_user = ui_textfield_text(&app->login.f_user);
    const time_t now = time(nullptr);

    const float cx = r.x0 + r.W / 2;
    // The top pill appears only when the list's first row is visible and lv->top_row leaves room
    // above it; chat.top_row 1 reads as still loading.
    if (lv->top_row && app->chat.top_row && lv->vs.visible_count && lv->vs.first_index == 0) {
        const float ty = list_top + lv->vs.first_top - lv->top_row;
        const uint8_t *c = ui_col(UI_COL_MUTED);
        const char *top = app->chat.top_row == 1 ? "Loading older messages…" : "Beginning of conversation";
        ui_pill(app->font, c[0], c[1], c[2], 0, top, cx, ty + 6);
        ui_mark(top, cx, ty + 6, 1, 1);  // where a test sees the back-fill end
    }
    float y = list_top + lv->vs.first_top;
    // Starts at the day before the window, so a separator is drawn only where the day changes.
    int64_t running = lv->day_before;
    for (uint64_t k = 0; k < lv->vs.visible_count; k++) {
        const uint64_t rel = lv->vs.first_index + k, i = lv->start + rel;
        const float row_top = y, row_h = lv->rows[rel];
        quorvane_ms_msgrec m{};
        // A message that cannot be read leaves its slot empty but keeps its height.
        if (!app->worker || quorvane_worker_msg_at(app->worker, app->conv_id, i, &m) != 0) {
            y = row_top + row_h;
            continue;
        }
        // a row pulled sideways to reply to it is drawn moved by the pull, whole
        const float dx = chat_swipe_row(app, &m, row_top, row_h);
        row_ctx moved{};
        // Only a positive pull moves the row; the band and line height stay those of r.
        if (dx > 0) {
            moved = r;
            moved.x0 += dx;
            moved.right += dx;
        }
        row_ctx &rc = dx > 0 ? moved : r;
        const float rcx = cx + dx;
        if (m.time) {
            const int64_t key = chat_day_key(m.time);
            if (key != running) {
                running = key;
                char label[64];
                chat_day_label(m.time, now, label, sizeof label);
                const uint8_t *c = ui_col(UI_COL_MUTED);
                // The separator's L + 12 is added whether or not it is drawn.
                if (shows(r, y, r.L + 12)) ui_pill(app->font, c[0], c[1], c[2], 1, label, rcx, y + 6);
                y += r.L + 12;
            }
        }
        const bool own = chat_is_own(app, &m);
        if (!own && m.type != QV_MSG_SYSTEM) {
            char name[65];
            sender_name(app, &m, r.group, name, sizeof name);
            const uint8_t *c = ui_col(UI_COL_MUTED);
            if (shows(r, y, r.L)) {
                ui_label(app->font, c[0], c[1], c[2], 0, name, rc.x0 + 10, y);
                const float nw = _text_w(app->font, name);
                char mark[80];
                std::snprintf(mark, sizeof mark, "author: %s", name);
                ui_mark(mark, rc.x0 + 10, y, nw, r.L);  // whose a test reads the message to be
                if (ui_hit(app->mouse.x, app->mouse.y, rc.x0 + 10, y, nw, r.L)) {
                    if (!app->mouse.cursor) app->mouse.cursor = 1;
                    // The click is consumed, so nothing else drawn this frame handles it again.
                    if (app->mouse.clicked) {
                        app->mouse.clicked = 0;
                        quorvane_app_open_profile(app, m.author, app->conv_id);
                    }
                }
            }
            y += r.L;
        }
        // the bubble fills what is left of the row above its gap
        const float bubble_h = row_top + row_h - 8 - y;
        switch (m.type) {
        case QV_MSG_SYSTEM:
            if (m.text[0] && shows(r, y, r.L + 12)) {
                const uint8_t *c = ui_col(UI_COL_MUTED);
                ui_pill(app->font, c[0], c[1], c[2], 1, m.text, rcx, y + 6);
                char mark[80];
                std::snprintf(mark, sizeof mark, "system: %.64s", m.text);
                ui_mark(mark, r.x0, y, r.W, r.L + 12);  // where a test finds the line
            }
            break;
        case QV_MSG_DELETE: {
            const char *t = "message deleted";
            const float w = _text_w(app->font, t) + 20, x = own ? rc.right - w : rc.x0;
            if (shows(r, y, r.L + 20)) {
                al_draw_rounded_rectangle(x, y, x + w, y + r.L + 20, ui_radius(), ui_radius(), ui_al_col(UI_COL_BORDER), 1);
                const uint8_t *c = ui_col(UI_COL_MUTED);
                ui_label(app->font, c[0], c[1], c[2], 0, t, x + 10, y + 10);
                ui_mark(t, x, y, w, r.L + 20);
            }
            break;
        }
        case QV_MSG_VOICE: voice_bubble(rc, &m, y, bubble_h); break;
        case QV_MSG_FILE: case QV_MSG_LINK: case QV_MSG_STICKER:
            // A file, link or sticker that the media code does not take as a card falls through to
            // a text bubble.
            if (chat_media_kind_of(app, &m) != CHAT_MEDIA_NONE) {
                const chat_media_geom g{rc.L, rc.s, rc.x0, rc.W, rc.right, rc.M, rc.band_top, rc.band_bot};
                chat_media_draw(app, &g, &m, y, bubble_h);
                break;
            }
            text_bubble(rc, &m, y, i, row_top, row_h, lv->texts ? lv->texts[rel] : -1);  // a sticker the pack does not know: its code
            break;
        default: text_bubble(rc, &m, y, i, row_top, row_h, lv->texts ? lv->texts[rel] : -1); break;
        }
        quorvane_cleanse(&m, sizeof m);
        // The next row starts from the layout's figure, whatever the drawing added.
        y = row_top + row_h;
    }
}
