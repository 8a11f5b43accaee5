// Screen 6, settings: one toolkit window, built once per toolkit context,
// refreshed from the worker and the record every frame.
#include "screen_settings.h"

#include "app.h"
#include "client_msgact.h"
#include "n_gui_kinds.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "app_media.h"
#include "screen_form.h"
#include "ui_emojiseed.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The order is fixed by settings_default_setting (i / 3) and settings_default_type (i % 3). For
// example, index 4 gives setting 1 (notify) and type 1 (group), which is "Notify for groups".
// Reordering these labels would put them on other settings.
constexpr const char *kDefaultLabels[QV_SETTINGS_DEFAULTS] = {"Mute direct messages", "Mute groups", "Mute channels",
                                                              "Notify for direct messages", "Notify for groups",
                                                              "Notify for channels"};
// This is the save button's normal label. It is restored on success, on a refusal and on each
// refill. After a failed send, kSaveFailed replaces it until one of those happens.
constexpr const char *kSaveLabel = "Save profile";
constexpr const char *kSaveFailed = "Could not save - try again";
constexpr const char *kAvatarLabel = "Set avatar…";

// Every widget callback here is registered with the app as its user pointer, so this cast recovers
// it.
quorvane_app *of(void *user) { return static_cast<quorvane_app *>(user); }

// The six defaults as the store holds them; without a worker mute off and notify on.
int default_checked(const quorvane_app *app, int i) {
    if (!app->worker) return settings_default_setting(i) == 1;
    // Only an answer of exactly 1 counts as checked. An error or any other value from the worker
    // leaves the box unchecked.
    return quorvane_worker_type_default(app->worker, settings_default_setting(i), settings_default_type(i)) == 1;
}

// The note under "Save profile" says the status line, whole: it wraps, and
// the window is laid out again for the lines it takes.
void note(quorvane_app *app, int kind, const char *text) {
    settings_screen &st = app->settings;
    // This returns before the window is built (note still -1) or without a toolkit context.
    // ui_settings_draw calls it every frame regardless.
    if (!app->gui || st.note < 0) return;
    // A null text is treated as empty so that the strcmp below always has two strings.
    text = text ? text : "";
    const char *now = n_gui_label_get_text(app->gui, st.note);
    // If the text and its kind are both unchanged, nothing is reset or re-measured. Without this,
    // every frame would reset the label and could re-run the layout.
    if (now && !std::strcmp(now, text) && kind == st.note_kind) return;
    st.note_kind = kind;
    form_label_kind(app->gui, st.note, kind);
    n_gui_label_set_text(app->gui, st.note, text);
    // The toolkit reports the height the wrapped text needs at the label's current width. The note
    // never takes less than one line, so an empty note still reserves a line.
    float need_h = 0;
    (void)n_gui_label_fits(app->gui, st.note, nullptr, &need_h);
    const float h = std::max(ui_line_h(app->font), need_h);
    // Only a change of height re-lays the window. Both settings_gui_metrics and ui_settings_layout
    // read note_h, so the window's height and everything below the note move with it.
    if (h != st.note_h) {
        st.note_h = h;
        ui_settings_layout(app);
    }
    app->redraw = 1;
}

/* ---- callbacks ---- */

void scb_save(int, void *user) { settings_save(of(user)); }

// Pressing this does nothing without a worker or while app->dlg_job is set.
void scb_avatar(int, void *user) {
    quorvane_app *app = of(user);
    if (!app->worker || app->dlg_job) return;
    quorvane_app_set_avatar(app);
}

// Without a worker nothing is stored. The next frame's sync_boxes then shows the box checked
// again, since that is its value without a worker.
void scb_receipts(int, int checked, void *user) {
    if (of(user)->worker) (void)quorvane_worker_set_send_receipts(of(user)->worker, checked);
}

void scb_presence(int, int checked, void *user) {
    quorvane_app *app = of(user);
    // The value is kept on the app and in the login prefs as well as sent to the worker. The box
    // therefore holds its state across frames even without a worker.
    app->presence_public = checked ? 1 : 0;
    if (app->worker) quorvane_worker_set_presence_public(app->worker, app->presence_public);
    save_loginprefs(app);
}

