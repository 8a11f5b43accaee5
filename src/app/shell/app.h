// The program's one application record and the shell around it: start-up
// and shutdown, the main loop and its input dispatch, screen routing with
// the modal screens, and the login form. Every function takes the record by
// address; nothing here is a hidden global, so a test can hold two records.
// Results: 0 success and -1 failure unless stated. The record owns its
// fonts, toolkit context, timer, queue and display and frees them in
// app_shutdown, which is safe on a partly built record. UI thread only.
#pragma once

#include "app_media.h"
#include "app_netwatch.h"
#include "app_options.h"
#include "n_gui.h"
#include "ui_composer.h"
#include "ui_chat.h"
#include "ui_chat_refs.h"
#include "ui_chat_tables.h"
#include "ui_chat_voice.h"
#include "ui_draw.h"
#include "ui_kit.h"
#include "ui_textfield.h"
#include "screen_admin.h"
#include "screen_backup.h"
#include "screen_channels.h"
#include "screen_chpass.h"
#include "screen_delacct.h"
#include "screen_devices.h"
#include "screen_email.h"
#include "screen_groupinfo.h"
#include "screen_instmanage.h"
#include "screen_joininst.h"
#include "screen_keystale.h"
#include "screen_login.h"
#include "screen_modal.h"
#include "screen_newchannel.h"
#include "screen_newgroup.h"
#include "screen_profile.h"
#include "screen_recover.h"
#include "screen_roster.h"
#include "screen_rkshow.h"
#include "screen_search.h"
#include "screen_settings.h"
#include "screen_verify.h"
#include "screen_roster_plan.h"
#include "screens.h"

#include "client_scroll.h"
#include "client_seal.h"

#include <cstddef>
#include <cstdint>

struct quorvane_worker;
struct quorvane_emoji_cache;
struct ui_emoji;
struct app_dialog_job;
struct app_preview_job;
struct quorvane_instdir_entry;

constexpr size_t QV_STATUS_MAX = 255;        // bytes of the status line's text
constexpr double QV_BACK_KEY_GAP = 0.25;     // seconds: one Back press per this
constexpr double QV_CLICK_GAP = 0.45;        // seconds between clicks of a double or triple click
constexpr int    QV_CLICK_SLOP = 5;          // pixels a further click may lie from the last
constexpr int    QV_CLICK_COUNT_MAX = 3;
constexpr double QV_LONGPRESS_DELAY = 0.55;  // seconds held before a long press acts
constexpr int    QV_LONGPRESS_SLOP = 10;     // pixels the pointer may move while held
constexpr int    QV_DRAG_SLOP = 10;
constexpr int    QV_POINTER_AWAY = -10000;   // where the pointer is taken to be once it left the window
constexpr float  QV_WHEEL_STEP = 48.0f;      // pixels a wheel notch scrolls a list
constexpr double QV_EVENT_WAIT = 0.1;        // seconds the loop sleeps without an event
constexpr double QV_TICK = 1.0 / 60;         // the timer's period
constexpr double QV_IDLE_WAIT = 1.0;         // seconds the loop sleeps with no worker to poll
constexpr double QV_HEAP_IDLE = 2.0;         // seconds without a frame before the heap's free pages go back
// The reconnect back-off's cap: the worker waits at most three quarters of
// it between attempts, so a server back for five seconds is found in them.
constexpr int    QV_RECONNECT_MAX_MS = 6000;
static_assert(QV_RECONNECT_MAX_MS / 4 * 3 < 5000);

// The open conversation, and the sync of the screens that show the store.
constexpr size_t QV_CONV_TITLE_MAX = 63;
constexpr double QV_SYNC_PERIOD = 2.5;        // seconds between periodic syncs on the list and the chat

enum quorvane_status_kind : int32_t { QV_ST_PROGRESS = 0, QV_ST_ERROR = 1, QV_ST_SUCCESS = 2, QV_ST_WARNING = 3 };

