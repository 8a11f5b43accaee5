// The two short-lived threads of the shell, the native file dialog and the
// link preview, and what the pump does once they are done; the picked file
// sent as an attachment; PNG thumbnails. A thread writes only its job and
// sets the job's done flag last; the UI thread reads the job only after it
// saw the flag. Both sides hold the job and the last to let go frees it, so
// sign-out and the program's shutdown never wait for a dialog the user keeps
// open or a fetch that runs to its 10 s deadline, and never free what a
// thread still uses. The one wait is the library's own shutdown, for a
// dialog still open (see dialog_guard_gone), which the program's exit skips.
#include "app.h"
#include "app_addons.h"

#include "linkfetch.h"
#include "n_gui_atlas.h"
#include "n_log.h"
#include "n_url_safe.h"
#include "quorvane_crypto.h"
#include "quorvane_html.h"
#include "quorvane_text.h"
#include "worker.h"

#include <allegro5/allegro_memfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr size_t PREVIEW_BODY_MAX = 524288;   // bytes of a page or picture fetched for a preview
constexpr int PREVIEW_TIMEOUT_S = 10;
constexpr int THUMB_SIDE = 256;
constexpr size_t THUMB_PNG_MAX = 1u << 20;    // the memory file a thumbnail is saved into
// A fetched picture is a stranger's: a few hundred bytes can claim a size
// whose decoding takes gigabytes. Its header is read first and anything
// beyond these is never decoded (a preview shows it at 256 pixels anyway).
constexpr int PREVIEW_SIDE_MAX = 8192;
constexpr int64_t PREVIEW_PIXELS_MAX = 40'000'000;
// A picked picture is held to the same bounds before its thumbnail is made:
// 16,000 x 16,000 pixels from a 750 KiB PNG took two seconds of the UI thread
// and two gigabytes for 256 pixels. Its header is looked for in this many
// first bytes (a JPEG's frame header follows its metadata).
constexpr size_t THUMB_HEAD_MAX = 1u << 20;
constexpr size_t ATTACH_MAX = 64u << 20;
constexpr size_t ATTACH_NAME_MAX = 255;

struct app_dialog_job {
    int32_t refs;                 // the UI thread, the dialog's thread and the guard
    int32_t done;                 // set last by the thread, under lock
    ALLEGRO_FILECHOOSER *dialog;  // shown by the thread; destroyed on the UI thread or by the library
    ALLEGRO_EVENT_QUEUE *guard;   // made after the dialog: see dialog_guard_gone
    ALLEGRO_EVENT_SOURCE guard_src;
    pthread_mutex_t lock;
    pthread_cond_t closed;        // signalled with done
    int32_t let_go_open;          // the program let go of it before it closed: counted in dialogs_let_go_open
    int32_t has_path;
    char path[4096];
};

struct app_preview_job {
    int32_t refs;
    int32_t done;
    char url[QV_MSG_LINK_URL_MAX + 1];
    uint8_t conv[16];
    int32_t found;                // a page came and named a title, description or picture
    quorvane_link_preview preview;
    uint8_t *image;               // the picture's bytes, malloc'd
    size_t image_len;
    char ctype[128];
};

