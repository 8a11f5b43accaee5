#include "screen_placeholder.h"

#include "app.h"
#include "n_gui_text.h"

#include <algorithm>
#include <cstdio>

// The screens reached from the conversation list that are not built yet:
// who is signed in, and the ways out.
void screen_placeholder_draw(quorvane_app *app) {
    if (!app->signed_in) return;
    const float s = app->scale, w = static_cast<float>(app->disp_w), h = static_cast<float>(app->disp_h);
    const float pw = std::min(w - 32 * s, 360 * s), inner = pw - 32 * s;
    char who[96];
    std::snprintf(who, sizeof who, "Signed in as %s", ui_textfield_text(&app->login.f_user));
    static const char later[] = "This screen comes later: Escape goes back.";
    // the panel grows with its wrapped lines: a narrow window shows them whole
    const float who_h = ui_wrapped_height(app->font, who, inner), later_h = ui_wrapped_height(app->font, later, inner);
    const float ph = 16 * s + who_h + later_h + 24 * s + 42 * s + 16 * s;
    const float px = (w - pw) / 2, py = std::max(16 * s, (h - ph) / 2);
    ui_panel(px, py, pw, ph);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    n_gui_text_box_begin(px + 16 * s, px + 16 * s + inner);
    ui_wrapped_draw(app->font, t[0], t[1], t[2], who, px + 16 * s, py + 16 * s, inner);
    ui_wrapped_draw(app->font, m[0], m[1], m[2], later, px + 16 * s, py + 16 * s + who_h, inner);
    n_gui_text_box_end();
    if (ui_button(app->font, "Sign out", &app->mouse, 0, px + 16 * s, py + 16 * s + who_h + later_h + 24 * s, inner,
                  42 * s)) {
        app->mouse.clicked = 0;
        app_logout(app);
    }
}
