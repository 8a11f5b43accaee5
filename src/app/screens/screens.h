// The screen table: one row per screen number (15 has none). The router,
// the loop's keys, pointer, events and ticks, Escape, relayout, the
// worker's news (each row's poll), the scripted --goto, sign-in, sign-out,
// the worker's end and the program's, and the screenshots script read it;
// nothing else dispatches on a screen number. A screen is a unit under
// screens/: its file pair holds its state and the functions its row names.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

struct quorvane_app;
union ALLEGRO_EVENT;

enum quorvane_screen : int32_t {
    QV_SCR_LOGIN = 0, QV_SCR_CONNECTING = 1, QV_SCR_APPROVAL = 2, QV_SCR_ROSTER = 3, QV_SCR_CHAT = 4,
    QV_SCR_VERIFY = 5, QV_SCR_SETTINGS = 6, QV_SCR_NEWGROUP = 7, QV_SCR_GROUPINFO = 8, QV_SCR_CHANNELS = 9,
    QV_SCR_NEWCHANNEL = 10, QV_SCR_ADMIN = 11, QV_SCR_KEYCHANGED = 12, QV_SCR_SEARCH = 13, QV_SCR_GALLERY = 14,
    QV_SCR_UNUSED = 15, QV_SCR_PROFILE = 16, QV_SCR_DEVICES = 17, QV_SCR_JOININST = 18, QV_SCR_INSTMANAGE = 19,
    QV_SCR_DELACCT = 20, QV_SCR_CHPASS = 21, QV_SCR_KEYSTALE = 22, QV_SCR_BACKUP = 23, QV_SCR_RKSHOW = 24,
    QV_SCR_RECOVER = 25, QV_SCR_EMAIL = 26,
    QV_SCR_END  // one past the last screen: a new one goes before it
};
constexpr int QV_SCREEN_COUNT = QV_SCR_END;

enum : uint32_t {
    QV_SF_TOOLKIT = 1,     // receives the toolkit's events
    QV_SF_BOXED = 2,       // all its drawing is the toolkit's, which keeps within its clip: a caret's box redraws alone
    QV_SF_MODAL = 4,       // one of the signing-in modal screens, which share one window
    QV_SF_CONV = 8,        // shows the open conversation: it goes back to the list when that conversation goes
    QV_SF_DRAWS_GUI = 32,  // its draw function draws the toolkit itself, under what it draws on top
    QV_SF_PRE_SIGNIN = 64, // its --goto word acts at start-up, before any sign-in
    QV_SF_IN_CHAT = 128,   // its --goto word acts once a scripted run has a conversation open
};

// What a scripted --autoconnect run waits for on a screen before its
// capture: a number of frames, or one of these (0: the default wait).
constexpr int32_t QV_SHOT_AT_ONCE = -1;
constexpr int32_t QV_SHOT_ON_ERROR = -2;  // once the status line shows an error

// What a drag moves: a screen names it as the press comes (`pointer_down`),
// and the shell's gesture record moves it by the pointer's travel from where
// it stood then, and on by a fling after the release.
struct quorvane_drag_target {
    float (*offset)(const quorvane_app *app);
    void (*set_offset)(quorvane_app *app, float v);  // kept within the target's limits
    bool from_bottom;   // the offset counts up from the bottom (the chat's list): a drag down adds to it
    bool over_toolkit;  // toolkit widgets lie under it: the end of a drag is moved out of their reach
};

// A screen's toolkit ids are a record of int32_t only (arrays of them too),
// `win` first, -1 while absent, from which its state record derives: the
// rows' `window` and `ids_reset` are the two below, named with that record
// and the app's member that holds the screen's state.
template <class Ids> Ids screen_ids_absent() {
    static_assert(std::is_trivially_copyable_v<Ids> && sizeof(Ids) % sizeof(int32_t) == 0 && alignof(Ids) == alignof(int32_t),
                  "toolkit ids only");
    Ids ids;
    std::memset(&ids, 0xff, sizeof ids);  // every id -1
    return ids;
}
template <auto Screen> int32_t screen_window(const quorvane_app *app) { return (app->*Screen).win; }
template <class Ids, auto Screen> void screen_ids_reset(quorvane_app *app) { static_cast<Ids &>(app->*Screen) = screen_ids_absent<Ids>(); }

struct quorvane_screen_row {
    int32_t screen = -1;          // its number: the row stands at that index
    const char *name = nullptr;   // for logs and the screenshots' files
    const char *words = nullptr;  // its --goto words, blank-separated; null for none
    uint32_t flags = 0;
    int32_t shot_wait = 0;
    // Its entry resets, run by the router when the screen changed (FROM:
    // the screen entered before) and at once by an action that opens it.
    void (*enter)(quorvane_app *app, int from) = nullptr;
    void (*draw)(quorvane_app *app, const char *status_text) = nullptr;  // once per frame while current
    void (*layout)(quorvane_app *app) = nullptr;                         // for the display's size and scale
    void (*submit)(quorvane_app *app) = nullptr;                         // Enter on a form
    void (*escape)(quorvane_app *app) = nullptr;                         // null: Escape ends the program
    int (*back)(quorvane_app *app) = nullptr;                            // the Back key before Escape's way: 1 when it acted
    // At sign-out, when the worker failed under the user and when a
    // connection was given up on its screen (the user may sign in as
    // someone else next): what belonged to the account goes.
    void (*release)(quorvane_app *app) = nullptr;
    // Every tick, whatever the screen, in the table's order: the worker's
    // answers to its own actions, and what may call the user to it. Sets
    // app->redraw when it changed anything. The one way the worker's news
    // reaches a screen.
    void (*poll)(quorvane_app *app) = nullptr;
    // What its --goto word does; null: the screen opens as by assignment.
    // 1 when the word acted, 0 when it must wait.
    int (*go)(quorvane_app *app, const char *word) = nullptr;
    int32_t (*window)(const quorvane_app *app) = nullptr;                // its toolkit window, -1 while none
    void (*ids_reset)(quorvane_app *app) = nullptr;                      // its toolkit ids to -1 (the context went)
    // Its toolkit area that takes a username, -1 while none: a paste with a
    // line break inside the name is refused there.
    int32_t (*name_field)(const quorvane_app *app) = nullptr;
    // 1 while it waits for the server's answer: each tick then draws, so
    // that the answer is taken without an input to wake the window
    int (*busy)(const quorvane_app *app) = nullptr;

