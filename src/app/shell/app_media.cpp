// Pictures and files of the chat: the picture cache and its failure ring,
// the one blob transfer at a time and the action queued behind a picture
// fetch, downloads into the data folder under a name nothing else holds, and
// the hand-off of a saved file to the desktop. The worker writes a download
// under a temporary name and renames it once whole, so a failed or cut
// download never leaves a partial file under the name shown to the user.
#include "app.h"
#include "n_common.h"
#include "app_media.h"

#include "n_gui.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "worker.h"

#include <allegro5/allegro.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool same(const app_media_id &a, const app_media_id *b) { return b && !std::memcmp(a.b, b->b, sizeof a.b); }

app_img_slot *slot_of(quorvane_app *app, const app_media_id *msg, uint64_t key) {
    for (app_img_slot &s : app->media.cache)
        if (s.used && s.key == key && same(s.msg, msg)) return &s;
    return nullptr;
}

// The slot is free for a new request: nothing running on the worker's side
// that this record has not completed yet.
bool slot_busy(const quorvane_app *app) { return app->media.transfer_active != 0; }

void arm_image(quorvane_app *app, const app_media_id *msg, uint64_t key, const char *ext, int reduced) {
    app_media &m = app->media;
    m.img_pending = 1;
    m.img_reduced = reduced;
    m.img_msg = *msg;
    m.img_key = key;
    std::snprintf(m.img_ext, sizeof m.img_ext, "%s", ext);
    app->media.transfer_active = 1;
}

// The fetch of a reduced picture (inline or poster): silent when refused,
// retried on a later frame unless it failed within 30 s.
void fetch_reduced(quorvane_app *app, const quorvane_file_meta *req, const app_media_id *msg, uint64_t key, const char *ext) {
    if (app->media.queued || slot_busy(app)) return;
    const app_img_slot *s = slot_of(app, msg, key);
    if ((s && s->bmp) || img_failed(app, msg, key)) return;
    if (quorvane_worker_download_mem(app->worker, req) != 0) return;
    arm_image(app, msg, key, ext, 1);
}

void queue_action(quorvane_app *app, int action, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key) {
    app_media &m = app->media;
    m.queued = action;
    m.queued_file = *file;
    m.queued_msg = msg ? *msg : app_media_id{};
    m.queued_key = key;
}

// The download's folder, absolute (the desktop's opener is given the path
// as it stands, and one beginning with '-' would read as an option), made
// when missing: 0, or -1 when it does not fit or cannot be made.
int downloads_dir(const quorvane_app *app, char *out, size_t cap) {
    char data[QV_DL_TARGET_MAX];
    if (data_dir_for(app, data, sizeof data) != 0) return -1;
    char cwd[PATH_MAX];
    int n;
    if (data[0] == '/')
        n = std::snprintf(out, cap, "%s/downloads", data);
    else if (getcwd(cwd, sizeof cwd))
        n = std::snprintf(out, cap, "%s/%s/downloads", std::strcmp(cwd, "/") ? cwd : "", data);
    else
        return -1;
    if (n <= 0 || static_cast<size_t>(n) >= cap) return -1;
    return app_mkdir_p(out);
}

// Runs the queued action, once, after the transfer it waited for ended.
void run_queued(quorvane_app *app) {
    app_media &m = app->media;
    const int action = m.queued;
    if (!action) return;
    quorvane_file_meta file = m.queued_file;
    const app_media_id msg = m.queued_msg;
    const uint64_t key = m.queued_key;
    m.queued = QV_MACT_NONE;
    quorvane_cleanse(&m.queued_file, sizeof m.queued_file);
    m.running_queued = 1;
    if (action == QV_MACT_VIEW)
        quorvane_app_view_image(app, &file, &msg, key);
    else
        start_download(app, &file, action == QV_MACT_OPEN);
    m.running_queued = 0;
    quorvane_cleanse(&file, sizeof file);
}

}  // namespace

/* ---- ids and the picture cache ---- */

app_media_id app_media_msg_id(const uint8_t author[16], uint64_t msg_id) {
    app_media_id id{};
    if (author) std::memcpy(id.b, author, 8);
    for (int i = 0; i < 8; i++) id.b[8 + i] = static_cast<uint8_t>(msg_id >> (8 * i));
    return id;
}

