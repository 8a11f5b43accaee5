// The chat view's frame over a conversation of 300 mixed messages (markdown
// and plain texts of several lengths, replies, system lines, deleted ones;
// ours and the peer's) served by the real worker from a store seeded through
// the store's own functions (the worker's server is a closed port: it keeps
// retrying while the store is served). The program's own fonts (DejaVu at
// the scale of a 1280 x 720 window).
//
// Cases: the steady frame (nothing changed: the layout cache answers every
// height) and the frame while scrolling (the offset moves 37 px a frame
// through the whole list and back), each with the p50 and p95 of the frame's
// draw in counters, by the clock (p50_ms, p95_ms) and by the processor time
// of the drawing thread (cpu_p50_ms, cpu_p95_ms: what a loaded machine's
// other work does not add); the first layout of the 300 (the cache emptied
// each time) beside Allegro's own multi-line text measuring the same texts
// at the same width and font (al_do_multiline_text), the floor a user would
// otherwise have.
//
// The heavy steady frame (display only): the same chat whose newest message,
// in view at the bottom, is one long text: 4,000 bytes without a space
// (shape:1, wrapped at every line's last fitting character) or a markdown
// table of 60 columns and four rows (shape:2).
//
// The frames run on two targets (target:0, target:1), each with its own
// worker, store and fonts. A memory bitmap is drawn by Allegro's software
// renderer, whose pixel work hides what the view itself costs; a 1280 x 720
// display's back buffer, flipped after every frame (the flip is not part of
// the draw's figures: flip_p50_ms), is where a user sees the chat. The
// display is on an Xvfb this benchmark starts for itself; without it the
// display cases are skipped.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "app.h"
#include "ui_chat.h"
#include "app_media.h"
#include "ui_palette.h"

#include "client_msgstore.h"
#include "client_store.h"
#include "quorvane_blob.h"
#include "quorvane_msg.h"
#include "worker.h"

#include "bench_xvfb.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int MESSAGES = 300;
constexpr int WIN_W = 1280, WIN_H = 720;
const uint8_t CONV[16] = {0xbe, 0x7c, 1};
const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 9};
constexpr char PASSWORD[] = "bench password";

const char *const WORDS[] = {"the", "chat", "view", "lays", "out", "every", "message", "once", "and", "keeps",
                             "its", "height", "until", "something", "changes", "**bold**", "*soft*", "`code`"};

// Message i: a shape by i and a length of 3 to 80 words.
std::string text_of(int i) {
    std::string t;
    const int words = 3 + (i * 37) % 78;
    for (int w = 0; w < words; w++) {
        if (w) t += ' ';
        t += WORDS[(i * 7 + w * 3) % (sizeof WORDS / sizeof *WORDS)];
    }
    switch (i % 5) {
    case 1: return "- " + t + "\n- " + t.substr(0, t.size() / 2);
    case 3: return "> " + t;
    default: return t;
    }
}

enum Target { MEMORY = 0, DISPLAY = 1 };
enum Shape { MIXED = 0, LONG_WORD = 1, WIDE_TABLE = 2, MEDIA = 3 };

constexpr int MEDIA_EVERY = 5;  // with MEDIA, one message in five is a picture, a file card or a voice note: 60 of 300

// The media message i (i % 5 == 2): k = i / 5, a picture, a file or a voice note by k % 3.
std::string media_body(int i, uint8_t *type) {
    const int k = i / MEDIA_EVERY;
    uint8_t out[QV_MS_TEXT_MAX];
    size_t n = 0;
    if (k % 3 == 2) {
        quorvane_voice_meta v{};
        v.file.blob.size = 24000;
        v.file.blob.chunk_count = quorvane_blob_chunk_count(v.file.blob.size);
        v.duration_ms = 3000 + 1000 * static_cast<uint32_t>(k % 7);
        v.sample_rate = 16000;
        v.peak_count = 60;
        for (int j = 0; j < 60; j++) v.peaks[j] = static_cast<uint8_t>((j * 37 + k * 11) % 256);
        n = quorvane_msg_voice_encode(&v, out, sizeof out);
        *type = 12;
    } else {
        quorvane_file_meta f{};
        const bool picture = k % 3 == 0;
        f.blob.size = picture ? 300000 : 3u << 20;
        f.blob.chunk_count = quorvane_blob_chunk_count(f.blob.size);
        std::snprintf(f.mime, sizeof f.mime, "%s", picture ? "image/png" : "application/pdf");
        std::snprintf(f.name, sizeof f.name, picture ? "photo-%d.png" : "report-%d.pdf", k);
        n = quorvane_msg_file_encode(&f, out, sizeof out);
        *type = 4;
    }
    return std::string(reinterpret_cast<char *>(out), n);
}

