// Opening a chat at one message: where it is looked for (the live list, the
// archive, the server's older history) and where the view then stands.
#include "app.h"
#include "ui_chat.h"

#include "n_gui_text.h"
#include "ui_kit.h"
#include "worker.h"

#include <algorithm>
#include <cstring>

void quorvane_app_open_conv_at(quorvane_app *app, const uint8_t conv_id[16], const char *title, const uint8_t author[16],
                               uint64_t msg_id) {
    if (!app || !conv_id || !author) return;
    quorvane_app_open_conv(app, conv_id, title);
    auto &g = app->chat.goal;
    std::memset(&g, 0, sizeof g);
    g.on = 1;
    std::memcpy(g.conv, conv_id, 16);
    std::memcpy(g.author, author, 16);
    g.msg_id = msg_id;
    g.moved = n_gui_get_time();
    g.held = app->worker ? quorvane_worker_msg_count(app->worker, conv_id) : 0;
    app->redraw = 1;
}

uint64_t chat_goal_seek(quorvane_app *app) {
    auto &g = app->chat.goal;
    if (!g.on) return UINT64_MAX;
    if (!app->worker || std::memcmp(g.conv, app->conv_id, 16) != 0) {
        g.on = 0;
        return UINT64_MAX;
    }
    uint64_t at = 0;
    if (quorvane_worker_msg_index(app->worker, g.conv, g.author, g.msg_id, &at) == 0) return at;
    // far back: the archive holds it, and what follows it, as the device last had them
    if (!g.restore_asked) {
        g.restore_asked = 1;
        if (quorvane_worker_restore_msg(app->worker, g.conv, g.author, g.msg_id) > 0 &&
            quorvane_worker_msg_index(app->worker, g.conv, g.author, g.msg_id, &at) == 0)
            return at;
    }
    // only the server holds it: older pages are fetched until it comes, the
    // beginning of the history is reached (then it is not there), or the
    // history stops growing for long
    int loading = 0, complete = 0;
    (void)quorvane_worker_backfill_state(app->worker, g.conv, &loading, &complete, nullptr);
    const uint64_t held = quorvane_worker_msg_count(app->worker, g.conv);
    const double now = n_gui_get_time();
    if (held != g.held) {
        g.held = held;
        g.moved = now;
    }
    const bool missing = complete && !loading, stalled = now - g.moved > QV_CHAT_GOAL_STALL;
    if (missing || stalled) {
        g.on = 0;
        chat_toast(app, missing ? "That message is no longer in this chat's history." : "Older history stopped coming before that message.",
                   4.0);
        return UINT64_MAX;
    }
    chat_ask_backfill(app, held);
    app->redraw = 1;  // the fetch moves on the worker's thread: the next frame looks again
    return UINT64_MAX;
}

uint64_t chat_goal_window(uint64_t goal, uint64_t count) {
    // the window reaches from a little above it to the newest: the rows
    // around it are laid out, and scrolling on from there extends it as usual
    const uint64_t above = QV_CHAT_WINDOW / 2;
    return std::min(goal > above ? goal - above : 0, count);
}

float chat_goal_scroll(const float *rows, uint64_t start, uint64_t count, uint64_t goal, float view_h) {
    if (goal < start || goal >= count) return 0;
    // the offset counts from the bottom: what lies below the row's middle, less half the view
    float below = 0;
    for (uint64_t i = goal + 1; i < count; i++) below += rows[i - start];
    return std::max(0.0f, below + rows[goal - start] / 2 - view_h / 2);
}

void chat_goal_mark(quorvane_app *app, const chat_list_view *lv) {
    const auto &g = app->chat.goal;
    uint64_t at = 0;
    if (!g.shown || !app->worker || quorvane_worker_msg_index(app->worker, g.conv, g.author, g.msg_id, &at) != 0) return;
    const uint64_t first = lv->start + lv->vs.first_index;
    if (at < first || at >= first + lv->vs.visible_count) return;
    float y = app->chat.chat_band_top + lv->vs.first_top;
    for (uint64_t i = first; i < at; i++) y += lv->rows[i - lv->start];
    // where a test finds the message the chat was opened at
    ui_mark("opened at", 0, y, static_cast<float>(app->disp_w), lv->rows[at - lv->start]);
}
