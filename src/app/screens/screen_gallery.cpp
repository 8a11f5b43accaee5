#include "screen_gallery.h"

#include "app.h"
#include "app_media.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <string>
#include <cstring>

void ui_gallery_draw(quorvane_app *app) {
    if (!app) return;
    const app_media &m = app->media;
    const float s = app->scale, W = static_cast<float>(app->disp_w), H = static_cast<float>(app->disp_h);
    const float L = static_cast<float>(al_get_font_line_height(app->font));
    const float bar = 16 * s + 40 * s + 8 * s;
    if (ui_button(app->font, "Back", &app->mouse, 0, 16 * s, 16 * s, 90 * s, 40 * s)) {
        app->mouse.clicked = 0;
        return ui_gallery_escape(app);
    }
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    n_gui_text_box_begin(122 * s, W - 16 * s);
    ui_label_fit(app->font, t[0], t[1], t[2], m.view_open && m.view_file.name[0] ? m.view_file.name : "Picture", 122 * s,
                 16 * s + (40 * s - L) / 2, W - 138 * s);
    n_gui_text_box_end();
    al_draw_line(0, bar, W, bar, ui_al_col(UI_COL_BORDER), 1);
    // the status line: what is loading, or why it could not
    const char *said = app_notice_text(app);
    const float status_h = said[0] ? L + 12 : 0;
    if (said[0]) {
        const int slot = app->status_kind == QV_ST_ERROR ? UI_COL_DANGER : UI_COL_MUTED;
        const uint8_t *c = ui_col(slot);
        ui_pill(app->font, c[0], c[1], c[2], 1, said, W / 2, bar + 6);
        ui_mark((std::string("notice: ") + said).c_str(), 0, bar, W, status_h);  // what a test reads of it
    }
    const float top = bar + 8 * s + status_h, bx = 16 * s, bw = W - 32 * s, bh = H - top - 16 * s;
    if (bw <= 0 || bh <= 0) return;
    // the full picture once it came, the inline one meanwhile
    ALLEGRO_BITMAP *bmp = m.view_open ? quorvane_app_cached_image(app, &m.view_msg, m.view_key) : nullptr;
    if (!bmp) {
        ui_label(app->font, mu[0], mu[1], mu[2], 1, m.view_open ? "Loading image…" : "No picture is open.", W / 2, top + bh / 2 - L / 2);
        return;
    }
    // as large as the room allows, never past the picture's own size twice over
    const float w = static_cast<float>(al_get_bitmap_width(bmp)), h = static_cast<float>(al_get_bitmap_height(bmp));
    const float k = std::min({bw / w, bh / h, 2.0f});
    const float dw = w * k, dh = h * k;
    ui_draw_bitmap_rounded(bmp, 0, 0, w, h, bx + (bw - dw) / 2, top + (bh - dh) / 2, dw, dh, 0);
    // "picture" once the full one is shown; the inline one stands in meanwhile
    ui_mark(quorvane_app_cached_is_poster(app, &m.view_msg, m.view_key) ? "picture-inline" : "picture", bx + (bw - dw) / 2,
            top + (bh - dh) / 2, dw, dh);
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
        const bool found = quorvane_worker_msg_at(app->worker, app->conv_id, i, &msg) == 0 && msg.type == 4 &&
                           quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(msg.text),
                                                    static_cast<size_t>(std::min<uint64_t>(msg.text_len, QV_MS_TEXT_MAX)), &f) == 0 &&
                           image_ext(f.mime);
        if (found) {
            const app_media_id id = app_media_msg_id(msg.author, msg.msg_id);
            quorvane_app_open_image(app, &f, &id, app->conv_id, 0);
        }
        quorvane_cleanse(&f, sizeof f);
        quorvane_cleanse(&msg, sizeof msg);
        if (found) break;
    }
    return 1;
}
