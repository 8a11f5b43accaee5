// The chat view's frame: Back, the header (title, verification badge, the
// header buttons), the notice lines under it, the message list between the
// header and the composer with the pointer withheld from it under floating
// overlays, the empty state, the toast, the jump-to-newest button, the
// composer row and the two confirmation dialogs, in that order each frame.
#include "app.h"
#include "ui_chat.h"

#include "client_caps.h"
#include <allegro5/allegro_primitives.h>
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_emoji.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <cstring>
#include <memory>

namespace {

struct frame_geom {
    float s, L, x0, W, right;
    float first_line, list_top, list_bot;
};

float text_w(quorvane_app *app, const char *t) { return _text_w(app->font, t); }

// Returns 1 when a header button changed the screen: the frame ends there.
int header(quorvane_app *app, const frame_geom &g, bool group, const char *title) {
    const float s = g.s, L = g.L;
    float title_x = g.x0;
    char badge[48] = "";
    int badge_slot = UI_COL_WARNING;
    if (group) {
        const int own_role = app->worker ? quorvane_worker_conv_self_role(app->worker, app->conv_id) : -1;
        const char *label =
            quorvane_cap_allowed(4, static_cast<int8_t>(own_role), static_cast<int8_t>(app->self_role)) ? "Manage" : "Members";
        const float w = text_w(app, label) + 24 * s;
        if (ui_button(app->font, label, &app->mouse, 0, g.right - w, 10 * s, w, 40 * s)) {
            app->mouse.clicked = 0;
            quorvane_app_open_groupinfo(app);
            return 1;
        }
    } else {
        // from the right: "Safety number", "Delete", the retention; "Safety"
        // when the three do not fit beside Back, then all three shrunk alike,
        // their labels cut to them
        ui_retention &vanish = app->chat.vanish;
        const bool known = ui_retention_poll(app, &vanish, app->conv_id) != 0;
        char retention[32];
        ui_retention_vanish_label(&vanish, retention, sizeof retention);
        const char *safety = "Safety number", *del = "Delete";
        const float avail = g.W - 80 * s - 8 * s;
        // as wide as its widest usual label, so that it keeps its place as the value changes
        float ws = text_w(app, safety) + 24 * s, wd = text_w(app, del) + 24 * s, wv = text_w(app, "Vanish: 30d") + 24 * s;
        if (ws + wd + wv + 16 * s > avail) {
            safety = "Safety";
            ws = text_w(app, safety) + 24 * s;
        }
        if (ws + wd + wv + 16 * s > avail) {
            const float k = std::max(0.0f, (avail - 16 * s) / (ws + wd + wv));
            ws *= k;
            wd *= k;
            wv *= k;
        }
        const float xs = g.right - ws, xd = xs - 8 * s - wd, xv = xd - 8 * s - wv;
        if (ui_button_fit(app->font, safety, &app->mouse, 0, xs, 10 * s, ws, 40 * s)) {
            app->mouse.clicked = 0;
            app->screen = QV_SCR_VERIFY;
            app->redraw = 1;
            return 1;
        }
        ui_mark(del, xd, 10 * s, wd, 40 * s);
        if (ui_button_fit(app->font, del, &app->mouse, UI_BUTTON_DANGER, xd, 10 * s, wd, 40 * s)) {
            app->mouse.clicked = 0;
            app->chat.del_conv_open = 1;
        }
        // a click while the value is unknown sets nothing: the cycle needs it
        if (ui_button_fit(app->font, retention, &app->mouse, known && vanish.days ? 1 : 0, xv, 10 * s, wv, 40 * s)) {
            app->mouse.clicked = 0;
            if (known) (void)ui_retention_set(app, &vanish, app->conv_id, ui_retention_next(vanish.days));
        }
        if (app->worker && quorvane_worker_get_verified(app->worker, app->conv_id) == 1) {
            std::snprintf(badge, sizeof badge, "✓ verified");
            badge_slot = UI_COL_SUCCESS;
        } else if (app->worker && quorvane_worker_identity_changed(app->worker, app->conv_id) == 1) {
            std::snprintf(badge, sizeof badge, "identity CHANGED — check");
        } else {
            std::snprintf(badge, sizeof badge, "unverified");
        }
    }
    // the group's photo or the peer's picture, once loaded, before the title
    if (ALLEGRO_BITMAP *picture = app->worker ? quorvane_app_peer_avatar(app, app->conv_id) : nullptr) {
        ui_draw_avatar(picture, g.x0, 54 * s, 4 * s + L);
        title_x = g.x0 + 4 * s + L + 6 * s;
    }
    const float badge_w = badge[0] ? text_w(app, badge) + 12 * s + L : 0;
    const float avail = std::max(0.0f, g.right - badge_w - title_x);
    const uint8_t *t = ui_col(UI_COL_TEXT);
    // a code in a group's name draws as its emoji, as in the messages
    const ui_emoji_renderer renderer = ui_emoji_kit_renderer(app->emoji_r);
    const float tw = ui_emoji_line_elide(app->font, t[0], t[1], t[2], title, chat_emoji(app), title_x, 56 * s, avail, &renderer);
    ui_mark(title, title_x, 56 * s, tw, L);  // what a test outside the program reads
    if (!group && app->worker) {
        // the peer's name in a direct chat's header opens their profile
        if (ui_hit(app->mouse.x, app->mouse.y, title_x, 56 * s, tw, L)) {
            if (!app->mouse.cursor) app->mouse.cursor = 1;
            uint8_t user[16];
            for (size_t i = 0; app->mouse.clicked && i < 2; i++)
                if (quorvane_worker_conv_member_at(app->worker, app->conv_id, i, user, nullptr, nullptr, nullptr) == 0 &&
                    std::memcmp(user, app->self_id, 16) != 0) {
                    app->mouse.clicked = 0;
                    quorvane_app_open_profile(app, user, app->conv_id);
                    return 1;
                }
        }
    }
    if (badge[0]) {
        const float bx = title_x + tw + 12 * s;
        const uint8_t *c = ui_col(badge_slot);
        ui_icon(4, c[0], c[1], c[2], bx, 56 * s, L, L);
        ui_label(app->font, c[0], c[1], c[2], 0, badge, bx + L, 56 * s);
        ui_mark(badge, bx, 56 * s, L + text_w(app, badge), L);  // what a test outside the program reads
    }
    al_draw_line(g.x0, 56 * s + L + 8 * s, g.right, 56 * s + L + 8 * s, ui_al_col(UI_COL_BORDER), 1);
    return 0;
}

// The notice lines under the header: the connection's state first, in the
// warning colour, then the status line in the colour of its kind.
struct notice_lines {
    char conn[CHAT_NOTICE_LINES][QV_MODAL_LINE_MAX + 1];
    char said[CHAT_NOTICE_LINES][QV_MODAL_LINE_MAX + 1];
    int n_conn, n_said;
};

void notices(quorvane_app *app, const frame_geom &g, const notice_lines &nl) {
    const float pitch = 8 + g.L;
    auto pills = [&](const char (*lines)[QV_MODAL_LINE_MAX + 1], int n, int slot, float top) {
        if (!n) return;
        const uint8_t *c = ui_col(slot);
        for (int i = 0; i < n; i++) ui_pill(app->font, c[0], c[1], c[2], 1, lines[i], g.x0 + g.W / 2, top + 3 + i * pitch);
        // where a test reads what the chat said: each notice's first line, named
        const std::string said = std::string("notice: ") + lines[0];
        ui_mark(said.c_str(), g.x0, top, g.W, n * pitch);
    };
    pills(nl.conn, nl.n_conn, UI_COL_WARNING, g.first_line);
    const int slot = app->status_kind == QV_ST_ERROR     ? UI_COL_DANGER
                     : app->status_kind == QV_ST_SUCCESS ? UI_COL_SUCCESS
                     : app->status_kind == QV_ST_WARNING ? UI_COL_WARNING
                                                         : UI_COL_MUTED;
    pills(nl.said, nl.n_said, slot, g.first_line + nl.n_conn * pitch);
}

// A confirmation dialog over the dimmed window; 1 Delete (clicked, or Enter
// taken since the last frame), 0 Cancel, -1 none.
int dialog(quorvane_app *app, const frame_geom &g, const ui_mouse &saved, const char *title, const char *text) {
    const float s = g.s;
    al_draw_filled_rectangle(0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h), al_map_rgba(0, 0, 0, 150));
    // the panel grows with its wrapped lines: a narrow window shows them whole
    const float w = std::min(g.W, 320 * s), inner = w - 32 * s;
    const float title_h = ui_wrapped_height(app->font, title, inner), text_h = ui_wrapped_height(app->font, text, inner);
    const float h = title_h + text_h + 88 * s;
    const float x = (app->disp_w - w) / 2, y = std::max(0.0f, 16 * s + (app->disp_h - 16 * s - h) / 2);
    ui_panel(x, y, w, h);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    n_gui_text_box_begin(x + 16 * s, x + 16 * s + inner);
    ui_wrapped_draw(app->font, t[0], t[1], t[2], title, x + 16 * s, y + 16 * s, inner);
    ui_wrapped_draw(app->font, m[0], m[1], m[2], text, x + 16 * s, y + 16 * s + title_h, inner);
    n_gui_text_box_end();
    ui_mouse mouse = saved;
    const float bw = (w - 48 * s) / 2, by = y + h - 16 * s - 40 * s;
    ui_mark("Cancel", x + 16 * s, by, bw, 40 * s);
    ui_mark("Delete", x + 16 * s + bw + 16 * s, by, bw, 40 * s);  // drawn after the header's, found before it
    if (ui_button(app->font, "Cancel", &mouse, 0, x + 16 * s, by, bw, 40 * s)) return 0;
    const bool enter = app->chat.del_confirm != 0;
    app->chat.del_confirm = 0;
    if (ui_button(app->font, "Delete", &mouse, UI_BUTTON_DANGER, x + 16 * s + bw + 16 * s, by, bw, 40 * s) || enter) return 1;
    app->mouse.cursor = std::max(app->mouse.cursor, mouse.cursor);
    return -1;
}

}  // namespace

