#include "screen_gallery.h"

#include "app.h"
#include "app_media.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "screen_modal.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <string>
#include <cstring>

namespace {

constexpr int NOTICE_LINES = 16;  // a status line's 255 bytes at the narrowest window

// Where the viewer's parts lie for the display: padding p, the buttons'
// row (Close at the right, Save and Delete left of it), the caption's line.
struct gallery_geom {
    float s, L, W, H, p;
    float bw, bh, by;                  // each button's width and height, the row's top
    float close_x, save_x, delete_x;
    float caption_y;
};

gallery_geom geom(const quorvane_app *app) {
    gallery_geom g{};
    g.s = app->scale;
    g.L = ui_line_h(app->font);
    g.W = static_cast<float>(app->disp_w);
    g.H = static_cast<float>(app->disp_h);
    g.p = 16 * g.s;
    const float gap = 8 * g.s;
    g.bw = 100 * g.s;
    // three buttons and their two gaps within the padding, narrower when they would not fit
    if (3 * g.bw + 2 * gap > g.W - 2 * g.p) g.bw = std::max(0.0f, (g.W - 2 * g.p - 16 * g.s) / 3);
    g.bh = 42 * g.s;
    g.by = g.p - 6 * g.s;
    g.close_x = g.W - g.p - g.bw;
    g.save_x = g.close_x - gap - g.bw;
    g.delete_x = g.save_x - gap - g.bw;
    g.caption_y = g.by + g.bh + g.p;
    return g;
}

bool pressed(quorvane_app *app, const char *label, int style, float x, const gallery_geom &g) {
    if (!ui_button_fit(app->font, label, &app->mouse, style, x, g.by, g.bw, g.bh)) return false;
    app->mouse.clicked = 0;
    app->redraw = 1;
    return true;
}

// The viewed message as the store holds it now: 1 there, 0 deleted for
// everyone meanwhile, -1 not to be read. With MAY_DELETE, whether the worker
// lets this account delete it (its author, or an administrator where one may).
int viewed(quorvane_app *app, bool *may_delete) {
    const app_media &m = app->media;
    *may_delete = false;
    if (!app->worker) return -1;
    quorvane_ms_msgrec msg{};
    int state = -1;
    if (quorvane_worker_msg_by(app->worker, m.view_conv, m.view_author, m.view_counter, &msg) == 0) {
        state = msg.type == QV_MSG_DELETE ? 0 : 1;
        *may_delete = state == 1 && quorvane_worker_can_delete(app->worker, m.view_conv, &msg) == 1;
    }
    quorvane_cleanse(&msg, sizeof msg);
    return state;
}

// The second press of Delete: the message goes for everyone, the viewer with it.
void delete_viewed(quorvane_app *app) {
    app_media &m = app->media;
    m.view_confirm = 0;
    const int rc = quorvane_worker_delete_message(app->worker, m.view_conv, m.view_author, m.view_sender, m.view_counter);
    if (rc == QV_WORKER_NOT_YOURS) return set_status(app, QV_ST_ERROR, "Only its author can delete a message here.");
    if (rc != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    ui_gallery_escape(app);
}

// The status line (a save's "Saved to …", a failure) as pills under the
// caption, wrapped to the width; its height.
float notice(quorvane_app *app, const gallery_geom &g, float y) {
    const char *said = app_notice_text(app);
    if (!said[0]) return 0;
    char lines[NOTICE_LINES][QV_MODAL_LINE_MAX + 1];
    const int n = modal_wrap(app->font, said, g.W - 2 * g.p - 20, lines, NOTICE_LINES);
    const int slot = app->status_kind == QV_ST_ERROR     ? UI_COL_DANGER
                     : app->status_kind == QV_ST_SUCCESS ? UI_COL_SUCCESS
                     : app->status_kind == QV_ST_WARNING ? UI_COL_WARNING
                                                         : UI_COL_MUTED;
    const uint8_t *c = ui_col(slot);
    n_gui_text_box_begin(g.p, g.W - g.p);
    for (int i = 0; i < n; i++) ui_pill(app->font, c[0], c[1], c[2], 1, lines[i], g.W / 2, y + 3 + static_cast<float>(i) * (g.L + 8));
    n_gui_text_box_end();
    const float h = static_cast<float>(n) * (g.L + 8);
    ui_mark((std::string("notice: ") + said).c_str(), g.p, y, g.W - 2 * g.p, h);  // what a test reads of it
    return h;
}

}  // namespace

void ui_gallery_enter(quorvane_app *app, int) {
    // a confirmation belongs to one visit: coming back asks it again
    if (app) app->media.view_confirm = 0;
}

void ui_gallery_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    app_media &m = app->media;
    const gallery_geom g = geom(app);
    if (pressed(app, "Close", 0, g.close_x, g)) return ui_gallery_escape(app);
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    if (!m.view_open) {
        ui_label(app->font, mu[0], mu[1], mu[2], 1, "No picture is open.", g.W / 2, g.H / 2 - g.L / 2);
        return;
    }
    // a picture whose message was deleted for everyone meanwhile (by its
    // author, an administrator or another device of ours) shows no more, as
    // in the chat it goes back to
    bool may_delete = false;
    if (viewed(app, &may_delete) == 0) return ui_gallery_escape(app);
    if (pressed(app, "Save", 0, g.save_x, g)) start_download(app, &m.view_file, 0);
    const bool confirm = m.view_confirm != 0;
    if (may_delete && pressed(app, confirm ? "Confirm?" : "Delete", UI_BUTTON_DANGER, g.delete_x, g)) {
        if (!confirm) m.view_confirm = 1;
        else return delete_viewed(app);
    }
    // the name the picture is saved under: a sender's control characters named no file
    char name[QV_MSG_FILE_NAME_MAX + 1];
    quorvane_safe_basename(m.view_file.name, name, sizeof name);
    n_gui_text_box_begin(g.p, g.W - g.p);
    ui_label_fit(app->font, t[0], t[1], t[2], name[0] ? name : "Picture", g.p, g.caption_y, g.W - 2 * g.p);
    n_gui_text_box_end();
    float top = g.caption_y + g.L + g.p;
    // a running save's outcome: the picture gives it the room
    ALLEGRO_BITMAP *bmp = quorvane_app_cached_image(app, &m.view_msg, m.view_key);
    if (bmp) top += notice(app, g, top);
    const float ax = g.p, aw = g.W - 2 * g.p, ah = g.H - g.p - top;
    if (aw <= 0 || ah <= 0) return;
    if (!bmp) {
        const char *said = app_notice_text(app);
        const char *wait = said[0] && app->status_kind == QV_ST_ERROR ? said : "Loading…";
        n_gui_text_box_begin(ax, ax + aw);
        const float wx = ax + std::max(0.0f, (aw - _text_w(app->font, wait)) / 2);
        ui_label_fit(app->font, mu[0], mu[1], mu[2], wait, wx, top + ah / 2 - g.L / 2, aw);
        n_gui_text_box_end();
        return;
    }
    // as large as the area allows, centred in it
    const float w = static_cast<float>(al_get_bitmap_width(bmp)), h = static_cast<float>(al_get_bitmap_height(bmp));
    const float k = std::min(aw / w, ah / h);
    const float dw = w * k, dh = h * k, dx = ax + (aw - dw) / 2, dy = top + (ah - dh) / 2;
    ui_draw_bitmap_rounded(bmp, 0, 0, w, h, dx, dy, dw, dh, 10 * g.s);
    // "picture" once the full one is shown; the inline one stands in meanwhile
    ui_mark(quorvane_app_cached_is_poster(app, &m.view_msg, m.view_key) ? "picture-inline" : "picture", dx, dy, dw, dh);
}

