// The chat view: the message list of the open conversation with its
// per-message layout cache and history window, the rows (day separators,
// sender lines, text bubbles, system pills, deleted placeholders, reply
// quotes), the frame around them (header, notices, jump button, toast,
// dialogs), sending from the composer with the hold of a direct message
// while this device joins the chat, and the composer row with its context
// line and completion pop-ups. Everything runs on the UI thread inside the
// view's draw call; the worker is only read through its copying getters and
// given commands. The state lives in the application record (`chat`).
#pragma once

#include "client_msgact.h"
#include "client_msgstore.h"
#include "client_scroll.h"
#include "screen_modal.h"
#include "screen_retention.h"
#include "screens.h"
#include "ui_composer.h"
#include "ui_emoji_picker.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

struct quorvane_app;
struct quorvane_emoji_cache;
struct quorvane_emojipack;
struct ui_md_fonts;

constexpr uint64_t QV_CHAT_WINDOW = 300;       // messages laid out beyond those in view, extended this many at a time
constexpr double QV_CHAT_BACKFILL_GAP = 1.0;   // seconds between requests for older history
constexpr double QV_CHAT_HOLD = 45.0;          // seconds a direct message waits for this device to join the chat
constexpr size_t QV_CHAT_REPLY_HEADER = 25;    // bytes before a reply's own text
constexpr size_t QV_CHAT_TOAST_MAX = 160;
constexpr size_t QV_CHAT_LINK_MAX = 1024;
constexpr int QV_CHAT_MENTION_ROWS = 5;
constexpr size_t QV_CHAT_POPUP_LABEL = 140;     // a completion row: a name and "(@username)"
constexpr int QV_CHAT_SHORTCODE_ROWS = 6;
constexpr size_t QV_CHAT_REACTIONS_MAX = 12;     // reactions read and shown per message
constexpr size_t QV_CHAT_COPY_MAX = 64 * 1024;   // bytes a selection across messages copies at most
// A selection dragged past the list's top or bottom scrolls it, faster the
// farther the pointer stands past the edge.
constexpr float  QV_CHAT_EDGE_RATE = 12;         // pixels a second per pixel past the edge
constexpr float  QV_CHAT_EDGE_MAX = 2400;        // pixels a second at most
constexpr double QV_CHAT_EDGE_STEP_MAX = 0.1;    // seconds one frame may scroll for: a stalled frame does not jump

// Everything a height depends on: a change of any rebuilds the cache.
struct chat_cache_key {
    uint64_t count, start;
    uint32_t revision;
    float width;         // wrap width
    float line_h;        // main font's line height: a height-only resize or a new font scale changes it
    float scale;
    uint32_t images;     // the picture cache's generation: a picture that arrives makes its bubble taller
    uint32_t packs;      // emoji and sticker pack versions: a sticker found or lost changes its height
    uint8_t conv[16];
};
int chat_cache_key_equal(const chat_cache_key *a, const chat_cache_key *b);  // widths compared exactly

// Heights of the messages of one pass over [start, count) of the open
// conversation, valid for `key`.
struct chat_layout_cache {
    float *text_h;       // wrapped body height per message index
    float *react_h;      // reactions row, 0 without reactions
    float *row_h;        // whole row: separator, sender line, bubble, gap
    int64_t *prev_day;   // day key of the nearest earlier timed message of the pass; -1 none
    uint64_t capacity;
    int32_t valid;
    chat_cache_key key;
    float sum;
};

// One direct message held back while this device joins the chat.
struct chat_held_send {
    int32_t held;
    uint8_t conv[16];
    char text[4096 + 1];
    double deadline;
    // The hold failed (expired, not queued, no worker) and the text waits to
    // go back into the composer of its conversation: never thrown away.
    int32_t returning;
};

