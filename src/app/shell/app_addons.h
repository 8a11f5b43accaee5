// The native dialog and audio add-ons, opened at their first use.
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_native_dialog.h>

// The calls the program makes into each add-on. A getter answers null when
// the library cannot be opened or lacks a call: the caller then does what it
// does when the add-on fails to start. Once opened, the library stays.
struct app_dialog_api {
    bool (*is_initialized)();
    bool (*init)();
    ALLEGRO_FILECHOOSER *(*create)(const char *initial_path, const char *title, const char *patterns, int mode);
    bool (*show)(ALLEGRO_DISPLAY *display, ALLEGRO_FILECHOOSER *dialog);
    int (*count)(const ALLEGRO_FILECHOOSER *dialog);
    const char *(*path)(const ALLEGRO_FILECHOOSER *dialog, size_t index);
    void (*destroy)(ALLEGRO_FILECHOOSER *dialog);
};
struct app_audio_api {
    bool (*install)();
    bool (*reserve_samples)(int count);
    bool (*is_installed)();
    // voice notes: the recorder and one sample played at a time
    ALLEGRO_AUDIO_RECORDER *(*create_recorder)(size_t fragment_count, unsigned int samples, unsigned int freq,
                                               ALLEGRO_AUDIO_DEPTH depth, ALLEGRO_CHANNEL_CONF chan_conf);
    bool (*start_recorder)(ALLEGRO_AUDIO_RECORDER *r);
    void (*stop_recorder)(ALLEGRO_AUDIO_RECORDER *r);
    void (*destroy_recorder)(ALLEGRO_AUDIO_RECORDER *r);
    ALLEGRO_EVENT_SOURCE *(*recorder_source)(ALLEGRO_AUDIO_RECORDER *r);
    ALLEGRO_AUDIO_RECORDER_EVENT *(*recorder_event)(ALLEGRO_EVENT *event);
    ALLEGRO_SAMPLE *(*create_sample)(void *buf, unsigned int samples, unsigned int freq, ALLEGRO_AUDIO_DEPTH depth,
                                     ALLEGRO_CHANNEL_CONF chan_conf, bool free_buf);
    void (*destroy_sample)(ALLEGRO_SAMPLE *spl);
    bool (*play_sample)(ALLEGRO_SAMPLE *spl, float gain, float pan, float speed, ALLEGRO_PLAYMODE loop, ALLEGRO_SAMPLE_ID *ret_id);
    void (*stop_sample)(ALLEGRO_SAMPLE_ID *spl_id);
};

const app_dialog_api *app_dialog_addon();
const app_audio_api *app_audio_addon();