ALLEGRO_BITMAP *quorvane_app_cached_image(quorvane_app *app, const app_media_id *msg, uint64_t key) {
    const app_img_slot *s = app && msg ? slot_of(app, msg, key) : nullptr;
    return s ? s->bmp : nullptr;
}

int quorvane_app_cached_is_poster(quorvane_app *app, const app_media_id *msg, uint64_t key) {
    const app_img_slot *s = app && msg ? slot_of(app, msg, key) : nullptr;
    return s ? s->reduced : 0;
}

int img_failed(quorvane_app *app, const app_media_id *msg, uint64_t key) {
    if (!app || !msg) return 0;
    const double now = n_gui_get_time();
    for (const app_img_fail &f : app->media.failed)
        if (f.used && f.key == key && same(f.msg, msg) && now - f.at < QV_IMG_RETRY_S) return 1;
    return 0;
}

void app_media_cache_put(quorvane_app *app, const app_media_id *msg, uint64_t key, ALLEGRO_BITMAP *bmp, int reduced) {
    if (!app || !msg) {
        if (bmp) al_destroy_bitmap(bmp);
        return;
    }
    app_media &m = app->media;
    // the full picture takes the place of its reduced one
    app_img_slot *s = slot_of(app, msg, key);
    for (app_img_slot &c : m.cache)
        if (!s && !c.used) s = &c;
    // round robin, not least recently used: the order is the same whatever was drawn
    if (!s) {
        s = &m.cache[m.victim];
        m.victim = (m.victim + 1) % QV_IMG_SLOTS;
    }
    if (s->bmp) al_destroy_bitmap(s->bmp);
    s->used = 1;
    s->msg = *msg;
    s->key = key;
    s->bmp = bmp;
    s->reduced = reduced;
    m.generation++;
}

int app_media_slot_taken(quorvane_app *app) {
    int busy = 0;
    return slot_busy(app) || (app->worker && (quorvane_worker_xfer_status(app->worker, &busy, nullptr, nullptr) != 0 || busy));
}

void app_media_fail_note(quorvane_app *app, const app_media_id *msg, uint64_t key) {
    if (!app || !msg) return;
    app_media &m = app->media;
    app_img_fail &f = m.failed[m.fail_next];
    m.fail_next = (m.fail_next + 1) % QV_IMG_SLOTS;
    f.used = 1;
    f.msg = *msg;
    f.key = key;
    f.at = n_gui_get_time();
}

const char *image_ext(const char *mime) {
    static const char *const table[][2] = {
        {"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/gif", ".gif"}, {"image/webp", ".webp"}};
    if (!mime) return nullptr;
    for (const auto &row : table)
        if (!std::strcmp(mime, row[0])) return row[1];
    return nullptr;
}

