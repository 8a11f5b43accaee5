// Screen 13, search: see screen_search.h.
#include "screen_search.h"

#include "app.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_convrow.h"
#include "ui_draw.h"
#include "ui_kit.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// The local search's own thread. The frame hands it the newest query and
// never waits for it: a query handed while another waits replaces it (the
// one replaced never runs), a search running when a newer query comes is
// given up between the worker's slices, and hits that still come for an
// older query are wiped unseen. The thread holds `mu` only to take a query
// and to leave hits, never while it searches; the worker's locks it holds a
// slice at a time, so a frame waits for them at most one slice.
struct search_bg {
    quorvane_worker *worker = nullptr;  // the worker it was started with; stopped before that one goes
    std::mutex mu;
    std::condition_variable cv;
    std::thread thread;
    bool stop = false;                  // under mu
    std::atomic<uint64_t> want_gen{0};  // the newest query's number; written under mu
    uint64_t taken_gen = 0;             // the last number the thread took, under mu
    char want[QV_SEARCH_QUERY_SIZE] = {};  // the newest query while not taken, under mu
    uint64_t done_gen = 0;              // whose hits done holds; 0 none
    quorvane_search_hit done[QV_SEARCH_HITS_MAX];
    size_t done_count = 0;
    uint64_t runs = 0, dropped = 0, abandoned = 0, discarded = 0;  // under mu
    // wakes the program's loop when hits came: without it they would wait
    // for the idle loop's next wake-up (a tenth of a second) or tick
    ALLEGRO_EVENT_SOURCE wake;
    bool wake_on = false;
};

constexpr unsigned SEARCH_HITS_EVENT = ALLEGRO_GET_EVENT_TYPE('Q', 'S', 'H', 'T');

void (*ui_search_before_run)(const char *query) = nullptr;

