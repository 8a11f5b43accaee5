// Clipboard service (see n_clipboard.h).
//
// Three locks. s_life (read-write) orders start and stop against every use:
// each entry holds it for reading while it touches the serving connection or
// the offered contents; start and stop hold it for writing. s_xlock orders
// every call on the serving connection between the serving thread and the
// callers' threads: Xlib's own locking would need XInitThreads before any
// other Xlib call of the process, which a library cannot promise. It is
// handed over in the order it was asked for, and the serving thread takes it
// afresh for each event, so a requestor that floods us with requests cannot
// keep a caller's set or destroy waiting behind them. s_lock guards the
// offered contents. Order: s_life, then s_xlock, then s_lock; none of them is
// held while waiting for X events.
//
// Readers use private connections, so the serving thread answers this
// process's own requests while a reader waits. Errors on any of these
// connections are logged and ignored, and a lost connection marks it dead
// instead of ending the process: a requestor window that vanishes in the
// middle of a transfer or an X server that goes away must not take the
// program with it.
#include "n_clipboard.h"
#include "n_gui_internal.h"
#include "n_log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

namespace {

// An offered text or block of data, with a zero byte after its bytes. The
// transfers that send it share it with the selection instead of copying it:
// a transfer goes on with what it started when the offer changes, and a copy
// of up to 64 MiB (fresh pages, then wiped) for every paste cost more than
// sending it. The last holder wipes and frees it.
struct BLOCK {
    std::atomic<int> refs;
    size_t size;
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct SELECTION {
    BLOCK *text;      // offered text, or null
    BLOCK *data;      // offered typed data, or null
    char *data_name;
    Atom data_target;
};

struct INCR_OUT {
    Window requestor;  // 0: the slot is free
    Atom property, type;
    BLOCK *block;      // a hold on what is sent
    size_t sent;
    double last;       // seconds of the last activity
};

constexpr double kIncrStale = 5.0;   // a transfer quiet this long gives its slot up to a new one
constexpr int kWaitRounds = 20;      // rounds of 100 ms for a SelectionNotify
constexpr int kChunkRounds = 50;     // rounds of 100 ms for each incoming chunk
// The longest one incoming incremental transfer may take: an owner that
// trickles chunks just within their rounds must not hold a paste for ever.
// 64 MiB at a modest 4 MiB/s takes 16 s.
constexpr double kIncrReadLimit = 30.0;
constexpr int kRoundMs = 100;
constexpr int kServeMs = 200;        // the serving thread looks at its run flag this often at least
// 32-bit units asked of XGetWindowProperty: one more than the cap, so that a
// larger property shows bytes left over and is refused unread.
constexpr long kReadUnits = static_cast<long>(N_CLIPBOARD_MAX_DATA / 4 + 1);

Display *s_dpy;
Window s_win;
pthread_t s_thread;
std::atomic<int> s_running{0}, s_ready{0}, s_dead{0};
pthread_rwlock_t s_life = PTHREAD_RWLOCK_INITIALIZER;
// A ticket lock: a plain mutex let the serving thread take it back at once,
// event after event, while a caller waited.
struct TICKET_LOCK {
    pthread_mutex_t m;
    pthread_cond_t turn;
    unsigned long next, serving;
};
TICKET_LOCK s_xlock = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
SELECTION s_sel[2];
INCR_OUT s_incr[N_CLIPBOARD_MAX_INCR];
size_t s_chunk;      // bytes per outgoing chunk
size_t s_whole_max;  // the largest property one request can write
int s_wake[2] = {-1, -1};
std::atomic<double (*)()> s_clock{nullptr};

enum { A_CLIPBOARD, A_TARGETS, A_UTF8, A_TEXT, A_PLAIN, A_PLAIN_UTF8, A_INCR, A_COUNT };
const char *const kAtomNames[A_COUNT] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT",
                                         "text/plain", "text/plain;charset=utf-8", "INCR"};
Atom s_atom[A_COUNT];

// The five names under which a text is offered and recognised.
const char *const kTextNames[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"};

void xlock() {
    pthread_mutex_lock(&s_xlock.m);
    const unsigned long mine = s_xlock.next++;
    while (s_xlock.serving != mine) pthread_cond_wait(&s_xlock.turn, &s_xlock.m);
    pthread_mutex_unlock(&s_xlock.m);
}

void xunlock() {
    pthread_mutex_lock(&s_xlock.m);
    s_xlock.serving++;
    pthread_cond_broadcast(&s_xlock.turn);
    pthread_mutex_unlock(&s_xlock.m);
}

double now_s() {
    if (double (*f)() = s_clock.load()) return f();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Clipboard contents are often secrets (recovery keys, codes): every copy is
// wiped before it is freed.
void wipe_text(char *t) {
    if (t) ngui_wipe_free(t, strlen(t) + 1);
}

// A copy of N bytes with a zero byte after them, or null.
unsigned char *copy_bytes(const void *src, size_t n) {
    auto *p = static_cast<unsigned char *>(malloc(n + 1));
    if (!p) return nullptr;
    if (n) memcpy(p, src, n);
    p[n] = 0;
    return p;
}

char *copy_text(const char *t) { return reinterpret_cast<char *>(copy_bytes(t, strlen(t))); }

// A block holding a copy of N bytes, held once; null when out of memory.
BLOCK *block_new(const void *src, size_t n) {
    void *p = malloc(sizeof(BLOCK) + n + 1);
    if (!p) return nullptr;
    BLOCK *b = new (p) BLOCK{{1}, n};
    if (n) memcpy(b->bytes(), src, n);
    b->bytes()[n] = 0;
    return b;
}

BLOCK *block_hold(BLOCK *b) {
    b->refs.fetch_add(1, std::memory_order_relaxed);
    return b;
}

void block_drop(BLOCK *b) {
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const size_t n = sizeof(BLOCK) + b->size + 1;
    b->~BLOCK();
    ngui_wipe_free(b, n);
}

void clear_selection(SELECTION &s) {
    block_drop(s.text);
    block_drop(s.data);
    wipe_text(s.data_name);
    s = SELECTION{};
}

bool is_text_name(const char *name) {
    for (const char *t : kTextNames)
        if (strcmp(name, t) == 0) return true;
    return false;
}

/* ---- error handling on our connections ---- */

// Xlib's handlers are process-wide: ours answer for the connections listed
// here and hand every other connection to the handler they replaced.
constexpr int kMaxOurs = 64;
struct OURS {
    Display *dpy;
    std::atomic<int> *dead;
};
pthread_mutex_t s_reg_lock = PTHREAD_MUTEX_INITIALIZER;
OURS s_ours[kMaxOurs];
XErrorHandler s_prev_error;
XIOErrorHandler s_prev_io;
bool s_handlers;

std::atomic<int> *ours(Display *d) {
    std::atomic<int> *dead = nullptr;
    pthread_mutex_lock(&s_reg_lock);
    for (const OURS &o : s_ours)
        if (o.dpy == d) dead = o.dead;
    pthread_mutex_unlock(&s_reg_lock);
    return dead;
}

int on_x_error(Display *d, XErrorEvent *e) {
    if (ours(d)) {
        // a requestor window gone in the middle of a transfer, an owner's bad reply...
        n_log(LOG_DEBUG, "n_clipboard: X error %d on request %d ignored", e->error_code, e->request_code);
        return 0;
    }
    return s_prev_error ? s_prev_error(d, e) : 0;
}

int on_x_io_error(Display *d) {
    if (ours(d)) return 0;  // the exit handler below marks the connection dead
    return s_prev_io ? s_prev_io(d) : 0;
}

void on_x_io_exit(Display *d, void *) {
    if (std::atomic<int> *dead = ours(d)) dead->store(1);
    n_log(LOG_ERR, "n_clipboard: lost the connection to the X server");
}

// Lists D as ours (its loss sets *dead); false when the list is full.
bool own_display(Display *d, std::atomic<int> *dead) {
    bool ok = false;
    pthread_mutex_lock(&s_reg_lock);
    if (!s_handlers) {
        s_prev_error = XSetErrorHandler(on_x_error);
        s_prev_io = XSetIOErrorHandler(on_x_io_error);
        s_handlers = true;
    }
    for (OURS &o : s_ours)
        if (!o.dpy) {
            o = OURS{d, dead};
            ok = true;
            break;
        }
    pthread_mutex_unlock(&s_reg_lock);
    if (ok) XSetIOErrorExitHandler(d, on_x_io_exit, nullptr);
    return ok;
}

void disown_display(Display *d) {
    pthread_mutex_lock(&s_reg_lock);
    for (OURS &o : s_ours)
        if (o.dpy == d) o = OURS{};
    pthread_mutex_unlock(&s_reg_lock);
}

// Opens a connection of ours to the default display, null when none.
Display *open_ours(std::atomic<int> *dead) {
    dead->store(0);
    Display *d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    if (!own_display(d, dead)) {
        n_log(LOG_ERR, "n_clipboard: more than %d X connections at once", kMaxOurs);
        XCloseDisplay(d);
        return nullptr;
    }
    return d;
}

// A connection lost to an I/O error cannot be closed (Xlib waits on it for
// ever): it is kept here, still reachable, and never used again.
constexpr int kMaxDead = 16;
Display *s_dead_dpys[kMaxDead];

void close_ours(Display *d, bool dead) {
    if (dead) {
        pthread_mutex_lock(&s_reg_lock);
        for (Display *&slot : s_dead_dpys)
            if (!slot) {
                slot = d;
                break;
            }
        pthread_mutex_unlock(&s_reg_lock);
    } else {
        XCloseDisplay(d);
    }
    disown_display(d);
}

// Blocks SIGPIPE in the calling thread while it writes to an X connection
// whose server may be gone, and takes back the one such a write raised, so the
// process never sees it whatever its disposition. One already pending stays.
struct NO_SIGPIPE {
    sigset_t pipe_set{}, old{};
    bool was_pending = false;
    NO_SIGPIPE() {
        sigset_t pending;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    }
    ~NO_SIGPIPE() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec zero = {0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    NO_SIGPIPE(const NO_SIGPIPE &) = delete;
    NO_SIGPIPE &operator=(const NO_SIGPIPE &) = delete;
};

Window one_pixel_window(Display *d) {
    return XCreateSimpleWindow(d, RootWindow(d, DefaultScreen(d)), 0, 0, 1, 1, 0, 0, 0);
}

Atom selection_atom(Display *d, int index) { return index == 1 ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False); }

/* ---- the serving thread ---- */

void wake_server() {
    const char b = 1;
    const ssize_t r = write(s_wake[1], &b, 1);  // a full pipe already wakes it
    (void)r;
}

void free_slot(int i, bool reset_mask) {
    const Window w = s_incr[i].requestor;
    block_drop(s_incr[i].block);
    s_incr[i] = INCR_OUT{};
    if (!reset_mask) return;
    for (const INCR_OUT &o : s_incr)
        if (o.requestor == w) return;  // another transfer to that window still listens
    XSelectInput(s_dpy, w, NoEventMask);
}

// Starts an outgoing incremental transfer of B; false when no slot is free (a
// slot quiet for more than kIncrStale seconds is taken over).
bool start_incr(const XSelectionRequestEvent &rq, Atom property, Atom type, BLOCK *b) {
    const double t = now_s();
    // A requestor asking again into the same property gave the earlier
    // transfer up: kept, it would answer the deletes meant for this one and
    // then write chunks after the end into a property the requestor is done
    // with. Its window listens again below.
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR; i++)
        if (s_incr[i].requestor == rq.requestor && s_incr[i].property == property) free_slot(i, false);
    int slot = -1;
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR && slot < 0; i++) {
        if (!s_incr[i].requestor) {
            slot = i;
        } else if (t - s_incr[i].last > kIncrStale) {
            free_slot(i, true);
            slot = i;
        }
    }
    if (slot < 0) return false;
    // A requestor whose window goes away ends its transfer at once. One gone
    // already (it asked and quit) would never say so and hold the slot until
    // it went stale: the window must still be there once the selection took
    // effect, and from then on its end is reported.
    XSelectInput(s_dpy, rq.requestor, PropertyChangeMask | StructureNotifyMask);
    XWindowAttributes wa;
    if (!XGetWindowAttributes(s_dpy, rq.requestor, &wa)) return false;
    s_incr[slot] = INCR_OUT{rq.requestor, property, type, block_hold(b), 0, t};
    const long total = static_cast<long>(b->size);
    XChangeProperty(s_dpy, rq.requestor, property, s_atom[A_INCR], 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&total), 1);
    return true;
}