ALLEGRO_BITMAP *app_media_decode(const uint8_t *bytes, size_t len, const char *ext, int side) {
    ALLEGRO_BITMAP *src = load_memory_bitmap(bytes, len, ext);
    if (!src) return nullptr;
    const int w = al_get_bitmap_width(src), h = al_get_bitmap_height(src);
    const int longer = std::max(w, h);
    const float k = longer > side ? static_cast<float>(side) / static_cast<float>(longer) : 1.0f;
    const int dw = std::max(1, static_cast<int>(static_cast<float>(w) * k)), dh = std::max(1, static_cast<int>(static_cast<float>(h) * k));
    // drawn each frame: a bitmap of the display where there is one
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_TARGET_BITMAP | ALLEGRO_STATE_BLENDER | ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags(al_get_current_display() ? ALLEGRO_VIDEO_BITMAP | ALLEGRO_MIN_LINEAR | ALLEGRO_MAG_LINEAR
                                                     : ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *dst = al_create_bitmap(dw, dh);
    if (!dst && al_get_current_display()) {
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        dst = al_create_bitmap(dw, dh);
    }
    if (dst) {
        al_set_target_bitmap(dst);
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        al_set_blender(ALLEGRO_ADD, ALLEGRO_ONE, ALLEGRO_ZERO);
        al_draw_scaled_bitmap(src, 0, 0, static_cast<float>(w), static_cast<float>(h), 0, 0, static_cast<float>(dw),
                              static_cast<float>(dh), 0);
    }
    al_restore_state(&st);
    al_destroy_bitmap(src);
    return dst;
}

/* ---- actions ---- */

void quorvane_app_auto_image(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key) {
    // a picture's own poster is only 256 pixels: the picture itself is fetched, reduced to 512
    if (!app || !app->worker || !file || !msg || app->media.img_pending) return;
    if (file->blob.size < 1 || file->blob.size > QV_IMG_INLINE_MAX) return;
    const char *ext = image_ext(file->mime);
    if (!ext) return;
    fetch_reduced(app, file, msg, key, ext);
}

void quorvane_app_view_poster(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key) {
    if (!app || !app->worker || !file || !msg || !file->has_thumb || app->media.img_pending) return;
    // the poster's size is the peer's word: no larger than a picture fetched on its own
    if (file->thumb.size < 1 || file->thumb.size > QV_IMG_INLINE_MAX) return;
    quorvane_file_meta req{};
    req.blob = file->thumb;
    std::snprintf(req.mime, sizeof req.mime, "image/png");
    fetch_reduced(app, &req, msg, key, ".png");
    quorvane_cleanse(&req, sizeof req);
}

void quorvane_app_view_image(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key) {
    if (!app || !file || !msg) return;
    const app_img_slot *s = slot_of(app, msg, key);
    if (s && s->bmp && !s->reduced) return;
    const char *ext = image_ext(file->mime);
    if (!ext) return set_status(app, QV_ST_ERROR, "Unsupported image format.");
    if (!app_media_fetchable(file)) return set_status(app, QV_ST_ERROR, "Could not load the image.");
    app_media &m = app->media;
    const bool accepted = app->worker && !slot_busy(app) && quorvane_worker_download_mem(app->worker, file) == 0;
    if (!accepted) {
        // behind an inline picture it waits (a later view taking an earlier
        // one's place); behind anything else it is refused
        if (m.img_pending && m.img_reduced && !m.running_queued && (!m.queued || m.queued == QV_MACT_VIEW)) {
            quorvane_cleanse(&m.queued_file, sizeof m.queued_file);
            queue_action(app, QV_MACT_VIEW, file, msg, key);
            return set_status(app, QV_ST_PROGRESS, "Loading image…");
        }
        return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    }
    arm_image(app, msg, key, ext, 0);
    set_status(app, QV_ST_PROGRESS, "Loading image…");
}

void quorvane_app_open_image(quorvane_app *app, const quorvane_file_meta *file, const quorvane_ms_msgrec *msg, uint64_t key) {
    if (!app || !file || !msg) return;
    app_media &m = app->media;
    quorvane_app_viewer_close(app);
    m.view_file = *file;
    m.view_msg = app_media_msg_id(msg->author, msg->msg_id);
    std::memcpy(m.view_conv, msg->conv_id, sizeof m.view_conv);
    std::memcpy(m.view_author, msg->author, sizeof m.view_author);
    std::memcpy(m.view_sender, msg->author_device, sizeof m.view_sender);
    m.view_counter = msg->msg_id;
    m.view_key = key;
    m.view_open = 1;
    quorvane_app_view_image(app, file, &m.view_msg, key);
    app_screen_open(app, QV_SCR_GALLERY);
}

void quorvane_app_viewer_close(quorvane_app *app) {
    if (!app) return;
    app_media &m = app->media;
    m.view_open = m.view_confirm = 0;
    quorvane_cleanse(&m.view_file, sizeof m.view_file);
    std::memset(&m.view_msg, 0, sizeof m.view_msg);
    std::memset(m.view_conv, 0, sizeof m.view_conv);
    std::memset(m.view_author, 0, sizeof m.view_author);
    std::memset(m.view_sender, 0, sizeof m.view_sender);
    m.view_counter = m.view_key = 0;
}

void quorvane_app_download_file(quorvane_app *app, const quorvane_file_meta *file) { start_download(app, file, 0); }

void quorvane_app_open_attachment(quorvane_app *app, const quorvane_file_meta *file) { start_download(app, file, 1); }

void start_download(quorvane_app *app, const quorvane_file_meta *file, int open_after) {
    if (!app || !file || !app->worker) return;
    app_media &m = app->media;
    const char *busy_text = open_after ? "Opening…" : "Downloading…";
    if (!app_media_fetchable(file)) return set_status(app, QV_ST_ERROR, "Download failed.");
    char dir[QV_DL_TARGET_MAX], name[QV_MSG_FILE_NAME_MAX + 1], target[QV_DL_TARGET_MAX];
    if (downloads_dir(app, dir, sizeof dir) != 0) return set_status(app, QV_ST_ERROR, "Could not make the downloads folder.");
    quorvane_safe_basename(file->name, name, sizeof name);
    // the same bytes saved before are opened where they are, not saved once more
    if (open_after && app_download_saved_copy(dir, name, &file->blob, target, sizeof target) == 0)
        return app_open_saved(app, target);
    if (slot_busy(app)) {
        // behind the viewer's picture (or an inline one) it waits; behind a file transfer it is refused
        if (m.img_pending && !m.running_queued && !m.queued) {
            queue_action(app, open_after ? QV_MACT_OPEN : QV_MACT_DOWNLOAD, file, nullptr, 0);
            return set_status(app, QV_ST_PROGRESS, busy_text);
        }
        return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    }
    if (app_download_free_name(dir, name, target, sizeof target) != 0)
        return set_status(app, QV_ST_ERROR, "Cannot save: the file's path would be too long.");
    // the name was free when looked at: a file that takes it meanwhile (the
    // program started twice on this folder, the user's own save) is kept
    if (quorvane_worker_download_file_new(app->worker, file, target) != 0)
        return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    m.dl_active = 1;
    m.dl_open_after = open_after != 0;
    std::memcpy(m.dl_target, target, sizeof m.dl_target);
    app->media.transfer_active = 1;
    set_status(app, QV_ST_PROGRESS, busy_text);
}

void quorvane_app_attach_file(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    app_pick_file(app, "Attach a file", attach_send_cb);
}

/* ---- avatars ---- */

namespace {

// GROUP: 0 the own picture, 1 the open conversation's.
void avatar_upload(quorvane_app *app, const char *path, int group) {
    if (!app || !path || !app->worker || (group && !app->conv_open)) return;
    // whose answer the result text is, from the first word on: a refusal shows only where it was asked
    app->avatar_group = group;
    std::memcpy(app->media.avatar_conv, app->conv_id, sizeof app->media.avatar_conv);
    uint8_t *png = nullptr;
    size_t len = 0;
    uint32_t w = 0, h = 0;
    if (thumb_encode_png(path, &png, &len, &w, &h) != 0) {
        n_log(LOG_ERR, "avatar: could not read the picked image (%s)", "decode failed");
        std::snprintf(app->avatar_result, sizeof app->avatar_result, "Could not read that image");
        return;
    }
    const int rc = slot_busy(app) ? -1
                   : group        ? quorvane_worker_set_group_avatar(app->worker, app->conv_id, png, len, "image/png")
                                  : quorvane_worker_set_avatar(app->worker, png, len, "image/png");
    std::free(png);
    if (rc != 0) {
        std::snprintf(app->avatar_result, sizeof app->avatar_result, "Busy - try again shortly");
        return;
    }
    app->media.avatar_upload = group ? 2 : 1;
    app->avatar_upload_pending = 1;
    app->media.transfer_active = 1;
    std::snprintf(app->avatar_result, sizeof app->avatar_result, "%s", group ? "Uploading group photo…" : "Uploading avatar…");
}

}  // namespace

void set_avatar_cb(quorvane_app *app, const char *path) { avatar_upload(app, path, 0); }

ALLEGRO_BITMAP *quorvane_app_peer_avatar(quorvane_app *app, const uint8_t conv_id[16]) {
    if (!app || !conv_id) return nullptr;
    app_media &m = app->media;
    for (const auto &a : m.avatars)
        if (a.used && !std::memcmp(a.id, conv_id, 16)) return a.bmp;
    for (const auto &n : m.av_none)
        if (n.used && !std::memcmp(n.id, conv_id, 16) && app->now >= n.at && app->now - n.at < QV_AVATAR_NONE_S) return nullptr;
    if (!app->worker || m.av_pending || m.img_pending || app_media_slot_taken(app)) return nullptr;
    quorvane_file_meta f{};
    const bool found = quorvane_worker_conv_group_avatar(app->worker, conv_id, &f) == 1 ||
                       quorvane_worker_conv_peer_avatar(app->worker, conv_id, &f) == 1;
    // its size is the peer's word: one larger than a picture fetched on its own counts as none
    const char *ext = found && f.blob.size >= 1 && f.blob.size <= QV_IMG_INLINE_MAX ? image_ext(f.mime) : nullptr;
    if (ext && quorvane_worker_download_mem(app->worker, &f) == 0) {
        m.av_pending = 1;
        std::memcpy(m.av_id, conv_id, sizeof m.av_id);
        std::snprintf(m.av_ext, sizeof m.av_ext, "%s", ext);
        app->media.transfer_active = 1;
    } else if (!ext) {
        auto &n = m.av_none[m.av_none_next];
        m.av_none_next = (m.av_none_next + 1) % QV_AVATAR_NONE_SLOTS;
        n.used = 1;
        std::memcpy(n.id, conv_id, sizeof n.id);
        n.at = app->now;
    }
    quorvane_cleanse(&f, sizeof f);
    return nullptr;
}

void set_group_avatar_cb(quorvane_app *app, const char *path) { avatar_upload(app, path, 1); }

void quorvane_app_set_avatar(quorvane_app *app) {
    if (!app || !app->worker) return;
    app_pick_file(app, "Choose an avatar image", set_avatar_cb);
}

const char *quorvane_app_group_photo_label(const quorvane_app *app) {
    static const char kLabel[] = "Set group photo…";
    if (!app || !app->avatar_result[0] || !app->avatar_group) return kLabel;
    return std::memcmp(app->media.avatar_conv, app->conv_id, sizeof app->media.avatar_conv) ? kLabel : app->avatar_result;
}

void quorvane_app_set_group_avatar(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    app_pick_file(app, "Choose a group photo", set_group_avatar_cb);
}

/* ---- downloads and the desktop ---- */

namespace {

// The K-th name a download of NAME takes in DIR: "DIR/NAME", then "DIR/NAME
// (K).EXT". Its length in PATH (QV_DL_TARGET_MAX bytes), 0 when it does not
// fit LIMIT.
size_t download_name(const char *dir, const char *name, int k, char *path, size_t limit) {
    // "(2)" goes before the extension; a name that only starts with a dot has none
    const char *dot = std::strrchr(name, '.');
    if (dot == name) dot = nullptr;
    const size_t whole = std::strlen(name);
    const char *ext = dot ? dot : "";
    // A peer's name may fill the file system's whole name length: the
    // number then takes its room from the stem (from the name's end when
    // the extension leaves no stem to cut), on a character's boundary.
    char mark[16];
    const size_t room = static_cast<size_t>(std::snprintf(mark, sizeof mark, " (%d)", k));
    size_t stem = dot ? static_cast<size_t>(dot - name) : whole;
    const char *tail = ext;
    if (k > 1 && stem + room + std::strlen(tail) > QV_DL_NAME_MAX) {
        if (std::strlen(tail) + room >= QV_DL_NAME_MAX) tail = "";
        stem = n_gui_utf8_cut(name, *tail ? stem : whole, QV_DL_NAME_MAX - room - std::strlen(tail));
    }
    const int n = k == 1 ? std::snprintf(path, QV_DL_TARGET_MAX, "%s/%s", dir, name)
                         : std::snprintf(path, QV_DL_TARGET_MAX, "%s/%.*s%s%s", dir, static_cast<int>(stem), name, mark, tail);
    if (n <= 0 || static_cast<size_t>(n) >= QV_DL_TARGET_MAX || static_cast<size_t>(n) >= limit) return 0;
    return static_cast<size_t>(n);
}

// PATH is a regular file (no link) holding exactly BLOB's bytes.
bool holds_blob(const char *path, const quorvane_blob_ref *blob) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == blob->size;
    quorvane_blake2b_ctx *h = nullptr;
    if (same) same = quorvane_blake2b_init(&h) == 0;
    uint8_t buf[65536];
    uint64_t seen = 0;
    while (same) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            same = r == 0 && seen == blob->size;
            break;
        }
        seen += static_cast<uint64_t>(r);
        same = quorvane_blake2b_update(h, buf, static_cast<size_t>(r)) == 0;
    }
    close(fd);
    uint8_t digest[QV_BLOB_DIGEST_LEN];
    if (h && quorvane_blake2b_final(&h, digest) != 0) same = false;
    return same && !std::memcmp(digest, blob->hash, sizeof digest);
}

}  // namespace

