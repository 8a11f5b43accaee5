// Cards of files, pictures, link previews and stickers in the chat list. A
// card reads its body again each frame (nothing is kept but the picture
// cache), wipes the decoded record, which holds a blob key, when done, and
// asks for its picture through the media actions, which fetch at most one
// at a time and never a picture over 8 MiB on their own.
#include "app.h"
#include "ui_chat.h"
#include "ui_chat_media.h"

#include "ui_chat_links.h"

#include "client_emojicache.h"
#include "n_gui_text.h"
#include "n_url_safe.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t ATTACHMENT_KEY = 0;  // the one picture of a file or link message
constexpr size_t STICKER_CODE_MAX = 32;

size_t body_len(const quorvane_ms_msgrec *m) { return static_cast<size_t>(std::min<uint64_t>(m->text_len, QV_MS_TEXT_MAX)); }
const uint8_t *body(const quorvane_ms_msgrec *m) { return reinterpret_cast<const uint8_t *>(m->text); }

// A decoded record that holds a blob key: wiped however the card ends.
template <class T> struct wiped {
    T v{};
    ~wiped() { quorvane_cleanse(&v, sizeof v); }
};

app_media_id id_of(const quorvane_ms_msgrec *m) { return app_media_msg_id(m->author, m->msg_id); }

// The installed sticker of MSG, or null: a body of 1 to 32 bytes the
// sticker pack knows, with a renderer that holds its pictures.
const quorvane_emoji_entry *sticker_entry(quorvane_app *app, const quorvane_ms_msgrec *m) {
    const size_t n = body_len(m);
    if (m->type != QV_MSG_STICKER || n < 1 || n > STICKER_CODE_MAX || !app->sticker_cache || !app->sticker_r ||
        !app->sticker_r->atlas)
        return nullptr;
    char code[STICKER_CODE_MAX + 1];
    std::memcpy(code, m->text, n);
    code[n] = '\0';
    return quorvane_emoji_cache_lookup(app->sticker_cache, code);
}

struct colours {
    int fill, strong, muted;
};
colours colours_of(bool own) {
    return own ? colours{UI_COL_ACCENT, UI_COL_ON_ACCENT, UI_COL_ON_ACCENT_MUTED} : colours{UI_COL_PANEL, UI_COL_TEXT, UI_COL_MUTED};
}

void label(ALLEGRO_FONT *f, int slot, const char *text, float x, float y, float max_w) {
    const uint8_t *c = ui_col(slot);
    ui_label_fit(f, c[0], c[1], c[2], text, x, y, max_w);
}

// A card's meta line, as a text bubble has it: "12:30", and for our own
// "· Sent", "· Read", "· Sending…" or "· Failed".
struct meta_line {
    char text[96];
    float w;
};
meta_line meta_of(quorvane_app *app, const quorvane_ms_msgrec *m) {
    meta_line l{};
    chat_meta_line(app, m, chat_is_own(app, m), l.text, sizeof l.text);
    l.w = l.text[0] ? _text_w(app->font, l.text) : 0;
    return l;
}
// Right-aligned at RIGHT on the line at Y, in SLOT; where a test reads a
// card's state, WHAT then the line, over the card's box.
void draw_meta(quorvane_app *app, const meta_line &l, int slot, float right, float y, const char *what, float bx, float by,
               float bw, float bh) {
    if (!l.text[0]) return;
    const uint8_t *c = ui_col(slot);
    ui_label(app->font, c[0], c[1], c[2], 2, l.text, right, y);
    char mark[64];
    std::snprintf(mark, sizeof mark, "%.24s — %.32s", what, l.text);
    ui_mark(mark, bx, by, bw, bh);
}

// A click on the box this frame: taken, so nothing under it acts too.
bool clicked_in(quorvane_app *app, float x, float y, float w, float h) {
    if (!ui_hit(app->mouse.x, app->mouse.y, x, y, w, h)) return false;
    if (!app->mouse.cursor) app->mouse.cursor = 1;
    if (!app->mouse.clicked) return false;
    app->mouse.clicked = 0;
    return true;
}

