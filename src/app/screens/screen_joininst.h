// Screen 18, joining an instance: a pasted invite link or bare code is
// parsed into its token and handed to the worker; the event pump reports the
// outcome (app_pump.cpp). The joining flag is the conversation list's
// join_pending, which the pump reads. UI thread only.
#pragma once

#include "screen_form.h"

#include <cstdint>

struct quorvane_app;

// The field keeps a link for a host name of the longest a resolver takes
// with room to spare: the conversation list's invite buffer is 200 bytes.
constexpr size_t QV_JOININST_FIELD_MAX = 320;

struct joininst_screen : form_ids {
    int32_t reset;            // the next draw empties and focuses the field
    uint8_t token[16];        // the parsed invite token: wiped once a submit is over, whatever its end
};

void ui_joininst_enter(quorvane_app *app, int from);
void ui_joininst_draw(quorvane_app *app);
void ui_joininst_gui_layout(quorvane_app *app);
void ui_joininst_gui_submit(quorvane_app *app);  // Enter and "Join"
void ui_joininst_escape(quorvane_app *app);      // "Cancel": the joining flag drops, back to the list