// Writes B to the requestor's property whole when one request can carry it,
// else starts an incremental transfer; false when refused.
bool serve_bytes(const XSelectionRequestEvent &rq, Atom property, Atom type, BLOCK *b, size_t whole_max) {
    if (b->size <= whole_max) {
        XChangeProperty(s_dpy, rq.requestor, property, type, 8, PropModeReplace, b->bytes(), static_cast<int>(b->size));
        return true;
    }
    return start_incr(rq, property, type, b);
}

bool is_text_target(Atom a) {
    return a == s_atom[A_UTF8] || a == XA_STRING || a == s_atom[A_TEXT] || a == s_atom[A_PLAIN] ||
           a == s_atom[A_PLAIN_UTF8];
}

void on_request(const XSelectionRequestEvent &rq) {
    XEvent reply{};
    XSelectionEvent &n = reply.xselection;
    n.type = SelectionNotify;
    n.display = s_dpy;
    n.requestor = rq.requestor;
    n.selection = rq.selection;
    n.target = rq.target;
    n.time = rq.time;
    n.property = None;
    const int idx = rq.selection == XA_PRIMARY ? 1 : rq.selection == s_atom[A_CLIPBOARD] ? 0 : -1;
    const Atom property = rq.property != None ? rq.property : rq.target;
    if (idx >= 0 && rq.target != None) {
        pthread_mutex_lock(&s_lock);
        const SELECTION &s = s_sel[idx];
        if (rq.target == s_atom[A_TARGETS]) {
            Atom list[6];
            int count = 0;
            list[count++] = s_atom[A_TARGETS];
            if (s.data) {
                list[count++] = s.data_target;
            } else {
                for (Atom a : {s_atom[A_UTF8], XA_STRING, s_atom[A_TEXT], s_atom[A_PLAIN], s_atom[A_PLAIN_UTF8]})
                    list[count++] = a;
            }
            XChangeProperty(s_dpy, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(list), count);
            n.property = property;
        } else if (s.data && rq.target == s.data_target) {
            // typed data larger than a chunk always goes in pieces
            if (rq.property != None && serve_bytes(rq, property, rq.target, s.data, s_chunk))
                n.property = property;
        } else if (is_text_target(rq.target) && s.text) {
            // a text goes whole whenever one request can carry it: not every
            // requestor follows incremental transfers
            if (serve_bytes(rq, property, rq.target, s.text, s_whole_max)) n.property = property;
        }
        pthread_mutex_unlock(&s_lock);
    }
    XSendEvent(s_dpy, rq.requestor, False, NoEventMask, &reply);
    XFlush(s_dpy);
}