// Link previews live only in the app and its login prefs; no worker call is made.
void scb_previews(int, int checked, void *user) {
    of(user)->link_previews = checked ? 1 : 0;
    save_loginprefs(of(user));
}

// All six default boxes share this callback. The pressed box is found by matching ID against
// cb_def, and its index then gives the setting and conversation type.
void scb_typedef(int id, int checked, void *user) {
    quorvane_app *app = of(user);
    for (int i = 0; i < QV_SETTINGS_DEFAULTS; i++) {
        if (app->settings.cb_def[i] != id) continue;
        if (app->worker) {
            (void)quorvane_worker_set_type_default(app->worker, settings_default_setting(i), settings_default_type(i), checked ? 1 : 0);
            // The roster is asked to refresh its unread state only when a worker took the new
            // default. Without one, nothing is stored.
            app->roster.unread_refresh = 1;
        }
        return;
    }
}

// What the two areas hold now, kept for the refill after a rebuild.
void keep_typed(quorvane_app *app) {
    // This copies the areas into the typed buffers, cut at QV_SETTINGS_AREA_MAX bytes. has_typed
    // tells the next refill in ui_settings_draw to use these instead of set_name and set_about.
    settings_screen &st = app->settings;
    const char *name = n_gui_textarea_get_text(app->gui, st.area_name), *about = n_gui_textarea_get_text(app->gui, st.area_about);
    std::snprintf(st.typed_name, sizeof st.typed_name, "%s", name ? name : "");
    std::snprintf(st.typed_about, sizeof st.typed_about, "%s", about ? about : "");
    st.has_typed = 1;
}

void drop_typed(settings_screen &st) {
    // The buffers are wiped whole with quorvane_cleanse, not just emptied at the first byte,
    // because they hold unsaved profile text.
    quorvane_cleanse(st.typed_name, sizeof st.typed_name);
    quorvane_cleanse(st.typed_about, sizeof st.typed_about);
    st.has_typed = 0;
}

void scb_theme(int, void *user) {
    quorvane_app *app = of(user);
    // The theme is switched and saved first. The areas' text and the window's scroll are then kept
    // before gui_rebuild is set, because the rebuild makes the window anew. settings_gui_build
    // later restores the scroll and sets settings_rebuild so the kept text is refilled.
    ui_theme_set(static_cast<unsigned>(ui_theme_next(ui_theme_get())));
    save_loginprefs(app);
    // a name or status typed and not saved yet is not lost with the old windows
    keep_typed(app);
    // every window is made again in the new colours; this one where it was
    app->settings.saved_scroll = quorvane_ngui_form_scroll(app->gui, app->settings.win);
    app->settings.has_saved_scroll = 1;
    app->gui_rebuild = 1;
    app->redraw = 1;
}

void scb_estyle(int, void *user) {
    quorvane_app *app = of(user);
    // The emoji style toggles between its two values. The caches are relinked at once so the next
    // redraw already uses the other set.
    app->emoji_style = !app->emoji_style;
    emoji_link_styles(app->emoji_cache, app->emoji_r, app->noto_cache, app->noto_r, app->emoji_style);
    save_loginprefs(app);
    app->redraw = 1;
}

void scb_quick(int, void *user) {
    quorvane_app *app = of(user);
    // The quick reaction moves on to the next in the cycle that quorvane_quick_react_next defines.
    // The result is copied back, cut to the size of quick_react.
    std::snprintf(app->quick_react, sizeof app->quick_react, "%s", quorvane_quick_react_next(app->quick_react));
    save_loginprefs(app);
    app->redraw = 1;
}

void scb_chpass(int, void *user) { app_screen_open(of(user), QV_SCR_CHPASS); }
void scb_email(int, void *user) { app_screen_open(of(user), QV_SCR_EMAIL); }

void scb_backup(int, void *user) {
    // This flag is set before the screen opens so the backup screen knows it was reached from
    // settings.
    of(user)->backup.backup_from_settings = 1;
    app_screen_open(of(user), QV_SCR_BACKUP);
}