// The newest message's text in a heavy shape.
std::string heavy_text(int shape) {
    if (shape == LONG_WORD) {
        std::string t;
        for (int i = 0; i < 4000; i++) t += static_cast<char>('a' + (i * 7) % 26);
        return t;
    }
    std::string t;
    for (int r = 0; r < 5; r++) {
        for (int c = 0; c < 60; c++) t += r == 1 ? "|---" : "| c" + std::to_string(c + r * 60) + " ";
        t += "|\n";
    }
    return t;
}

qv_bench::Xvfb &xvfb() { return qv_bench::allegro_xvfb(WIN_W, WIN_H + 80); }

struct Setup {
    char dir[64] = "/tmp/qvbench.chat.XXXXXX";
    quorvane_app app{};
    ALLEGRO_BITMAP *target = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    std::vector<std::string> texts;  // what al_do_multiline_text measures
    bool ok = false;
    int shape;

    explicit Setup(int kind, int shape_ = MIXED) : shape(shape_) {
        // up before Allegro's system
        if (!xvfb().up && kind == DISPLAY) return;
        if (!mkdtemp(dir)) return;
        const std::string keys = std::string(dir) + "/device.keys", store = std::string(dir) + "/msgstore";
        quorvane_device_keys k{};
        if (quorvane_client_store_create(keys.c_str(), PASSWORD, &k) != 0) return;
        quorvane_msgstore *ms = quorvane_msgstore_open(store.c_str(), k.identity_priv);
        uint8_t self[16];
        std::memcpy(self, k.identity_pub, 16);
        quorvane_device_keys_cleanse(&k);
        if (!ms || !seed(ms, self)) return;
        quorvane_msgstore_close(ms);

        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
            !al_init_primitives_addon())
            return;
        quorvane_app_defaults(&app);
        // the kit as the program makes it: without it every text was its own
        // draw call (no text batch) and the frame cost what no user sees
        app.kit = ui_kit_new();
        if (!app.kit) return;
        ui_kit_use(app.kit);
        app.disp_w = WIN_W;
        app.disp_h = WIN_H;
        app.scale = quorvane_ui_scale_for(WIN_H);
        ui_set_radius_scale(app.scale);
        if (kind == DISPLAY) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            display = al_create_display(WIN_W, WIN_H);
            if (!display) return;
            // the fonts' glyph pages are textures of this display
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);
        } else {
            al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
            target = al_create_bitmap(WIN_W, WIN_H);
            if (!target) return;
        }
        use();
        app.font = load_font_file("DejaVuSans.ttf", quorvane_font_px(app.scale));
        if (!app.font) return;
        load_md_fonts(&app);
        std::memcpy(app.self_id, self, 16);

        quorvane_worker_config cfg{};
        cfg.server_host = "127.0.0.1";
        cfg.server_port = "1";  // nothing listens: the worker retries, the store is served
        cfg.username = "bench";
        cfg.password = PASSWORD;
        cfg.keystore_path = keys.c_str();
        const std::string pin = std::string(dir) + "/pin";
        cfg.pin_path = pin.c_str();
        cfg.msgstore_dir = store.c_str();
        app.worker = quorvane_worker_start(&cfg);
        if (!app.worker) return;
        for (int i = 0; i < 6000 && quorvane_worker_msg_count(app.worker, CONV) != MESSAGES; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (quorvane_worker_msg_count(app.worker, CONV) != MESSAGES) return;
        quorvane_app_open_conv(&app, CONV, "bench");
        frame();
        ok = app.chat.cache.valid && app.chat.cache.key.count == MESSAGES;
    }
    bool seed(quorvane_msgstore *ms, const uint8_t self[16]) {
        uint8_t key[32] = {5};
        if (quorvane_msgstore_put_conv(ms, CONV, key) != 0) return false;
        for (int i = 0; i < MESSAGES; i++) {
            quorvane_ms_msgrec r{};
            std::memcpy(r.conv_id, CONV, 16);
            std::memcpy(r.author, (i % 2) ? PEER : self, 16);
            r.msg_id = 1 + i;
            r.time = 1765782000000ull + static_cast<uint64_t>(i) * 600000;
            r.position = 100 + i;
            r.send_status = 2;
            std::string body = text_of(i);
            r.type = 1;
            if (shape == MEDIA && i % MEDIA_EVERY == 2) {
                body = media_body(i, &r.type);
            } else if ((shape == LONG_WORD || shape == WIDE_TABLE) && i == MESSAGES - 1) {
                body = heavy_text(shape);
            } else if (i % 23 == 5) {
                r.type = 2;
                body = "The conversation was renamed.";
            } else if (i % 29 == 7) {
                r.type = 8;
                body.clear();
            } else if (i % 13 == 4) {
                r.type = 10;
                uint8_t out[QV_MS_TEXT_MAX];
                const size_t n = quorvane_msg_reply_encode(PEER, 1, body.data(), body.size(), out, sizeof out);
                body.assign(reinterpret_cast<char *>(out), n);
            }
            if (r.type == 1 || r.type == 10) texts.push_back(r.type == 1 ? body : text_of(i));
            std::memcpy(r.text, body.data(), body.size());
            r.text_len = body.size();
            if (quorvane_msgstore_add_msg(ms, &r) != 1) return false;
        }
        return true;
    }
    void use() {
        if (display) al_set_target_backbuffer(display);
        else al_set_target_bitmap(target);
        ui_kit_use(app.kit);  // each target's chat its own kit
    }
    void frame() {
        use();
        al_clear_to_color(al_map_rgb(240, 240, 240));
        ui_chat_draw(&app);
    }
    // The GL draws what it was given at the flip: a frame's end on a display.
    void flip() {
        if (display) al_flip_display();
    }
    ~Setup() {
        if (app.worker) quorvane_worker_stop(app.worker);
        app.worker = nullptr;
        chat_release(&app);
        app_media_release(&app);
        ui_kit_free(&app.kit);
        if (target) al_destroy_bitmap(target);
        if (display) al_destroy_display(display);
        std::string cmd = std::string("rm -rf '") + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};