// Copies of the scripted-run options (only with "--screenshot").
struct app_script {
    int32_t active;
    int32_t autoconnect;
    char goto_word[32];
    int32_t goto_acted;
    char screenshot[1024];
    int32_t shot_frames;
    int32_t has_conv_goal;  // "--say", "--chat", "--attach", "--verify" or "--groupinfo"
    int32_t inst, invite, pick;
    char status[256];
    float list_scroll;
    // the conversation options, each consumed once it has acted
    char chat[64], sticker[64], makegroup[1024];
    char say[4096 + 1], attach[1024];
    int32_t say_given, say_done, attach_done, verify, groupinfo, groupinfo_opened;
    int32_t invite_wanted;  // "--invite" as given
    int32_t inst_wanted;    // the "--inst" index as given (inst goes to -1 once selected)
    size_t makegroup_pos;
    int32_t chat_started;   // "--chat" asked the list for its chat, which has not opened yet
    int32_t acted_frame;    // the frame the "--goto" word acted in
    double started_at;      // the run's start, for QV_SCRIPT_LIMIT
    int32_t failed;         // ended early: what an option waited for never came
    int32_t sent;           // "--say", "--sticker" or "--attach" sent into the open chat
    // "--pick": the picker test's state (0 cells laid out, 1 picking, 2 the
    // last pick taken, 3 reopening, 4 checking, 5 done), its picks and the
    // cell last clicked, watched for moving under the pointer
    int32_t pick_state, pick_made, pick_moved, pick_frame, pick_cell;
    ui_emoji_picker_cell pick_at;
    char pick_codes[QV_PICK_MAX][UI_PICKER_CODE_SIZE];
    // QV_MARKS_FILE, for a test that drives the program from another
    // process: each frame's marks are written there (app_marks_write) once
    // the frame is on the window, when they differ from the last written
    // (its FNV-1a sum) or the file went
    char marks_file[1024];
    uint64_t marks_sum;
    int32_t marks_written;
};

// The driver's copy of one box of the back buffer to the window, which
// leaves the back buffer as it was (null members: no such copy here).
struct app_present {
    void *(*current_display)();
    unsigned long (*current_drawable)();
    void (*copy_sub_buffer)(void *dpy, unsigned long drawable, int x, int y, int w, int h);
};

struct quorvane_app {
    ALLEGRO_DISPLAY *display;
    ALLEGRO_EVENT_QUEUE *queue;
    ALLEGRO_TIMER *timer;
    ALLEGRO_FONT *font;                        // main font; the built-in one when no TrueType file was found
    ALLEGRO_FONT *font_bold, *font_italic, *font_bold_italic;
    ALLEGRO_FONT *font_h1, *font_h2, *font_h3;
    ALLEGRO_FONT *font_mono;
    int32_t disp_w, disp_h;
    float scale;
    double last_frame_time;
    double whole_frame_time;                   // the last frame drawn whole (a caret's box alone is not one)
    double heap_trimmed_at;                    // when the loop last gave the heap's free pages back (app_heap_idle)
    int32_t running, redraw, halted;
    int32_t caret_due;                         // only the focused caret's blink moved: a frame of its box will do
    int32_t backbuf_kept;                      // the back buffer still holds the whole last frame (not flipped since)
    app_present present;                       // showing one box of the back buffer, where the driver can
    ALLEGRO_BITMAP *caret_box_bmp[2];          // the caret's box as last drawn, hidden [0] and shown [1]
    int32_t caret_box_at[4];                   // where that box lies (x, y, w, h); both go with any whole frame
    int32_t screen;
    N_GUI_CTX *gui;
    ui_kit *kit;                               // the drawing kit's context, current while this record runs
    char status[QV_STATUS_MAX + 1];
    int32_t status_kind;
    // The status line's life (app_notice_step): the screen it belongs to
    // (-1 until a frame shows it), when that frame came, and whether it
    // stays while true instead of passing.
    int32_t status_screen;
    int32_t status_held;
    double status_shown_at;
    uint64_t status_refusal;                   // the status is a form's own refusal (form_refuse): its text's digest, else 0
    quorvane_worker *worker;
    char data_override[QV_DATA_OVERRIDE_MAX + 1];
    int32_t signed_in;
    int32_t conv_open;
    uint8_t conv_id[16];
    int32_t presence_public, notif_hide;
    int32_t emoji_style;
    char quick_react[33];
    app_script script;
    int32_t link_previews;
    int32_t theme_override;                    // "--theme", -1 none

