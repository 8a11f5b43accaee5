/*
 * Draws the contact screen for the open conversation each frame in immediate mode: its safety
 * number with a verified switch, its mute and notification modes, blocking, and, for a
 * conversation of two members, a secure-session reset. Every value is asked of the worker while
 * drawing, except the safety number, which app->verify caches per conversation ID and worker
 * revision. The page is one row of a scrolling list, sized by the content height measured on the
 * previous frame. A press acts at once through a worker call and zeroes mouse.clicked so nothing
 * else in that frame takes the same click.
 */
#include "screen_verify.h"

#include "app.h"
#include "n_gui_text.h"
#include "quorvane_text.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// This text is shown above the digits only while a safety number exists; k_no_number replaces both
// otherwise.
constexpr char k_compare[] =
    "Compare these digits with your contact, in person or over another channel you trust. If they match, mark the "
    "contact verified.";
constexpr char k_no_number[] =
    "No safety number yet — the peer's identity key isn't known. It appears once you start a chat with this contact by name.";

// The text is drawn wrapped to W in the colour of SLOT, within the toolkit's text box. The height
// it took is returned so callers can advance y by it.
float vf_para(quorvane_app *app, int slot, const char *text, float x, float y, float w) {
    const uint8_t *c = ui_col(slot);
    n_gui_text_box_begin(x, x + w);
    const float h = ui_wrapped_draw(app->font, c[0], c[1], c[2], text, x, y, w);
    n_gui_text_box_end();
    ui_mark(text, x, y, w, h);  // its first words, where a test outside the program reads what the screen says
    return h;
}

void vf_divider(float x, float y, float w) { al_draw_line(x, y, x + w, y, ui_al_col(UI_COL_BORDER), 1); }

// The number of the open conversation, computed again only when the
// conversation or its revision moved since the last frame.
void vf_refresh_number(quorvane_app *app) {
    verify_screen &v = app->verify;
    const uint32_t rev = quorvane_worker_conv_revision(app->worker, app->conv_id);
    // The number is recomputed only when the conversation ID (16 bytes) or the worker's revision
    // for it changed, or after ui_verify_enter cleared vf_known.
    if (v.vf_known && !std::memcmp(v.vf_conv, app->conv_id, 16) && v.vf_revision == rev) return;
    std::memcpy(v.vf_conv, app->conv_id, 16);
    v.vf_revision = rev;
    v.vf_known = 1;
    // A conversation of three or more members gets the group safety number; two or fewer get the
    // pairwise one.
    v.vf_group = quorvane_worker_conv_member_count(app->worker, app->conv_id) >= 3;
    v.vf_has_number = (v.vf_group ? quorvane_worker_group_safety_number(app->worker, app->conv_id, v.vf_number, sizeof v.vf_number)
                                   : quorvane_worker_safety_number(app->worker, app->conv_id, v.vf_number, sizeof v.vf_number)) == 0;
    // A failed call empties the number so no digits from another conversation are shown.
    if (!v.vf_has_number) v.vf_number[0] = '\0';
}

}  // namespace

void ui_verify_enter(quorvane_app *app, int) {
    // Entering forces a fresh number. The content height is reset, so the first frame sizes the
    // list by the visible height instead.
    app->verify.vf_known = 0;
    // a reset's "Done" belongs to the conversation it was made in
    if (std::memcmp(app->verify.vf_conv, app->conv_id, 16)) app->verify.vf_reset_at = 0;
    app->verify.vf_content_h = 0;
}

void ui_conv_mode_line(int which, int muted, int effective, int def_on, char *out, size_t cap) {
    // For example, which 1 with muted 1 gives "Notifications: none while muted  (default: on)".
    // Which 0 with effective 1 and def_on 0 gives "Mute: on  (default: off)".
    const char *now = which == 1 && muted ? "none while muted" : effective ? "on" : "off";
    std::snprintf(out, cap, "%s: %s  (default: %s)", which == 0 ? "Mute" : "Notifications", now, def_on ? "on" : "off");
}

