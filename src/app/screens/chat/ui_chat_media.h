// The chat's cards for what is not text: files and pictures, link cards and
// stickers; voice notes have a kind of their own here and their card
// elsewhere. Each card is decoded from the message body on every frame and
// asks the media actions (app_media.h) for what it shows; its height is the
// one the layout gave it, from the same function. UI thread only.
#pragma once

#include "client_msgstore.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

enum chat_media_kind : int32_t {
    CHAT_MEDIA_NONE = 0,     // drawn as text
    CHAT_MEDIA_FILE = 1,     // QV_MSG_FILE: a picture inline, a poster, or a file card
    CHAT_MEDIA_VOICE = 2,    // QV_MSG_VOICE: the voice note's own card
    CHAT_MEDIA_LINK = 3,     // QV_MSG_LINK
    CHAT_MEDIA_STICKER = 4,  // QV_MSG_STICKER found in the installed pack; an unknown one is text
};

// Where the rows are: the line height, the scale, the left edge, the content
// width and its right end, the card width (0.66 of the content) and the list band.
struct chat_media_geom {
    float L, s, x0, W, right, M;
    float band_top, band_bot;
};

chat_media_kind chat_media_kind_of(quorvane_app *app, const quorvane_ms_msgrec *msg);
// The bubble's height without the reactions row (R is added by the caller),
// or -1 for a message that is no card.
float chat_media_height(quorvane_app *app, const quorvane_ms_msgrec *msg, float L, float time_line);
// Draws the card of MSG at Y over H (its bubble height with the reactions
// row), its actions and reactions after it.
void  chat_media_draw(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *msg, float y, float h);
// The time line under a card of MSG drawn at X, Y, W x CARD_H (a sticker, a
// voice note), right-aligned under our own, left under another's: "12:30",
// and for our own whether it went and was read. WHAT names the card where a
// test reads its state.
void  chat_media_line_under(quorvane_app *app, const quorvane_ms_msgrec *msg, const char *what, float x, float y, float w,
                            float card_h, float L);
