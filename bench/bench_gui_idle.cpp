// An idle window with a focused text area, run as a program does: a 60 Hz
// timer wakes the loop, which draws and flips only when the toolkit asks for
// a frame (with --every-frame, on every tick, as a loop that ignores the
// question would). scripts/bench_gui.sh runs it on a private Xvfb and reads
// its CPU time from /proc/PID/stat over 10 s. Prints "ready" after the first
// frame and, when it ends (after --seconds N, default 30), the frames drawn.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    bool every_frame = false;
    double seconds = 30;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--every-frame")) every_frame = true;
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
    }
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
        !al_init_primitives_addon()) {
        fprintf(stderr, "Allegro did not start\n");
        return 1;
    }
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    al_set_new_window_title("idle");
    ALLEGRO_DISPLAY *d = al_create_display(480, 240);
    ALLEGRO_FONT *font = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 15, 0);
    if (!d || !font) {
        fprintf(stderr, "no display or font\n");
        return 1;
    }
    N_GUI_CTX *ctx = n_gui_new_ctx(font);
    n_gui_set_display(ctx, d);
    n_gui_set_display_size(ctx, 480, 240);
    const int win = n_gui_add_window(ctx, "Sign in", 0, 0, 480, 240);
    n_gui_add_label(ctx, win, "Password", N_GUI_ALIGN_LEFT, 20, 20, 300, 22);
    const int field = n_gui_add_textarea(ctx, win, 0, 64, nullptr, nullptr, 20, 46, 300, 30);
    n_gui_textarea_set_text(ctx, field, "correct horse");
    n_gui_textarea_set_mask_char(ctx, field, 0x25CF);
    n_gui_add_button(ctx, win, "Sign in", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 20, 90, 140, 32);
    n_gui_set_focus(ctx, field);
    ALLEGRO_TIMER *timer = al_create_timer(1.0 / 60);
    ALLEGRO_EVENT_QUEUE *queue = al_create_event_queue();
    al_register_event_source(queue, al_get_timer_event_source(timer));
    al_register_event_source(queue, al_get_display_event_source(d));
    al_start_timer(timer);
    long frames = 0;
    bool announced = false;
    const double until = al_get_time() + seconds;
    while (al_get_time() < until) {
        ALLEGRO_EVENT ev;
        al_wait_for_event(queue, &ev);
        if (ev.type == ALLEGRO_EVENT_DISPLAY_CLOSE) break;
        if (ev.type != ALLEGRO_EVENT_TIMER) continue;
        if (!every_frame && !n_gui_needs_redraw(ctx)) continue;
        al_set_target_backbuffer(d);
        al_clear_to_color(al_map_rgb(24, 26, 32));
        n_gui_draw(ctx);
        al_flip_display();
        frames++;
        if (!announced) {
            printf("ready\n");
            fflush(stdout);
            announced = true;
        }
    }
    printf("frames %ld in %.0f s\n", frames, seconds);
    n_gui_destroy_ctx(&ctx);
    al_destroy_event_queue(queue);
    al_destroy_timer(timer);
    al_destroy_font(font);
    al_destroy_display(d);
    return 0;
}
