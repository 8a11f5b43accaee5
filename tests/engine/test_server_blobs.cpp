// The server's blob store against what a hostile or careless client sends:
// frames written by hand on signed-in sessions of the real program, its files
// looked at on disk. Quotas and upload slots, lengths no sealed stream has,
// chunks past the end or for uploads not held, reading and resuming another
// account's upload, expiry across a restart, and the emoji-pack refusals.
#include "e2e_support.h"
#include "engine_support.h"
#include "quorvane_frames.h"

#include "client_emojicache.h"
#include "quorvane_crypto.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qvtest;

namespace {

constexpr uint8_t TAG_ID = 23, TAG_TOTAL = 24, TAG_DATA = 25, TAG_OFFSET = 26, TAG_LIMIT = 27, TAG_PACK_VERSION = 29,
                  TAG_MANIFEST = 30, TAG_PACK_SIG = 31, TAG_PAGE = 32, TAG_PAGE_DATA = 33, TAG_PACK = 76;
constexpr uint64_t kDay = 86400000, kClock = 1700000000000;


struct Reply {
    uint8_t type = 0;
    bytes id;
    uint64_t value = UINT64_MAX;  // 140: the offset; 141 and 146: the size
    bytes data;                   // of the chunks before a 141 or a 146; 143: the manifest
    bytes sig;                    // 143
    int pack = -1;                // 143, 144, 146: the pack named
};

// Sends the frame and waits for the answer that ends it (140, 141, 143, 144
// or 146), gathering the chunks that come first.
Reply ask(Device &d, const bytes &frame) {
    const size_t from = d.seen.size();
    EXPECT_EQ(quorvane_cnet_send(d.cs->cnet, frame.data(), frame.size()), 0);
    Reply r;
    size_t i = from;
    EXPECT_TRUE(d.until([&] {
        for (; i < d.seen.size() && !r.type; i++) {
            const bytes &f = d.seen[i];
            const uint8_t *p = f.data() + 8, *v = nullptr;
            const size_t n = f.size() - 8;
            size_t vl = 0;
            if (f[3] == QV_FT_BLOB_CHUNK && quorvane_tlv_find_bytes(p, n, TAG_DATA, 0, 65552, &v, &vl) == 0) r.data.insert(r.data.end(), v, v + vl);
            if (f[3] == QV_FT_PAGE_DATA && quorvane_tlv_find_bytes(p, n, TAG_PAGE_DATA, 0, 65536, &v, &vl) == 0)
                r.data.insert(r.data.end(), v, v + vl);
            if (f[3] != QV_FT_BLOB_ACCEPTED && f[3] != QV_FT_BLOB_RESULT && f[3] != QV_FT_PACK_MANIFEST && f[3] != QV_FT_PACK_NONE &&
                f[3] != QV_FT_PAGE_END)
                continue;
            r.type = f[3];
            if (quorvane_tlv_find_fixed(p, n, TAG_PACK, 1, &v) == 0) r.pack = *v;
            if (f[3] == QV_FT_PACK_MANIFEST && quorvane_tlv_find_bytes(p, n, TAG_MANIFEST, 1, 1u << 20, &v, &vl) == 0)
                r.data.assign(v, v + vl);
            if (quorvane_tlv_find_fixed(p, n, TAG_PACK_SIG, 64, &v) == 0) r.sig.assign(v, v + 64);
            if (quorvane_tlv_find_fixed(p, n, TAG_ID, 16, &v) == 0) r.id.assign(v, v + 16);
            if (quorvane_tlv_find_fixed(p, n, f[3] == QV_FT_BLOB_ACCEPTED ? TAG_OFFSET : TAG_TOTAL, 8, &v) == 0) r.value = get64(v);
        }
        return r.type != 0;
    })) << "no answer to frame " << int(frame[3]);
    return r;
}

bytes begin_frame(uint64_t total, const bytes &resume = {}) {
    return frame_of(QV_FT_BLOB_BEGIN, resume.empty() ? tlv(TAG_TOTAL, be64(total)) : cat({tlv(TAG_TOTAL, be64(total)), tlv(TAG_ID, resume)}));
}
bytes chunk_frame(const bytes &id, const bytes &data) { return frame_of(QV_FT_BLOB_CHUNK, cat({tlv(TAG_ID, id), tlv(TAG_DATA, data)})); }
bytes end_frame(const bytes &id) { return frame_of(QV_FT_BLOB_END, tlv(TAG_ID, id)); }
bytes download_frame(const bytes &id, uint64_t offset, uint64_t limit = 0) {
    return frame_of(QV_FT_BLOB_DOWNLOAD, cat({tlv(TAG_ID, id), tlv(TAG_OFFSET, be64(offset)), tlv(TAG_LIMIT, be64(limit))}));
}

// A whole upload of `data` in chunks of at most 65552 bytes; its id, empty when refused.
bytes upload(Device &d, const bytes &data) {
    Reply a = ask(d, begin_frame(data.size()));
    if (a.type != QV_FT_BLOB_ACCEPTED) return {};
    for (size_t at = 0; at < data.size(); at += 65552) {
        const bytes part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(std::min(data.size(), at + 65552)));
        EXPECT_EQ(quorvane_cnet_send(d.cs->cnet, chunk_frame(a.id, part).data(), chunk_frame(a.id, part).size()), 0);
        d.pump();
    }
    Reply e = ask(d, end_frame(a.id));
    return e.type == QV_FT_BLOB_RESULT && e.value == data.size() ? a.id : bytes{};
}