void on_clear(const XSelectionClearEvent &ev) {
    const int idx = ev.selection == XA_PRIMARY ? 1 : ev.selection == s_atom[A_CLIPBOARD] ? 0 : -1;
    if (idx < 0) return;
    // The event may be older than a claim made since: keep what is offered
    // while the selection is ours again.
    if (XGetSelectionOwner(s_dpy, ev.selection) == s_win) return;
    pthread_mutex_lock(&s_lock);
    clear_selection(s_sel[idx]);
    pthread_mutex_unlock(&s_lock);
}

void on_property(const XPropertyEvent &ev) {
    if (ev.state != PropertyDelete) return;
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR; i++) {
        INCR_OUT &o = s_incr[i];
        if (!o.requestor || o.requestor != ev.window || o.property != ev.atom) continue;
        const size_t n = std::min(s_chunk, o.block->size - o.sent);
        XChangeProperty(s_dpy, o.requestor, o.property, o.type, 8, PropModeReplace, o.block->bytes() + o.sent,
                        static_cast<int>(n));
        XFlush(s_dpy);
        o.sent += n;
        o.last = now_s();
        if (n == 0) free_slot(i, true);  // the empty chunk that ends the transfer went out
        return;
    }
}

void on_destroy(const XDestroyWindowEvent &ev) {
    for (int i = 0; i < N_CLIPBOARD_MAX_INCR; i++)
        if (s_incr[i].requestor && s_incr[i].requestor == ev.window) free_slot(i, false);
}

