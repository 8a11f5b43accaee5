// What the user can do to one message: the small buttons beside a bubble
// under the pointer, the action bar a long press opens, a right-click copy,
// the reactions row under a bubble, and replying, editing, deleting,
// reacting and messaging the author. Results go to the worker as commands,
// to the composer, to the picker's target or to the clipboard.
#include "app.h"
#include "ui_chat.h"

#include <allegro5/allegro_primitives.h>
#include "client_msgact.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_md.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// An unset quick reaction (first byte zero) falls back to QV_QUICK_REACT_DEFAULT, so every caller
// gets a code it can look up, mark and send.
const char *quick_code(const quorvane_app *app) { return app->quick_react[0] ? app->quick_react : QV_QUICK_REACT_DEFAULT; }

// Checks the first 16 bytes for any nonzero one; msg_can_dm passes no self id when this returns
// true, so the self comparison in chat_can_dm_rule is skipped.
bool zero16(const uint8_t *p) {
    for (int i = 0; i < 16; i++)
        if (p[i]) return false;
    return true;
}

// The result goes to the worker by msg_act_toggle, and msg_act_react_any sets the picker target's
// has_origin from whether it is null.
const uint8_t *device_of(const quorvane_ms_msgrec *m) {
    for (uint8_t b : m->author_device)
        if (b) return m->author_device;
    return nullptr;  // not known: the worker matches by author and id
}

// The worker's count is clamped to QV_CHAT_REACTIONS_MAX, so every caller can loop over its
// fixed-size array by the result; with no worker it is 0, which hides the reactions row and makes
// every code count as not ours.
size_t reactions_of(quorvane_app *app, const quorvane_ms_msgrec *msg, quorvane_ms_reaction_count *r) {
    return app->worker ? std::min(quorvane_worker_reactions(app->worker, app->conv_id, msg, r, QV_CHAT_REACTIONS_MAX),
                                  QV_CHAT_REACTIONS_MAX)
                       : 0;
}

// 1 when we reacted with CODE.
int mine_with(quorvane_app *app, const quorvane_ms_msgrec *msg, const char *code) {
    quorvane_ms_reaction_count r[QV_CHAT_REACTIONS_MAX];
    const size_t n = reactions_of(app, msg, r);
    // The first count whose name matches decides; a code missing from the counts gives 0, so
    // msg_act_toggle adds it.
    for (size_t i = 0; i < n; i++)
        if (!std::strcmp(r[i].name, code)) return r[i].mine ? 1 : 0;
    return 0;
}

// The member name is used only when the worker returns 1 and the name is not empty; otherwise the
// author's leading bytes as hex, e.g. bytes ab 01 ff 3c give "ab01" with hex_bytes 2 (replies) and
// "ab01ff3c" with any other value (direct messages).
void name_of(quorvane_app *app, const uint8_t author[16], int hex_bytes, char *out, size_t cap) {
    char name[65] = "";
    if (app->worker && quorvane_worker_conv_member_name(app->worker, app->conv_id, author, name, sizeof name) == 1 &&
        name[0])
        std::snprintf(out, cap, "%s", name);
    else if (hex_bytes == 2)
        std::snprintf(out, cap, "%02x%02x", author[0], author[1]);
    else
        std::snprintf(out, cap, "%02x%02x%02x%02x", author[0], author[1], author[2], author[3]);
}

// Both the cache and the renderer must be present: without a renderer even a code the pack knows
// falls back to its text.
bool has_emoji(const quorvane_app *app, const char *code) {
    return app->emoji_cache && app->emoji_r && quorvane_emoji_cache_lookup(app->emoji_cache, code);
}

