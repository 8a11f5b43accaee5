// Emoji pack seeding and emoji layers.
//
// A forced seed of a changed pack must not overwrite a page the cached pack
// still names: a seed killed half way would leave the old "pack" over a new
// page it can no longer verify. Changed pages are therefore written under the
// cache's own staged name ("<name>~<32 hex digits of the page's BLAKE2b-512>",
// the name the custom-emoji cache falls back to and sweeps), then "pack", then
// each staged page is renamed to its own name. Killed before "pack", the old
// set is whole; killed after it, the cache finds the new pages staged.
#include "ui_emojiseed.h"

#include "n_files.h"
#include "n_hex.h"
#include "n_log.h"
#include "quorvane_crypto.h"

#include <allegro5/allegro.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes_ptr = std::unique_ptr<uint8_t, decltype(&free)>;

constexpr mode_t SEED_DIR_MODE = 0700, SEED_FILE_MODE = 0600;
constexpr size_t STAGED_HASH_BYTES = 16;  // 32 hex digits, as the cache names a staged page

bytes_ptr read_whole(const std::string &path, size_t *len) { return bytes_ptr{emoji_read_al(path.c_str(), len), free}; }

// What the cache holds counts only as the cache reads it: a regular file,
// never through a link (the cache refuses one, so a link left standing for
// "the same bytes" would be a page it can never load).
bool cache_holds(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the installed pack NAME may be: "DATA/" under the working directory,
// else beside the program in "../share/quorvane" or "../DATA".
std::vector<std::string> installed_roots(const char *name) {
    std::vector<std::string> roots{std::string("DATA/") + name};
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
        for (const char *rel : {"../share/quorvane", "../DATA"}) roots.push_back(dir + "/" + rel + "/" + name);
    }
    return roots;
}

// The directory of the installed pack NAME and its "pack" text.
std::string find_installed(const char *name, bytes_ptr *text, size_t *len) {
    for (const std::string &root : installed_roots(name)) {
        *text = read_whole(root + "/pack", len);
        if (*text) return root;
    }
    return {};
}

bool same_bytes(const std::string &path, const uint8_t *bytes, size_t len) {
    if (!cache_holds(path)) return false;
    size_t have = 0;
    bytes_ptr old = read_whole(path, &have);
    return old && have == len && memcmp(old.get(), bytes, len) == 0;
}

std::string staged_name(const std::string &name, const uint8_t *bytes, size_t len) {
    uint8_t hash[64];
    char digits[2 * STAGED_HASH_BYTES + 1];
    if (quorvane_blake2b(bytes, len, hash) != 0 ||
        n_hex_encode_to(digits, sizeof digits, hash, STAGED_HASH_BYTES) != 2 * STAGED_HASH_BYTES)
        return {};
    return name + "~" + digits;
}

// The page names of the "page %127s" lines, in order; false when a name
// would leave the pages directory or is too long.
bool page_names(std::string_view text, std::vector<std::string> *out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 5) != "page ") continue;
        line.remove_prefix(5);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        const std::string_view name = line.substr(0, line.find_first_of(" \t\r"));
        if (name.empty()) continue;
        if (name.size() > EMOJI_SEED_PAGE_NAME_MAX || name.find_first_of("/\\") != std::string_view::npos) {
            n_log(LOG_WARNING, "emoji seed: page name %.*s refused", static_cast<int>(name.size()), name.data());
            return false;
        }
        out->emplace_back(name);
    }
    return true;
}

}  // namespace

int emoji_installed_dir(const char *name, char *out, size_t cap) {
    if (!name || !out || cap == 0) return 0;
    out[0] = '\0';
    for (const std::string &root : installed_roots(name)) {
        if (access((root + "/pack").c_str(), R_OK) != 0) continue;
        if (root.size() >= cap) return 0;
        std::memcpy(out, root.c_str(), root.size() + 1);
        return 1;
    }
    return 0;
}

uint8_t *emoji_read_al(const char *path, size_t *len) {
    if (len) *len = 0;
    if (!path || !len) return nullptr;
    std::unique_ptr<ALLEGRO_FILE, decltype(&al_fclose)> f{al_fopen(path, "rb"), al_fclose};
    if (!f) return nullptr;
    size_t cap = EMOJI_READ_FIRST, have = 0;
    bytes_ptr buf{static_cast<uint8_t *>(malloc(cap)), free};
    if (!buf) return nullptr;
    for (;;) {
        if (have == cap) {
            if (cap == EMOJI_READ_MAX + 1) return nullptr;  // the capped buffer filled: too large
            const size_t next = std::min(cap * 2, EMOJI_READ_MAX + 1);
            auto *grown = static_cast<uint8_t *>(realloc(buf.get(), next));
            if (!grown) {
                n_log(LOG_ERR, "cannot grow the read buffer of %s", path);
                return nullptr;
            }
            (void)buf.release();
            buf.reset(grown);
            cap = next;
        }
        const size_t got = al_fread(f.get(), buf.get() + have, cap - have);
        if (got == 0) break;
        have += got;
    }
    if (have == 0) return nullptr;
    *len = have;
    return buf.release();
}

