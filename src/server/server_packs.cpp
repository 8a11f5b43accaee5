// The emoji packs this server publishes, and the two requests that bring
// them to a client: the version query (18), answered with the signed
// manifest (143) unless the client holds that version already or there is
// no such pack (144), and the page request (19), answered from the offset
// asked with page data (145) of at most QVS_PACK_PAGE_STEP bytes, then the
// page's size (146; 0 for a page the pack does not have, which ends the
// client's download).
#include "server_packs.h"
#include "quorvane_frames.h"

#include "n_files.h"
#include "n_log.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "server_frames.h"
#include "server_handlers.h"
#include "server_keys.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

enum : uint8_t { TAG_PACK_VERSION = 29, TAG_MANIFEST = 30, TAG_PACK_SIG = 31, TAG_PAGE_DATA = 33 };

constexpr const char *PACK_DIRS[QVS_PACKS] = {"emoji", "stickers"};
constexpr size_t PACK_PAGE_MAX = 8388608;  // what a client takes of one page

struct bounded_file {
    char *data = nullptr;
    size_t len = 0;
    ~bounded_file() { free(data); }
};

// The pack in DIR, checked and signed; null (logged) when it cannot be published.
std::shared_ptr<const qvs_pack> load_pack(const std::string &dir, const qvs_keys *keys) {
    bounded_file text;
    if (!n_file_read_bounded((dir + "/pack").c_str(), QVS_PACK_TEXT_MAX, &text.data, &text.len)) {
        n_log(LOG_ERR, "server: %s/pack cannot be read, or is over %zu bytes", dir.c_str(), QVS_PACK_TEXT_MAX);
        return nullptr;
    }
    std::unique_ptr<quorvane_emojipack, decltype(&quorvane_emojipack_free)> parsed{
        quorvane_emojipack_parse(text.data, text.len), quorvane_emojipack_free};
    if (!parsed) {
        n_log(LOG_ERR, "server: %s/pack is not an emoji pack", dir.c_str());
        return nullptr;
    }
    auto pack = std::make_shared<qvs_pack>();
    pack->version = quorvane_emojipack_version(parsed.get());
    pack->text.assign(text.data, text.len);
    for (size_t i = 0; i < quorvane_emojipack_page_count(parsed.get()); i++) {
        const quorvane_emoji_page *page = quorvane_emojipack_page(parsed.get(), i);
        bounded_file bytes;
        const std::string path = dir + "/pages/" + page->name;
        if (!n_file_read_bounded(path.c_str(), PACK_PAGE_MAX, &bytes.data, &bytes.len) ||
            quorvane_emojipack_verify_page(page, reinterpret_cast<const uint8_t *>(bytes.data), bytes.len) != 1) {
            n_log(LOG_ERR, "server: %s is missing or does not match its pack", path.c_str());
            return nullptr;
        }
        pack->pages[page->name].assign(bytes.data, bytes.data + bytes.len);
    }
    if (quorvane_ed25519_sign(keys->static_priv, reinterpret_cast<const uint8_t *>(pack->text.data()), pack->text.size(),
                              pack->sig) != 0) {
        n_log(LOG_ERR, "server: %s/pack cannot be signed", dir.c_str());
        return nullptr;
    }
    return pack;
}

// The pack a request names: 1 is the stickers, anything else (or nothing) pack 0.
size_t pack_index(const uint8_t *pack) { return pack && *pack == 1 ? 1 : 0; }

void put_pack(qvs_frame_builder &f, size_t index) {
    const uint8_t b = static_cast<uint8_t>(index);
    f.put(QVS_TAG_PACK, &b, 1);
}

}  // namespace

void qvs_packs_open(qvs_ctx *ctx, const std::string &dir, const qvs_keys *keys) {
    for (size_t i = 0; i < QVS_PACKS; i++) {
        const std::string path = dir + "/" + PACK_DIRS[i];
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // not published
        ctx->packs[i] = load_pack(path, keys);
        if (ctx->packs[i])
            n_log(LOG_INFO, "server: publishing %s, version %u, %zu pages", path.c_str(), ctx->packs[i]->version,
                  ctx->packs[i]->pages.size());
    }
}

static int qvs_on_pack_query(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *pack = nullptr, *have = nullptr;
    if (!rec.fixed_or_absent(QVS_TAG_PACK, 1, &pack) || !rec.fixed_or_absent(TAG_PACK_VERSION, 4, &have)) return -1;
    const size_t index = pack_index(pack);
    const qvs_pack *p = ctx->packs[index].get();
    if (!p || (have && qv_bytes::get_be32(have) == p->version)) {
        qvs_frame_builder f(QV_FT_PACK_NONE);
        put_pack(f, index);
        c->replies.push_back(f.take());
        return 0;
    }
    qvs_frame_builder f(QV_FT_PACK_MANIFEST);
    put_pack(f, index);
    f.put(TAG_PACK_SIG, p->sig, sizeof p->sig);
    f.put(TAG_MANIFEST, p->text.data(), p->text.size());
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_pack_page(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *name = nullptr, *pack = nullptr, *off = nullptr;
    size_t n = 0;
    if (!rec.bytes(QVS_TAG_PAGE, 1, 63, &name, &n) || !rec.fixed_or_absent(QVS_TAG_PACK, 1, &pack) ||
        !rec.fixed_or_absent(QVS_TAG_OFFSET, 8, &off))
        return -1;
    const size_t index = pack_index(pack);
    const uint64_t offset = off ? qv_bytes::get_be64(off) : 0;
    const qvs_pack *p = ctx->packs[index].get();
    const std::vector<uint8_t> *page = nullptr;
    if (p)
        if (auto it = p->pages.find(std::string(reinterpret_cast<const char *>(name), n)); it != p->pages.end())
            page = &it->second;
    if (page && offset < page->size()) {
        const size_t end = static_cast<size_t>(std::min<uint64_t>(page->size(), offset + QVS_PACK_PAGE_STEP));
        for (size_t at = static_cast<size_t>(offset); at < end; at += QVS_PACK_PAGE_CHUNK) {
            qvs_frame_builder f(QV_FT_PAGE_DATA);
            put_pack(f, index);
            f.put(QVS_TAG_PAGE, name, n);
            f.put(TAG_PAGE_DATA, page->data() + at, std::min(QVS_PACK_PAGE_CHUNK, end - at));
            c->replies.push_back(f.take());
        }
    }
    qvs_frame_builder f(QV_FT_PAGE_END);
    put_pack(f, index);
    f.put(QVS_TAG_PAGE, name, n);
    f.put_u64(QVS_TAG_TOTAL, page ? page->size() : 0);
    c->replies.push_back(f.take());
    return 0;
}

/* ---- the frames this file serves ---- */

// A page is PAGE_DATA frames, then PAGE_END.
namespace {
constexpr qvs_frame_handler PACK_FRAMES[] = {
    {QV_FT_PACK_QUERY, QVS_SIGNED_IN, qvs_on_pack_query},
    {QV_FT_PACK_PAGE,  QVS_SIGNED_IN, qvs_on_pack_page},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_PACK_FRAMES{PACK_FRAMES};
