// The worker's transfer slot on a worker record without its thread: arming
// and its refusals, downloads served from a real blob cache on disk and
// delivered to real files, and whole transfers through a scripted blob
// server on loopback TLS (uploads with and without a poster, voice notes,
// downloads that must not be cached or delivered, resumption after a
// reconnection), and what a process killed while keeping a file it sends
// leaves for the next start.
#include "client_blobcache.h"
#include "frame_fields_support.h"
#include "n_files.h"
#include "quorvane_blob.h"
#include "quorvane_voice.h"
#include "worker_record_support.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <climits>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace qvtest;

namespace {

const bytes G = rep(0x61, 16), STORAGE = rep(0x5A, 16);
// bytes of a blob the scripted server sends per step: it answers with one
// SSL_write, which the library's server context lets return short
constexpr uint64_t kStep = 8192;

// The file is read in one block: a stream copy byte by byte took most of
// the 8 MiB download's case under ThreadSanitizer, which checks each byte.
bool file_is(const std::string &path, const bytes &want) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && file_bytes(path) == want;
}

// The slot ended, with `ok` as given.
void expect_ended(quorvane_worker *w, int want_ok) {
    int busy = -1, done = -1, ok = -1;
    ASSERT_EQ(quorvane_worker_xfer_status(w, &busy, &done, &ok), 0);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ok, want_ok);
}

int busy_of(quorvane_worker *w) {
    int busy = -1;
    EXPECT_EQ(quorvane_worker_xfer_status(w, &busy, nullptr, nullptr), 0);
    return busy;
}

// The blob side of a server: uploads kept by the id it hands out, downloads
// served in steps of at most 64 KiB; faults on demand.
struct BlobServer {
    std::mutex mu;
    std::map<std::string, bytes> blobs, uploading;  // by id
    std::vector<bytes> order;   // ids in the order their uploads completed
    size_t uploads = 0, download_steps = 0;
    size_t refuse_upload = 0;   // this upload (1-based) ends refused
    bool hold_end = false;      // an upload's end is never answered
    enum { FINE, CORRUPT, SHORT, LONG } fault = FINE;

    // settings and readings from the test's thread, under the server's lock
    template <class F> auto with(F fn) {
        std::lock_guard<std::mutex> g(mu);
        return fn();
    }

    static std::string key(const bytes &id) { return std::string(id.begin(), id.end()); }

    bytes answer(const bytes &f) {
        std::lock_guard<std::mutex> g(mu);
        switch (type_of(f)) {
        case 9: {
            bytes id = field(f, 23);
            if (id.empty()) {
                id = rep(static_cast<uint8_t>(0xC0 + ++uploads), 16);
                uploading[key(id)] = {};
            } else {
                ++uploads;
            }
            return frame_of(140, cat({tlv(23, id), tlv(26, be64(uploading[key(id)].size()))}));
        }
        case 10: {
            const bytes data = field(f, 25);
            bytes &u = uploading[key(field(f, 23))];
            u.insert(u.end(), data.begin(), data.end());
            return {};
        }
        case 11: {
            if (hold_end) return {};
            const bytes id = field(f, 23);
            const bool refused = uploads == refuse_upload;
            if (!refused) {
                blobs[key(id)] = uploading[key(id)];
                order.push_back(id);
            }
            return frame_of(141, tlv(24, be64(refused ? 0 : blobs[key(id)].size())));
        }
        case 12: {
            download_steps++;
            const bytes id = field(f, 23);
            bytes data = blobs.count(key(id)) ? blobs[key(id)] : bytes{};
            if (data.empty()) return frame_of(141, tlv(24, be64(0)));
            if (fault == CORRUPT) data[data.size() / 2] ^= 1;
            uint64_t total = data.size();
            if (fault == SHORT) total = data.size() - 16;   // a blob shorter than its descriptor says
            if (fault == LONG) total = data.size() - 1;     // more bytes than the total it gives
            const uint64_t off = u64_of(field(f, 26));
            const uint64_t end = std::min<uint64_t>(fault == LONG ? data.size() : total, off + kStep);
            const bytes part(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(end));
            return cat({frame_of(10, cat({tlv(23, id), tlv(25, part)})), frame_of(141, tlv(24, be64(total)))});
        }
        default: return {};
        }
    }
};

