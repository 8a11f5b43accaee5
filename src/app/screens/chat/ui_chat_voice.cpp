// Voice notes: the recorder and its buffer, the one sample that plays, and
// the card a voice message is drawn as. The audio add-on is reached through
// app_audio_addon (opened at the first use), and audio itself starts at the
// first voice action: without a sound server every action says so and
// nothing else happens.
#include "ui_chat_voice.h"

#include "app.h"
#include "app_addons.h"
#include "n_gui.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_voice.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char NO_AUDIO[] = "Audio is unavailable on this device.";

// The add-on when audio runs (started here at the first ask), else null.
const app_audio_api *audio(quorvane_app *app) { return app_audio_ready(app) ? app_audio_addon() : nullptr; }

double now() { return n_gui_get_time(); }

void drop_sample(quorvane_app *app) {
    chat_voice &v = app->voice;
    const app_audio_api *a = app->audio_installed ? app_audio_addon() : nullptr;
    if (a && v.has_id) a->stop_sample(&v.sample_id);
    if (a && v.sample) a->destroy_sample(v.sample);
    v.sample = nullptr;
    v.has_id = 0;
    v.start = 0;
}

void free_buffer(chat_voice &v) {
    if (v.buf) quorvane_cleanse(v.buf, v.cap * sizeof *v.buf);
    std::free(v.buf);
    v.buf = nullptr;
    v.count = v.cap = 0;
}

void drop_waiting(chat_voice &v) {
    v.send_waiting = 0;
    quorvane_cleanse(v.send_conv, sizeof v.send_conv);
    free_buffer(v);
}

// The waiting note handed to the worker: 1 it goes up (this record's
// transfer now), 0 it waits for a transfer that holds the slot (arming over
// one of the record's that ended would lose its end), -1 it cannot go
// (said). A refusal while nothing runs was no wait: it is asked once more,
// as the slot may have come free between the two questions.
int send_waiting(quorvane_app *app) {
    chat_voice &v = app->voice;
    auto send = [&] { return quorvane_worker_send_voice(app->worker, v.send_conv, v.buf, v.count, QV_VOICE_RATE) == 0; };
    int r = -1;
    if (app_media_slot_taken(app)) r = 0;
    else if (send()) r = 1;
    else if (app_media_slot_taken(app)) r = 0;
    else if (send()) r = 1;
    if (r == 0) return 0;
    drop_waiting(v);
    if (r < 0) set_status(app, QV_ST_ERROR, "Could not send the voice message.");
    v.sending = r > 0;
    if (r > 0) app->chat.transfer_active = 1;
    return r;
}

// The shell's stop step: the recorder stops, and what it recorded goes to
// the open conversation, after the transfer that holds the slot if one does.
void stop_and_send(quorvane_app *app) {
    chat_voice &v = app->voice;
    if (const app_audio_api *a = app_audio_addon(); a && v.recorder) a->stop_recorder(v.recorder);
    v.recording = 0;
    v.level = 0;
    app->redraw = 1;
    if (!v.count) {
        free_buffer(v);
        return set_status(app, QV_ST_PROGRESS, "");
    }
    if (!app->worker || !app->conv_open) {
        free_buffer(v);
        return set_status(app, QV_ST_ERROR, "Could not send the voice message.");
    }
    std::memcpy(v.send_conv, app->conv_id, sizeof v.send_conv);
    v.send_waiting = 1;
    const int r = send_waiting(app);
    if (r > 0) set_status(app, QV_ST_PROGRESS, "");
    else if (r == 0) set_status(app, QV_ST_PROGRESS, "The voice message goes once the transfer in progress ends.");
}

bool same_note(const chat_voice &v, const uint8_t author[16], uint64_t msg_id) {
    return v.current && author && v.msg_id == msg_id && std::memcmp(v.author, author, 16) == 0;
}

