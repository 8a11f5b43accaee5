// Screen 0: the login form (sign in and create an account in one toolkit
// window), the status line, and the saved sign-in preferences.
#include "screen_login.h"

#include "app.h"

#include "client_autofill.h"
#include "client_datadir.h"
#include "client_loginprefs.h"
#include "client_msgact.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "screen_form.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The path buffers in load_loginprefs and save_loginprefs hold this many bytes plus a terminating
// NUL. When data_dir_for or the datadir helper fails, prefs_path empties the path and returns -1,
// and both callers then stop.
constexpr size_t PREFS_PATH_MAX = 599;
// Words in a suggested passphrase. login_cb_forgot gives each word 5 bytes and adds 1 for the
// terminator, so 7 words take a 36-byte buffer.
constexpr size_t PASSPHRASE_WORDS = 7;

// Indexed by QV_LF_* id. login_add_field finds a label widget's slot by comparing its text with
// this table, so every label string must differ from the others.
static const char *const k_field_labels[QV_LF_COUNT] = {"Server (host:port)", "Username", "Password",
                                                        "Confirm password", "Display name (what contacts see)"};
// The fields from the top of the form down.
static const int k_field_order[QV_LF_COUNT] = {QV_LF_SERVER, QV_LF_DISPLAY, QV_LF_USER, QV_LF_PASS, QV_LF_CONFIRM};

/* ---- status line ---- */

// The status wrapped to the form's inner width, its lines joined by
// newlines for the toolkit's label of several lines; the lines (1 at least).
// The form grows by them, so a refusal is read whole in a narrow window.
constexpr int STATUS_LINES = 16;  // a status's bytes in the narrowest window take about 13
// The joined status is STATUS_LINES lines of up to QV_MODAL_LINE_MAX bytes, each followed by a
// newline or the terminator. login_gui_set_status sizes its buffer the same way, so this assert
// covers that buffer too.
static_assert(STATUS_LINES * (QV_MODAL_LINE_MAX + 1) <= N_GUI_TEXT_MAX, "the joined lines fit a label");

// The wrap width matches the status widget's width in login_gui_layout. It is the form width, less
// 16 px (scaled) of margin on each side, less the label padding on both sides. At scale 1 in a
// 1000 px window the form is min(968, 360) = 360, so lines wrap at 328 minus twice the padding.
// With out null or cap 0 it only counts lines; login_height and login_gui_layout use it that way.
static int status_wrap(const quorvane_app *app, char *out, size_t cap) {
    const float s = app->scale, dw = static_cast<float>(app->disp_w);
    const float pad = app->gui ? app->gui->style.label_padding : 0;
    const float width = std::min(dw - 32 * s, 360 * s) - 32 * s - 2 * pad;
    char lines[STATUS_LINES][QV_MODAL_LINE_MAX + 1];
    const int n = modal_wrap(app->font, app_notice_text(app), width, lines, STATUS_LINES);
    size_t used = 0;
    // A zero cap leaves out untouched, and the loop test on out stops at once when out is null.
    if (cap) out[0] = '\0';
    for (int i = 0; i < n && out; i++) {
        const int k = std::snprintf(out + used, cap - used, "%s%s", i ? "\n" : "", lines[i]);
        // Joining stops at the first line that no longer fits. The count returned is still every
        // wrapped line.
        if (k < 0 || static_cast<size_t>(k) >= cap - used) break;
        used += static_cast<size_t>(k);
    }
    // The wrapped copies are wiped because the status can hold a generated passphrase (see
    // login_cb_forgot).
    for (auto &l : lines) quorvane_cleanse(l, sizeof l);
    return n;
}

void login_gui_set_status(quorvane_app *app) {
    if (!app || !app->gui || app->login.status < 0) return;
    const int kind = app->status_kind >= 0 && app->status_kind < 4 ? app->status_kind : 0;
    form_label_kind(app->gui, app->login.status, kind);
    char text[STATUS_LINES * (QV_MODAL_LINE_MAX + 1)];
    status_wrap(app, text, sizeof text);
    n_gui_label_set_text(app->gui, app->login.status, text);
    quorvane_cleanse(text, sizeof text);
    // The number of status lines sets the form's height, so the window and every widget are placed
    // again.
    login_gui_place(app);
    // The status ends the form: in a window too short for it, a refusal is
    // scrolled into sight.
    float y = 0, h = 0;
    // Only the form's top and height are needed to find where the status ends.
    login_gui_metrics(app, nullptr, &h, nullptr, &y);
    // Example: form top 16 and height 700 in a 600 px window puts the bottom at 716, so the view
    // scrolls by 116. This happens only on the login screen, for a non-empty error.
    if (app->screen == QV_SCR_LOGIN && kind == QV_ST_ERROR && app_notice_text(app)[0] && y + h > static_cast<float>(app->disp_h))
        app->gui->global_scroll_y = y + h - static_cast<float>(app->disp_h);
}