// A worker record on the store of a session signed in to the scripted server.
struct Rig {
    BlobServer srv;
    Remote r;
    std::unique_ptr<Wk> wk;
    TempDir files;
    Rig() : r(true, [this](const bytes &f) { return srv.answer(f); }) {
        r.start();
        EXPECT_EQ(quorvane_msgstore_put_conv(r.ms, G.data(), rep(0x3C, 32).data()), 0);
        wk = std::make_unique<Wk>(r.ms, &r.keys.k);
        wk->cache(files.file("blobs"));
    }
    // passes of the run until the slot is done
    bool run() {
        return wait_until(
            [&] {
                quorvane_cs_pump(r.cs.get());
                wk->xfer(r.cs.get());
                return busy_of(wk->w) == 0;
            },
            kWaitMs);
    }
    int ok() {
        int done = 0, ok = 0;
        EXPECT_EQ(quorvane_worker_xfer_status(wk->w, nullptr, &done, &ok), 0);
        EXPECT_EQ(done, 1);
        return ok;
    }
    // the last message we stored in G
    quorvane_ms_msgrec last() {
        quorvane_ms_msgrec m{};
        const size_t n = quorvane_msgstore_msg_count(r.ms, G.data());
        EXPECT_GT(n, 0u);
        if (n) {
            EXPECT_EQ(quorvane_msgstore_msg_at(r.ms, G.data(), n - 1, &m), 0);
        }
        return m;
    }
};

}  // namespace

/* ---- arming and the cache, no network ---- */

