/*
 * Shows the server's channel directory as a scrolling list of rows, each with a member count and
 * an "Open", "Join" or "Requested" control. Each frame, ui_channels_draw builds the window on
 * first use, lays out the header, then calls rows_sync, which copies the directory once per
 * answer, rereads the joined set when the store stamp moves, and rebuilds the rows when those or
 * the instance selection change. Everything lives in app->channels. Clearing dir_copied (Enter,
 * Refresh) or rows_valid (a join) is how other code forces a re-read. frame_calls and frame_names
 * count the worker calls made by the current frame.
 */
#include "screen_channels.h"

#include "app.h"
#include "client_community.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "screen_form.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <allegro5/allegro_primitives.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void chcb_back(int, void *user) { ui_channels_escape(static_cast<quorvane_app *>(user)); }
void chcb_new(int, void *user) { quorvane_app_open_newchannel(static_cast<quorvane_app *>(user)); }

// Only a queued request clears dir_copied, so the next frames wait for the fresh answer. On
// failure the old copy stays and the status says so. Without a worker nothing happens at all.
void chcb_refresh(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (!app->worker) return;
    if (quorvane_worker_channel_list(app->worker) == 0) app->channels.dir_copied = 0;
    else set_status(app, QV_ST_ERROR, "Not connected.");
}

// Only the header widgets are created here; their rects are set by ui_channels_gui_layout. If the
// window cannot be made, the other ids keep their earlier values.
void build(quorvane_app *app) {
    channels_screen &c = app->channels;
    c.win = form_window(app, "channels");
    if (c.win < 0) return;
    c.title = form_label(app, c.win, "Channels", 4);
    c.back = form_button(app, c.win, "Back", chcb_back, 1);
    c.refresh = form_button(app, c.win, "Refresh", chcb_refresh, 1);
    c.newch = form_button(app, c.win, "New channel", chcb_new, 0);
}

// Every worker call a frame makes is counted in frame_calls, this one included.
uint64_t stamp_of(quorvane_app *app) {
    app->channels.frame_calls++;
    return quorvane_worker_store_stamp(app->worker);
}

