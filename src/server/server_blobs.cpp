// Blobs: sealed files a client uploads in chunks and others download by the
// id the server gave it.
//
// Files: "<dir>/<id in hex>" once finished, "<dir>/<id in hex>.part" while
// uploading. A part is synced every QVS_BLOB_SYNC_STEP bytes and only then is
// its row's durable offset raised, so after a crash the row never promises
// bytes the file lost; a resumption cuts the part back to that offset. An
// upload becomes a blob only once all its announced bytes are in, its length
// is one a sealed stream can have, and the synced part was renamed into
// place. A blob is readable by whoever names its id (a random 128-bit value
// that travels inside sealed messages); an unfinished upload by nobody, and
// only its uploader may resume it.
//
// Expiry: the blob's references are the uploads and downloads that use it:
// unused for the operator's keep time it is deleted, and an upload not
// resumed in a day. Each upload counts against its account's quota with its
// announced total from its start until it is deleted.
#include "n_files.h"
#include "n_hex.h"
#include "n_log.h"
#include "quorvane_blob.h"
#include "quorvane_crypto.h"
#include "server_frames.h"
#include "server_backup.h"
#include "server_handlers.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

std::string hex_of(const uint8_t id[16]) {
    char text[33];
    return std::string(text, n_hex_encode_to(text, sizeof text, id, 16));
}

// Only the names this server gives: 32 lower-case digits.
bool id_of_hex(const char *name, size_t len, uint8_t out[16]) {
    return len == 32 && n_hex_decode_to(out, 16, name, 16) == 1 && hex_of(out).compare(0, 32, name, 32) == 0;
}

std::string final_path(const qvs_ctx *ctx, const uint8_t id[16]) { return ctx->blob_dir + "/" + hex_of(id); }
std::string part_path(const qvs_ctx *ctx, const uint8_t id[16]) { return final_path(ctx, id) + ".part"; }

// A length a sealed stream can have: whole chunks, then a last one of at
// least its tag. Nothing else can open, so nothing else is kept.
bool sealed_length_ok(uint64_t n) {
    if (n < 16 || n > QVS_BLOB_SEALED_MAX) return false;
    const uint64_t chunks = (n + QVS_BLOB_CHUNK_MAX - 1) / QVS_BLOB_CHUNK_MAX;
    return quorvane_blob_sealed_len(n - 16 * chunks) == n;
}

void reply_result(qvs_conn *c, uint64_t v) {
    qvs_frame_builder f(QV_FT_BLOB_RESULT);
    f.put_u64(QVS_TAG_TOTAL, v);
    c->replies.push_back(f.take());
}

void reply_accepted(qvs_conn *c, const uint8_t id[16], uint64_t offset) {
    qvs_frame_builder f(QV_FT_BLOB_ACCEPTED);
    f.put(QVS_TAG_BLOB, id, 16);
    f.put_u64(QVS_TAG_OFFSET, offset);
    c->replies.push_back(f.take());
}

// The connection lets go of its upload; the upload itself stays resumable.
void drop_upload(qvs_ctx *ctx, qvs_conn *c) {
    qvs_blob_upload &u = c->blob;
    if (u.fd >= 0) close(u.fd);
    if (u.active) {
        auto it = ctx->blob_holder.find(std::string(reinterpret_cast<const char *>(u.id), 16));
        if (it != ctx->blob_holder.end() && it->second.gen == u.gen) ctx->blob_holder.erase(it);
    }
    u = qvs_blob_upload{};
}

// The connection holds the upload from now on: one that held it before has its next chunk refused.
void hold_upload(qvs_ctx *ctx, qvs_conn *c, const qvs_blob &b, int fd) {
    qvs_blob_upload &u = c->blob;
    u.active = true;
    std::memcpy(u.id, b.id, 16);
    u.gen = ++ctx->blob_gen;
    u.fd = fd;
    u.total = b.total;
    u.written = u.durable = b.finished ? b.total : b.durable;
    u.finished = b.finished;
    u.live = std::make_shared<const int>(0);
    // holders whose connection went (without an end) are forgotten now and then, so the table stays small
    if (ctx->blob_holder.size() >= QVS_BLOB_HOLDERS_PRUNE)
        for (auto it = ctx->blob_holder.begin(); it != ctx->blob_holder.end();)
            it = it->second.live.expired() ? ctx->blob_holder.erase(it) : std::next(it);
    ctx->blob_holder[std::string(reinterpret_cast<const char *>(b.id), 16)] = qvs_ctx::blob_hold{u.gen, u.live};
}

