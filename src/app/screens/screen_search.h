// Screen 13, search: a toolkit top bar (title, Back, the query field) over an
// immediate-mode list of hits. It searches what this device holds whenever
// the query changes and, on request, runs the worker's deep search through
// older history the server still holds. Hits are copies of the worker's
// (at most 64 local and 64 deep); nothing else of the messages is kept.
// The local search runs off the frame, on a thread of the screen's own (see
// search_bg in the .cpp): the frame hands it the newest query and takes
// the hits when they come. UI thread only otherwise; every worker call
// copies under the worker's mutex.
#pragma once

#include "client_search.h"
#include "ui_md.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr size_t QV_SEARCH_QUERY_SIZE = 128;   // a stored query: 127 bytes and the terminator
constexpr size_t QV_SEARCH_HITS_MAX = 64;
constexpr size_t QV_SEARCH_FIELD_MAX = 800;    // the field's bytes: 200 characters of four bytes
constexpr int    QV_SEARCH_KINDS = QV_SEARCH_TEXTS | QV_SEARCH_FILES | QV_SEARCH_CONVS;
constexpr size_t QV_SEARCH_TITLE_MAX = 160;    // "[kind · older]  " and a conversation's label

// What a hit's row shows besides its snippet, worked out once for a set of
// hits instead of in every frame: its title, whether its snippet is
// markdown, and where the query stands on the line as drawn.
struct search_row {
    int32_t ready;             // worked out since the hits last changed
    char title[QV_SEARCH_TITLE_MAX];
    ui_md_line_built *line;    // the snippet laid out; null without memory (then laid out each frame)
    int32_t md;
    int32_t banded;            // the query was found on the line
    float band_x0, band_x1;    // from the line's left
};

// The rows of one set of hits, each worked out the first time it is drawn,
// for the fonts and the store's state they were worked out with.
struct search_rows {
    search_row row[QV_SEARCH_HITS_MAX];
    uint64_t stamp;            // the store's stamp their labels were read at
    const ALLEGRO_FONT *font;  // the main font then: another scale lays lines out anew
};

struct search_bg;

struct search_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, query;
};

struct search_screen : search_ids {
    char pending[QV_SEARCH_FIELD_MAX + 1];     // a scripted query, put into the field on the next frame
    char asked_query[QV_SEARCH_QUERY_SIZE];    // the newest query handed to the background search
    uint64_t asked_gen;                        // its number there
    int32_t local_pending;                     // its hits have not come yet: the last ones stay shown
    search_bg *bg;                             // the background search; null until a query needs it
    char local_query[QV_SEARCH_QUERY_SIZE];    // the query the local hits belong to
    quorvane_search_hit local_hits[QV_SEARCH_HITS_MAX];
    size_t local_count;
    char deep_query[QV_SEARCH_QUERY_SIZE];     // the query the deep search was started with
    quorvane_search_hit deep_hits[QV_SEARCH_HITS_MAX];
    size_t deep_count;
    uint64_t deep_version;                     // the worker's deep-search revision of the copy
    int32_t deep_started;
    int32_t deep_started_frame;                // the frame "Search older…" was pressed in
    search_rows local_rows, deep_rows;
    float list_top, divider_y;
    // worker calls the last frame made (a frame runs no local search), and
    // what the background search did with the queries it was handed, as of
    // the last tick: searches begun, queries superseded before they began,
    // searches given up for a newer query, and results that came for a
    // query already superseded (never shown)
    uint32_t frame_worker_calls;
    uint64_t local_runs, local_dropped, local_abandoned, local_discarded;
};

// The field's text cut to a stored query: at most 127 bytes, never inside a
// character. OUT holds QV_SEARCH_QUERY_SIZE bytes.
void ui_search_cut_query(const char *text, char out[QV_SEARCH_QUERY_SIZE]);

void ui_search_enter(quorvane_app *app, int from);  // the local search runs again on the next frame
void ui_search_draw(quorvane_app *app);             // builds the bar on first use; one frame
void ui_search_gui_layout(quorvane_app *app);
void ui_search_escape(quorvane_app *app);           // back to the conversation list
void ui_search_release(quorvane_app *app);          // at sign-out: the query and every hit are wiped
void ui_search_poll(quorvane_app *app);             // every tick: takes the background search's hits, asks for a frame
void ui_search_stop(quorvane_app *app);             // before the worker goes: the background search ends, joined
// The search's thread wakes the program's loop when hits came, with an
// event of its own: 1 when EV was one (the hits taken, a frame asked for).
int  ui_search_event(quorvane_app *app, const ALLEGRO_EVENT *ev);
// Tests only: called on the background search's thread with each query it
// is about to search, holding no lock (a test holds a search back with it).
extern void (*ui_search_before_run)(const char *query);
void ui_search_ids_reset(quorvane_app *app);