// The rows again when the directory answered, the store moved, or the
// instance selection changed; nothing is asked of the worker otherwise.
void rows_sync(quorvane_app *app) {
    channels_screen &c = app->channels;
    // The directory step runs only until an answer has been copied. Until the worker says the
    // answer is ready, nothing changes and the rows stay as they were.
    if (!c.dir_copied) {
        c.frame_calls++;
        if (!quorvane_worker_channel_dir_ready(app->worker)) return;
        quorvane_channel_dir_entry got[QV_CHANNELS_ROWS_MAX];
        c.frame_calls++;
        // The reported count is clamped as well, so a worker reporting more than
        // QV_CHANNELS_ROWS_MAX entries cannot overrun `got` or `dir`.
        const size_t n = std::min(quorvane_worker_channel_dir_copy(app->worker, got, QV_CHANNELS_ROWS_MAX), QV_CHANNELS_ROWS_MAX);
        for (size_t i = 0; i < n; i++) {
            std::memcpy(c.dir[i].id, got[i].channel_id, 16);
            c.dir[i].member_count = got[i].count;
            static_assert(sizeof c.dir[i].name == sizeof got[i].name);
            std::memcpy(c.dir[i].name, got[i].name, sizeof c.dir[i].name);
        }
        c.dir_count = static_cast<uint32_t>(n);
        c.dir_copied = 1;
        // A new directory always invalidates the rows, so the rebuild below runs this same frame.
        c.rows_valid = 0;
    }
    const uint64_t stamp = stamp_of(app);
    // The joined set is reread when the stamp differs from the one it was read at, or when the
    // rows were invalidated by a new directory or a join.
    if (stamp != c.joined_stamp || !c.rows_valid) {
        // every conversation the store holds: a joined channel past the first
        // hundred must still say "Open"
        c.frame_calls++;
        uint64_t at = 0;
        // `at` is the stamp the list was actually read at. That value is stored, so the next
        // compare is against the list's own stamp.
        const size_t n = quorvane_worker_conv_list(app->worker, c.joined, QV_CHANNELS_JOINED_MAX, &at);
        c.joined_count = static_cast<uint32_t>(std::min(n, QV_CHANNELS_JOINED_MAX));
        c.joined_stamp = at;
        c.rows_valid = 0;
    }
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    // Rows that are valid for the same instance selection and epoch are reused. A change of either
    // rebuilds them even though nothing else moved.
    if (c.rows_valid && c.rows_inst == app->roster.cur_instance && c.rows_inst_epoch == app->roster.inst_epoch) return;
    quorvane_channel_dir_rec *kept = c.dir;
    size_t count = c.dir_count;
    quorvane_channel_dir_rec only[QV_CHANNELS_ROWS_MAX];
    // With an instance selected, only directory entries whose id is among that instance's
    // conversation ids are kept. The break keeps each entry once, so `only` never exceeds
    // dir_count.
    if (e) {
        count = 0;
        for (size_t i = 0; i < c.dir_count; i++)
            for (size_t k = 0; k < e->conversation_count && k < QV_INSTDIR_CONVS_MAX; k++)
                if (!std::memcmp(c.dir[i].id, e->conversation_id[k], 16)) {
                    only[count++] = c.dir[i];
                    break;
                }
        kept = only;
    }
    // The rows are built from the kept entries, the joined set and the requested list, up to
    // QV_CHANNELS_ROWS_MAX of them.
    c.row_count = static_cast<uint32_t>(quorvane_channels_build(kept, count, c.joined, c.joined_count, c.requested, c.requested_count,
                                                                c.rows, QV_CHANNELS_ROWS_MAX));
    // a channel joined since it was asked for is no longer waiting
    uint32_t keep = 0;
    // Compacts in place: keep never exceeds i, so only already-read slots are overwritten.
    // Example: requested A, B, C with B now joined leaves A, C and a count of 2. memmove is used
    // because source and destination can be the same slot.
    for (uint32_t i = 0; i < c.requested_count; i++) {
        bool joined = false;
        for (uint32_t k = 0; k < c.joined_count && !joined; k++) joined = !std::memcmp(c.joined[k], c.requested[i], 16);
        if (!joined) std::memmove(c.requested[keep++], c.requested[i], 16);
    }
    c.requested_count = keep;
    c.rows_valid = 1;
    c.rows_inst = app->roster.cur_instance;
    c.rows_inst_epoch = app->roster.inst_epoch;
    app->redraw = 1;
}

// A joined channel is named by its display name from the worker (counted as a name call), then by
// the directory's name. Otherwise it is named from the first two id bytes, e.g. an id starting
// 0x3a 0x07 gives "Channel 3a07".
void row_name(quorvane_app *app, const quorvane_channel_entry &r, char *out, size_t cap) {
    out[0] = '\0';
    if (r.state == QV_CHANNEL_JOINED) {
        app->channels.frame_calls++;
        app->channels.frame_names++;
        if (quorvane_worker_conv_display(app->worker, r.id, out, cap) != 0) out[0] = '\0';
    }
    if (!out[0] && r.name[0]) quorvane_copy_cstr(out, cap, r.name);
    if (!out[0]) std::snprintf(out, cap, "Channel %02x%02x", r.id[0], r.id[1]);
}