namespace {

// Dialogs the program let go of while open that have not closed yet. The
// process's exit would wait for them in the library's shutdown (see
// dialog_guard_gone), so the program asks before it ends; one count for the
// process, as the library's shutdown is the process's. Changed only under
// the job's lock, with the job's let_go_open and done: a job is counted
// when let go before its done flag and uncounted when the flag comes.
int32_t dialogs_let_go_open = 0;

template <class J> void job_free(J *job);

template <> void job_free(app_dialog_job *job) {
    pthread_cond_destroy(&job->closed);
    pthread_mutex_destroy(&job->lock);
    quorvane_cleanse(job, sizeof *job);
    std::free(job);
}

template <> void job_free(app_preview_job *job) {
    if (job->image) std::free(job->image);
    quorvane_cleanse(job, sizeof *job);
    std::free(job);
}

// One holder lets go; the last frees the job.
template <class J> void job_drop(J *job) {
    if (job && __atomic_sub_fetch(&job->refs, 1, __ATOMIC_ACQ_REL) == 0) job_free(job);
}

template <class J> bool job_done(const J *job) { return __atomic_load_n(&job->done, __ATOMIC_ACQUIRE) != 0; }

template <class J> void job_finish(J *job) {
    __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
    job_drop(job);
}

// A detached thread over JOB, which holds it as one more holder; false when
// no thread could be made (the job then has the holders it had).
template <class J> bool job_start(J *job, void *(*fn)(void *)) {
    job->refs++;
    pthread_t t;
    if (pthread_create(&t, nullptr, fn, job) != 0) {
        job->refs--;
        return false;
    }
    pthread_detach(t);
    return true;
}

// The library keeps every file dialog on its list of objects it destroys at
// its shutdown (al_uninstall_system, run at exit), which frees a dialog
// still shown under the thread that shows it and under its own toolkit
// thread, and races any other thread destroying the same dialog. So the
// dialog's thread never destroys it: the UI thread, the one that also shuts
// the library down, does once the thread is done; a dialog still open when
// the program let go of it is left to the library. The library destroys its
// objects newest first, so the guard, a queue made just after the dialog
// and holding one event, goes first: dropping that event calls this, which
// holds the library's shutdown until the dialog has closed and its thread
// is done with it. The program's own exit never gets here with a dialog
// open: it ends the process before its exit hooks (app_end), counted by
// dialogs_let_go_open.
void dialog_guard_gone(ALLEGRO_USER_EVENT *ev) {
    auto *job = reinterpret_cast<app_dialog_job *>(ev->data1);
    pthread_mutex_lock(&job->lock);
    while (!job->done) pthread_cond_wait(&job->closed, &job->lock);
    pthread_mutex_unlock(&job->lock);
    al_destroy_user_event_source(&job->guard_src);
    job_drop(job);
}

// The guard of JOB's dialog, made after it, with a hold of its own on JOB;
// false when it could not be made. An event that reaches no queue has its
// destructor run at once: the guard then went as it came, which waits for
// nothing while no thread shows the dialog (JOB is done until one does).
bool dialog_guard_make(app_dialog_job *job) {
    job->guard = al_create_event_queue();
    if (!job->guard) return false;
    al_init_user_event_source(&job->guard_src);
    al_register_event_source(job->guard, &job->guard_src);
    ALLEGRO_EVENT ev{};
    ev.user.type = ALLEGRO_GET_EVENT_TYPE('Q', 'd', 'l', 'g');
    ev.user.data1 = reinterpret_cast<intptr_t>(job);
    job->refs++;
    if (!al_emit_user_event(&job->guard_src, &ev, dialog_guard_gone)) {
        al_destroy_event_queue(job->guard);
        job->guard = nullptr;
        return false;
    }
    return true;
}

// UI thread, once JOB is done (or never started): the guard, then the dialog.
// The guard's own hold on JOB goes with it; the caller's stays.
void dialog_teardown(app_dialog_job *job) {
    if (job->guard) al_destroy_event_queue(job->guard);
    job->guard = nullptr;
    if (job->dialog) app_dialog_addon()->destroy(job->dialog);
    job->dialog = nullptr;
}

void *dialog_thread(void *arg) {
    auto *job = static_cast<app_dialog_job *>(arg);
    const app_dialog_api *dlg = app_dialog_addon();  // opened before the job was made
    // no parent window: the display may be gone while the dialog is open
    if (dlg->show(nullptr, job->dialog) && dlg->count(job->dialog) > 0) {
        const char *p = dlg->path(job->dialog, 0);
        if (p && std::strlen(p) < sizeof job->path) {
            std::memcpy(job->path, p, std::strlen(p) + 1);
            job->has_path = 1;
        }
    }
    pthread_mutex_lock(&job->lock);
    __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
    if (job->let_go_open) __atomic_sub_fetch(&dialogs_let_go_open, 1, __ATOMIC_ACQ_REL);
    pthread_cond_broadcast(&job->closed);
    pthread_mutex_unlock(&job->lock);
    job_drop(job);
    return nullptr;
}

void *preview_thread(void *arg) {
    auto *job = static_cast<app_preview_job *>(arg);
    uint8_t *page = nullptr;
    size_t len = 0;
    if (quorvane_linkfetch(job->url, PREVIEW_BODY_MAX, PREVIEW_TIMEOUT_S, &page, &len, nullptr, 0) == QV_LINKFETCH_OK) {
        job->found = quorvane_html_extract_preview(reinterpret_cast<const char *>(page), len, &job->preview) == 1;
        std::free(page);
        char img_url[QV_LINKFETCH_URL_MAX];
        const quorvane_link_preview &p = job->preview;
        if (job->found && p.has_image &&
            n_url_safe_resolve(job->url, std::strlen(job->url), p.image_url, std::strlen(p.image_url), img_url, sizeof img_url)) {
            uint8_t *img = nullptr;
            size_t img_len = 0;
            if (quorvane_linkfetch(img_url, PREVIEW_BODY_MAX, PREVIEW_TIMEOUT_S, &img, &img_len, job->ctype, sizeof job->ctype) ==
                QV_LINKFETCH_OK) {
                job->image = img;
                job->image_len = img_len;
            }
        }
    }
    job_finish(job);
    return nullptr;
}

// SRC scaled so that its longer side is at most THUMB_SIDE (each side at
// least 1 pixel), drawn into a transparent memory bitmap and saved as PNG
// into a memory file of 1 MiB: the PNG's bytes (malloc'd), length and size.
int png_thumb(ALLEGRO_BITMAP *src, uint8_t **png, size_t *png_len, uint32_t *tw, uint32_t *th) {
    const int w = al_get_bitmap_width(src), h = al_get_bitmap_height(src);
    if (w <= 0 || h <= 0) return -1;
    const float k = std::max(w, h) > THUMB_SIDE ? static_cast<float>(THUMB_SIDE) / static_cast<float>(std::max(w, h)) : 1.0f;
    const int dw = std::max(1, static_cast<int>(w * k)), dh = std::max(1, static_cast<int>(h * k));
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS | ALLEGRO_STATE_TARGET_BITMAP | ALLEGRO_STATE_BLENDER);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *dst = al_create_bitmap(dw, dh);
    int rc = -1;
    auto *buf = static_cast<uint8_t *>(std::malloc(THUMB_PNG_MAX));
    if (dst && buf) {
        al_set_target_bitmap(dst);
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        al_set_blender(ALLEGRO_ADD, ALLEGRO_ONE, ALLEGRO_INVERSE_ALPHA);
        al_draw_scaled_bitmap(src, 0, 0, static_cast<float>(w), static_cast<float>(h), 0, 0, static_cast<float>(dw),
                              static_cast<float>(dh), 0);
        if (ALLEGRO_FILE *f = al_open_memfile(buf, THUMB_PNG_MAX, "w")) {
            if (al_save_bitmap_f(f, ".png", dst)) {
                const int64_t n = al_ftell(f);
                if (n > 0) {
                    *png_len = static_cast<size_t>(n);
                    *tw = static_cast<uint32_t>(dw);
                    *th = static_cast<uint32_t>(dh);
                    rc = 0;
                }
            }
            al_fclose(f);
        }
    }
    if (dst) al_destroy_bitmap(dst);
    al_restore_state(&st);
    if (rc == 0) {
        *png = buf;
    } else {
        std::free(buf);
    }
    return rc;
}