int app_download_free_name(const char *dir, const char *name, char *out, size_t cap) {
    if (!dir || !name || !*name || !out || !cap) return -1;
    out[0] = '\0';
    const size_t limit = std::min(cap, QV_DL_WORKER_MAX);
    char path[QV_DL_TARGET_MAX];
    for (int k = 1; k <= QV_DL_NAME_TRIES; k++) {
        const size_t n = download_name(dir, name, k, path, limit);
        if (!n) return -1;
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT) {
            std::memcpy(out, path, n + 1);
            return 0;
        }
    }
    return -1;
}

int app_download_saved_copy(const char *dir, const char *name, const quorvane_blob_ref *blob, char *out, size_t cap) {
    if (!dir || !name || !*name || !blob || !out || !cap) return -1;
    out[0] = '\0';
    char path[QV_DL_TARGET_MAX];
    for (int k = 1; k <= QV_DL_NAME_TRIES; k++) {
        const size_t n = download_name(dir, name, k, path, std::min(cap, QV_DL_TARGET_MAX));
        if (!n) return -1;
        if (holds_blob(path, blob)) {
            std::memcpy(out, path, n + 1);
            return 0;
        }
    }
    return -1;
}

/* ---- the desktop's opener ---- */

namespace {

constexpr char OPENER[] = "xdg-open";

// An opener that runs on after its grace holds the app it opened the file
// in, maybe for hours: a thread of its own reaps it whenever it ends.
void reap_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

void not_opened(quorvane_app *app, const char *why) {
    // the whole path: the status line cuts it on a character, a byte count would not
    char text[QV_DL_TARGET_MAX + 192];
    std::snprintf(text, sizeof text, "Not opened: %s Saved to %s", why, app->media.opener_target);
    set_status(app, QV_ST_ERROR, text);
}

}  // namespace