// Drafts kept when a conversation's composer is emptied by leaving it or by
// an edit taken over it: put back when its composer is next empty there.
// They are the account's: kept in its store at sign-out and on closing.
constexpr int QV_CHAT_DRAFTS = static_cast<int>(QV_MS_SESSION_DRAFTS);
constexpr size_t QV_RESTORE_TEXT_MAX = 4096;
constexpr double QV_RESTORE_WAIT = 15.0;      // seconds the saved conversation may take to appear
constexpr double QV_READ_MARK_GAP = 0.25;     // seconds between read marks while the view stays at its bottom
struct chat_draft {
    int32_t held;
    uint8_t conv[16];
    char text[4096 + 1];
};

// One end of a text selection: a message of the open conversation and an
// atom index in the text its bubble shows.
struct chat_sel_end {
    uint64_t index;        // position in the conversation where it was last drawn
    uint8_t author[16];
    uint8_t sender[32];
    uint64_t msg_id;
    uint64_t text_hash;    // the text changed under the selection (an edit): it is dropped
    uint64_t atom;
};

// The text selection, which may run over several bubbles: from the anchor
// (where the drag began) to the caret (where the pointer is), in either order.
struct chat_selection {
    int32_t active, dragging;
    uint8_t conv[16];
    chat_sel_end anchor, caret;
    // a press the main loop saw on the list, with its click count, kept until a frame takes it
    int32_t press_pending, press_clicks;
    int32_t press_x, press_y;
    int32_t eat_click;     // the release of a press taken here is no click for the rest of the view
    int32_t fresh;         // the press was taken this frame: its drag ends a frame later, once every row saw the pointer
    float grab_dy;         // a handle was grabbed: the pointer stands this far below the text line
    // this frame's painting: where the two ends stand, and their handles
    int32_t start_shown, end_shown;
    float start_x, start_y, end_x, end_y;
    quorvane_overlay_rect handle[2];
    int32_t handles;       // handle boxes recorded last frame
    int32_t ptr_x, ptr_y;  // the pointer before the list masked it
    // where the button last went up: a drag's last frames (the one that
    // takes its press may come after the release, the one that ends it a
    // frame later) end it there, wherever the pointer went on to
    int32_t released, release_x, release_y;
    uint64_t count_seen;   // messages in the conversation when the ends were last found
    quorvane_overlays text_areas;  // text rectangles drawn last frame: a press there selects, not scrolls
    int32_t edge_on;       // the drag stands past the list's edge and scrolls it...
    double edge_at;        // ...up to this time
};

// The action bar a long press opens over one message.
struct chat_action_bar {
    int32_t open, own;
    quorvane_ms_msgrec msg;
    float anchor_y, scroll_at;
};