void *serve(void *) {
    const NO_SIGPIPE quiet;  // for the thread's whole life
    const int xfd = ConnectionNumber(s_dpy);
    while (s_running.load()) {
        // events a caller's round trip already queued would not wake poll
        xlock();
        const int queued = XEventsQueued(s_dpy, QueuedAlready);
        xunlock();
        if (!queued) {
            pollfd p[2] = {{xfd, POLLIN, 0}, {s_wake[0], POLLIN, 0}};
            poll(p, 2, kServeMs);
        }
        char drain[64];
        while (read(s_wake[0], drain, sizeof drain) > 0) {
        }
        // One event per turn of the lock, and the run flag between events:
        // the queue of a flooded service never runs dry.
        bool more = true;
        while (more && s_running.load() && !s_dead.load()) {
            xlock();
            more = XPending(s_dpy) > 0;
            if (more) {
                XEvent ev;
                XNextEvent(s_dpy, &ev);
                switch (ev.type) {
                case SelectionRequest: on_request(ev.xselectionrequest); break;
                case SelectionClear: on_clear(ev.xselectionclear); break;
                case PropertyNotify: on_property(ev.xproperty); break;
                case DestroyNotify: on_destroy(ev.xdestroywindow); break;
                default: break;
                }
            }
            xunlock();
        }
        if (s_dead.load()) break;  // the service starts again at its next use
    }
    return nullptr;
}

/* ---- start and stop (s_life held for writing) ---- */

void stop_locked() {
    if (!s_ready.load()) return;
    const NO_SIGPIPE quiet;
    s_running.store(0);
    wake_server();
    pthread_join(s_thread, nullptr);
    if (!s_dead.load()) XDestroyWindow(s_dpy, s_win);
    close_ours(s_dpy, s_dead.load() != 0);
    close(s_wake[0]);
    close(s_wake[1]);
    s_wake[0] = s_wake[1] = -1;
    pthread_mutex_lock(&s_lock);
    clear_selection(s_sel[0]);
    clear_selection(s_sel[1]);
    pthread_mutex_unlock(&s_lock);
    for (INCR_OUT &o : s_incr) {
        block_drop(o.block);
        o = INCR_OUT{};
    }
    s_dpy = nullptr;
    s_win = 0;
    s_chunk = s_whole_max = 0;
    s_ready.store(0);
}