// BMP scaled by min(1, box_h / h, box_w / w), centred in the box.
void draw_fitted(ALLEGRO_BITMAP *bmp, float bx, float by, float bw, float bh, float radius) {
    const float w = static_cast<float>(al_get_bitmap_width(bmp)), h = static_cast<float>(al_get_bitmap_height(bmp));
    const float k = std::min({1.0f, bh / h, bw / w});
    const float dw = w * k, dh = h * k;
    ui_draw_bitmap_rounded(bmp, 0, 0, w, h, bx + (bw - dw) / 2, by + (bh - dh) / 2, dw, dh, radius);
}

void play_mark(float cx, float cy, float s) {
    const float r = 18 * s;
    al_draw_filled_circle(cx, cy, r, al_map_rgba(0, 0, 0, 140));
    al_draw_filled_triangle(cx - 0.4f * r, cy - 0.55f * r, cx - 0.4f * r, cy + 0.55f * r, cx + 0.6f * r, cy, al_map_rgb(255, 255, 255));
}

// What a file card shows inline: the cached picture, after asking for it
// when there is none yet. Pictures come themselves (reduced to 512 px) up
// to 8 MiB; videos show their poster frame.
ALLEGRO_BITMAP *file_picture(quorvane_app *app, const quorvane_file_meta &f, const app_media_id &id, bool ask) {
    ALLEGRO_BITMAP *bmp = quorvane_app_cached_image(app, &id, ATTACHMENT_KEY);
    if (bmp || !ask) return bmp;
    if (quorvane_is_image_mime(f.mime))
        quorvane_app_auto_image(app, &f, &id, ATTACHMENT_KEY);
    else if (f.has_thumb && quorvane_is_video_mime(f.mime))
        quorvane_app_view_poster(app, &f, &id, ATTACHMENT_KEY);
    return nullptr;
}

// A card's box of the card width, own at the right: filled, its left edge
// and its colours given back.
float card_box(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, float y, float h, colours *c) {
    const bool own = chat_is_own(app, m);
    *c = colours_of(own);
    const float x = own ? g->right - g->M : g->x0;
    al_draw_filled_rounded_rectangle(x, y, x + g->M, y + h, ui_radius(), ui_radius(), ui_al_col(c->fill));
    return x;
}

void unreadable(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, float y, float h, const char *text) {
    colours c;
    const float x = card_box(app, g, m, y, h, &c);
    label(app->font, c.muted, text, x + 10, y + 10, g->M - 20);
}