struct quorvane_chat {
    chat_layout_cache cache;
    uint64_t text_measures;  // bubble texts measured (wrapped) so far: a steady frame adds none
    // history window
    uint64_t win_start;
    double bf_asked_at;
    uint64_t count_at_ask;
    uint64_t bf_anchor;  // the oldest held message's position when back-fill was asked
    uint64_t bf_seen;
    int32_t top_row;     // 0 none, 1 loading, 2 beginning
    // While scrolled up, the first row on screen and the height of the
    // content from its top to the newest end: what changes below it (new
    // messages, an edit) is added to the offset, which counts from the bottom.
    struct {
        int32_t set;
        uint8_t conv[16], author[16];
        uint64_t msg_id, index, count;
        float below;
    } anchor;
    // The context line showed "typing…" last frame until this time of the
    // chat clock: a frame is owed then, when it must go.
    int32_t typing_shown;
    double typing_until;
    int32_t presence_shown;  // the peer was online as the context line last knew it: a change is owed a frame
    double frame_at;     // chat clock when the list was last laid out: what lapsed after it was still drawn
    // the frame
    int32_t gui_win, back_btn;
    ui_retention vanish;  // a direct chat's retention, as its header's button shows it; asked again each visit
    int32_t del_msg_open, del_conv_open;
    int32_t del_confirm;  // Enter was pressed in the open dialog: its next frame deletes
    uint8_t del_conv[16], del_author[16], del_sender[32];
    uint64_t del_msg_id;
    char toast[QV_CHAT_TOAST_MAX + 1];
    double toast_at, toast_dur;
    char pending_link[QV_CHAT_LINK_MAX + 1];
    double pending_link_at;
    quorvane_overlays overlays;
    uint64_t table_owner;
    // reply bar and edit mode (their flags are chat_reply_mode and chat_edit_mode below)
    uint8_t reply_author[16];
    uint64_t reply_id;
    char reply_name[65];
    char reply_preview[240];
    int32_t reply_md;
    uint8_t edit_sender[32];
    uint64_t edit_id;
    // composer rectangle, for the main loop
    float comp_x, comp_y, comp_w, comp_h;
    int32_t receipt_due; // the read mark moved at the bottom: a read receipt is owed
    chat_held_send held;
    chat_draft drafts[QV_CHAT_DRAFTS];
    uint32_t outgoing_seen;  // the worker's epoch of files not sent yet, as last drawn
    uint64_t read_seen;      // the peer's read mark in the open conversation, as last drawn
    // A failed file sent again: the worker starts it when its slot is free,
    // not this record, so the chat's poll looks for it among those not sent yet
    // to end the status line's "Sending file…" as a first send ends it.
    struct {
        int32_t on;
        uint8_t conv[16], key[16];
    } resend;
    // message actions, reactions and selection
    chat_selection sel;
    chat_action_bar bar;
    // the emoji picker over the list (its reaction target is the message "+"
    // or "React" chose); where it stood last frame, for the main loop's
    // drag; and whether "+" or "React" asked for it this frame
    ui_emoji_picker picker;
    quorvane_overlay_rect picker_box;
    int32_t picker_asked;
    // what the main loop reads and closes too
    int32_t chat_popup[2];                     // the two pop-up states
    int32_t chat_selecting;                    // the text selection
    int32_t picker_open;                       // the emoji picker
    int32_t chat_menu;                         // a long press asked for: 2 the message's menu, 3 the word under it selected
    int32_t chat_menu_x, chat_menu_y;
    int32_t chat_edit_mode, chat_reply_mode, chat_react_mode, chat_overlay;
    float chat_band_top, chat_band_bot;        // the message list, as last drawn
    float chat_scroll, chat_scroll_max;
    int32_t sel_press;                         // a text-selection press began
    ui_composer composer;                      // the message composer
    int32_t composer_pressed;
    double last_typing;                        // when the last typing notice went
    // A message pulled sideways on the list to reply to it: where the press
    // was, the row found under it (never a system line or a deleted one) with
    // a copy of its message, how far it is pulled, whether the pull goes on,
    // the reply a release past the threshold asks of the next frame, and the
    // chat clock at the frame that last let it spring back.
    struct {
        int32_t press_y;
        int32_t found, own;
        quorvane_ms_msgrec msg;
        float dist;
        int32_t swiping, commit;
        double at;
    } swipe;
    // The ":code" pop-up: the row Enter and Tab take (kept while the same
    // fragment is typed, the first again once it changes), the rows the last
    // frame showed, and the colon whose pop-up Escape closed (one past its
    // offset; 0 none), kept closed until a code is typed at another one.
    struct {
        int32_t pick, shown;
        size_t pick_at, pick_typed;
        size_t shut;
    } shortcode;
    // the conversation open at the last exit, opened again with its draft
    int32_t restore_state;                     // 0 not tried, 1 waiting for the conversation, 2 done
    int32_t restore_hold;                      // holds the restore back while set
    double restore_deadline;
    uint8_t restore_conv[16];
    uint32_t restore_scroll;
    char restore_text[QV_RESTORE_TEXT_MAX + 1];
    // the drafts kept while the user writes: a digest of what a save would
    // hold, the one last handed to the worker, and when it last changed
    uint64_t draft_digest, draft_saved;
    double draft_changed_at;
    double next_mark;                          // when the read mark may go next
    size_t receipt_count;                      // messages in the conversation at the last read receipt
    // Opened at one message (a search's hit): looked for in the live list,
    // then brought back from the archive, then fetched from older history
    // on the server, and scrolled into the middle of the view once held.
    struct {
        int32_t on;                            // still looked for
        int32_t restore_asked;
        uint8_t conv[16], author[16];
        uint64_t msg_id;
        double moved;                          // chat clock when it was asked for, or the history last grew
        uint64_t held;                         // the conversation's messages then
        int32_t shown;                         // it was scrolled to: its row is marked while in view
    } goal;
};

