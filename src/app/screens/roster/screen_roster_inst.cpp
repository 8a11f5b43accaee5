// The conversation list's instance bar and instance view: see screen_roster.h.
#include "screen_roster.h"

#include "app.h"
#include "client_caps.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_composer.h"
#include "ui_convrow.h"
#include "ui_palette.h"
#include "ui_qr.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bounds the copied records, the loaded pictures and the muted ids alike; the static_asserts below
// tie the header's arrays to this count.
constexpr int INST_SLOTS = 32;  // instances the bar keeps
// The hover codes are negative so they can never equal an instance index, which runs from 0 up to
// INST_SLOTS - 1.
constexpr int HOVER_NONE = -2, HOVER_HOME = -1, HOVER_JOIN = -3;
// For example, an item first hovered at now = 10.0 gets its tooltip on the first frame where now
// is past 10.25; until then ui_instbar_draw keeps asking for redraws.
constexpr double TIP_DELAY = 0.25;  // seconds an item is hovered before its tooltip shows
// The tooltip's text length, leaving the last byte of inst_tip for the terminator.
constexpr size_t TIP_MAX = sizeof(roster_screen::inst_tip) - 1;
constexpr uint8_t INST_MEMBERS_INVITE = 0x01;  // flags bit 0: only admins and moderators invite
constexpr uint8_t INST_OPEN = 0x02;            // flags bit 1: everyone belongs; nobody leaves
constexpr unsigned INST_CAP_MANAGE = 1;
// roster_inst_badges must be able to count every entry the program's unread table can hold.
static_assert(QV_UNREAD_MAX <= static_cast<int>(ROSTER_UNREAD_MAX));
static_assert(sizeof(roster_screen::inst_icons) / sizeof(ALLEGRO_BITMAP *) == INST_SLOTS);
static_assert(sizeof(roster_screen::inst_muted) / 16 == INST_SLOTS);

// Destroys each loaded picture and nulls its slot, so a null slot later means "draw the initials";
// clearing inst_icons_valid makes load_icons load them all again on its next call.
void free_icons(quorvane_app *app) {
    for (ALLEGRO_BITMAP *&b : app->roster.inst_icons)
        if (b) al_destroy_bitmap(b), b = nullptr;
    app->roster.inst_icons_valid = 0;
}

// A linear scan over the first inst_muted_count ids with an exact 16-byte match.
bool muted(const quorvane_app *app, const uint8_t id[16]) {
    for (int i = 0; i < app->roster.inst_muted_count; i++)
        if (!std::memcmp(app->roster.inst_muted[i], id, 16)) return true;
    return false;
}

// Callers size the buffer as account_dir plus 16 bytes, which leaves room for the "/instmute"
// suffix.
void mute_path(const quorvane_app *app, char *out, size_t cap) { std::snprintf(out, cap, "%s/instmute", app->account_dir); }

// The muted list belongs to the account: read once its directory is known.
void load_mutes(quorvane_app *app) {
    // ui_instbar_sync calls this on every sync, so the flag makes the file read once per account;
    // ui_instbar_reset clears it so the next account reads its own file.
    if (app->roster.inst_muted_loaded || !app->account_dir[0]) return;
    char path[sizeof app->account_dir + 16];
    mute_path(app, path, sizeof path);
    // roster_mute_load is given INST_SLOTS as its capacity, and the count it returns is stored.
    app->roster.inst_muted_count = static_cast<int32_t>(roster_mute_load(path, app->roster.inst_muted, INST_SLOTS));
    app->roster.inst_muted_loaded = 1;
}

// INDEX must name a copied record; the only caller passes inst_hover, which is 0 or more only for
// an instance square hovered this frame.
void toggle_mute(quorvane_app *app, int index) {
    const uint8_t *id = app->roster.inst_recs[index].instance_id;
    int at = -1;
    // The scan has no early exit, so when the id appears more than once the last match is the one
    // removed.
    for (int i = 0; i < app->roster.inst_muted_count; i++)
        if (!std::memcmp(app->roster.inst_muted[i], id, 16)) at = i;
    if (at >= 0) {
        // Shifts the entries after the match down by one, keeping their order; for example, with
        // count 3 and the match at 0, two ids (32 bytes) move.
        std::memmove(app->roster.inst_muted[at], app->roster.inst_muted[at + 1], static_cast<size_t>(app->roster.inst_muted_count - at - 1) * 16);
        app->roster.inst_muted_count--;
    } else if (app->roster.inst_muted_count < INST_SLOTS) {
        std::memcpy(app->roster.inst_muted[app->roster.inst_muted_count++], id, 16);
    }
    // With no account directory known yet, the change lives only in memory.
    if (!app->account_dir[0]) return;
    char path[sizeof app->account_dir + 16];
    mute_path(app, path, sizeof path);
    // The whole list is rewritten after every toggle; a failed save is logged and the in-memory
    // list is kept.
    if (roster_mute_save(path, app->roster.inst_muted, static_cast<size_t>(app->roster.inst_muted_count)) != 0)
        n_log(LOG_ERR, "roster: the muted instances could not be saved");
}

