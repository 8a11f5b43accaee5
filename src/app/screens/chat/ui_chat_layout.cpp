// The chat list's geometry: how tall each row is, the per-message cache that
// keeps those heights between frames, the history window (which slice of the
// stored messages is laid out), the scroll clamp, the visible range and the
// rate-limited requests for older history.
#include "app.h"
#include "ui_chat.h"
#include "ui_chat_media.h"
#include "ui_draw.h"

#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_md.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The pass's running day key and the row height it gives a message.
float row_height(quorvane_app *app, const quorvane_ms_msgrec &m, float bubble, float line_h, int64_t *running) {
    const float sender = (chat_is_own(app, &m) || m.type == QV_MSG_SYSTEM) ? 0 : line_h;
    float sep = 0;
    if (m.time) {
        const int64_t key = chat_day_key(m.time);
        if (key != *running) {
            sep = line_h + 12;
            *running = key;
        }
    }
    return bubble + sender + 8 + sep;
}

// One message's three heights; false when it could not be copied.
bool measure(quorvane_app *app, uint64_t i, float width, float line_h, int64_t *running, float *text_h, float *react_h,
             float *row_h) {
    quorvane_ms_msgrec m{};
    if (!app->worker || quorvane_worker_msg_at(app->worker, app->conv_id, i, &m) != 0) {
        *text_h = *react_h = *row_h = 0;
        return false;
    }
    *text_h = bubble_wrap_h(app, &m, width);
    *react_h = chat_reactions_h(app, &m, line_h);
    *row_h = row_height(app, m, bubble_height_from(app, &m, *text_h, *react_h, line_h), line_h, running);
    quorvane_cleanse(&m, sizeof m);
    return true;
}

// The position of the message at index i; 0 when there is none (or it has none yet).
uint64_t position_at(quorvane_app *app, uint64_t i) {
    quorvane_ms_msgrec m{};
    const uint64_t pos = app->worker && quorvane_worker_msg_at(app->worker, app->conv_id, i, &m) == 0 ? m.position : 0;
    quorvane_cleanse(&m, sizeof m);
    return pos;
}

// The index the message at position `anchor` has now: back-filled messages
// sort before it, messages that came in since after it. Unsent ones (no
// position yet) before it stay before it.
uint64_t index_of_position(quorvane_app *app, uint64_t anchor, uint64_t count) {
    uint64_t k = 0;
    quorvane_ms_msgrec m{};
    while (k < count && quorvane_worker_msg_at(app->worker, app->conv_id, k, &m) == 0 && (!m.position || m.position < anchor)) {
        quorvane_cleanse(&m, sizeof m);
        k++;
    }
    quorvane_cleanse(&m, sizeof m);
    return k;
}

// R holds the pictures of CACHE's current pack; a cache without a pack has none to hold.
bool holds(const ui_emoji *r, const quorvane_emoji_cache *c) {
    if (!quorvane_emoji_cache_pack(c)) return true;
    return r && r->atlas && r->cache == c && r->version == quorvane_emoji_cache_version(c);
}

// The index the anchor's message has now: where it was, or moved by the
// messages that went in above it; else looked for in the window.
bool find_anchor(quorvane_app *app, uint64_t count, uint64_t start, uint64_t *out) {
    const auto &a = app->chat.anchor;
    auto is_anchor = [&](uint64_t i) {
        quorvane_ms_msgrec m{};
        const bool ok = i >= start && i < count && quorvane_worker_msg_at(app->worker, app->conv_id, i, &m) == 0 &&
                        m.msg_id == a.msg_id && !std::memcmp(m.author, a.author, 16);
        quorvane_cleanse(&m, sizeof m);
        return ok;
    };
    const uint64_t moved = count >= a.count ? a.index + (count - a.count) : a.index;
    for (uint64_t i : {a.index, moved}) {
        if (is_anchor(i)) {
            *out = i;
            return true;
        }
    }
    for (uint64_t i = start; i < count; i++) {
        if (is_anchor(i)) {
            *out = i;
            return true;
        }
    }
    return false;
}

