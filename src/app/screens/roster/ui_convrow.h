// One row of the conversation list: avatar or initials, presence dot,
// title with its "blocked" or "muted" tag, one line about the latest state,
// the unread marker and, for a direct chat, the profile button; and the
// count badge of the list's "+" button. The row reads everything through the
// worker's getters each frame and keeps nothing. Texts are written into the
// caller's buffers, always terminated and never cut inside a character.
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;
struct quorvane_ms_msgrec;

constexpr size_t UI_CONVROW_TITLE_MAX = 64;     // bytes of a title as the worker copies it
constexpr size_t UI_CONVROW_FILE_NAME_MAX = 120; // bytes of a file name a preview shows
constexpr size_t UI_CONVROW_REPLY_PREFIX = 25;   // type, author, message id before a reply's text
constexpr uint32_t UI_CONVROW_UNREAD_SHOWN = 99; // a row shows "99+" above this
constexpr int UI_BADGE_SHOWN = 99;               // a badge shows at most this

/* ---- texts (no drawing) ---- */
// The one-line preview of a stored message: returns 1 when it is to be
// drawn as markdown. Control characters become spaces: one line, whatever
// the body holds.
int  ui_convrow_preview(const quorvane_ms_msgrec *m, char *out, size_t cap);
void ui_convrow_title_fallback(const uint8_t conv_id[16], char *out, size_t cap);  // "Conversation %02x%02x"
// The title a row shows and the chat it opens is given: the worker's display
// name, whole characters only and on one line (returns 1), else the
// fallback (returns 0).
int  ui_convrow_title(quorvane_app *app, const uint8_t conv_id[16], char *out, size_t cap);
void ui_convrow_unread_text(uint32_t count, char out[8]);                        // "%u", "99+" above 99
void ui_convrow_badge_text(int count, char out[16]);                              // "%d" capped at 99
void ui_convrow_requests_text(int count, char *out, size_t cap);                  // "%u join request%s to review"

/* ---- drawing ---- */
// Draws the row in (x, y, w, h); 1 when it was clicked this frame and
// nothing inside it took the click.
int  conv_row(quorvane_app *app, const uint8_t conv_id[16], float x, float y, float w, float h);
void draw_badge(quorvane_app *app, int count, float cx, float cy);  // a count pill centred there