void app_open_saved(quorvane_app *app, const char *path) {
    if (!app || !path || !*path) return;
    app_media &m = app->media;
    if (m.opener_pid > 0) reap_later(m.opener_pid);  // the one before is no longer told
    m.opener_pid = 0;
    std::snprintf(m.opener_target, sizeof m.opener_target, "%s", path);
    const char *args[] = {path, nullptr};
    pid_t pid = -1;
    int err = 0;
    if (!n_spawn_start(OPENER, args, &pid, &err)) {
        char why[160];
        if (err == ENOENT)
            std::snprintf(why, sizeof why, "%s is not installed.", OPENER);
        else
            std::snprintf(why, sizeof why, "%s could not start (%s).", OPENER, std::strerror(err));
        return not_opened(app, why);
    }
    m.opener_pid = pid;
    m.opener_since = n_gui_get_time();
    set_status(app, QV_ST_PROGRESS, "Opening…");
}

void app_media_opener_step(quorvane_app *app) {
    if (!app || app->media.opener_pid <= 0) return;
    app_media &m = app->media;
    int code = -1;
    const int r = n_spawn_poll(m.opener_pid, &code);
    if (r == 0 && n_gui_get_time() - m.opener_since < QV_OPENER_GRACE) return;
    if (r == 0) reap_later(m.opener_pid);
    m.opener_pid = 0;
    if (r < 0) return;
    if (r == 0 || code == 0) return set_status(app, QV_ST_SUCCESS, "Opened with the system app.");
    char why[96];
    if (code < 0)
        std::snprintf(why, sizeof why, "%s was stopped by a signal.", OPENER);
    else
        std::snprintf(why, sizeof why, "%s ended with status %d.", OPENER, code);
    not_opened(app, why);
}