Setup &setup(int kind = MEMORY) {
    if (kind == DISPLAY) {
        static Setup d(DISPLAY);
        return d;
    }
    static Setup m(MEMORY);
    return m;
}


void percentiles(benchmark::State &state, const std::string &name, std::vector<double> &ms, bool p95 = true) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[name + "p50_ms"] = ms[ms.size() / 2];
    if (p95) state.counters[name + "p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The frames of one case: MOVE before each, the draw timed by the clock and
// by the thread's processor time, the flip after it. On a display the first
// frames cost several times the later ones (the software GL compiling its
// programs as state combinations first appear): two seconds of them go first.
template <class F> void run_frames(benchmark::State &state, Setup &s, F move) {
    const double warm_until = al_get_time() + (s.display ? 2 : 0);
    for (int i = 0; i < 3 || al_get_time() < warm_until; i++) {
        move();
        s.frame();
        s.flip();
    }
    std::vector<double> wall, cpu, flip;
    for (auto _ : state) {
        move();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = qv_bench::thread_cpu_ms();
        s.frame();
        cpu.push_back(qv_bench::thread_cpu_ms() - c0);
        const auto t1 = std::chrono::steady_clock::now();
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        s.flip();
        if (s.display) flip.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    }
    percentiles(state, "", wall);
    percentiles(state, "cpu_", cpu);
    percentiles(state, "flip_", flip, false);
}

Setup *frame_setup(benchmark::State &state) {
    Setup &s = setup(static_cast<int>(state.range(0)));
    if (!s.ok) {
        state.SkipWithError(state.range(0) == DISPLAY && !xvfb().up ? "no display: Xvfb did not start" : "no chat");
        return nullptr;
    }
    return &s;
}

void BM_ChatFrameSteady(benchmark::State &state) {
    Setup *s = frame_setup(state);
    if (!s) return;
    s->app.chat.chat_scroll = 0;
    run_frames(state, *s, [] {});
}
BENCHMARK(BM_ChatFrameSteady)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChatFrameSteadyHeavy(benchmark::State &state) {
    static Setup long_word(DISPLAY, LONG_WORD), wide_table(DISPLAY, WIDE_TABLE);
    Setup &s = state.range(0) == LONG_WORD ? long_word : wide_table;
    if (!s.ok) return state.SkipWithError(!xvfb().up ? "no display: Xvfb did not start" : "no chat");
    s.app.chat.chat_scroll = 0;
    run_frames(state, s, [] {});
}
BENCHMARK(BM_ChatFrameSteadyHeavy)->Arg(LONG_WORD)->Arg(WIDE_TABLE)->ArgNames({"shape"})->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChatFrameScrolling(benchmark::State &state) {
    Setup *s = frame_setup(state);
    if (!s) return;
    quorvane_app &a = s->app;
    a.chat.chat_scroll = 0;
    s->frame();
    float step = 37;
    run_frames(state, *s, [&] {
        // pinned windows never grow: the walk stays inside the first 300
        float next = a.chat.chat_scroll + step;
        if (next > a.chat.chat_scroll_max || next < 1) {
            step = -step;
            next = std::clamp(a.chat.chat_scroll + step, 1.0f, std::max(1.0f, a.chat.chat_scroll_max));
        }
        a.chat.chat_scroll = next;
    });
}
BENCHMARK(BM_ChatFrameScrolling)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Every height of the 300 measured again, as on opening the chat.
void BM_ChatFirstLayout(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no chat");
    const chat_cache_key k = s.app.chat.cache.key;
    for (auto _ : state) {
        s.app.chat.cache.valid = 0;
        chat_ensure_cache(&s.app, k.count, k.start, k.width, k.line_h);
        benchmark::DoNotOptimize(s.app.chat.cache.sum);
    }
}
BENCHMARK(BM_ChatFirstLayout)->Unit(benchmark::kMillisecond);

// The floor: Allegro's multi-line text measuring the texts of the same
// text bubbles at the same wrap width and font.
void BM_AllegroMultilineSameTexts(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) return state.SkipWithError("no chat");
    const float width = s.app.chat.cache.key.width;
    for (auto _ : state) {
        int lines = 0;
        for (const std::string &t : s.texts)
            al_do_multiline_text(s.app.font, width, t.c_str(),
                                 [](int, const char *, int, void *extra) {
                                     ++*static_cast<int *>(extra);
                                     return true;
                                 },
                                 &lines);
        benchmark::DoNotOptimize(lines);
    }
    state.counters["texts"] = static_cast<double>(s.texts.size());
}
BENCHMARK(BM_AllegroMultilineSameTexts)->Unit(benchmark::kMillisecond);