bool holds(const qvs_ctx *ctx, const qvs_conn *c, const uint8_t *id) {
    const qvs_blob_upload &u = c->blob;
    if (!u.active || std::memcmp(u.id, id, 16) != 0) return false;
    auto it = ctx->blob_holder.find(std::string(reinterpret_cast<const char *>(id), 16));
    return it != ctx->blob_holder.end() && it->second.gen == u.gen;
}

void remove_files(const qvs_ctx *ctx, const uint8_t id[16]) {
    unlink(part_path(ctx, id).c_str());
    unlink(final_path(ctx, id).c_str());
}

// Deletes the blob's row and files unless a live connection holds it (an
// upload under way, however long ago it last synced): true when gone.
bool drop_unheld(qvs_ctx *ctx, const uint8_t id[16]) {
    auto held = ctx->blob_holder.find(std::string(reinterpret_cast<const char *>(id), 16));
    if (held != ctx->blob_holder.end()) {
        if (!held->second.live.expired()) return false;
        ctx->blob_holder.erase(held);
    }
    if (qvs_blob_delete(ctx->store, id) != 0) return false;
    remove_files(ctx, id);
    return true;
}

uint64_t file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

void sweep_when_due(qvs_ctx *ctx, uint64_t now) {
    if (now >= ctx->blob_swept_ms && now - ctx->blob_swept_ms < QVS_BLOB_SWEEP_EVERY_MS) return;
    qvs_blobs_sweep(ctx, now);
}

