// Pictures, files and their transfers as the chat shows them: the 16-entry
// picture cache the bubbles and the viewer draw from, the ring of pictures
// that failed lately, the one blob transfer at a time (an in-memory picture
// or a file written to the downloads folder), the action queued behind a
// running picture fetch, and handing a saved file to the desktop. Actions
// return at once; the pump completes what they started (app_media_done).
// Bitmaps in the cache are owned by it and freed at sign-out and shutdown.
// UI thread only.
#pragma once

#include "quorvane_msg.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;
struct quorvane_ms_msgrec;
struct ALLEGRO_BITMAP;

constexpr int QV_IMG_SLOTS = 16;                    // decoded pictures kept
constexpr double QV_IMG_RETRY_S = 30.0;             // a reduced picture that failed is not asked again sooner
constexpr uint64_t QV_IMG_INLINE_MAX = 8388608;     // bytes: larger pictures are never fetched on their own
constexpr int QV_IMG_REDUCED_SIDE = 512;            // longer side of an inline picture or poster
constexpr int QV_IMG_FULL_SIDE = 2048;              // longer side of a picture in the viewer
constexpr size_t QV_DL_TARGET_MAX = 600;            // the download path's buffer, with its NUL
constexpr size_t QV_DL_WORKER_MAX = 512;            // what the worker writes to, with its NUL: a longer path is refused
constexpr size_t QV_DL_NAME_MAX = 255;              // bytes of one name in the folder (the file system's own limit)
constexpr int QV_DL_NAME_TRIES = 999;               // "name (2).ext" up to "name (999).ext"
constexpr int QV_AVATAR_SLOTS = 8;                  // decoded avatars kept
constexpr int QV_AVATAR_NONE_SLOTS = 64;             // conversations remembered as having no picture
constexpr double QV_AVATAR_NONE_S = 10.0;            // that long: a picture set meanwhile shows at most this much later

// A message as the media caches know it: its author's first 8 bytes and its id.
struct app_media_id {
    uint8_t b[16];
};

struct app_img_slot {
    int32_t used;
    app_media_id msg;
    uint64_t key;
    ALLEGRO_BITMAP *bmp;   // none when the picture was stored without one
    int32_t reduced;       // 1 inline or poster (512 px), 0 full (2048 px)
};

struct app_img_fail {
    int32_t used;
    app_media_id msg;
    uint64_t key;
    double at;             // n_gui_get_time() of the failure
};

enum app_media_action : int32_t { QV_MACT_NONE = 0, QV_MACT_DOWNLOAD = 1, QV_MACT_OPEN = 2, QV_MACT_VIEW = 3 };

struct app_media {
    // the one transfer slot: a file this record sent or fetched is on its
    // way, and the pump has not taken its end yet
    int32_t transfer_active;
    // the picture request the running transfer is for
    int32_t img_pending, img_reduced;
    app_media_id img_msg;
    uint64_t img_key;
    char img_ext[8];
    // the picture cache: first free slot, else the round-robin victim
    app_img_slot cache[QV_IMG_SLOTS];
    int32_t victim;
    app_img_fail failed[QV_IMG_SLOTS];
    int32_t fail_next;
    // one action waiting for the running picture fetch to end
    int32_t queued;                   // app_media_action
    quorvane_file_meta queued_file;   // holds a blob key: wiped when taken
    app_media_id queued_msg;
    uint64_t queued_key;
    int32_t running_queued;           // the queued action is the one being started
    // the running download to the downloads folder
    int32_t dl_active, dl_open_after;
    char dl_target[QV_DL_TARGET_MAX];
    // the desktop's opener given a saved file, watched for its end a while
    int32_t opener_pid;               // 0 none
    double opener_since;              // n_gui_get_time() when it started
    char opener_target[QV_DL_TARGET_MAX];
    // the viewer's picture (screen 14) and the message that holds it
    int32_t view_open;
    int32_t view_confirm;             // Delete was pressed once: the next press deletes
    uint32_t view_revision;           // the viewed conversation's as the last frame saw it
    app_media_id view_msg;
    uint8_t view_conv[16], view_author[16], view_sender[32];
    uint64_t view_counter;
    uint64_t view_key;
    quorvane_file_meta view_file;     // holds a blob key: wiped when the viewer closes
    uint32_t generation;              // bumped when a picture enters or leaves the cache: the chat's heights follow it
    // the own or a group's picture on its way up: 0 none, 1 own, 2 group
    int32_t avatar_upload;
    uint8_t avatar_conv[16];
    // another's avatar (or a group's photo) on its way down, and the ones kept
    int32_t av_pending;
    uint8_t av_id[16];
    char av_ext[8];
    struct {
        int32_t used;
        uint8_t id[16];
        ALLEGRO_BITMAP *bmp;  // none when its download failed: it is not asked for again
    } avatars[QV_AVATAR_SLOTS];
    int32_t av_victim;
    // conversations found without a picture lately: not asked again for a
    // while, so a list of them costs the worker nothing frame after frame
    struct {
        int32_t used;
        uint8_t id[16];
        double at;            // the record's clock then
    } av_none[QV_AVATAR_NONE_SLOTS];
    int32_t av_none_next;
};

