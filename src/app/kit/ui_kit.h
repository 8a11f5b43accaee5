// The kit's context: the current theme, the corner-radius scale, the band of
// the list begun last and the text batch. The program owns one and makes it
// current on its UI thread; a test makes its own, as many as it likes, and
// switches between them. Without a current context the kit reads its
// defaults (theme 4, radius scale 1, no band), its setters change nothing
// and text is drawn at once. UI thread only: the current context is the
// calling thread's.
#pragma once

struct ui_kit;

ui_kit *ui_kit_new();              // the defaults; null without memory
void    ui_kit_free(ui_kit **kit); // null-safe; no longer current where it was
void    ui_kit_use(ui_kit *kit);   // null: none
ui_kit *ui_kit_current();

// Where the frame put what can be clicked, by the text it goes by (a row's
// title, an icon's name, a header's): an item drawn by the kit's immediate
// mode has no toolkit id, and this is how a test or a tool finds it on the
// screen without the layout's arithmetic. A frame's marks start afresh with
// it (ui_marks_clear); at most UI_KIT_MARKS a frame, labels cut to 63 bytes.
constexpr int UI_KIT_MARKS = 128;
void ui_marks_clear();
void ui_mark(const char *label, float x, float y, float w, float h);
// The box of the last item marked LABEL this frame: 1, or 0 when none.
int  ui_find_mark(const char *label, float *x, float *y, float *w, float *h);
// This frame's mark I in the order marked: 1, or 0 past the last.
int  ui_mark_at(int i, const char **label, float *x, float *y, float *w, float *h);