// Stores at most QV_STATUS_MAX bytes of text, the length that n_gui_utf8_cut returns. A null text
// becomes an empty status. The change is also pushed into the login label.
void set_status(quorvane_app *app, int kind, const char *text) {
    if (!app) return;
    app->status_kind = kind;
    size_t n = n_gui_utf8_cut(text ? text : "", text ? std::strlen(text) : 0, QV_STATUS_MAX);
    // The whole previous status is wiped first, so no tail of a longer earlier text is left past
    // the n new bytes.
    quorvane_cleanse(app->status, sizeof app->status);
    if (n) std::memcpy(app->status, text, n);
    app->status_screen = -1;  // the next frame's screen takes it
    app->status_held = 0;
    app->status_shown_at = 0;
    login_gui_set_status(app);
    app->redraw = 1;
}

/* ---- geometry ---- */

static bool recent_shown(const quorvane_app *app) { return app->login.recent_count > 1; }

// The form's vertical gaps: after a block (G) and between the check rows
// (ROW). A form taller than the window at its usual gaps is drawn with
// narrower ones: the create-account form with a refusal of several lines
// passed the bottom of a window of the default size, and the view scrolled
// to the refusal took the form's title out of sight.
struct login_gaps {
    // g is scaled by app->scale, but row is in plain pixels: gaps_for uses {12*s, 6} or {4*s, 2}.
    float g, row;
};

// Sums the form's parts in the order login_gui_layout stacks them; the two must change together. F
// is one label plus its 40 px box plus a gap. 4*(row+L) covers the three check rows and the button
// row under them. Example at scale 1, L=20, usual gaps: F = 76 and H = 536 plus the status. One
// status line gives 556, and register mode adds 2F for 708.
static float login_height(const quorvane_app *app, login_gaps k) {
    const float s = app->scale, L = ui_line_h(app->font);
    const float F = L + 4 + 40 * s + k.g;
    // Called with no buffer, status_wrap only counts lines; each line adds one line height.
    const float status_h = static_cast<float>(status_wrap(app, nullptr, 0)) * L;
    float H = 2 * L + 32 * s + k.g + 3 * F + 4 * (k.row + L) + k.g + 42 * s + k.g + 42 * s + k.g + status_h;
    if (recent_shown(app)) H += F;
    if (app->login.register_mode) H += 2 * F;
    return H;
}

// The tight gaps are taken whenever the usual ones overflow, even if tight still overflows.
// Example: the 708 px register form above becomes 620 px tight, which is still over a 600 px
// window. login_gui_metrics then pins it to the top and set_status scrolls.
static login_gaps gaps_for(const quorvane_app *app) {
    const float s = app->scale;
    const login_gaps usual{12 * s, 6}, tight{4 * s, 2};
    return login_height(app, usual) <= static_cast<float>(app->disp_h) ? usual : tight;
}

// The form is at most 360 px (scaled) wide and keeps 16 px of margin on each side. It is centered
// vertically but never above 16 px, then lifted if its bottom would pass the window, no higher
// than 0. Example: dh 600 and H 556 give Y 22. H 590 gives max(16, 5) = 16, and 16 + 590 > 600
// lifts it to 10.
void login_gui_metrics(const quorvane_app *app, float *w, float *h, float *x, float *y) {
    const float s = app->scale;
    const float dw = static_cast<float>(app->disp_w), dh = static_cast<float>(app->disp_h);
    const float H = login_height(app, gaps_for(app));
    const float W = std::min(dw - 32 * s, 360 * s);
    float Y = std::max(16 * s, (dh - H) / 2);
    if (Y + H > dh) Y = std::max(0.0f, dh - H);
    if (w) *w = W;
    if (h) *h = H;
    if (x) *x = (dw - W) / 2;
    if (y) *y = Y;
}