void scb_devices(int, void *user) { app_screen_open(of(user), QV_SCR_DEVICES); }
void scb_delacct(int, void *user) { app_screen_open(of(user), QV_SCR_DELACCT); }
void scb_back(int, void *user) { ui_settings_escape(of(user)); }

int add_label(quorvane_app *app, const char *text, int role, int align = N_GUI_ALIGN_LEFT) {
    // The placeholder rectangle 0,0,10,10 is replaced by ui_settings_layout once every widget
    // exists.
    const int id = n_gui_add_label(app->gui, app->settings.win, text, align, 0, 0, 10, 10);
    form_themed(app->gui, id, role);
    return id;
}

int add_button(quorvane_app *app, const char *text, int role, N_GUI_BUTTON_CB cb) {
    // Each button gets the app as its user pointer, which of() casts back in the callback.
    const int id = n_gui_add_button(app->gui, app->settings.win, text, N_GUI_SHAPE_ROUNDED, cb, app, 0, 0, 10, 10);
    form_themed(app->gui, id, role);
    return id;
}

int add_box(quorvane_app *app, const char *text, int checked, N_GUI_CHECKBOX_CB cb) {
    const int id = n_gui_add_checkbox(app->gui, app->settings.win, text, checked, cb, app, 0, 0, 10, 10);
    // All checkboxes share themed role 2.
    form_themed(app->gui, id, 2);
    return id;
}

int add_area(quorvane_app *app) {
    // The area accepts up to QV_SETTINGS_AREA_MAX bytes. That is more than a profile holds, so
    // settings_save can refuse a long text instead of the area cutting it.
    const int id = n_gui_add_textarea(app->gui, app->settings.win, 0, QV_SETTINGS_AREA_MAX, nullptr, nullptr, 0, 0, 10, 10);
    form_themed(app->gui, id, 2);
    return id;
}

// Every box as the record and the worker say now.
void sync_boxes(quorvane_app *app) {
    // This runs every frame, so the boxes follow changes made outside this window. Without a
    // worker, read receipts show checked and the six defaults keep whatever they were built with.
    settings_screen &st = app->settings;
    n_gui_checkbox_set_checked(app->gui, st.cb_receipts, app->worker ? quorvane_worker_send_receipts(app->worker) : 1);
    n_gui_checkbox_set_checked(app->gui, st.cb_presence, app->presence_public);
    n_gui_checkbox_set_checked(app->gui, st.cb_previews, app->link_previews);
    if (app->worker)
        for (int i = 0; i < QV_SETTINGS_DEFAULTS; i++) n_gui_checkbox_set_checked(app->gui, st.cb_def[i], default_checked(app, i));
}

void set_button(N_GUI_CTX *g, int id, const char *text) {
    // The label is only rewritten when it differs, or when the toolkit has none. Callers can
    // therefore set it every frame without resetting the widget.
    const char *now = n_gui_button_get_label(g, id);
    if (!now || std::strcmp(now, text)) n_gui_button_set_label(g, id, text);
}

}  // namespace

/* ---- geometry ---- */

void settings_gui_metrics(const quorvane_app *app, float *w, float *h, float *x, float *y) {
    // For example, with s = 1 on a 1280-pixel-wide display, W = min(1248, 360) = 360 and x = (1280
    // - 360) / 2 = 460.
    const float s = app->scale, L = ui_line_h(app->font);
    const float dw = static_cast<float>(app->disp_w), dh = static_cast<float>(app->disp_h);
    const float W = std::min(dw - 32 * s, 360 * s);
    // the steps of ui_settings_layout: title, two labelled areas, save and its note, ten buttons, nine boxes, four labels
    const float note_h = std::max(L, app->settings.note_h);
    // With s = 1, L = 20 and an empty note, the terms are 52 + 152 + 46 + 32 + 580 + 486 + 96,
    // which gives H = 1444. Each term matches the steps ui_settings_layout takes, so adding a
    // widget means changing both.
    float H = (L + 32 * s) + 2 * (40 * s + L + 4 + 12 * s) + (42 * s + 4) + (note_h + 12 * s) + 10 * (16 * s + 42 * s) +
              (3 + QV_SETTINGS_DEFAULTS) * (12 * s + 42 * s) + 4 * (L + 4);
    // the content is taller: the window scrolls; on a display too short for three rows it keeps this height
    if (H > dh - 32 * s && dh - 32 * s > 3 * 42 * s) H = dh - 32 * s;
    if (w) *w = W;
    if (h) *h = H;
    if (x) *x = (dw - W) * 0.5f;
    // The window is centred vertically but never placed closer than 16 * s to the top. On the
    // 800-pixel example, max(16, 16) gives 16.
    if (y) *y = std::max(16 * s, (dh - H) * 0.5f);
}