void app_media_size_text(uint64_t bytes, char *out, size_t cap) {
    if (!out || !cap) return;
    constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    if (bytes < KiB)
        std::snprintf(out, cap, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < MiB)
        std::snprintf(out, cap, "%.1f KiB", static_cast<double>(bytes) / KiB);
    else if (bytes >= GiB)
        std::snprintf(out, cap, "%.1f GiB", static_cast<double>(bytes) / GiB);
    else
        std::snprintf(out, cap, "%.1f MiB", static_cast<double>(bytes) / MiB);
}

/* ---- the pump and letting go ---- */

int app_media_done(quorvane_app *app, int ok) {
    if (!app) return 0;
    app_media &m = app->media;
    if (m.img_pending) {
        m.img_pending = 0;
        uint8_t *bytes = nullptr;
        size_t len = 0;
        ALLEGRO_BITMAP *bmp = nullptr;
        if (ok && app->worker && quorvane_worker_take_download(app->worker, &bytes, &len) == 1) {
            bmp = app_media_decode(bytes, len, m.img_ext, m.img_reduced ? QV_IMG_REDUCED_SIDE : QV_IMG_FULL_SIDE);
            quorvane_cleanse(bytes, len);
            std::free(bytes);
        }
        if (bmp) {
            app_media_cache_put(app, &m.img_msg, m.img_key, bmp, m.img_reduced);
            set_status(app, QV_ST_PROGRESS, "");
        } else if (m.img_reduced) {
            app_media_fail_note(app, &m.img_msg, m.img_key);
        } else {
            set_status(app, QV_ST_ERROR, "Could not load the image.");
        }
    } else if (m.dl_active) {
        m.dl_active = 0;
        // the whole path: the status line cuts it on a character, a byte count would not
        char text[QV_DL_TARGET_MAX + 16];
        if (!ok) {
            set_status(app, QV_ST_ERROR, "Download failed.");
        } else if (m.dl_open_after) {
            app_open_saved(app, m.dl_target);
        } else {
            std::snprintf(text, sizeof text, "Saved to %s", m.dl_target);
            set_status(app, QV_ST_SUCCESS, text);
        }
        m.dl_open_after = 0;
    } else if (m.av_pending) {
        m.av_pending = 0;
        uint8_t *bytes = nullptr;
        size_t len = 0;
        ALLEGRO_BITMAP *bmp = nullptr;
        if (ok && app->worker && quorvane_worker_take_download(app->worker, &bytes, &len) == 1) {
            bmp = app_media_decode(bytes, len, m.av_ext, QV_IMG_REDUCED_SIDE);
            quorvane_cleanse(bytes, len);
            std::free(bytes);
        }
        // its own entry, else the first free one, else the round-robin victim
        decltype(&m.avatars[0]) slot = nullptr;
        for (auto &a : m.avatars)
            if (a.used && !std::memcmp(a.id, m.av_id, 16)) slot = &a;
        for (auto &a : m.avatars)
            if (!slot && !a.used) slot = &a;
        if (!slot) {
            slot = &m.avatars[m.av_victim];
            m.av_victim = (m.av_victim + 1) % QV_AVATAR_SLOTS;
        }
        if (slot->bmp) al_destroy_bitmap(slot->bmp);
        slot->used = 1;
        std::memcpy(slot->id, m.av_id, sizeof slot->id);
        slot->bmp = bmp;
        set_status(app, QV_ST_PROGRESS, "");
    } else if (m.avatar_upload) {
        const bool group = m.avatar_upload == 2;
        m.avatar_upload = 0;
        app->avatar_upload_pending = 0;
        std::snprintf(app->avatar_result, sizeof app->avatar_result, "%s",
                      !ok ? "Upload failed - try again" : group ? "Group photo updated" : "Avatar updated");
    } else {
        return 0;
    }
    app->redraw = 1;
    run_queued(app);
    return 1;
}

void app_media_release(quorvane_app *app) {
    if (!app) return;
    app_media &m = app->media;
    if (m.opener_pid > 0) reap_later(m.opener_pid);
    for (app_img_slot &s : m.cache)
        if (s.bmp) al_destroy_bitmap(s.bmp);
    for (auto &a : m.avatars)
        if (a.bmp) al_destroy_bitmap(a.bmp);
    const uint32_t gen = m.generation + 1;
    quorvane_cleanse(&m, sizeof m);
    m.generation = gen;
}