/* ---- ids and the picture cache ---- */
app_media_id   app_media_msg_id(const uint8_t author[16], uint64_t msg_id);
ALLEGRO_BITMAP *quorvane_app_cached_image(quorvane_app *app, const app_media_id *msg, uint64_t key);  // null: none
int            quorvane_app_cached_is_poster(quorvane_app *app, const app_media_id *msg, uint64_t key);  // 1 reduced
int            img_failed(quorvane_app *app, const app_media_id *msg, uint64_t key);  // 1: failed less than 30 s ago
// Stores BMP (may be null) for MSG and KEY: the first free slot, else the
// victim, whose bitmap is destroyed. The cache owns BMP afterwards.
void           app_media_cache_put(quorvane_app *app, const app_media_id *msg, uint64_t key, ALLEGRO_BITMAP *bmp, int reduced);
void           app_media_fail_note(quorvane_app *app, const app_media_id *msg, uint64_t key);
// BYTES decoded as EXT and scaled so that the longer side is at most SIDE
// (aspect kept, each side at least 1); null when it does not decode.
ALLEGRO_BITMAP *app_media_decode(const uint8_t *bytes, size_t len, const char *ext, int side);
const char    *image_ext(const char *mime);  // ".png", ".jpg", ".gif", ".webp", else null

// 1 while the one transfer slot is taken: a transfer of this record whose
// end the pump has not taken, or one the worker runs (a file resumed, a
// note's upload).
int            app_media_slot_taken(quorvane_app *app);

/* ---- actions (status lines as the chat shows them) ---- */
void quorvane_app_auto_image(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key);
void quorvane_app_view_poster(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key);
void quorvane_app_view_image(quorvane_app *app, const quorvane_file_meta *file, const app_media_id *msg, uint64_t key);
// The viewer on FILE, the picture MSG holds (KEY as the cache knows it): its
// message is kept whole, for the viewer's Delete.
void quorvane_app_open_image(quorvane_app *app, const quorvane_file_meta *file, const quorvane_ms_msgrec *msg, uint64_t key);
// The size a file claims is its sender's word: one out of what a blob may
// hold is refused by the worker whatever its slot holds, and is told so
// before any busy slot is looked at.
inline bool app_media_fetchable(const quorvane_file_meta *file) { return file->blob.size >= 1 && file->blob.size <= QV_BLOB_MAX; }
void quorvane_app_download_file(quorvane_app *app, const quorvane_file_meta *file);      // saves into the downloads folder
void quorvane_app_open_attachment(quorvane_app *app, const quorvane_file_meta *file);    // saves, then opens
void start_download(quorvane_app *app, const quorvane_file_meta *file, int open_after);
void quorvane_app_attach_file(quorvane_app *app);                                         // the file dialog for an attachment
void quorvane_app_viewer_close(quorvane_app *app);                                        // the viewer's record wiped, its file's key first

/* ---- avatars: a picture picked in the file dialog, uploaded as a 256-pixel PNG ----
   The callbacks run only for a picked path (a cancelled dialog calls nothing)
   and report in app->avatar_result, as the settings and group screens show it. */
void quorvane_app_set_avatar(quorvane_app *app);        // "Choose an avatar image"
void quorvane_app_set_group_avatar(quorvane_app *app);  // "Choose a group photo", for the open conversation
// The last upload's answer when it was the open conversation's group photo, else "Set group photo…".
const char *quorvane_app_group_photo_label(const quorvane_app *app);
void set_avatar_cb(quorvane_app *app, const char *path);
// The conversation's group photo, else its peer's avatar, as decoded: null
// while none is kept. Asks for it (silently, when nothing else transfers)
// the first time; a failed one is kept without a picture.
ALLEGRO_BITMAP *quorvane_app_peer_avatar(quorvane_app *app, const uint8_t conv_id[16]);
void set_group_avatar_cb(quorvane_app *app, const char *path);

/* ---- downloads and the desktop ---- */
// "DIR/NAME", or "DIR/NAME (2).EXT" and on while a file of that name exists:
// 0 with the free path in OUT; -1 when no free name fits CAP (or the worker's
// 512 bytes) or none of the tries is free. Nothing is ever cut to fit.
[[nodiscard]] int app_download_free_name(const char *dir, const char *name, char *out, size_t cap);
// A file of those names in DIR that holds BLOB's bytes (its size and
// digest), a regular file and no link: 0 with its path in OUT, -1 none.
// Open takes it rather than saving the same bytes once more.
[[nodiscard]] int app_download_saved_copy(const char *dir, const char *name, const quorvane_blob_ref *blob, char *out, size_t cap);
// Hands PATH to the desktop's opener ("xdg-open" from the search path) and
// says what came of it: at once when it is not there or cannot start, when
// it ends ("Opened with the system app." or its exit status), or, still
// running after QV_OPENER_GRACE seconds, as opened (it then holds the app
// it started; its end is reaped and no longer told).
constexpr double QV_OPENER_GRACE = 3.0;
void app_open_saved(quorvane_app *app, const char *path);
void app_media_opener_step(quorvane_app *app);  // each tick: the opener's end
void app_media_size_text(uint64_t bytes, char *out, size_t cap);  // "1023 B", "1.0 KiB", "3.0 MiB", "1.0 GiB"

/* ---- the pump and letting go ---- */
// The finished transfer when it was one of these: 1 handled (a picture or a
// download), 0 for another kind. Runs the queued action afterwards.
int  app_media_done(quorvane_app *app, int ok);
void app_media_release(quorvane_app *app);  // every bitmap freed, every record wiped