/* ---- pictures, file cards and voice notes ---- */

// Resident set size of this process in MiB, from /proc/self/statm.
double rss_mib() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A 1000 x 500 PNG's bytes, as the worker hands a picture over.
std::vector<uint8_t> png_bytes() {
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS | ALLEGRO_STATE_TARGET_BITMAP);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_create_bitmap(1000, 500);
    std::vector<uint8_t> out(1 << 20);
    if (b) {
        al_set_target_bitmap(b);
        for (int y = 0; y < 500; y += 10)
            al_draw_filled_rectangle(0, static_cast<float>(y), 1000, static_cast<float>(y + 10), al_map_rgb(y % 256, 80, 255 - y % 256));
        ALLEGRO_FILE *f = al_open_memfile(out.data(), static_cast<int64_t>(out.size()), "w");
        const bool saved = f && al_save_bitmap_f(f, ".png", b);
        const int64_t n = f ? al_ftell(f) : 0;
        if (f) al_fclose(f);
        out.resize(saved && n > 0 ? static_cast<size_t>(n) : 0);
        al_destroy_bitmap(b);
    }
    al_restore_state(&st);
    return out;
}

// The chat of 300 with 60 media messages on a display; its 20 pictures'
// first 16 decoded into the picture cache (full) as a picture's arrival
// leaves them: the other four stay cards asking for theirs.
struct MediaChat {
    Setup s{DISPLAY, MEDIA};
    double rss_before = 0, rss_after = 0;
    bool ok = false;
    MediaChat() {
        if (!s.ok || !al_init_image_addon()) return;
        s.use();
        const std::vector<uint8_t> png = png_bytes();
        if (png.empty()) return;
        // the same chat drawn without pictures first: its figure is the yardstick
        for (int i = 0; i < 30; i++) {
            s.frame();
            s.flip();
        }
        rss_before = rss_mib();
        int cached = 0;
        for (uint64_t i = 0, n = quorvane_worker_msg_count(s.app.worker, CONV); i < n && cached < QV_IMG_SLOTS; i++) {
            quorvane_ms_msgrec m{};
            quorvane_file_meta f{};
            if (quorvane_worker_msg_at(s.app.worker, CONV, i, &m) == 0 && m.type == 4 &&
                quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &f) == 0 && image_ext(f.mime)) {
                const app_media_id id = app_media_msg_id(m.author, m.msg_id);
                app_media_cache_put(&s.app, &id, 0, app_media_decode(png.data(), png.size(), ".png", QV_IMG_REDUCED_SIDE), 1);
                cached++;
            }
        }
        for (int i = 0; i < 30; i++) {
            s.frame();
            s.flip();
        }
        rss_after = rss_mib();
        ok = cached == QV_IMG_SLOTS;
    }
};
MediaChat &media_chat() {
    static MediaChat m;
    return m;
}

