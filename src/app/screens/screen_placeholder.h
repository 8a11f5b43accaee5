// What a screen not built yet shows while signed in: who is signed in, that
// the screen comes later, and "Sign out". Nothing before sign-in.
#pragma once

struct quorvane_app;

void screen_placeholder_draw(quorvane_app *app);