// An emoji drawn from the pack, or its ":code:" when the pack has none, cut
// with "…" to MAX_W when that is positive. Returns the width taken.
float emoji_or_code(quorvane_app *app, const char *code, float x, float y, float size, int slot, bool draw, float max_w = 0) {
    if (has_emoji(app, code)) {
        if (draw) (void)ui_emoji_draw_entry(app->emoji_r, quorvane_emoji_cache_lookup(app->emoji_cache, code), x, y, size);
        // An emoji takes a square of SIZE whatever MAX_W is, so only the text form is ever elided.
        return size;
    }
    char text[48];
    // The code is cut at QV_MS_REACTION_NAME_MAX bytes, and snprintf bounds the whole ":code:" to
    // the 47 characters the buffer holds.
    std::snprintf(text, sizeof text, ":%.*s:", static_cast<int>(QV_MS_REACTION_NAME_MAX), code);
    if (max_w > 0) {
        n_gui_text_elide_begin();  // a name in a bar of reactions
        ui_fit_ellipsis_emoji(app->font, text, sizeof text, nullptr, max_w);
        n_gui_text_elide_end();
    }
    if (draw) {
        const uint8_t *c = ui_col(slot);
        ui_label(app->font, c[0], c[1], c[2], 0, text, x, y);
    }
    // The width is measured after eliding, so a chip sized from a call with draw false matches the
    // text a later drawing call puts in it.
    return _text_w(app->font, text);
}

// The quick reaction's button: its emoji centred on it, or "+1" as its label
// when the pack has none. A ":code:" there ran out of the button across its
// neighbours (the action bar's "React"). Returns whether it was clicked.
bool quick_button(quorvane_app *app, int mine, float x, float y, float w, float h, float size) {
    const char *code = quick_code(app);
    const bool emoji = has_emoji(app, code);
    // With an emoji the button gets an empty label, and the emoji is drawn after the button so the
    // button's face does not cover it; e.g. w = h = 22 and size 16 put it 3 in from each edge.
    const bool clicked = ui_button_fit(app->font, emoji ? "" : "+1", &app->mouse, mine, x, y, w, h) != 0;
    if (emoji) (void)emoji_or_code(app, code, x + (w - size) / 2, y + (h - size) / 2, size, UI_COL_TEXT, true);
    return clicked;
}

// Copies the target's conversation, author, 32-byte sending device and id into chat state, since
// the record passed in may be gone by the time the delete is confirmed; del_msg_open also makes
// bubble_affordances return early while the dialog is up.
void open_delete(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    quorvane_chat &c = app->chat;
    c.del_msg_open = 1;
    std::memcpy(c.del_conv, app->conv_id, 16);
    std::memcpy(c.del_author, msg->author, 16);
    std::memcpy(c.del_sender, msg->author_device, 32);
    c.del_msg_id = msg->msg_id;
}

// The bar's copy of the message is wiped, not just abandoned, so its content does not stay in chat
// state once the bar is gone.
void close_bar(quorvane_app *app) {
    app->chat.bar.open = 0;
    app->chat.chat_overlay = 0;
    quorvane_cleanse(&app->chat.bar.msg, sizeof app->chat.bar.msg);
    app->redraw = 1;
}

}  // namespace

// A null app is ignored; the text is copied into chat state, so the caller's buffer need not
// outlive the call, and the start time and duration are kept for the drawing code.
void chat_toast(quorvane_app *app, const char *text, double seconds) {
    if (!app) return;
    quorvane_copy_cstr(app->chat.toast, sizeof app->chat.toast, text);
    app->chat.toast_at = n_gui_get_time();
    app->chat.toast_dur = seconds;
    app->redraw = 1;
}

// An own text or reply: a reply's edit keeps its quote and changes its words.
bool chat_can_edit(const quorvane_ms_msgrec *msg, int own) {
    return own && msg && (msg->type == QV_MSG_TEXT || msg->type == QV_MSG_REPLY);
}