    /* ---- start-up ---- */
    int32_t audio_installed, touch_installed;
    int32_t audio_tried;                       // audio starts at its first use: app_audio_ready
    int32_t font_builtin;                      // the main font is Allegro's built-in one

    /* ---- input (main loop) ---- */
    ui_mouse mouse;
    quorvane_drag drag;
    const quorvane_drag_target *drag_to;       // what the press's drag moves, as its screen named it; null nothing
    float drag_start_offset;
    int32_t lp_armed, lp_fired, lp_pending_release;
    double press_time;
    int32_t press_x, press_y;
    // The click of this frame ended a press that moved past the drag slop
    // where nothing took it as a drag: a control that must not act on a
    // drag's end (the instance bar) clears this mark with the click.
    int32_t click_dragged;
    // where the pointer went while a click waited for the frame that takes it
    int32_t aside_x, aside_y, aside;
    int32_t click_count;
    double last_click_time;
    int32_t last_click_x, last_click_y;
    int32_t frame_count;
    int32_t cursor_current;
    // Kept in the record, not in a static of the loop, so two records never
    // share one Back-key gate.
    double back_key_time;

    /* ---- routing ---- */
    int32_t last_screen;                       // the screen drawn last, -1 before the first
    int32_t entered_screen;                    // the screen whose entry resets ran last, -1 before the first
    int32_t gui_rebuild;                       // a theme change asked for a new toolkit context
    int32_t relayout_pending;
    ui_list cur_list;                          // the current screen's list
    float cur_list_max;
    int32_t worker_code;                       // the worker's status code last read, -1 none
    quorvane_netwatch netwatch;                // tells the worker when the machine has no network
    char worker_text[160];

    /* ---- signing in ---- */
    char account_dir[1024];                    // the signed-in account's files, set when connecting starts
    char emoji_cache_path[1056], sticker_cache_path[1056];  // the account's pack caches, set with it
    uint32_t notifications;                    // notifications taken from the worker's ring
    quorvane_emoji_cache *emoji_cache, *noto_cache, *sticker_cache;  // the account's pack caches, opened at sign-in
    ui_emoji *emoji_r, *noto_r, *sticker_r;    // their renderers: the first and the sticker one made at start
    uint32_t emoji_version_seen, sticker_version_seen;  // the worker's pack versions last loaded into them

    /* ---- conversations ---- */
    double now;                                // time of the last timer tick: what the actions and the pump call now
    uint8_t self_id[16];                       // the signed-in account, from the worker's status
    int32_t self_role;
    char conv_title[QV_CONV_TITLE_MAX + 1];
    int32_t conv_seen;                         // the open conversation was found in the store since it opened
    double last_sync;                          // the periodic sync of the list and the chat

    // shared by the settings and the group information: an own or a group
    // picture's upload, whichever of them started it
    int32_t avatar_upload_pending;             // a picture for the own profile or a group is on its way
    int32_t avatar_group;                      // that picture is a group's photo
    char avatar_result[64];

    /* ---- the screens' own state ---- */
    login_screen login;
    modal_screen modal;                       // the signing-in modal screens' shared window
    roster_screen roster;                      // the conversation list, its instance bar and view
    quorvane_chat chat;                        // the chat view's list, history window, dialogs and held message
    chat_voice voice;                          // the voice note playing and the one being recorded
    chat_tables tables;                        // wide markdown tables: their offsets, this frame's list, the drag
    chat_refs refs;                            // "#name" references: the conversations' names and links
    settings_screen settings;
    verify_screen verify;
    newgroup_screen newgroup;
    groupinfo_screen groupinfo;
    search_screen search;
    admin_screen admin;
    channels_screen channels;
    newchannel_screen newchannel;
    joininst_screen joininst;
    instmanage_screen instmanage;
    profile_screen profile;
    devices_screen devices;
    delacct_screen delacct;
    chpass_screen chpass;
    keystale_screen keystale;
    backup_screen backup;
    rkshow_screen rkshow;
    recover_screen recover;
    email_screen email;

    /* ---- short-lived threads and the worker's later answers ---- */
    // The native file dialog and the link preview each run on a thread of
    // their own over a job both sides hold: whichever lets go last frees it,
    // so a job left at sign-out or exit is never freed under its thread.
    app_dialog_job *dlg_job;                   // null while no dialog is open
    void (*dlg_cb)(quorvane_app *app, const char *path);
    app_preview_job *lp_job;                   // null while no preview runs
    app_media media;                           // the picture cache, the running download, the viewer's picture
};