// Arming refuses what it cannot run, and never a running transfer's place.
TEST(WorkerXferArm, Refusals) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    Wk none(nullptr, &l.keys.k);
    const bytes data = pattern(100, 1);
    int16_t samples[8] = {1, -2, 300, -400, 5, 6, 7, 8};
    quorvane_file_meta meta{};
    meta.blob.size = 100;
    quorvane_link_meta link{};
    std::strcpy(link.url, "https://example.org/");
    link.has_image = 1;
    const uint8_t *g = G.data();
    const std::vector<std::pair<const char *, std::function<int(quorvane_worker *)>>> refused = {
        {"file of 0 bytes", [&](quorvane_worker *w) { return quorvane_worker_send_file(w, g, data.data(), 0, "a/b", "n"); }},
        // refused on the size alone, before a byte is read
        {"file past 256 MiB", [&](quorvane_worker *w) { return quorvane_worker_send_file(w, g, data.data(), QV_BLOB_MAX + 1, "a/b", "n"); }},
        {"file without data", [&](quorvane_worker *w) { return quorvane_worker_send_file(w, g, nullptr, 10, "a/b", "n"); }},
        {"file without conversation", [&](quorvane_worker *w) { return quorvane_worker_send_file(w, nullptr, data.data(), 10, "a/b", "n"); }},
        {"voice of no samples", [&](quorvane_worker *w) { return quorvane_worker_send_voice(w, g, samples, 0, 8000); }},
        {"voice at rate 0", [&](quorvane_worker *w) { return quorvane_worker_send_voice(w, g, samples, 8, 0); }},
        {"link image missing", [&](quorvane_worker *w) { return quorvane_worker_send_link(w, g, &link, nullptr, 0); }},
        {"avatar of 0 bytes", [&](quorvane_worker *w) { return quorvane_worker_set_avatar(w, data.data(), 0, "image/png"); }},
        {"group avatar without conversation", [&](quorvane_worker *w) { return quorvane_worker_set_group_avatar(w, nullptr, data.data(), 10, "image/png"); }},
        {"download without path", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, nullptr); }},
        {"download to an empty path", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, ""); }},
        {"download without descriptor", [&](quorvane_worker *w) { return quorvane_worker_download_mem(w, nullptr); }},
        // a folder is no file to write, and a name ending in '/' names none
        {"download to a folder", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, "/tmp"); }},
        {"download to a link to a folder", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, "/proc/self/cwd"); }},
        {"download to a name ending in /", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, "/no-such-folder/"); }},
        {"download to .", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, "/no-such-folder/."); }},
        {"download to ..", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, ".."); }},
    };
    for (const auto &[name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(wk.w), -1);
        EXPECT_EQ(busy_of(wk.w), 0);
    }
    meta.blob.size = 0;
    EXPECT_EQ(quorvane_worker_download_mem(wk.w, &meta), -1);
    meta.blob.size = QV_BLOB_MAX + 1;
    EXPECT_EQ(quorvane_worker_download_mem(wk.w, &meta), -1);
    meta.blob.size = 100;

    // every arming call: refused without a store or a worker, armed on a
    // worker with a store (each run's slot then let go for the next)
    quorvane_link_meta plain_link{};
    std::strcpy(plain_link.url, "https://example.org/");
    TempDir dir;
    const std::string dest = dir.file("out");
    const std::vector<std::pair<const char *, std::function<int(quorvane_worker *)>>> arming = {
        {"file with poster", [&](quorvane_worker *w) { return quorvane_worker_send_file_poster(w, g, data.data(), 10, "a/b", "n", data.data(), 20, 4, 5); }},
        {"file", [&](quorvane_worker *w) { return quorvane_worker_send_file(w, g, data.data(), 10, "a/b", "n"); }},
        {"voice", [&](quorvane_worker *w) { return quorvane_worker_send_voice(w, g, samples, 8, 8000); }},
        {"link", [&](quorvane_worker *w) { return quorvane_worker_send_link(w, g, &plain_link, nullptr, 0); }},
        {"link with image", [&](quorvane_worker *w) { return quorvane_worker_send_link(w, g, &link, data.data(), 30); }},
        {"avatar", [&](quorvane_worker *w) { return quorvane_worker_set_avatar(w, data.data(), 10, "image/png"); }},
        {"group avatar", [&](quorvane_worker *w) { return quorvane_worker_set_group_avatar(w, g, data.data(), 10, "image/png"); }},
        {"download to a file", [&](quorvane_worker *w) { return quorvane_worker_download_file(w, &meta, dest.c_str()); }},
        {"download to memory", [&](quorvane_worker *w) { return quorvane_worker_download_mem(w, &meta); }},
    };
    for (const auto &[name, call] : arming) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(none.w), -1);
        EXPECT_EQ(busy_of(none.w), 0);
        EXPECT_EQ(call(nullptr), -1);
        ASSERT_EQ(call(wk.w), 0);
        EXPECT_EQ(busy_of(wk.w), 1);
        pthread_mutex_lock(&wk.w->mu);
        wk.w->xfer.done = 1;  // as the run leaves a finished slot
        pthread_mutex_unlock(&wk.w->mu);
    }
    EXPECT_EQ(quorvane_worker_xfer_status(nullptr, nullptr, nullptr, nullptr), -1);
    // a poster out of range is left out, and the file still goes
    ASSERT_EQ(quorvane_worker_send_file_poster(wk.w, g, data.data(), 10, "a/b", "n", data.data(), 0, 4, 5), 0);
    EXPECT_EQ(wk.w->xfer.poster, nullptr);
    EXPECT_EQ(wk.w->xfer.meta.thumb.size, 0u);
    wk.w->xfer.done = 1;
    // the mime type is kept to 127 bytes and the name to 255, never refused for their length
    const std::string long_mime(200, 'm'), long_name(300, 'f');
    ASSERT_EQ(quorvane_worker_send_file(wk.w, g, data.data(), 10, long_mime.c_str(), long_name.c_str()), 0);
    EXPECT_EQ(std::string(wk.w->xfer.meta.mime), long_mime.substr(0, 127));
    EXPECT_EQ(std::string(wk.w->xfer.meta.name), long_name.substr(0, 255));
    wk.w->xfer.done = 1;

    // one at a time: the running transfer keeps its place and its kind
    ASSERT_EQ(quorvane_worker_send_voice(wk.w, g, samples, 8, 8000), 0);
    EXPECT_EQ(busy_of(wk.w), 1);
    EXPECT_EQ(quorvane_worker_send_file(wk.w, g, data.data(), 10, "a/b", "n"), -1);
    EXPECT_EQ(quorvane_worker_download_mem(wk.w, &meta), -1);
    EXPECT_EQ(quorvane_worker_set_avatar(wk.w, data.data(), 10, "image/png"), -1);
    EXPECT_EQ(wk.w->xfer.kind, QV_XFER_VOICE);
    EXPECT_EQ(busy_of(wk.w), 1);
}

// A destination path is taken whole or refused: 511 bytes arm, 512 do not.
TEST(WorkerXferArm, DestinationPathFitsOrIsRefused) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_file_meta meta{};
    meta.blob.size = 10;
    const std::string longest = "/" + std::string(QV_XFER_DEST_MAX - 2, 'p');
    const std::string over = longest + "q";
    EXPECT_EQ(quorvane_worker_download_file(wk.w, &meta, over.c_str()), -1);
    EXPECT_EQ(busy_of(wk.w), 0);
    ASSERT_EQ(quorvane_worker_download_file(wk.w, &meta, longest.c_str()), 0);
    EXPECT_EQ(std::string(wk.w->xfer.dest), longest);
}