int emoji_seed_from(const char *name, const char *cache, int force) {
    if (!name || !*name || !cache || !*cache) return 0;
    const std::string dir = cache, pack_path = dir + "/pack", pages = dir + "/pages";
    if (pack_path.size() > EMOJI_SEED_PACK_PATH_MAX) return 0;
    if (!force && cache_holds(pack_path)) return 0;

    size_t text_len = 0;
    bytes_ptr text{nullptr, free};
    const std::string root = find_installed(name, &text, &text_len);
    if (!text) return 0;
    if (force && same_bytes(pack_path, text.get(), text_len)) return 0;

    std::vector<std::string> names;
    if (!page_names(std::string_view(reinterpret_cast<const char *>(text.get()), text_len), &names)) return 0;
    (void)mkdir(dir.c_str(), SEED_DIR_MODE);
    (void)mkdir(pages.c_str(), SEED_DIR_MODE);

    // every page beside the old ones first; nothing the cached pack names changes yet
    std::vector<std::pair<std::string, std::string>> staged;  // staged path, own path
    for (const std::string &page : names) {
        const std::string from = root + "/pages/" + page, to = pages + "/" + page;
        if (from.size() > EMOJI_SEED_PAGE_PATH_MAX || to.size() > EMOJI_SEED_PAGE_PATH_MAX) return 0;
        size_t len = 0;
        bytes_ptr bytes = read_whole(from, &len);
        if (!bytes) return 0;
        if (same_bytes(to, bytes.get(), len)) continue;
        const std::string side = staged_name(page, bytes.get(), len);
        if (side.empty()) return 0;
        const std::string side_path = pages + "/" + side;
        // A staged name stands for its bytes: what a seed that stopped (a full
        // disk, a kill) left there is kept, so that the next one needs no room
        // for that page twice.
        // Synced, its directory not: one sync of the pages' directory below
        // makes all their names last before "pack" names them.
        if (!same_bytes(side_path, bytes.get(), len) &&
            n_file_put(side_path.c_str(), bytes.get(), len, SEED_FILE_MODE, N_FILE_CACHE) == N_FILE_FAILED)
            return 0;
        staged.emplace_back(side_path, to);
    }
    if (!n_dir_sync(pages.c_str())) return 0;
    if (n_file_put(pack_path.c_str(), text.get(), text_len, SEED_FILE_MODE, 0) != N_FILE_DONE) return 0;
    // "pack" is current: the pages take their own names; one that cannot is still found staged
    for (const auto &[from, to] : staged)
        if (rename(from.c_str(), to.c_str()) != 0)
            n_log(LOG_WARNING, "emoji seed: %s stays under its staged name: %s", to.c_str(), strerror(errno));
    (void)n_dir_sync(pages.c_str());
    return 1;
}

// A pack this program seeded has no signature ("pack.sig" comes only with a
// pack the server published): it follows the installed one, as the second
// set does, so a build that lays its pages out anew (or draws new emoji)
// reaches accounts seeded before it. A server's pack is never replaced.
void emoji_seed_at_signin(const char *cache) {
    if (!cache || !*cache) return;
    const bool ours = access((std::string(cache) + "/pack.sig").c_str(), F_OK) != 0;
    (void)emoji_seed_from("emoji-pack", cache, ours ? 1 : 0);
    const std::string noto = std::string(cache) + "-noto";
    if (noto.size() <= EMOJI_SEED_NOTO_PATH_MAX) (void)emoji_seed_from("emoji-noto", noto.c_str(), 1);
}

void emoji_link_styles(quorvane_emoji_cache *cache, ui_emoji *renderer, quorvane_emoji_cache *noto_cache,
                       ui_emoji *noto_renderer, int32_t style) {
    if (!cache) return;
    if (noto_cache) {
        if (style == 1)
            quorvane_emoji_cache_set_layers(cache, noto_cache, nullptr);
        else
            quorvane_emoji_cache_set_layers(cache, nullptr, noto_cache);
        ui_emoji_set_other(renderer, noto_renderer, noto_cache);
    } else {
        quorvane_emoji_cache_set_layers(cache, nullptr, nullptr);
        ui_emoji_set_other(renderer, nullptr, nullptr);
    }
}