// Pictures load again only when ui_instbar_sync marked them stale after copying records, or when
// the worker's avatar epoch moved.
void load_icons(quorvane_app *app) {
    const uint32_t epoch = quorvane_worker_avatar_epoch(app->worker);
    if (app->roster.inst_icons_valid && epoch == app->roster.inst_avatar_epoch) return;
    // Freeing first means the slot of any instance with no usable picture ends up null.
    free_icons(app);
    app->roster.inst_avatar_epoch = epoch;
    app->roster.inst_icons_valid = 1;
    for (int i = 0; i < app->roster.inst_count; i++) {
        char path[600];
        // An instance with no avatar, or whose path the worker cannot give, keeps a null slot and
        // shows initials.
        if (!app->roster.inst_recs[i].has_avatar || quorvane_worker_avatar_path(app->worker, app->roster.inst_recs[i].instance_id, path, sizeof path) != 0)
            continue;
        app->roster.inst_icons[i] = al_load_bitmap(path);  // a file that fails leaves the initials
    }
}

// One square of the bar; true when it was clicked (not by a drag's end).
bool icon(quorvane_app *app, float x, float y, float size, const char *label, bool selected, int item) {
    // Hover is checked before any drawing and even when the box cannot be drawn, so the tooltip
    // and right-click still find the item.
    const bool hovered = ui_hit(app->mouse.x, app->mouse.y, x, y, size, size);
    if (hovered) {
        app->roster.inst_hover = item;
        // The cursor is set only while it is still 0, so a value set earlier in the frame is kept.
        if (app->mouse.cursor == 0) app->mouse.cursor = 1;
    }
    if (ui_box_ok(x, y, size, size)) {
        // A selected square gets a smaller corner radius than the nearly round unselected one;
        // with size 40, 10 against about 18.2.
        const float r = selected ? 0.25f * size : size / 2.2f;
        const int fill = selected ? UI_COL_ACCENT : hovered ? UI_COL_SECONDARY_HOVER : UI_COL_SECONDARY;
        al_draw_filled_rounded_rectangle(x, y, x + size, y + size, r, r, ui_al_col(fill));
        if (label) {
            const uint8_t *c = ui_col(selected ? UI_COL_ON_ACCENT : UI_COL_TEXT);
            ui_label(app->font, c[0], c[1], c[2], 1, label, x + size / 2, y + (size - ui_line_h(app->font)) / 2);
        }
    }
    // A click counts only when the pointer is over this square.
    if (!hovered || !app->mouse.clicked) return false;
    // the end of a drag that merely passed over the bar picks nothing
    if (app->click_dragged) {
        // Clearing both flags consumes the click, so no widget drawn later takes it either.
        app->click_dragged = app->mouse.clicked = 0;
        return false;
    }
    return true;
}