// A download whose blob is cached is armed by the caller and served by the
// worker's thread, without the network: the caller's thread reads, opens and
// writes nothing. To memory (taken once) and to a file (written whole,
// nothing left beside it).
TEST(WorkerXferCache, ServedWithoutNetwork) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    TempDir dir;
    wk.cache(dir.file("blobs"));
    const bytes plain = pattern(65537, 3);
    Sealed s(plain, STORAGE);
    ASSERT_EQ(quorvane_blobcache_put(wk.w->blob_dir, STORAGE.data(), s.sealed.data(), s.sealed.size(), Wk::kCacheLimit), 0);

    ASSERT_EQ(quorvane_worker_download_mem(wk.w, &s.meta), 0);
    uint8_t *got = nullptr;
    size_t len = 0;
    EXPECT_EQ(busy_of(wk.w), 1);
    EXPECT_EQ(quorvane_worker_take_download(wk.w, &got, &len), 0);
    wk.local();
    expect_ended(wk.w, 1);
    ASSERT_EQ(quorvane_worker_take_download(wk.w, &got, &len), 1);
    EXPECT_EQ(bytes(got, got + len), plain);
    std::free(got);
    EXPECT_EQ(quorvane_worker_take_download(wk.w, &got, &len), 0);

    // one left untaken is dropped (wiped and freed, after the lock) when the
    // next transfer is armed: nothing of it is handed out later
    ASSERT_EQ(quorvane_worker_download_mem(wk.w, &s.meta), 0);
    wk.local();
    ASSERT_NE(wk.w->xfer.mem, nullptr);

    const std::string out = dir.file("out.bin");
    ASSERT_EQ(quorvane_worker_download_file(wk.w, &s.meta, out.c_str()), 0);
    EXPECT_EQ(busy_of(wk.w), 1);
    EXPECT_FALSE(exists(out));  // not on the caller's thread
    wk.local();
    EXPECT_EQ(busy_of(wk.w), 0);
    EXPECT_TRUE(file_is(out, plain));
    EXPECT_FALSE(exists(out + ".tmp"));
    EXPECT_EQ(quorvane_worker_take_download(wk.w, &got, &len), 0);  // a download to a file hands nothing out

    // a destination that cannot be written: done, failed, no file, and the
    // entry stays cached (it opened)
    const std::string nowhere = dir.file("missing/out.bin");
    ASSERT_EQ(quorvane_worker_download_file(wk.w, &s.meta, nowhere.c_str()), 0);
    wk.local();
    expect_ended(wk.w, 0);
    EXPECT_FALSE(exists(nowhere));
    EXPECT_EQ(quorvane_blobcache_size(wk.w->blob_dir), s.sealed.size());
}

// A relative destination names a file in the caller's working directory
// when it armed the download: the worker's thread writes it later, after
// the program may have changed directory, and still puts it there.
TEST(WorkerXferCache, ARelativeDestinationIsTheCallersWhenArmed) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    TempDir dir, armed_in, later_in;
    wk.cache(dir.file("blobs"));
    const bytes plain = pattern(5000, 7);
    Sealed s(plain, STORAGE);
    ASSERT_EQ(quorvane_blobcache_put(wk.w->blob_dir, STORAGE.data(), s.sealed.data(), s.sealed.size(), Wk::kCacheLimit), 0);
    int armed = -1;
    {
        const qvtest::InDir in(armed_in.path);
        armed = quorvane_worker_download_file(wk.w, &s.meta, "rel.bin");
        const qvtest::InDir later(later_in.path);
        if (armed == 0) wk.local();
    }
    ASSERT_EQ(armed, 0);
    expect_ended(wk.w, 1);
    EXPECT_TRUE(file_is(armed_in.file("rel.bin"), plain));
    EXPECT_TRUE(names_in(later_in.path).empty());

    // the whole path must fit: the relative one alone fitting is not enough
    const size_t room = QV_XFER_DEST_MAX - 1 - armed_in.path.size() - 1;  // with the '/' between
    int over = 0, fits = -1;
    {
        const qvtest::InDir in(armed_in.path);
        over = quorvane_worker_download_file(wk.w, &s.meta, std::string(room + 1, 'x').c_str());
        fits = quorvane_worker_download_file(wk.w, &s.meta, std::string(room, 'x').c_str());
    }
    EXPECT_EQ(over, -1);
    EXPECT_EQ(fits, 0);
    EXPECT_EQ(wk.w->xfer.dest, armed_in.path + "/" + std::string(room, 'x'));
}

// A worker whose thread ends with a transfer armed (the thread failed, or
// stop came first) ends it failed: the screens never wait for it.
TEST(WorkerXferCache, ATransferLeftAtTheThreadsEndEndsFailed) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    TempDir dir;
    wk.cache(dir.file("blobs"));
    quorvane_file_meta meta{};
    meta.blob.size = 10;
    ASSERT_EQ(quorvane_worker_download_file(wk.w, &meta, dir.file("out").c_str()), 0);
    xfer_on_thread_end(wk.w);
    expect_ended(wk.w, 0);
    EXPECT_EQ(wk.w->xfer.dl_buf, nullptr);
}