// Places every widget inside the window using the same gaps and sums as login_height. It returns
// early while the window is not built.
void login_gui_layout(quorvane_app *app) {
    if (!app || !app->gui || app->login.win < 0) return;
    N_GUI_CTX *g = app->gui;
    const login_screen &l = app->login;
    const float s = app->scale, L = ui_line_h(app->font);
    const login_gaps k = gaps_for(app);
    float W = 0;
    login_gui_metrics(app, &W, nullptr, nullptr, nullptr);
    const float x = 16 * s, w = W - 32 * s;
    // the bold face of the base size: the title stands out and still fits its line
    if (N_GUI_WIDGET *t = n_gui_get_widget(g, l.title)) t->font = app->font_bold;
    n_gui_widget_set_rect(g, l.title, x, 16 * s, w, L);
    n_gui_widget_set_rect(g, l.subtitle, x, 16 * s + L + 2, w, L);
    float y = 16 * s + 2 * L + 2 + k.g;
    // A hidden block is skipped and takes no height, as login_height adds F only for the blocks
    // shown.
    auto block = [&](int label, int area, bool shown) {
        n_gui_set_widget_visible(g, label, shown);
        n_gui_set_widget_visible(g, area, shown);
        if (!shown) return;
        n_gui_widget_set_rect(g, label, x, y, w, L);
        n_gui_widget_set_rect(g, area, x, y + L + 4, w, 40 * s);
        y += L + 4 + 40 * s + k.g;
    };
    // The recent-server box exists only if login_gui_build found more than one recent server, so
    // both conditions are checked.
    block(l.recent_label, l.recent_box, recent_shown(app) && l.recent_box >= 0);
    block(l.label[QV_LF_SERVER], l.area[QV_LF_SERVER], true);
    block(l.label[QV_LF_DISPLAY], l.area[QV_LF_DISPLAY], app->login.register_mode);
    block(l.label[QV_LF_USER], l.area[QV_LF_USER], true);
    block(l.label[QV_LF_PASS], l.area[QV_LF_PASS], true);
    block(l.label[QV_LF_CONFIRM], l.area[QV_LF_CONFIRM], app->login.register_mode);
    const int boxes[3] = {l.cb_user, l.cb_pass, l.cb_auto};
    for (int i = 0; i < 3; i++) n_gui_widget_set_rect(g, boxes[i], x, y + i * (k.row + L), w, L);
    const float row3 = y + 3 * (k.row + L);
    // The width fits the longer of the button's two labels, so switching modes never needs a new
    // width.
    const float third_w = std::max(_text_w(app->font, "Forgot password?"), _text_w(app->font, "Suggest password")) + 16 * s;
    // Centered in the fourth row, 2 px (scaled) taller than a line and starting 2 px above it.
    n_gui_widget_set_rect(g, l.btn_third, x + (w - third_w) / 2, row3 - 2 * s, third_w, L + 2 * s);
    const float py = row3 + (k.row + L) + k.g;
    n_gui_widget_set_rect(g, l.btn_primary, x, py, w, 42 * s);
    n_gui_widget_set_rect(g, l.btn_secondary, x, py + 42 * s + k.g, w, 42 * s);
    // The status ends the form, with a height of one line per wrapped line.
    n_gui_widget_set_rect(g, l.status, x, py + 2 * 42 * s + 2 * k.g, w, static_cast<float>(status_wrap(app, nullptr, 0)) * L);
}

// Sizes the window from login_gui_metrics, then lays out its contents. login_toggle_mode and
// login_gui_set_status call it after changing the form's height.
void login_gui_place(quorvane_app *app) {
    if (!app || !app->gui || app->login.win < 0) return;
    float w, h, x, y;
    login_gui_metrics(app, &w, &h, &x, &y);
    n_gui_window_set_rect(app->gui, app->login.win, x, y, w, h);
    login_gui_layout(app);
}

// The third button serves both modes: "Forgot password?" in sign-in, "Suggest password" in
// register. login_cb_forgot branches on register_mode the same way.
void login_gui_sync_labels(quorvane_app *app) {
    if (!app || !app->gui || app->login.win < 0) return;
    N_GUI_CTX *g = app->gui;
    const bool reg = app->login.register_mode;
    n_gui_label_set_text(g, app->login.subtitle, reg ? "Create your account" : "Sign in");
    n_gui_button_set_label(g, app->login.btn_primary, reg ? "Create account" : "Log in");
    n_gui_button_set_label(g, app->login.btn_secondary, reg ? "Back to sign in" : "Create an account");
    n_gui_button_set_label(g, app->login.btn_third, reg ? "Suggest password" : "Forgot password?");
}

/* ---- fields ---- */

// Area text into a field; a text the field cannot hold whole leaves the
// field empty rather than cut.
static void pull_area(quorvane_app *app, int area, ui_textfield *f) {
    const char *t = n_gui_textarea_get_text(app->gui, area);
    // A null text from the toolkit counts as empty.
    if (!ui_textfield_set_utf8(f, t ? t : "")) ui_textfield_clear(f);
}

// Copies the server, username and password areas into their fields. The display-name and confirm
// areas are read directly wherever they are needed.
void login_gui_pull(quorvane_app *app) {
    if (!app || !app->gui || app->login.win < 0) return;
    pull_area(app, app->login.area[QV_LF_SERVER], &app->login.f_server);
    pull_area(app, app->login.area[QV_LF_USER], &app->login.f_user);
    pull_area(app, app->login.area[QV_LF_PASS], &app->login.f_pass);
}

// Does nothing without a GUI or while the area is absent (-1). The calls below therefore also work
// before login_gui_build.
static void area_set(quorvane_app *app, int field, const char *text) {
    if (app->gui && app->login.area[field] >= 0) n_gui_textarea_set_text(app->gui, app->login.area[field], text);
}

// The three boxes nest: automatic sign-in needs a remembered password, and that needs a remembered
// user. Unchecking user clears both others. Checking password sets user; unchecking it clears
// auto. Checking auto sets both. Box 0 is user, 1 is password, and any other number is auto.
// Example: checking auto with all off turns all three on. All three checkboxes are then set from
// the flags, since one click can change the others.
void login_check_rule(quorvane_app *app, int box, int checked) {
    if (!app) return;
    checked = checked ? 1 : 0;
    switch (box) {
    case 0:
        app->login.remember_user = checked;
        if (!checked) app->login.remember_pass = app->login.auto_signin = 0;
        break;
    case 1:
        app->login.remember_pass = checked;
        if (checked) app->login.remember_user = 1;
        else app->login.auto_signin = 0;
        break;
    default:
        app->login.auto_signin = checked;
        if (checked) app->login.remember_pass = app->login.remember_user = 1;
        break;
    }
    if (app->gui) {
        n_gui_checkbox_set_checked(app->gui, app->login.cb_user, app->login.remember_user);
        n_gui_checkbox_set_checked(app->gui, app->login.cb_pass, app->login.remember_pass);
        n_gui_checkbox_set_checked(app->gui, app->login.cb_auto, app->login.auto_signin);
    }
    app->redraw = 1;
}

