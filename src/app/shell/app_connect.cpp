// Submitting the login form, once the form took what was typed
// (login_form_take): where the account's files live, and starting the
// worker that connects and signs in.
#include "app.h"

#include "client_autofill.h"
#include "client_datadir.h"
#include "client_session.h"
#include "n_gui_kinds.h"
#include "n_files.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_emojiseed.h"
#include "worker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

constexpr size_t ACCOUNT_DIR_MAX = 1023;
constexpr size_t PATH_MAX_APP = 1055;
constexpr const char *DEFAULT_PORT = "7420";
constexpr int LEGACY_PINS_MAX = 16;            // older pins re-filed at most
constexpr size_t LEGACY_PIN_NAME_MAX = 159;

int parse_hostport(const char *text, char *host, size_t host_cap, char *port, size_t port_cap) {
    if (!text || !host || !port || !host_cap || !port_cap) return -1;
    host[0] = port[0] = '\0';
    const size_t len = std::strlen(text);
    const char *h = text;
    size_t hl = len;
    const char *p = nullptr;
    if (text[0] == '[') {
        // a bracketed address literal: the brackets are not part of the host
        const char *close = std::strchr(text, ']');
        if (!close) return -1;
        h = text + 1;
        hl = static_cast<size_t>(close - h);
        if (close[1] == ':') p = close + 2;
        else if (close[1]) return -1;
    } else if (const char *colon = std::strrchr(text, ':'); colon && colon != text && std::strchr(text, ':') == colon) {
        hl = static_cast<size_t>(colon - text);
        p = colon + 1;
    }
    // several colons without brackets: an address literal, on the default port
    if (!hl || hl >= host_cap || hl > 127) return -1;
    std::memcpy(host, h, hl);
    host[hl] = '\0';
    const char *pv = p && *p ? p : DEFAULT_PORT;
    if (std::strlen(pv) >= port_cap || std::strlen(pv) > 15) return -1;
    std::snprintf(port, port_cap, "%s", pv);
    return 0;
}

int app_mkdir_p(const char *path) {
    char tmp[PATH_MAX_APP + 1];
    if (std::snprintf(tmp, sizeof tmp, "%s", path) >= static_cast<int>(sizeof tmp)) return -1;
    for (char *q = tmp + 1; *q; q++) {
        if (*q != '/') continue;
        *q = '\0';
        if (mkdir(tmp, 0700) != 0 && errno != EEXIST) return -1;
        *q = '/';
    }
    return mkdir(tmp, 0700) == 0 || errno == EEXIST ? 0 : -1;
}