float height_from(const float *rows, uint64_t from, uint64_t n) {
    float h = 0;
    for (uint64_t i = from; i < n; i++) h += rows[i];
    return h;
}

// When the toast goes (it shows 1.5 s unless it says); -1 without one.
double toast_end(const quorvane_app *app) {
    const quorvane_chat &ch = app->chat;
    return ch.toast[0] ? ch.toast_at + (ch.toast_dur > 0 ? ch.toast_dur : 1.5) : -1;
}

template <class T> bool grow(T **p, uint64_t cap) {
    void *n = std::realloc(*p, cap * sizeof(T));
    if (!n) return false;
    *p = static_cast<T *>(n);
    return true;
}

// Heights of a frame whose window the cache does not describe (growth
// failed): cached entries where the index lies in the cached range.
std::vector<float> &scratch_rows() {
    static std::vector<float> rows;  // UI thread only
    return rows;
}

}  // namespace

int chat_is_own(const quorvane_app *app, const quorvane_ms_msgrec *msg) {
    static const uint8_t none[16] = {};
    return std::memcmp(app->self_id, none, 16) && !std::memcmp(app->self_id, msg->author, 16);
}

// A name, more than two members, or a channel as the server announces it:
// one with no name and its maker alone, which read as a direct chat led
// nowhere to add or rename, and gave a former member's message the
// conversation's title for an author.
bool chat_is_group(quorvane_app *app) {
    if (!app || !app->worker) return false;
    char gname[65] = "";
    return (quorvane_worker_conv_group_name(app->worker, app->conv_id, gname, sizeof gname) == 1 && gname[0]) ||
           quorvane_worker_conv_member_count(app->worker, app->conv_id) > 2 ||
           quorvane_worker_conv_kind(app->worker, app->conv_id) == 2;
}

int64_t chat_day_key(uint64_t time_ms) {
    const time_t t = static_cast<time_t>(time_ms / 1000);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return -1;
    return static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday;
}

void chat_md_fonts(const quorvane_app *app, ui_md_fonts *out) {
    std::memset(out, 0, sizeof *out);
    out->regular = app->font;
    out->bold = app->font_bold;
    out->italic = app->font_italic;
    out->bold_italic = app->font_bold_italic;
    out->mono = app->font_mono;
    out->heading[0] = app->font_h1;
    out->heading[1] = app->font_h2;
    out->heading[2] = app->font_h3;
    // wide tables keep their scroll in the record, which the callback writes;
    // references read the signed-in name and the conversations' names
    out->table = quorvane_app_md_table;
    out->ref = quorvane_app_md_ref;
    out->ref_words = quorvane_app_md_ref_words;
    out->user = const_cast<quorvane_app *>(app);
}

uint32_t chat_pack_version(quorvane_app *app) {
    // Everything the emoji in a text take their size from, folded into one
    // key: the packs the worker reports, the packs this side's caches hold,
    // and whether the renderers hold their pictures (codes are text until then).
    uint32_t h = 0;
    auto fold = [&h](uint32_t v) { h = h * 2654435761u + v; };
    if (app->worker) {
        fold(quorvane_worker_emoji_version(app->worker));
        fold(quorvane_worker_sticker_version(app->worker));
    }
    fold(quorvane_emoji_cache_version(app->emoji_cache));
    fold(quorvane_emoji_cache_version(app->noto_cache));
    fold(chat_emoji(app) ? 1 : 0);
    return h;
}

const quorvane_emoji_cache *chat_emoji(const quorvane_app *app) {
    if (!app || !app->emoji_cache || !app->emoji_r) return nullptr;
    const quorvane_emoji_cache *c = app->emoji_cache, *noto = app->noto_cache;
    if (!holds(app->emoji_r, c)) return nullptr;
    // the second set's codes are found through this cache and drawn by its own renderer
    if (noto && (c->first_layer == noto || c->last_layer == noto) &&
        (app->emoji_r->other != app->noto_r || !holds(app->noto_r, noto)))
        return nullptr;
    return c;
}