bytes download(Device &d, const bytes &id, uint64_t total) {
    bytes got;
    while (got.size() < total) {
        Reply r = ask(d, download_frame(id, got.size()));
        if (r.type != QV_FT_BLOB_RESULT || r.value != total || r.data.empty()) break;
        got.insert(got.end(), r.data.begin(), r.data.end());
    }
    return got;
}

// A sealed stream's length for `plain` bytes.
uint64_t sealed(uint64_t plain) { return plain + 16 * (plain == 0 ? 1 : (plain + 65535) / 65536); }

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

bytes pack_query(uint8_t pack, uint32_t have) {
    return frame_of(QV_FT_PACK_QUERY, cat({tlv(TAG_PACK_VERSION, bytes{uint8_t(have >> 24), uint8_t(have >> 16), uint8_t(have >> 8), uint8_t(have)}),
                                        tlv(TAG_PACK, bytes{pack})}));
}
bytes page_request(uint8_t pack, const std::string &name, uint64_t offset) {
    return frame_of(QV_FT_PACK_PAGE, cat({tlv_text(TAG_PAGE, name), tlv(TAG_OFFSET, be64(offset)), tlv(TAG_PACK, bytes{pack})}));
}

}  // namespace

// Lengths and chunks the server must not keep: each refused with 141 and 0,
// and nothing of a refused upload can be read.
TEST(ServerBlobs, RefusesWhatNoSealedStreamIs) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1);
    bring_up({&amy});
    struct {
        const char *why;
        uint64_t total;
    } lengths[] = {{"empty", 0},
                   {"shorter than a tag", 15},
                   {"a last chunk shorter than its tag", 65552 + 5},
                   {"more than the largest blob", sealed(268435456) + 1},
                   {"far past any", UINT64_MAX}};
    for (const auto &c : lengths) {
        SCOPED_TRACE(c.why);
        Reply r = ask(amy, begin_frame(c.total));
        EXPECT_EQ(r.type, QV_FT_BLOB_RESULT);
        EXPECT_EQ(r.value, 0u);
    }
    EXPECT_EQ(ask(amy, begin_frame(sealed(268435456))).type, QV_FT_BLOB_ACCEPTED);  // the largest blob is taken

    // past the announced total: refused, and the connection lets go of it
    Reply a = ask(amy, begin_frame(sealed(10)));
    ASSERT_EQ(a.type, QV_FT_BLOB_ACCEPTED);
    Reply past = ask(amy, chunk_frame(a.id, bytes(sealed(10) + 1, 7)));
    EXPECT_EQ(past.type, QV_FT_BLOB_RESULT);
    EXPECT_EQ(past.value, 0u);
    EXPECT_EQ(ask(amy, chunk_frame(a.id, bytes(3, 7))).value, 0u);
    // an end before all bytes came: refused, nothing to download
    Reply b = ask(amy, begin_frame(sealed(100)));
    ASSERT_EQ(b.type, QV_FT_BLOB_ACCEPTED);
    ASSERT_EQ(quorvane_cnet_send(amy.cs->cnet, chunk_frame(b.id, bytes(50, 1)).data(), chunk_frame(b.id, bytes(50, 1)).size()), 0);
    EXPECT_EQ(ask(amy, end_frame(b.id)).value, 0u);
    EXPECT_EQ(ask(amy, download_frame(b.id, 0)).value, 0u);
    // ids nobody gave out
    EXPECT_EQ(ask(amy, chunk_frame(random_bytes(16), bytes(10, 1))).value, 0u);
    EXPECT_EQ(ask(amy, end_frame(random_bytes(16))).value, 0u);
    EXPECT_EQ(ask(amy, download_frame(random_bytes(16), 0)).value, 0u);
    EXPECT_EQ(quorvane_cnet_get_state(amy.cs->cnet), QV_CNET_UP);
}