int chat_notice_split(ALLEGRO_FONT *font, const char *text, float width, char lines[][QV_MODAL_LINE_MAX + 1], int max) {
    if (!text || !*text || !lines || max <= 0) return 0;
    return modal_wrap(font, text, width, lines, max);
}

void ui_chat_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    frame_geom g{};
    g.s = app->scale;
    g.L = ui_line_h(app->font);
    g.x0 = 16 * g.s;
    g.W = app->disp_w - 32 * g.s;
    g.right = g.x0 + g.W;
    g.first_line = 56 * g.s + g.L + 16 * g.s;

    const bool dialog_open = app->chat.del_msg_open || app->chat.del_conv_open;
    const ui_mouse saved = app->mouse;
    if (dialog_open) app->mouse.clicked = app->mouse.right_clicked = 0;

    chat_held_return(app);
    chat_swipe_frame(app);
    char title[65] = "";
    if (!app->worker || quorvane_worker_conv_display(app->worker, app->conv_id, title, sizeof title) != 0 || !title[0])
        quorvane_copy_cstr(title, sizeof title, app->conv_title[0] ? app->conv_title : "Conversation");
    const bool group = chat_is_group(app);

    if (ui_button(app->font, "< Back", &app->mouse, 0, 16 * g.s, 10 * g.s, 80 * g.s, 40 * g.s)) {
        app->mouse.clicked = 0;
        if (!dialog_open) {
            app->conv_open = 0;
            app->screen = QV_SCR_ROSTER;
            app->redraw = 1;
            return;
        }
    }
    if (header(app, g, group, title)) return;

    // while the link is down the user is told so, before anything is sent,
    // whatever else the chat has to say
    notice_lines nl;
    nl.n_conn = chat_notice_split(app->font, quorvane_app_conn_notice(app), g.W - 24, nl.conn, CHAT_NOTICE_LINES);
    nl.n_said = chat_notice_split(app->font, app_notice_text(app), g.W - 24, nl.said, CHAT_NOTICE_LINES);
    const int lines = nl.n_conn + nl.n_said;
    g.list_top = lines ? g.first_line + lines * (8 + g.L) - 2 + 6 * g.s : g.first_line;
    if (nl.n_conn) (void)app_conn_notice_click(app, g.x0, g.first_line - 3, g.W, nl.n_conn * (8 + g.L));

    chat_composer_geom cg{};
    chat_composer_geometry(app, &cg);
    g.list_bot = app->disp_h - 16 * g.s - cg.h - cg.extra - 16 * g.s;
    app->chat.chat_band_top = g.list_top;
    app->chat.chat_band_bot = g.list_bot;

    const float M = 0.66f * g.W;
    chat_list_view lv{};
    chat_list_layout(app, M - 20, g.L, &lv);

    // the pointer is withheld from the rows under what floats above them;
    // a selection being dragged still follows it
    const ui_mouse before = app->mouse;
    chat_selection &sel = app->chat.sel;
    const bool let_go = !app->mouse.held && sel.released && (sel.dragging || sel.press_pending);
    sel.ptr_x = let_go ? sel.release_x : app->mouse.x;
    sel.ptr_y = let_go ? sel.release_y : app->mouse.y;
    chat_sel_edge_scroll(app, g.list_top, g.list_bot);
    sel.start_shown = sel.end_shown = 0;
    quorvane_overlays_clear(&sel.text_areas);
    if (quorvane_overlays_hit(&app->chat.overlays, app->mouse.x, app->mouse.y) || app->chat.bar.open) {
        app->mouse.x = app->mouse.y = -100000;
        app->mouse.clicked = app->mouse.right_clicked = 0;
    } else if (app->mouse.y < g.list_top || app->mouse.y > g.list_bot) {
        app->mouse.clicked = app->mouse.right_clicked = 0;
    }
    // what the rows were given: only a click they were given can they take
    const int given_click = app->mouse.clicked, given_right = app->mouse.right_clicked;
    quorvane_overlays_clear(&app->chat.overlays);
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_TRANSFORM);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    ui_clip(0, g.list_top, static_cast<float>(app->disp_w), g.list_bot - g.list_top);
    // The rows' text in one batch, drawn font by font after the bubbles
    // under it (see ui_text_batch_begin): bubbles never overlap, so one
    // drawn before the text of the row above hides none of it.
    ui_text_batch_begin();
    chat_tables_frame_begin(app);
    chat_draw_rows(app, &lv, g.list_top, g.list_bot, g.L, group);
    ui_text_batch_end();
    quorvane_app_table_bars(app, g.list_top, g.list_bot);
    al_set_clipping_rectangle(cx, cy, cw, ch);
    al_restore_state(&st);
    chat_swipe_commit(app);
    const int took_click = given_click && !app->mouse.clicked;
    const int took_right = given_right && !app->mouse.right_clicked;
    app->mouse.x = before.x;
    app->mouse.y = before.y;
    app->mouse.clicked = took_click ? 0 : before.clicked;
    app->mouse.right_clicked = took_right ? 0 : before.right_clicked;
    action_bar_draw(app, g.x0, g.W, g.list_top, g.list_bot);
    chat_sel_overlay(app, g.x0, g.W, g.list_top, g.list_bot);

    if (lv.count == 0) {
        const uint8_t *m = ui_col(UI_COL_MUTED);
        ui_label(app->font, m[0], m[1], m[2], 0, "No messages yet — say hello.", g.x0, g.list_top + 16 * g.s);
    }
    app->chat.chat_menu = 0;

    const double now = n_gui_get_time();
    const double dur = app->chat.toast_dur > 0 ? app->chat.toast_dur : 1.5;
    if (app->chat.toast[0] && now - app->chat.toast_at < dur) {
        // over the foot of the list, clear of the composer drawn below it
        const uint8_t *t = ui_col(UI_COL_TEXT);
        const float ty = g.list_bot - g.L - 3 - 8 * g.s, tw = text_w(app, app->chat.toast);
        ui_mark("toast", g.x0 + g.W / 2 - tw / 2 - 10, ty - 3, tw + 20, g.L + 6);
        n_gui_text_box_begin(g.x0, g.right);
        ui_pill(app->font, t[0], t[1], t[2], 1, app->chat.toast, g.x0 + g.W / 2, ty);
        n_gui_text_box_end();
    }
    if (app->chat.chat_scroll > 4) {
        const float bx = g.right - 40 * g.s, by = g.list_bot - 40 * g.s - 4;
        quorvane_overlays_note(&app->chat.overlays, bx, by, 40 * g.s, 40 * g.s);
        if (ui_button(app->font, "↓", &app->mouse, 1, bx, by, 40 * g.s, 40 * g.s)) {
            app->mouse.clicked = 0;
            app->chat.chat_scroll = 0;
            app->redraw = 1;
        }
    }
    if (lines) notices(app, g, nl);
    chat_composer_draw(app, &cg, g.list_top);
    chat_picker_draw(app, &cg, g.list_top, &saved);

    if (app->chat.del_msg_open) {
        const int r = dialog(app, g, saved, "Delete this message?", "Removes it for everyone (best-effort).");
        if (r == 1 && app->worker &&
            quorvane_worker_delete_message(app->worker, app->chat.del_conv, app->chat.del_author, app->chat.del_sender,
                                           app->chat.del_msg_id) == QV_WORKER_NOT_YOURS)
            set_status(app, QV_ST_ERROR, "Only its author can delete a message here.");
        if (r >= 0) app->chat.del_msg_open = 0;
    } else if (app->chat.del_conv_open) {
        const int r = dialog(app, g, saved, "Delete this conversation?", "Clears it here only; the other person keeps theirs.");
        if (r >= 0) app->chat.del_conv_open = 0;
        if (r == 1) {
            if (app->worker) (void)quorvane_worker_forget_conv(app->worker, app->conv_id);
            app->conv_open = 0;
            app->screen = QV_SCR_ROSTER;
            app->redraw = 1;
        }
    }
}

