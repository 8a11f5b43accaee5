/*
 * Keeps the calling thread's current kit context and the frame's marks stored in it. Each mark
 * call reads or writes that context's fixed array and does nothing when no context is current.
 */
#include "ui_kit_internal.h"

#include "n_gui_text.h"

#include <cstring>
#include <new>

namespace {
// Each thread has its own current context; null means the kit's defaults.
thread_local ui_kit *current = nullptr;
}

ui_kit *ui_kit_new() { return new (std::nothrow) ui_kit; }

void ui_kit_free(ui_kit **kit) {
    if (!kit || !*kit) return;
    // Cleared first so this thread's current never points at the freed context.
    if (current == *kit) current = nullptr;
    delete *kit;
    *kit = nullptr;
}

void ui_kit_use(ui_kit *kit) { current = kit; }

ui_kit *ui_kit_current() { return current; }

void ui_marks_clear() {
    if (current) current->mark_count = 0;
}

void ui_mark(const char *label, float x, float y, float w, float h) {
    // A mark past the array's end is dropped silently, not reported.
    if (!current || !label || current->mark_count >= UI_KIT_MARKS) return;
    ui_kit_mark &m = current->marks[current->mark_count++];
    n_gui_copy_text(m.label, sizeof m.label, label, 0);
    m.x = x, m.y = y, m.w = w, m.h = h;
}

int ui_mark_at(int i, const char **label, float *x, float *y, float *w, float *h) {
    if (!current || i < 0 || i >= current->mark_count) return 0;
    const ui_kit_mark &m = current->marks[i];
    if (label) *label = m.label;
    if (x) *x = m.x;
    if (y) *y = m.y;
    if (w) *w = m.w;
    if (h) *h = m.h;
    return 1;
}

int ui_find_mark(const char *label, float *x, float *y, float *w, float *h) {
    if (!current || !label) return 0;
    // Searches newest first, so a label marked twice gives its last box.
    for (int i = current->mark_count - 1; i >= 0; i--) {
        const ui_kit_mark &m = current->marks[i];
        if (std::strcmp(m.label, label)) continue;
        if (x) *x = m.x;
        if (y) *y = m.y;
        if (w) *w = m.w;
        if (h) *h = m.h;
        return 1;
    }
    return 0;
}