// What another account may do with an upload: download it once finished (its
// id is the capability the message carries), never while it is unfinished,
// and never resume it: asking to gives a fresh upload of its own.
TEST(ServerBlobs, AnotherAccountsUploads) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1), eve(srv, "eve", 2);
    bring_up({&amy, &eve});
    const bytes data = random_bytes(sealed(200000));
    const bytes done = upload(amy, data);
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(download(eve, done, data.size()), data);
    // a step asks for less than the server would send
    Reply part = ask(eve, download_frame(done, 70000, 100));
    EXPECT_EQ(part.value, data.size());
    EXPECT_EQ(part.data, bytes(data.begin() + 70000, data.begin() + 70100));

    Reply open = ask(amy, begin_frame(sealed(5000)));
    ASSERT_EQ(open.type, QV_FT_BLOB_ACCEPTED);
    ASSERT_EQ(quorvane_cnet_send(amy.cs->cnet, chunk_frame(open.id, bytes(4000, 9)).data(), chunk_frame(open.id, bytes(4000, 9)).size()), 0);
    amy.pump();
    EXPECT_EQ(ask(eve, download_frame(open.id, 0)).value, 0u);
    Reply taken = ask(eve, begin_frame(sealed(5000), open.id));
    ASSERT_EQ(taken.type, QV_FT_BLOB_ACCEPTED);
    EXPECT_NE(taken.id, open.id);
    EXPECT_EQ(taken.value, 0u);
    // the owner still can, from a new connection, once its bytes were synced
    // (this one was not: it starts over at 0 under the same id)
    ASSERT_TRUE(amy.reopen());
    Reply again = ask(amy, begin_frame(sealed(5000), open.id));
    ASSERT_EQ(again.type, QV_FT_BLOB_ACCEPTED);
    EXPECT_EQ(again.id, open.id);
    EXPECT_EQ(again.value, 0u);
    // another length under the same id is another upload
    Reply other = ask(amy, begin_frame(sealed(6000), open.id));
    EXPECT_NE(other.id, open.id);
}