int chat_dialog_key(quorvane_app *app, int key) {
    if (!app || (!app->chat.del_msg_open && !app->chat.del_conv_open)) return 0;
    // the dialog is all there is: Escape closes it alone, Enter is its
    // "Delete", and nothing reaches the composer or the list behind it
    if (key == ALLEGRO_KEY_ESCAPE) {
        app->chat.del_msg_open = app->chat.del_conv_open = 0;
    } else if (key == ALLEGRO_KEY_ENTER || key == ALLEGRO_KEY_PAD_ENTER) {
        app->chat.del_confirm = 1;
    }
    app->redraw = 1;
    return 1;
}

void ui_chat_escape(quorvane_app *app) {
    // the first overlay open closes; with none, back to the list
    if (chat_dialog_key(app, ALLEGRO_KEY_ESCAPE)) return;
    if (app->voice.recording) {
        quorvane_app_record_cancel(app);  // nothing is sent
    } else if (app->chat.chat_popup[0]) {
        app->chat.chat_popup[0] = 0;
    } else if (app->chat.chat_popup[1]) {
        app->chat.chat_popup[1] = 0;
    } else if (app->chat.chat_edit_mode || app->chat.chat_reply_mode) {
        app->chat.chat_edit_mode = app->chat.chat_reply_mode = 0;
        ui_composer_clear(&app->chat.composer);
    } else if (app->chat.chat_overlay) {
        app->chat.chat_overlay = 0;
    } else {
        app->conv_open = 0;
        app->screen = QV_SCR_ROSTER;
    }
}