int start_locked() {
    if (s_ready.load()) return 0;
    const NO_SIGPIPE quiet;
    Display *d = open_ours(&s_dead);
    if (!d) {
        n_log(LOG_INFO, "n_clipboard: no X11 display, clipboard backend disabled");
        return -1;
    }
    const Window w = one_pixel_window(d);
    XInternAtoms(d, const_cast<char **>(kAtomNames), A_COUNT, False, s_atom);
    const long ext = XExtendedMaxRequestSize(d), plain = XMaxRequestSize(d);
    s_chunk = n_clipboard_chunk_for(ext, plain);
    const size_t request = static_cast<size_t>(std::max(ext > 0 ? ext : plain, 1L)) * 4;
    s_whole_max = request > 2048 ? std::max(s_chunk, request - 1024) : s_chunk;
    XFlush(d);
    s_dpy = d;
    s_win = w;
    s_running.store(1);
    if (pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0 || pthread_create(&s_thread, nullptr, serve, nullptr) != 0) {
        s_running.store(0);
        if (s_wake[0] >= 0) {
            close(s_wake[0]);
            close(s_wake[1]);
            s_wake[0] = s_wake[1] = -1;
        }
        XDestroyWindow(d, w);
        close_ours(d, s_dead.load() != 0);
        s_dpy = nullptr;
        s_win = 0;
        s_chunk = s_whole_max = 0;
        n_log(LOG_ERR, "n_clipboard: could not start the serving thread");
        return -1;
    }
    s_ready.store(1);
    n_log(LOG_INFO, "n_clipboard: X11 clipboard backend ready");
    return 0;
}

// Holds s_life for reading with the service running; false (nothing held)
// when it cannot start. A service whose connection died starts afresh.
bool acquire() {
    for (;;) {
        pthread_rwlock_rdlock(&s_life);
        if (s_ready.load() && !s_dead.load()) return true;
        pthread_rwlock_unlock(&s_life);
        pthread_rwlock_wrlock(&s_life);
        if (s_ready.load() && s_dead.load()) stop_locked();
        const int r = start_locked();
        pthread_rwlock_unlock(&s_life);
        if (r != 0) return false;
    }
}

void release() { pthread_rwlock_unlock(&s_life); }

// Claims the selection for our window, or gives it up when it is ours and
// nothing is offered any more (a selection someone else owns is left alone).
// s_xlock held.
void claim(int index, bool offer) {
    const Atom sel = index == 1 ? XA_PRIMARY : s_atom[A_CLIPBOARD];
    if (offer)
        XSetSelectionOwner(s_dpy, sel, s_win, CurrentTime);
    else if (XGetSelectionOwner(s_dpy, sel) == s_win)
        XSetSelectionOwner(s_dpy, sel, None, CurrentTime);
    XFlush(s_dpy);
}

// Drops what this process offers on the selection when another client owns
// it now: its SelectionClear may still wait in the queue, and the offer must
// not answer for the new owner's content. s_life held.
void drop_if_lost(int index) {
    const NO_SIGPIPE quiet;
    xlock();
    if (XGetSelectionOwner(s_dpy, index == 1 ? XA_PRIMARY : s_atom[A_CLIPBOARD]) != s_win) {
        pthread_mutex_lock(&s_lock);
        clear_selection(s_sel[index]);
        pthread_mutex_unlock(&s_lock);
    }
    xunlock();
    wake_server();
}

/* ---- reading from another owner ---- */

struct READER {
    Display *d = nullptr;
    Window w = 0;
    Atom sel = None, prop = None;
    std::atomic<int> dead{0};
};

// A private connection with its window listening for property changes; the
// selection must have an owner.
bool reader_open(READER &r, int index, const char *property) {
    r.d = open_ours(&r.dead);
    if (!r.d) return false;
    r.w = one_pixel_window(r.d);
    XSelectInput(r.d, r.w, PropertyChangeMask);
    r.sel = selection_atom(r.d, index);
    r.prop = XInternAtom(r.d, property, False);
    return !r.dead.load() && XGetSelectionOwner(r.d, r.sel) != None;
}

void reader_close(READER &r) {
    if (!r.d) return;
    if (!r.dead.load()) XDestroyWindow(r.d, r.w);
    close_ours(r.d, r.dead.load() != 0);
    r.d = nullptr;
}

// Takes events until one satisfies MATCH, in ROUNDS waits of at most 100 ms
// for input, never past the clock's DEADLINE; other events are dropped.
template <class F> bool wait_event(READER &r, int rounds, double deadline, XEvent *ev, F match) {
    for (int i = 0; i <= rounds; i++) {
        while (!r.dead.load() && XPending(r.d) > 0) {
            XEvent got;
            XNextEvent(r.d, &got);
            if (match(got)) {
                *ev = got;
                return true;
            }
        }
        if (r.dead.load() || i == rounds || now_s() >= deadline) break;
        pollfd p{ConnectionNumber(r.d), POLLIN, 0};
        poll(&p, 1, kRoundMs);
    }
    return false;
}

