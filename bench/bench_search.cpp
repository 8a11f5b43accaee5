// The search screen over 100,000 messages (50 conversations of 2,000, all
// live) in a real store behind a worker record (no thread, no server: the
// readers' cost alone), drawn at 860 x 620 with the DejaVu fonts into a
// display's back buffer on an Xvfb this benchmark starts for itself,
// flipped after every frame (the flip is not timed); without the X server
// the frames go to a memory bitmap and the label says so.
//
// BM_SearchTyping types "lunch thanks" a character at a time, frames paced
// at 60 Hz, three frames to a character at least (twenty characters a
// second): the frame that takes a keystroke hands the query to the
// screen's search thread, a later one takes its hits (and works their rows
// out), the others only draw. Counters: every frame's p50 and p95, those
// of the keystroke frames, of the frames the hits came in and of the
// others (by the clock, and by the drawing thread's CPU time, which a
// loaded machine inflates less), the time from a keystroke to its hits,
// the query alone (the same worker call timed apart) and a query that
// matches nothing (every text tested).
//
// BM_FirstHit is the time from a query put into the field to the frame that
// shows its hits (the one after the search's event, as the program's loop
// draws it), beside grep doing the same work over the same texts: one
// plaintext file, newest first as the search keeps its hits, and `grep -F
// -i -m 64`, which stops once it has as many lines as the search's list
// holds (the search stops testing texts once its list is full and nothing
// older could enter it; `grep -c` would read every line). grep's own work
// has its start shared by 50 copies of the file; with one start, as a user
// runs it, beside it. A query that matches nothing makes both read every
// text: the search's walk beside `grep -F -i -c`. No decryption is on
// either side: the store holds its live texts open, and the file is plain.
#include <benchmark/benchmark.h>

#include "app.h"
#include "client_msgstore.h"
#include "client_search.h"
#include "n_gui_kinds.h"
#include "screen_search.h"

#include "bench_screen.h"
#include "bench_support.h"
#include "bench_xvfb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr int kConvs = 50;
constexpr uint64_t kPerConv = 2000;
const uint8_t kSecret[32] = {7};

double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

using qv_bench::pct;

// The store, and beside it the same texts in one plaintext file, newest first.
struct Store {
    qv_bench::ScratchDir scratch;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};
    std::string plain_path;
    bool ok = false;
    Store() {
        ms = quorvane_msgstore_open((scratch.dir + "/msgstore").c_str(), kSecret);
        if (!ms) return;
        std::vector<std::pair<uint64_t, std::string>> texts;  // time, text
        (void)quorvane_msgstore_set_msg_cap(ms, kPerConv);
        static const char *words[] = {"see", "you", "at", "the", "meeting", "tomorrow", "lunch", "Report", "ok", "thanks"};
        auto rec = std::make_unique<quorvane_ms_msgrec>();
        for (int c = 0; c < kConvs; c++) {
            uint8_t conv[16] = {0xc1, uint8_t(c), uint8_t(c >> 8)}, ck[32] = {1};
            if (quorvane_msgstore_put_conv(ms, conv, ck) < 0) return;
            char name[32];
            std::snprintf(name, sizeof name, "Crew %d", c);
            if (quorvane_msgstore_set_group_name(ms, conv, name) < 0) return;
            quorvane_msgstore_batch_begin(ms);
            for (uint64_t i = 0; i < kPerConv; i++) {
                std::memset(rec.get(), 0, sizeof *rec);
                std::memcpy(rec->conv_id, conv, 16);
                std::memset(rec->author, 0x61 + int(i % 3), 16);
                rec->msg_id = i + 1;
                rec->time = 1700000000000ull + (i + 1) * 1000 + static_cast<uint64_t>(c);
                rec->position = i + 1;
                rec->type = 1;
                std::string t;
                for (uint64_t w = 0; t.size() < 40; w++) t += std::string(w ? " " : "") + words[(i * 7 + w * 3 + c) % 10];
                std::memcpy(rec->text, t.data(), t.size());
                rec->text_len = t.size();
                texts.emplace_back(rec->time, t);
                if (quorvane_msgstore_add_msg(ms, rec.get()) != 1) return;
            }
            if (quorvane_msgstore_batch_end(ms) != 0) return;
        }
        std::sort(texts.begin(), texts.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        plain_path = scratch.dir + "/plain.txt";
        std::ofstream out(plain_path, std::ios::binary);
        for (const auto &[time, text] : texts) out << text << '\n';
        ok = static_cast<bool>(out.flush());
    }
    // Not closed: this lives until the process ends, and a close would write
    // the conversation list again through the crypto library's per-thread
    // state, which the exit has already taken down. The folder still goes.
    ~Store() = default;

};