void dialog_step(quorvane_app *app) {
    app_dialog_job *job = app->dlg_job;
    if (!job || !job_done(job)) return;
    app->dlg_job = nullptr;
    auto cb = app->dlg_cb;
    app->dlg_cb = nullptr;
    dialog_teardown(job);
    if (job->has_path && cb) cb(app, job->path);
    job_drop(job);
    app->redraw = 1;
}

void preview_step(quorvane_app *app) {
    app_preview_job *job = app->lp_job;
    if (!job || !job_done(job)) return;
    // A found page waits for the one transfer slot: the worker refused its
    // card while a file went up, and arming it over a transfer of this
    // record that ended (not taken yet) would lose that one's end.
    if (job->found && app->worker && app_media_slot_taken(app)) return;
    app->lp_job = nullptr;
    if (job->found && app->worker) {
        auto *link = static_cast<quorvane_link_meta *>(std::calloc(1, sizeof(quorvane_link_meta)));
        uint8_t *png = nullptr;
        size_t png_len = 0;
        if (link) {
            quorvane_copy_cstr(link->url, sizeof link->url, job->url);
            quorvane_copy_cstr(link->title, sizeof link->title, job->preview.title);
            quorvane_copy_cstr(link->description, sizeof link->description, job->preview.description);
            const char *ext = job->image ? image_ext(job->ctype) : nullptr;
            if (ALLEGRO_BITMAP *b = ext ? load_memory_bitmap(job->image, job->image_len, ext) : nullptr) {
                if (png_thumb(b, &png, &png_len, &link->image_width, &link->image_height) == 0) {
                    link->has_image = 1;
                    std::snprintf(link->image.mime, sizeof link->image.mime, "image/png");
                }
                al_destroy_bitmap(b);
            }
            // nothing to show is nothing to send
            if (link->has_image || link->title[0] || link->description[0])
                (void)quorvane_worker_send_link(app->worker, job->conv, link, png, png_len);
            std::free(link);
        }
        std::free(png);
    }
    job_drop(job);
}

