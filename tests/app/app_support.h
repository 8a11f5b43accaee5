// Helpers of the program's suites: an application record as start-up leaves
// it but drawing into memory, and the main loop's ticks and frames run until
// a condition holds.
#pragma once

#include "app.h"
#include "qv_test_support.h"

#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "ui_textfield.h"

#include <cstdio>
#include <string>

namespace qvapp {

// Fills R for a display of 860 x 620 that is not there: the built-in font, a
// toolkit context, the login form built, the data directory DATA.
inline void make_headless(quorvane_app *r, const std::string &data, int recent = 0) {
    quorvane_app_defaults(r);
    std::snprintf(r->data_override, sizeof r->data_override, "%s", data.c_str());
    r->disp_w = 860;
    r->disp_h = 620;
    r->scale = quorvane_ui_scale_for(620);
    r->font = al_create_builtin_font();
    r->gui = n_gui_new_ctx(r->font);
    n_gui_set_display_size(r->gui, 860, 620);
    r->recent_count = recent;
    for (int i = 0; i < recent; i++) std::snprintf(r->recent[i], QV_RECENT_LEN, "server%d:7420", i);
    login_gui_build(r);
}

// Key characters into the focused area, as typing would send them.
inline void type_into(quorvane_app *r, int field, const std::string &utf8) {
    n_gui_set_focus(r->gui, r->login.area[field]);
    size_t pos = 0;
    uint32_t cp;
    while (ui_utf8_next(utf8.data(), utf8.size(), &pos, &cp) == 1) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_KEY_CHAR;
        ev.keyboard.unichar = static_cast<int>(cp);
        n_gui_process_event(r->gui, &ev);
    }
}

inline std::string area_text(quorvane_app *r, int field) {
    const char *t = n_gui_textarea_get_text(r->gui, r->login.area[field]);
    return t ? t : "";
}

// Timer ticks (and frames into the current target when something changed)
// until PRED holds or the generous limit passes.
template <class F> bool tick_until(quorvane_app *r, F pred, int ms = 120000) {
    double t = 1;
    return qvtest::wait_until(
        [&] {
            ALLEGRO_EVENT ev{};
            ev.type = ALLEGRO_EVENT_TIMER;
            ev.any.timestamp = t += 1.0 / 60;
            app_dispatch_event(r, &ev);
            if (r->redraw) app_draw_frame(r, t);
            return pred();
        },
        ms);
}

}  // namespace qvapp