float ui_conv_modes_draw(quorvane_app *app, float x, float y, float w, float bh) {
    // Without a worker nothing is drawn and Y comes back unchanged.
    if (!app || !app->worker) return y;
    const float m = app->scale, lh = ui_line_h(app->font);
    const int kind = quorvane_worker_conv_kind(app->worker, app->conv_id);
    // Muted is true only when the effective mute is exactly 1. It overrides the notifications
    // line.
    const int muted = quorvane_worker_conv_effective(app->worker, app->conv_id, 0) == 1;
    static const char *const names[2] = {"Mute", "Notifications"};
    static const char *const values[3] = {"Default", "On", "Off"};
    for (int which = 0; which < 2; which++) {
        // The mode's index matches values: 0 Default, 1 On, 2 Off. The button with that index is
        // drawn selected, and a press sends its own index.
        const int setting = quorvane_worker_conv_mode(app->worker, app->conv_id, which);
        // An unknown kind (negative) shows its default as off.
        const bool def_on = kind >= 0 && quorvane_worker_type_default(app->worker, which, kind) == 1;
        const int effective = quorvane_worker_conv_effective(app->worker, app->conv_id, which) == 1;
        char line[96];
        ui_conv_mode_line(which, muted, effective, def_on, line, sizeof line);
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, c[0], c[1], c[2], line, x, y, w);
        ui_mark(line, x, y, w, lh);  // what the worker reported, for a test outside the program
        y += lh + 4;
        // For example, with m = 1 and w = 400, bw = min(110, 388 / 3) = 110. The three buttons are
        // laid out with 6 * m gaps between them.
        const float bw = std::min(110 * m, (w - 12 * m) / 3);
        for (int v = 0; v < 3; v++) {
            char mark[40];
            std::snprintf(mark, sizeof mark, "%s %s", names[which], values[v]);
            const float bx = x + v * (bw + 6 * m);
            ui_mark(mark, bx, y, bw, bh);  // "Default" is on both rows: a test tells them apart
            if (ui_button(app->font, values[v], &app->mouse, setting == v, bx, y, bw, bh)) {
                app->mouse.clicked = 0;
                // The roster's unread state is refreshed only if the worker took the mode. The
                // redraw is asked for either way.
                if (quorvane_worker_set_conv_mode(app->worker, app->conv_id, which, v) == 0) app->roster.unread_refresh = 1;
                app->redraw = 1;
            }
        }
        y += bh + 6 * m;
    }
    y += vf_para(app, UI_COL_MUTED, "Muted: no count and no notification. These settings hold on this device only.", x, y, w);
    return y;
}