/* ---- layout (history window and heights) ---- */
int     chat_is_own(const quorvane_app *app, const quorvane_ms_msgrec *msg);  // own user id known and the author
bool    chat_is_group(quorvane_app *app);  // the open conversation has a group's header and names every author
int64_t chat_day_key(uint64_t time_ms);                        // tm_year x 400 + tm_yday of local time; -1 none
void    chat_ensure_cache(quorvane_app *app, uint64_t count, uint64_t start, float width, float line_h);
float   bubble_wrap_h(quorvane_app *app, const quorvane_ms_msgrec *msg, float width);
float   bubble_height_from(quorvane_app *app, const quorvane_ms_msgrec *msg, float text_h, float react_h, float line_h);
void    chat_ask_backfill(quorvane_app *app, uint64_t count);
// One frame's list: the window, the cache, the scroll clamp and what shows.
struct chat_list_view {
    uint64_t count, start;
    float top_row;                 // height reserved above the first message, 0 none
    float view_h;
    quorvane_vscroll vs;           // indices relative to start
    const float *rows;             // row heights from start (cache or scratch)
    const float *texts;            // text heights from start as the cache measured them; null without the cache
    int64_t day_before;            // day key before the first visible row
};
void    chat_list_layout(quorvane_app *app, float wrap_w, float line_h, chat_list_view *out);
void    chat_on_open(quorvane_app *app);                       // a conversation was opened: the view, its modes and the composer start afresh
// Seconds a message opened at is waited for while older history stops
// coming: a page the server takes long for (a loaded machine, the
// sanitizers) is no reason to give up while pages still come.
constexpr double QV_CHAT_GOAL_STALL = 120.0;
// The message the chat was opened at, once held live: its index (UINT64_MAX
// while not), asking the archive and the server for it meanwhile. Called
// before the frame's count is read.
uint64_t chat_goal_seek(quorvane_app *app);
// The window start and the scroll that put message GOAL in the middle of the view.
uint64_t chat_goal_window(uint64_t goal, uint64_t count);
float    chat_goal_scroll(const float *rows, uint64_t start, uint64_t count, uint64_t goal, float view_h);
struct chat_list_view;
void     chat_goal_mark(quorvane_app *app, const chat_list_view *lv);  // "opened at" over its row while in view
void    chat_md_fonts(const quorvane_app *app, ui_md_fonts *out);
uint32_t chat_pack_version(quorvane_app *app);
// The custom-emoji cache message text is laid out and drawn with: null while
// a renderer does not hold the picture of every code the cache knows (a pack
// not loaded yet, or one whose pages failed), and then codes stay text.
const quorvane_emoji_cache *chat_emoji(const quorvane_app *app);
// Seconds until the view owes a frame with no input (a toast or "typing…"
// lapses); -1 none. The idle loop sleeps no longer.
double  ui_chat_wake_in(const quorvane_app *app, double now);