// This returns before the window exists. Every position set below is relative to the window, with
// 16 * s margins on both sides.
void ui_settings_layout(quorvane_app *app) {
    if (!app || !app->gui || app->settings.win < 0) return;
    N_GUI_CTX *g = app->gui;
    settings_screen &st = app->settings;
    const float s = app->scale, L = ui_line_h(app->font);
    float W = 0, H = 0, X = 0, Y = 0;
    settings_gui_metrics(app, &W, &H, &X, &Y);
    n_gui_window_set_rect(g, st.win, X, Y, W, H);
    const float x = 16 * s, w = W - 32 * s;
    float y = 16 * s;
    // put places one widget at the running y with the full inner width, then advances y by its
    // step. The step includes the gap before the next widget.
    auto put = [&](int id, float h, float step) {
        n_gui_widget_set_rect(g, id, x, y, w, h);
        y += step;
    };
    put(st.title, L, L + 16 * s);
    put(st.lbl_name, L, L + 4);
    put(st.area_name, 40 * s, 40 * s + 12 * s);
    put(st.lbl_about, L, L + 4);
    put(st.area_about, 40 * s, 40 * s + 12 * s);
    put(st.btn_save, 42 * s, 42 * s + 4);
    // The note takes at least one line, the same minimum settings_gui_metrics counts.
    const float note_h = std::max(L, st.note_h);
    put(st.note, note_h, note_h + 12 * s);
    put(st.btn_avatar, 42 * s, 16 * s + 42 * s);
    put(st.lbl_privacy, L, L + 4);
    for (int id : {st.cb_receipts, st.cb_presence, st.cb_previews}) put(id, 42 * s, 12 * s + 42 * s);
    put(st.lbl_notif, L, L + 4);
    for (int id : st.cb_def) put(id, 42 * s, 12 * s + 42 * s);
    put(st.lbl_look, L, L + 4);
    for (int id : {st.btn_theme, st.btn_estyle, st.btn_quick}) put(id, 42 * s, 16 * s + 42 * s);
    put(st.lbl_account, L, L + 4);
    for (int id : {st.btn_chpass, st.btn_email, st.btn_backup, st.btn_devices, st.btn_delacct}) put(id, 42 * s, 16 * s + 42 * s);
    put(st.btn_back, 42 * s, 42 * s + 16 * s);
}