struct PROP {
    unsigned char *items = nullptr;  // as Xlib hands them back
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    size_t held = 0;  // bytes at items, whatever their shape or size
};

PROP read_prop(READER &r, bool del) {
    PROP p;
    if (XGetWindowProperty(r.d, r.w, r.prop, 0, kReadUnits, del ? True : False, AnyPropertyType, &p.type, &p.format,
                           &p.nitems, &p.after, &p.items) != Success) {
        p.items = nullptr;
        return p;
    }
    if (!p.items) p.nitems = 0;
    // Xlib keeps format-32 items as longs; asked for kReadUnits, it hands back
    // at most that many, so this cannot overflow.
    p.held = p.nitems * (p.format == 32 ? sizeof(long) : p.format == 16 ? sizeof(short) : 1);
    return p;
}

// Every property read may hold a part of a secret: wiped whatever its shape,
// also one refused for its size or read only in part.
void free_prop(PROP &p) {
    if (!p.items) return;
    OPENSSL_cleanse(p.items, p.held);
    XFree(p.items);
    p = PROP{};
}

// Follows an incoming incremental transfer into the reader's property; null
// on a refusal, when a chunk does not come within its rounds, or when the
// whole takes longer than kIncrReadLimit.
unsigned char *fetch_incr(READER &r, size_t *size) {
    const double deadline = now_s() + kIncrReadLimit;
    XSync(r.d, False);
    while (!r.dead.load() && XPending(r.d) > 0) {
        XEvent drop;
        XNextEvent(r.d, &drop);
    }
    XDeleteProperty(r.d, r.w, r.prop);  // tells the owner to begin
    XFlush(r.d);
    N_CLIPBOARD_INCR_IN in{};
    for (;;) {
        XEvent ev;
        const bool got = wait_event(r, kChunkRounds, deadline, &ev, [&](const XEvent &e) {
            return e.type == PropertyNotify && e.xproperty.window == r.w && e.xproperty.atom == r.prop &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!got || now_s() >= deadline) {
            n_clipboard_incr_free(&in);
            return nullptr;
        }
        PROP p = read_prop(r, true);
        XFlush(r.d);
        size_t n = 0;
        const bool whole = p.items && !r.dead.load() && p.after == 0 && n_clipboard_prop_bytes(p.format, p.nitems, &n);
        const int st = whole ? n_clipboard_incr_take(&in, p.format, p.items, n) : N_CLIPBOARD_INCR_FAILED;
        free_prop(p);
        if (st == N_CLIPBOARD_INCR_MORE) continue;
        if (st != N_CLIPBOARD_INCR_DONE) {
            n_clipboard_incr_free(&in);
            return nullptr;
        }
        *size = in.size;
        return in.data;
    }
}

// The selection converted to TARGET in the reader's property, whole or
// incrementally, with a zero byte after it; null on a refusal, a reply not of
// the shape ASK allows, a time-out, more than N_CLIPBOARD_MAX_DATA bytes or a
// lost connection.
unsigned char *fetch(READER &r, Atom target, int ask, size_t *size) {
    XDeleteProperty(r.d, r.w, r.prop);
    XConvertSelection(r.d, r.sel, target, r.prop, r.w, CurrentTime);
    XFlush(r.d);
    XEvent ev;
    if (!wait_event(r, kWaitRounds, std::numeric_limits<double>::infinity(), &ev,
                    [&](const XEvent &e) { return e.type == SelectionNotify && e.xselection.requestor == r.w; }) ||
        ev.xselection.property == None)
        return nullptr;
    PROP p = read_prop(r, false);
    size_t bytes = 0;
    const int shape = p.items && !r.dead.load()
                          ? n_clipboard_prop_check(ask, p.type == XInternAtom(r.d, "INCR", False), p.format, p.items,
                                                   p.nitems, p.after, &bytes)
                          : N_CLIPBOARD_PROP_REFUSED;
    unsigned char *out = nullptr;
    if (shape == N_CLIPBOARD_PROP_INCR) {
        free_prop(p);
        // chunks are bytes, so only a text or typed data can come this way
        if (ask == N_CLIPBOARD_ASK_TARGETS) return nullptr;
        return fetch_incr(r, size);
    }
    if (shape == N_CLIPBOARD_PROP_VALUE) out = copy_bytes(p.items, bytes);
    if (out) *size = bytes;
    free_prop(p);
    XDeleteProperty(r.d, r.w, r.prop);
    XFlush(r.d);
    return out;
}

// Index in TYPES of the first name whose atom the owner's TARGETS list
// (format-32 items as longs) holds, -1 when none.
int pick_type(READER &r, const unsigned char *targets, size_t bytes, const char *const *types, int ntypes) {
    const size_t count = bytes / sizeof(long);
    for (int i = 0; i < ntypes; i++) {
        if (!types[i]) continue;
        const Atom a = XInternAtom(r.d, types[i], False);
        for (size_t k = 0; k < count; k++) {
            long v;
            memcpy(&v, targets + k * sizeof(long), sizeof v);
            if (static_cast<Atom>(v) == a) return i;
        }
    }
    return -1;
}

}  // namespace