// Reply, React and the quick reaction are offered for every message; Copy only when the message
// yields text, and the probe buffer is wiped whether or not it did.
uint32_t chat_actions_of(const quorvane_ms_msgrec *msg, int own, int can_delete, int can_dm) {
    if (!msg) return 0;
    uint32_t bits = CHAT_ACT_REPLY | CHAT_ACT_REACT | CHAT_ACT_QUICK;
    char text[QV_MS_TEXT_MAX + 1];
    if (quorvane_msg_copy_text(msg, text, sizeof text)) bits |= CHAT_ACT_COPY;
    quorvane_cleanse(text, sizeof text);
    if (chat_can_edit(msg, own)) bits |= CHAT_ACT_EDIT;
    if (can_delete) bits |= CHAT_ACT_DELETE;
    if (can_dm) bits |= CHAT_ACT_MESSAGE;
    return bits;
}

// No direct message for our own message, a conversation of kind 0, a missing author, or an author
// equal to SELF; a null SELF skips only that last test.
int chat_can_dm_rule(int own, int conv_kind, const uint8_t author[16], const uint8_t *self) {
    if (own || conv_kind == 0 || !author) return 0;
    return self && !std::memcmp(author, self, 16) ? 0 : 1;
}

int msg_can_dm(quorvane_app *app, const quorvane_ms_msgrec *msg, int own) {
    if (!app || !msg) return 0;
    // Without a worker the kind is -1, which chat_can_dm_rule's kind test does not refuse.
    const int kind = app->worker ? quorvane_worker_conv_kind(app->worker, app->conv_id) : -1;
    return chat_can_dm_rule(own, kind, msg->author, zero16(app->self_id) ? nullptr : app->self_id);
}

int msg_thumbs_mine(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    return app && msg ? mine_with(app, msg, quick_code(app)) : 0;
}

// Returns -1 before touching the worker on any missing input; otherwise it sends the opposite of
// our current state, e.g. mine = 1 asks the worker to remove the reaction, and returns the
// worker's result.
int msg_act_toggle(quorvane_app *app, const quorvane_ms_msgrec *msg, const char *code) {
    if (!app || !app->worker || !msg || !code || !code[0]) return -1;
    const int mine = mine_with(app, msg, code);
    app->redraw = 1;
    return quorvane_worker_react(app->worker, app->conv_id, msg->author, device_of(msg), msg->msg_id, code, !mine);
}

void msg_act_reply(quorvane_app *app, const quorvane_ms_msgrec *msg, int own) {
    if (!app || !msg) return;
    quorvane_chat &c = app->chat;
    // The reply target is the author and message id; the name and preview below are only for the
    // context line above the composer.
    app->chat.chat_reply_mode = 1;
    std::memcpy(c.reply_author, msg->author, 16);
    c.reply_id = msg->msg_id;
    if (own)
        std::snprintf(c.reply_name, sizeof c.reply_name, "You");
    else
        name_of(app, msg->author, 2, c.reply_name, sizeof c.reply_name);
    char text[QV_MS_TEXT_MAX + 1];
    int md = 0;
    // n is the preview's length in bytes and md says whether it is markdown, which decides how it
    // is cut.
    const int n = msg_preview(msg, text, sizeof text, &md);
    c.reply_md = md;
    c.reply_preview[0] = '\0';
    // One byte of the preview buffer is kept for the terminator.
    const size_t limit = sizeof c.reply_preview - 1;
    // markdown is cut where its marks stay whole, plain text on a character boundary
    if (md && static_cast<size_t>(n) > limit) {
        // If markdown clipping fails the preview is left empty rather than cut through a mark; the
        // terminator at limit is written either way.
        if (!quorvane_md_clip(text, static_cast<size_t>(n), limit, c.reply_preview)) c.reply_preview[0] = '\0';
        c.reply_preview[limit] = '\0';
    } else {
        // The cut backs off to a character boundary, e.g. with limit 10 and a 3-byte character
        // starting at byte 9, k is 9.
        const size_t k = n_gui_utf8_cut(text, static_cast<size_t>(n), limit);
        std::memcpy(c.reply_preview, text, k);
        c.reply_preview[k] = '\0';
    }
    quorvane_cleanse(text, sizeof text);
    // Focusing the composer sends the next keystrokes into the reply.
    app->chat.composer.focused = 1;
    app->redraw = 1;
}

