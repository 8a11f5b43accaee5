// Clipboard service: owns and serves the process's two X11 selections,
// CLIPBOARD (index 0) and PRIMARY (index 1), and reads them when another
// client owns them. A selection offers either a UTF-8 text or one block of
// typed data under a named target; data larger than one request goes out in
// incremental (INCR) transfers. The service keeps an X connection and a 1x1
// window of its own and one serving thread, started on first use and stopped
// by n_clipboard_destroy(). It depends on nothing else in the toolkit: when
// no X display can be opened it reports itself unavailable and callers fall
// back to the graphics library's clipboard.
//
// Results: 0 success / -1 failure for actions, 1 / 0 for questions, a new
// buffer (the caller frees it with free()) or null for reads. Any thread may
// call; the toolkit calls from the UI thread.
#pragma once

#include <cstddef>

constexpr int    N_CLIPBOARD_CLIPBOARD = 0;              // selection index of CLIPBOARD
constexpr int    N_CLIPBOARD_PRIMARY   = 1;              // selection index of PRIMARY
constexpr size_t N_CLIPBOARD_MAX_DATA  = 64u * 1024u * 1024u;  // bytes offered or read at most
constexpr int    N_CLIPBOARD_MAX_INCR  = 4;              // outgoing incremental transfers at once

[[nodiscard]] int n_clipboard_init();        // 0 at once when already running
int  n_clipboard_available();                // starts the service when needed; 1 when it runs
[[nodiscard]] int n_clipboard_set(int index, const char *text);  // an empty or null text gives the selection up
[[nodiscard]] int n_clipboard_set_data(int index, const char *target, const void *data, size_t size);
[[nodiscard]] char *n_clipboard_get(int index);
// The data of the first of TYPES[0..ntypes) the owner offers, with one zero
// byte after it; *size gets its byte count (0 on failure), *chosen (may be
// null) the index in TYPES (-1 on failure).
[[nodiscard]] void *n_clipboard_get_data(int index, const char *const *types, int ntypes, size_t *size, int *chosen);
void n_clipboard_destroy();                  // stops the thread and frees both selections; a later use starts again

// Transfer chunk size for a server whose extended maximum request size is
// EXTENDED and plain one PLAIN (both in 4-byte units; EXTENDED <= 0 when the
// server has none).
[[nodiscard]] size_t n_clipboard_chunk_for(long extended, long plain);
// The running service's chunk size, 0 while it does not run.
[[nodiscard]] size_t n_clipboard_chunk_size();
// Replaces the clock (seconds) that dates transfers, outgoing (a quiet one
// gives its slot up) and incoming (a read has an overall limit); null
// restores the monotonic clock. For tests of transfers that go quiet or slow.
void n_clipboard_set_clock(double (*now)());

/* ---- pure steps of reading a property (no X connection) ---- */

// Bytes Xlib hands back for NITEMS items of FORMAT (8, 16 or 32; a format-32
// item comes back as one long). 1 with *bytes set when the format is one of
// those and the total is at most N_CLIPBOARD_MAX_DATA, else 0.
[[nodiscard]] int n_clipboard_prop_bytes(int format, unsigned long nitems, size_t *bytes);

// What was asked of another owner fixes the shape its reply must have.
constexpr int N_CLIPBOARD_ASK_TEXT    = 0;  // a text target: bytes, format 8
constexpr int N_CLIPBOARD_ASK_TARGETS = 1;  // the target list: atoms, format 32
constexpr int N_CLIPBOARD_ASK_DATA    = 2;  // typed data: format 8, 16 or 32
// What a reply property holds.
constexpr int N_CLIPBOARD_PROP_REFUSED = -1;  // not the shape asked for, past the cap, or read in part
constexpr int N_CLIPBOARD_PROP_VALUE   = 0;   // the value itself, *bytes long
constexpr int N_CLIPBOARD_PROP_INCR    = 1;   // a sound size record: the value follows incrementally
// Checks a reply property as Xlib handed it back: NITEMS items of FORMAT at
// ITEMS, AFTER bytes left unread, IS_INCR when its type is INCR. A size
// record is of format 32 with no item or one announcing at most
// N_CLIPBOARD_MAX_DATA (the announced size is a lower bound, so more can only
// pass the cap).
[[nodiscard]] int n_clipboard_prop_check(int ask, int is_incr, int format, const unsigned char *items,
                                         unsigned long nitems, unsigned long after, size_t *bytes);

// An incoming incremental transfer being put together; start zeroed.
struct N_CLIPBOARD_INCR_IN {
    unsigned char *data;  // what arrived so far, with room for a zero byte after it
    size_t size, cap;
};
constexpr int N_CLIPBOARD_INCR_MORE   = 1;   // wait for the next chunk
constexpr int N_CLIPBOARD_INCR_DONE   = 0;   // in->data holds in->size bytes and a zero byte; the caller owns it
constexpr int N_CLIPBOARD_INCR_FAILED = -1;  // everything received was wiped and freed
// Takes one chunk of FORMAT as read from the property: a non-empty chunk must
// be of format 8 and keep the total at most N_CLIPBOARD_MAX_DATA; an empty
// one ends the transfer, which fails when nothing arrived.
[[nodiscard]] int n_clipboard_incr_take(N_CLIPBOARD_INCR_IN *in, int format, const unsigned char *bytes, size_t n);
void n_clipboard_incr_free(N_CLIPBOARD_INCR_IN *in);  // wipes and frees; in is zeroed