int ui_chat_back(quorvane_app *app) {
    // the Back key closes an open dialog, then the picker
    if (chat_dialog_key(app, ALLEGRO_KEY_ESCAPE)) return 1;
    if (!app->chat.picker_open) return 0;
    app->chat.picker_open = 0;
    return 1;
}

int chat_close_popup(quorvane_app *app) {
    if (chat_dialog_key(app, ALLEGRO_KEY_ESCAPE)) return 1;
    if (chat_shortcode_close(app)) return 1;  // the code being typed stays
    // Escape closes what is open, the picker too, and only that: the chat
    // stays (the picker's next draw puts it away)
    if (app->screen == QV_SCR_CHAT && app->chat.picker_open) {
        app->chat.picker_open = 0;
    } else if (app->chat.chat_popup[0]) {
        app->chat.chat_popup[0] = 0;
    } else if (app->chat.chat_popup[1]) {
        app->chat.chat_popup[1] = 0;
    } else if (app->chat.chat_selecting) {
        app->chat.chat_selecting = 0;
    } else {
        return 0;
    }
    return 1;
}

void ui_chat_release(quorvane_app *app) {
    app->chat.chat_popup[0] = app->chat.chat_popup[1] = app->chat.chat_selecting = app->chat.chat_menu = app->chat.chat_overlay = 0;
    app->chat.chat_edit_mode = app->chat.chat_reply_mode = 0;
    app->chat.chat_scroll = app->chat.chat_scroll_max = 0;
    ui_composer_clear(&app->chat.composer);
    chat_release(app);
    quorvane_cleanse(&app->chat.resend, sizeof app->chat.resend);  // a file of this account's
    // the last session's conversation and draft are looked for again at the next sign-in
    quorvane_cleanse(app->chat.restore_text, sizeof app->chat.restore_text);
    app->chat.restore_state = 0;
    quorvane_cleanse(&app->refs, sizeof app->refs);  // the account's conversation names; the next one reads its own
}