// A cached entry that does not open, or is of another length, is dropped
// and the blob fetched again: the slot stays armed for the network and the
// destination is not touched.
TEST(WorkerXferCache, BadEntryDroppedAndFetchedAgain) {
    const bytes plain = pattern(1000, 4);
    Sealed s(plain, STORAGE);
    struct Case {
        const char *name;
        std::function<bytes(bytes)> spoil;
    } const cases[] = {
        {"a flipped byte", [](bytes b) { b[b.size() / 2] ^= 0x40; return b; }},
        {"cut short", [](bytes b) { b.pop_back(); return b; }},
        {"grown", [](bytes b) { b.push_back(0); return b; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Local l;
        Wk wk(l.ms, &l.keys.k);
        TempDir dir;
        wk.cache(dir.file("blobs"));
        const bytes bad = c.spoil(s.sealed);
        ASSERT_EQ(quorvane_blobcache_put(wk.w->blob_dir, STORAGE.data(), bad.data(), bad.size(), Wk::kCacheLimit), 0);
        const std::string out = dir.file("keep.bin");
        {
            std::ofstream f(out, std::ios::binary);
            f << "old";
        }
        ASSERT_EQ(quorvane_worker_download_file(wk.w, &s.meta, out.c_str()), 0);
        wk.local();
        EXPECT_EQ(busy_of(wk.w), 1);
        EXPECT_EQ(wk.w->xfer.started, 0);
        EXPECT_EQ(wk.w->xfer.local, 0);
        size_t n = 0;
        bytes buf(bad.size() + 1);
        EXPECT_EQ(quorvane_blobcache_get(wk.w->blob_dir, STORAGE.data(), buf.data(), buf.size(), &n), -1);
        EXPECT_TRUE(file_is(out, bytes{'o', 'l', 'd'}));
    }
}

/* ---- delivering to a file ---- */

// A download is opened chunk by chunk into "<dest>.tmp" as it opens, past
// the point where its writeback starts: a good one comes out whole under its
// name; one spoiled past the chunks already written, or cut, leaves the old
// file and no temporary one; one whose file cannot be written (the process
// may write no more than 1 MiB to a file) still reports that it opened, so
// that it may be cached, and leaves nothing either.
TEST(WorkerXferDeliver, StreamedFileIsWholeOrAbsent) {
    const bytes plain = pattern(N_FLOW_STEP + QV_BLOB_CHUNK_LEN * 8 + 123, 7);  // past the first writeback step
    const Sealed s(plain, STORAGE);
    const size_t late = s.sealed.size() - QV_BLOB_SEALED_CHUNK / 2;  // inside the last whole chunk
    const struct Case {
        const char *name;
        std::function<bytes(bytes)> spoil;
        rlim_t fsize;
        int want;
    } cases[] = {
        {"whole", [](bytes b) { return b; }, RLIM_INFINITY, 0},
        {"a late chunk spoiled", [&](bytes b) { b[late] ^= 1; return b; }, RLIM_INFINITY, -1},
        {"cut by a chunk", [](bytes b) { b.resize(b.size() - 123 - QV_TAG_LEN); return b; }, RLIM_INFINITY, -1},
        {"no room to write", [](bytes b) { return b; }, 1u << 20, -2},
    };
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string out = dir.file("keep.bin");
        {
            std::ofstream f(out, std::ios::binary);
            f << "old";
        }
        const bytes sealed = c.spoil(s.sealed);
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit lim = before;
        lim.rlim_cur = c.fsize;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        const int r = xfer_deliver(QV_XFER_DOWNLOAD_FILE, &s.meta, out.c_str(), sealed.data(), sealed.size(), nullptr, nullptr);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
        EXPECT_EQ(r, c.want);
        EXPECT_TRUE(file_is(out, c.want == 0 ? plain : bytes{'o', 'l', 'd'}));
        EXPECT_FALSE(exists(out + ".tmp"));
        if (c.want == 0) {
            struct stat st{};
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    signal(SIGXFSZ, SIG_DFL);
}

/* ---- through a scripted blob server ---- */

// A file with a poster: the poster goes first, then the file, then one file
// message naming both; the file comes back byte for byte through the
// server, and a second download is served from the cache without it.
TEST(WorkerXferWire, FileWithPosterRoundTrip) {
    Rig rig;
    const bytes data = pattern(2 * 65536 + 1, 5), poster = pattern(300, 6);
    ASSERT_EQ(quorvane_worker_send_file_poster(rig.wk->w, G.data(), data.data(), data.size(), "application/x-test", "report.bin",
                                               poster.data(), poster.size(), 32, 24),
              0);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.ok(), 1);
    const std::vector<bytes> order = rig.srv.with([&] { return rig.srv.order; });
    ASSERT_EQ(order.size(), 2u);

    const quorvane_ms_msgrec m = rig.last();
    ASSERT_EQ(m.type, QV_MSG_FILE);
    quorvane_file_meta meta{};
    ASSERT_EQ(quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta), 0);
    EXPECT_EQ(meta.has_thumb, 1);
    EXPECT_EQ(bytes(meta.thumb.storage_id, meta.thumb.storage_id + 16), order[0]);
    EXPECT_EQ(bytes(meta.blob.storage_id, meta.blob.storage_id + 16), order[1]);
    EXPECT_EQ(meta.thumb_width, 32u);
    EXPECT_STREQ(meta.name, "report.bin");
    EXPECT_STREQ(meta.mime, "application/x-test");
    EXPECT_EQ(meta.blob.size, data.size());

    const std::string out = rig.files.file("report.bin");
    ASSERT_EQ(quorvane_worker_download_file(rig.wk->w, &meta, out.c_str()), 0);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.ok(), 1);
    EXPECT_TRUE(file_is(out, data));
    const size_t steps = rig.srv.with([&] { return rig.srv.download_steps; });
    EXPECT_GE(steps, 3u);

    ASSERT_EQ(quorvane_worker_download_mem(rig.wk->w, &meta), 0);
    rig.wk->local();  // the cache's step, with no session
    EXPECT_EQ(busy_of(rig.wk->w), 0);
    uint8_t *got = nullptr;
    size_t len = 0;
    ASSERT_EQ(quorvane_worker_take_download(rig.wk->w, &got, &len), 1);
    EXPECT_EQ(bytes(got, got + len), data);
    std::free(got);
    EXPECT_EQ(rig.srv.with([&] { return rig.srv.download_steps; }), steps);
}

