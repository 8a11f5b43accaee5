// Screen 24, the recovery key shown so that the user can store it: four
// rows of groups, Copy (to CLIPBOARD only), and a field where typing the
// key's last group back marks it saved; "Later" leaves it unsaved. The key
// text lives only between opening and closing.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_form.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

struct rkshow_ids {  // toolkit ids: -1 while absent
    int32_t win, title, text[QV_FORM_TEXT_LINES], rows[4], copy, confirm_label, confirm, done, later;
    int32_t status[QV_FORM_STATUS_LINES];
};

struct rkshow_screen : rkshow_ids {
    int32_t rk_showing;
    char rk_text[128];
    int32_t fill_rows, return_screen;
};

// Whether TYPED names the last group of KEY: spaces and dashes skipped,
// lower case raised, I and L read as 1 and O as 0, 7 characters kept.
// -1 nothing typed, 0 another group, 1 the last group.
int  ui_rkshow_confirms(const char *key, const char *typed);
void ui_rkshow_open(quorvane_app *app);   // nothing without a worker holding a key
void ui_rkshow_close(quorvane_app *app);  // "Later": the next sign-in offers the key again
void ui_rkshow_draw(quorvane_app *app);
void ui_rkshow_gui_layout(quorvane_app *app);
void ui_rkshow_gui_submit(quorvane_app *app);
void ui_rkshow_escape(quorvane_app *app);
void ui_rkshow_release(quorvane_app *app);
int  ui_rkshow_goto(quorvane_app *app, const char *word);
void ui_rkshow_ids_reset(quorvane_app *app);