void msg_act_copy(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    if (!app || !msg) return;
    char text[QV_MS_TEXT_MAX + 1];
    // A message with no text gives no toast at all; the buffer is wiped in either case.
    if (quorvane_msg_copy_text(msg, text, sizeof text)) {
        const int ok = ui_clip_write_display(app->display, text);
        chat_toast(app, ok ? "Copied" : "Could not copy: no clipboard.", 1.5);
    }
    quorvane_cleanse(text, sizeof text);
}

void msg_act_dm(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    if (!app || !msg) return;
    char name[65];
    // A fallback name uses four hex bytes here, against two in a reply's name; the result of
    // opening the chat is ignored.
    name_of(app, msg->author, 4, name, sizeof name);
    (void)quorvane_app_dm_user(app, msg->author, name);
}

void msg_act_edit(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    if (!app || !msg) return;
    chat_draft_keep(app);  // the message takes the composer: a draft there comes back once the edit ends
    app->chat.chat_edit_mode = 1;
    // The edit targets the message by its sending device and id, not by author.
    std::memcpy(app->chat.edit_sender, msg->author_device, 32);
    app->chat.edit_id = msg->msg_id;
    // A pending reply is dropped when an edit starts, so the two modes are not both set.
    app->chat.chat_reply_mode = 0;
    // a reply's own words, without the quote its body begins with
    char text[QV_MS_TEXT_MAX + 1];
    (void)quorvane_msg_copy_text(msg, text, sizeof text);
    (void)ui_composer_set_text(&app->chat.composer, text);  // the caret ends up after the text
    quorvane_cleanse(text, sizeof text);
    app->chat.composer.focused = 1;
    app->redraw = 1;
}

void msg_act_react_any(quorvane_app *app, const quorvane_ms_msgrec *msg) {
    if (!app || !msg) return;
    ui_emoji_picker &p = app->chat.picker;
    ui_emoji_react_target &t = p.target;
    std::memcpy(t.conv_id, app->conv_id, 16);
    std::memcpy(t.author, msg->author, 16);
    std::memcpy(t.origin, msg->author_device, 32);
    // has_origin tells the picker's target whether the copied origin bytes are a real device.
    t.has_origin = device_of(msg) ? 1 : 0;
    t.value = msg->msg_id;
    p.sticker_tab = 0;
    app->chat.chat_react_mode = 1;
    // chat_react_mode makes the picker's choice go to the target above instead of into the
    // composer.
    app->chat.picker_open = 1;  // opened after the composer row, this very frame
    app->chat.picker_asked = 1;
    app->redraw = 1;
}

float chat_reactions_h(quorvane_app *app, const quorvane_ms_msgrec *msg, float line_h) {
    if (!app || !msg || !app->worker) return 0;
    quorvane_ms_reaction_count r[QV_CHAT_REACTIONS_MAX];
    // The reserved height must agree with draw_msg_reactions, which draws nothing when there are
    // no counts; e.g. scale 1 and line_h 20 reserve 28 for a message with reactions and 0 for one
    // without.
    return reactions_of(app, msg, r) > 0 ? 8 * app->scale + line_h : 0;
}

// Counts the chips that fit with 4-pixel gaps; the first is always counted, even when wider than
// the row. E.g. widths 50, 60, 40 in 120: 50, then 114, then 158 breaks, giving 2.
int chat_chips_fit(const float *chip_w, int n, float width) {
    float used = 0;
    int k = 0;
    for (; k < n; k++) {
        const float next = used + (k ? 4 : 0) + chip_w[k];
        if (k && next > width) break;
        used = next;
    }
    return k;
}

