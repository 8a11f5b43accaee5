// Files between two workers through the server program on loopback: each
// worker with a data directory of its own, the sender's file sealed, uploaded
// and announced, the receiver's copy fetched from the server by the
// announcement and written to a real file that is compared with the source.
// The receiver finds the announcement through its worker's message readers;
// every byte of the file itself comes from the server.
#include "quorvane_voice.h"
#include "worker_node_support.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

using namespace qvtest;
using namespace qvtest::node;

namespace {

bytes pattern(size_t n, uint32_t seed) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<uint8_t>(x);
    }
    return b;
}

bool write_file(const std::string &path, const bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// Like cmp: the two files hold the same bytes.
bool same_file(const std::string &a, const std::string &b) { return run_command("cmp -s '" + a + "' '" + b + "'") == 0; }

// Files of `author` in `conv` in the node's store, in store order.
std::vector<quorvane_file_meta> files_of(Node &n, const bytes &conv, const uint8_t author[16]) {
    std::vector<quorvane_file_meta> out;
    for (const auto &m : n.messages(conv)) {
        quorvane_file_meta meta{};
        if (std::memcmp(m.author, author, 16) == 0 && m.type == QV_MSG_FILE &&
            quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta) == 0)
            out.push_back(meta);
    }
    return out;
}

// The file called `name` once it reached the node.
quorvane_file_meta wait_file(Node &n, const bytes &conv, const uint8_t author[16], const std::string &name) {
    quorvane_file_meta got{};
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto &m : files_of(n, conv, author))
                if (name == m.name) got = m;
            return got.name[0] != 0;
        },
        kWaitMs))
        << n.cfg.user << " never got " << name;
    return got;
}