// The first empty field the form shows, from the top; the last one when
// all hold text. Typing goes on where the user would write next.
void login_focus_first_empty(quorvane_app *app) {
    if (!app || !app->gui || app->login.win < 0) return;
    const bool reg = app->login.register_mode;
    int last = -1;
    for (int f : k_field_order) {
        // In sign-in mode the register-only fields are hidden and are skipped; last keeps the last
        // field looked at.
        if (!reg && (f == QV_LF_DISPLAY || f == QV_LF_CONFIRM)) continue;
        last = app->login.area[f];
        const char *t = n_gui_textarea_get_text(app->gui, last);
        if (!t || !*t) break;
    }
    if (last >= 0) n_gui_set_focus(app->gui, last);
}

// Switches between sign-in and create-account. The confirm area is cleared on each switch and the
// status is blanked. The window is then placed again, because register mode adds two field blocks.
void login_toggle_mode(quorvane_app *app) {
    if (!app) return;
    app->login.register_mode = !app->login.register_mode;
    area_set(app, QV_LF_CONFIRM, "");
    set_status(app, QV_ST_PROGRESS, "");
    login_gui_sync_labels(app);
    login_gui_place(app);
    // the button clicked held the focus, and the keys typed next were lost
    login_focus_first_empty(app);
    app->redraw = 1;
}

// Signed in, the account exists: the form that comes back after a sign-out
// is the sign-in form, and nothing only creating an account asked for
// stays in it, so that Enter there signs in rather than registers again.
void login_signed_in(quorvane_app *app) {
    if (!app) return;
    area_set(app, QV_LF_DISPLAY, "");
    area_set(app, QV_LF_CONFIRM, "");
    // These buffers drive login_suggest_tick and login_name_taken; clearing them makes the next
    // account creation start its suggestions afresh.
    app->login.last_display[0] = app->login.last_suggest[0] = app->login.variant_base[0] = '\0';
    app->login.variant_counter = 0;
    // In sign-in mode already, there are no labels or layout to change.
    if (!app->login.register_mode) return;
    app->login.register_mode = 0;
    login_gui_sync_labels(app);
    login_gui_place(app);
}

// Acts only in register mode, and only when the status starts with the taken message. The username
// field must also still hold the last suggestion unchanged, so a name the user typed is never
// replaced.
void login_name_taken(quorvane_app *app, const char *text) {
    static const char taken[] = "That username is already taken";
    login_screen &l = app->login;
    if (!l.register_mode || std::strncmp(text, taken, sizeof taken - 1) || !l.last_suggest[0] ||
        std::strcmp(ui_textfield_text(&l.f_user), l.last_suggest))
        return;
    // The counter goes 0 or 1 to 2, then 3, 4 on each refusal. The first variant asked for is
    // therefore number 2.
    l.variant_counter = l.variant_counter < 2 ? 2 : l.variant_counter + 1;
    char name[sizeof l.last_suggest];
    // If no variant can be built, the counter has still advanced and the field keeps the refused
    // name.
    if (!quorvane_username_variant(l.variant_base, static_cast<unsigned long>(l.variant_counter), name, sizeof name)) return;
    if (!ui_textfield_set_utf8(&l.f_user, name)) return;
    // last_suggest follows the new name, so a further refusal of it still matches and moves to the
    // next number.
    std::memcpy(l.last_suggest, name, sizeof name);
    area_set(app, QV_LF_USER, name);
    set_status_held(app, QV_ST_WARNING, "Username taken: try the one above.");
}

// The areas are pulled first so the fields match what is on screen. Sign-in goes straight to
// start_connect(0). Registering checks, in order: length, confirm present, confirm equal.
void login_submit(quorvane_app *app) {
    if (!app) return;
    login_gui_pull(app);
    if (!app->login.register_mode) {
        start_connect(app, 0);
        return;
    }
    const char *confirm = app->gui && app->login.area[QV_LF_CONFIRM] >= 0
                              ? n_gui_textarea_get_text(app->gui, app->login.area[QV_LF_CONFIRM])
                              : nullptr;
    const size_t cl = confirm ? std::strlen(confirm) : 0;
    // Each check needs a non-empty password; an empty one goes on to start_connect(1).
    if (app->login.f_pass.length && !quorvane_password_long_enough(ui_textfield_text(&app->login.f_pass))) {
        form_refuse(app, QV_PASSWORD_TOO_SHORT);
    } else if (app->login.f_pass.length && !cl) {
        form_refuse(app, "Type the password again to confirm.");
    } else if (app->login.f_pass.length && cl &&
               (cl != static_cast<size_t>(app->login.f_pass.length) || !quorvane_ct_eq(confirm, app->login.f_pass.text, cl))) {
        form_refuse(app, "The two passwords do not match.");
    } else {
        start_connect(app, 1);
    }
}