void file_card(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, float y, float h) {
    wiped<quorvane_file_meta> f;
    if (quorvane_msg_file_decode(body(m), body_len(m), &f.v) != 0) return unreadable(app, g, m, y, h, "Attachment (unreadable)");
    colours c;
    const float s = g->s, L = g->L, M = g->M, x = card_box(app, g, m, y, h, &c);
    const app_media_id id = id_of(m);
    const bool image = quorvane_is_image_mime(f.v.mime) != 0, video = quorvane_is_video_mime(f.v.mime) != 0;
    // the name a download is saved under: a peer's control characters and
    // direction marks shown as boxes here would name no file the user gets
    char name[QV_MSG_FILE_NAME_MAX + 1];
    quorvane_safe_basename(f.v.name, name, sizeof name);
    // the meta line stands at the right of the name above a picture, else of the size
    const meta_line meta = meta_of(app, m);
    const float room = M - 20 - (meta.w > 0 ? meta.w + 8 * s : 0);
    ALLEGRO_BITMAP *bmp = file_picture(app, f.v, id, true);
    n_gui_text_box_begin(x + 10, x + M - 10);
    label(app->font, c.strong, name, x + 10, y + 10, bmp ? room : M - 20);
    draw_meta(app, meta, c.muted, x + M - 10, bmp ? y + 10 : y + 10 + L + 4, name, x, y, M, h);
    if (bmp) {
        const float bx = x + 10, by = y + 10 + L + 4, bw = M - 20, bh = 180 * s;
        draw_fitted(bmp, bx, by, bw, bh, 8 * s);
        if (video) play_mark(bx + bw / 2, by + bh / 2, s);
        ui_mark(name, bx, by, bw, bh);
        if (clicked_in(app, bx, by, bw, bh)) {
            if (video)
                quorvane_app_open_attachment(app, &f.v);
            else
                quorvane_app_open_image(app, &f.v, m, ATTACHMENT_KEY);
        }
    } else {
        char size[32], line[48];
        app_media_size_text(f.v.blob.size, size, sizeof size);
        std::snprintf(line, sizeof line, "%s%s", video ? "Video · " : "", size);
        label(app->font, c.muted, line, x + 10, y + 10 + L + 4, room);
        // viewable pictures are looked at first; other files are saved first
        const bool viewable = image && image_ext(f.v.mime);
        const char *first = viewable ? "View" : "Download", *second = viewable ? "Save" : "Open";
        float w1 = std::max(90 * s, _text_w(app->font, first) + 32 * s), w2 = std::max(90 * s, _text_w(app->font, second) + 32 * s);
        const float both = M - 20 - 6 * s;
        if (w1 + w2 > both) w1 = w2 = both / 2;
        const float by = y + h - 10 - 40 * s, x1 = x + M - 10 - w1, x2 = x1 - 6 * s - w2;
        n_gui_text_box_end();
        const bool one = ui_button(app->font, first, &app->mouse, 0, x1, by, w1, 40 * s) != 0;
        const bool two = !one && ui_button(app->font, second, &app->mouse, 0, x2, by, w2, 40 * s) != 0;
        if (one || two) app->mouse.clicked = 0;
        if (viewable) {
            if (one) quorvane_app_open_image(app, &f.v, m, ATTACHMENT_KEY);
            if (two) quorvane_app_download_file(app, &f.v);
        } else {
            if (one) quorvane_app_download_file(app, &f.v);
            if (two) quorvane_app_open_attachment(app, &f.v);
        }
        return;
    }
    n_gui_text_box_end();
}

void link_card(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, float y, float h) {
    wiped<quorvane_link_meta> k;
    if (quorvane_msg_link_decode(body(m), body_len(m), &k.v) != 0) return unreadable(app, g, m, y, h, "Link (unreadable)");
    colours c;
    const float s = g->s, L = g->L, M = g->M, x = card_box(app, g, m, y, h, &c);
    const float clip_top = std::max(y, g->band_top), clip_bot = std::min(y + h, g->band_bot);
    if (clip_bot <= clip_top) return;
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    ui_clip(x + 10, clip_top, M - 20, clip_bot - clip_top);
    float ty = y + 10;
    if (k.v.has_image) {
        const float bw = M - 20, bh = 150 * s;
        al_draw_filled_rounded_rectangle(x + 10, y + 10, x + 10 + bw, y + 10 + bh, 6 * s, 6 * s, ui_al_col(UI_COL_BORDER));
        const app_media_id id = id_of(m);
        if (ALLEGRO_BITMAP *bmp = quorvane_app_cached_image(app, &id, ATTACHMENT_KEY))
            draw_fitted(bmp, x + 10, y + 10, bw, bh, 6 * s);
        else
            quorvane_app_auto_image(app, &k.v.image, &id, ATTACHMENT_KEY);  // a small PNG: fetched like an inline picture
        ty += bh + 6 * s;
    }
    const meta_line meta = meta_of(app, m);
    n_gui_text_box_begin(x + 10, x + M - 10);
    label(app->font, c.strong, k.v.title[0] ? k.v.title : k.v.url, x + 10, ty, M - 20);
    label(app->font, c.muted, k.v.description, x + 10, ty + L, M - 20);
    label(app->font, c.muted, k.v.url, x + 10, ty + 2 * L, M - 20 - (meta.w > 0 ? meta.w + 8 * s : 0));
    draw_meta(app, meta, c.muted, x + M - 10, ty + 2 * L, k.v.title[0] ? k.v.title : k.v.url, x, y, M, h);
    n_gui_text_box_end();
    ui_text_barrier();
    al_set_clipping_rectangle(cx, cy, cw, ch);
    ui_mark(k.v.title[0] ? k.v.title : k.v.url, x, y, M, h);
    if (clicked_in(app, x, y, M, h)) quorvane_app_open_url(app, k.v.url);  // only a strict http(s) URL leaves the program
}