/* ---- program ---- */
int  quorvane_main(int argc, char **argv);               // 0 normal end, 1 start-up failed (or self-test verdict)
void quorvane_app_defaults(quorvane_app *app);           // zeroed, ids -1, flags on: a record before start-up
[[nodiscard]] int quorvane_app_init(quorvane_app *app, const quorvane_options *opt);  // steps up to the loop; logs its failure
void app_shutdown(quorvane_app *app);
void app_run(quorvane_app *app);                         // after start-up: the loop until the user quits, the session saved, shut down
// Wipes and frees APP (calloc'd, shut down) and returns RC for the program's
// return, or with a dialog let go of open still on screen ends the process
// with RC at once: the library's exit hook would wait for the dialog.
int  app_end(quorvane_app *app, int rc);
int  app_audio_ready(quorvane_app *app);                 // 1 audio installed (started at the first call), 0 unavailable
void save_session(quorvane_app *app);
void save_session_as(quorvane_app *app, int leaving);    // leaving: a sign-out; the open conversation is kept as a draft only
void save_session_soon(quorvane_app *app);               // the same, written by the worker's thread shortly after
ALLEGRO_FONT *load_font_file(const char *name, int px);  // TrueType from the search path, or null
void load_md_fonts(quorvane_app *app);
// Every font at the current scale, the old ones freed once whatever held
// one (the toolkit's windows and widgets, the composer) holds its new one.
void app_fonts_reload(quorvane_app *app);

// Makes the record's kit context the current one (a test may run two
// records); a record without one leaves the current context.
inline void app_kit_use(quorvane_app *app) {
    if (app && app->kit) ui_kit_use(app->kit);
}

/* ---- main loop ---- */
void app_run_loop(quorvane_app *app);
void app_loop_step(quorvane_app *app, double *last_tick);  // one turn of that loop; *last_tick is the loop's own, 0 at first
void app_dispatch_event(quorvane_app *app, const ALLEGRO_EVENT *ev);  // one event; the time is the event's
void app_take_event(quorvane_app *app, const ALLEGRO_EVENT *ev);      // the loop's way: a waiting click's frame first where EV needs it, then dispatched
void app_draw_frame(quorvane_app *app, double now);
int  app_draw_caret_frame(quorvane_app *app, double now);  // 1 drew the caret's box only; 0 a whole frame
void app_forget_caret_boxes(quorvane_app *app);         // before the display or the scene they show goes
void app_tick(quorvane_app *app, double now);           // what a timer tick does; also an idle wake-up's work
int  app_wants_ticks(const quorvane_app *app);          // 1 while something moves on its own: the 60 Hz timer runs
double app_idle_wait(quorvane_app *app);                // seconds the loop may sleep with the timer stopped
// The allocator's thresholds the program's frames are drawn with, set at
// start before anything is allocated (the benchmarks' screens set them too);
// and the idle loop's return of the heap's free pages once no frame came for
// QV_HEAP_IDLE seconds (1 when it gave them back now).
void app_heap_setup();
int  app_heap_idle(quorvane_app *app, double now);
int  app_script_goal(const quorvane_app *app);           // 1 when the scripted run may capture and quit
// At a frame's end: 1 capture and quit, 0 go on, -1 quit without a picture
// (an option can no longer act: said on stderr, the exit status is 3).
int  app_script_check(quorvane_app *app);
constexpr double QV_SCRIPT_LIMIT = 300;                  // seconds a scripted run waits for its options to act
constexpr int    QV_SCRIPT_FAILED = 3;                   // the exit status of a run that ended so
int  app_count_click(quorvane_app *app, int x, int y, double t);  // the click count after a press there
// The clipboard into the focused toolkit text area, as the toolkit pastes
// (a name field refuses a pasted line break); 1 when it pasted or refused.
int  app_paste_into_focus(quorvane_app *app);

