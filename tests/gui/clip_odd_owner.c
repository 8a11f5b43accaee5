/* A real X client that owns CLIPBOARD and answers in the shape its mode
 * names, sound or not, so that a reader's refusals can be seen against a
 * program and not a fake in the reader's own process.
 *
 *   clip_odd_owner MODE [TEXT]
 *
 * TARGETS is answered as the list TARGETS, UTF8_STRING (format 32), except in
 * mode targets8; every other target gets TEXT (default "odd owner text"):
 *   good       whole, format 8
 *   text16     whole, format 16          text32    whole, format 32
 *   targets8   TARGETS as format 8 bytes, the text whole
 *   incr       an incremental transfer, sound: size record, chunks of 5 bytes, empty end
 *   incr8      the same after a size record of format 8 (4 bytes)
 *   incr16     the same after a size record of format 16 (2 items)
 *   incr2      the same after a size record of two format-32 items
 *   incrhuge   the same after a size record announcing 1 GiB
 *   chunk32    a sound size record, then chunks of format 32
 *   trickle    a sound size record, then 16 bytes every 20 ms, never ending
 * Prints "owned" once the selection is its own, and runs until it loses the
 * selection or is stopped. One incremental transfer at a time. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Display *d;
static Atom a_targets, a_utf8, a_incr;
static const char *mode, *text;

/* the transfer under way */
static Window t_win;
static Atom t_prop, t_type;
static size_t t_sent;

static int is(const char *m) { return strcmp(mode, m) == 0; }

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* TEXT as NBYTES bytes of FORMAT items (format-32 items as longs, as Xlib wants them) */
static void put(Window w, Atom prop, Atom type, int format, const char *bytes, size_t n) {
    if (format == 8) {
        XChangeProperty(d, w, prop, type, 8, PropModeReplace, (const unsigned char *)bytes, (int)n);
        return;
    }
    size_t unit = format == 16 ? 2 : 4, items = (n + unit - 1) / unit;
    size_t held = format == 16 ? sizeof(short) : sizeof(long);
    unsigned char *buf = calloc(items ? items : 1, held);
    if (!buf) exit(1);
    for (size_t i = 0; i < items; i++) memcpy(buf + i * held, bytes + i * unit, n - i * unit < unit ? n - i * unit : unit);
    XChangeProperty(d, w, prop, type, format, PropModeReplace, buf, (int)items);
    free(buf);
}

static void start_incr(const XSelectionRequestEvent *rq, Atom prop) {
    long size = (long)strlen(text);
    XSelectInput(d, rq->requestor, PropertyChangeMask);
    t_win = rq->requestor;
    t_prop = prop;
    t_type = rq->target;
    t_sent = 0;
    if (is("incr8")) {
        unsigned char four[4] = {(unsigned char)size, 0, 0, 0};
        XChangeProperty(d, t_win, prop, a_incr, 8, PropModeReplace, four, 4);
    } else if (is("incr16")) {
        short two[2] = {(short)size, 0};
        XChangeProperty(d, t_win, prop, a_incr, 16, PropModeReplace, (unsigned char *)two, 2);
    } else {
        long rec[2] = {is("incrhuge") ? 1L << 30 : size, 0};
        XChangeProperty(d, t_win, prop, a_incr, 32, PropModeReplace, (unsigned char *)rec, is("incr2") ? 2 : 1);
    }
}

static void next_chunk(void) {
    if (is("trickle")) {
        pause_ms(20);
        put(t_win, t_prop, t_type, 8, "trickle trickle ", 16);
        return;
    }
    size_t left = strlen(text) - t_sent, n = left < 5 ? left : 5;
    put(t_win, t_prop, t_type, is("chunk32") ? 32 : 8, text + t_sent, n);
    t_sent += n;
    if (n == 0) {
        XSelectInput(d, t_win, NoEventMask);
        t_win = 0;
    }
}

static void answer(const XSelectionRequestEvent *rq) {
    XEvent reply;
    memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = rq->requestor;
    reply.xselection.selection = rq->selection;
    reply.xselection.target = rq->target;
    reply.xselection.time = rq->time;
    Atom prop = rq->property != None ? rq->property : rq->target;
    if (rq->target == a_targets) {
        long list[2] = {(long)a_targets, (long)a_utf8};
        if (is("targets8")) {
            unsigned int bytes[2] = {(unsigned int)a_targets, (unsigned int)a_utf8};
            XChangeProperty(d, rq->requestor, prop, XA_ATOM, 8, PropModeReplace, (unsigned char *)bytes, sizeof bytes);
        } else {
            XChangeProperty(d, rq->requestor, prop, XA_ATOM, 32, PropModeReplace, (unsigned char *)list, 2);
        }
    } else if (is("good") || is("targets8")) {
        put(rq->requestor, prop, rq->target, 8, text, strlen(text));
    } else if (is("text16") || is("text32")) {
        put(rq->requestor, prop, rq->target, is("text16") ? 16 : 32, text, strlen(text));
    } else {
        start_incr(rq, prop);
    }
    reply.xselection.property = prop;
    XSendEvent(d, rq->requestor, False, NoEventMask, &reply);
    XFlush(d);
}

/* a requestor gone in the middle of a transfer is no reason to stop */
static int ignore_error(Display *dpy, XErrorEvent *e) {
    (void)dpy;
    (void)e;
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: clip_odd_owner MODE [TEXT]\n");
        return 2;
    }
    mode = argv[1];
    text = argc > 2 ? argv[2] : "odd owner text";
    d = XOpenDisplay(NULL);
    if (!d) return 1;
    XSetErrorHandler(ignore_error);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    a_targets = XInternAtom(d, "TARGETS", False);
    a_utf8 = XInternAtom(d, "UTF8_STRING", False);
    a_incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    if (XGetSelectionOwner(d, clipboard) != w) return 1;
    printf("owned\n");
    fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest) {
            answer(&ev.xselectionrequest);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && t_win &&
                   ev.xproperty.window == t_win && ev.xproperty.atom == t_prop) {
            next_chunk();
            XFlush(d);
        } else if (ev.type == SelectionClear) {
            XCloseDisplay(d);
            return 0;
        }
    }
}