float bubble_wrap_h(quorvane_app *app, const quorvane_ms_msgrec *msg, float width) {
    if (!app || !msg) return 0;
    switch (msg->type) {
    case QV_MSG_SYSTEM: case QV_MSG_FILE: case QV_MSG_DELETE: case QV_MSG_VOICE: case QV_MSG_LINK: return 0;
    default: break;
    }
    app->chat.text_measures++;
    const char *text = msg->text;
    size_t len = static_cast<size_t>(std::min<uint64_t>(msg->text_len, QV_MS_TEXT_MAX));
    if (msg->type == QV_MSG_REPLY) {
        if (len <= QV_CHAT_REPLY_HEADER) {
            text = "";
            len = 0;
        } else {
            text += QV_CHAT_REPLY_HEADER;
            len -= QV_CHAT_REPLY_HEADER;
        }
    }
    ui_md_fonts f;
    chat_md_fonts(app, &f);
    const quorvane_emoji_cache *emoji = chat_emoji(app);
    if (msg->type != QV_MSG_STICKER && quorvane_msg_uses_markdown(msg->type, text, len)) return ui_md_height(&f, text, emoji, width);
    if (msg->type == QV_MSG_STICKER) return ui_wrapped_emoji_height(app->font, text, emoji, width);
    return ui_md_height_plain(&f, text, emoji, width);
}

float bubble_height_from(quorvane_app *app, const quorvane_ms_msgrec *msg, float text_h, float react_h, float line_h) {
    if (!app || !msg) return 0;
    const float L = line_h, R = react_h, T = text_h;
    const float time_line = msg->time ? L : 0;
    // files, voice notes, link cards and installed stickers take their cards' heights
    if (const float card = chat_media_height(app, msg, L, time_line); card >= 0) return card + R;
    switch (msg->type) {
    case QV_MSG_SYSTEM: return L + 12;
    case QV_MSG_DELETE: return L + 20;
    case QV_MSG_REPLY: return T + L + 4 + 20 + time_line + R;
    default: return T + 20 + time_line + R;  // stickers too while no emoji cache finds their code
    }
}

int chat_cache_key_equal(const chat_cache_key *a, const chat_cache_key *b) {
    return a->count == b->count && a->start == b->start && a->revision == b->revision && a->width == b->width &&
           a->line_h == b->line_h && a->scale == b->scale && a->images == b->images && a->packs == b->packs &&
           !std::memcmp(a->conv, b->conv, 16);
}

void chat_ensure_cache(quorvane_app *app, uint64_t count, uint64_t start, float width, float line_h) {
    if (!app) return;
    chat_layout_cache &c = app->chat.cache;
    if (start > count) start = 0;
    chat_cache_key k{};
    k.count = count;
    k.start = start;
    k.revision = app->worker ? quorvane_worker_conv_revision(app->worker, app->conv_id) : 0;
    k.width = width;
    k.line_h = line_h;
    k.scale = app->scale;
    k.images = app->media.generation;
    k.packs = chat_pack_version(app);
    std::memcpy(k.conv, app->conv_id, 16);
    if (c.valid && chat_cache_key_equal(&c.key, &k)) return;
    if (c.capacity < count) {
        uint64_t cap = c.capacity ? c.capacity : 64;
        while (cap < count) cap *= 2;
        // each pointer is replaced only by a successful reallocation
        // every array is tried: one that grew is kept even when another did not
        const bool t = grow(&c.text_h, cap), r = grow(&c.react_h, cap), h = grow(&c.row_h, cap), d = grow(&c.prev_day, cap);
        if (!(t && r && h && d)) {
            c.valid = 0;
            return;
        }
        c.capacity = cap;
    }
    int64_t running = -1;
    float sum = 0;
    for (uint64_t i = start; i < count; i++) {
        c.prev_day[i] = running;
        if (measure(app, i, width, line_h, &running, &c.text_h[i], &c.react_h[i], &c.row_h[i])) sum += c.row_h[i];
    }
    c.key = k;
    c.sum = sum;
    c.valid = 1;
}