// The unread mark at an icon's lower right corner.
void badge(quorvane_app *app, float x, float y, uint64_t count, bool mention, bool dot) {
    // The badge's centre sits 5.4 x scale inside the lower right corner of the 40 x scale square;
    // with scale 1 and x = 0, cx is 34.6.
    const float s = app->scale, cx = x + 40 * s - 5.4f * s, cy = y + 40 * s - 5.4f * s;
    const ALLEGRO_COLOR col = ui_al_col(mention ? UI_COL_BADGE : UI_COL_ACCENT), ring = ui_al_col(UI_COL_WINDOW);
    if (count) {
        char text[8];
        // The 64-bit total is clamped to what the row formatter takes.
        ui_convrow_unread_text(static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)), text);
        // The half-width is at least 9 x scale, so a one-digit count makes a circle and longer
        // text a pill.
        const float hw = std::max(9 * s, _text_w(app->font, text) / 2 + 4 * s), hh = 9 * s;
        // A window-coloured shape 2 x scale larger is drawn first, leaving a ring that separates
        // the badge from the icon below it.
        al_draw_filled_rounded_rectangle(cx - hw - 2 * s, cy - hh - 2 * s, cx + hw + 2 * s, cy + hh + 2 * s, hh + 2 * s, hh + 2 * s, ring);
        al_draw_filled_rounded_rectangle(cx - hw, cy - hh, cx + hw, cy + hh, hh, hh, col);
        const uint8_t *c = ui_col(UI_COL_ON_ACCENT);
        ui_label(app->font, c[0], c[1], c[2], 1, text, cx, cy - ui_line_h(app->font) / 2);
    } else if (dot) {
        al_draw_filled_circle(cx, cy, 5.4f * s + 2 * s, ring);
        al_draw_filled_circle(cx, cy, 5.4f * s, col);
    }
}

void tip_text(quorvane_app *app, int item) {
    if (item == HOVER_HOME) std::snprintf(app->roster.inst_tip, sizeof app->roster.inst_tip, "Home");
    else if (item == HOVER_JOIN) std::snprintf(app->roster.inst_tip, sizeof app->roster.inst_tip, "Join an instance…");
    else {
        const bool m = muted(app, app->roster.inst_recs[item].instance_id);
        char text[QV_INSTDIR_NAME_MAX + 40];
        // The name and the muted note are joined in a local buffer, then copied with a bound of
        // TIP_MAX + 1 so a long name is cut to fit inst_tip.
        std::snprintf(text, sizeof text, "%s%s", app->roster.inst_recs[item].name, m ? " (muted — right-click)" : "");
        quorvane_copy_cstr(app->roster.inst_tip, TIP_MAX + 1, text);
    }
}

// A channel is hidden when its category is folded (only categories below 32 have a bit) or when
// the worker's hidden check does not return 0.
bool channel_shown(quorvane_app *app, const quorvane_instdir_entry &e, const roster_plan_row &r) {
    if (r.category != ROSTER_NO_CATEGORY && r.category < 32 && (app->roster.roster_collapsed >> r.category & 1u)) return false;
    return quorvane_worker_conv_hidden(app->worker, e.conversation_id[r.channel]) == 0;
}

// A button of the flowing row under the instance's list, in ui_button's
// STYLE; true when clicked.
bool flow_button(quorvane_app *app, const char *label, int style, float lx, float lw, float *x, float *y) {
    const float m = app->scale;
    // The width is the label plus 28 x scale of padding, capped at the list's width.
    const float w = std::min(_text_w(app->font, label) + 28 * m, lw);
    if (*x > lx && *x + w > lx + lw) {
        *x = lx;
        *y += 48 * m;
    }
    const float bx = *x, by = *y;
    *x += w + 8 * m;
    // A button that would pass the display's bottom is not drawn and reports no click.
    if (by + 40 * m > static_cast<float>(app->disp_h)) return false;
    return ui_button(app->font, label, &app->mouse, style, bx, by, w, 40 * m) == 1;
}

// The leave question's "Confirm", by a click or by Enter.
void leave_now(quorvane_app *app, const quorvane_instdir_entry &e) {
    // The question closes only when the worker accepted the request; on failure it stays open.
    // leave_pending makes the list's poll wait for the answer.
    if (app->worker && quorvane_worker_instance_leave(app->worker, e.instance_id) == 0) {
        app->roster.leave_confirm = 0;
        app->roster.leave_pending = 1;
    }
}

}  // namespace

/* ---- the bar ---- */