// The decoded note into a sample that starts playing now.
void start_playing(quorvane_app *app, const uint8_t *bytes, size_t len) {
    chat_voice &v = app->voice;
    const app_audio_api *a = audio(app);
    const uint32_t n = quorvane_adpcm_decoded_samples(bytes, len);
    auto *pcm = n && a ? static_cast<int16_t *>(al_malloc(size_t{n} * sizeof(int16_t))) : nullptr;
    if (!pcm || quorvane_adpcm_decode(bytes, len, pcm, n) != n) {
        al_free(pcm);
        v.current = 0;
        return set_status(app, QV_ST_ERROR, a ? "Could not play the voice message." : NO_AUDIO);
    }
    v.sample = a->create_sample(pcm, n, v.rate, ALLEGRO_AUDIO_DEPTH_INT16, ALLEGRO_CHANNEL_CONF_1, true);
    if (!v.sample) al_free(pcm);
    if (!v.sample || !a->play_sample(v.sample, 1.0f, 0.0f, 1.0f, ALLEGRO_PLAYMODE_ONCE, &v.sample_id)) {
        drop_sample(app);
        v.current = 0;
        return set_status(app, QV_ST_ERROR, "Could not play the voice message.");
    }
    v.has_id = 1;
    v.start = now();
    v.duration = static_cast<double>(n) / v.rate;
    n_log(LOG_INFO, "voice: playing %.1f s at %u Hz", v.duration, static_cast<unsigned>(v.rate));
    set_status(app, QV_ST_PROGRESS, "");
}

}  // namespace

/* ---- playback ---- */

int quorvane_app_voice_state(const quorvane_app *app, const uint8_t author[16], uint64_t msg_id, double *elapsed,
                             double *duration) {
    if (!app || !same_note(app->voice, author, msg_id)) return QV_VOICE_IDLE;
    const chat_voice &v = app->voice;
    if (v.pending) return QV_VOICE_LOADING;
    const double t = now() - v.start;
    if (v.start <= 0 || t < 0 || t >= v.duration) return QV_VOICE_IDLE;
    if (elapsed) *elapsed = t;
    if (duration) *duration = v.duration;
    return QV_VOICE_PLAYING;
}

void quorvane_app_play_voice(quorvane_app *app, const quorvane_voice_meta *voice, const uint8_t author[16], uint64_t msg_id) {
    if (!app || !voice || !author) return;
    chat_voice &v = app->voice;
    app->redraw = 1;
    if (quorvane_app_voice_state(app, author, msg_id, nullptr, nullptr) == QV_VOICE_PLAYING) {
        drop_sample(app);
        v.current = 0;
        n_log(LOG_INFO, "voice: stopped");
        return;
    }
    const uint32_t rate = voice->sample_rate ? voice->sample_rate : QV_VOICE_RATE;
    if (rate < QV_VOICE_RATE_MIN || rate > QV_VOICE_RATE_MAX) return set_status(app, QV_ST_ERROR, "Could not play the voice message.");
    if (!audio(app)) return set_status(app, QV_ST_ERROR, NO_AUDIO);
    // a size no blob has is refused by the worker whatever its slot holds:
    // no transfer to wait for
    if (!app_media_fetchable(&voice->file)) return set_status(app, QV_ST_ERROR, "Could not play the voice message.");
    // an ended transfer of this record not taken yet (a note sent) would be taken for this one
    if (!app->worker || app->chat.transfer_active || quorvane_worker_download_mem(app->worker, &voice->file) != 0)
        return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    drop_sample(app);  // one note at a time: the one playing stops
    v.current = v.pending = 1;
    // the record's transfer: nothing it asks for takes the slot before the bytes are taken
    app->chat.transfer_active = 1;
    std::memcpy(v.author, author, 16);
    v.msg_id = msg_id;
    v.rate = rate;
    n_log(LOG_INFO, "voice: loading a note");
    set_status(app, QV_ST_PROGRESS, "Loading voice message…");
}

/* ---- recording ---- */

