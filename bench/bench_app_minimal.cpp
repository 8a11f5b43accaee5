// The yardstick of the program's start-up and memory figures
// (scripts/bench_app.sh): the least an Allegro program does to show a
// window. It installs the system, opens a display of the program's default
// size, clears it and flips once; then it exits, or with --idle waits for
// the window to be closed, drawing nothing more, so its idle CPU and
// resident memory stand beside the program's. With --shot PATH it saves the
// frame as PNG first, the work the program's own --shot run does too.
#define ALLEGRO_UNSTABLE
#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    const bool idle = argc > 1 && !std::strcmp(argv[1], "--idle");
    const char *shot = argc > 2 && !std::strcmp(argv[1], "--shot") ? argv[2] : nullptr;
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr)) return 1;
    if (shot && !al_init_image_addon()) return 1;
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_RESIZABLE);
    ALLEGRO_DISPLAY *d = al_create_display(860, 620);
    if (!d) return 1;
    al_set_window_title(d, "Minimal");
    al_clear_to_color(al_map_rgb(30, 30, 36));
    if (shot && !al_save_bitmap(shot, al_get_backbuffer(d))) return 1;
    al_flip_display();
    if (idle) {
        std::puts("ready");
        std::fflush(stdout);
        ALLEGRO_EVENT_QUEUE *q = al_create_event_queue();
        if (!q) return 1;
        al_register_event_source(q, al_get_display_event_source(d));
        for (;;) {
            ALLEGRO_EVENT ev;
            al_wait_for_event(q, &ev);
            if (ev.type == ALLEGRO_EVENT_DISPLAY_CLOSE) break;
        }
        al_destroy_event_queue(q);
    }
    al_destroy_display(d);
    return 0;
}