// Refuses, in this order: empty username, empty password, an '@' in the name, a name that cannot
// be folded, and a display name that is too long. On success folded and display are filled and
// QV_LOGIN_READY is returned. Every other return leaves both empty.
int login_form_take(quorvane_app *app, int mode, char folded[QV_LOGIN_FOLDED_MAX + 1], char display[65]) {
    login_screen &l = app->login;
    folded[0] = display[0] = '\0';
    if (!l.f_user.length) {
        form_refuse(app, "Enter a username.");
        return QV_LOGIN_REFUSED;
    }
    if (!l.f_pass.length) {
        form_refuse(app, "Enter a password.");
        return QV_LOGIN_REFUSED;
    }
    if (std::strchr(ui_textfield_text(&l.f_user), '@')) {
        // Outside register mode an '@' is not refused; it returns QV_LOGIN_ADDRESS with nothing
        // filled.
        if (mode != 1) return QV_LOGIN_ADDRESS;
        form_refuse(app, "Choose a username; add an email in Settings later.");
        return QV_LOGIN_REFUSED;
    }
    if (!quorvane_username_fold(ui_textfield_text(&l.f_user), folded, QV_LOGIN_FOLDED_MAX + 1)) {
        form_refuse(app, "Username: 3-32 letters, digits, . _ -");
        return QV_LOGIN_REFUSED;
    }
    const char *typed_display = app->gui && l.area[QV_LF_DISPLAY] >= 0 ? n_gui_textarea_get_text(app->gui, l.area[QV_LF_DISPLAY]) : nullptr;
    // a longer name is refused whole, as the settings refuse it: it was cut
    // in silence, and the account began with a name the user never chose
    if (const size_t dl = mode == 1 ? app_display_name_length(typed_display) : 0; dl > QV_MSG_PROFILE_NAME_MAX) {
        char why[96];
        form_name_too_long(why, sizeof why, dl);
        form_refuse(app, why);
        return QV_LOGIN_REFUSED;
    }
    // display is filled only when creating an account and stays empty on sign-in.
    if (mode == 1) (void)app_new_display_name(typed_display, ui_textfield_text(&l.f_user), display);
    // Both the field and its area take the folded name. If the field cannot hold it, the field is
    // emptied while the area still shows it.
    if (!ui_textfield_set_utf8(&l.f_user, folded)) ui_textfield_clear(&l.f_user);
    area_set(app, QV_LF_USER, folded);
    // signed_out is cleared here, and save_loginprefs writes that value.
    l.signed_out = 0;
    return QV_LOGIN_READY;
}

// Keeps a copy of the username as the field holds it now, cut by snprintf to fit lookup_typed.
// login_lookup_show_typed puts it back into the area, and login_release drops the pending flag.
void login_lookup_begin(quorvane_app *app, int mode) {
    login_screen &l = app->login;
    l.lookup_pending = 1;
    l.lookup_mode = mode;
    std::snprintf(l.lookup_typed, sizeof l.lookup_typed, "%s", ui_textfield_text(&l.f_user));
}

void login_lookup_show_typed(quorvane_app *app) { area_set(app, QV_LF_USER, app->login.lookup_typed); }

// Wipes the password field and the toolkit's own buffers for the password and confirm areas,
// max_length + 1 bytes each. It also zeroes their length, cursor and selection, so the areas read
// as empty. The kind check comes before the cast of w->data. Server and username are not touched.
void login_wipe_secrets(quorvane_app *app) {
    if (!app) return;
    ui_textfield_clear(&app->login.f_pass);
    if (app->gui) {
        // the toolkit's copies of the typed password
        for (int i : {QV_LF_PASS, QV_LF_CONFIRM}) {
            int id = app->login.area[i];
            if (id < 0) continue;
            N_GUI_WIDGET *w = n_gui_get_widget(app->gui, id);
            if (w && w->kind == N_GUI_TYPE_TEXTAREA && w->data) {
                auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(w->data);
                if (td->text) quorvane_cleanse(td->text, td->max_length + 1);
                td->length = td->cursor = td->sel_start = td->sel_end = 0;
            }
        }
    }
}

// The area changes only after the field accepts the password. On false, both stay as they were.
bool login_set_password(quorvane_app *app, const char *new_password) {
    if (!ui_textfield_set_utf8(&app->login.f_pass, new_password)) return false;
    area_set(app, QV_LF_PASS, new_password);
    return true;
}

// Clears the username, the password and the three remember flags. The checkboxes are not redrawn
// here.
void login_forget(quorvane_app *app) {
    ui_textfield_clear(&app->login.f_user);
    login_wipe_secrets(app);
    area_set(app, QV_LF_USER, "");
    app->login.remember_user = app->login.remember_pass = app->login.auto_signin = 0;
}

void login_release(quorvane_app *app) {
    // a look-up or a reset request this worker ran is answered by no one now
    app->login.lookup_pending = app->login.reset_pending = 0;
}

// Clears the server and username fields; the password field is not touched here.
void login_shutdown(quorvane_app *app) {
    ui_textfield_clear(&app->login.f_server);
    ui_textfield_clear(&app->login.f_user);
}