/* ---- routing ---- */
int  gui_screen(int screen);
void render_current(quorvane_app *app, const char *status_text);
// The frame's marks, one "x y w h label" line each, into the marks file
// when one was asked for; whole or not at all (a reader never sees half).
void app_marks_write(quorvane_app *app);
void relayout_gui(quorvane_app *app);
void apply_ui_scale(quorvane_app *app);
void gui_scale_style(quorvane_app *app);
void gui_ids_reset(quorvane_app *app);
[[nodiscard]] int gui_rebuild(quorvane_app *app);        // a new context after a theme change
[[nodiscard]] int capture(quorvane_app *app, const char *path);
void on_escape(quorvane_app *app);
void app_logout(quorvane_app *app);                     // back to the login form; the password stays only when remembered
void app_drop_worker(quorvane_app *app);                 // stop and free it, clear signed in
void app_release_account(quorvane_app *app);             // the worker dropped and what was the account's released (sign-out, a failed worker, a connection given up)
// The connection banner: "Reconnecting…" or "No network — waiting for one…"
// while the last polled worker status is connecting or retrying; else null.
const char *quorvane_app_conn_notice(const quorvane_app *app);
void app_retry_now(quorvane_app *app);  // the user acted while the link is down: the worker tries at once
int  app_conn_notice_click(quorvane_app *app, float x, float y, float w, float h);  // 1 when a click on the notice's box retried

/* ---- the open conversation ---- */
// Each tick, after the screens' polls took their answers: the open
// conversation went from the store (it was held since it opened): it is
// closed, and a screen that shows it goes back to the list.
void app_conv_gone_step(quorvane_app *app);
// A sync of the store, at most every QV_SYNC_PERIOD: the list and the chat
// ask for it from their polls while they are shown.
void app_sync_periodic(quorvane_app *app);

/* ---- short-lived threads ---- */
// Opens the native file dialog on its thread; CALLBACK gets the picked path
// from the pump on a later frame (never for a cancelled dialog). Does
// nothing while one is open; "Could not open the file dialog." on failure.
void app_pick_file(quorvane_app *app, const char *title, void (*callback)(quorvane_app *app, const char *path));
// With previews on and none running, starts the preview of the first safe
// http(s) URL of TEXT for the conversation; the pump sends what it found.
void quorvane_app_maybe_fetch_preview(quorvane_app *app, const uint8_t conv_id[16], const char *text);
// The dialog's callback that sends the picked file to the open conversation.
void attach_send_cb(quorvane_app *app, const char *path);
// The picture at PATH as a PNG of at most 256 pixels a side (malloc'd): 0, or -1.
int  thumb_encode_png(const char *path, uint8_t **png, size_t *len, uint32_t *w, uint32_t *h);
// A fetched picture (EXT as image_ext gives it) decoded into a memory
// bitmap; null when its header is unreadable or claims more than a preview
// may decode.
ALLEGRO_BITMAP *load_memory_bitmap(const uint8_t *bytes, size_t len, const char *ext);
// Lets go of both threads' jobs: a finished one is freed, a running one is
// left to its thread, which frees it once done; never waits.
void app_threads_release(quorvane_app *app);
int  app_threads_dialogs_left_open();                   // dialogs let go of open by any record and not closed yet
void app_threads_step(quorvane_app *app);               // each tick: a finished dialog or preview
void app_script_step(quorvane_app *app);                 // the scripted run's conversation options
void app_take_script(quorvane_app *app, const quorvane_options *o);  // the scripted-run options into the record
// The markdown and composer self-test: the failures (0 when it passed).
int  ui_chat_selftest_md(quorvane_app *app);

/* ---- navigation and account ---- */
// A line break (or a tab or any other control character) inside a name,
// between the blanks and line ends around it that are trimmed: two pasted
// lines, or two cells, would run together into another account's name.
bool app_name_has_break(const char *text);
constexpr char QV_NAME_BREAK[] = "A username has no line break: paste one name.";
constexpr char QV_NAME_BAD[] = "Username: 3-32 letters, digits, . _ -";
void quorvane_app_open_conv(quorvane_app *app, const uint8_t conv_id[16], const char *title);
// Opens the conversation at one of its messages (AUTHOR and MSG_ID), fetched first when not held.
void quorvane_app_open_conv_at(quorvane_app *app, const uint8_t conv_id[16], const char *title, const uint8_t author[16],
                               uint64_t msg_id);