// The search screen drawn from the store, on the display when the X server came up.
struct Screen {
    Store store;
    qv_bench::ScreenRig rec{qv_bench::screen_xvfb().up ? qv_bench::DISPLAY : qv_bench::MEMORY, store.ok ? store.ms : nullptr, store.own, QV_SCR_SEARCH};
    quorvane_app &app = rec.app;
    quorvane_worker *w = rec.w;
    bool ok = false;
    Screen() {
        if (!rec.ok) return;
        // the loop's queue, on which the search's thread says its hits came
        app.queue = al_create_event_queue();
        ui_search_enter(&app, QV_SCR_ROSTER);
        ui_search_draw(&app);  // the window built
        ok = app.search.query >= 0;
    }
    double cpu_ms = 0;  // the last frame's, by the drawing thread's CPU time
    double frame() {
        const clk::time_point t0 = clk::now();
        const double c0 = qv_bench::thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        ui_search_draw(&app);
        const double t = ms_since(t0);
        cpu_ms = qv_bench::thread_cpu_ms() - c0;
        if (rec.display) al_flip_display();
        return t;
    }
    ~Screen() {
        ui_search_stop(&app);  // its thread searches through the record's worker
        if (app.queue) al_destroy_event_queue(app.queue);
        app.queue = nullptr;
    }
    const char *where() const { return rec.display ? "860x620 display on Xvfb" : "860x620 memory bitmap (no X server)"; }
    void set(const std::string &q) { n_gui_textarea_set_text(app.gui, app.search.query, q.c_str()); }
};

Screen &screen() {
    static Screen s;
    return s;
}