// Suggests a username from the display name, in register mode only. It does nothing unless the
// display text differs from the one handled last time.
void login_suggest_tick(quorvane_app *app) {
    if (!app || !app->login.register_mode || !app->gui || app->login.area[QV_LF_DISPLAY] < 0) return;
    const char *shown = n_gui_textarea_get_text(app->gui, app->login.area[QV_LF_DISPLAY]);
    if (!shown) shown = "";
    // A display text too long for last_display never counts as unchanged, so it is handled again
    // on every call.
    if (!std::strncmp(shown, app->login.last_display, sizeof app->login.last_display - 1) &&
        std::strlen(shown) < sizeof app->login.last_display)
        return;
    std::snprintf(app->login.last_display, sizeof app->login.last_display, "%s", shown);
    const char *typed = n_gui_textarea_get_text(app->gui, app->login.area[QV_LF_USER]);
    if (typed && *typed && std::strcmp(typed, app->login.last_suggest)) return;  // the user's own choice stays
    char name[sizeof app->login.last_suggest];
    // If no suggestion can be made, the username area and field are emptied.
    if (!quorvane_username_suggest(shown, name, sizeof name)) name[0] = '\0';
    area_set(app, QV_LF_USER, name);
    if (!ui_textfield_set_utf8(&app->login.f_user, name)) ui_textfield_clear(&app->login.f_user);
    // last_suggest and variant_base both take the new name and the counter restarts.
    // login_name_taken then builds its variants from this name.
    std::memcpy(app->login.last_suggest, name, sizeof name);
    std::memcpy(app->login.variant_base, name, sizeof name);
    app->login.variant_counter = 0;
    app->redraw = 1;
}

/* ---- callbacks ---- */

static void login_cb_primary(int, void *user) { login_submit(static_cast<quorvane_app *>(user)); }
// The secondary button switches between sign-in and create-account.
static void login_cb_ghost(int, void *user) { login_toggle_mode(static_cast<quorvane_app *>(user)); }

// In register mode, makes a passphrase and puts it in the password, the confirm area and a held
// success status for the user to read. The local copy is then wiped. In sign-in mode, saves what
// was typed, blanks the status, sets recover_fill and switches to the recover screen.
static void login_cb_forgot(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->login.register_mode) {
        char phrase[5 * PASSPHRASE_WORDS + 1];
        if (quorvane_passphrase_generate(PASSPHRASE_WORDS, phrase, sizeof phrase) == 0 &&
            ui_textfield_set_utf8(&app->login.f_pass, phrase)) {
            area_set(app, QV_LF_PASS, phrase);
            area_set(app, QV_LF_CONFIRM, phrase);
            set_status_held(app, QV_ST_SUCCESS, phrase);
        }
        quorvane_cleanse(phrase, sizeof phrase);
    } else {
        login_gui_pull(app);
        set_status(app, QV_ST_PROGRESS, "");
        app->recover.recover_fill = 1;
        app->screen = QV_SCR_RECOVER;
    }
    app->redraw = 1;
}

// Picking a recent server fills the server area and field. An empty item is ignored.
static void login_cb_recent(int id, int index, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    const char *t = n_gui_combobox_get_item_text(app->gui, id, index);
    if (!t || !*t) return;
    area_set(app, QV_LF_SERVER, t);
    if (!ui_textfield_set_utf8(&app->login.f_server, t)) ui_textfield_clear(&app->login.f_server);
    app->redraw = 1;
}

// Boxes 0, 1 and 2 match the cases in login_check_rule.
static void login_cb_toggle_user(int, int checked, void *user) { login_check_rule(static_cast<quorvane_app *>(user), 0, checked); }
static void login_cb_toggle_pass(int, int checked, void *user) { login_check_rule(static_cast<quorvane_app *>(user), 1, checked); }
static void login_cb_toggle_auto(int, int checked, void *user) { login_check_rule(static_cast<quorvane_app *>(user), 2, checked); }

/* ---- build ---- */

static void themed(N_GUI_CTX *g, int id, int role) {
    N_GUI_THEME t;
    quorvane_ngui_theme(role, &t);
    n_gui_set_widget_theme(g, id, t);
}

// Adds a label and a text area limited to max bytes. The 10x10 rectangles are placeholders until
// login_gui_layout runs. A masked area shows '*'. The label id is stored in the slot whose table
// text matches label.
static int login_add_field(quorvane_app *app, const char *label, int masked, size_t max) {
    N_GUI_CTX *g = app->gui;
    int lid = n_gui_add_label(g, app->login.win, label, N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, lid, 5);
    int aid = n_gui_add_textarea(g, app->login.win, 0, max, form_field_edited, app, 0, 0, 10, 10);
    themed(g, aid, 2);
    if (masked) n_gui_textarea_set_mask_char(g, aid, '*');
    for (int i = 0; i < QV_LF_COUNT; i++)
        if (!std::strcmp(label, k_field_labels[i])) app->login.label[i] = lid;
    return aid;
}

