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