void settings_gui_build(quorvane_app *app) {
    // A window that already exists (win >= 0) is left alone. The window is built once per toolkit
    // context, and a rebuild first resets the IDs to -1.
    if (!app || !app->gui || app->settings.win >= 0) return;
    settings_screen &st = app->settings;
    float W = 0, H = 0, X = 0, Y = 0;
    settings_gui_metrics(app, &W, &H, &X, &Y);
    st.win = form_window_add(app->gui, "settings", X, Y, W, H);
    // If the window could not be made, win stays negative, and ui_settings_draw returns without
    // drawing.
    if (st.win < 0) return;
    st.title = add_label(app, "Settings", 4, N_GUI_ALIGN_CENTER);
    // The title uses the bold font when one is loaded and the main font otherwise.
    if (N_GUI_WIDGET *t = n_gui_get_widget(app->gui, st.title)) t->font = app->font_bold ? app->font_bold : app->font;
    st.lbl_name = add_label(app, "Display name", 5);
    st.area_name = add_area(app);
    st.lbl_about = add_label(app, "Status", 5);
    st.area_about = add_area(app);
    st.btn_save = add_button(app, kSaveLabel, 0, scb_save);
    // The note starts empty with no height and note_kind -1. note() then measures and lays it out
    // on first use.
    st.note = add_label(app, "", 5, N_GUI_ALIGN_JUSTIFIED);
    st.note_h = 0;
    st.note_kind = -1;
    st.btn_avatar = add_button(app, kAvatarLabel, 1, scb_avatar);
    st.lbl_privacy = add_label(app, "Privacy", 5);
    st.cb_receipts = add_box(app, "Send read receipts", 1, scb_receipts);
    st.cb_presence = add_box(app, "Share when I'm online", app->presence_public, scb_presence);
    st.cb_previews = add_box(app, "Send link previews", app->link_previews, scb_previews);
    st.lbl_notif = add_label(app, "Notifications", 5);
    for (int i = 0; i < QV_SETTINGS_DEFAULTS; i++) st.cb_def[i] = add_box(app, kDefaultLabels[i], default_checked(app, i), scb_typedef);
    st.lbl_look = add_label(app, "Appearance", 5);
    // These three labels are left empty here because ui_settings_draw writes them every frame from
    // the current theme, emoji style and quick reaction.
    st.btn_theme = add_button(app, "", 1, scb_theme);
    st.btn_estyle = add_button(app, "", 1, scb_estyle);
    st.btn_quick = add_button(app, "", 1, scb_quick);
    st.lbl_account = add_label(app, "Account", 5);
    st.btn_chpass = add_button(app, "Change password…", 1, scb_chpass);
    st.btn_email = add_button(app, "Email…", 1, scb_email);
    st.btn_backup = add_button(app, "Backups & recovery key…", 1, scb_backup);
    st.btn_devices = add_button(app, "Devices…", 1, scb_devices);
    st.btn_delacct = add_button(app, "Delete my account…", QV_ROLE_DANGER, scb_delacct);
    st.btn_back = add_button(app, "Back", 1, scb_back);
    // The boxes are brought to the worker's values before layout. Setting settings_rebuild makes
    // the next draw fill the areas, from the typed text if a theme press kept some.
    sync_boxes(app);
    ui_settings_layout(app);
    st.settings_rebuild = 1;
    // This restores the scroll scb_theme saved before the rebuild, once only.
    if (st.has_saved_scroll) {
        if (N_GUI_WINDOW *win = n_gui_get_window(app->gui, st.win)) win->scroll_y = st.saved_scroll;
        st.has_saved_scroll = 0;
    }
    // The window is built even while another screen is up, for instance during a rebuild of all
    // windows. In that case it is closed again so it does not show there.
    if (app->screen != QV_SCR_SETTINGS) n_gui_close_window(app->gui, st.win);
}

/* ---- saving and the avatar ---- */

void settings_save(quorvane_app *app) {
    if (!app || !app->gui || app->settings.win < 0) return;
    settings_screen &st = app->settings;
    const char *name = n_gui_textarea_get_text(app->gui, st.area_name);
    const char *about = n_gui_textarea_get_text(app->gui, st.area_about);
    name = name ? name : "";
    about = about ? about : "";
    // what the profile holds is all that is sent: a longer text is refused
    // whole here, never cut on its way into the store
    char why[128];
    // Lengths are in bytes, not characters. A text over the limit is refused whole, and the areas
    // keep it so it can be shortened.
    const size_t nl = std::strlen(name), al = std::strlen(about);
    if (nl > QV_MSG_PROFILE_NAME_MAX || al > QV_MSG_PROFILE_ABOUT_MAX) {
        if (nl > QV_MSG_PROFILE_NAME_MAX) {
            char name_why[96];
            form_name_too_long(name_why, sizeof name_why, nl);
            std::snprintf(why, sizeof why, "%s Nothing was saved.", name_why);
        } else {
            std::snprintf(why, sizeof why, "A status holds at most %zu bytes; this one has %zu. Nothing was saved.",
                          QV_MSG_PROFILE_ABOUT_MAX, al);
        }
        // The status goes to note(), which shows it under the button on the next frame. The button
        // is reset in case it still read kSaveFailed.
        set_status(app, QV_ST_ERROR, why);  // the note shows it in the frame this asks for
        set_button(app->gui, st.btn_save, kSaveLabel);
        return;
    }
    // The copies include the terminator. They rely on the length check above to fit set_name and
    // set_about.
    std::memcpy(st.set_name, name, nl + 1);
    std::memcpy(st.set_about, about, al + 1);
    // Only a worker that accepts the profile (returns 0) leads back to the roster with a success
    // status.
    if (app->worker && quorvane_worker_set_self_profile(app->worker, st.set_name, st.set_about) == 0) {
        set_button(app->gui, st.btn_save, kSaveLabel);
        set_status(app, QV_ST_SUCCESS, "Profile saved.");
        app_screen_open(app, QV_SCR_ROSTER);
        return;
    }
    // Otherwise the status is cleared and the button itself says the save failed. The texts stay
    // in the areas so that another press can try again.
    set_status(app, QV_ST_PROGRESS, "");
    set_button(app->gui, st.btn_save, kSaveFailed);
    app->redraw = 1;
}