void chat_signed_in(quorvane_app *app) {
    app->chat.restore_state = 0;  // the last session's conversation is looked for once per sign-in
    chat_recents_load(app);
}

void chat_shutdown(quorvane_app *app) {
    ui_composer_clear(&app->chat.composer);
    chat_release(app);
    chat_voice_release(app);  // the recorder and the sample go before audio does
}

int ui_chat_goto(quorvane_app *app, const char *word) {
    if (app->screen != QV_SCR_CHAT || !app->conv_open) return 0;
    // "delete-chat" asks whether to delete the conversation
    if (!std::strcmp(word, "delete-chat")) {
        app->chat.del_conv_open = 1;
        return 1;
    }
    // "react" reacts to the chat's last message, as its "React" would: it
    // waits until the conversation holds one
    if (!std::strcmp(word, "react")) {
        const uint64_t n = app->worker ? quorvane_worker_msg_count(app->worker, app->conv_id) : 0;
        auto m = std::make_unique<quorvane_ms_msgrec>();
        if (n == 0 || quorvane_worker_msg_at(app->worker, app->conv_id, n - 1, m.get()) != 0) return 0;
        msg_act_react_any(app, m.get());
        quorvane_cleanse(m.get(), sizeof *m);
        return 1;
    }
    // "emoji" and "stickers" open the picker, the second on its stickers
    app->chat.picker_open = 1;
    app->chat.picker.sticker_tab = !std::strcmp(word, "stickers");
    return 1;
}
