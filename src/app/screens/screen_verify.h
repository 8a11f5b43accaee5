// Screen 5, the contact screen of the open conversation: its safety number
// with the verified mark, the conversation's mute and notification modes,
// blocking and, for a direct chat, the reset of the secure session. The
// modes block is shared with the group information. Drawn in immediate mode
// every frame from the worker's getters; the safety number, which costs
// thousands of digests a side, is kept for the conversation and revision it
// was computed for, so another conversation never shows it.
#pragma once

#include "quorvane_safety.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr double QV_RESET_DONE_SHOWN = 6;  // seconds "Done: …" stays after a reset the worker took

struct verify_screen {
    uint8_t vf_conv[16];             // the conversation the kept number belongs to
    uint32_t vf_revision;            // and its revision then
    int32_t vf_known;                // 1 the fields below are that conversation's
    int32_t vf_has_number, vf_group;
    char vf_number[QV_SAFETY_TEXT_LEN];
    double vf_reset_at;              // last reset the worker took, 0 never
    float vf_content_h;              // the previous frame's content height
};

void  ui_verify_enter(quorvane_app *app, int from);
void  ui_verify_draw(quorvane_app *app);
void  ui_verify_escape(quorvane_app *app);
// The mute and notification rows of the open conversation from Y over width
// W with buttons BH high; the y below them (Y without a worker).
float ui_conv_modes_draw(quorvane_app *app, float x, float y, float w, float bh);
// The line above a mode's buttons: WHICH 0 mute, 1 notifications; MUTED the
// effective mute, EFFECTIVE this mode's, DEF_ON its default for the kind.
void  ui_conv_mode_line(int which, int muted, int effective, int def_on, char *out, size_t cap);