namespace {

constexpr size_t LABEL_MAX = UI_CONVROW_TITLE_MAX;

const char k_empty[] = "Type to search your conversations.";
const char k_no_local[] = "No matches in what this device is holding.";
const char k_not_found[] = "Not finding it? Older messages are still on the server.";
const char k_no_dms[] = "Direct messages are not covered: they are forward-secret, so old ones cannot be read again.";

void scb_back(int, void *user) { ui_search_escape(static_cast<quorvane_app *>(user)); }

void build(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    search_screen &s = app->search;
    s.win = quorvane_ngui_screen_window(g, "search", static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (s.win < 0) return;
    s.title = n_gui_add_label(g, s.win, "Search", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    quorvane_ngui_themed(g, s.title, 4);
    if (N_GUI_WIDGET *w = n_gui_get_widget(g, s.title)) w->font = app->font_bold ? app->font_bold : app->font;
    s.back = n_gui_add_button(g, s.win, "Back", N_GUI_SHAPE_ROUNDED, scb_back, app, 0, 0, 10, 10);
    quorvane_ngui_themed(g, s.back, 1);
    s.query = n_gui_add_textarea(g, s.win, 0, QV_SEARCH_FIELD_MAX, nullptr, nullptr, 0, 0, 10, 10);
    quorvane_ngui_themed(g, s.query, 2);
    n_gui_textarea_set_placeholder(g, s.query, "Search messages, files and chats");
    ui_search_gui_layout(app);
    n_gui_set_focus(g, s.query);
}

// The conversation's name as the list shows it (its group name, the peer's
// or the user's label), else "Chat" and the first two id bytes: a
// conversation never shows without a name.
void conv_label(quorvane_app *app, const uint8_t id[16], char out[LABEL_MAX]) {
    app->search.frame_worker_calls++;
    if (!app->worker || ui_convrow_title(app, id, out, LABEL_MAX) != 1) std::snprintf(out, LABEL_MAX, "Chat %02x%02x", id[0], id[1]);
}

const char *kind_label(int32_t kind) {
    switch (kind) {
    case QV_SEARCH_KIND_TEXT: return "message";
    case QV_SEARCH_KIND_FILE: return "file";
    case QV_SEARCH_KIND_CONV: return "chat";
    default: return "?";
    }
}

// A hit's row worked out for QUERY, unless it is already: the title with
// the conversation's label, the markdown flag, the snippet's line laid out
// and where the match stands on it. Once per set of hits and row shown,
// never in every frame: the markdown check parses the snippet, and laying
// the line out measures every character.
const search_row &row_for(quorvane_app *app, search_row &r, const quorvane_search_hit &hit, const char *query, int older) {
    if (r.ready) return r;
    char label[LABEL_MAX];
    conv_label(app, hit.conv_id, label);
    std::snprintf(r.title, sizeof r.title, older ? "[%s · older]  %s" : "[%s]  %s", kind_label(hit.kind), label);
    quorvane_cleanse(label, sizeof label);
    r.md = hit.kind == QV_SEARCH_KIND_TEXT && quorvane_msg_uses_markdown(QV_MSG_TEXT, hit.snippet, std::strlen(hit.snippet)) ? 1 : 0;
    ui_md_fonts fonts;
    chat_md_fonts(app, &fonts);
    r.line = ui_md_line_build(&fonts, hit.snippet, r.md, nullptr);
    r.band_x0 = r.band_x1 = 0;
    r.banded = r.line ? ui_md_line_find_built(r.line, query, &r.band_x0, &r.band_x1)
                      : ui_md_line_find(&fonts, hit.snippet, r.md, nullptr, query, &r.band_x0, &r.band_x1);
    r.ready = 1;
    return r;
}

// Every row to be worked out again: new hits, or fonts of another size.
void rows_clear(search_rows &rows) {
    for (search_row &r : rows.row) ui_md_line_free(&r.line);
    quorvane_cleanse(rows.row, sizeof rows.row);
}

// A label may have changed with the store (a conversation renamed), and
// lines laid out in the fonts of another scale would not fit: the rows are
// worked out again once the store's stamp or the main font moved.
void rows_check(search_rows &rows, uint64_t stamp, const ALLEGRO_FONT *font) {
    if (rows.stamp == stamp && rows.font == font) return;
    rows_clear(rows);
    rows.stamp = stamp;
    rows.font = font;
}

// One line of a hit's snippet as the conversation list shows a message: a
// message's markdown flattened (no markers), anything else as it is; the
// first place the query matched on that line behind a band of the
// selection colour, cut with "…" to the width.
void result_text(quorvane_app *app, const quorvane_search_hit &hit, const search_row &row, float x, float y, float width) {
    if (width <= 0) return;
    if (row.banded) {
        const float a = x + row.band_x0, b = std::min(x + width, x + row.band_x1);
        if (b > a) {
            const uint8_t *c = ui_col(UI_COL_SELECTION);
            al_draw_filled_rectangle(a, y, b, y + ui_line_h(app->font), al_map_rgb(c[0], c[1], c[2]));
        }
    }
    const uint8_t *c = ui_col(UI_COL_MUTED);
    if (row.line) {
        ui_md_line_draw_built(row.line, c[0], c[1], c[2], x, y, width, nullptr);
        return;
    }
    ui_md_fonts fonts;
    chat_md_fonts(app, &fonts);
    ui_md_draw_line(&fonts, c[0], c[1], c[2], nullptr, hit.snippet, x, y, width, row.md, nullptr, nullptr);
}

// A hit's panel and its "Open" button; the whole panel opens it too. 1 when
// this hit opened its conversation (the rest of the frame is the chat's).
int hit_row(quorvane_app *app, const quorvane_search_hit &hit, const search_row &row, float x, float y, float w) {
    const float m = app->scale, lh = ui_line_h(app->font), ph = 2 * lh + 16;
    ui_panel(x, y, w, ph);
    ui_mark(row.title, x, y, w, ph);  // where a test finds the row
    const uint8_t *c = ui_col(UI_COL_TEXT);
    ui_label_fit(app->font, c[0], c[1], c[2], row.title, x + 12, y + 8, w - 100 * m - 36);
    result_text(app, hit, row, x + 12, y + 8 + lh, w - 100 * m - 36);
    const int open = ui_button(app->font, "Open", &app->mouse, 0, x + w - 100 * m - 12, y + ph - 40 * m - 6, 100 * m, 40 * m) == 1 ||
                     (app->mouse.clicked && ui_hit(app->mouse.x, app->mouse.y, x, y, w, ph));
    if (!open) return 0;
    app->mouse.clicked = 0;
    char label[LABEL_MAX];
    conv_label(app, hit.conv_id, label);
    // a message or a file opens its conversation where it stands, fetched when older than what is held
    if (hit.kind == QV_SEARCH_KIND_CONV) quorvane_app_open_conv(app, hit.conv_id, label);
    else quorvane_app_open_conv_at(app, hit.conv_id, label, hit.author, hit.msg_id);
    return 1;
}

struct bg_run {
    search_bg *bg;
    uint64_t gen;
};

int bg_go_on(void *user) {
    const bg_run *r = static_cast<const bg_run *>(user);
    return r->bg->want_gen.load() == r->gen ? 1 : 0;
}

void bg_main(search_bg *bg) {
    char query[QV_SEARCH_QUERY_SIZE];
    quorvane_search_hit hits[QV_SEARCH_HITS_MAX];
    std::unique_lock<std::mutex> lk(bg->mu);
    for (;;) {
        bg->cv.wait(lk, [&] { return bg->stop || bg->want_gen.load() != bg->taken_gen; });
        if (bg->stop) break;
        bg_run run{bg, bg->want_gen.load()};
        bg->taken_gen = run.gen;
        std::memcpy(query, bg->want, sizeof query);
        quorvane_cleanse(bg->want, sizeof bg->want);
        if (!query[0]) continue;  // the field was emptied: nothing to search
        bg->runs++;
        lk.unlock();
        if (ui_search_before_run) ui_search_before_run(query);
        const long n = quorvane_worker_search_paced(bg->worker, query, QV_SEARCH_KINDS, hits, QV_SEARCH_HITS_MAX, bg_go_on, &run);
        quorvane_cleanse(query, sizeof query);
        lk.lock();
        if (n < 0) {
            bg->abandoned++;
        } else if (run.gen != bg->want_gen.load()) {
            bg->discarded++;
        } else {
            std::memcpy(bg->done, hits, sizeof hits);
            bg->done_count = static_cast<size_t>(n);
            bg->done_gen = run.gen;
            if (bg->wake_on) {
                ALLEGRO_EVENT ev{};
                ev.user.type = SEARCH_HITS_EVENT;
                (void)al_emit_user_event(&bg->wake, &ev, nullptr);  // thread-safe; none lost that matters: the tick polls too
            }
        }
        quorvane_cleanse(hits, sizeof hits);
    }
    quorvane_cleanse(query, sizeof query);
}

search_bg *bg_start(quorvane_app *app) {
    search_screen &s = app->search;
    if (s.bg) return s.bg;
    auto *bg = new (std::nothrow) search_bg;
    if (!bg) return nullptr;
    bg->worker = app->worker;
    if (app->queue) {
        al_init_user_event_source(&bg->wake);
        al_register_event_source(app->queue, &bg->wake);
        bg->wake_on = true;
    }
    try {
        bg->thread = std::thread(bg_main, bg);
    } catch (...) {
        if (bg->wake_on) al_destroy_user_event_source(&bg->wake);
        delete bg;
        return nullptr;
    }
    s.bg = bg;
    return bg;
}

// The newest query handed over (an empty one only cancels); its number.
uint64_t bg_hand(search_bg *bg, const char *query) {
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(bg->mu);
        if (bg->want[0] && bg->want_gen.load() != bg->taken_gen) bg->dropped++;
        std::memcpy(bg->want, query, QV_SEARCH_QUERY_SIZE);
        gen = bg->want_gen.load() + 1;
        bg->want_gen.store(gen);
    }
    bg->cv.notify_one();
    return gen;
}

// The query changed: the thread to hand it to once the frame is drawn (so
// that its search does not hold the worker's locks against this frame's
// own calls), or null; the hits shown stay until the new ones come. An
// empty query cancels at once; without the thread, searched here as before.
search_bg *ask(quorvane_app *app, const char *query) {
    search_screen &s = app->search;
    std::memcpy(s.asked_query, query, QV_SEARCH_QUERY_SIZE);
    s.local_pending = 0;
    search_bg *bg = !app->worker ? nullptr : query[0] ? bg_start(app) : s.bg;
    if (query[0] && bg) {
        s.local_pending = 1;
        return bg;
    }
    if (bg) s.asked_gen = bg_hand(bg, query);
    std::memcpy(s.local_query, query, QV_SEARCH_QUERY_SIZE);
    quorvane_cleanse(s.local_hits, sizeof s.local_hits);
    s.local_count = 0;
    rows_clear(s.local_rows);
    if (app->worker && query[0]) {
        s.frame_worker_calls++;
        s.local_runs++;
        s.local_count = quorvane_worker_search(app->worker, query, QV_SEARCH_KINDS, s.local_hits, QV_SEARCH_HITS_MAX);
    }
    return nullptr;
}

// The local part: the rows of the hits last taken, for the query they
// belong to. "No matches" only once the current query's answer says so.
int local_part(quorvane_app *app, ui_list *list, float x, float w) {
    search_screen &s = app->search;
    const float m = app->scale, lh = ui_line_h(app->font);
    float y = 0;
    if (s.local_count == 0 && ui_list_row(list, &y, 32 * m + lh) && !s.local_pending) {
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, c[0], c[1], c[2], k_no_local, x, y + 16 * m, w);
        ui_mark(k_no_local, x, y + 16 * m, w, lh);  // where a test finds it
    }
    for (size_t i = 0; i < s.local_count; i++)
        if (ui_list_row(list, &y, 2 * lh + 20) &&
            hit_row(app, s.local_hits[i], row_for(app, s.local_rows.row[i], s.local_hits[i], s.local_query, 0), x, y, w))
            return 1;
    return 0;
}

void deep_clear(search_screen &s) {
    quorvane_cleanse(s.deep_hits, sizeof s.deep_hits);
    rows_clear(s.deep_rows);
    s.deep_count = 0;
    s.deep_version = 0;
}

// The deep part: progress, Stop, the older hits and why the search ended.
int deep_part(quorvane_app *app, const char *query, ui_list *list, float x, float w) {
    search_screen &s = app->search;
    const float m = app->scale, lh = ui_line_h(app->font);
    int running = 0, stop = 0;
    uint64_t pages = 0, scanned = 0, found = 0, done = 0, total = 0, version = 0;
    s.frame_worker_calls++;
    const int exists = quorvane_worker_deep_state(app->worker, &running, &pages, &scanned, &found, &done, &total, &version, &stop) == 1;
    if (s.deep_started && std::strcmp(query, s.deep_query) != 0) {
        s.deep_started = 0;
        deep_clear(s);
    }
    if (s.deep_started && exists && version != s.deep_version) {
        s.frame_worker_calls++;
        s.deep_version = version;
        s.deep_count = quorvane_worker_deep_results(app->worker, s.deep_hits, QV_SEARCH_HITS_MAX);
        rows_clear(s.deep_rows);
    }
    // progress moves on the worker's thread: the next frame shows it
    if (running) app->redraw = 1;
    const uint8_t *mc = ui_col(UI_COL_MUTED), *bc = ui_col(UI_COL_BORDER);
    float y = 0;
    bool just_started = false;
    if (ui_list_row(list, &y, 2 * lh + 16)) {
        ui_text_barrier();
        al_draw_filled_rectangle(x, y + 6, x + w, y + 7, al_map_rgb(bc[0], bc[1], bc[2]));
        if (running && s.deep_started) {
            char text[320];
            std::snprintf(text, sizeof text, "Searching older messages… %zu scanned, %zu found (%zu/%zu chats)", static_cast<size_t>(scanned),
                          static_cast<size_t>(found), static_cast<size_t>(done), static_cast<size_t>(total));
            ui_label_fit(app->font, mc[0], mc[1], mc[2], text, x, y + 14, w - 116 * m);
            ui_mark(text, x, y + 14, w - 116 * m, lh);  // where a test reads the progress
            // "Stop" stands where "Search older…" was: the release that pressed
            // that can reach the next frame again, and must not stop the search
            if (ui_button(app->font, "Stop", &app->mouse, 0, x + w - 100 * m, y + 10, 100 * m, 40 * m) == 1 &&
                app->frame_count > s.deep_started_frame + 1) {
                app->mouse.clicked = 0;
                s.frame_worker_calls++;
                quorvane_worker_deep_cancel(app->worker);
            }
        } else {
            ui_label_fit(app->font, mc[0], mc[1], mc[2], s.deep_started ? "Older messages" : k_not_found, x, y + 14, w - 176 * m);
            if (!running && ui_button(app->font, "Search older…", &app->mouse, 0, x + w - 160 * m, y + 10, 160 * m, 40 * m) == 1) {
                // the click is this button's: the frame after it, "Stop" stands
                // under the pointer and must not take the same click
                app->mouse.clicked = 0;
                s.frame_worker_calls++;
                if (quorvane_worker_deep_search(app->worker, query, QV_SEARCH_TEXTS | QV_SEARCH_FILES) == 0) {
                    std::memcpy(s.deep_query, query, QV_SEARCH_QUERY_SIZE);
                    deep_clear(s);
                    s.deep_started = 1;
                    s.deep_started_frame = app->frame_count;
                    just_started = true;
                    app->redraw = 1;
                }
            }
        }
    }
    if (!s.deep_started || just_started) return 0;
    for (size_t i = 0; i < s.deep_count; i++)
        if (ui_list_row(list, &y, 2 * lh + 20) &&
            hit_row(app, s.deep_hits[i], row_for(app, s.deep_rows.row[i], s.deep_hits[i], query, 1), x, y, w))
            return 1;
    if (running) return 0;
    if (ui_list_row(list, &y, 2 * lh + 16)) {
        char why[160], text[320];
        s.frame_worker_calls++;
        quorvane_worker_deep_status_text(app->worker, why, sizeof why);
        const size_t n = s.deep_count, f = static_cast<size_t>(found);
        if (n > 0 && n >= f)
            std::snprintf(text, sizeof text, "%s", why);
        else if (f > 0)
            std::snprintf(text, sizeof text, "Showing %zu of %zu older matches. %s", n, f, why);
        else
            std::snprintf(text, sizeof text, "No older matches. %s", why);
        ui_wrapped_draw(app->font, mc[0], mc[1], mc[2], text, x, y + 8, w);
        ui_mark(text, x, y + 8, w, lh);  // where a test reads why it ended
    }
    if (ui_list_row(list, &y, lh + 6)) ui_label_fit(app->font, mc[0], mc[1], mc[2], k_no_dms, x, y, w);
    return 0;
}

}  // namespace