void join(quorvane_app *app, const uint8_t id[16]) {
    channels_screen &c = app->channels;
    // only a request that went to the worker waits as "Requested"
    if (quorvane_worker_channel_join(app->worker, id) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    // Once the list is full, the join is still sent but the row is not marked "Requested".
    if (c.requested_count < QV_CHANNELS_REQUESTED_MAX) std::memcpy(c.requested[c.requested_count++], id, 16);
    c.rows_valid = 0;
    app->redraw = 1;
}

// One row: the panel, its name and count, and its button by our standing.
// True when its click opened the channel (this frame is the chat's then).
bool row(quorvane_app *app, const quorvane_channel_entry &r, float x, float y, float w, float lh) {
    // The panel is 2*lh+16 tall. The button, 120*m wide, sits 12 px from the right edge with its
    // bottom 4 px above the panel's. The name is elided to w-120*m-36 so it never runs under the
    // button.
    const float m = app->scale;
    ui_panel(x, y, w, 2 * lh + 16);
    char name[72], count[40];
    row_name(app, r, name, sizeof name);
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    ui_label_elide(app->font, t[0], t[1], t[2], name, x + 12, y + 8, std::max(1.0f, w - 120 * m - 36));
    ui_mark(name, x, y, w, 2 * lh + 16);
    std::snprintf(count, sizeof count, "%u member%s", r.member_count, r.member_count == 1 ? "" : "s");
    ui_label(app->font, mu[0], mu[1], mu[2], 0, count, x + 12, y + 8 + lh);
    const float bx = x + w - 120 * m - 12, by = y + 2 * lh + 16 - 40 * m - 4;
    if (r.state == QV_CHANNEL_JOINED) {
        // The click is cleared so no later widget in this frame acts on it too. Returning true
        // stops the row loop, since the chat now owns this frame.
        if (ui_button(app->font, "Open", &app->mouse, 1, bx, by, 120 * m, 40 * m)) {
            app->mouse.clicked = 0;
            quorvane_app_open_conv(app, r.id, name);
            return true;
        }
    } else if (r.state == QV_CHANNEL_REQUESTED) {
        ui_label(app->font, mu[0], mu[1], mu[2], 0, "Requested", bx, by + 10);
        ui_mark("Requested", bx, by, 120 * m, 40 * m);
    } else if (ui_button(app->font, "Join", &app->mouse, 0, bx, by, 120 * m, 40 * m)) {
        app->mouse.clicked = 0;
        join(app, r.id);
    }
    return false;
}

}  // namespace

// With an instance selected, the instance's capability is checked against our role there and our
// server role. Without one, the server-level capability is checked. Only an answer of exactly 1
// allows it.
bool ui_channels_may_create(const quorvane_app *app) {
    const int8_t server_role = static_cast<int8_t>(app->self_role);
    if (const quorvane_instdir_entry *e = ui_instbar_sel(app))
        return quorvane_inst_cap_allowed(QV_INST_CAP_NEW_CHANNEL, static_cast<int8_t>(e->role), server_role) == 1;
    return quorvane_cap_allowed(QV_CAP_CHANNEL_NO_INST, 0, server_role) == 1;
}

// Both copies are dropped, so the next frame shows "Loading channels…" until the worker answers
// the request made here.
void ui_channels_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    app->channels.dir_copied = 0;
    app->channels.rows_valid = 0;
    if (app->worker) (void)quorvane_worker_channel_list(app->worker);
}

void ui_channels_gui_layout(quorvane_app *app) {
    channels_screen &c = app->channels;
    N_GUI_CTX *g = app->gui;
    if (!g || c.win < 0 || !app->font) return;
    const float m = app->scale, W = static_cast<float>(app->disp_w), w = W - 32 * m, lh = ui_line_h(app->font);
    n_gui_window_set_rect(g, c.win, 0, 0, W, static_cast<float>(app->disp_h));
    const bool create = ui_channels_may_create(app);
    const float gap = 8 * m, wb = _text_w(app->font, "Back") + 24 * m, wr = _text_w(app->font, "Refresh") + 24 * m;
    float wn = _text_w(app->font, "New channel") + 24 * m;
    // a narrow window keeps the button under its short name
    const bool shortname = create && wb + wr + wn + 2 * gap > w;
    n_gui_button_set_label(g, c.newch, shortname ? "New" : "New channel");
    if (shortname) wn = _text_w(app->font, "New") + 24 * m;
    // Buttons are placed right to left from the right margin. x ends at the leftmost one, and
    // 16*m+w-x is the room the title must leave free.
    float x = 16 * m + w - wb;
    n_gui_widget_set_rect(g, c.back, x, 10 * m, wb, 40 * m);
    x -= gap + wr;
    n_gui_widget_set_rect(g, c.refresh, x, 10 * m, wr, 40 * m);
    n_gui_set_widget_visible(g, c.newch, create);
    if (create) {
        x -= gap + wn;
        n_gui_widget_set_rect(g, c.newch, x, 10 * m, wn, 40 * m);
    }
    char title[96];
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    // %.70s caps the instance name so the title always fits its 96 bytes.
    if (e) std::snprintf(title, sizeof title, "Channels — %.70s", e->name);
    else std::snprintf(title, sizeof title, "Channels");
    n_gui_label_set_text(g, c.title, title);
    float tx, ty, tw;
    ALLEGRO_FONT *tf = app->font_bold ? app->font_bold : app->font;
    // the divider under the buttons, or under the title when it took a row of its own
    c.hb = std::max(ui_hdr_title(tf, title, &tx, &ty, &tw, 16 * m, w, 10 * m, lh, 40 * m, 0, 16 * m + w - x, m, 0), 50 * m) + 8 * m;
    n_gui_widget_set_rect(g, c.title, tx, ty + 6 * m, std::max(1.0f, tw), lh);
}