/* ---- the screen's row ---- */

void ui_settings_enter(quorvane_app *app, int from) {
    // Both texts are cleared before the read and cleared again if the worker fails. Partial text
    // from a failed read is therefore never shown.
    app->settings.set_name[0] = app->settings.set_about[0] = '\0';
    if (app->worker &&
        quorvane_worker_self_profile(app->worker, app->settings.set_name, sizeof app->settings.set_name, app->settings.set_about, sizeof app->settings.set_about) != 0)
        app->settings.set_name[0] = app->settings.set_about[0] = '\0';
    // The next draw refills the areas from set_name and set_about. The typed text is dropped
    // first, so what the store holds wins.
    app->settings.settings_rebuild = 1;
    drop_typed(app->settings);  // a new visit shows the profile as saved
    set_status(app, QV_ST_PROGRESS, "");  // nor the words of the screen before
    // a picture's answer stays while its upload runs, and on a screen opened again over itself
    if (from != QV_SCR_SETTINGS && !app->avatar_upload_pending) app->avatar_result[0] = '\0';
}

void ui_settings_draw(quorvane_app *app) {
    if (!app->gui) return;
    // The window is built lazily on the first frame that draws it. If building failed, the second
    // check returns.
    if (app->settings.win < 0) settings_gui_build(app);
    settings_screen &st = app->settings;
    if (st.win < 0) return;
    N_GUI_CTX *g = app->gui;
    // The refill happens once per entry or rebuild, not every frame, so the user's typing is not
    // overwritten. The typed copy is wiped as soon as it has been used.
    if (st.settings_rebuild) {
        n_gui_textarea_set_text(g, st.area_name, st.has_typed ? st.typed_name : st.set_name);
        n_gui_textarea_set_text(g, st.area_about, st.has_typed ? st.typed_about : st.set_about);
        drop_typed(st);
        set_button(g, st.btn_save, kSaveLabel);
        st.settings_rebuild = 0;
    }
    // what is said while here (a refusal, a paste that did not fit) shows here
    note(app, app->status_kind, app_notice_text(app));
    sync_boxes(app);
    // The avatar button shows the avatar's result only when that result is for the user's own
    // avatar (avatar_group is 0). Otherwise it shows its normal label.
    set_button(g, st.btn_avatar, app->avatar_result[0] && !app->avatar_group ? app->avatar_result : kAvatarLabel);
    char text[96];
    std::snprintf(text, sizeof text, "Theme: %s", ui_theme_name(ui_theme_get()));
    set_button(g, st.btn_theme, text);
    std::snprintf(text, sizeof text, "Emoji style: %s", app->emoji_style ? "Noto" : "Quorvane");
    set_button(g, st.btn_estyle, text);
    char label[64];
    // The reaction's label passes through a 64-byte buffer, so a longer label is cut before "Quick
    // reaction: " is added.
    std::snprintf(label, sizeof label, "%s", quorvane_quick_react_label(app->quick_react));
    std::snprintf(text, sizeof text, "Quick reaction: %s", label);
    set_button(g, st.btn_quick, text);
    // where each part shows, by its label, for whoever drives the window
    form_mark(g, st.win, st.area_name, "Display name");
    form_mark(g, st.win, st.area_about, "Status");
    form_mark(g, st.win, st.cb_receipts, "Send read receipts");
    form_mark(g, st.win, st.cb_presence, "Share when I'm online");
    form_mark(g, st.win, st.cb_previews, "Send link previews");
    for (int i = 0; i < QV_SETTINGS_DEFAULTS; i++) form_mark(g, st.win, st.cb_def[i], kDefaultLabels[i]);
    for (int id : {st.btn_save, st.btn_avatar, st.btn_theme, st.btn_estyle, st.btn_quick, st.btn_chpass, st.btn_email,
                   st.btn_backup, st.btn_devices, st.btn_delacct, st.btn_back})
        if (const char *l = n_gui_button_get_label(g, id)) form_mark(g, st.win, id, l);
}