void quorvane_app_record_toggle(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    chat_voice &v = app->voice;
    app->redraw = 1;
    if (v.recording) return stop_and_send(app);
    // its buffer holds the note that waits to go
    if (v.send_waiting) return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    const app_audio_api *a = audio(app);
    if (!a) return set_status(app, QV_ST_ERROR, NO_AUDIO);
    if (!v.recorder) {
        v.recorder = a->create_recorder(QV_VOICE_FRAGMENTS, QV_VOICE_FRAGMENT_SAMPLES, QV_VOICE_RATE, ALLEGRO_AUDIO_DEPTH_INT16,
                                        ALLEGRO_CHANNEL_CONF_1);
        if (!v.recorder) return set_status(app, QV_ST_ERROR, "Could not open the microphone.");
        if (app->queue) al_register_event_source(app->queue, a->recorder_source(v.recorder));
    }
    free_buffer(v);
    v.level = 0;
    if (!a->start_recorder(v.recorder)) return set_status(app, QV_ST_ERROR, "Could not start recording.");
    v.recording = 1;
    v.rec_start = now();
    set_status(app, QV_ST_PROGRESS, "Recording… tap again to send.");
}

void quorvane_app_record_feed(quorvane_app *app, const int16_t *samples, size_t count) {
    if (!app || !app->voice.recording || !samples || count == 0) return;
    chat_voice &v = app->voice;
    // what lies past the limit is not kept: the note ends at 120 s exactly
    count = std::min(count, QV_VOICE_MAX_SAMPLES - v.count);
    if (v.count + count > v.cap) {
        size_t cap = v.cap ? v.cap : QV_VOICE_FIRST_CAP;
        while (cap < v.count + count) cap *= 2;
        cap = std::min(cap, QV_VOICE_MAX_SAMPLES);
        auto *grown = static_cast<int16_t *>(std::malloc(cap * sizeof(int16_t)));
        if (!grown) return stop_and_send(app);  // what was recorded still goes
        if (v.count) std::memcpy(grown, v.buf, v.count * sizeof *grown);
        const size_t kept = v.count;
        free_buffer(v);
        v.buf = grown;
        v.count = kept;
        v.cap = cap;
    }
    std::memcpy(v.buf + v.count, samples, count * sizeof *samples);
    v.count += count;
    int peak = 0;
    for (size_t i = 0; i < count; i++) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    v.level = static_cast<float>(peak) / 32768.0f;
    app->redraw = 1;
    if (v.count >= QV_VOICE_MAX_SAMPLES) stop_and_send(app);
}

void quorvane_app_record_cancel(quorvane_app *app) {
    if (!app || !app->voice.recording) return;
    chat_voice &v = app->voice;
    if (const app_audio_api *a = app_audio_addon(); a && v.recorder) a->stop_recorder(v.recorder);
    v.recording = 0;
    v.level = 0;
    free_buffer(v);
    set_status(app, QV_ST_PROGRESS, "");
    app->redraw = 1;
}

int chat_voice_transfer_done(quorvane_app *app, int ok) {
    if (!app) return 0;
    if (app->voice.current && app->voice.pending) return 1;  // chat_voice_step takes them and plays them
    if (!app->voice.sending) return 0;
    app->voice.sending = 0;
    if (!ok) set_status(app, QV_ST_ERROR, "Could not send the voice message.");
    return 1;
}

void chat_voice_forget(quorvane_app *app) {
    if (!app) return;
    chat_voice &v = app->voice;
    if (v.send_waiting) drop_waiting(v);
    v.sending = 0;
}

int chat_voice_event(quorvane_app *app, ALLEGRO_EVENT *ev) {
    if (!app || !ev || ev->type != ALLEGRO_EVENT_AUDIO_RECORDER_FRAGMENT) return 0;
    const app_audio_api *a = app->audio_installed ? app_audio_addon() : nullptr;
    if (!a || !app->voice.recorder || ev->any.source != a->recorder_source(app->voice.recorder)) return 1;
    const ALLEGRO_AUDIO_RECORDER_EVENT *re = a->recorder_event(ev);
    if (re && re->buffer) quorvane_app_record_feed(app, static_cast<const int16_t *>(re->buffer), re->samples);
    return 1;
}

/* ---- the pump ---- */