// An account holds at most its quota (each upload counted with its announced
// length from its start, in whole 4 KiB blocks and one more) and four
// unfinished uploads, of which one no connection holds makes way for a new
// one, in slot and quota alike; a finished blob whose
// end answer was lost is resumed as finished.
// A finished upload keeps the files module's rule, as strace attached to the
// running server sees it: its ".part" file synced, renamed to the blob's
// name, and the blobs' folder synced before the store promises it to anyone.
TEST(ServerBlobs, AFinishedUploadIsSyncedNamedAndItsFolderSynced) {
    const std::string why = strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1);
    bring_up({&amy});
    const std::string log = srv.dir.file("server.strace"), pid = std::to_string(srv.proc->pid);
    ChildProcess tracer({"strace", "-f", "-qq", "-y", "-e", "signal=none", "-e",
                         "trace=open,openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat", "-o", log, "-p", pid});
    const bool attached = wait_until(
        [&] {
            std::istringstream st(read_file("/proc/" + pid + "/status"));
            for (std::string line; std::getline(st, line);)
                if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) == tracer.pid;
            return false;
        },
        kWaitMs);
    if (!attached) GTEST_SKIP() << "strace could not attach to the server: " << read_file(log);
    const bytes id = upload(amy, random_bytes(sealed(100000)));
    ASSERT_EQ(id.size(), 16u);
    tracer.stop();
    const std::string trace = read_file(log);
    const PutSteps p = put_steps(trace, srv.data + "/blobs/" + hex(id));
    ASSERT_TRUE(p.named) << trace;
    EXPECT_TRUE(p.synced_before) << p.steps;
    EXPECT_TRUE(p.dir_synced_after) << p.steps;
}

TEST(ServerBlobs, QuotaAndUploadSlots) {
    ServerProc srv;
    srv.args = {"--blob-quota-mib", "1"};
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1), bob(srv, "bob", 2);
    bring_up({&amy, &bob});
    EXPECT_EQ(ask(amy, begin_frame(sealed(1u << 20))).value, 0u);  // its sealed form passes 1 MiB
    const bytes small = random_bytes(sealed(300000));
    const bytes id = upload(amy, small);
    ASSERT_EQ(id.size(), 16u);
    // the largest stream that still fits is taken; one byte more of plain is not
    uint64_t plain = 0;
    auto charge = [](uint64_t n) { return (n / 4096 + 1) * 4096; };  // a blob's cost: whole blocks and one more
    while (charge(sealed(plain + 1)) <= (1u << 20) - charge(small.size())) plain++;
    EXPECT_EQ(ask(amy, begin_frame(sealed(plain + 1))).value, 0u);
    Reply rest = ask(amy, begin_frame(sealed(plain)));
    EXPECT_EQ(rest.type, QV_FT_BLOB_ACCEPTED);
    Reply whole = ask(amy, begin_frame(small.size(), id));
    EXPECT_EQ(whole.type, QV_FT_BLOB_ACCEPTED);
    EXPECT_EQ(whole.id, id);
    EXPECT_EQ(whole.value, small.size());
    EXPECT_EQ(ask(amy, end_frame(id)).value, small.size());

    // slots: bob opens four and leaves each for the next; a fifth takes the
    // place of one of them, as a device that quit during its uploads needs
    std::vector<bytes> ids;
    for (int i = 0; i < 4; i++) {
        const Reply r = ask(bob, begin_frame(sealed(10)));
        EXPECT_EQ(r.type, QV_FT_BLOB_ACCEPTED) << i;
        ids.push_back(r.id);
    }
    const Reply fifth = ask(bob, begin_frame(sealed(10)));
    ASSERT_EQ(fifth.type, QV_FT_BLOB_ACCEPTED) << "four abandoned uploads lock the account out of uploads";
    auto part_of = [&](const bytes &id) {
        const auto files = files_in(srv.data + "/blobs");
        return std::count(files.begin(), files.end(), hex(id) + ".part");
    };
    EXPECT_EQ(part_of(fifth.id), 1);
    EXPECT_EQ(part_of(ids[0]) + part_of(ids[1]) + part_of(ids[2]) + part_of(ids[3]), 3) << "not one made way";
    EXPECT_EQ(files_in(srv.data + "/blobs").size(), 1u + 1u + 4u);

    // the quota: an abandoned upload's announced length is freed for a new one
    Device dan(srv, "dan", 5);
    bring_up({&dan});
    const Reply big = ask(dan, begin_frame(sealed(600000)));
    ASSERT_EQ(big.type, QV_FT_BLOB_ACCEPTED);
    const Reply bigger = ask(dan, begin_frame(sealed(700000)));
    EXPECT_EQ(bigger.type, QV_FT_BLOB_ACCEPTED) << "an abandoned upload still holds the quota";
    EXPECT_EQ(part_of(big.id), 0);

    // many tiny blobs: each costs a whole block and one for its file, so
    // 16-byte blobs cannot fill far more disk than the quota
    Device cat(srv, "cat", 3);
    bring_up({&cat});
    const bytes tiny(16, 5);
    size_t kept = 0;
    while (kept <= 256 && upload(cat, tiny).size() == 16) kept++;
    EXPECT_EQ(kept, (1u << 20) / 4096);
}

