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
