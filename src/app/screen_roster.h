// Screen 3, the conversation list: a toolkit top bar (title, who is signed
// in, search, settings and sign-out, the username to chat with and "New
// chat", the status line), the "+" menu, and below them an immediate-mode
// list of the worker's conversations read through its getters every frame
// (no copy of the list is kept). Every function takes the application
// record; nothing waits. UI thread only.
#pragma once

struct quorvane_app;

constexpr float UI_ROSTER_AREA_MIN = 100;  // narrowest username area beside "New chat", in unscaled pixels

void ui_roster_draw(quorvane_app *app);        // the whole screen, once per frame; builds the top bar on first use
void ui_roster_gui_layout(quorvane_app *app);  // places the top bar for the display size
void ui_roster_gui_submit(quorvane_app *app);  // Enter and "New chat": the area's name into a chat start
// Starts a direct chat with the typed username: refuses an empty name, a
// second start while one runs, a name the server could not hold (over 32
// bytes or not a valid username) and our own; otherwise asks the worker for
// the user's keys and clears the field. The event pump finishes the start.
void ui_roster_start_chat(quorvane_app *app);