// The picked path opened for reading when it names a plain file: 1 with
// the file in *out, 0 when it is none (a FIFO, whose opening waits for a
// writer, a device, a folder), -1 when it cannot be opened. Nothing waits.
int open_plain(const char *path, FILE **out) {
    *out = nullptr;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    // a plain file's reads never wait: the flag may stay
    *out = fdopen(fd, "rb");
    if (!*out) close(fd);
    return *out ? 1 : -1;
}

bool beyond_bounds(int w, int h) { return w > PREVIEW_SIDE_MAX || h > PREVIEW_SIDE_MAX || int64_t{w} * h > PREVIEW_PIXELS_MAX; }

// A picture told by its first bytes, whatever its name says: its decoder's extension, else null.
const char *ext_of_signature(const uint8_t *sig, size_t got) {
    if (got >= 4 && !std::memcmp(sig, "\x89PNG", 4)) return ".png";
    if (got >= 3 && !std::memcmp(sig, "\xff\xd8\xff", 3)) return ".jpg";
    if (got >= 4 && !std::memcmp(sig, "GIF8", 4)) return ".gif";
    if (got >= 12 && !std::memcmp(sig, "RIFF", 4) && !std::memcmp(sig + 8, "WEBP", 4)) return ".webp";
    return nullptr;
}

// The picked file's name: after the last '/' (or, for a "content://" path,
// after the last '/', ':' or encoded slash, percent-decoded); "attachment"
// when nothing usable is left.
void attach_name(const char *path, char out[ATTACH_NAME_MAX + 1]) {
    const char *start = path;
    const bool content = !std::strncmp(path, "content://", 10);
    for (const char *p = path; *p; p++) {
        if (*p == '/' || (content && *p == ':')) start = p + 1;
        if (content && p[0] == '%' && p[1] == '2' && (p[2] == 'F' || p[2] == 'f')) start = p + 3;
    }
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    char whole[4096];
    size_t n = 0;
    for (const char *p = start; *p && n < sizeof whole - 1; p++) {
        if (content && p[0] == '%' && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
            whole[n++] = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
            p += 2;
        } else {
            whole[n++] = *p;
        }
    }
    whole[n] = '\0';
    quorvane_copy_cstr(out, ATTACH_NAME_MAX + 1, whole);  // never cut inside a character
    if (!out[0] || !std::strcmp(out, ".") || !std::strcmp(out, "..")) std::snprintf(out, ATTACH_NAME_MAX + 1, "attachment");
}

