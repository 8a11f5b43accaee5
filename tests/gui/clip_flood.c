/* A requestor that floods the owner of CLIPBOARD: it keeps WINDOW (default
 * 64) conversion requests for UTF8_STRING in flight, sending a new one for
 * each answer, so that the owner's queue of requests never runs dry. Prints
 * "flooding" once the first WINDOW answers came back, and runs until it is
 * stopped.
 *
 *   clip_flood [WINDOW] */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    int window = argc > 1 ? atoi(argv[1]) : 64;
    Display *d = XOpenDisplay(NULL);
    if (!d || window < 1) return 1;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom prop = XInternAtom(d, "QV_FLOOD", False);
    for (int i = 0; i < window; i++) XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    long answers = 0;
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != SelectionNotify) continue;
        if (++answers == window) {
            printf("flooding\n");
            fflush(stdout);
        }
        /* no flush of its own: XNextEvent sends the whole batch when it must
         * wait, so that asking costs less than answering */
        XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    }
}