void ui_instbar_sync(quorvane_app *app) {
    if (!app || !app->worker) return;
    // Mutes are tried on every sync because the account directory may be known only after the
    // first frames.
    load_mutes(app);
    const uint32_t epoch = quorvane_worker_instances_epoch(app->worker);
    // After the first copy, a new copy is made only when the worker's instances epoch moved.
    if (app->roster.inst_copied && epoch == app->roster.inst_epoch) return;
    // Instances past the 32 slots are never copied.
    const size_t n = std::min<size_t>(INST_SLOTS, quorvane_worker_instance_count(app->worker));
    // the slots are made with the first instance: an account in none pays nothing
    if (!app->roster.inst_recs && n) app->roster.inst_recs = static_cast<quorvane_instdir_entry *>(std::calloc(INST_SLOTS, sizeof(quorvane_instdir_entry)));
    // When the allocation fails, nothing is marked copied, so the next call tries again.
    if (!app->roster.inst_recs && n) return;
    app->roster.inst_epoch = epoch;
    app->roster.inst_copied = 1;
    int count = 0;
    // Copying stops at the first index the worker refuses, so inst_count can be smaller than n.
    while (static_cast<size_t>(count) < n && quorvane_worker_instance_at(app->worker, static_cast<size_t>(count), &app->roster.inst_recs[count]) == 0)
        count++;
    app->roster.inst_count = count;
    // The selection is found again by id; for example, if the selected instance was at index 2 and
    // the one at 0 was left, it is now at 1. When it is gone, the view falls back to Home and its
    // folds and leave question are cleared.
    if (app->roster.cur_instance >= 0) {
        int found = -1;
        for (int i = 0; i < count && found < 0; i++)
            if (!std::memcmp(app->roster.inst_recs[i].instance_id, app->roster.inst_sel_id, 16)) found = i;
        if (found != app->roster.cur_instance) {
            app->roster.cur_instance = found;
            if (found < 0) app->roster.roster_collapsed = 0, app->roster.leave_confirm = 0;
        }
    }
    // Record indexes may have shifted, so the pictures and the selected instance's rows are
    // rebuilt.
    app->roster.inst_icons_valid = 0;
    app->roster.inst_plan_valid = 0;
    app->redraw = 1;
}

float ui_instbar_width(const quorvane_app *app) { return app && app->roster.inst_count > 0 ? 52 * app->scale : 0; }

const quorvane_instdir_entry *ui_instbar_sel(const quorvane_app *app) {
    // The bounds check means a cur_instance beyond the copied count gives Home (null) rather than
    // a stale record.
    return app && app->roster.cur_instance >= 0 && app->roster.cur_instance < app->roster.inst_count ? &app->roster.inst_recs[app->roster.cur_instance] : nullptr;
}

void ui_instbar_select(quorvane_app *app, int index) {
    // Selecting what is already selected does nothing, so clicking the current icon keeps its
    // folds and scroll.
    if (!app || index < -1 || index >= app->roster.inst_count || index == app->roster.cur_instance) return;
    app->roster.cur_instance = index;
    // The id kept here is what ui_instbar_sync uses to find the selection after a reload; Home
    // clears it.
    if (index >= 0) std::memcpy(app->roster.inst_sel_id, app->roster.inst_recs[index].instance_id, 16);
    else std::memset(app->roster.inst_sel_id, 0, 16);
    app->roster.roster_collapsed = 0;
    app->roster.leave_confirm = 0;
    app->cur_list.scroll = 0;
    app->roster.inst_plan_valid = 0;
    app->redraw = 1;
}

int ui_instbar_plan_get(quorvane_app *app, const roster_plan_row **rows) {
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    if (!e) return 0;
    if (!app->roster.inst_plan_valid) {
        // The rows are built once and reused until ui_instbar_select or ui_instbar_sync clears
        // inst_plan_valid; roster_plan writes at most ROSTER_PLAN_MAX of them.
        app->roster.inst_plan_count = static_cast<int32_t>(roster_plan(e, app->roster.inst_plan, ROSTER_PLAN_MAX));
        app->roster.inst_plan_valid = 1;
    }
    // ROWS may be null when only the count is wanted.
    if (rows) *rows = app->roster.inst_plan;
    return app->roster.inst_plan_count;
}

// The bar counts every entry of the program's unread table.
static_assert(ROSTER_UNREAD_MAX >= QV_UNREAD_MAX);