void BM_SearchTyping(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) {
        state.SkipWithError("the store, fonts or toolkit could not be set up");
        return;
    }
    const std::string typed = "lunch thanks";
    std::vector<double> all, keys, steady, arrive, query, cpu_keys, cpu_steady, cpu_arrive, wait, after;
    std::vector<quorvane_search_hit> hits(QV_SEARCH_HITS_MAX);
    // frames at 60 Hz, as the program's timer gives them: the search runs
    // beside them, not between frames drawn back to back
    constexpr auto kFrame = std::chrono::microseconds(16667);
    clk::time_point next = clk::now();
    const auto paced = [&] {
        std::this_thread::sleep_until(next);
        next = std::max(next + kFrame, clk::now());
        return s.frame();
    };
    for (auto _ : state) {
        s.set("");
        paced();
        for (size_t n = 1; n <= typed.size(); n++) {
            ui_search_poll(&s.app);
            const uint64_t runs = s.app.search.local_runs;
            s.set(typed.substr(0, n));
            const double f = paced();
            const clk::time_point typed_at = clk::now();  // the keystroke's frame drawn
            if (!s.app.search.local_pending) {
                state.SkipWithError("a keystroke's frame did not hand its query over");
                return;
            }
            all.push_back(f);
            keys.push_back(f);
            cpu_keys.push_back(s.cpu_ms);
            // the frames after it, until the hits came (and one more, three at least)
            int frames = 0;
            for (bool came = !s.app.search.local_pending; frames < 2 || !came; frames++) {
                const bool before = s.app.search.local_pending;
                const double g = paced();
                all.push_back(g);
                if (before && !s.app.search.local_pending) {
                    came = true;
                    arrive.push_back(g);
                    cpu_arrive.push_back(s.cpu_ms);
                    wait.push_back(ms_since(typed_at));
                    after.push_back(frames + 1);
                } else {
                    steady.push_back(g);
                    cpu_steady.push_back(s.cpu_ms);
                }
                if (frames > 600) {
                    state.SkipWithError("the hits did not come within ten seconds");
                    return;
                }
            }
            ui_search_poll(&s.app);
            if (s.app.search.local_runs != runs + 1 || s.app.search.local_count == 0) {
                state.SkipWithError("a keystroke was not searched once, or found nothing");
                return;
            }
            const clk::time_point t0 = clk::now();
            benchmark::DoNotOptimize(quorvane_worker_search(s.w, typed.substr(0, n).c_str(), QV_SEARCH_KINDS, hits.data(), hits.size()));
            const double q = ms_since(t0);
            query.push_back(q);
        }
    }
    state.counters["frame_p50_ms"] = pct(all, 0.5);
    state.counters["frame_p95_ms"] = pct(all, 0.95);
    state.counters["key_frame_p50_ms"] = pct(keys, 0.5);
    state.counters["key_frame_p95_ms"] = pct(keys, 0.95);
    state.counters["steady_frame_p50_ms"] = pct(steady, 0.5);
    state.counters["steady_frame_p95_ms"] = pct(steady, 0.95);
    state.counters["hits_frame_p50_ms"] = pct(arrive, 0.5);
    state.counters["hits_frame_p95_ms"] = pct(arrive, 0.95);
    state.counters["cpu_hits_frame_p95_ms"] = pct(cpu_arrive, 0.95);
    state.counters["key_to_hits_p50_ms"] = pct(wait, 0.5);
    state.counters["key_to_hits_p95_ms"] = pct(wait, 0.95);
    state.counters["frames_to_hits_p95"] = pct(after, 0.95);
    state.counters["cpu_key_frame_p95_ms"] = pct(cpu_keys, 0.95);
    state.counters["cpu_steady_frame_p95_ms"] = pct(cpu_steady, 0.95);
    state.counters["query_p50_ms"] = pct(query, 0.5);
    state.counters["query_p95_ms"] = pct(query, 0.95);
    // a query that matches nothing tests every text: the whole walk
    std::vector<double> none;
    for (int i = 0; i < 20; i++) {
        const clk::time_point t0 = clk::now();
        benchmark::DoNotOptimize(quorvane_worker_search(s.w, "kingfisher", QV_SEARCH_KINDS, hits.data(), hits.size()));
        none.push_back(ms_since(t0));
    }
    state.counters["query_no_hit_p50_ms"] = pct(none, 0.5);
    state.counters["messages"] = static_cast<double>(kConvs * kPerConv);
    state.SetLabel(std::string(s.where()) + ", DejaVu fonts, \"lunch thanks\" typed, 3 frames a key");
}
BENCHMARK(BM_SearchTyping)->Iterations(20)->Unit(benchmark::kMillisecond);