void ui_gallery_tick(quorvane_app *app) {
    if (!app || !app->worker || !app->media.view_open) return;
    const uint32_t rev = quorvane_worker_conv_revision(app->worker, app->media.view_conv);
    if (rev == app->media.view_revision) return;
    app->media.view_revision = rev;
    app->redraw = 1;  // the frame reads the message again
}

void ui_gallery_escape(quorvane_app *app) {
    if (!app) return;
    quorvane_app_viewer_close(app);
    app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER;
    app->redraw = 1;
}

// The scripted run's "gallery": the newest picture of the open chat in the
// viewer. Taken (1) whether there was one or not; 0 only while no
// conversation is open.
int ui_gallery_goto(quorvane_app *app, const char *word) {
    (void)word;
    if (!app || !app->worker || !app->conv_open) return 0;
    const uint64_t n = quorvane_worker_msg_count(app->worker, app->conv_id);
    for (uint64_t i = n; i-- > 0;) {
        quorvane_ms_msgrec msg{};
        quorvane_file_meta f{};
        const bool found = quorvane_worker_msg_at(app->worker, app->conv_id, i, &msg) == 0 && msg.type == QV_MSG_FILE &&
                           quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(msg.text),
                                                    static_cast<size_t>(std::min<uint64_t>(msg.text_len, QV_MS_TEXT_MAX)), &f) == 0 &&
                           image_ext(f.mime);
        if (found) quorvane_app_open_image(app, &f, &msg, 0);
        quorvane_cleanse(&f, sizeof f);
        quorvane_cleanse(&msg, sizeof msg);
        if (found) break;
    }
    return 1;
}