void ui_instbar_draw(quorvane_app *app, float x, float y_top, float y_bottom) {
    if (!app || app->roster.inst_count <= 0 || !app->font) return;
    const float s = app->scale, size = 40 * s, ix = x + 6 * s;
    load_icons(app);
    // Entry 0 of these arrays is Home and entry i + 1 is instance i, matching the badge calls
    // below.
    uint64_t totals[INST_SLOTS + 1];
    uint8_t mention[INST_SLOTS + 1], dot[INST_SLOTS + 1];
    // unread_count is clamped to the table's size, and below at 0, before it is handed on.
    const int un = std::min(app->roster.unread_count, QV_UNREAD_MAX);
    roster_inst_badges(app->roster.inst_recs, static_cast<size_t>(app->roster.inst_count), app->roster.unread, static_cast<size_t>(std::max(un, 0)), app->roster.inst_muted,
                       static_cast<size_t>(app->roster.inst_muted_count), totals, mention, dot);
    // The previous item is kept to tell whether the pointer moved to another item, which restarts
    // the tooltip's wait.
    const int hovered_before = app->roster.inst_hover;
    // Cleared every frame; icon() sets it again for whichever square is under the pointer.
    app->roster.inst_hover = HOVER_NONE;
    int clicked = HOVER_NONE;

    float y = y_top + 4 * s;
    if (icon(app, ix, y, size, "@", app->roster.cur_instance < 0, HOVER_HOME)) clicked = HOVER_HOME;
    badge(app, ix, y, totals[0], mention[0], dot[0]);
    // A separator under Home at 52 x scale, with the instances starting at 60 x scale.
    if (ui_box_ok(ix, y_top + 52 * s, size, 1)) al_draw_line(ix, y_top + 52 * s + 0.5f, ix + size, y_top + 52 * s + 0.5f, ui_al_col(UI_COL_BORDER), 1);
    y = y_top + 60 * s;
    // Squares stop once the next one would pass y_bottom; after the loop y holds the spot for the
    // "+" square.
    for (int i = 0; i < app->roster.inst_count && y + size <= y_bottom; i++, y += 48 * s) {
        const quorvane_instdir_entry &e = app->roster.inst_recs[i];
        const bool sel = i == app->roster.cur_instance;
        char initials[12] = "";
        if (!app->roster.inst_icons[i]) quorvane_instbar_initials(e.name, initials, sizeof initials);
        if (icon(app, ix, y, size, app->roster.inst_icons[i] ? nullptr : initials, sel, i)) clicked = i;
        ui_mark(e.name, ix, y, size, size);
        if (ALLEGRO_BITMAP *b = app->roster.inst_icons[i]) {
            const float r = sel ? 0.25f * size : size / 2.2f;
            ui_draw_bitmap_rounded(b, 0, 0, static_cast<float>(al_get_bitmap_width(b)), static_cast<float>(al_get_bitmap_height(b)), ix, y,
                                   size, size, r);
            // A picture covers the fill, so the selected one gets an accent outline instead.
            if (sel) al_draw_rounded_rectangle(ix - 2, y - 2, ix + size + 2, y + size + 2, 10 * s, 10 * s, ui_al_col(UI_COL_ACCENT), 2);
        }
        // A muted instance is dimmed with a translucent dark square over its icon.
        if (muted(app, e.instance_id))
            al_draw_filled_rounded_rectangle(ix, y, ix + size, y + size, size / 2.2f, size / 2.2f, al_map_rgba(0, 0, 0, 110));
        badge(app, ix, y, totals[i + 1], mention[i + 1], dot[i + 1]);
    }
    if (y + size <= y_bottom && icon(app, ix, y, size, "+", false, HOVER_JOIN)) clicked = HOVER_JOIN;

    // Clicks are acted on after every square is drawn, then consumed.
    if (clicked != HOVER_NONE) {
        app->mouse.clicked = 0;
        app->redraw = 1;
        if (clicked == HOVER_JOIN) {
            app->screen = QV_SCR_JOININST;
            set_status(app, QV_ST_PROGRESS, "");
        } else {
            ui_instbar_select(app, clicked);
        }
    }
    // A right-click mutes or unmutes only over an instance, never over Home or "+".
    if (app->mouse.right_clicked && app->roster.inst_hover >= 0) {
        app->mouse.right_clicked = 0;
        toggle_mute(app, app->roster.inst_hover);
        app->redraw = 1;
    }
    // the tooltip waits for the pointer to rest on one item
    if (app->roster.inst_hover != hovered_before) app->roster.inst_hover_since = app->now;
    if (app->roster.inst_hover == HOVER_NONE) return;
    // The hovered item's top is worked out again from its code; with scale 1, instance 2 sits at
    // y_top + 156.
    const float item_y = app->roster.inst_hover == HOVER_HOME ? y_top + 4 * s
                         : app->roster.inst_hover == HOVER_JOIN ? y
                                                        : y_top + 60 * s + static_cast<float>(app->roster.inst_hover) * 48 * s;
    // Only the position and text are stored here; ui_instbar_draw_tip draws them later, above
    // everything.
    if (app->now - app->roster.inst_hover_since > TIP_DELAY) {
        tip_text(app, app->roster.inst_hover);
        app->roster.inst_tip_x = x + 52 * s + 4 * s;
        app->roster.inst_tip_y = item_y + (size - ui_line_h(app->font)) / 2;
        app->roster.inst_tip_show = 1;
    } else {
        app->redraw = 1;  // drawn again until the tooltip is due
    }
}

