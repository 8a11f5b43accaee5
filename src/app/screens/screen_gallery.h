// Screen 14, the image viewer: the picture a chat bubble opened, as large as
// the window allows, under its name and a row of buttons at the top right:
// "Close", "Save" (into the downloads folder, the picture's only way there
// once its card shows it inline) and, when the worker allows deleting its
// message, "Delete", whose first press asks "Confirm?" and whose second
// deletes the message and goes back to the chat. Its picture is the media
// cache's full-size entry (app_media.h); while it loads the screen says so.
// Close and Escape go back to the chat, wiping the viewer's record; entering
// the screen again asks the confirmation anew; a picture whose message is
// deleted for everyone meanwhile goes back to the chat. Drawn by the kit
// each frame.
// Its --goto word acts in an open chat.
#pragma once

struct quorvane_app;

void ui_gallery_enter(quorvane_app *app, int from);
void ui_gallery_draw(quorvane_app *app);
void ui_gallery_tick(quorvane_app *app);  // a frame when the viewed conversation changed
void ui_gallery_escape(quorvane_app *app);
int  ui_gallery_goto(quorvane_app *app, const char *word);