// grep over the plaintext file with ARGS before the query: one start (as a
// user runs it), and its work alone (its start shared by 50 copies of the
// file, each read as the first would be: -m counts per file).
std::vector<std::string> grep_argv(const std::vector<std::string> &args, const std::string &query) {
    std::vector<std::string> argv{"env", "LC_ALL=C", "grep", "-F", "-i"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(query);
    return argv;
}
double grep_once(const std::string &path, const std::vector<std::string> &args, const std::string &query, std::string *out) {
    std::vector<std::string> argv = grep_argv(args, query);
    argv.push_back(path);
    return qv_bench::median_secs(5, [&] { (void)qv_bench::run(argv, out); });  // grep -c says 1 for no line found
}
double grep_work(const std::string &path, const std::vector<std::string> &args, const std::string &query) {
    std::vector<std::string> argv = grep_argv(args, query);
    for (int i = 0; i < 50; i++) argv.push_back(path);
    return qv_bench::median_secs(3, [&] {
               std::string out;
               (void)qv_bench::run(argv, &out);
           }) /
           50;
}

void BM_FirstHit(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) {
        state.SkipWithError("the store, fonts or toolkit could not be set up");
        return;
    }
    static const char *queries[] = {"meeting", "LUNCH THANKS", "report see", "ok you"};
    std::vector<double> first;
    if (s.app.queue) al_flush_event_queue(s.app.queue);  // what the typing left
    for (auto _ : state) {
        for (const char *q : queries) {
            s.set("");
            s.frame();
            const clk::time_point t0 = clk::now();
            s.set(q);
            // the frame that hands the query over, then, as the program's
            // loop does, the wait for the search's event and the frame that
            // shows the hits
            for (int k = 0;; k++) {
                if (k) {
                    ALLEGRO_EVENT ev;
                    if (!s.app.queue || !al_wait_for_event_timed(s.app.queue, &ev, 10.0f)) {
                        state.SkipWithError("no event came with the hits");
                        return;
                    }
                    (void)ui_search_event(&s.app, &ev);
                }
                al_clear_to_color(al_map_rgb(255, 255, 255));
                ui_search_draw(&s.app);
                if (!s.app.search.local_pending) break;
                if (s.rec.display) al_flip_display();
                if (k > 600) {
                    state.SkipWithError("the hits did not come");
                    return;
                }
            }
            first.push_back(ms_since(t0));
            if (s.rec.display) al_flip_display();
            if (s.app.search.local_count == 0) {
                state.SkipWithError("a query found nothing");
                return;
            }
        }
    }
    // grep stops at as many lines as the list holds: the same answer, the
    // newest matches, from the same amount of reading
    const std::string &plain = s.store.plain_path;
    const std::vector<std::string> stop{"-m", std::to_string(QV_SEARCH_HITS_MAX)};
    double once = 0, work = 0, grep_lines = 0;
    for (const char *q : queries) {
        std::string out;
        once += grep_once(plain, stop, q, &out) * 1e3;
        work += grep_work(plain, stop, q) * 1e3;
        grep_lines += static_cast<double>(std::count(out.begin(), out.end(), '\n'));
    }
    once /= std::size(queries);
    work /= std::size(queries);
    // the query alone, and one that matches nothing (both then read every text)
    std::vector<quorvane_search_hit> hits(QV_SEARCH_HITS_MAX);
    std::vector<double> none, alone;
    for (int i = 0; i < 5; i++)
        for (const char *q : queries) {
            const clk::time_point t0 = clk::now();
            benchmark::DoNotOptimize(quorvane_worker_search(s.w, q, QV_SEARCH_KINDS, hits.data(), hits.size()));
            alone.push_back(ms_since(t0));
        }
    for (int i = 0; i < 20; i++) {
        const clk::time_point t0 = clk::now();
        benchmark::DoNotOptimize(quorvane_worker_search(s.w, "kingfisher", QV_SEARCH_KINDS, hits.data(), hits.size()));
        none.push_back(ms_since(t0));
    }
    const double none_work = grep_work(plain, {"-c"}, "kingfisher") * 1e3;
    const double hit = pct(first, 0.5);
    state.counters["first_hit_p50_ms"] = hit;
    state.counters["first_hit_p95_ms"] = pct(first, 0.95);
    state.counters["grep_m64_ms"] = once;
    state.counters["grep_m64_work_ms"] = work;
    state.counters["grep_lines_per_query"] = grep_lines / static_cast<double>(std::size(queries));
    state.counters["over_grep_m64_work"] = hit / work;
    state.counters["over_grep_m64"] = hit / once;
    state.counters["query_p50_ms"] = pct(alone, 0.5);  // the worker call alone, no frame
    state.counters["query_over_grep_m64_work"] = pct(alone, 0.5) / work;
    state.counters["no_hit_query_p50_ms"] = pct(none, 0.5);
    state.counters["grep_c_no_hit_work_ms"] = none_work;
    state.counters["no_hit_over_grep_c_work"] = pct(none, 0.5) / none_work;
    state.SetLabel(std::string(s.where()) + "; equal work: over_grep_m64_work (grep's own work), over_grep_m64 (with its start)");
}
BENCHMARK(BM_FirstHit)->Iterations(10)->Unit(benchmark::kMillisecond);

