// Clipboard service. NOT DONE YET: every entry fails as when no X display
// can be opened, so callers already take their fallback path.
#include "n_clipboard.h"

int n_clipboard_init() { return -1; }
int n_clipboard_available() { return 0; }
int n_clipboard_set(int, const char *) { return -1; }
int n_clipboard_set_data(int, const char *, const void *, size_t) { return -1; }
char *n_clipboard_get(int) { return nullptr; }
void *n_clipboard_get_data(int, const char *const *, int, size_t *size, int *chosen) {
    if (size) *size = 0;
    if (chosen) *chosen = -1;
    return nullptr;
}
void n_clipboard_destroy() {}
size_t n_clipboard_chunk_for(long, long) { return 0; }
size_t n_clipboard_chunk_size() { return 0; }