void chat_ask_backfill(quorvane_app *app, uint64_t count) {
    if (!app || !app->worker) return;
    int loading = 0, complete = 0;
    if (quorvane_worker_backfill_state(app->worker, app->conv_id, &loading, &complete, nullptr) != 0 || loading || complete)
        return;
    const double now = n_gui_get_time();
    if (now - app->chat.bf_asked_at < QV_CHAT_BACKFILL_GAP) return;
    app->chat.count_at_ask = count;
    const uint64_t first = app->chat.win_start == UINT64_MAX ? 0 : app->chat.win_start;
    app->chat.bf_anchor = first < count ? position_at(app, first) : 0;
    app->chat.bf_asked_at = now;
    (void)quorvane_worker_backfill(app->worker, app->conv_id);
}

void chat_on_open(quorvane_app *app) {
    if (!app) return;
    quorvane_chat &ch = app->chat;
    app->roster.unread_refresh = 1;  // its counts go once it is read
    ch.chat_scroll = ch.chat_scroll_max = 0;
    ch.chat_popup[0] = ch.chat_popup[1] = ch.chat_selecting = ch.chat_menu = 0;
    ch.chat_react_mode = ch.chat_edit_mode = ch.chat_reply_mode = 0;
    ch.receipt_count = static_cast<size_t>(-1);
    ui_composer_clear(&ch.composer);
    ch.win_start = UINT64_MAX;
    ch.count_at_ask = 0;
    ch.bf_anchor = 0;
    ch.bf_asked_at = -1e9;
    uint64_t seen = 0;
    if (app->worker) (void)quorvane_worker_backfill_state(app->worker, app->conv_id, nullptr, nullptr, &seen);
    ch.bf_seen = seen;
    ch.del_msg_open = ch.del_conv_open = ch.del_confirm = 0;
    ch.picker_open = 0;  // left open in the chat before, it does not greet the next one
    ui_retention_forget(&ch.vanish);
    chat_swipe_reset(app);
    ch.pending_link[0] = '\0';
    ch.receipt_due = 0;
    ch.anchor.set = 0;
    ch.typing_shown = 0;
    std::memset(&ch.goal, 0, sizeof ch.goal);
    std::memset(&ch.shortcode, 0, sizeof ch.shortcode);  // an Escape there closed nothing here
    quorvane_overlays_clear(&ch.overlays);
}

