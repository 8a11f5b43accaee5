// The server's blob and emoji-pack handlers: the input is cut into frames and
// handed, in order, to a connection signed in as one device; the store and
// the blob files live in a scratch directory. An id record of sixteen 0xEE
// bytes stands for the id of the last upload the server accepted on this
// connection, so chunks, ends, resumptions and downloads reach a real upload.
// After each frame the turn commits, as the event loop does; every answer
// must be whole, and the bytes a download step hands out must be the blob's.
// Each input ends with every blob deleted, so none depends on another. The
// server publishes a sticker pack of one page over a megabyte, so page
// requests reach real bytes in more than one step; the bytes a page step
// hands out must be the page's from the offset asked.
#include "fuzz_frames.h"
#include "fuzz_scratch.h"
#include "fuzz_server_turn.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "server_handlers.h"
#include "server_packs.h"
#include "n_files.h"
#include "n_hex.h"

#include <array>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

qvs_keys g_keys;
qvs_store *g_store;
std::string g_blobs;
int64_t g_dev;
std::array<std::shared_ptr<const qvs_pack>, 2> g_packs;
std::vector<uint8_t> g_page;  // the one page of the published stickers, "p.png"

// A pack of one page and one entry under DIR/packs/stickers, published.
bool publish(const std::string &dir) {
    g_page.resize((1u << 20) + 12345);
    for (size_t i = 0; i < g_page.size(); i++) g_page[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    uint8_t hash[64];
    char hex[129];
    if (quorvane_blake2b(g_page.data(), g_page.size(), hash) != 0 || n_hex_encode_to(hex, sizeof hex, hash, 64) != 128) return false;
    const std::string text = std::string("quorvane-emoji-pack-v1\nversion 7\ncell 32\npage p.png ") + hex + " 1 1\nentry grin 0 0 -\n";
    const std::string packs = dir + "/packs", pack = packs + "/stickers";
    for (const std::string &d : {packs, pack, pack + "/pages"}) (void)mkdir(d.c_str(), 0700);
    return n_file_write_atomic((pack + "/pages/p.png").c_str(), g_page.data(), g_page.size(), 0600) &&
           n_file_write_atomic((pack + "/pack").c_str(), text.data(), text.size(), 0600);
}

bool init() {
    const std::string dir = fuzz_scratch_file("srv");
    g_blobs = dir + "/blobs";
    if (!fuzz_two_accounts(dir, &g_keys, &g_store, &g_dev)) return false;
    if (!publish(dir)) return false;
    qvs_ctx ctx{g_store, &g_keys, {}, {}};
    qvs_packs_open(&ctx, dir + "/packs", &g_keys);
    g_packs = ctx.packs;
    return g_packs[1] != nullptr;
}

// The blob's file as the server keeps it; empty when there is none.
std::vector<uint8_t> blob_file(const uint8_t id[16]) {
    static const char d[] = "0123456789abcdef";
    std::string name = g_blobs + "/";
    for (int i = 0; i < 16; i++) (name += d[id[i] >> 4]) += d[id[i] & 15];
    std::ifstream f(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = init();
    if (!ready) return 0;
    {
        qvs_ctx ctx{g_store, &g_keys, {}, {}};
        if (qvs_blobs_open(&ctx, g_blobs) != 0) __builtin_trap();
        ctx.blob_quota = 4u << 20;  // what one input may write
        ctx.packs = g_packs;
        qvs_conn conn;
        fuzz_sign_in(&conn, g_dev);
        uint8_t last[16] = {};
        std::vector<uint8_t> f;
        fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
            fuzz_frame_with_last_blob(frame, len, last, &f);
            const bool download = f.size() > 3 && f[3] == QV_FT_BLOB_DOWNLOAD;
            const bool page_step = f.size() > 3 && f[3] == QV_FT_PACK_PAGE;
            int r = qvs_handle_frame(&ctx, &conn, f.data(), f.size());
            if (qvs_store_commit(ctx.store) != 0) __builtin_trap();
            if (r != 0) return false;
            std::vector<uint8_t> got, page;
            const uint8_t *id = nullptr, *off = nullptr;
            for (const auto &out : conn.replies) {
                fuzz_check_frame(out);
                const uint8_t *p = out.data() + QV_FRAME_HEADER_LEN, *v = nullptr;
                const size_t n = out.size() - QV_FRAME_HEADER_LEN;
                size_t vl = 0;
                if (out[3] == QV_FT_BLOB_ACCEPTED && quorvane_tlv_find_fixed(p, n, QVS_TAG_BLOB, 16, &v) == 0) std::memcpy(last, v, 16);
                if (out[3] == QV_FT_BLOB_CHUNK && quorvane_tlv_find_bytes(p, n, QVS_TAG_DATA, 0, QVS_BLOB_CHUNK_MAX, &v, &vl) == 0)
                    got.insert(got.end(), v, v + vl);
                if (out[3] == QV_FT_PAGE_DATA && quorvane_tlv_find_bytes(p, n, 33, 0, QVS_PACK_PAGE_CHUNK, &v, &vl) == 0)
                    page.insert(page.end(), v, v + vl);
            }
            // what a page step hands out is the page's own bytes from the offset asked
            if (page_step && !page.empty()) {
                const uint8_t *o = nullptr;
                const uint64_t at = quorvane_tlv_find_fixed(f.data() + 8, f.size() - 8, QVS_TAG_OFFSET, 8, &o) == 0 ? qv_bytes::get_be64(o) : 0;
                if (at > g_page.size() || page.size() > g_page.size() - at || page.size() > QVS_PACK_PAGE_STEP ||
                    std::memcmp(g_page.data() + at, page.data(), page.size()) != 0)
                    __builtin_trap();
            }
            // what a download step hands out is the blob's own bytes from the offset asked
            if (download && !got.empty() && quorvane_tlv_find_fixed(f.data() + 8, f.size() - 8, QVS_TAG_BLOB, 16, &id) == 0 &&
                quorvane_tlv_find_fixed(f.data() + 8, f.size() - 8, QVS_TAG_OFFSET, 8, &off) == 0) {
                const std::vector<uint8_t> whole = blob_file(id);
                const uint64_t at = qv_bytes::get_be64(off);
                if (at > whole.size() || got.size() > whole.size() - at || std::memcmp(whole.data() + at, got.data(), got.size()) != 0)
                    __builtin_trap();
            }
            conn.replies.clear();
            return true;
        });
    }
    qvs_ctx sweep{g_store, &g_keys, {}, {}};
    sweep.blob_dir = g_blobs;
    sweep.blob_keep_ms = 0;
    while (qvs_blobs_sweep(&sweep, UINT64_MAX / 2) != 0) {}
    if (qvs_store_commit(g_store) != 0) __builtin_trap();
    return 0;
}