const char *attach_mime(const char *name) {
    static const char *const table[][2] = {
        {"png", "image/png"},       {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},     {"txt", "text/plain"},     {"pdf", "application/pdf"},  {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},       {"m4v", "video/mp4"},      {"webm", "video/webm"},      {"mov", "video/quicktime"},
        {"3gp", "video/3gpp"},      {"mkv", "video/x-matroska"}};
    const char *dot = std::strrchr(name, '.');
    if (dot)
        for (const auto &row : table)
            if (!strcasecmp(dot + 1, row[0])) return row[1];
    return "application/octet-stream";
}

}  // namespace

ALLEGRO_BITMAP *load_memory_bitmap(const uint8_t *bytes, size_t len, const char *ext) {
    int w = 0, h = 0;
    if (!bytes || !ext || !n_atlas_image_size(bytes, len, ext, &w, &h)) return nullptr;
    if (beyond_bounds(w, h)) {
        n_log(LOG_INFO, "preview picture of %dx%d not decoded", w, h);
        return nullptr;
    }
    ALLEGRO_FILE *f = al_open_memfile(const_cast<uint8_t *>(bytes), static_cast<int64_t>(len), "r");
    if (!f) return nullptr;
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_load_bitmap_f(f, ext);
    al_restore_state(&st);
    al_fclose(f);
    return b;
}

/* ---- the file dialog ---- */

void app_pick_file(quorvane_app *app, const char *title, void (*callback)(quorvane_app *, const char *)) {
    if (!app || app->dlg_job) return;
    const app_dialog_api *dlg = app_dialog_addon();
    if (!dlg || (!dlg->is_initialized() && !dlg->init()))
        return set_status(app, QV_ST_ERROR, "Could not open the file dialog.");
    auto *job = static_cast<app_dialog_job *>(std::calloc(1, sizeof(app_dialog_job)));
    if (!job) return set_status(app, QV_ST_ERROR, "Could not open the file dialog.");
    pthread_mutex_init(&job->lock, nullptr);
    pthread_cond_init(&job->closed, nullptr);
    job->refs = 1;
    job->done = 1;  // until its thread shows the dialog, nothing to wait for
    job->dialog = dlg->create(nullptr, title ? title : "", "*.*", ALLEGRO_FILECHOOSER_FILE_MUST_EXIST);
    bool started = false;
    if (job->dialog && dialog_guard_make(job)) {
        job->done = 0;
        started = job_start(job, dialog_thread);
    }
    if (!started) {
        job->done = 1;
        dialog_teardown(job);
        job_drop(job);
        return set_status(app, QV_ST_ERROR, "Could not open the file dialog.");
    }
    app->dlg_job = job;
    app->dlg_cb = callback;
}

/* ---- link previews ---- */

void quorvane_app_maybe_fetch_preview(quorvane_app *app, const uint8_t conv_id[16], const char *text) {
    if (!app || !conv_id || !text || !app->link_previews || app->lp_job) return;
    char url[QV_MSG_LINK_URL_MAX + 1];
    if (!n_url_safe_find(text, std::strlen(text), url, sizeof url) || !url[0]) return;
    auto *job = static_cast<app_preview_job *>(std::calloc(1, sizeof(app_preview_job)));
    if (!job) return;
    std::memcpy(job->url, url, sizeof job->url);
    std::memcpy(job->conv, conv_id, sizeof job->conv);
    job->refs = 1;
    if (!job_start(job, preview_thread)) {
        job_free(job);
        return;
    }
    app->lp_job = job;
}

/* ---- the pump's steps and letting go ---- */

void app_threads_step(quorvane_app *app) {
    if (!app) return;
    dialog_step(app);
    preview_step(app);
}