    // Its input. The shell keeps only what every screen shares: the gesture
    // record (`app->drag`, and `app->drag_to`, what the press's drag moves),
    // the click count, the long press's timer and the toolkit's paste report.
    // A typed key (a KEY_CHAR event), before Escape's closing order and the
    // form's Enter: 1 when the screen took it, and then neither of those nor
    // the toolkit sees it.
    int (*key)(quorvane_app *app, const ALLEGRO_EVENT *ev) = nullptr;
    // The left button went down at X, Y (the event's time T), after the shell
    // began its gesture there with no drag target: the screen names what a
    // drag moves (`app->drag_to`) and takes the press for its own parts.
    // Null: a press on the list band drags the current list.
    void (*pointer_down)(quorvane_app *app, int x, int y, double t) = nullptr;
    // The pointer moved to X, Y. SCROLLED: the gesture moved the drag target
    // (a vertical drag); a sideways one is the screen's to take.
    void (*pointer_move)(quorvane_app *app, int x, int y, int scrolled) = nullptr;
    // The left button went up at X, Y, before the shell lets go of its
    // gesture: 1 when the press was a drag of the screen's own (a table
    // moved sideways), which is no click.
    int (*pointer_up)(quorvane_app *app, int x, int y) = nullptr;
    // The wheel turned over X, Y: DZ notches (away from the user positive),
    // SIDEWAYS notches across (a sideways wheel, or DZ negated while Shift
    // is held). Null: the current list scrolls by DZ.
    void (*wheel)(quorvane_app *app, int x, int y, int dz, int sideways) = nullptr;
    // A press held long at X, Y (WHILE_HELD: still down; else just let go);
    // ON_FIELD: a focused toolkit text area lies under it. 1 when it acted.
    // Null: a press held on such a field pastes into it once let go.
    int (*hold)(quorvane_app *app, int x, int y, int on_field, int while_held) = nullptr;
    // Each tick while it is current, after every row's poll:
    // sets app->redraw when it owes a frame.
    void (*tick)(quorvane_app *app) = nullptr;
    // 1 while it is current and something of it moves by itself (a swipe
    // springing back): the 60 Hz timer runs and every tick draws.
    int (*moving)(const quorvane_app *app) = nullptr;
    // Seconds from NOW until it looks different by itself while it is
    // current (a toast's end, the caret's next blink), -1 for never: the
    // idle loop sleeps no longer than that.
    double (*wake_in)(const quorvane_app *app, double now) = nullptr;

    // Asked of every row, whatever the screen, in the table's order:
    // An event of a source of its own (a thread's user event, the audio
    // recorder's fragments): 1 when it was its own; the toolkit then does
    // not see it, nor does a later row.
    int (*event)(quorvane_app *app, const ALLEGRO_EVENT *ev) = nullptr;
    // Escape's and the Back key's closing order, before the current
    // screen's way back: what it left open (the chat's dialogs, pop-ups and
    // selection, wherever the user went since) closes first. 1 when it
    // closed something; the order then stops.
    int (*close)(quorvane_app *app) = nullptr;
    // 1 while something of it runs by itself on any screen (a voice note
    // playing or being recorded): the 60 Hz timer runs.
    int (*running)(const quorvane_app *app) = nullptr;
    // The worker said the account is signed in, before the list opens: what
    // a session of the account starts from.
    void (*signed_in)(quorvane_app *app) = nullptr;
    // The worker is about to be stopped and freed (a sign-out, a failure, a
    // new connection, the program's end): what of it the screen holds goes
    // first (a thread that reads through it, copies of its lists).
    void (*drop)(quorvane_app *app) = nullptr;
    // The window went to the background (drawing halted): what it keeps in
    // the account's folder is written now.
    void (*background)(quorvane_app *app) = nullptr;
    // The program ends, after the worker was dropped and the account's
    // secrets wiped: what it holds (bitmaps, buffers, the audio it made) is
    // freed, before the toolkit and the audio go.
    void (*shutdown)(quorvane_app *app) = nullptr;
};

// The rows, at their screens' numbers (checked where the table is made).
extern const quorvane_screen_row quorvane_screens[];
inline std::span<const quorvane_screen_row> screen_rows() { return {quorvane_screens, QV_SCREEN_COUNT}; }

// The row of SCREEN; an empty row for a number out of range.
const quorvane_screen_row &screen_row(int screen);
// The screen one of whose --goto words is WORD, or -1.
int screen_by_word(const char *word);
// Opens SCREEN at once: its entry resets run now, also when it is already
// current (an action that opens a screen starts it afresh).
void app_screen_open(quorvane_app *app, int screen);
// The router's part of a screen change made by assignment: the entry
// resets of the screen current now, once.
void app_screen_settle(quorvane_app *app);