void sticker_card(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, const quorvane_emoji_entry *e,
                  float y) {
    const bool own = chat_is_own(app, m);
    const float side = 4 * g->L, x = own ? g->right - side : g->x0;
    ui_emoji_draw_entry(app->sticker_r, e, x, y, side);
    ui_mark(m->text, x, y, side, side);
    chat_media_line_under(app, m, e->name, x, y, side, side, g->L);
}

}  // namespace

void chat_media_line_under(quorvane_app *app, const quorvane_ms_msgrec *m, const char *what, float x, float y, float w, float card_h,
                           float L) {
    if (!app || !m || !m->time) return;
    // as under a bubble: our own says whether it went and was read
    const meta_line meta = meta_of(app, m);
    const float left = chat_is_own(app, m) ? x + w - meta.w : x;
    draw_meta(app, meta, UI_COL_MUTED, left + meta.w, y + card_h, what, std::min(left, x), y, std::max(w, meta.w), card_h + L);
}

chat_media_kind chat_media_kind_of(quorvane_app *app, const quorvane_ms_msgrec *m) {
    if (!app || !m) return CHAT_MEDIA_NONE;
    switch (m->type) {
    case QV_MSG_FILE: return CHAT_MEDIA_FILE;
    case QV_MSG_VOICE: return CHAT_MEDIA_VOICE;
    case QV_MSG_LINK: return CHAT_MEDIA_LINK;
    case QV_MSG_STICKER: return sticker_entry(app, m) ? CHAT_MEDIA_STICKER : CHAT_MEDIA_NONE;
    default: return CHAT_MEDIA_NONE;
    }
}

float chat_media_height(quorvane_app *app, const quorvane_ms_msgrec *m, float L, float time_line) {
    const float s = app->scale;
    switch (chat_media_kind_of(app, m)) {
    case CHAT_MEDIA_FILE: {
        const app_media_id id = id_of(m);
        wiped<quorvane_file_meta> f;
        const bool shown = quorvane_msg_file_decode(body(m), body_len(m), &f.v) == 0 &&
                           quorvane_file_shows_preview(f.v.mime, f.v.has_thumb) && quorvane_app_cached_image(app, &id, ATTACHMENT_KEY);
        return shown ? L + 24 + 180 * s : 2 * (L + 4) + 20 + 40 * s;
    }
    case CHAT_MEDIA_VOICE: return 20 + std::max(30 * s, L) + time_line;
    case CHAT_MEDIA_LINK: {
        wiped<quorvane_link_meta> k;
        const bool image = quorvane_msg_link_decode(body(m), body_len(m), &k.v) == 0 && k.v.has_image;
        return 3 * L + 20 + (image ? 156 * s : 0);
    }
    case CHAT_MEDIA_STICKER: return 4 * L + time_line;
    default: return -1;
    }
}

void chat_media_draw(quorvane_app *app, const chat_media_geom *g, const quorvane_ms_msgrec *m, float y, float h) {
    if (!app || !g || !m) return;
    if (y + h < g->band_top - g->L || y > g->band_bot + g->L) return;
    const bool own = chat_is_own(app, m);
    const float R = chat_reactions_h(app, m, g->L);
    const float bh = h - R;
    float x = own ? g->right - g->M : g->x0, w = g->M;
    switch (chat_media_kind_of(app, m)) {
    case CHAT_MEDIA_FILE: file_card(app, g, m, y, bh); break;
    case CHAT_MEDIA_LINK: link_card(app, g, m, y, bh); break;
    case CHAT_MEDIA_STICKER:
        w = 4 * g->L;
        x = own ? g->right - w : g->x0;
        sticker_card(app, g, m, sticker_entry(app, m), y);
        break;
    default: return;
    }
    bubble_affordances(app, m, own, g->x0, g->W, x, y, bh, w);
    draw_msg_reactions(app, m, x, w, y + bh + 2 * g->s, g->L);
}