void app_threads_release(quorvane_app *app) {
    if (!app) return;
    // a dialog still open keeps its job, its guard and the dialog, which the
    // library destroys at its shutdown; its path goes nowhere. Whether it is
    // still open is decided under the lock its thread sets done under, so it
    // is counted exactly when its thread will uncount it.
    if (app_dialog_job *job = app->dlg_job) {
        pthread_mutex_lock(&job->lock);
        const bool open = !job->done;
        if (open) {
            job->let_go_open = 1;
            __atomic_add_fetch(&dialogs_let_go_open, 1, __ATOMIC_ACQ_REL);
        }
        pthread_mutex_unlock(&job->lock);
        if (!open) dialog_teardown(job);
    }
    job_drop(app->dlg_job);
    app->dlg_job = nullptr;
    app->dlg_cb = nullptr;
    job_drop(app->lp_job);
    app->lp_job = nullptr;
}

int app_threads_dialogs_left_open() { return __atomic_load_n(&dialogs_let_go_open, __ATOMIC_ACQUIRE); }

/* ---- attachments and thumbnails ---- */

int thumb_encode_png(const char *path, uint8_t **png, size_t *len, uint32_t *w, uint32_t *h) {
    if (!path || !png || !len || !w || !h) return -1;
    FILE *f = nullptr;
    if (open_plain(path, &f) != 1) return -1;  // the decoder would wait on a FIFO as the opening did
    auto *head = static_cast<uint8_t *>(std::malloc(THUMB_HEAD_MAX));
    const size_t got = head ? std::fread(head, 1, THUMB_HEAD_MAX, f) : 0;
    std::fclose(f);
    const char *ext = head ? ext_of_signature(head, got) : nullptr;
    int cw = 0, ch = 0;
    // a header not found in what was read is left to the decoder
    const bool too_large = ext && n_atlas_image_size(head, got, ext, &cw, &ch) && beyond_bounds(cw, ch);
    std::free(head);
    if (too_large) {
        n_log(LOG_INFO, "picked picture of %dx%d not decoded", cw, ch);
        return -1;
    }
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_load_bitmap(path);
    // a picture without its extension: told by its first bytes
    if (ALLEGRO_FILE *f = !b && ext ? al_fopen(path, "rb") : nullptr) {
        b = al_load_bitmap_f(f, ext);
        al_fclose(f);
    }
    al_restore_state(&st);
    if (!b) return -1;
    const int rc = png_thumb(b, png, len, w, h);
    al_destroy_bitmap(b);
    return rc;
}

void attach_send_cb(quorvane_app *app, const char *path) {
    if (!app || !path || !app->worker || !app->conv_open) return;
    // a picture served from the blob cache has ended on the worker's side
    // before the pump took it: arming now would throw it away
    if (app->chat.transfer_active) return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    FILE *f = nullptr;
    const int plain = open_plain(path, &f);
    if (plain < 0) return set_status(app, QV_ST_ERROR, "Cannot open that file.");
    if (!plain) return set_status(app, QV_ST_ERROR, "Empty, unreadable, or over the 64 MiB limit.");
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size <= 0 || static_cast<unsigned long>(size) > ATTACH_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return set_status(app, QV_ST_ERROR, "Empty, unreadable, or over the 64 MiB limit.");
    }
    const size_t n = static_cast<size_t>(size);
    auto *data = static_cast<uint8_t *>(std::malloc(n));
    const bool read = data && std::fread(data, 1, n, f) == n;
    std::fclose(f);
    if (!read) {
        std::free(data);
        return set_status(app, QV_ST_ERROR, "Could not read the file.");
    }
    char name[ATTACH_NAME_MAX + 1];
    attach_name(path, name);
    const char *mime = attach_mime(name);
    uint8_t *poster = nullptr;
    size_t poster_len = 0;
    uint32_t pw = 0, ph = 0;
    if (quorvane_is_image_mime(mime) && thumb_encode_png(path, &poster, &poster_len, &pw, &ph) != 0) poster = nullptr;
    const int rc = quorvane_worker_send_file_poster(app->worker, app->conv_id, data, n, mime, name, poster,
                                                    poster ? poster_len : 0, pw, ph);
    quorvane_cleanse(data, n);
    std::free(data);
    std::free(poster);
    if (rc != 0) return set_status(app, QV_ST_ERROR, "A transfer is already in progress.");
    app->chat.transfer_active = 1;
    set_status(app, QV_ST_PROGRESS, "Sending file…");
}
