// Voice notes in the chat: recording one from the microphone and sending it,
// playing a received one, and the card that shows it with its waveform.
// Recording goes idle -> recording -> (toggle, 120 s, or no memory) stop and
// send (waiting first while another transfer holds the slot), or cancel ->
// idle; a voice note goes idle -> loading -> playing ->
// idle. The recorder is made at its first use and kept until shutdown; one
// sample plays at a time. Every refusal says why in the status line. All of
// it runs on the UI thread: the recorder's fragments arrive as events on the
// record's own queue, so the sample buffer needs no lock.
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>

#include <cstddef>
#include <cstdint>

struct quorvane_app;
struct quorvane_ms_msgrec;
struct quorvane_voice_meta;

constexpr uint32_t QV_VOICE_RATE = 16000;                    // Hz recorded, and played when a note names none
// Hz a note may name: a peer's 1 Hz played a second's note for hours, and
// rates past what a sound card takes are no speech
constexpr uint32_t QV_VOICE_RATE_MIN = 4000, QV_VOICE_RATE_MAX = 48000;
constexpr size_t   QV_VOICE_MAX_SAMPLES = 120 * 16000;       // 120 s: the recording stops and goes by itself
constexpr double   QV_VOICE_MAX_SECONDS = 120.0;             // the same limit by the clock, for a recorder that stalls
constexpr size_t   QV_VOICE_FIRST_CAP = 16000;               // samples the buffer first holds, doubled as it fills
constexpr unsigned QV_VOICE_FRAGMENTS = 4, QV_VOICE_FRAGMENT_SAMPLES = 1024;

enum : int32_t { QV_VOICE_IDLE = 0, QV_VOICE_LOADING = 1, QV_VOICE_PLAYING = 2 };

struct chat_voice {
    // playback: the current note, by its author and id
    int32_t current, pending;
    uint8_t author[16];
    uint64_t msg_id;
    uint32_t rate;
    ALLEGRO_SAMPLE *sample;                   // owns the decoded samples
    ALLEGRO_SAMPLE_ID sample_id;              // the mixer's handle of the playing sample
    int32_t has_id;
    double start, duration;                   // start 0 while nothing plays
    // recording
    ALLEGRO_AUDIO_RECORDER *recorder;
    int32_t recording;
    double rec_start;
    int16_t *buf;
    size_t count, cap;
    float level;                              // the last fragment's peak, 0-1
    // a finished recording on its way: its samples kept in buf while it
    // waits for the one transfer slot, then its upload this record completes
    int32_t send_waiting, sending;
    uint8_t send_conv[16];
};

/* ---- playback ---- */
// QV_VOICE_IDLE unless this note is the current one; loading while its bytes
// come; playing while now - start lies in [0, duration), with the seconds
// played and the note's length written (outs may be null).
int  quorvane_app_voice_state(const quorvane_app *app, const uint8_t author[16], uint64_t msg_id, double *elapsed,
                              double *duration);
// Stops the note when it plays; else asks the worker for its bytes and plays
// them when they arrive (chat_voice_step).
void quorvane_app_play_voice(quorvane_app *app, const quorvane_voice_meta *voice, const uint8_t author[16], uint64_t msg_id);

/* ---- recording ---- */
void quorvane_app_record_toggle(quorvane_app *app);     // start, or stop and send
void quorvane_app_record_feed(quorvane_app *app, const int16_t *samples, size_t count);
void quorvane_app_record_cancel(quorvane_app *app);     // nothing is sent; the recorder stays for next time
// The end of this record's transfer when it was a note's: 1 (one going up
// said when it failed; one to play is left to chat_voice_step), else 0.
int  chat_voice_transfer_done(quorvane_app *app, int ok);
void chat_voice_forget(quorvane_app *app);              // at sign-out: a note waiting or going up is the account's
// An event of the main loop: a fragment of the record's recorder goes to
// record_feed. 1 when the event was a recorder's fragment.
int  chat_voice_event(quorvane_app *app, ALLEGRO_EVENT *ev);

/* ---- the pump and the loop ---- */
// Each tick: a note's bytes that arrived start playing, a note played out
// goes idle, and a recording stops when the clock says 120 s passed or the
// chat it records for was left. Asks for a frame when any of that changed.
void chat_voice_step(quorvane_app *app);
int  chat_voice_busy(const quorvane_app *app);          // 1 while something plays, loads or records: frames keep coming
void chat_voice_release(quorvane_app *app);             // at shutdown, before audio goes: sample and recorder freed

/* ---- drawing ---- */
// The card of a voice-note message (QV_MSG_VOICE) at (x, y), W wide, H high (the
// layout's height without reactions): control, waveform and time; a click
// on it plays or stops the note.
void chat_voice_card(quorvane_app *app, const quorvane_ms_msgrec *m, int own, float x, float y, float w, float h);
// The waveform's bars for N levels over SPACE pixels starting at LEFT in a
// card H high: bar I's left edge, width and half height. 0 when none is drawn.
int  chat_voice_bar(int n, float left, float space, float h, uint8_t level, int i, float *bx, float *bw, float *half);
// "● Recording  m:ss" with its level meter on the composer's context line,
// while recording: 1 when drawn.
int  chat_voice_context_line(quorvane_app *app, float x0, float right, float y, float comp_top);
