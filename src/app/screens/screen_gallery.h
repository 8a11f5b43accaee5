// Screen 14, the image viewer: the picture a chat bubble opened, as large as
// the window allows, over the window's colour, with its name and a way back.
// Its picture is the media cache's full-size entry (app_media.h); while it
// loads the screen says so, and Escape goes back to the chat, wiping the
// viewer's file record. Its --goto word acts in an open chat.
#pragma once

struct quorvane_app;

void ui_gallery_draw(quorvane_app *app);
void ui_gallery_escape(quorvane_app *app);
int  ui_gallery_goto(quorvane_app *app, const char *word);