// Resumes the account's own upload `b`: its part cut back to what the row
// says is synced (a part the crash left shorter starts over), or a finished
// blob whose end answer never arrived. False when its files are gone.
bool resume(qvs_ctx *ctx, qvs_conn *c, qvs_blob b, uint64_t now) {
    if (!b.finished) {
        const uint64_t part = file_size(part_path(ctx, b.id));
        if (part == UINT64_MAX && file_size(final_path(ctx, b.id)) == b.total) {
            // renamed into place, but the turn that said so never committed
            if (qvs_blob_finish(ctx->store, b.id, now) != 0) return false;
            b.finished = 1;
        } else if (part == UINT64_MAX) {
            // nothing left of it: its row goes too, so it holds no slot or quota
            if (qvs_blob_delete(ctx->store, b.id) != 0) n_log(LOG_ERR, "server: a lost upload's row stays");
            return false;
        } else {
            int fd = open(part_path(ctx, b.id).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return false;
            if (part < b.durable) b.durable = 0;
            if (ftruncate(fd, static_cast<off_t>(b.durable)) != 0 || qvs_blob_set_durable(ctx->store, b.id, b.durable, now) != 0) {
                close(fd);
                return false;
            }
            hold_upload(ctx, c, b, fd);
            reply_accepted(c, b.id, b.durable);
            n_log(LOG_INFO, "server: upload %s resumed at %llu", hex_of(b.id).c_str(), static_cast<unsigned long long>(b.durable));
            return true;
        }
    }
    if (file_size(final_path(ctx, b.id)) != b.total || qvs_blob_touch(ctx->store, b.id, now) != 0) return false;
    hold_upload(ctx, c, b, -1);
    reply_accepted(c, b.id, b.total);
    return true;
}

int start_upload(qvs_ctx *ctx, qvs_conn *c, uint64_t sealed_total, uint64_t now) {
    const uint64_t total = qvs_blob_charge(sealed_total);
    uint64_t used = 0, unfinished = 0;
    if (qvs_blob_usage(ctx->store, c->user_id, &used, &unfinished) != 0) return reply_result(c, 0), 0;
    auto full = [&] { return unfinished >= QVS_BLOB_UPLOADS_MAX || (ctx->blob_quota && (used > ctx->blob_quota || total > ctx->blob_quota - used)); };
    if (full()) {
        // what expired may make room; then the account's unfinished uploads
        // no connection holds, oldest first: a device that quit during one
        // starts it again (or resumes a newer one), and a new upload never
        // waits a day for what was abandoned; only then is the upload refused
        qvs_blobs_sweep(ctx, now);
        if (qvs_blob_usage(ctx->store, c->user_id, &used, &unfinished) != 0) return reply_result(c, 0), 0;
        std::vector<std::array<uint8_t, 16>> waiting;
        if (full() && qvs_blob_unfinished_of(ctx->store, c->user_id, &waiting) != 0) return reply_result(c, 0), 0;
        for (size_t i = 0; i < waiting.size() && full(); i++) {
            if (!drop_unheld(ctx, waiting[i].data())) continue;
            n_log(LOG_INFO, "server: an unfinished upload of %s made way for a new one", c->user.c_str());
            if (qvs_blob_usage(ctx->store, c->user_id, &used, &unfinished) != 0) return reply_result(c, 0), 0;
        }
        if (unfinished >= QVS_BLOB_UPLOADS_MAX) {
            n_log(LOG_NOTICE, "server: %s holds %llu unfinished uploads: another refused", c->user.c_str(),
                  static_cast<unsigned long long>(unfinished));
            return reply_result(c, 0), 0;
        }
        if (ctx->blob_quota && (used > ctx->blob_quota || total > ctx->blob_quota - used)) {
            n_log(LOG_NOTICE, "server: an upload of %s would pass its quota: refused", c->user.c_str());
            return reply_result(c, 0), 0;
        }
    }
    if (const int room = qvs_share_room(ctx, c->user_id, total, ctx->blob_quota != 0); room != 1) {
        if (room >= 0)
            n_log(LOG_NOTICE, "server: an upload of %s refused: %s", c->user.c_str(),
                  room == 0 ? "the data folder's file system is at its floor of free room"
                            : "its account would keep more than the room left above the floor of free room");
        return reply_result(c, 0), 0;
    }
    qvs_blob b{};
    std::memcpy(b.owner, c->user_id, 16);
    b.total = sealed_total;
    b.used_ms = now;
    int fd = -1;
    for (int tries = 0; tries < 4 && fd < 0; tries++) {
        if (quorvane_random(b.id, 16) != 0) break;
        fd = open(part_path(ctx, b.id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        n_log(LOG_ERR, "server: an upload file cannot be made in %s: %s", ctx->blob_dir.c_str(), std::strerror(errno));
        return reply_result(c, 0), 0;
    }
    if (qvs_blob_create(ctx->store, &b) != 0) {
        close(fd);
        unlink(part_path(ctx, b.id).c_str());
        return reply_result(c, 0), 0;
    }
    hold_upload(ctx, c, b, fd);
    reply_accepted(c, b.id, 0);
    return 0;
}

// Bytes of `path` from `offset`, at most n; false when the file has fewer.
bool read_at(const std::string &path, uint64_t offset, size_t n, std::vector<uint8_t> *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, out->data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n;
}

bool write_at(int fd, const uint8_t *p, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// A start names the sealed length; with an id the account's own unfinished
// upload of that length goes on where the server has it synced. An id the
// account cannot resume (unknown, another's, another length, its files gone)
// starts a new upload under a new id, as a client that lost its upload needs.
static int qvs_on_blob_begin(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *v = nullptr, *id = nullptr;
    if (!rec.fixed(QVS_TAG_TOTAL, 8, &v) || !rec.fixed_or_absent(QVS_TAG_BLOB, 16, &id)) return -1;
    const uint64_t total = qv_bytes::get_be64(v);
    drop_upload(ctx, c);
    if (ctx->blob_dir.empty() || !sealed_length_ok(total)) return reply_result(c, 0), 0;
    const uint64_t now = qvs_wall_ms(ctx);
    sweep_when_due(ctx, now);
    if (id) {
        qvs_blob b{};
        const int found = qvs_blob_get(ctx->store, id, &b);
        if (found < 0) return reply_result(c, 0), 0;
        if (found == 1 && std::memcmp(b.owner, c->user_id, 16) == 0 && b.total == total && resume(ctx, c, b, now)) return 0;
    }
    return start_upload(ctx, c, total, now);
}

// Chunks append in order; no answer unless refused (141 with 0), which also
// ends the connection's hold on the upload: the client's transfer has failed.
static int qvs_on_blob_chunk(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *id = nullptr, *data = nullptr;
    size_t n = 0;
    if (!rec.fixed(QVS_TAG_BLOB, 16, &id) || !rec.bytes(QVS_TAG_DATA, 0, QVS_BLOB_CHUNK_MAX, &data, &n)) return -1;
    qvs_blob_upload &u = c->blob;
    if (!holds(ctx, c, id) || u.finished || n > u.total - u.written) {
        if (c->blob.active && std::memcmp(u.id, id, 16) == 0) drop_upload(ctx, c);
        return reply_result(c, 0), 0;
    }
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.blob_hold_at && u.written >= ctx->knobs.blob_hold_at) return 0;
#endif
    if (!write_at(u.fd, data, n, u.written)) {
        n_log(LOG_ERR, "server: upload %s cannot be written: %s", hex_of(u.id).c_str(), std::strerror(errno));
        drop_upload(ctx, c);
        return reply_result(c, 0), 0;
    }
    u.written += n;
    bool step = u.written - u.durable >= QVS_BLOB_SYNC_STEP;
#ifdef QV_SERVER_TEST_KNOBS
    step = step || (ctx->knobs.blob_hold_at && u.written >= ctx->knobs.blob_hold_at);
#endif
    if (step && u.written < u.total) {
        if (fdatasync(u.fd) != 0 || qvs_blob_set_durable(ctx->store, u.id, u.written, qvs_wall_ms(ctx)) != 0) {
            drop_upload(ctx, c);
            return reply_result(c, 0), 0;
        }
        u.durable = u.written;
    }
    return 0;
}

static int qvs_on_blob_end(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *id = nullptr;
    if (!rec.fixed(QVS_TAG_BLOB, 16, &id)) return -1;
    qvs_blob_upload &u = c->blob;
    if (!holds(ctx, c, id)) return reply_result(c, 0), 0;
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.blob_hold_at && u.written >= ctx->knobs.blob_hold_at && !u.finished) return 0;
#endif
    const uint64_t total = u.total;
    bool ok = u.finished;
    if (!ok && u.written == total) {
        // Finished only once the whole blob and its name are on disk to
        // stay: the store then promises it to every reader.
        const std::string part = part_path(ctx, u.id), whole = final_path(ctx, u.id);
        ok = n_file_settle(AT_FDCWD, &u.fd, part.c_str(), whole.c_str(), 0, 0, nullptr) == N_FILE_DONE &&
             qvs_blob_finish(ctx->store, u.id, qvs_wall_ms(ctx)) == 0;
        if (!ok) n_log(LOG_ERR, "server: upload %s cannot be kept: %s", hex_of(u.id).c_str(), std::strerror(errno));
    }
    drop_upload(ctx, c);
    reply_result(c, ok ? total : 0);
#ifdef QV_SERVER_TEST_KNOBS
    c->stop_once_sent = ok && ctx->knobs.stop_after_upload;
#endif
    return 0;
}

// One step of a download: the blob's bytes from the offset in chunks of at
// most QVS_BLOB_CHUNK_MAX, QVS_BLOB_SERVE_MAX (or the limit asked, when
// smaller) in all, then its sealed length. Unknown and unfinished ids get 0.
static int qvs_on_blob_download(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *id = nullptr, *off = nullptr, *lim = nullptr;
    if (!rec.fixed(QVS_TAG_BLOB, 16, &id) || !rec.fixed(QVS_TAG_OFFSET, 8, &off) ||
        !rec.fixed_or_absent(QVS_TAG_BLOB_LIMIT, 8, &lim))
        return -1;
    const uint64_t offset = qv_bytes::get_be64(off), limit = lim ? qv_bytes::get_be64(lim) : 0;
    qvs_blob b{};
    if (ctx->blob_dir.empty() || qvs_blob_get(ctx->store, id, &b) != 1 || !b.finished) return reply_result(c, 0), 0;
    const uint64_t now = qvs_wall_ms(ctx);
    // a download's start is a use; its later steps need not write the row again
    if (offset == 0 && qvs_blob_touch(ctx->store, id, now) != 0) return reply_result(c, 0), 0;
    size_t n = 0;
    if (offset < b.total) {
        n = static_cast<size_t>(std::min<uint64_t>(b.total - offset, QVS_BLOB_SERVE_MAX));
        if (limit && limit < n) n = static_cast<size_t>(limit);
    }
    std::vector<uint8_t> bytes;
    if (n && !read_at(final_path(ctx, id), offset, n, &bytes)) {
        n_log(LOG_ERR, "server: blob %s cannot be read", hex_of(id).c_str());
        return reply_result(c, 0), 0;
    }
    for (size_t at = 0; at < n; at += QVS_BLOB_CHUNK_MAX) {
        qvs_frame_builder f(QV_FT_BLOB_CHUNK);
        f.put(QVS_TAG_BLOB, id, 16);
        f.put(QVS_TAG_DATA, bytes.data() + at, std::min(QVS_BLOB_CHUNK_MAX, n - at));
        c->replies.push_back(f.take());
    }
    reply_result(c, b.total);
    return 0;
}

void qvs_blob_remove_files(const qvs_ctx *ctx, const uint8_t id[16]) {
    if (ctx && id && !ctx->blob_dir.empty()) remove_files(ctx, id);
}

size_t qvs_blobs_sweep(qvs_ctx *ctx, uint64_t now_ms) {
    if (!ctx || ctx->blob_dir.empty()) return 0;
    ctx->blob_swept_ms = now_ms;
    std::vector<std::array<uint8_t, 16>> ids;
    const uint64_t unfinished_before = now_ms > QVS_BLOB_UNFINISHED_KEEP_MS ? now_ms - QVS_BLOB_UNFINISHED_KEEP_MS : 0;
    const uint64_t finished_before = now_ms > ctx->blob_keep_ms ? now_ms - ctx->blob_keep_ms : 0;
    if (qvs_blob_expired(ctx->store, unfinished_before, finished_before, QVS_BLOB_SWEEP_MAX, &ids) != 0) return 0;
    size_t n = 0;
    for (const auto &id : ids) n += drop_unheld(ctx, id.data());
    if (n) n_log(LOG_INFO, "server: %zu expired blobs deleted", n);
    return n;
}

int qvs_blobs_open(qvs_ctx *ctx, const std::string &dir) {
    if (!ctx || dir.empty()) return -1;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        n_log(LOG_ERR, "server: cannot make %s: %s", dir.c_str(), std::strerror(errno));
        return -1;
    }
    ctx->blob_dir = dir;
    std::vector<std::array<uint8_t, 16>> rows;
    if (qvs_blob_all(ctx->store, &rows) != 0) return -1;
    std::unordered_set<std::string> known;
    for (const auto &id : rows) known.emplace(reinterpret_cast<const char *>(id.data()), 16);
    // Files of uploads a failed turn never recorded, and blobs deleted before
    // their files were: nothing names them, nothing will.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const size_t len = std::strlen(e->d_name);
            uint8_t id[16];
            const bool part = len == 37 && std::strcmp(e->d_name + 32, ".part") == 0;
            if (!id_of_hex(e->d_name, part ? 32 : len, id)) continue;
            // a part beside a finished row, or a finished file of a row still unfinished, is kept: resume sorts it out
            if (!known.count(std::string(reinterpret_cast<const char *>(id), 16))) unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    while (qvs_blobs_sweep(ctx, qvs_wall_ms(ctx)) == QVS_BLOB_SWEEP_MAX) {}
    return qvs_store_commit(ctx->store) == 0 ? 0 : -1;
}

/* ---- the frames this file serves ---- */

// BLOB_CHUNK is answered only when refused (BLOB_RESULT); a download is
// BLOB_CHUNK frames, then BLOB_RESULT.
namespace {
constexpr qvs_frame_handler BLOB_FRAMES[] = {
    {QV_FT_BLOB_BEGIN,    QVS_SIGNED_IN, qvs_on_blob_begin},
    {QV_FT_BLOB_CHUNK,    QVS_SIGNED_IN, qvs_on_blob_chunk},
    {QV_FT_BLOB_END,      QVS_SIGNED_IN, qvs_on_blob_end},
    {QV_FT_BLOB_DOWNLOAD, QVS_SIGNED_IN, qvs_on_blob_download},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_BLOB_FRAMES{BLOB_FRAMES};