// A poster the server refuses leaves the file sent without it.
TEST(WorkerXferWire, PosterThatFailsLeavesTheFile) {
    Rig rig;
    rig.srv.with([&] { rig.srv.refuse_upload = 1; });
    const bytes data = pattern(5000, 7), poster = pattern(200, 8);
    ASSERT_EQ(quorvane_worker_send_file_poster(rig.wk->w, G.data(), data.data(), data.size(), "a/b", "f", poster.data(), poster.size(), 1, 1),
              0);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.ok(), 1);
    const std::vector<bytes> order = rig.srv.with([&] { return rig.srv.order; });
    ASSERT_EQ(order.size(), 1u);
    const quorvane_ms_msgrec m = rig.last();
    quorvane_file_meta meta{};
    ASSERT_EQ(quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta), 0);
    EXPECT_EQ(meta.has_thumb, 0);
    EXPECT_EQ(bytes(meta.blob.storage_id, meta.blob.storage_id + 16), order[0]);
}

// A voice note is sent as one voice record with the peaks and length of
// its samples.
TEST(WorkerXferWire, VoiceCarriesItsPeaks) {
    Rig rig;
    std::vector<int16_t> samples(8000);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<int16_t>((i % 200) * 150 - 15000);
    ASSERT_EQ(quorvane_worker_send_voice(rig.wk->w, G.data(), samples.data(), samples.size(), 16000), 0);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.ok(), 1);
    const quorvane_ms_msgrec m = rig.last();
    ASSERT_EQ(m.type, QV_MSG_VOICE);
    quorvane_voice_meta v{};
    ASSERT_EQ(quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &v), 0);
    uint8_t peaks[QV_MSG_VOICE_PEAKS_MAX];
    const size_t n = quorvane_voice_peaks(samples.data(), samples.size(), peaks, QV_MSG_VOICE_PEAKS_MAX);
    ASSERT_EQ(v.peak_count, n);
    EXPECT_EQ(bytes(v.peaks, v.peaks + n), bytes(peaks, peaks + n));
    EXPECT_EQ(v.duration_ms, 500u);
}