// The show flag is cleared at once, so the tooltip appears only on frames where ui_instbar_draw
// set it again.
void ui_instbar_draw_tip(quorvane_app *app) {
    if (!app || !app->roster.inst_tip_show || !app->font) return;
    app->roster.inst_tip_show = 0;
    const float lh = ui_line_h(app->font), tw = _text_w(app->font, app->roster.inst_tip);
    float tx = app->roster.inst_tip_x;
    const float ty = app->roster.inst_tip_y, right = static_cast<float>(app->disp_w) - 16;
    // A tooltip that would run past the right margin is shifted left; with disp_w 800, tw 200 and
    // tx 600, right is 784 and tx becomes 568.
    if (tx + tw + 16 > right) tx = right - tw - 16;
    if (!ui_box_ok(tx, ty - 4, tw + 16, lh + 8)) return;
    al_draw_filled_rounded_rectangle(tx, ty - 4, tx + tw + 16, ty + lh + 4, 6, 6, ui_al_col(UI_COL_PANEL));
    al_draw_rounded_rectangle(tx, ty - 4, tx + tw + 16, ty + lh + 4, 6, 6, ui_al_col(UI_COL_BORDER), 1);
    const uint8_t *c = ui_col(UI_COL_TEXT);
    ui_label(app->font, c[0], c[1], c[2], 0, app->roster.inst_tip, tx + 8, ty);
}

void ui_instbar_reset(quorvane_app *app) {
    if (!app) return;
    // The home view's copy goes too, since it was filtered with these instance records.
    ui_roster_home_reset(app);
    free_icons(app);
    std::free(app->roster.inst_recs);
    app->roster.inst_recs = nullptr;
    app->roster.inst_count = app->roster.inst_copied = 0;
    app->roster.inst_epoch = 0;
    app->roster.cur_instance = -1;
    std::memset(app->roster.inst_sel_id, 0, sizeof app->roster.inst_sel_id);
    app->roster.inst_plan_count = app->roster.inst_plan_valid = 0;
    // Clearing the loaded flag makes the next account read its own muted file.
    app->roster.inst_muted_count = app->roster.inst_muted_loaded = 0;
    app->roster.inst_hover = HOVER_NONE;
    app->roster.inst_tip_show = 0;
    app->roster.roster_collapsed = 0;
    app->roster.leave_confirm = 0;
}

/* ---- the instance view ---- */