// The default theme is set before any widget is made, so later widgets start from it. If the
// window cannot be added, win stays negative and every function here that checks it returns early.
void login_gui_build(quorvane_app *app) {
    if (!app || !app->gui) return;
    N_GUI_CTX *g = app->gui;
    login_screen &l = app->login;
    N_GUI_THEME wt;
    quorvane_ngui_theme(3, &wt);
    n_gui_set_default_theme(g, wt);
    float w, h, x, y;
    login_gui_metrics(app, &w, &h, &x, &y);
    l.win = n_gui_add_window(g, "login", x, y, w, h);
    if (l.win < 0) return;
    n_gui_window_set_flags(g, l.win, N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR);
    l.title = n_gui_add_label(g, l.win, "Quorvane", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, l.title, 4);
    l.subtitle = n_gui_add_label(g, l.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, l.subtitle, 5);
    if (recent_shown(app)) {
        l.recent_label = n_gui_add_label(g, l.win, "Recent servers", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
        themed(g, l.recent_label, 5);
        l.recent_box = n_gui_add_combobox(g, l.win, login_cb_recent, app, 0, 0, 10, 10);
        themed(g, l.recent_box, 2);
        for (int i = 0; i < app->login.recent_count && i < QV_RECENT_MAX; i++) n_gui_combobox_add_item(g, l.recent_box, app->login.recent[i]);
        // The first recent server is selected.
        n_gui_combobox_set_selected(g, l.recent_box, 0);
    }
    // made in the order they stand, which Tab follows
    for (int i : k_field_order)
        l.area[i] = login_add_field(app, k_field_labels[i], i == QV_LF_PASS || i == QV_LF_CONFIRM,
                                    i == QV_LF_SERVER ? QV_LOGIN_SERVER_MAX : QV_LOGIN_AREA_MAX);
    // Each checkbox starts from the flag that load_loginprefs may have set.
    l.cb_user = n_gui_add_checkbox(g, l.win, "Remember me", app->login.remember_user, login_cb_toggle_user, app, 0, 0, 10, 10);
    l.cb_pass = n_gui_add_checkbox(g, l.win, "Remember password (not secure)", app->login.remember_pass, login_cb_toggle_pass, app,
                                   0, 0, 10, 10);
    l.cb_auto = n_gui_add_checkbox(g, l.win, "Sign in automatically", app->login.auto_signin, login_cb_toggle_auto, app, 0, 0, 10, 10);
    for (int id : {l.cb_user, l.cb_pass, l.cb_auto}) themed(g, id, 2);
    l.btn_third = n_gui_add_button(g, l.win, "Forgot password?", N_GUI_SHAPE_ROUNDED, login_cb_forgot, app, 0, 0, 10, 10);
    themed(g, l.btn_third, 1);
    l.btn_primary = n_gui_add_button(g, l.win, "Log in", N_GUI_SHAPE_ROUNDED, login_cb_primary, app, 0, 0, 10, 10);
    themed(g, l.btn_primary, 0);
    l.btn_secondary = n_gui_add_button(g, l.win, "Create an account", N_GUI_SHAPE_ROUNDED, login_cb_ghost, app, 0, 0, 10, 10);
    themed(g, l.btn_secondary, 1);
    l.status = n_gui_add_label(g, l.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    // Layout runs after every widget exists. The fields' current text is then copied into the new
    // areas.
    login_gui_layout(app);
    area_set(app, QV_LF_SERVER, ui_textfield_text(&app->login.f_server));
    area_set(app, QV_LF_USER, ui_textfield_text(&app->login.f_user));
    area_set(app, QV_LF_PASS, ui_textfield_text(&app->login.f_pass));
    login_gui_sync_labels(app);
    login_gui_set_status(app);
    login_focus_first_empty(app);
    // The window is always built, then closed again when the app starts on another screen.
    if (app->screen != QV_SCR_LOGIN) n_gui_close_window(g, l.win);
}

/* ---- preferences ---- */

int data_dir_for(const quorvane_app *app, char *out, size_t cap) {
    if (!app || !out || !cap) return -1;
    out[0] = '\0';
    int n = -1;
    if (app->data_override[0]) {
        n = std::snprintf(out, cap, "%s", app->data_override);
    } else if (ALLEGRO_PATH *p = al_get_standard_path(ALLEGRO_USER_DATA_PATH)) {
        n = std::snprintf(out, cap, "%s", al_path_cstr(p, '/'));
        al_destroy_path(p);
    }
    if (n <= 0 || static_cast<size_t>(n) >= cap || static_cast<size_t>(n) > QV_DATA_OVERRIDE_MAX) {
        out[0] = '\0';
        return -1;
    }
    while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
    return app_mkdir_p(out);
}

static int prefs_path(const quorvane_app *app, char *path, size_t cap) {
    // Sized to the longest directory data_dir_for accepts.
    char dir[QV_DATA_OVERRIDE_MAX + 1];
    if (data_dir_for(app, dir, sizeof dir) != 0 || quorvane_datadir_loginprefs_path(dir, path, cap) != 0) {
        path[0] = '\0';
        return -1;
    }
    return 0;
}

// Reads the saved preferences into the app. If the file cannot be found or read, only a theme
// override is applied.
void load_loginprefs(quorvane_app *app) {
    if (!app) return;
    char path[PREFS_PATH_MAX + 1];
    quorvane_loginprefs p;
    if (prefs_path(app, path, sizeof path) != 0 || quorvane_loginprefs_load(path, &p) != 0) {
        if (app->theme_override >= 0) ui_theme_set(static_cast<unsigned>(app->theme_override));
        return;
    }
    // A theme override wins over the saved theme.
    if (app->theme_override >= 0) p.theme = app->theme_override;
    app->login.remember_user = p.remember_user ? 1 : 0;
    app->login.remember_pass = p.remember_password ? 1 : 0;
    app->link_previews = p.link_previews ? 1 : 0;
    app->presence_public = p.presence_public ? 1 : 0;
    app->notif_hide = p.notif_hide ? 1 : 0;
    if (p.theme >= 0) ui_theme_set(static_cast<unsigned>(p.theme));
    app->emoji_style = p.emoji_style ? 1 : 0;
    if (quorvane_quick_react_valid(p.quick_react)) std::snprintf(app->quick_react, sizeof app->quick_react, "%s", p.quick_react);
    // Automatic sign-in survives only with a remembered, non-empty password.
    app->login.auto_signin = p.remember_password && p.password[0] ? (p.auto_signin ? 1 : 0) : 0;
    app->login.signed_out = p.signed_out ? 1 : 0;
    // The count is clamped to the table's size, and the unused slots are emptied.
    app->login.recent_count = std::clamp(p.recent_count, 0, QV_RECENT_MAX);
    for (int i = 0; i < QV_RECENT_MAX; i++) std::snprintf(app->login.recent[i], QV_RECENT_LEN, "%s", i < app->login.recent_count ? p.recent[i] : "");
    if (app->worker) quorvane_worker_set_presence_public(app->worker, app->presence_public);
    if (p.server[0] && !ui_textfield_set_utf8(&app->login.f_server, p.server)) ui_textfield_clear(&app->login.f_server);
    // The saved username is restored only when remember_user is set. A saved value the field
    // cannot hold empties the field.
    if (app->login.remember_user && p.username[0] && !ui_textfield_set_utf8(&app->login.f_user, p.username)) ui_textfield_clear(&app->login.f_user);
    if (p.remember_password && p.password[0] && !ui_textfield_set_utf8(&app->login.f_pass, p.password)) ui_textfield_clear(&app->login.f_pass);
    app->login.login_focus = app->login.f_user.length ? 2 : 1;
    // p held the remembered password, so it is wiped.
    quorvane_cleanse(&p, sizeof p);
}

// Writes the current preferences. Nothing is written without a path, and a failed write is only
// logged.
void save_loginprefs(quorvane_app *app) {
    if (!app) return;
    char path[PREFS_PATH_MAX + 1];
    if (prefs_path(app, path, sizeof path) != 0) return;
    quorvane_loginprefs p;
    // The struct is zeroed, so fields not set below, the password among them, are saved as zero
    // bytes.
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.server, sizeof p.server, "%s", ui_textfield_text(&app->login.f_server));
    // The username is written even when remember_user is off; load_loginprefs ignores it in that
    // case.
    std::snprintf(p.username, sizeof p.username, "%s", ui_textfield_text(&app->login.f_user));
    p.remember_user = app->login.remember_user;
    p.remember_password = app->login.remember_pass;
    // The password is copied only when remembered, at most QV_LOGINPREFS_PASS_MAX bytes.
    if (app->login.remember_pass) std::memcpy(p.password, app->login.f_pass.text, std::min<size_t>(app->login.f_pass.length, QV_LOGINPREFS_PASS_MAX));
    p.link_previews = app->link_previews;
    p.presence_public = app->presence_public;
    p.notif_hide = app->notif_hide;
    p.theme = ui_theme_get();
    p.emoji_style = app->emoji_style;
    std::snprintf(p.quick_react, sizeof p.quick_react, "%s", app->quick_react);
    p.auto_signin = app->login.auto_signin && app->login.remember_pass;
    p.signed_out = app->login.signed_out;
    p.recent_count = std::clamp(app->login.recent_count, 0, QV_RECENT_MAX);
    for (int i = 0; i < p.recent_count; i++) std::snprintf(p.recent[i], sizeof p.recent[i], "%s", app->login.recent[i]);
    // The current server is folded into the recent list. The updated list is copied back so this
    // session's window shows it on its next build.
    quorvane_loginprefs_touch_server(&p, p.server);
    app->login.recent_count = std::clamp(p.recent_count, 0, QV_RECENT_MAX);
    for (int i = 0; i < QV_RECENT_MAX; i++) std::snprintf(app->login.recent[i], QV_RECENT_LEN, "%s", i < app->login.recent_count ? p.recent[i] : "");
    if (quorvane_loginprefs_save(path, &p) != 0) n_log(LOG_ERR, "could not save the login preferences");
    quorvane_cleanse(&p, sizeof p);
}

// The id of the username area, which is -1 while the form is not built.
int32_t login_name_field(const quorvane_app *app) { return app->login.area[QV_LF_USER]; }