void BM_ChatFrameMediaSteady(benchmark::State &state) {
    MediaChat &m = media_chat();
    if (!m.ok) return state.SkipWithError(!xvfb().up ? "no display: Xvfb did not start" : "no chat");
    m.s.app.chat.chat_scroll = 0;
    run_frames(state, m.s, [] {});
    state.counters["rss_no_pictures_mib"] = m.rss_before;
    state.counters["rss_16_pictures_mib"] = m.rss_after;
}
BENCHMARK(BM_ChatFrameMediaSteady)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ChatFrameMediaScrolling(benchmark::State &state) {
    MediaChat &m = media_chat();
    if (!m.ok) return state.SkipWithError(!xvfb().up ? "no display: Xvfb did not start" : "no chat");
    quorvane_app &a = m.s.app;
    a.chat.chat_scroll = 0;
    m.s.frame();
    float step = 37;
    run_frames(state, m.s, [&] {
        float next = a.chat.chat_scroll + step;
        if (next > a.chat.chat_scroll_max || next < 1) {
            step = -step;
            next = std::clamp(a.chat.chat_scroll + step, 1.0f, std::max(1.0f, a.chat.chat_scroll_max));
        }
        a.chat.chat_scroll = next;
    });
}
BENCHMARK(BM_ChatFrameMediaScrolling)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// From a picture's last byte to its bubble on screen: the bytes decoded and
// reduced to 512 pixels, stored in the cache (the heights laid out again),
// and the frame that draws it, flipped.
void BM_PictureLastByteToBubble(benchmark::State &state) {
    MediaChat &m = media_chat();
    if (!m.ok) return state.SkipWithError(!xvfb().up ? "no display: Xvfb did not start" : "no chat");
    const std::vector<uint8_t> png = png_bytes();
    quorvane_ms_msgrec newest{};
    uint64_t n = quorvane_worker_msg_count(m.s.app.worker, CONV);
    while (n-- > 0 && (quorvane_worker_msg_at(m.s.app.worker, CONV, n, &newest) != 0 || newest.type != 4)) {
    }
    const app_media_id id = app_media_msg_id(newest.author, newest.msg_id);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        app_media_cache_put(&m.s.app, &id, 0, app_media_decode(png.data(), png.size(), ".png", QV_IMG_REDUCED_SIDE), 1);
        m.s.frame();
        m.s.flip();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    percentiles(state, "", ms);
}
BENCHMARK(BM_PictureLastByteToBubble)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