// BM_ArchiveHold: the search from a thread of its own over a conversation
// whose archive is full (20,000 archived messages of about 40 bytes, 500
// live), for a text only its oldest message holds, while another thread (as
// the network thread delivering a message would) takes the worker's locks
// again and again: longest_wait_ms is the longest that thread waited for
// them, holds the number of times the search took them.
void BM_ArchiveHold(benchmark::State &state) {
    constexpr uint64_t kLive = 500, kAll = kLive + QV_MS_ARCH_MAX;
    qv_bench::ScratchDir scratch;
    quorvane_msgstore *ms = quorvane_msgstore_open((scratch.dir + "/msgstore").c_str(), kSecret);
    const uint8_t conv[16] = {0xc7}, ck[32] = {1};
    if (!ms || quorvane_msgstore_put_conv(ms, conv, ck) < 0) {
        state.SkipWithError("no store");
        return;
    }
    (void)quorvane_msgstore_set_msg_cap(ms, kLive);
    auto rec = std::make_unique<quorvane_ms_msgrec>();
    for (uint64_t i = 1; i <= kAll; i++) {
        if (i % 1000 == 1) quorvane_msgstore_batch_begin(ms);
        std::memset(rec.get(), 0, sizeof *rec);
        std::memcpy(rec->conv_id, conv, 16);
        std::memset(rec->author, 0x61, 16);
        rec->msg_id = rec->position = i;
        rec->time = 1700000000000ull + i * 1000;
        rec->type = 1;
        const std::string t = "heron number " + std::to_string(i) + " flew over the bay";
        std::memcpy(rec->text, t.data(), t.size());
        rec->text_len = t.size();
        if (quorvane_msgstore_add_msg(ms, rec.get()) != 1) abort();
        if ((i % 1000 == 0 || i == kAll) && quorvane_msgstore_batch_end(ms) != 0) abort();
    }
    if (quorvane_msgstore_archive_scan(ms, conv, nullptr, nullptr) != QV_MS_ARCH_MAX) abort();
    auto *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    pthread_mutex_init(&w->mu, nullptr);
    pthread_mutex_init(&w->store_mu, nullptr);
    w->ms = ms;
    std::vector<double> waits, searches;
    size_t holds = 0;
    quorvane_search_hit hits[64];
    for (auto _ : state) {
        std::atomic<bool> done{false};
        double longest = 0;
        std::thread other([&] {
            while (!done.load()) {
                const clk::time_point t0 = clk::now();
                quorvane_worker_test_with_store(w, [](quorvane_msgstore *, void *) {}, nullptr);
                longest = std::max(longest, ms_since(t0));
                std::this_thread::yield();
            }
        });
        size_t calls = 1;
        const clk::time_point t0 = clk::now();
        const long n = quorvane_worker_search_paced(w, "number 1 flew", QV_SEARCH_TEXTS, hits, 64,
                                                    [](void *u) { return int(++*static_cast<size_t *>(u) > 0); }, &calls);
        searches.push_back(ms_since(t0));
        done = true;
        other.join();
        if (n != 1) abort();
        waits.push_back(longest);
        holds = calls;
    }
    state.counters["longest_wait_p50_ms"] = pct(waits, 0.5);
    state.counters["longest_wait_max_ms"] = *std::max_element(waits.begin(), waits.end());
    state.counters["search_p50_ms"] = pct(searches, 0.5);
    state.counters["holds"] = double(holds);
    pthread_mutex_destroy(&w->mu);
    pthread_mutex_destroy(&w->store_mu);
    std::free(w);
    quorvane_msgstore_close(ms);
}
BENCHMARK(BM_ArchiveHold)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