/* ---- pure steps ---- */

size_t n_clipboard_chunk_for(long extended, long plain) {
    long units = extended > 0 ? extended : plain;
    if (units < 1) units = 4096;  // every server takes requests of this many units
    const size_t bytes = static_cast<size_t>(units) * 4;
    // a chunk must fit in one ChangeProperty request with room for its header
    if (bytes <= 2048) return bytes / 2;
    return std::min(bytes - 1024, static_cast<size_t>(262144));
}

int n_clipboard_prop_bytes(int format, unsigned long nitems, size_t *bytes) {
    const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : format == 32 ? sizeof(long) : 0;
    if (!unit || !bytes || nitems > N_CLIPBOARD_MAX_DATA / unit) return 0;
    *bytes = nitems * unit;
    return 1;
}

int n_clipboard_prop_check(int ask, int is_incr, int format, const unsigned char *items, unsigned long nitems,
                           unsigned long after, size_t *bytes) {
    if (!bytes || (nitems && !items) || after != 0) return N_CLIPBOARD_PROP_REFUSED;
    if (is_incr) {
        // At most one format-32 item, which Xlib hands back as a long: some
        // owners in wide use announce no size at all.
        if (format != 32 || nitems > 1) return N_CLIPBOARD_PROP_REFUSED;
        long announced = 0;
        if (nitems) memcpy(&announced, items, sizeof announced);
        if (announced < 0 || static_cast<unsigned long>(announced) > N_CLIPBOARD_MAX_DATA) return N_CLIPBOARD_PROP_REFUSED;
        *bytes = 0;
        return N_CLIPBOARD_PROP_INCR;
    }
    if ((ask == N_CLIPBOARD_ASK_TEXT && format != 8) || (ask == N_CLIPBOARD_ASK_TARGETS && format != 32) ||
        (ask != N_CLIPBOARD_ASK_TEXT && ask != N_CLIPBOARD_ASK_TARGETS && ask != N_CLIPBOARD_ASK_DATA))
        return N_CLIPBOARD_PROP_REFUSED;
    return n_clipboard_prop_bytes(format, nitems, bytes) ? N_CLIPBOARD_PROP_VALUE : N_CLIPBOARD_PROP_REFUSED;
}

int n_clipboard_incr_take(N_CLIPBOARD_INCR_IN *in, int format, const unsigned char *bytes, size_t n) {
    if (!in) return N_CLIPBOARD_INCR_FAILED;
    if (n == 0) {
        if (in->size == 0) {
            n_clipboard_incr_free(in);
            return N_CLIPBOARD_INCR_FAILED;
        }
        in->data[in->size] = 0;
        return N_CLIPBOARD_INCR_DONE;
    }
    if (format != 8 || !bytes || n > N_CLIPBOARD_MAX_DATA - in->size) {
        n_clipboard_incr_free(in);
        return N_CLIPBOARD_INCR_FAILED;
    }
    if (in->size + n + 1 > in->cap) {
        // grown by copying so that the old block can be wiped before it goes
        size_t cap = in->cap ? in->cap : 65536;
        while (cap < in->size + n + 1) cap *= 2;
        cap = std::min(cap, N_CLIPBOARD_MAX_DATA + 1);
        auto *p = static_cast<unsigned char *>(malloc(cap));
        if (!p) {
            n_clipboard_incr_free(in);
            return N_CLIPBOARD_INCR_FAILED;
        }
        if (in->size) memcpy(p, in->data, in->size);
        ngui_wipe_free(in->data, in->cap);
        in->data = p;
        in->cap = cap;
    }
    memcpy(in->data + in->size, bytes, n);
    in->size += n;
    return N_CLIPBOARD_INCR_MORE;
}

void n_clipboard_incr_free(N_CLIPBOARD_INCR_IN *in) {
    if (!in) return;
    ngui_wipe_free(in->data, in->cap);
    *in = N_CLIPBOARD_INCR_IN{};
}

/* ---- the service ---- */

int n_clipboard_init() {
    pthread_rwlock_wrlock(&s_life);
    if (s_ready.load() && s_dead.load()) stop_locked();
    const int r = start_locked();
    pthread_rwlock_unlock(&s_life);
    return r;
}

int n_clipboard_available() {
    if (!acquire()) return 0;
    release();
    return 1;
}

size_t n_clipboard_chunk_size() {
    pthread_rwlock_rdlock(&s_life);
    const size_t c = s_ready.load() ? s_chunk : 0;
    pthread_rwlock_unlock(&s_life);
    return c;
}

void n_clipboard_set_clock(double (*now)()) { s_clock.store(now); }

