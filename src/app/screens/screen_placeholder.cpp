#include "screen_placeholder.h"

#include "app.h"

#include <algorithm>
#include <cstdio>

// The screens reached from the conversation list that are not built yet:
// who is signed in, and the ways out.
void screen_placeholder_draw(quorvane_app *app) {
    if (!app->signed_in) return;
    const float s = app->scale, w = static_cast<float>(app->disp_w), h = static_cast<float>(app->disp_h);
    const float lh = static_cast<float>(al_get_font_line_height(app->font));
    const float pw = std::min(w - 32 * s, 360 * s), ph = 16 * s + 2 * lh + 24 * s + 42 * s + 16 * s;
    const float px = (w - pw) / 2, py = std::max(16 * s, (h - ph) / 2);
    ui_panel(px, py, pw, ph);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    char who[96];
    std::snprintf(who, sizeof who, "Signed in as %s", ui_textfield_text(&app->login.f_user));
    ui_label_fit(app->font, t[0], t[1], t[2], who, px + 16 * s, py + 16 * s, pw - 32 * s);
    ui_label_fit(app->font, m[0], m[1], m[2], "This screen comes later: Escape goes back.", px + 16 * s, py + 16 * s + lh,
                 pw - 32 * s);
    if (ui_button(app->font, "Sign out", &app->mouse, 0, px + 16 * s, py + 16 * s + 2 * lh + 24 * s, pw - 32 * s,
                  42 * s)) {
        app->mouse.clicked = 0;
        app_logout(app);
    }
}