void chat_voice_step(quorvane_app *app) {
    if (!app) return;
    chat_voice &v = app->voice;
    if (v.recording) {
        if (app->screen != QV_SCR_CHAT || !app->conv_open) quorvane_app_record_cancel(app);
        else if (now() - v.rec_start >= QV_VOICE_MAX_SECONDS) stop_and_send(app);
        else app->redraw = 1;  // the context line's clock and level meter move
    }
    if (v.send_waiting && !v.recording) {
        if (!app->worker) drop_waiting(v);  // signed out: the note was the account's
        else (void)send_waiting(app);
    }
    if (v.current && v.pending) {
        int busy = 0, done = 0, ok = 0;
        if (!app->worker) {
            v.current = v.pending = 0;
        } else if (quorvane_worker_xfer_status(app->worker, &busy, &done, &ok) == 0 && done) {
            v.pending = 0;
            app->chat.transfer_active = 0;  // taken here when it ended after the pump looked
            uint8_t *bytes = nullptr;
            size_t len = 0;
            if (ok && quorvane_worker_take_download(app->worker, &bytes, &len) == 1) {
                start_playing(app, bytes, len);
                quorvane_cleanse(bytes, len);
            } else {
                v.current = 0;
                set_status(app, QV_ST_ERROR, "Could not load the voice message.");
            }
            std::free(bytes);
            app->redraw = 1;
        }
    } else if (v.current) {
        if (v.start <= 0 || now() - v.start >= v.duration) {
            drop_sample(app);
            v.current = 0;
            n_log(LOG_INFO, "voice: played to its end");
        }
        app->redraw = 1;  // the playing bars and the clock move
    }
}

int chat_voice_busy(const quorvane_app *app) { return app && (app->voice.current || app->voice.recording) ? 1 : 0; }

void chat_voice_release(quorvane_app *app) {
    if (!app) return;
    chat_voice &v = app->voice;
    drop_sample(app);
    v.current = v.pending = 0;
    if (const app_audio_api *a = app->audio_installed ? app_audio_addon() : nullptr; a && v.recorder) {
        if (v.recording) a->stop_recorder(v.recorder);
        if (app->queue) al_unregister_event_source(app->queue, a->recorder_source(v.recorder));
        a->destroy_recorder(v.recorder);
    }
    v.recorder = nullptr;
    v.recording = 0;
    chat_voice_forget(app);
    free_buffer(v);
}

/* ---- drawing ---- */

int chat_voice_bar(int n, float left, float space, float h, uint8_t level, int i, float *bx, float *bw, float *half) {
    if (n <= 0 || space <= 4 || i < 0 || i >= n) return 0;
    const float pitch = space / static_cast<float>(n);
    *bx = left + static_cast<float>(i) * pitch;
    *bw = 0.6f * pitch + 1;
    *half = 0.5f * std::max(2.0f, static_cast<float>(level) / 255.0f * (h - 20));
    return 1;
}