void draw_msg_reactions(quorvane_app *app, const quorvane_ms_msgrec *msg, float x, float width, float y, float line_h) {
    if (!app || !msg || !app->font) return;
    quorvane_ms_reaction_count r[QV_CHAT_REACTIONS_MAX];
    const int n = static_cast<int>(reactions_of(app, msg, r));
    if (!n) return;
    const float s = app->scale, L = line_h;
    float w[QV_CHAT_REACTIONS_MAX], face[QV_CHAT_REACTIONS_MAX];
    char count[QV_CHAT_REACTIONS_MAX][12];
    float face_max[QV_CHAT_REACTIONS_MAX];
    for (int i = 0; i < n; i++) {
        std::snprintf(count[i], sizeof count[i], "%u", r[i].count);
        // an emoji the pack lacks shows as its ":code:", and its chip grows to
        // hold it, but never past the row: a peer's 32-byte code ran a chip
        // off the window, its count and its click with it
        const float frame = 6 * s + 4 + _text_w(app->font, count[i]) + 6 * s;
        // The face may take whatever the row leaves after the frame, but never less than a line,
        // so a code always has at least an emoji's room.
        face_max[i] = std::max(L, width - frame);
        // A measuring pass with draw false; the drawing pass below gets the same face_max, so the
        // chip and its text agree.
        face[i] = std::max(L, emoji_or_code(app, r[i].name, 0, 0, L, UI_COL_MUTED, false, face_max[i]));
        w[i] = frame + face[i];
    }
    // Chips past the first that do not fit are neither drawn nor clickable.
    const int shown = chat_chips_fit(w, n, width);
    float cx = x;
    for (int i = 0; i < shown; i++) {
        const bool mine = r[i].mine != 0;
        al_draw_filled_rounded_rectangle(cx, y, cx + w[i], y + L + 4, 6, 6, ui_al_col(mine ? UI_COL_ACCENT : UI_COL_PANEL));
        // the code in the muted slot would not read on the accent of our own
        (void)emoji_or_code(app, r[i].name, cx + 6 * s, y + 2, L, mine ? UI_COL_ON_ACCENT_MUTED : UI_COL_MUTED, true,
                            face_max[i]);
        const uint8_t *c = ui_col(mine ? UI_COL_ON_ACCENT : UI_COL_MUTED);
        ui_label(app->font, c[0], c[1], c[2], 0, count[i], cx + 6 * s + face[i] + 4, y + 2);
        if (ui_hit(app->mouse.x, app->mouse.y, cx, y, w[i], L + 4)) {
            if (!app->mouse.cursor) app->mouse.cursor = 1;
            if (app->mouse.clicked) {
                // The click is consumed so nothing drawn later in the frame also reacts to it.
                app->mouse.clicked = 0;
                (void)msg_act_toggle(app, msg, r[i].name);
            }
        }
        // The 4-pixel step matches the gap chat_chips_fit assumed.
        cx += w[i] + 4;
    }
}