void quorvane_app_open_settings(quorvane_app *app);
void quorvane_app_open_newgroup(quorvane_app *app);
void quorvane_app_open_groupinfo(quorvane_app *app);
void quorvane_app_open_channels(quorvane_app *app);
void quorvane_app_open_search(quorvane_app *app);
void quorvane_app_open_admin(quorvane_app *app);
void quorvane_app_open_newchannel(quorvane_app *app);
void quorvane_app_account_deleted(quorvane_app *app);
void quorvane_app_password_changed(quorvane_app *app, const char *new_password);

/* ---- the status line ----
   A notice belongs to the screen that first draws it (an action that opens
   a screen and says something gives it to that screen) and shows only
   there. Leaving that screen ends it, except progress (kind 0): that is
   the code's to take back when what it reports is done, and it shows again
   when its screen does. Success and warnings pass once they could be read
   (app_notice_life), unless said with set_status_held: a state that stays
   while it is true, taken back by the code that said it. Errors stay on
   their screen until something else is said. The connection's state is no
   notice: the screens draw it beside the status line, never under it. */
void set_status(quorvane_app *app, int kind, const char *text);
void set_status_held(quorvane_app *app, int kind, const char *text);
const char *app_notice_text(const quorvane_app *app);  // what the current screen shows of the status line: "" when none
double app_notice_life(const char *text);            // seconds a passing notice of TEXT stays
void app_notice_step(quorvane_app *app);             // each frame and tick: claims, ends or passes the status line
double app_notice_wake_in(const quorvane_app *app, double now);  // seconds until a notice passes; -1 none
// How a paste went (N_GUI_PASTE_*), on the status line: a cut or a refusal
// is said, and a paste that went in whole takes such a warning away.
void app_paste_said(quorvane_app *app, int result, size_t taken, size_t offered, size_t holds, const char *what);
int  app_mkdir_p(const char *path);                      // with its parents, mode 0700; 0 when it exists after
[[nodiscard]] int data_dir_for(const quorvane_app *app, char *out, size_t cap);
void load_loginprefs(quorvane_app *app);
void save_loginprefs(quorvane_app *app);

/* ---- connecting ---- */
// "host", "host:port", "[v6]:port" and a bare address literal with several
// colons (port 7420); -1 for an empty or over-long part.
[[nodiscard]] int parse_hostport(const char *text, char *host, size_t host_cap, char *port, size_t port_cap);
int start_connect(quorvane_app *app, int mode);          // 0 sign in, 1 create the account; 0 when the worker runs
// The display name a new account starts with: the typed one without outer
// blanks, cut to 64 bytes on a character boundary, else the typed username
// when it has capitals; false when there is none.
bool app_new_display_name(const char *typed_display, const char *typed_user, char out[65]);
size_t app_display_name_length(const char *typed_display);  // bytes of the typed name without its blanks at either end
int  app_make_renderers(quorvane_app *app);             // the emoji and sticker renderers; -1 without memory
void app_open_pack_caches(quorvane_app *app);           // at sign-in: the account's caches into the renderers
void app_sync_packs(quorvane_app *app);                 // each tick: a pack the worker brought in is loaded
void app_free_packs(quorvane_app *app);                 // renderers and caches
void app_repair_own_profile(quorvane_app *app);         // at sign-in: a doubly encoded own name or status mended
void app_apply_pending_name(quorvane_app *app);          // after sign-in: "display_name.pending" into the own profile
void app_lookup_answer(quorvane_app *app);               // status 7: a look-up's or reset request's answer
// Asks the server to e-mail a reset code for the username on the form; the
// answer shows on the recovery screen. 0 when the request runs.
int  quorvane_app_email_reset_request(quorvane_app *app);
// Keeps a display name typed at registration in ACCOUNT's folder
// ("display_name.pending") until a signed-in run stores it.
void app_keep_pending_name(const char *account, const char *display);
// Moves the older one-account directory of USER to ACCOUNT when ACCOUNT does
// not exist yet and the older one holds this server's pin: 1 moved, 0
// nothing to do, -1 the move failed (logged; signing in goes on fresh).
int  app_migrate_legacy(const char *data, const char *host, const char *port, const char *user, const char *account);