struct Pair {
    ServerProc srv;
    // before the people: their workers, which may still write here when a
    // case ends early, stop before the folder goes
    TempDir files;
    TwoPeople two;
    std::optional<Node> &amy = two.amy, &ben = two.ben;
    bytes conv;
    explicit Pair(std::map<std::string, std::string> knobs = {}, std::vector<std::string> args = {}) : srv(std::move(knobs)) {
        srv.args = std::move(args);
    }
    // The server's knobs and options take effect from its start on the copy:
    // none of them bears on registering.
    bool up() {
        if (!two.up(srv)) return false;
        conv = amy->create({amy->member("ben", false)});
        return wait_until([&] { return ben->knows(conv); }, kWaitMs);
    }
    std::string blob_dir() const { return srv.data + "/blobs"; }
    // The server's blob files: finished ones by name, parts with ".part".
    std::vector<std::string> blob_files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(blob_dir().c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The 100 MiB file is the size the transfer path must carry; under the
// sanitizers sealing, opening and comparing it take minutes of CPU, so there
// a size that still spans many download steps and sync steps stands in.
const size_t kLarge = kSanitized ? (12u << 20) + 3 : 100u << 20;

}  // namespace

// Sizes around the chunk boundary and one large file go from one worker to
// the other and come out byte for byte; a second download of one of them is
// served from the receiver's blob cache with the server stopped.
TEST(BlobEndToEnd, FilesArriveByteIdenticalAndTheCacheServesWithoutServer) {
    Pair p;
    ASSERT_TRUE(p.up()) << p.two.why;
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {{"one.bin", 1}, {"below.bin", 65535}, {"chunk.bin", 65536}, {"above.bin", 65537}, {"large.bin", kLarge}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = p.files.file(std::string("src-") + c.name), dst = p.files.file(std::string("dst-") + c.name);
        {
            const bytes data = pattern(c.size, static_cast<uint32_t>(c.size));
            ASSERT_TRUE(write_file(src, data));
            ASSERT_EQ(quorvane_worker_send_file(p.amy->w.get(), p.conv.data(), data.data(), data.size(), "application/octet-stream", c.name), 0);
        }
        ASSERT_EQ(p.amy->transfer_finished(), 1);
        const quorvane_file_meta meta = wait_file(*p.ben, p.conv, p.amy->uid, c.name);
        ASSERT_EQ(meta.blob.size, c.size);
        // the program's own way, to a name it found free, written as any other
        const bool fresh = c.size == 65536;
        ASSERT_EQ(fresh ? quorvane_worker_download_file_new(p.ben->w.get(), &meta, dst.c_str())
                        : quorvane_worker_download_file(p.ben->w.get(), &meta, dst.c_str()),
                  0);
        ASSERT_EQ(p.ben->transfer_finished(), 1);
        EXPECT_TRUE(same_file(src, dst));
        unlink(dst.c_str());
    }
    // the server holds each file once, finished, under the id the message names
    const std::vector<std::string> held = p.blob_files();
    EXPECT_EQ(held.size(), std::size(cases));
    for (const std::string &f : held) EXPECT_EQ(f.size(), 32u) << f;

    // from the cache while connected (the worker's pass), then with the server gone
    const quorvane_file_meta meta = wait_file(*p.ben, p.conv, p.amy->uid, "above.bin");
    const std::string connected = p.files.file("connected.bin");
    ASSERT_EQ(quorvane_worker_download_file(p.ben->w.get(), &meta, connected.c_str()), 0);
    EXPECT_EQ(p.ben->transfer_finished(), 1);
    EXPECT_TRUE(same_file(p.files.file("src-above.bin"), connected));
    // a name found free and taken while the download is written keeps its file: the download fails
    static std::string taken;
    taken = p.files.file("taken.bin");
    qv_xfer_file_probe = [](int step) {
        const bool wrote = step != QV_XFER_STEP_CREATED || write_file(taken, pattern(10, 7));
        EXPECT_TRUE(wrote);
        return 0;
    };
    ASSERT_EQ(quorvane_worker_download_file_new(p.ben->w.get(), &meta, taken.c_str()), 0);
    EXPECT_EQ(p.ben->transfer_finished(), 0);
    qv_xfer_file_probe = nullptr;
    EXPECT_EQ(file_bytes(taken), pattern(10, 7));
    ASSERT_EQ(p.srv.stop(), 0);
    const std::string again = p.files.file("again.bin");
    ASSERT_EQ(quorvane_worker_download_file(p.ben->w.get(), &meta, again.c_str()), 0);
    EXPECT_EQ(p.ben->transfer_finished(), 1);  // by the worker's thread, between tries to reconnect
    EXPECT_TRUE(same_file(p.files.file("src-above.bin"), again));

    // A download killed after naming its temporary file left it and its
    // record: the next start removes that file, and only that one.
    p.ben->w.reset();
    const std::string temp = p.files.file(".dl-0123456789abcdef0123456789abcdef.tmp"), mine = p.files.file("again.bin.tmp");
    const std::string journal = p.ben->cfg.msgstore + "-blobs.download";
    ASSERT_TRUE(write_file(temp, pattern(100, 1)));
    ASSERT_TRUE(write_file(mine, pattern(100, 2)));
    ASSERT_TRUE(write_file(journal, bytes(temp.begin(), temp.end())));
    p.ben->w = p.ben->cfg.start();
    ASSERT_TRUE(p.ben->w);
    EXPECT_TRUE(wait_until([&] { return !exists(temp) && !exists(journal); }, kWaitMs));
    EXPECT_TRUE(exists(mine));
    EXPECT_TRUE(same_file(p.files.file("src-above.bin"), again));
}

// An upload cut by a SIGKILL of the server goes on after the restart under
// the id it was given, from where the server had synced it; while it is held
// up, arming another transfer is refused and leaves it running.
TEST(BlobEndToEnd, UploadCutByServerKillResumesUnderItsId) {
    constexpr uint64_t kHold = 16u << 20;  // twice the sync step: the first step committed a turn before
    Pair p({{"QVS_TEST_BLOB_HOLD", std::to_string(kHold)}});
    ASSERT_TRUE(p.up()) << p.two.why;
    const size_t size = (kSanitized ? 20u : 40u) << 20;
    const std::string src = p.files.file("src.bin"), dst = p.files.file("dst.bin");
    {
        const bytes data = pattern(size, 77);
        ASSERT_TRUE(write_file(src, data));
        ASSERT_EQ(quorvane_worker_send_file(p.amy->w.get(), p.conv.data(), data.data(), data.size(), "a/b", "cut.bin"), 0);
    }
    std::string part;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string &f : p.blob_files()) {
                struct stat st{};
                if (f.size() == 37 && stat((p.blob_dir() + "/" + f).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kHold) part = f;
            }
            return !part.empty();
        },
        kWaitMs));

    const bytes other = pattern(1000, 3);
    int busy = 0;
    EXPECT_EQ(quorvane_worker_send_file(p.amy->w.get(), p.conv.data(), other.data(), other.size(), "a/b", "other.bin"), -1);
    EXPECT_EQ(quorvane_worker_set_avatar(p.amy->w.get(), other.data(), other.size(), "image/png"), -1);
    ASSERT_EQ(quorvane_worker_xfer_status(p.amy->w.get(), &busy, nullptr, nullptr), 0);
    EXPECT_EQ(busy, 1);

    kill(p.srv.proc->pid, SIGKILL);
    p.srv.proc->stop();
    p.srv.proc.reset();
    p.srv.env.erase("QVS_TEST_BLOB_HOLD");
    ASSERT_TRUE(p.srv.start(true));
    ASSERT_EQ(p.amy->transfer_finished(), 1);

    const std::string id = part.substr(0, 32);
    EXPECT_EQ(p.blob_files(), std::vector<std::string>{id});
    std::string log;
    {
        std::ifstream f(p.srv.dir.file("server.log"));
        log.assign(std::istreambuf_iterator<char>(f), {});
    }
    const size_t at = log.find("upload " + id + " resumed at ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoull(log.substr(at + 7 + 32 + 12)), 8u << 20);

    const quorvane_file_meta meta = wait_file(*p.ben, p.conv, p.amy->uid, "cut.bin");
    EXPECT_EQ(hex(meta.blob.storage_id, 16), id);
    ASSERT_EQ(quorvane_worker_download_file(p.ben->w.get(), &meta, dst.c_str()), 0);
    ASSERT_EQ(p.ben->transfer_finished(), 1);
    EXPECT_TRUE(same_file(src, dst));
}