void chat_list_layout(quorvane_app *app, float wrap_w, float line_h, chat_list_view *out) {
    quorvane_chat &ch = app->chat;
    std::memset(out, 0, sizeof *out);
    ch.frame_at = n_gui_get_time();
    const uint64_t goal_at = chat_goal_seek(app);
    const uint64_t count = app->worker ? quorvane_worker_msg_count(app->worker, app->conv_id) : 0;
    const bool goal = goal_at < count;
    if (app->worker) {
        uint64_t done = 0;
        if (quorvane_worker_backfill_state(app->worker, app->conv_id, nullptr, nullptr, &done) == 0 && done != ch.bf_seen) {
            // older messages went in before the window: the same ones stay in view.
            // Only those: messages that came in at the bottom meanwhile count
            // too, and shifting by them shrank the window of a reader scrolled
            // up until the view fell to the bottom (and marked them read).
            if (ch.count_at_ask && ch.bf_anchor && ch.win_start != UINT64_MAX)
                ch.win_start = index_of_position(app, ch.bf_anchor, count);
            ch.count_at_ask = 0;
            ch.bf_seen = done;
        }
    }
    if (goal) ch.win_start = chat_goal_window(goal_at, count);
    ch.win_start = quorvane_histwin_start(count, ch.win_start, QV_CHAT_WINDOW, !goal && app->chat.chat_scroll < 1 ? 1 : 0);
    chat_ensure_cache(app, count, ch.win_start, wrap_w, line_h);
    const uint64_t start = ch.win_start;

    // The top row's place is kept whenever the window reaches the oldest
    // held message, shown or not: a row that came and went with the
    // request moved every row of a short list while it loaded.
    ch.top_row = 0;
    const bool top_slot = start == 0 && count > 0 && app->worker;
    if (top_slot) {
        int loading = 0, complete = 0;
        if (quorvane_worker_backfill_state(app->worker, app->conv_id, &loading, &complete, nullptr) == 0)
            ch.top_row = loading ? 1 : complete ? 2 : 0;
    }
    const float top_row = top_slot ? line_h + 12 : 0;

    chat_layout_cache &c = ch.cache;
    const bool cached = c.valid && c.key.count == count && c.key.start == start;
    const float *rows = nullptr;
    float sum = 0;
    if (cached) {
        rows = c.row_h + start;
        sum = c.sum;
    } else {
        std::vector<float> &tmp = scratch_rows();
        tmp.assign(count - start, 0);
        int64_t running = -1;
        for (uint64_t i = start; i < count; i++) {
            float t, r;
            if (c.valid && i >= c.key.start && i < c.key.count && !std::memcmp(c.key.conv, app->conv_id, 16) &&
                c.key.width == wrap_w && c.key.line_h == line_h) {
                tmp[i - start] = c.row_h[i];
            } else {
                measure(app, i, wrap_w, line_h, &running, &t, &r, &tmp[i - start]);
            }
            sum += tmp[i - start];
        }
        rows = tmp.data();
    }
    // Scrolled up, the rows on screen stay where they are: what grew or
    // shrank below the first of them moves the offset by as much.
    auto &an = ch.anchor;
    uint64_t at = 0;
    const float view_h = std::max(line_h, app->chat.chat_band_bot - app->chat.chat_band_top);
    if (goal) {
        // opened at a message: it stands in the middle of the view, wherever the list stood
        app->chat.chat_scroll = chat_goal_scroll(rows, start, count, goal_at, view_h);
        an.set = 0;
        ch.goal.on = 0;
        ch.goal.shown = 1;
    }
    if (app->chat.chat_scroll >= 1 && an.set && !std::memcmp(an.conv, app->conv_id, 16) && find_anchor(app, count, start, &at))
        app->chat.chat_scroll += height_from(rows, at - start, count - start) - an.below;
    app->chat.chat_scroll_max = std::max(0.0f, top_row + sum - view_h);
    app->chat.chat_scroll = std::clamp(app->chat.chat_scroll, 0.0f, app->chat.chat_scroll_max);
    quorvane_vscroll_compute_pad(rows, static_cast<size_t>(count - start), &out->vs, view_h, app->chat.chat_scroll, top_row);
    out->count = count;
    out->start = start;
    out->top_row = top_row;
    out->view_h = view_h;
    out->rows = rows;
    out->texts = cached ? c.text_h + start : nullptr;
    out->day_before = cached && out->vs.visible_count ? c.prev_day[start + out->vs.first_index] : -1;

    an.set = 0;
    quorvane_ms_msgrec m{};
    if (app->chat.chat_scroll >= 1 && out->vs.visible_count && app->worker &&
        quorvane_worker_msg_at(app->worker, app->conv_id, start + out->vs.first_index, &m) == 0) {
        an.set = 1;
        std::memcpy(an.conv, app->conv_id, 16);
        std::memcpy(an.author, m.author, 16);
        an.msg_id = m.msg_id;
        an.index = start + out->vs.first_index;
        an.count = count;
        an.below = height_from(rows, out->vs.first_index, count - start);
    }
    quorvane_cleanse(&m, sizeof m);

    chat_goal_mark(app, out);
    if (out->vs.visible_count && out->vs.first_index == 0) {
        if (start > 0)
            ch.win_start = quorvane_histwin_backfill(start, QV_CHAT_WINDOW);
        else
            chat_ask_backfill(app, count);
    }
}