/* ---- rows ---- */
// "Today", "Yesterday" (calendar dates, so 31 December is yesterday on
// 1 January) or "%a %d %b", for a message time against NOW (both local).
void    chat_day_label(uint64_t time_ms, time_t now, char *out, size_t cap);
int     msg_preview(const quorvane_ms_msgrec *msg, char *out, size_t cap, int *markdown);  // bytes written
uint64_t chat_table_owner(const quorvane_ms_msgrec *msg);
// The meta line: "HH:MM", " · " status for own messages, " · (edited)".
void    chat_meta_line(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, char *out, size_t cap);
// Draws the visible rows of the list laid out this frame.
// GROUP: the conversation reads as a group (chat_is_group), its authors named
void    chat_draw_rows(quorvane_app *app, const chat_list_view *lv, float list_top, float list_bot, float line_h, bool group);

/* ---- sending ---- */
// While the open conversation is one the server said we are no longer in:
// what the chat says where its composer was; null otherwise. NOT_SENT, when
// given, gets what a refused send says.
const char *chat_left_text(quorvane_app *app, const char **not_sent = nullptr);
void    ui_chat_send(quorvane_app *app);
void    ui_chat_dm_wait_tick(quorvane_app *app);
// Each tick while the view is shown: a frame when the open conversation
// changed under it (a message arrived, was edited, reacted to), the pack of
// emoji changed, or something it drew lapsed.
void    ui_chat_tick(quorvane_app *app);
void    chat_held_return(quorvane_app *app);                   // a failed hold's text back into its composer; a kept draft too
void    chat_draft_keep(quorvane_app *app);                    // the open conversation's draft, before its composer is emptied
void    chat_draft_autosave(quorvane_app *app);                // each tick: the drafts kept once the typing paused
size_t  chat_drafts_collect(quorvane_app *app, int with_open, quorvane_ms_draft *out, size_t cap);  // every unsent text the record holds
void    chat_drafts_take(quorvane_app *app, const quorvane_ms_draft *in, size_t n);  // drafts the store kept, into free slots

/* ---- composer row ---- */
struct chat_composer_geom {
    float x, w, top, h;   // the composer box
    int narrow;           // buttons on a row of their own below it
    float extra;          // that row's height with its gap, else 0
};
void    chat_composer_geometry(quorvane_app *app, chat_composer_geom *g);
void    chat_composer_draw(quorvane_app *app, const chat_composer_geom *g, float list_top);
// Completion matches: at most MAX names (or codes) that start with PREFIX,
// without case for names, with it for codes. Returns the count.
// A member matches by display name or by username (known from a direct
// chat started with it by name); NAMES get what completion inserts (the
// display name, else the username), USERS, when given, the username or "".
int     chat_mention_matches(quorvane_app *app, const char *prefix, size_t len, char names[][65], int max,
                             char (*users)[65] = nullptr);
int     chat_mention_tab(quorvane_app *app);  // Tab: the first match completes the "@" at the caret; 1 when one did
// What the composer may send whole: 4096 bytes, less for a reply or an edit.
// Typing and pasting past what it holds is refused with a status line that
// says so; a paste takes the whole characters that fit and says how much.
size_t  chat_composer_limit(const quorvane_app *app);
void    chat_composer_type(quorvane_app *app, uint32_t cp);
void    chat_composer_paste(quorvane_app *app, const char *clip);
void    chat_composer_full(quorvane_app *app);  // the status line: the message is full
int     chat_shortcode_matches(const quorvane_emojipack *pack, const char *prefix, size_t len,
                               char codes[][UI_PICKER_CODE_SIZE], int max);
// Completion rows stacked upwards from the context line, as wide as the
// widest label within the window (a longer one ends in "…"), only as many as
// fit below the window's top; each a floating overlay. HIGHLIGHT is the row
// the keys would take (-1 none); EMOJI, when given, a code per row drawn at
// its right end. SHOWN gets the rows drawn. The clicked row, or -1.
int     chat_popup_rows(quorvane_app *app, const chat_composer_geom *g, const char (*labels)[QV_CHAT_POPUP_LABEL], int n,
                        int highlight = -1, const char (*emoji)[UI_PICKER_CODE_SIZE] = nullptr, int *shown = nullptr);