// A download whose bytes do not open, fall short of the blob, or run past
// the total the server gives fails: nothing is cached and the destination
// keeps what it held.
TEST(WorkerXferWire, BadDownloadsAreNeitherCachedNorDelivered) {
    const struct {
        const char *name;
        decltype(BlobServer::fault) fault;
    } cases[] = {{"corrupt", BlobServer::CORRUPT}, {"short", BlobServer::SHORT}, {"longer than its total", BlobServer::LONG}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const bytes data = pattern(3000, 9);
        ASSERT_EQ(quorvane_worker_send_file(rig.wk->w, G.data(), data.data(), data.size(), "a/b", "f"), 0);
        ASSERT_TRUE(rig.run());
        ASSERT_EQ(rig.ok(), 1);
        quorvane_file_meta meta{};
        const quorvane_ms_msgrec m = rig.last();
        ASSERT_EQ(quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta), 0);

        rig.srv.with([&] { rig.srv.fault = c.fault; });
        const std::string out = rig.files.file("keep.bin");
        {
            std::ofstream f(out, std::ios::binary);
            f << "old";
        }
        ASSERT_EQ(quorvane_worker_download_file(rig.wk->w, &meta, out.c_str()), 0);
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(rig.ok(), 0);
        EXPECT_TRUE(file_is(out, bytes{'o', 'l', 'd'}));
        EXPECT_FALSE(exists(out + ".tmp"));
        EXPECT_EQ(quorvane_blobcache_size(rig.wk->w->blob_dir), 0u);
    }
}

// A new run resumes an upload that has its id and its bytes under the same
// id; a download that had started ends failed.
TEST(WorkerXferWire, ReconnectResumesUploadsOnly) {
    Rig rig;
    rig.srv.with([&] { rig.srv.hold_end = true; });
    const bytes data = pattern(70000, 10);
    ASSERT_EQ(quorvane_worker_send_file(rig.wk->w, G.data(), data.data(), data.size(), "a/b", "f"), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            quorvane_cs_pump(rig.r.cs.get());
            rig.wk->xfer(rig.r.cs.get());
            return rig.wk->w->xfer.upload_id_known == 1;
        },
        kWaitMs));
    const bytes id(rig.wk->w->xfer.upload_id, rig.wk->w->xfer.upload_id + 16);
    pthread_mutex_lock(&rig.wk->w->mu);
    xfer_on_ready(rig.wk->w);
    pthread_mutex_unlock(&rig.wk->w->mu);
    EXPECT_EQ(rig.wk->w->xfer.started, 0);
    EXPECT_EQ(busy_of(rig.wk->w), 1);

    // the next session asks to go on under the same id
    rig.srv.with([&] { rig.srv.hold_end = false; });
    Remote r2(false, [&](const bytes &f) { return rig.srv.answer(f); });
    r2.start();
    ASSERT_TRUE(wait_until(
        [&] {
            quorvane_cs_pump(r2.cs.get());
            rig.wk->xfer(r2.cs.get());
            return busy_of(rig.wk->w) == 0;
        },
        kWaitMs));
    const std::vector<bytes> frames = r2.rec.all();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(type_of(frames[0]), 9);
    EXPECT_EQ(field(frames[0], 23), id);
    rig.srv.with([&] {
        ASSERT_EQ(rig.srv.order.size(), 1u);
        EXPECT_EQ(rig.srv.order[0], id);
        EXPECT_EQ(rig.srv.blobs[BlobServer::key(id)].size(), quorvane_blob_sealed_len(data.size()));
    });

    // a download in flight does not survive the connection
    quorvane_file_meta meta{};
    meta.blob.size = 10;
    std::memcpy(meta.blob.storage_id, rep(0xEE, 16).data(), 16);
    Wk wk(rig.r.ms, &rig.r.keys.k);
    ASSERT_EQ(quorvane_worker_download_mem(wk.w, &meta), 0);
    pthread_mutex_lock(&wk.w->mu);
    wk.w->xfer.started = 1;
    xfer_on_ready(wk.w);
    pthread_mutex_unlock(&wk.w->mu);
    expect_ended(wk.w, 0);
}

