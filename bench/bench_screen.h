// What the screens' frame benchmarks share: a signed-in worker's record
// without its thread (its queue takes no command) over the benchmark's own
// store, and the application record that draws a screen from it into a
// display's back buffer or, without one, a memory bitmap; and the
// percentile their counters give.
#pragma once

#include "app.h"
#include "worker_internal.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv_bench {

inline double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct screen_record {
    quorvane_worker *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    quorvane_app app{};
    ALLEGRO_BITMAP *target = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    bool opened = false;

    // Allegro, the worker record over MS and the application record at
    // WIDTH x HEIGHT with the DejaVu fonts, signed in as OWN; on a display
    // when ON_DISPLAY and one can be made. False when something is missing.
    bool open(quorvane_msgstore *ms, const uint8_t own[16], int width, int height, bool on_display) {
        if (!w || !ms || !al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
            !al_init_primitives_addon())
            return false;
        pthread_mutex_init(&w->mu, nullptr);
        pthread_mutex_init(&w->store_mu, nullptr);
        opened = true;
        w->ms = ms;
        w->thread_ended = 1;
        w->status.code = QV_WS_CONNECTED;
        std::memcpy(w->status.user_id, own, 16);
        if (on_display) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            display = al_create_display(width, height);
        }
        if (display) {
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);  // glyph pages as textures of the display
        } else {
            if (on_display) return false;
            al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
            if (!(target = al_create_bitmap(width, height))) return false;
        }
        use();
        quorvane_app_defaults(&app);
        app.disp_w = width;
        app.disp_h = height;
        app.scale = quorvane_ui_scale_for(height);
        app.font = load_font_file("DejaVuSans.ttf", quorvane_font_px(app.scale));
        load_md_fonts(&app);
        app.gui = app.font ? n_gui_new_ctx(app.font) : nullptr;
        if (!app.gui) return false;
        n_gui_set_display_size(app.gui, width, height);
        app.worker = w;
        app.signed_in = 1;
        std::memcpy(app.self_id, own, 16);
        return true;
    }
    void use() {
        if (display) al_set_target_backbuffer(display);
        else if (target) al_set_target_bitmap(target);
    }
    screen_record() = default;
    screen_record(const screen_record &) = delete;
    screen_record &operator=(const screen_record &) = delete;
    ~screen_record() {
        app.worker = nullptr;  // the record has no thread to stop
        app_shutdown(&app);
        if (target) al_destroy_bitmap(target);
        if (display) al_destroy_display(display);
        if (opened) {
            pthread_mutex_destroy(&w->store_mu);
            pthread_mutex_destroy(&w->mu);
        }
        std::free(w);
    }
};

}  // namespace qv_bench