// The ":code" pop-up, while a code is typed at the caret, the emoji cache
// has a pack and the picker is closed: the pack's codes that start with the
// fragment, a click, Enter or Tab completing one in the composer and putting
// it first among the picker's recents.
void    chat_shortcode_popup(quorvane_app *app, const chat_composer_geom *g);
// Its keys, asked before the composer's: Tab and Enter complete the chosen
// row, Up and Down choose, Escape closes it. 1 when it took the key.
int     chat_shortcode_key(quorvane_app *app, int keycode, unsigned mods);
int     chat_shortcode_close(quorvane_app *app);  // Escape's step: 1 when it was open and closed

/* ---- message actions and reactions ----
   Which actions a message offers, as bits, in the action bar's order. */
enum : uint32_t { CHAT_ACT_COPY = 1, CHAT_ACT_REPLY = 2, CHAT_ACT_REACT = 4, CHAT_ACT_QUICK = 8, CHAT_ACT_EDIT = 16,
                  CHAT_ACT_DELETE = 32, CHAT_ACT_MESSAGE = 64 };
uint32_t chat_actions_of(const quorvane_ms_msgrec *msg, int own, int can_delete, int can_dm);
bool     chat_can_edit(const quorvane_ms_msgrec *msg, int own);  // own texts and own replies
// The author may be messaged directly: not our own message, not a direct
// conversation (kind 0), and not our own id (SELF null while it is unknown).
int     chat_can_dm_rule(int own, int conv_kind, const uint8_t author[16], const uint8_t *self);
int     msg_can_dm(quorvane_app *app, const quorvane_ms_msgrec *msg, int own);
int     msg_thumbs_mine(quorvane_app *app, const quorvane_ms_msgrec *msg);  // 1 when we reacted with the quick reaction
void    msg_act_reply(quorvane_app *app, const quorvane_ms_msgrec *msg, int own);
void    msg_act_copy(quorvane_app *app, const quorvane_ms_msgrec *msg);     // the whole message, with the toast "Copied"
void    msg_act_dm(quorvane_app *app, const quorvane_ms_msgrec *msg);
void    msg_act_edit(quorvane_app *app, const quorvane_ms_msgrec *msg);
void    msg_act_react_any(quorvane_app *app, const quorvane_ms_msgrec *msg);  // the picker, in react mode
int     msg_act_toggle(quorvane_app *app, const quorvane_ms_msgrec *msg, const char *code);  // 0 queued
float   chat_reactions_h(quorvane_app *app, const quorvane_ms_msgrec *msg, float line_h);  // 0 without reactions
// Chips of one reactions row from X over WIDTH: how many fit (the first always).
int     chat_chips_fit(const float *chip_w, int n, float width);
void    draw_msg_reactions(quorvane_app *app, const quorvane_ms_msgrec *msg, float x, float width, float y, float line_h);
void    bubble_affordances(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, float row_x, float row_w, float bx,
                           float by, float bh, float bw);
void    action_bar_draw(quorvane_app *app, float x, float width, float list_top, float list_bot);
void    chat_toast(quorvane_app *app, const char *text, double seconds);

/* ---- text selection ---- */
// 1 when the message at INDEX, whose text has ATOMS atoms, has a non-empty
// part [*lo, *hi) between the two ends (in either order).
int     chat_sel_span(const chat_sel_end *a, const chat_sel_end *b, uint64_t index, uint64_t atoms, uint64_t *lo,
                      uint64_t *hi);