// A program killed while a file it sends is being kept (its sealed bytes
// half written, or written with no entry naming them yet) leaves bytes no
// entry will ever send or drop: the next start removes them. Bytes an entry
// names stay, and that file goes on at the next start; so do all bytes
// when the list cannot be read (it is kept aside, and may name them).
TEST(WorkerXferOutbox, AKillWhileAFileIsKeptLeavesNoBytesNobodyNames) {
    const struct {
        const char *name;
        const char *kill_at;  // the file whose write the process dies in; none: it ends after keeping the file
        bool garble;          // the list is made unreadable before the next start
        bool kept;
    } cases[] = {
        {"killed writing its bytes", "outbox-", false, false},
        {"killed writing its entry", "outbox.dat", false, false},
        {"ended once both were written", nullptr, false, true},
        {"ended once both were written, its list unreadable", nullptr, true, true},
    };
    const bytes data = pattern(300000, 21);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto spool_files = [&] {
            std::set<std::string> out;
            for (const auto &e : std::filesystem::directory_iterator(dir.path))
                if (e.path().filename().string().rfind("outbox-", 0) == 0) out.insert(e.path().filename().string());
            return out;
        };
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // the child: arms the file and takes the step that keeps it
            quorvane_msgstore *ms = quorvane_msgstore_open(dir.path.c_str(), kStoreSecret);
            if (!ms || quorvane_msgstore_put_conv(ms, G.data(), rep(0x3C, 32).data()) != 0) _exit(2);
            static const char *kill_at = nullptr;
            kill_at = c.kill_at;
            quorvane_msgstore_test_write_hook(
                [](const char *path, void *) {
                    const char *base = std::strrchr(path, '/');
                    if (kill_at && base && std::strncmp(base + 1, kill_at, std::strlen(kill_at)) == 0) raise(SIGKILL);
                },
                nullptr);
            Wk wk(ms, nullptr);
            if (quorvane_worker_send_file(wk.w, G.data(), data.data(), data.size(), "a/b", "kept.bin") != 0) _exit(3);
            wk.local();
            _exit(wk.w->xfer.spool_pending || !wk.w->xfer.outbox ? 4 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.kill_at) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            ASSERT_FALSE(spool_files().empty()) << "the kill left bytes behind, as a real one does";
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }

        if (c.garble) {
            std::ofstream f(dir.file("outbox.dat"), std::ios::binary | std::ios::trunc);
            f << std::string(100, 'x');
        }
        // the next start
        quorvane_msgstore *ms = quorvane_msgstore_open(dir.path.c_str(), kStoreSecret);
        ASSERT_NE(ms, nullptr);
        {
            Wk wk(ms, nullptr);
            wk.local();
            quorvane_worker_outgoing out[QV_MS_OUTBOX_MAX];
            const size_t n = quorvane_worker_outgoing_list(wk.w, G.data(), out, QV_MS_OUTBOX_MAX);
            if (c.garble) {
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(spool_files().size(), 1u);
            } else if (c.kept) {
                ASSERT_EQ(n, 1u);
                EXPECT_EQ(spool_files().size(), 1u);
                EXPECT_EQ(busy_of(wk.w), 1) << "the kept file goes on";
                EXPECT_EQ(wk.w->xfer.sealed_len, quorvane_blob_sealed_len(data.size()));
            } else {
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(spool_files(), std::set<std::string>{});
            }
        }
        quorvane_msgstore_close(ms);
    }
}

// A waiting file is read back with the mutex let go (its bytes may be
// hundreds of MiB): a screen's discard of it that lands meanwhile is
// answered "dropped", so the file must not go out after all. The entry and
// its bytes are gone, and the slot stays free.
TEST(WorkerXferOutbox, AFileDiscardedWhileItIsReadBackIsNotSent) {
    TempDir dir;
    quorvane_msgstore *ms = quorvane_msgstore_open(dir.path.c_str(), kStoreSecret);
    ASSERT_NE(ms, nullptr);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, G.data(), rep(0x3C, 32).data()), 0);
    const bytes data = pattern(300000, 22);
    {
        // a run that kept the file and ended before it went
        Wk wk(ms, nullptr);
        ASSERT_EQ(quorvane_worker_send_file(wk.w, G.data(), data.data(), data.size(), "a/b", "left.bin"), 0);
        wk.local();
        ASSERT_EQ(wk.w->xfer.outbox, 1);
        ASSERT_EQ(wk.w->xfer.spool_pending, 0);
    }
    static int dropped;
    dropped = -2;
    qv_outbox_read_probe = [](quorvane_worker *w) {
        quorvane_worker_outgoing out[QV_MS_OUTBOX_MAX];
        if (quorvane_worker_outgoing_list(w, G.data(), out, QV_MS_OUTBOX_MAX) == 1)
            dropped = quorvane_worker_outgoing_drop(w, out[0].key);
    };
    {
        Wk wk(ms, nullptr);
        wk.local();
        qv_outbox_read_probe = nullptr;
        EXPECT_EQ(dropped, 0) << "the discard was answered as done";
        EXPECT_EQ(busy_of(wk.w), 0) << "a discarded file was armed to be sent";
        quorvane_worker_outgoing out[QV_MS_OUTBOX_MAX];
        EXPECT_EQ(quorvane_worker_outgoing_list(wk.w, G.data(), out, QV_MS_OUTBOX_MAX), 0u);
        for (const auto &e : std::filesystem::directory_iterator(dir.path))
            EXPECT_NE(e.path().filename().string().rfind("outbox-", 0), 0u) << "its bytes stayed: " << e.path();
    }
    qv_outbox_read_probe = nullptr;
    quorvane_msgstore_close(ms);
}