int n_clipboard_set(int index, const char *text) {
    if (index != 0 && index != 1) return -1;
    if (!acquire()) return -1;
    BLOCK *copy = text && *text ? block_new(text, strlen(text)) : nullptr;
    const NO_SIGPIPE quiet;
    // the content and the claim change together: a SelectionClear handled
    // between them would throw the new content away
    xlock();
    pthread_mutex_lock(&s_lock);
    clear_selection(s_sel[index]);
    s_sel[index].text = copy;
    pthread_mutex_unlock(&s_lock);
    claim(index, copy != nullptr);
    xunlock();
    wake_server();
    release();
    return 0;
}

int n_clipboard_set_data(int index, const char *target, const void *data, size_t size) {
    if ((index != 0 && index != 1) || size > N_CLIPBOARD_MAX_DATA) return -1;
    const bool offer = data && size > 0;
    if (offer && (!target || !*target)) return -1;
    if (!acquire()) return -1;
    BLOCK *copy = offer ? block_new(data, size) : nullptr;
    char *name = offer ? copy_text(target) : nullptr;
    if (offer && (!copy || !name)) {
        block_drop(copy);
        wipe_text(name);
        release();
        return -1;
    }
    const NO_SIGPIPE quiet;
    xlock();
    const Atom atom = offer ? XInternAtom(s_dpy, name, False) : None;
    pthread_mutex_lock(&s_lock);
    clear_selection(s_sel[index]);
    if (offer) s_sel[index] = SELECTION{nullptr, copy, name, atom};
    pthread_mutex_unlock(&s_lock);
    claim(index, offer);
    xunlock();
    wake_server();
    release();
    return 0;
}

char *n_clipboard_get(int index) {
    if (index != 0 && index != 1) return nullptr;
    if (!acquire()) return nullptr;
    drop_if_lost(index);
    pthread_mutex_lock(&s_lock);
    BLOCK *t = s_sel[index].text;
    char *own = t ? reinterpret_cast<char *>(copy_bytes(t->bytes(), t->size)) : nullptr;
    const bool offered = s_sel[index].text != nullptr;
    pthread_mutex_unlock(&s_lock);
    release();
    if (offered) return own;
    // Another owner's text; a large one comes incrementally and is followed
    // (up to the cap) rather than handing back the size record as text.
    const NO_SIGPIPE quiet;
    READER r;
    unsigned char *out = nullptr;
    if (reader_open(r, index, "KWEL_CLIPBOARD_TARGET")) {
        size_t size = 0;
        out = fetch(r, XInternAtom(r.d, "UTF8_STRING", False), N_CLIPBOARD_ASK_TEXT, &size);
    }
    reader_close(r);
    return reinterpret_cast<char *>(out);
}

void *n_clipboard_get_data(int index, const char *const *types, int ntypes, size_t *size, int *chosen) {
    if (size) *size = 0;
    if (chosen) *chosen = -1;
    if (!size || !types || ntypes < 1 || (index != 0 && index != 1)) return nullptr;
    if (!acquire()) return nullptr;
    drop_if_lost(index);
    pthread_mutex_lock(&s_lock);
    const SELECTION &s = s_sel[index];
    const bool own = s.data || s.text;
    unsigned char *out = nullptr;
    for (int i = 0; own && !out && i < ntypes; i++) {
        if (!types[i]) continue;
        BLOCK *b = s.data && strcmp(types[i], s.data_name) == 0 ? s.data
                   : s.text && is_text_name(types[i])              ? s.text
                                                                    : nullptr;
        if (b && (out = copy_bytes(b->bytes(), b->size))) *size = b->size;
        if (out && chosen) *chosen = i;
    }
    pthread_mutex_unlock(&s_lock);
    release();
    if (own) return out;

    const NO_SIGPIPE quiet;
    READER r;
    if (reader_open(r, index, "KWEL_CLIPBOARD_DATA")) {
        size_t tsize = 0;
        unsigned char *targets = fetch(r, XInternAtom(r.d, "TARGETS", False), N_CLIPBOARD_ASK_TARGETS, &tsize);
        const int pick = targets ? pick_type(r, targets, tsize, types, ntypes) : -1;
        ngui_wipe_free(targets, tsize + 1);
        if (pick >= 0) {
            size_t got = 0;
            // a text comes as bytes whatever it is asked under
            const int ask = is_text_name(types[pick]) ? N_CLIPBOARD_ASK_TEXT : N_CLIPBOARD_ASK_DATA;
            out = fetch(r, XInternAtom(r.d, types[pick], False), ask, &got);
            if (out) {
                *size = got;
                if (chosen) *chosen = pick;
            }
        }
    }
    reader_close(r);
    return out;
}

void n_clipboard_destroy() {
    pthread_rwlock_wrlock(&s_life);
    stop_locked();
    pthread_rwlock_unlock(&s_life);
}