void bubble_affordances(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, float row_x, float row_w, float bx,
                        float by, float bh, float bw) {
    // Nothing here runs while a delete dialog for a message or a conversation is open.
    if (!app || !msg || !app->worker || app->chat.del_msg_open || app->chat.del_conv_open) return;
    chat_action_bar &bar = app->chat.bar;
    // A long press inside this bubble opens the bar on a copy of the message; clearing chat_menu
    // keeps one press from opening it twice.
    if (app->chat.chat_menu == QV_LONGPRESS_MENU && ui_hit(app->chat.chat_menu_x, app->chat.chat_menu_y, bx, by, bw, bh)) {
        app->chat.chat_menu = 0;
        bar.msg = *msg;
        bar.open = 1;
        app->chat.chat_overlay = 1;  // Escape closes it before it leaves the chat
        bar.own = own;
        bar.anchor_y = by;
        // action_bar_draw closes the bar once the list scrolls more than 1 from here, so it never
        // floats beside the wrong bubble.
        bar.scroll_at = app->chat.chat_scroll;
        app->redraw = 1;
    }
    // A right click inside the bubble copies its text and is consumed.
    if (app->mouse.right_clicked && ui_hit(app->mouse.x, app->mouse.y, bx, by, bw, bh)) {
        app->mouse.right_clicked = 0;
        msg_act_copy(app, msg);
    }
    // The buttons show while the pointer is anywhere over the row, not just the bubble, so moving
    // onto them keeps them visible.
    if (!ui_hit(app->mouse.x, app->mouse.y, row_x, by, row_w, bh)) return;

    const float s = app->scale, size = 22 * s;
    const bool can_delete = quorvane_worker_can_delete(app->worker, app->conv_id, msg) == 1;
    const bool edit = chat_can_edit(msg, own), dm = msg_can_dm(app, msg, own) == 1;
    enum { PLUS, REPLY, QUICK, DEL, EDIT, DM };
    int slots[6], n = 0;
    slots[n++] = PLUS;
    slots[n++] = REPLY;
    slots[n++] = QUICK;
    if (can_delete) slots[n++] = DEL;
    if (edit) slots[n++] = EDIT;
    if (dm) slots[n++] = DM;
    // At most five buttons: with delete, edit and DM all allowed, the DM button is the one left
    // out.
    n = std::min(n, 5);
    const float y = by + (bh - size) / 2;
    const int mine = msg_thumbs_mine(app, msg);
    for (int i = 1; i <= n; i++) {
        // For our own messages buttons step leftwards from the bubble, e.g. size 22 gives bx - 28,
        // bx - 56; for others rightwards from bx + bw + 6 in steps of size + 4.
        const float x = own ? bx - i * (size + 6) : bx + bw + 6 + (i - 1) * (size + 4);
        // A button that would leave the row is skipped, not moved, so the others keep their
        // places.
        if (x < row_x || x + size > row_x + row_w) continue;
        const int what = slots[i - 1];
        const char *label = what == PLUS ? "+" : what == REPLY ? "↩" : what == DEL ? "×" : what == EDIT ? "✎" : "@";
        ui_mark(what == QUICK ? quick_code(app) : label, x, y, size, size);
        const bool clicked =
            what == QUICK ? quick_button(app, mine, x, y, size, size, size - 6)
                          : ui_button(app->font, label, &app->mouse, what == DEL ? UI_BUTTON_DANGER : 0, x, y, size, size) != 0;
        if (!clicked) continue;
        app->mouse.clicked = 0;
        switch (what) {
        case PLUS: msg_act_react_any(app, msg); break;
        case REPLY: msg_act_reply(app, msg, own); break;
        case QUICK: (void)msg_act_toggle(app, msg, quick_code(app)); break;
        case DEL: open_delete(app, msg); break;
        case EDIT: msg_act_edit(app, msg); break;
        default: msg_act_dm(app, msg); break;
        }
    }
}