static int join(char *out, size_t cap, const char *dir, const char *name) {
    int n = std::snprintf(out, cap, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

constexpr size_t DISPLAY_NAME_MAX = QV_MSG_PROFILE_NAME_MAX;
constexpr const char *PENDING_NAME = "display_name.pending";

static bool blank(char c) { return c == ' ' || c == '\t'; }

size_t app_display_name_length(const char *typed_display) {
    const char *d = typed_display ? typed_display : "";
    while (blank(*d)) d++;
    size_t n = std::strlen(d);
    while (n && blank(d[n - 1])) n--;
    return n;
}

bool app_new_display_name(const char *typed_display, const char *typed_user, char out[DISPLAY_NAME_MAX + 1]) {
    out[0] = '\0';
    const char *d = typed_display ? typed_display : "";
    while (blank(*d)) d++;
    const char *src = d;
    if (!*d) {
        if (!typed_user || !quorvane_username_has_caps(typed_user)) return false;
        src = typed_user;
        while (blank(*src)) src++;
    }
    size_t n = n_gui_utf8_cut(src, std::strlen(src), DISPLAY_NAME_MAX);
    while (n && blank(src[n - 1])) n--;
    std::memcpy(out, src, n);
    out[n] = '\0';
    return n > 0;
}

// A name or status an older client stored doubly encoded (its UTF-8 read as
// Latin-1 and encoded again) is mended once, at sign-in.
void app_repair_own_profile(quorvane_app *app) {
    if (!app || !app->worker) return;
    char name[DISPLAY_NAME_MAX + 1] = {}, about[129] = {}, fixed_name[sizeof name], fixed_about[sizeof about];
    if (quorvane_worker_self_profile(app->worker, name, sizeof name, about, sizeof about) < 0) return;
    const bool n = quorvane_utf8_undouble(name, fixed_name, sizeof fixed_name) == 1;
    const bool a = quorvane_utf8_undouble(about, fixed_about, sizeof fixed_about) == 1;
    if ((n || a) && quorvane_worker_set_self_profile(app->worker, n ? fixed_name : name, a ? fixed_about : about) == 0)
        n_log(LOG_INFO, "profile: repaired a double-encoded name/status");
}

// Whole or not at all, and its name synced: a kill half-way would otherwise
// leave a cut name for the next sign-in, and a power cut lose the typed one.
void app_keep_pending_name(const char *account, const char *display) {
    char pending[PATH_MAX_APP + 1];
    if (!account || !display || join(pending, sizeof pending, account, PENDING_NAME)) return;
    if (!n_file_write_atomic(pending, display, std::strlen(display), 0600))
        n_log(LOG_ERR, "profile: could not keep the typed display name for after sign-in");
}

void app_apply_pending_name(quorvane_app *app) {
    if (!app || !app->worker || !app->account_dir[0]) return;
    char path[PATH_MAX_APP + 1];
    if (join(path, sizeof path, app->account_dir, PENDING_NAME)) return;
    FILE *f = std::fopen(path, "rb");
    if (!f) return;
    char name[DISPLAY_NAME_MAX + 1] = {};
    size_t n = std::fread(name, 1, DISPLAY_NAME_MAX, f);
    std::fclose(f);
    name[n_gui_utf8_cut(name, n, DISPLAY_NAME_MAX)] = '\0';
    char own[DISPLAY_NAME_MAX + 1] = {}, about[129] = {};
    bool done = true;  // nothing to store: the file has served
    if (name[0] && quorvane_worker_self_profile(app->worker, own, sizeof own, about, sizeof about) >= 0 &&
        (!own[0] || !std::strcmp(own, ui_textfield_text(&app->login.f_user))))
        done = quorvane_worker_set_self_profile(app->worker, name, about) == 0;
    // kept when storing failed, so that the next sign-in tries again
    if (done) std::remove(path);
}

// One pre-sign-in exchange (kind 1 whose address this is, 2 e-mail a reset
// code) with the username field as typed; the worker ends with status 7.
static int start_preauth(quorvane_app *app, int kind) {
    char host[128], port[16], data[QV_DATA_OVERRIDE_MAX + 1], pin[PATH_MAX_APP + 1], keys[PATH_MAX_APP + 1];
    if (parse_hostport(ui_textfield_text(&app->login.f_server), host, sizeof host, port, sizeof port) != 0 ||
        data_dir_for(app, data, sizeof data) != 0 || quorvane_datadir_pin_path(data, host, port, pin, sizeof pin) != 0 ||
        std::snprintf(keys, sizeof keys, "%s.resolve", pin) >= static_cast<int>(sizeof keys)) {
        set_status(app, QV_ST_ERROR, "That server address is too long.");
        return -1;
    }
    char dir[PATH_MAX_APP + 1];
    std::snprintf(dir, sizeof dir, "%s", pin);
    if (char *slash = std::strrchr(dir, '/')) *slash = '\0';
    app_mkdir_p(dir);
    app_drop_worker(app);
    quorvane_worker_config cfg{};
    cfg.server_host = host;
    cfg.server_port = port;
    cfg.username = ui_textfield_text(&app->login.f_user);
    cfg.password = ui_textfield_text(&app->login.f_pass);  // "" when none was typed
    cfg.keystore_path = keys;
    cfg.pin_path = pin;
    cfg.max_attempts = 3;
    cfg.preauth_mode = kind;
    app->worker = quorvane_worker_start(&cfg);
    quorvane_cleanse(&cfg, sizeof cfg);
    if (!app->worker) {
        set_status(app, QV_ST_ERROR, "Could not start the connection.");
        return -1;
    }
    quorvane_netwatch_attach(&app->netwatch, app->worker, host);
    app->login.lookup_pending = app->login.reset_pending = 0;
    app->screen = QV_SCR_CONNECTING;
    return 0;
}

// An e-mail address in the username field: the server says whose it is,
// and the main loop connects again with the name found.
static int start_lookup(quorvane_app *app, int mode) {
    if (start_preauth(app, 1) != 0) return -1;
    login_lookup_begin(app, mode);
    set_status(app, QV_ST_PROGRESS, "Looking up your address…");
    return 0;
}

int quorvane_app_email_reset_request(quorvane_app *app) {
    if (!app) return -1;
    login_gui_pull(app);
    if (!app->login.f_user.length || std::strchr(ui_textfield_text(&app->login.f_user), '@')) {
        set_status(app, QV_ST_ERROR, "Type your USERNAME on the sign-in card for this.");
        return -1;
    }
    // the worker refuses a start without a password: the typed one, or none
    if (start_preauth(app, 2) != 0) return -1;
    app->login.reset_pending = 1;
    set_status(app, QV_ST_PROGRESS, "Asking the server…");
    return 0;
}

static void reset_answer(quorvane_app *app, bool have, const quorvane_cs_preauth_info &info) {
    app->login.reset_pending = 0;
    app->screen = QV_SCR_RECOVER;
    if (have && info.status == 0)
        set_status_held(app, QV_ST_SUCCESS, "If the account has a verified address, a code is on its way. It works in 24 "
                                       "hours: come back then and type it here.");
    else if (have && info.status == 1)
        set_status(app, QV_ST_ERROR, "This server sends no email; the person who runs it can switch it on.");
    else
        set_status(app, QV_ST_ERROR, "The server refused. Try again later.");
}

void app_lookup_answer(quorvane_app *app) {
    if (!app) return;
    quorvane_cs_preauth_info info{};
    const bool have = app->worker && quorvane_worker_preauth_result(app->worker, reinterpret_cast<uint8_t *>(&info)) == 0;
    app_drop_worker(app);
    if (app->login.reset_pending) reset_answer(app, have, info);
    if (!app->login.lookup_pending) {
        quorvane_cleanse(&info, sizeof info);
        return;
    }
    app->login.lookup_pending = 0;
    info.text[sizeof info.text - 1] = '\0';
    if (!have || info.status != 0 || !info.text[0] || !ui_textfield_set_utf8(&app->login.f_user, info.text)) {
        app->screen = QV_SCR_LOGIN;
        set_status(app, QV_ST_ERROR, "Could not look it up.");
    } else if (start_connect(app, app->login.lookup_mode) == 0) {
        login_lookup_show_typed(app);
    }
    quorvane_cleanse(&info, sizeof info);
}

static bool is_dir(const char *p) {
    struct stat st;
    return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool is_file(const char *p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// The older one-account layout: moved once into the per-server place, then
// its pins re-filed under their own servers.
int app_migrate_legacy(const char *data, const char *host, const char *port, const char *user, const char *account) {
    char legacy[PATH_MAX_APP + 1], pin_name[160], pin[PATH_MAX_APP + 1], server_dir[PATH_MAX_APP + 1];
    if (!data || !account || is_dir(account) || quorvane_datadir_legacy_account_dir(data, user, legacy, sizeof legacy) ||
        !is_dir(legacy) || quorvane_datadir_legacy_pin_name(host, port, pin_name, sizeof pin_name) ||
        join(pin, sizeof pin, legacy, pin_name) || !is_file(pin))
        return 0;
    if (quorvane_datadir_server_dir(data, host, port, server_dir, sizeof server_dir) || app_mkdir_p(server_dir) ||
        std::rename(legacy, account) != 0) {
        n_log(LOG_ERR, "datadir: could not migrate the legacy account dir; starting fresh for this server");
        return -1;
    }
    n_log(LOG_INFO, "datadir: migrated the legacy account store to the per-server layout");
    DIR *d = opendir(account);
    if (!d) return 1;
    int seen = 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, "pin_", 4) || std::strlen(e->d_name) > LEGACY_PIN_NAME_MAX) continue;
        if (++seen > LEGACY_PINS_MAX) break;
        char h[128], p[16], from[PATH_MAX_APP + 1], to[PATH_MAX_APP + 1], dir[PATH_MAX_APP + 1];
        if (quorvane_datadir_legacy_pin_split(e->d_name, h, sizeof h, p, sizeof p) ||
            quorvane_datadir_pin_path(data, h, p, to, sizeof to) || is_file(to) || join(from, sizeof from, account, e->d_name) ||
            quorvane_datadir_server_dir(data, h, p, dir, sizeof dir))
            continue;
        if (app_mkdir_p(dir) != 0 || std::rename(from, to) != 0) n_log(LOG_ERR, "datadir: could not re-file a legacy server pin");
    }
    closedir(d);
    return 1;
}

int start_connect(quorvane_app *app, int mode) {
    if (!app) return -1;
    char folded[QV_LOGIN_FOLDED_MAX + 1], display[DISPLAY_NAME_MAX + 1];
    switch (login_form_take(app, mode, folded, display)) {
    case QV_LOGIN_REFUSED: return -1;
    case QV_LOGIN_ADDRESS: return start_lookup(app, mode);
    default: break;
    }
    const bool has_display = display[0] != '\0';
    save_loginprefs(app);

    char host[128], port[16], data[QV_DATA_OVERRIDE_MAX + 1], account[ACCOUNT_DIR_MAX + 1], pin[PATH_MAX_APP + 1];
    char keys[PATH_MAX_APP + 1], store[PATH_MAX_APP + 1], emoji[PATH_MAX_APP + 1], sticker[PATH_MAX_APP + 1];
    const bool placed = parse_hostport(ui_textfield_text(&app->login.f_server), host, sizeof host, port, sizeof port) == 0 &&
                        data_dir_for(app, data, sizeof data) == 0 &&
                        quorvane_datadir_account_dir(data, host, port, folded, account, sizeof account) == 0;
    // a failed migration is logged, and signing in goes on with a fresh directory
    if (placed) (void)app_migrate_legacy(data, host, port, folded, account);
    if (!placed || app_mkdir_p(account) != 0 ||
        quorvane_datadir_pin_path(data, host, port, pin, sizeof pin) != 0 || join(keys, sizeof keys, account, "device.keys") ||
        join(store, sizeof store, account, "msgstore") || join(emoji, sizeof emoji, account, "emoji-cache") ||
        join(sticker, sizeof sticker, account, "sticker-cache")) {
        set_status(app, QV_ST_ERROR, "That server address is too long.");
        return -1;
    }
    std::snprintf(app->account_dir, sizeof app->account_dir, "%s", account);
    std::snprintf(app->emoji_cache_path, sizeof app->emoji_cache_path, "%s", emoji);
    std::snprintf(app->sticker_cache_path, sizeof app->sticker_cache_path, "%s", sticker);
    if (has_display) app_keep_pending_name(account, display);
    // The installed packs go into the account's caches before the worker
    // opens them, so the first frame signed in already has its emoji.
    emoji_seed_at_signin(app->emoji_cache_path);
    app_open_pack_caches(app);
    quorvane_worker_config cfg{};
    cfg.server_host = host;
    cfg.server_port = port;
    cfg.username = folded;
    cfg.password = ui_textfield_text(&app->login.f_pass);
    cfg.keystore_path = keys;
    cfg.pin_path = pin;
    cfg.msgstore_dir = store;
    cfg.emoji_dir = emoji;
    cfg.sticker_dir = sticker;
    cfg.register_ = mode == 1;
    cfg.max_attempts = 3;
    cfg.backoff_max_ms = QV_RECONNECT_MAX_MS;
    cfg.presence_private = !app->presence_public;
    cfg.notif_show = !app->notif_hide;
    // a recovery run carries what the recovery and reset forms handed over
    if (app->recover.recovery_key[0]) cfg.recovery_key = app->recover.recovery_key;
    if (app->recover.reset_code[0]) cfg.reset_code = app->recover.reset_code;
    if (app->recover.email_code[0]) cfg.email_code = app->recover.email_code;
    app_drop_worker(app);
    app->worker = quorvane_worker_start(&cfg);  // copies every text before it returns
    quorvane_cleanse(&cfg, sizeof cfg);
    quorvane_cleanse(app->recover.recovery_key, sizeof app->recover.recovery_key);
    quorvane_cleanse(app->recover.reset_code, sizeof app->recover.reset_code);
    quorvane_cleanse(app->recover.email_code, sizeof app->recover.email_code);
    if (!app->worker) {
        set_status(app, QV_ST_ERROR, "Could not start the connection.");
        return -1;
    }
    quorvane_netwatch_attach(&app->netwatch, app->worker, host);
    // handed on: the form keeps the password only when the user asked to remember it
    if (!app->login.remember_pass) login_wipe_secrets(app);
    quorvane_worker_set_presence_public(app->worker, app->presence_public);
    quorvane_worker_set_notif_hide(app->worker, app->notif_hide);
    app->screen = QV_SCR_CONNECTING;
    set_status(app, QV_ST_PROGRESS, "");
    return 0;
}

/* ---- trying again now ---- */

// The back-off is for a server nobody is waiting on: a user who sends or
// clicks the notice is, and the worker's nap ends at once. Only while the
// link is down, and only on such acts, not on every key: a stream of
// attempts would then follow the typing.
void app_retry_now(quorvane_app *app) {
    if (app && app->worker && quorvane_app_conn_notice(app)) quorvane_worker_kick(app->worker);
}

int app_conn_notice_click(quorvane_app *app, float x, float y, float w, float h) {
    if (!app || !quorvane_app_conn_notice(app)) return 0;
    ui_mark("connection notice", x, y, w, h);
    if (!ui_hit(app->mouse.x, app->mouse.y, x, y, w, h)) return 0;
    if (app->mouse.cursor == 0) app->mouse.cursor = 1;
    if (!app->mouse.clicked) return 0;
    app->mouse.clicked = 0;
    app_retry_now(app);
    return 1;
}