void ui_search_cut_query(const char *text, char out[QV_SEARCH_QUERY_SIZE]) {
    quorvane_copy_cstr(out, QV_SEARCH_QUERY_SIZE, text);
}

void ui_search_poll(quorvane_app *app) {
    search_screen &s = app->search;
    search_bg *bg = s.bg;
    if (!bg) return;
    std::lock_guard<std::mutex> lk(bg->mu);
    s.local_runs = bg->runs;
    s.local_dropped = bg->dropped;
    s.local_abandoned = bg->abandoned;
    s.local_discarded = bg->discarded;
    if (bg->done_gen == 0) return;
    if (s.local_pending && bg->done_gen == s.asked_gen) {
        std::memcpy(s.local_query, s.asked_query, sizeof s.local_query);
        std::memcpy(s.local_hits, bg->done, sizeof s.local_hits);
        s.local_count = bg->done_count;
        s.local_pending = 0;
        rows_clear(s.local_rows);
        app->redraw = 1;  // they came with no input: the window must show them
    }
    quorvane_cleanse(bg->done, sizeof bg->done);
    bg->done_count = 0;
    bg->done_gen = 0;
}

int ui_search_event(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    if (!app || !ev || ev->type != SEARCH_HITS_EVENT) return 0;
    ui_search_poll(app);
    return 1;
}