// A poster the server refuses (it would pass the account's quota) leaves
// the file sent without one; the file itself arrives whole.
TEST(BlobEndToEnd, PosterThatFailsLeavesTheFileSent) {
    Pair p({}, {"--blob-quota-mib", "1"});
    ASSERT_TRUE(p.up()) << p.two.why;
    const bytes data = pattern(300000, 5), poster = pattern(2u << 20, 6);
    const std::string src = p.files.file("src.bin"), dst = p.files.file("dst.bin");
    ASSERT_TRUE(write_file(src, data));
    ASSERT_EQ(quorvane_worker_send_file_poster(p.amy->w.get(), p.conv.data(), data.data(), data.size(), "image/x-test", "pic.bin",
                                               poster.data(), poster.size(), 64, 48),
              0);
    ASSERT_EQ(p.amy->transfer_finished(), 1);
    const quorvane_file_meta meta = wait_file(*p.ben, p.conv, p.amy->uid, "pic.bin");
    EXPECT_EQ(meta.has_thumb, 0);
    ASSERT_EQ(quorvane_worker_download_file(p.ben->w.get(), &meta, dst.c_str()), 0);
    ASSERT_EQ(p.ben->transfer_finished(), 1);
    EXPECT_TRUE(same_file(src, dst));
}

// A voice note arrives with the peak bytes of its samples, and its audio
// comes from the server as the sender encoded it; an avatar and a group
// avatar reach the peer's readers and their images come back whole.
TEST(BlobEndToEnd, VoiceNoteAndAvatarsArrive) {
    Pair p;
    ASSERT_TRUE(p.up()) << p.two.why;
    std::vector<int16_t> samples(16000);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<int16_t>((i % 321) * 97 - 15000);
    ASSERT_EQ(quorvane_worker_send_voice(p.amy->w.get(), p.conv.data(), samples.data(), samples.size(), 8000), 0);
    ASSERT_EQ(p.amy->transfer_finished(), 1);
    quorvane_voice_meta v{};
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &m : p.ben->messages(p.conv))
                if (m.type == QV_MSG_VOICE &&
                    quorvane_msg_voice_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &v) == 0)
                    return true;
            return false;
        },
        kWaitMs));
    uint8_t peaks[QV_MSG_VOICE_PEAKS_MAX];
    const size_t n = quorvane_voice_peaks(samples.data(), samples.size(), peaks, QV_MSG_VOICE_PEAKS_MAX);
    ASSERT_EQ(v.peak_count, n);
    EXPECT_EQ(bytes(v.peaks, v.peaks + n), bytes(peaks, peaks + n));
    EXPECT_EQ(v.duration_ms, 2000u);
    ASSERT_EQ(quorvane_worker_download_mem(p.ben->w.get(), &v.file), 0);
    ASSERT_EQ(p.ben->transfer_finished(), 1);
    uint8_t *got = nullptr;
    size_t len = 0;
    ASSERT_EQ(quorvane_worker_take_download(p.ben->w.get(), &got, &len), 1);
    bytes encoded(quorvane_adpcm_encoded_len(samples.size()));
    encoded.resize(quorvane_adpcm_encode(samples.data(), samples.size(), encoded.data(), encoded.size()));
    EXPECT_EQ(bytes(got, got + len), encoded);
    std::free(got);

    const bytes face = pattern(40000, 11), group = pattern(70000, 12);
    ASSERT_EQ(quorvane_worker_set_avatar(p.amy->w.get(), face.data(), face.size(), "image/png"), 0);
    ASSERT_EQ(p.amy->transfer_finished(), 1);
    ASSERT_EQ(quorvane_worker_set_group_avatar(p.amy->w.get(), p.conv.data(), group.data(), group.size(), "image/png"), 0);
    ASSERT_EQ(p.amy->transfer_finished(), 1);
    quorvane_file_meta own{};
    EXPECT_EQ(quorvane_worker_self_avatar(p.amy->w.get(), &own), 1);
    struct Want {
        const char *what;
        int (*read)(quorvane_worker *, const uint8_t *, quorvane_file_meta *);
        const bytes &image;
    } wants[] = {{"peer avatar", quorvane_worker_conv_peer_avatar, face}, {"group avatar", quorvane_worker_conv_group_avatar, group}};
    for (const Want &want : wants) {
        SCOPED_TRACE(want.what);
        quorvane_file_meta meta{};
        ASSERT_TRUE(wait_until([&] { return want.read(p.ben->w.get(), p.conv.data(), &meta) == 1; }, kWaitMs));
        ASSERT_EQ(quorvane_worker_download_mem(p.ben->w.get(), &meta), 0);
        ASSERT_EQ(p.ben->transfer_finished(), 1);
        ASSERT_EQ(quorvane_worker_take_download(p.ben->w.get(), &got, &len), 1);
        EXPECT_EQ(bytes(got, got + len), want.image);
        std::free(got);
    }
}