void chat_release(quorvane_app *app) {
    if (!app) return;
    chat_layout_cache &c = app->chat.cache;
    std::free(c.text_h);
    std::free(c.react_h);
    std::free(c.row_h);
    std::free(c.prev_day);
    c = chat_layout_cache{};
    // what the user wrote belongs to the account signed in
    quorvane_cleanse(&app->chat.held, sizeof app->chat.held);
    quorvane_cleanse(app->chat.drafts, sizeof app->chat.drafts);
    chat_sel_drop(app);
    quorvane_cleanse(&app->chat.bar, sizeof app->chat.bar);
    quorvane_cleanse(&app->chat.swipe, sizeof app->chat.swipe);
    // the search, the recents and the reaction target were the account's
    // too: the recents are kept in its folder first
    chat_recents_save(app);
    ui_emoji_picker_init(&app->chat.picker);
    app->chat.picker_open = app->chat.chat_react_mode = 0;
    chat_voice_forget(app);
}

void ui_chat_tick(quorvane_app *app) {
    if (!app || app->screen != QV_SCR_CHAT || !app->conv_open || !app->worker) return;
    // a file on its way went, failed or came back after a restart
    const uint32_t outgoing = quorvane_worker_outgoing_epoch(app->worker);
    if (outgoing != app->chat.outgoing_seen) {
        app->chat.outgoing_seen = outgoing;
        app->redraw = 1;
    }
    // the peer's receipt turns our bubbles' "Sent" to "Read": a frame of its
    // own, or the window said "Sent" until something else moved
    const uint64_t read = quorvane_worker_conv_read_cursor(app->worker, app->conv_id);
    if (read != app->chat.read_seen) {
        app->chat.read_seen = read;
        app->redraw = 1;
    }
    // a drag let go in the frame that took its press ends in the next one
    if (app->chat.sel.dragging && !app->mouse.held) app->redraw = 1;
    // the header's retention, once the server answered for this chat
    if (ui_retention_take(app, &app->chat.vanish)) app->redraw = 1;
    const chat_cache_key &k = app->chat.cache.key;
    // a toast the last frame drew that has lapsed since
    const double end = toast_end(app), now = n_gui_get_time();
    if (end > app->chat.frame_at && end <= now) app->redraw = 1;
    // the composer's caret blinks: a frame at each edge of its look (it
    // stayed as the last frame left it, hidden for good when that fell
    // between blinks)
    if (app->chat.composer.focused && ui_caret_on(now) != ui_caret_on(app->chat.frame_at)) app->redraw = 1;
    // the context line's "typing…" comes with a notice and goes when it
    // lapses; its "online" follows the peer's presence, which a lost link
    // makes unknown
    if (!app->chat.chat_edit_mode && !app->chat.chat_reply_mode &&
        ((quorvane_worker_peer_typing(app->worker, app->conv_id) == 1) != (app->chat.typing_shown != 0) ||
         (quorvane_worker_conv_peer_online(app->worker, app->conv_id) > 0) != (app->chat.presence_shown != 0)))
        app->redraw = 1;
    if (!app->chat.cache.valid || std::memcmp(k.conv, app->conv_id, 16) ||
        k.revision != quorvane_worker_conv_revision(app->worker, app->conv_id) ||
        k.count != quorvane_worker_msg_count(app->worker, app->conv_id) || k.packs != chat_pack_version(app))
        app->redraw = 1;
}

double ui_chat_wake_in(const quorvane_app *app, double now) {
    if (!app || app->screen != QV_SCR_CHAT || !app->conv_open) return -1;
    double due = -1;
    for (double end : {app->chat.typing_shown ? app->chat.typing_until : -1.0, toast_end(app)})
        if (end > app->chat.frame_at && (due < 0 || end - now < due)) due = std::max(0.0, end - now);
    if (app->chat.composer.focused) {
        const double edge = std::max(0.0, (std::floor(now * 2) + 1) / 2 - now);  // the caret's next change of look
        if (due < 0 || edge < due) due = edge;
    }
    return due;
}