// The text a bubble of MSG shows and can select, and whether it is markdown;
// null for messages without selectable text (pills, cards, deleted).
const char *chat_sel_text(const quorvane_ms_msgrec *msg, int *markdown);
// The selected text of the messages from one end to the other, each part as
// the markdown copy gives it, parts joined by a line feed. GET copies the
// message at an index (0 on success). EMOJI is the cache the rows laid the
// texts out with (`chat_emoji`). Returns the bytes written; OUT is always
// terminated and never ends inside a character.
using chat_msg_get_fn = int (*)(void *user, uint64_t index, quorvane_ms_msgrec *out);
size_t  chat_sel_copy_walk(const ui_md_fonts *fonts, const chat_sel_end *a, const chat_sel_end *b, chat_msg_get_fn get,
                           void *user, char *out, size_t cap, const quorvane_emoji_cache *emoji = nullptr);
uint64_t chat_text_hash(const char *text);
// The main loop's press on the list: kept for the next frame. 1 when it lies
// on message text or a selection handle, where it selects instead of scrolling.
int     chat_sel_press(quorvane_app *app, int x, int y, int clicks);
// WIDTH is the text's wrap width, BOX_W the width of the text inside its
// bubble (a one-line bubble is narrower than the wrap width).
void    chat_sel_row(quorvane_app *app, const quorvane_ms_msgrec *msg, int own, const ui_md_fonts *fonts, int markdown,
                     const char *text, float x, float y, float width, float box_w, float height, uint64_t index,
                     float row_top, float row_h);
void    chat_sel_overlay(quorvane_app *app, float x, float width, float list_top, float list_bot);
void    chat_sel_drop(quorvane_app *app);
// How fast a drag whose pointer stands at Y scrolls the list, in pixels a
// second: positive above the top (towards older messages), negative below
// the bottom, 0 within [list_top, list_bot).
float   chat_sel_edge_speed(float y, float list_top, float list_bot);
// Each frame, before the rows: a drag past an edge scrolls the list for the
// time since the last frame, and its caret takes the row at that edge.
void    chat_sel_edge_scroll(quorvane_app *app, float list_top, float list_bot);
void    chat_sel_tick(quorvane_app *app);                      // frames keep coming while it scrolls
int     ui_chat_copy_selection(quorvane_app *app);              // 1 when something was copied

/* ---- the emoji picker in the chat ---- */
// Where the open picker stands: WANT_H high (less when the room above the
// composer's context line is smaller, never above the list's top), 0.72 of
// the content width W from the left margin X0.
quorvane_overlay_rect chat_picker_place(float x0, float W, float list_top, float comp_top, float L, float s, float want_h);
// After the composer row: the picker opens or closes as `picker_open` and
// `chat_react_mode` ask, draws and takes its pointer input; a click above the
// composer row and outside the panel closes it. FRAME_START is the pointer
// record as the frame began, before anything took its click.
void    chat_picker_draw(quorvane_app *app, const chat_composer_geom *cg, float list_top, const ui_mouse *frame_start);
// A key for the open picker's search field; 1 when it took it.
int     chat_picker_key(quorvane_app *app, int keycode, int unichar, unsigned modifiers);
void    chat_picker_wheel(quorvane_app *app, int notches);     // up moves the grid towards its top
// The picker's recents in the account's folder ("emoji-recents"): read at
// sign-in, written when they changed, at sign-out, at a failed worker, at a
// halt and at exit. Nothing without an account folder.
// A scripted run's "--pick N", once a frame: clicks N cells of the open
// picker one after another, as fast as a user could (every third frame),
// then reopens it and checks that the recents lead with the picks, newest
// first, and that no cell moved under the pointer while it picked. Prints
// its verdict and the grid's bounds.
void    chat_pick_step(quorvane_app *app);
void    chat_recents_load(quorvane_app *app);
void    chat_recents_save(quorvane_app *app);
int     chat_picker_hit(const quorvane_app *app, int x, int y); // on the open picker's panel

/* ---- input ----
   The chat's row in the screen table hands it its keys, its pointer, its
   long press and its ticks; see quorvane_screen_row for each. */