void ui_verify_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    // Without a worker or an open conversation, the screen switches straight to the roster and
    // draws nothing this frame.
    if (!app->worker || !app->conv_open) {
        app->screen = QV_SCR_ROSTER;
        return;
    }
    verify_screen &v = app->verify;
    const float m = app->scale, lh = ui_line_h(app->font);
    const float x = 16 * m, w = app->disp_w - 32 * m, H = static_cast<float>(app->disp_h);
    if (ui_button(app->font, "< Back", &app->mouse, 0, 16 * m, 10 * m, 80 * m, 40 * m)) {
        app->mouse.clicked = 0;
        ui_verify_escape(app);
        return;
    }
    char name[QV_CONV_TITLE_MAX + 1] = "";
    // The name falls back to the conversation's stored title when the worker has none, and to
    // "conversation" when both are empty.
    if (quorvane_worker_conv_display(app->worker, app->conv_id, name, sizeof name) != 0 || !name[0])
        quorvane_copy_cstr(name, sizeof name, app->conv_title);
    char title[QV_CONV_TITLE_MAX + 32];
    std::snprintf(title, sizeof title, "Contact — %s", name[0] ? name : "conversation");
    float tx, ty, tw;
    const float top = ui_hdr_title(app->font, title, &tx, &ty, &tw, x, w, 10 * m, lh, 40 * m, 80 * m, 0, m, 16 * m);
    if (ty == 10 * m) ty += (40 * m - lh) / 2;  // on the bar: beside Back, centred
    const uint8_t *t = ui_col(UI_COL_TEXT);
    ui_label_elide(app->font_bold ? app->font_bold : app->font, t[0], t[1], t[2], title, tx, ty, tw);
    vf_divider(x, top - 8 * m, w);

    vf_refresh_number(app);
    ui_list *list = &app->cur_list;
    // The page is a single row. Its height is the content measured last frame, so the list can
    // scroll it; until then it is the visible height.
    ui_list_begin(list, top, H, list->scroll);
    float y0 = top;
    (void)ui_list_row(list, &y0, v.vf_content_h > 0 ? v.vf_content_h : H - top);
    // a click outside the band is no click on what scrolled under the header
    const int clicked = app->mouse.clicked;
    const bool outside = app->mouse.y < top || app->mouse.y >= H;
    if (outside) app->mouse.clicked = 0;
    float y = y0;
    if (v.vf_has_number) {
        y += vf_para(app, UI_COL_MUTED, k_compare, x, y, w) + 16 * m;
        // The digits are measured at the panel's inner width, so the panel can be sized before
        // they are drawn inside its 16 * m padding.
        const float nh = ui_wrapped_height(app->font, v.vf_number, w - 32 * m);
        ui_panel(x, y, w, 32 * m + nh);
        vf_para(app, UI_COL_TEXT, v.vf_number, x + 16 * m, y + 16 * m, w - 32 * m);
        // the digits in two halves (a mark keeps 63 bytes), where a test
        // outside the program reads what the screen showed
        char half[2][48];
        // The first mark takes the number's first 35 bytes. The second takes up to 35 bytes from
        // byte 36 on, and is empty when the number has 36 bytes or fewer. With the 10-byte prefix,
        // each mark fits in 48 bytes.
        std::snprintf(half[0], sizeof half[0], "digits 1: %.35s", v.vf_number);
        std::snprintf(half[1], sizeof half[1], "digits 2: %.35s", std::strlen(v.vf_number) > 36 ? v.vf_number + 36 : "");
        for (int i = 0; i < 2; i++) ui_mark(half[i], x, y, w, 32 * m + nh);
        y += 32 * m + nh + 16 * m;
        // Only an answer of exactly 1 counts as verified; anything else shows the warning and
        // "Mark verified".
        if (quorvane_worker_get_verified(app->worker, app->conv_id) == 1) {
            const uint8_t *c = ui_col(UI_COL_SUCCESS);
            ui_label(app->font, c[0], c[1], c[2], 0, "✓ Verified", x, y);
            y += lh + 16 * m;
            if (ui_button(app->font, "Mark unverified", &app->mouse, 0, x, y, 200 * m, 42 * m)) {
                app->mouse.clicked = 0;
                (void)quorvane_worker_set_verified(app->worker, app->conv_id, 0);
                app->redraw = 1;
            }
        } else {
            y += vf_para(app, UI_COL_WARNING, "Not verified — this contact could be impersonated.", x, y, w) + 8 * m;
            if (ui_button(app->font, "Mark verified", &app->mouse, 1, x, y, 200 * m, 42 * m)) {
                app->mouse.clicked = 0;
                (void)quorvane_worker_set_verified(app->worker, app->conv_id, 1);
                app->redraw = 1;
            }
        }
        y += 42 * m;
    } else {
        y += vf_para(app, UI_COL_MUTED, k_no_number, x, y, w);
    }
    y += 16 * m;
    vf_divider(x, y, w);
    y += 16 * m;
    y = ui_conv_modes_draw(app, x, y, w, 42 * m) + 16 * m;

    // Only an answer of exactly 1 counts as blocked. The button then unblocks, and otherwise it is
    // drawn in the danger style.
    const bool blocked = quorvane_worker_get_blocked(app->worker, app->conv_id) == 1;
    if (ui_button(app->font, blocked ? "Unblock" : "Block", &app->mouse, blocked ? 1 : UI_BUTTON_DANGER, x, y, 200 * m, 42 * m)) {
        app->mouse.clicked = 0;
        (void)quorvane_worker_set_blocked(app->worker, app->conv_id, blocked ? 0 : 1);
        app->roster.unread_refresh = 1;
        app->redraw = 1;
    }
    y += 42 * m + 8 * m;
    y += vf_para(app, UI_COL_MUTED, blocked ? "Blocked: their messages are dropped." : "Block to stop receiving their messages.", x, y, w);

    // The reset is offered only for a conversation of exactly two members.
    if (quorvane_worker_conv_member_count(app->worker, app->conv_id) == 2) {
        y += 16 * m;
        vf_divider(x, y, w);
        y += 16 * m;
        if (ui_button(app->font, "Reset secure session", &app->mouse, 0, x, y, 260 * m, 42 * m)) {
            app->mouse.clicked = 0;
            // The time is recorded only when the worker accepted the reset. "Done" then shows
            // until QV_RESET_DONE_SHOWN has passed.
            if (quorvane_worker_dm_reset(app->worker, app->conv_id) == 0) v.vf_reset_at = app->now;
            app->redraw = 1;
        }
        y += 42 * m + 8 * m;
        const bool done = v.vf_reset_at > 0 && app->now - v.vf_reset_at < QV_RESET_DONE_SHOWN;
        y += done ? vf_para(app, UI_COL_SUCCESS, "Done: this device is opening new sessions with this contact's devices.", x, y, w)
                  : vf_para(app, UI_COL_MUTED,
                         "If messages stop getting through, this opens new encrypted sessions with this contact's devices. "
                         "Nothing is deleted.",
                         x, y, w);
    }
    // The height runs from the row's top to the last paragraph, plus 32 * m. It sizes the row on
    // the next frame.
    v.vf_content_h = y - y0 + 32 * m;
    app->cur_list_max = ui_list_end(list);
    if (outside) app->mouse.clicked = clicked;  // given back to what lies outside the band
}

void ui_verify_escape(quorvane_app *app) {
    // Back goes to the chat when a conversation is still open and to the roster otherwise.
    app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER;
}
