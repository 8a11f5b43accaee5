// Helpers of the program's suites: an application record as start-up leaves
// it but drawing into memory, and the main loop's ticks and frames run until
// a condition holds.
#pragma once

#include "app.h"
#include "qv_test_support.h"
#include "ui_kit_support.h"

#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "ui_palette.h"
#include "ui_textfield.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace qvapp {

// What the option parser fills in from ARGS (the program's name is put in
// front); text options point into a copy kept until the next call.
inline quorvane_options parse_options(std::vector<std::string> args) {
    static std::vector<std::string> keep;
    keep = std::move(args);
    keep.insert(keep.begin(), "quorvane");
    std::vector<char *> argv;
    for (auto &a : keep) argv.push_back(a.data());
    quorvane_options o;
    quorvane_options_parse(static_cast<int>(argv.size()), argv.data(), &o);
    return o;
}

// The password every suite's people have: the form's, typed by fill_login.
inline constexpr char kPassword[] = "correct horse battery";


// The fixture emoji packs where an installation keeps them: under "DATA/"
// of DIR, which signing in reads from the working directory.
inline void install_packs(const std::string &dir) {
    namespace fs = std::filesystem;
    const std::string src = std::string(qvtest::source_dir()) + "/tests/app/fixtures/";
    for (const char *pack : {"emoji-pack", "emoji-noto"}) {
        fs::create_directories(dir + "/DATA/" + pack);
        // again over the same files when the program starts again there
        fs::copy(src + pack, dir + "/DATA/" + pack, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
}

// Fills R for a display of 860 x 620 that is not there: the built-in font, a
// toolkit context, the login form built, the data directory DATA.
// FONT, when given, is the record's main font (it owns it); else the built-in one.
inline void make_headless(quorvane_app *r, const std::string &data, int recent = 0, ALLEGRO_FONT *font = nullptr) {
    quorvane_app_defaults(r);
    // a kit context of its own, as the program's start makes one (app_shutdown frees it)
    r->kit = ui_kit_new();
    ui_kit_use(r->kit);
    std::snprintf(r->data_override, sizeof r->data_override, "%s", data.c_str());
    r->disp_w = 860;
    r->disp_h = 620;
    r->scale = quorvane_ui_scale_for(620);
    r->font = font ? font : al_create_builtin_font();
    r->gui = n_gui_new_ctx(r->font);
    n_gui_set_display_size(r->gui, 860, 620);
    r->login.recent_count = recent;
    for (int i = 0; i < recent; i++) std::snprintf(r->login.recent[i], QV_RECENT_LEN, "server%d:7420", i);
    login_gui_build(r);
}

// The middle of what R's last frame drew as LABEL (ui_mark), in whole
// pixels of its window: false when nothing was.
inline bool mark_centre(quorvane_app *r, const char *label, int *x, int *y) {
    app_kit_use(r);
    float mx, my, mw, mh;
    if (!ui_find_mark(label, &mx, &my, &mw, &mh)) return false;
    *x = static_cast<int>(mx + mw / 2);
    *y = static_cast<int>(my + mh / 2);
    return true;
}

// The box (and below, the middle in whole pixels) of what the last frame
// of a program started with QV_MARKS_FILE=FILE drew as LABEL (its ui_mark,
// one "x y w h label" line each in FILE), in its window: false when it drew
// none or the file is not there yet.
inline bool file_mark_box(const std::string &file, const std::string &label, float *x, float *y, float *w, float *h) {
    std::istringstream in(qvtest::read_file(file));
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream box(line);
        float mx, my, mw, mh;
        if (!(box >> mx >> my >> mw >> mh) || box.get() != ' ') continue;
        std::string name;
        std::getline(box, name);
        if (name != label) continue;
        *x = mx, *y = my, *w = mw, *h = mh;
        found = true;
    }
    return found;
}
// Whether the last frame written to FILE took the pointer to be at X, Y.
inline bool file_pointer_at(const std::string &file, int x, int y) {
    float mx, my, mw, mh;
    return file_mark_box(file, "pointer", &mx, &my, &mw, &mh) && mx == static_cast<float>(x) && my == static_cast<float>(y);
}
inline bool file_mark_centre(const std::string &file, const std::string &label, int *x, int *y) {
    float mx, my, mw, mh;
    if (!file_mark_box(file, label, &mx, &my, &mw, &mh)) return false;
    *x = static_cast<int>(mx + mw / 2);
    *y = static_cast<int>(my + mh / 2);
    return true;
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

// The login form filled for USER on the server at 127.0.0.1:PORT.
inline void fill_login(quorvane_app *r, const std::string &port, const std::string &user) {
    n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_SERVER], ("127.0.0.1:" + port).c_str());
    n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_USER], user.c_str());
    n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_PASS], kPassword);
}

// The form turned to create-account mode, the password confirmed.
inline void set_create_mode(quorvane_app *r) {
    login_toggle_mode(r);
    n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_CONFIRM], kPassword);
}

// USER's account asked for on that server, as the form in create-account mode sends it.
inline void create_account(quorvane_app *r, const std::string &port, const std::string &user) {
    set_create_mode(r);
    fill_login(r, port, user);
    login_submit(r);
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

// Ticks on the monotonic clock, so that the pump's own waits (the 20 s of a
// chat start) are as long as a user's, to every record with a worker, until
// PRED holds or the generous limit passes.
template <class F> bool tick_all_until(std::initializer_list<quorvane_app *> records, F pred, int ms = 120000) {
    return qvtest::wait_until(
        [&] {
            ALLEGRO_EVENT ev{};
            ev.type = ALLEGRO_EVENT_TIMER;
            ev.any.timestamp = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            for (quorvane_app *r : records)
                if (r->worker) app_dispatch_event(r, &ev);
            return pred();
        },
        ms);
}

// The program's start-up in this process on ARGS (without the program's
// name), its timer started: 0 when it came up.
inline int start_program(quorvane_app *r, std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane");
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    quorvane_options o;
    quorvane_options_parse(static_cast<int>(argv.size()), argv.data(), &o);
    if (quorvane_app_init(r, &o) != 0) return -1;
    al_start_timer(r->timer);
    return 0;
}

// The main loop's steps on the record's own queue, each event taken as the
// loop takes it (a rebuild of the toolkit included) until PRED holds, for at
// most SECONDS.
// FRAME(draw), when given, runs around each frame and calls draw() once.
template <class F, class G> bool loop_until(quorvane_app *r, F pred, double seconds, G frame) {
    const double until = al_get_time() + seconds;
    while (al_get_time() < until) {
        ALLEGRO_EVENT ev;
        if (al_wait_for_event_timed(r->queue, &ev, 0.05f)) app_take_event(r, &ev);
        if (r->gui_rebuild && gui_rebuild(r) != 0) return false;
        if (r->redraw && al_is_event_queue_empty(r->queue)) frame([r] { app_draw_frame(r, al_get_time()); });
        if (pred()) return true;
    }
    return false;
}
template <class F> bool loop_until(quorvane_app *r, F pred, double seconds = 60) {
    return loop_until(r, pred, seconds, [](auto draw) { draw(); });
}

}  // namespace qvapp