void ui_channels_draw(quorvane_app *app) {
    channels_screen &c = app->channels;
    // The counters are reset at the start of every frame, so they describe this frame only.
    c.frame_calls = c.frame_names = 0;
    if (!app->gui) return;
    // If build fails, win stays negative and the layout returns early. The draw then goes on
    // without the header widgets.
    if (c.win < 0) build(app);
    ui_channels_gui_layout(app);  // the title and "New channel" follow the selection and our role
    if (N_GUI_WIDGET *t = n_gui_get_widget(app->gui, c.title)) t->font = app->font_bold ? app->font_bold : app->font;
    n_gui_draw(app->gui);
    form_mark(app, c.back, "Back");
    form_mark(app, c.refresh, "Refresh");
    if (ui_channels_may_create(app)) form_mark(app, c.newch, "New channel");
    const float m = app->scale, W = static_cast<float>(app->disp_w), lh = ui_line_h(app->font), w = W - 32 * m;
    const float hb = c.hb;
    al_draw_line(16 * m, hb, 16 * m + w, hb, ui_al_col(UI_COL_BORDER), 1.0f);
    float y = hb + 16 * m;
    const uint8_t *mu = ui_col(UI_COL_MUTED);
    // A notice takes one line above the list and pushes the list down.
    if (const char *said = app_notice_text(app); said[0]) {
        const uint8_t *sc = ui_col(form_status_slot(app));
        ui_label_fit(app->font, sc[0], sc[1], sc[2], said, 16 * m, y, w);
        y += lh + 6;
    }
    if (!app->worker) return ui_label(app->font, mu[0], mu[1], mu[2], 0, "Not connected.", 16 * m, y);
    rows_sync(app);
    // the answer, and an approval of a request, come with no news of their
    // own: frames look for them while they are awaited
    if (!c.dir_copied || c.requested_count) app->redraw = 1;
    if (!c.dir_copied) return ui_label(app->font, mu[0], mu[1], mu[2], 0, "Loading channels…", 16 * m, y);
    if (!c.row_count) return ui_label(app->font, mu[0], mu[1], mu[2], 0, "No public channels yet.", 16 * m, y);
    ui_list *list = &app->cur_list;
    const float rh = 2 * lh + 20;
    ui_list_begin(list, y, static_cast<float>(app->disp_h), list->scroll);
    ui_text_batch_begin();  // the rows' text drawn font by font after their panels: rows never overlap
    // rows above the band are skipped whole: only rows on screen ask the worker anything
    uint32_t i = list->scroll > rh ? static_cast<uint32_t>(std::min(list->scroll / rh - 1, static_cast<float>(c.row_count))) : 0;
    list->content = static_cast<float>(i) * rh;
    for (; i < c.row_count; i++) {
        float ry = 0;
        if (ui_list_row(list, &ry, rh)) {
            // Drawing stops once a row has opened its channel.
            if (row(app, c.rows[i], 16 * m, ry, w, lh)) break;
        } else if (ry >= list->bottom) {
            break;
        }
    }
    // Content is the full height of all rows, whatever the loop reached, so the scroll range does
    // not depend on how many rows were drawn.
    list->content = static_cast<float>(c.row_count) * rh;
    ui_text_batch_end();
    app->cur_list_max = ui_list_end(list);
}

void ui_channels_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}

// Only the joined and requested ids are cleansed. The directory and rows keep their bytes, but
// their counts and flags are zeroed, so nothing is shown until a new answer arrives.
void ui_channels_release(quorvane_app *app) {
    channels_screen &c = app->channels;
    quorvane_cleanse(c.joined, sizeof c.joined);
    quorvane_cleanse(c.requested, sizeof c.requested);
    c.requested_count = c.dir_count = c.joined_count = c.row_count = 0;
    c.dir_copied = c.rows_valid = 0;
    c.joined_stamp = 0;
}