void action_bar_draw(quorvane_app *app, float x, float width, float list_top, float list_bot) {
    if (!app) return;
    chat_action_bar &bar = app->chat.bar;
    if (!bar.open) return;
    // The bar closes when the worker is gone, the overlay flag was cleared elsewhere, the list
    // scrolled more than 1 since it opened, or another conversation is shown.
    if (!app->worker || !app->chat.chat_overlay || std::fabs(app->chat.chat_scroll - bar.scroll_at) > 1 ||
        std::memcmp(bar.msg.conv_id, app->conv_id, 16)) {
        close_bar(app);
        return;
    }
    const float s = app->scale;
    const bool can_delete = quorvane_worker_can_delete(app->worker, app->conv_id, &bar.msg) == 1;
    // Actions are recomputed every frame from the stored copy, so a permission that changes while
    // the bar is open shows at once.
    const uint32_t bits = chat_actions_of(&bar.msg, bar.own, can_delete, msg_can_dm(app, &bar.msg, bar.own));
    static const struct {
        uint32_t bit;
        const char *label;
    } items[] = {{CHAT_ACT_COPY, "Copy"},  {CHAT_ACT_REPLY, "Reply"},   {CHAT_ACT_REACT, "React"},
                 {CHAT_ACT_QUICK, nullptr}, {CHAT_ACT_EDIT, "Edit"},    {CHAT_ACT_DELETE, "Delete"},
                 {CHAT_ACT_MESSAGE, "Message"}};
    constexpr int N = sizeof items / sizeof items[0];
    int which[N], n = 0;
    float w[N], sum = 0;
    for (int i = 0; i < N; i++) {
        if (!(bits & items[i].bit)) continue;
        which[n] = i;
        // The quick reaction item is a fixed 52*s wide; labelled items are their text plus 24*s.
        w[n] = items[i].label ? _text_w(app->font, items[i].label) + 24 * s : 12 * s + 40 * s;
        sum += w[n++];
    }
    // Gaps of 6*s before, between and after the items: n + 1 of them.
    const float gaps = 6 * s * (n + 1);
    float bar_w = sum + gaps;
    if (bar_w > width && sum > 0) {
        // An overwide bar scales every item by the same factor, e.g. width 300, sum 400 and gaps
        // 30 give k = 270 / 400 = 0.675.
        const float k = std::max(0.0f, width - gaps) / sum;
        for (int i = 0; i < n; i++) w[i] *= k;
        bar_w = width;
    }
    const float bar_h = 40 * s + 12 * s, bx = x + (width - bar_w) / 2;
    // The bar goes above the bubble, below it when that would pass the list's top, and is then
    // pulled up to end at the list's bottom.
    float top = bar.anchor_y - bar_h - 6 * s;
    if (top < list_top) top = bar.anchor_y + 6 * s;
    if (top + bar_h > list_bot) top = list_bot - bar_h;
    // The bar's rectangle is recorded in the chat's overlays every frame it is drawn.
    quorvane_overlays_note(&app->chat.overlays, bx, top, bar_w, bar_h);
    al_draw_filled_rounded_rectangle(bx, top, bx + bar_w, top + bar_h, 8 * s, 8 * s, ui_al_col(UI_COL_PANEL));
    al_draw_rounded_rectangle(bx, top, bx + bar_w, top + bar_h, 8 * s, 8 * s, ui_al_col(UI_COL_BORDER), 1);
    const char *code = quick_code(app);
    const int mine = msg_thumbs_mine(app, &bar.msg);
    float cx = bx + 6 * s;
    int hit = -1;
    for (int k = 0; k < n; k++) {
        const bool quick = items[which[k]].label == nullptr;
        ui_mark(quick ? code : items[which[k]].label, cx, top + 6 * s, w[k], 40 * s);
        const bool clicked = quick ? quick_button(app, mine, cx, top + 6 * s, w[k], 40 * s, std::min(24 * s, w[k]))
                                   : ui_button_fit(app->font, items[which[k]].label, &app->mouse, 0, cx, top + 6 * s, w[k], 40 * s) != 0;
        if (clicked) hit = which[k];
        cx += w[k] + 6 * s;
    }
    // Any click closes the bar: one on an item, or one anywhere else.
    const bool clicked = app->mouse.clicked != 0;
    if (!clicked) return;
    app->mouse.clicked = 0;
    // the bar closes on any click: an item's, or one outside it
    quorvane_ms_msgrec m = bar.msg;
    const int own = bar.own;
    close_bar(app);
    // A click on no item gives 0, which only closes the bar.
    switch (hit < 0 ? 0 : items[hit].bit) {
    case CHAT_ACT_COPY: msg_act_copy(app, &m); break;
    case CHAT_ACT_REPLY: msg_act_reply(app, &m, own); break;
    case CHAT_ACT_REACT: msg_act_react_any(app, &m); break;
    case CHAT_ACT_QUICK: (void)msg_act_toggle(app, &m, code); break;
    case CHAT_ACT_EDIT: msg_act_edit(app, &m); break;
    case CHAT_ACT_DELETE: open_delete(app, &m); break;
    case CHAT_ACT_MESSAGE: msg_act_dm(app, &m); break;
    default: break;
    }
    quorvane_cleanse(&m, sizeof m);
}