void ui_roster_inst_view(quorvane_app *app, float lx, float lw, float row_h) {
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    if (!e || !app->worker) return;
    const float m = app->scale, lh = ui_line_h(app->font);
    ui_list *list = &app->cur_list;
    const roster_plan_row *rows = nullptr;
    const int n = ui_instbar_plan_get(app, &rows);
    int shown = 0;
    // The loop stops once a row's click has left the screen (a conversation opened), so nothing
    // more is drawn or clicked this frame.
    for (int i = 0; i < n && app->screen == QV_SCR_ROSTER; i++) {
        const roster_plan_row &r = rows[i];
        float y = 0;
        if (r.header) {
            const bool folded = r.category < 32 && (app->roster.roster_collapsed >> r.category & 1u);
            // A header whose row is not drawn is skipped, but its category still governs the
            // channels below it.
            if (!ui_list_row(list, &y, lh + 8)) continue;
            char label[QV_INSTDIR_CATEGORY_NAME_MAX + 8];
            // The arrow shows the fold state; the name is taken only for a category below
            // QV_INSTDIR_CATEGORIES_MAX, and is empty otherwise.
            std::snprintf(label, sizeof label, "%s %s", folded ? "▸" : "▾", r.category < QV_INSTDIR_CATEGORIES_MAX ? e->category_name[r.category] : "");
            const uint8_t *c = ui_col(UI_COL_MUTED);
            ui_label_elide(app->font, c[0], c[1], c[2], label, lx, y + 4, lw);
            if (r.category < QV_INSTDIR_CATEGORIES_MAX) ui_mark(e->category_name[r.category], lx, y, lw, lh + 8);
            // The hit must also fall inside the list's visible band, so a header scrolled out of
            // view takes no click.
            if (ui_hit(app->mouse.x, app->mouse.y, lx, y, lw, lh + 8) && app->mouse.y >= list->top && app->mouse.y < list->bottom) {
                if (app->mouse.cursor == 0) app->mouse.cursor = 1;
                if (app->mouse.clicked && r.category < 32) {
                    // The plan is not rebuilt here: folded channels are filtered by channel_shown
                    // on the next frame.
                    app->roster.roster_collapsed ^= 1u << r.category;
                    app->mouse.clicked = 0;
                    app->redraw = 1;
                }
            }
            continue;
        }
        if (!channel_shown(app, *e, r)) continue;
        // Every visible channel is counted even when its row is off screen, so the empty message
        // depends on content, not on scrolling.
        shown++;
        if (!ui_list_row(list, &y, row_h)) continue;
        ui_roster_conv_row(app, e->conversation_id[r.channel], lx, y, lw, row_h);
    }
    if (app->screen != QV_SCR_ROSTER) return;
    float y = 0;
    if (!shown && ui_list_row(list, &y, 32 * m + lh)) {
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, c[0], c[1], c[2], "No joined channels here yet.", lx, y + 16 * m, lw);
    }
    if (ui_list_row(list, &y, 72 * m) && ui_button(app->font, "Browse channels…", &app->mouse, 0, lx, y + 16 * m, 200 * m, 40 * m) == 1) {
        app->mouse.clicked = 0;
        quorvane_app_open_channels(app);
    }
}

void ui_roster_inst_actions(quorvane_app *app, float lx, float lw, float top) {
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    if (!e || app->screen != QV_SCR_ROSTER) return;
    const float m = app->scale;
    // Invite shows for an instance role of 1 or 2, a server role of 1, or an instance whose
    // members-invite bit is clear.
    const int8_t role = static_cast<int8_t>(e->role), server_role = static_cast<int8_t>(app->self_role);
    float x = lx, y = top;
    if ((role == 1 || role == 2 || server_role == 1 || !(e->byte60 & INST_MEMBERS_INVITE)) && flow_button(app, "Invite…", 0, lx, lw, &x, &y)) {
        app->mouse.clicked = 0;
        // A request is sent only while no invite is under way; state 1 shows "Creating an
        // invite…", and state 2 is what shows the dialog.
        if (app->roster.invite_state == 0 && app->worker && quorvane_worker_invite_create(app->worker, e->instance_id, 0, 0) == 0) app->roster.invite_state = 1;
    }
    // The return ends this frame's buttons once the screen has switched to management, with
    // manage_reload set before it.
    if (quorvane_inst_cap_allowed(INST_CAP_MANAGE, role, server_role) == 1 && flow_button(app, "Manage…", 0, lx, lw, &x, &y)) {
        app->mouse.clicked = 0;
        app->roster.manage_reload = 1;
        set_status(app, QV_ST_PROGRESS, "");
        app->screen = QV_SCR_INSTMANAGE;
        return;
    }
    // Open instances get no leave button at all.
    if (!(e->byte60 & INST_OPEN)) {
        // Leaving takes two clicks: the first sets leave_confirm, then "Confirm" and "Cancel" take
        // the button's place.
        if (!app->roster.leave_confirm) {
            if (flow_button(app, "Leave instance…", UI_BUTTON_DANGER, lx, lw, &x, &y)) {
                app->mouse.clicked = 0;
                app->roster.leave_confirm = 1;
            }
        } else {
            if (flow_button(app, "Confirm", UI_BUTTON_DANGER, lx, lw, &x, &y)) {
                app->mouse.clicked = 0;
                leave_now(app, *e);
            }
            if (flow_button(app, "Cancel", 0, lx, lw, &x, &y)) {
                app->mouse.clicked = 0;
                app->roster.leave_confirm = 0;
            }
        }
    }
    if (app->roster.invite_state == 1) {
        const uint8_t *c = ui_col(UI_COL_MUTED);
        // The progress note is drawn at a fixed offset below the first row of buttons.
        ui_label_fit(app->font, c[0], c[1], c[2], "Creating an invite…", lx, top + 16 * m + 40 * m, lw);
    }
}

