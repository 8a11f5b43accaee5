// Opening a link the user clicked: an in-app conversation link opens that
// conversation; a strict web link goes to the desktop's opener; anything
// else is ignored without a message (ui_link.h says what passes).
#pragma once

struct quorvane_app;

void quorvane_app_open_url(quorvane_app *app, const char *url);

struct ui_md_fonts;
struct quorvane_emoji_cache;

constexpr double QV_LINK_CONFIRM_GAP = 5.0;  // seconds a second click on a disguised link may come after the first

// The pointer over the text of a bubble drawn at (x, y), WIDTH wide and H
// high: a link under it sets the link cursor; a right-click copies its
// target; a click (pressed and released on the same link) opens it, a link
// whose shown text is not its target only at a second click within 5 s
// (the first shows where it goes). Plain text's links open at once. 1 when
// the click was taken.
int chat_link_pointer(quorvane_app *app, const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *emoji,
                      int markdown, float x, float y, float width, float h);