// Expiry across restarts: an upload not resumed in a day and a blob nobody
// used for the keep time are deleted with their files when the server starts
// (and from then on as it runs); a blob used since stays.
TEST(ServerBlobs, ExpiredBlobsAreDeleted) {
    ServerProc srv({{"QVS_TEST_CLOCK_MS", std::to_string(kClock)}});
    srv.args = {"--blob-keep-days", "2"};
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1);
    bring_up({&amy});
    const bytes a = random_bytes(sealed(1000)), b = random_bytes(sealed(2000));
    const bytes old_id = upload(amy, a), used_id = upload(amy, b);
    ASSERT_EQ(old_id.size(), 16u);
    ASSERT_EQ(used_id.size(), 16u);
    Reply open = ask(amy, begin_frame(sealed(5000)));
    ASSERT_EQ(open.type, QV_FT_BLOB_ACCEPTED);
    EXPECT_EQ(files_in(srv.data + "/blobs").size(), 3u);
    amy.offline();
    // Files no row names, in the server's own naming, go at start; others stay.
    const std::string dir = srv.data + "/blobs/", stray = hex(random_bytes(16)), upper = "0123456789ABCDEF0123456789ABCDEF";
    for (const std::string &name : {stray, stray + ".part", upper, std::string("notes.txt")})
        std::ofstream(dir + name) << "x";

    auto restart_at = [&](uint64_t ms) {
        ASSERT_EQ(srv.stop(), 0);
        srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(ms);
        ASSERT_TRUE(srv.start(true));
        ASSERT_TRUE(amy.online());
    };
    restart_at(kClock + kDay + 1000);  // the upload was not resumed for a day
    const std::vector<std::string> kept = files_in(srv.data + "/blobs");
    EXPECT_EQ(kept.size(), 4u);
    for (const std::string &name : {hex(old_id), hex(used_id), upper, std::string("notes.txt")})
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    Reply gone = ask(amy, begin_frame(sealed(5000), open.id));
    EXPECT_NE(gone.id, open.id);
    EXPECT_EQ(download(amy, used_id, b.size()), b);  // a use: its keep time starts again
    amy.offline();

    restart_at(kClock + 2 * kDay + kDay / 2);
    EXPECT_EQ(ask(amy, download_frame(old_id, 0)).value, 0u);
    EXPECT_EQ(download(amy, used_id, b.size()), b);
}

// A server with no packs in its data directory publishes none: a query is
// answered "not available" for the pack it names, and a page asked for
// anyway ends with size 0.
TEST(ServerBlobs, EmojiPackRequestsAreAnswered) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1);
    bring_up({&amy});
    Reply none = ask(amy, frame_of(QV_FT_PACK_QUERY, cat({tlv(29, bytes{0, 0, 0, 0}), tlv(TAG_PACK, bytes{1})})));
    EXPECT_EQ(none.type, QV_FT_PACK_NONE);
    const size_t from = amy.seen.size();
    Reply page = ask(amy, frame_of(QV_FT_PACK_PAGE, cat({tlv_text(TAG_PAGE, "p1"), tlv(TAG_OFFSET, be64(0)), tlv(TAG_PACK, bytes{0})})));
    EXPECT_EQ(page.type, QV_FT_PAGE_END);
    EXPECT_EQ(page.value, 0u);
    const uint8_t *v = nullptr;
    size_t vl = 0;
    ASSERT_GT(amy.seen.size(), from);
    const bytes &f = amy.seen.back();
    ASSERT_EQ(quorvane_tlv_find_bytes(f.data() + 8, f.size() - 8, TAG_PAGE, 1, 63, &v, &vl), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), vl), "p1");
}

