// A conversation's message retention as the screens show and change it (a
// direct chat's header, a group's information): asked of the server once,
// known when the worker's answer names that very conversation (an answer
// for another one is left alone), and asked again after each change, so
// that what shows is what the server keeps; asked again when the
// connection comes back before the answer did (a server gone meanwhile
// never gives it). The caller owns the record; a
// record kept for another conversation starts afresh. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;

struct ui_retention {
    uint8_t conv[16];  // the conversation the rest is for
    int32_t asked, known;
    int32_t lost;      // the connection went while the answer was awaited: asked again once it is back
    uint32_t days;     // 0 keeps messages forever
};

int      ui_retention_poll(quorvane_app *app, ui_retention *r, const uint8_t conv[16]);  // asks once, takes the answer: 1 once known
int      ui_retention_take(quorvane_app *app, ui_retention *r);  // a tick's part: only an awaited answer; 1 when it came now
// Sends DAYS for CONV and forgets the value shown, which is read back: 0, or
// -1 with "Not connected." on the status line.
int      ui_retention_set(quorvane_app *app, ui_retention *r, const uint8_t conv[16], uint32_t days);
void     ui_retention_forget(ui_retention *r);  // asked again on the next poll
uint32_t ui_retention_next(uint32_t days);      // the header's cycle 0, 7, 30, 90, 365, 0; another value to 0
// "Vanish: …" while unknown, "Vanish: off", "Vanish: 2y" for whole years, else "Vanish: 30d".
void     ui_retention_vanish_label(const ui_retention *r, char *out, size_t cap);