void ui_search_stop(quorvane_app *app) {
    if (!app) return;
    search_screen &s = app->search;
    search_bg *bg = s.bg;
    if (!bg) return;
    {
        std::lock_guard<std::mutex> lk(bg->mu);
        bg->stop = true;
        bg->want_gen.store(bg->want_gen.load() + 1);  // a search running is given up
    }
    bg->cv.notify_one();
    if (bg->thread.joinable()) bg->thread.join();
    if (bg->wake_on) al_destroy_user_event_source(&bg->wake);  // unregistered from the loop's queue with it
    quorvane_cleanse(bg->want, sizeof bg->want);
    quorvane_cleanse(bg->done, sizeof bg->done);
    delete bg;
    s.bg = nullptr;
    // what was asked of it will not come: the next frame asks again
    quorvane_cleanse(s.asked_query, sizeof s.asked_query);
    s.local_pending = 0;
}

void ui_search_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    quorvane_cleanse(app->search.asked_query, sizeof app->search.asked_query);
    app->search.local_pending = 0;
    quorvane_cleanse(app->search.local_query, sizeof app->search.local_query);
    quorvane_cleanse(app->search.local_hits, sizeof app->search.local_hits);
    app->search.local_count = 0;
    rows_clear(app->search.local_rows);
}