int roster_dialog_key(quorvane_app *app, const ALLEGRO_EVENT *ev) {
    // Keys are taken only while the leave question is open and the invite dialog is not showing.
    if (!app || !ev || !app->roster.leave_confirm || app->roster.invite_state == 2) return 0;
    const int key = ev->keyboard.keycode;
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    // Returning 0 leaves the key to the list when no instance is selected or the selected one is
    // open.
    if (!e || (e->byte60 & INST_OPEN)) return 0;
    // the question is asked alone: Escape withdraws it (not the list, which
    // signs out), Enter is its "Confirm" rather than the name field's start
    if (key == ALLEGRO_KEY_ESCAPE) {
        app->roster.leave_confirm = 0;
    } else if (key == ALLEGRO_KEY_ENTER || key == ALLEGRO_KEY_PAD_ENTER) {
        leave_now(app, *e);
    } else {
        return 0;
    }
    app->redraw = 1;
    return 1;
}

void ui_roster_invite_dialog(quorvane_app *app, int clicked) {
    if (!app || app->roster.invite_state != 2 || !app->font) return;
    const float m = app->scale, lh = ui_line_h(app->font), W = static_cast<float>(app->disp_w), H = static_cast<float>(app->disp_h);
    // The dialog's height is measured from this sentence wrapped to the inner width.
    static const char sentence[] = "Anyone with this link can join. It is shown once.";
    al_draw_filled_rectangle(0, 0, W, H, al_map_rgba(0, 0, 0, 160));
    // The card is at most 420 x scale wide and the code at most 220 x scale; with scale 1 and W =
    // 400, cw is 368, inner 336 and qr 220.
    const float cw = std::min(W - 32 * m, 420 * m), inner = cw - 32 * m, qr = std::min(inner, 220 * m);
    const float wrapped = ui_wrapped_height(app->font, sentence, inner);
    // The height adds up each block and gap in the same order in which y advances below, so the
    // content fills the card exactly.
    const float ch = 16 * m + lh + 6 + wrapped + 16 * m + qr + 16 * m + lh + 16 * m + 40 * m + 16 * m;
    const float cx = (W - cw) / 2, cy = (H - ch) / 2;
    if (!ui_box_ok(cx, cy, cw, ch)) return;
    al_draw_filled_rounded_rectangle(cx, cy, cx + cw, cy + ch, ui_radius(), ui_radius(), ui_al_col(UI_COL_PANEL));
    al_draw_rounded_rectangle(cx, cy, cx + cw, cy + ch, ui_radius(), ui_radius(), ui_al_col(UI_COL_BORDER), 1);
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    float y = cy + 16 * m;
    ui_label_fit(app->font, t[0], t[1], t[2], "Invite link — share it or scan the code", cx + 16 * m, y, inner);
    y += 6 + lh;
    ui_wrapped_draw(app->font, mu[0], mu[1], mu[2], sentence, cx + 16 * m, y, inner);
    y += wrapped + 16 * m;
    (void)ui_qr_draw(app->roster.invite_link, cx + (cw - qr) / 2, y, qr);
    y += qr + 16 * m;
    ui_label_elide(app->font, mu[0], mu[1], mu[2], app->roster.invite_link, cx + 16 * m, y, inner);
    y += 16 * m + lh;
    // The frame's click, set aside by the caller, is given back for the dialog's own buttons.
    app->mouse.clicked = clicked;
    if (ui_button(app->font, "Copy", &app->mouse, 1, cx + 16 * m, y, 130 * m, 40 * m) == 1)
        (void)ui_clip_write_display(app->display, app->roster.invite_link);
    if (ui_button(app->font, "Close", &app->mouse, 0, cx + cw - 16 * m - 110 * m, y, 110 * m, 40 * m) == 1) {
        app->roster.invite_state = 0;
        // Closing wipes the link from memory, and state 0 allows a new invite request.
        quorvane_cleanse(app->roster.invite_link, sizeof app->roster.invite_link);
        app->redraw = 1;
    }
    app->mouse.clicked = 0;  // nothing under the dialog takes a click
}