// A pack in the data directory's "packs/stickers" is published as pack 1:
// its manifest signed with the key clients pin, which a client's emoji cache
// takes page by page as the session does; the version a client holds is told
// it is up to date; a page comes from any offset, then its size; a page the
// pack lacks has size 0. A pack whose page does not match it ("packs/emoji"
// here) is not published at all.
TEST(ServerBlobs, PublishedPacksReachAClientsCacheSigned) {
    namespace fs = std::filesystem;
    ServerProc srv;
    const std::string fixture = std::string(source_dir()) + "/tests/app/fixtures/emoji-pack";
    fs::create_directories(srv.data + "/packs");
    fs::copy(fixture, srv.data + "/packs/stickers", fs::copy_options::recursive);
    fs::copy(fixture, srv.data + "/packs/emoji", fs::copy_options::recursive);
    std::ofstream(srv.data + "/packs/emoji/pages/faces.png", std::ios::app) << "x";
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1);
    bring_up({&amy});
    const bytes seed = file_bytes(srv.data + "/server.key");
    uint8_t pub[32];
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(quorvane_ed25519_pub_from_seed(seed.data(), pub), 0);

    Reply m = ask(amy, pack_query(1, 0));
    ASSERT_EQ(m.type, QV_FT_PACK_MANIFEST);
    EXPECT_EQ(m.pack, 1);
    ASSERT_EQ(m.sig.size(), 64u);
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), read_file(fixture + "/pack"));
    TempDir tmp;
    quorvane_emoji_cache *cache = quorvane_emoji_cache_open(tmp.file("sticker-cache").c_str());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(quorvane_emoji_cache_begin(cache, m.data.data(), m.data.size(), m.sig.data(), pub), 2);
    char name[64];
    while (quorvane_emoji_cache_next_needed(cache, name, sizeof name)) {
        const bytes want = file_bytes(fixture + "/pages/" + name);
        Reply p = ask(amy, page_request(1, name, 0));
        EXPECT_EQ(p.type, QV_FT_PAGE_END);
        EXPECT_EQ(p.pack, 1);
        EXPECT_EQ(p.value, want.size());
        EXPECT_EQ(p.data, want);
        ASSERT_EQ(quorvane_emoji_cache_put_page(cache, name, p.data.data(), p.data.size()), 0) << name;
    }
    ASSERT_EQ(quorvane_emoji_cache_commit(cache), 0);
    const uint32_t version = quorvane_emoji_cache_version(cache);
    EXPECT_NE(quorvane_emoji_cache_lookup(cache, "thumbsup"), nullptr);
    quorvane_emoji_cache_free(cache);

    EXPECT_EQ(ask(amy, pack_query(1, version)).type, QV_FT_PACK_NONE);
    const bytes faces = file_bytes(fixture + "/pages/faces.png");
    Reply tail = ask(amy, page_request(1, "faces.png", 100));
    EXPECT_EQ(tail.value, faces.size());
    EXPECT_EQ(tail.data, bytes(faces.begin() + 100, faces.end()));
    Reply past = ask(amy, page_request(1, "faces.png", faces.size()));
    EXPECT_EQ(past.value, faces.size());
    EXPECT_TRUE(past.data.empty());
    EXPECT_EQ(ask(amy, page_request(1, "other.png", 0)).value, 0u);
    Reply emoji = ask(amy, pack_query(0, 0));
    EXPECT_EQ(emoji.type, QV_FT_PACK_NONE);
    EXPECT_EQ(emoji.pack, 0);
}