void chat_voice_card(quorvane_app *app, const quorvane_ms_msgrec *m, int own, float x, float y, float w, float h) {
    if (!app || !m) return;
    const float s = app->scale, L = ui_line_h(app->font), cy = y + h / 2;
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, ui_radius(), ui_radius(), ui_al_col(own ? UI_COL_ACCENT : UI_COL_PANEL));
    const int strong = own ? UI_COL_ON_ACCENT : UI_COL_TEXT, muted = own ? UI_COL_ON_ACCENT_MUTED : UI_COL_MUTED;
    quorvane_voice_meta v{};
    const size_t len = static_cast<size_t>(std::min<uint64_t>(m->text_len, QV_MS_TEXT_MAX));
    if (quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m->text), len, &v) != 0) {
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label(app->font, c[0], c[1], c[2], 0, "Voice (unreadable)", x + 10, y + 10);
        quorvane_cleanse(&v, sizeof v);
        return;
    }
    double pos = 0, length = 0;
    const int state = quorvane_app_voice_state(app, m->author, m->msg_id, &pos, &length);
    const double progress = state == QV_VOICE_PLAYING && length > 0 ? pos / length : 0;
    // control
    const float cx = x + 10, k = 12 * s;
    const ALLEGRO_COLOR ctl = ui_al_col(state == QV_VOICE_LOADING ? muted : strong);
    if (state == QV_VOICE_PLAYING)
        al_draw_filled_rounded_rectangle(cx, cy - k / 2, cx + k, cy + k / 2, 2 * s, 2 * s, ctl);
    else
        al_draw_filled_triangle(cx, cy - 6 * s, cx, cy + 6 * s, cx + 10.8f * s, cy, ctl);
    // time
    const unsigned secs = v.duration_ms / 1000;
    char dur[16], text[48];
    std::snprintf(dur, sizeof dur, "%u:%02u", secs / 60, secs % 60);
    if (state == QV_VOICE_PLAYING) {
        const unsigned p = static_cast<unsigned>(pos);
        std::snprintf(text, sizeof text, "%u:%02u / %s", p / 60, p % 60, dur);
    } else if (state == QV_VOICE_LOADING) {
        std::snprintf(text, sizeof text, "… / %s", dur);
    } else {
        std::snprintf(text, sizeof text, "%s", dur);
    }
    char room[32];
    std::snprintf(room, sizeof room, "0:00 / %s", dur);
    const float time_w = static_cast<float>(al_get_text_width(app->font, room));
    const uint8_t *tc = ui_col(muted);
    ui_label(app->font, tc[0], tc[1], tc[2], 2, text, x + w - 10, cy - L / 2);
    // waveform
    // the bars in one draw: one call each was most of a card's cost on a software GL
    const float left = cx + k + 8 * s, space = (x + w - 10 - time_w - 8 * s) - left;
    ui_round_rect bars[sizeof v.peaks / sizeof v.peaks[0]];
    size_t count = 0;
    for (int i = 0; i < v.peak_count && count < sizeof bars / sizeof bars[0]; i++) {
        float bx, bw, half;
        if (!chat_voice_bar(v.peak_count, left, space, h, v.peaks[i], i, &bx, &bw, &half)) break;
        const bool played = state == QV_VOICE_PLAYING && i + 0.5 <= v.peak_count * progress;
        const int slot = state != QV_VOICE_PLAYING || played ? strong : muted;
        bars[count++] = ui_round_rect{bx, cy - half, bx + bw, cy + half, std::min(bw / 2, half), ui_al_col(slot)};
    }
    ui_fill_round_rects(bars, count);
    ui_mark("Voice note", x, y, w, h);
    if (ui_hit(app->mouse.x, app->mouse.y, x, y, w, h)) {
        if (!app->mouse.cursor) app->mouse.cursor = 1;
        if (app->mouse.clicked) {
            app->mouse.clicked = 0;
            quorvane_app_play_voice(app, &v, m->author, m->msg_id);
        }
    }
    quorvane_cleanse(&v, sizeof v);
}

int chat_voice_context_line(quorvane_app *app, float x0, float right, float y, float comp_top) {
    if (!app || !app->voice.recording) return 0;
    const float s = app->scale;
    const double t = std::max(0.0, now() - app->voice.rec_start);
    const unsigned secs = static_cast<unsigned>(t);
    char text[48];
    std::snprintf(text, sizeof text, "● Recording  %u:%02u", secs / 60, secs % 60);
    const uint8_t *c = ui_col(UI_COL_DANGER);
    ui_label(app->font, c[0], c[1], c[2], 0, text, x0, y);
    const float mx = x0 + 210 * s, mw = right - 4 * s - mx, my = y + 3 * s, mh = comp_top - 3 * s - my;
    ui_mark(text, x0, y, mx - x0, comp_top - y);  // how long it has recorded, for a test outside the program
    if (mw > 24 && mh > 0) {
        al_draw_filled_rounded_rectangle(mx, my, mx + mw, my + mh, mh / 2, mh / 2, ui_al_col(UI_COL_PANEL));
        const float fill = mw * std::min(app->voice.level, 1.0f);
        if (fill > 0.5f) al_draw_filled_rounded_rectangle(mx, my, mx + fill, my + mh, mh / 2, mh / 2, ui_al_col(UI_COL_SUCCESS));
    }
    return 1;
}