// Left without saving: what was said here stays here.
void ui_settings_escape(quorvane_app *app) {
    // Only the status is cleared. The areas keep their text, and ui_settings_enter drops it on the
    // next visit.
    set_status(app, QV_ST_PROGRESS, "");
    app_screen_open(app, QV_SCR_ROSTER);
}

void ui_settings_release(quorvane_app *app) {
    // Everything tied to the signed-out account is dropped. The areas are emptied only when the
    // window exists to hold them.
    app->avatar_upload_pending = app->avatar_group = 0;
    app->avatar_result[0] = '\0';
    quorvane_cleanse(app->settings.set_name, sizeof app->settings.set_name);
    quorvane_cleanse(app->settings.set_about, sizeof app->settings.set_about);
    drop_typed(app->settings);
    if (app->gui && app->settings.win >= 0) {
        n_gui_textarea_set_text(app->gui, app->settings.area_name, "");
        n_gui_textarea_set_text(app->gui, app->settings.area_about, "");
    }
}

namespace {

// The window while it has content to scroll (more than a pixel beyond its
// height, which *EXTENT gets): null otherwise, and a drag there moves nothing.
N_GUI_WINDOW *drag_window(const quorvane_app *app, float *extent) {
    *extent = 0;
    // The drag works only on this screen with a toolkit context.
    if (app->screen != QV_SCR_SETTINGS || !app->gui) return nullptr;
    N_GUI_WINDOW *win = n_gui_get_window(app->gui, app->settings.win);
    if (!win) return nullptr;
    *extent = win->content_h - win->h;
    return *extent > 1 ? win : nullptr;
}

}  // namespace

// The drag reads and sets the window's own scroll_y. While the content does not overhang, the
// offset reads as 0 and setting it does nothing.
const quorvane_drag_target settings_window_drag = {
    .offset =
        [](const quorvane_app *app) {
            float extent = 0;
            const N_GUI_WINDOW *win = drag_window(app, &extent);
            return win ? win->scroll_y : 0.0f;
        },
    .set_offset =
        [](quorvane_app *app, float v) {
            float extent = 0;
            // The new offset is clamped to 0..extent, so a drag past either end stops at the
            // content's edge.
            if (N_GUI_WINDOW *win = drag_window(app, &extent)) win->scroll_y = std::clamp(v, 0.0f, extent);
        },
    .from_bottom = false,
    .over_toolkit = true,
};

void ui_settings_pointer_down(quorvane_app *app, int x, int y, double) {
    // the window's body, not its scroll bar: the toolkit drags that itself
    float extent = 0;
    const N_GUI_WINDOW *win = drag_window(app, &extent);
    // The rightmost strip, as wide as the style's scroll bar, is left out of the hit test so the
    // toolkit keeps dragging its own bar.
    const float bar = app->gui ? app->gui->style.scrollbar_size : 0;
    if (win && x >= win->x && x < win->x + win->w - bar && y >= win->y && y < win->y + win->h) app->drag_to = &settings_window_drag;
}