void ui_search_gui_layout(quorvane_app *app) {
    if (!app) return;
    // the lines were laid out in the fonts of the old scale
    rows_clear(app->search.local_rows);
    rows_clear(app->search.deep_rows);
    if (!app->gui || app->search.win < 0 || !app->font) return;
    N_GUI_CTX *g = app->gui;
    search_screen &s = app->search;
    const float m = app->scale, W = static_cast<float>(app->disp_w), lh = ui_line_h(app->font);
    n_gui_window_set_rect(g, s.win, 0, 0, W, static_cast<float>(app->disp_h));
    ALLEGRO_FONT *tf = app->font_bold ? app->font_bold : app->font;
    n_gui_widget_set_rect(g, s.title, 16 * m, 16 * m, _text_w(tf, "Search") + 16, lh);
    n_gui_widget_set_rect(g, s.back, W - 116 * m, 10 * m, 100 * m, 40 * m);
    const float fy = ui_hdr_y(0, lh + 16 * m, 60 * m, m, 8 * m);
    n_gui_widget_set_rect(g, s.query, 16 * m, fy, std::max(1.0f, W - 32 * m), 40 * m);
    s.divider_y = fy + 40 * m + 16 * m;
    s.list_top = s.divider_y + 16 * m;
}

void ui_search_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    search_screen &s = app->search;
    if (app->gui && s.win < 0) build(app);
    s.frame_worker_calls = 0;
    ui_search_poll(app);
    if (app->gui && s.win >= 0 && s.pending[0]) {
        n_gui_textarea_set_text(app->gui, s.query, s.pending);
        quorvane_cleanse(s.pending, sizeof s.pending);
    }
    if (app->gui && s.win >= 0) n_gui_draw(app->gui);
    // the field may hold 200 characters; the stored query holds 127 bytes:
    // the field's text is cut first, so a long query equals its stored
    // self and a cut never falls inside a character
    char query[QV_SEARCH_QUERY_SIZE];
    ui_search_cut_query(app->gui && s.win >= 0 ? n_gui_textarea_get_text(app->gui, s.query) : "", query);
    const float m = app->scale, W = static_cast<float>(app->disp_w);
    const float x = 16 * m, w = W - 32 * m;
    search_bg *hand = std::strcmp(query, s.asked_query) != 0 ? ask(app, query) : nullptr;
    if (!query[0]) {
        app->cur_list_max = 0;
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, c[0], c[1], c[2], k_empty, x, s.list_top, w);
        ui_mark(k_empty, x, s.list_top, w, ui_line_h(app->font));  // where a test finds it
    } else {
        const uint8_t *bc = ui_col(UI_COL_BORDER);
        al_draw_filled_rectangle(x, s.divider_y, W - 16 * m, s.divider_y + 1, al_map_rgb(bc[0], bc[1], bc[2]));
        if (app->worker) {
            s.frame_worker_calls++;
            const uint64_t stamp = quorvane_worker_store_stamp(app->worker);
            rows_check(s.local_rows, stamp, app->font);
            rows_check(s.deep_rows, stamp, app->font);
        }
        ui_list *list = &app->cur_list;
        ui_list_begin(list, s.list_top, static_cast<float>(app->disp_h), list->scroll);
        // the list's text in one batch, drawn font by font after the shapes
        // under it (see ui_text_batch_begin): rows never overlap, so no
        // shape covers text given before it, and no text another
        ui_text_batch_begin();
        int opened = local_part(app, list, x, w);
        if (!opened && app->worker) opened = deep_part(app, query, list, x, w);
        ui_text_batch_end();
        app->cur_list_max = ui_list_end(list);
    }
    if (hand) s.asked_gen = bg_hand(hand, query);
    quorvane_cleanse(query, sizeof query);
}

void ui_search_escape(quorvane_app *app) { app->screen = QV_SCR_ROSTER; }

void ui_search_release(quorvane_app *app) {
    search_screen &s = app->search;
    ui_search_stop(app);
    if (app->gui && s.query >= 0) n_gui_textarea_set_text(app->gui, s.query, "");
    quorvane_cleanse(s.pending, sizeof s.pending);
    quorvane_cleanse(s.local_query, sizeof s.local_query);
    quorvane_cleanse(s.local_hits, sizeof s.local_hits);
    rows_clear(s.local_rows);
    quorvane_cleanse(s.deep_query, sizeof s.deep_query);
    s.local_count = 0;
    s.deep_started = 0;
    deep_clear(s);
}

void ui_search_ids_reset(quorvane_app *app) {
    search_screen &s = app->search;
    rows_clear(s.local_rows);
    rows_clear(s.deep_rows);
    screen_ids_reset<search_ids, &quorvane_app::search>(app);
}