extern const quorvane_drag_target chat_list_drag;    // the message list: its offset counts up from the newest
extern const quorvane_drag_target chat_picker_drag;  // the open emoji picker's grid
int     chat_key(quorvane_app *app, const ALLEGRO_EVENT *ev);
void    chat_pointer_down(quorvane_app *app, int x, int y, double t);
void    chat_pointer_move(quorvane_app *app, int x, int y, int scrolled);
int     chat_pointer_up(quorvane_app *app, int x, int y);
void    chat_wheel(quorvane_app *app, int x, int y, int dz, int sideways);
int     chat_hold(quorvane_app *app, int x, int y, int on_field, int while_held);
// Every tick, whatever the screen (ui_chat_poll.cpp): a held direct
// message, the voice notes and the drafts go on while another screen is
// shown; the last session's conversation and draft are read once per
// sign-in; the end of the record's transfer is taken; and while the view is
// shown, the periodic sync, the read mark and a receipt go.
void    chat_poll(quorvane_app *app);
// The list is shown: the conversation the last session left open opens,
// once the store holds it, at its scroll and with its draft (unless a
// scripted run holds it back).
void    chat_restore_open(quorvane_app *app);
// The view is shown with another conversation than CONV open and text in
// its composer: the user is writing there, and opening CONV would take the
// composer away from it.
bool    chat_writing_elsewhere(const quorvane_app *app, const uint8_t conv[16]);
void    chat_tick(quorvane_app *app);          // while shown: ui_chat_tick and the selection's edge scroll
int     chat_moving(const quorvane_app *app);  // a swipe springs back
// Swipe to reply, in the frame: before the list a swipe let go springs back;
// each row asks how far it is pulled (0 for every row but the swiped one,
// which it may become: the first under the press while none is); after the
// list a release past the threshold replies to the swiped message.
void    chat_swipe_frame(quorvane_app *app);
float   chat_swipe_row(quorvane_app *app, const quorvane_ms_msgrec *msg, float row_top, float row_h);
void    chat_swipe_commit(quorvane_app *app);
void    chat_swipe_reset(quorvane_app *app);  // nothing pulled: a pull the chat was left in does not come back with it
constexpr float QV_CHAT_SWIPE_MIN = 72.0f;    // x scale: a swipe shorter than this is let go

/* ---- frame ---- */
void    ui_chat_draw(quorvane_app *app);
void    ui_chat_escape(quorvane_app *app);                     // pop-ups, then reply or edit, then the overlay; then the list
int     ui_chat_back(quorvane_app *app);                       // the Back key closes the open picker first: 1 when it did
// The chat's pop-ups and text selection, closed one at a time by Escape and
// Back before the screen's own way back, wherever they were left open: 1
// when one closed.
int     chat_close_popup(quorvane_app *app);
int     chat_dialog_key(quorvane_app *app, int key);           // while a delete dialog is open it takes every key: 1
void    ui_chat_release(quorvane_app *app);                    // at sign-out: overlays, modes, scroll, composer, cache, a resend, the restore, the references
void    chat_signed_in(quorvane_app *app);                     // at sign-in: the restore asked for again, the picker's recents read
void    chat_shutdown(quorvane_app *app);                      // at the program's end: the composer, the cache, the voice notes' audio
int     ui_chat_goto(quorvane_app *app, const char *word);     // a scripted run's picker words, once a conversation is open
void    chat_release(quorvane_app *app);                       // frees the cache, wipes the held text
// Wraps a notice into lines that fit WIDTH, at most MAX of them: a word
// wider than a line goes on over the next. Returns the lines (0 for an
// empty text).
constexpr int CHAT_NOTICE_LINES = 16;  // a status line's bytes at the narrowest window take about 13
int     chat_notice_split(ALLEGRO_FONT *font, const char *text, float width, char lines[][QV_MODAL_LINE_MAX + 1], int max);
