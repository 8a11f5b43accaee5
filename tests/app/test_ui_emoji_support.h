// What the emoji suites share: the two packs under tests/app/fixtures, signed
// at run time with a key made by the project's own Ed25519 code and brought
// into a real custom-emoji cache page by page (so every page drawn has been
// verified against its pack), and the reference pixels of a fixture cell.
#pragma once

#include "client_emojicache.h"
#include "gui_bench.h"
#include "quorvane_crypto.h"
#include "ui_emoji.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <allegro5/allegro.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qvemoji {

struct CacheFree {
    void operator()(quorvane_emoji_cache *c) const { quorvane_emoji_cache_free(c); }
};
using CachePtr = std::unique_ptr<quorvane_emoji_cache, CacheFree>;

struct EmojiFree {
    void operator()(ui_emoji *r) const { ui_emoji_free(&r); }
};
using EmojiPtr = std::unique_ptr<ui_emoji, EmojiFree>;

inline std::string fixture(const std::string &pack) {
    return std::string(qvtest::source_dir()) + "/tests/app/fixtures/" + pack;
}

// The page names of a pack text, in order.
inline std::vector<std::string> page_names(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind("page ", 0) == 0) out.push_back(line.substr(5, line.find(' ', 5) - 5));
        pos = end + 1;
    }
    return out;
}

// Signs TEXT with a fresh key and brings it into CACHE with the pages found
// in PAGES_DIR: begin, every page the cache asks for, commit.
inline ::testing::AssertionResult commit_text(quorvane_emoji_cache *cache, const std::string &text,
                                              const std::string &pages_dir) {
    uint8_t priv[32], pub[32], sig[64];
    if (quorvane_ed25519_keypair(priv, pub) != 0 ||
        quorvane_ed25519_sign(priv, reinterpret_cast<const uint8_t *>(text.data()), text.size(), sig) != 0)
        return ::testing::AssertionFailure() << "signing failed";
    const int missing =
        quorvane_emoji_cache_begin(cache, reinterpret_cast<const uint8_t *>(text.data()), text.size(), sig, pub);
    if (missing < 0) return ::testing::AssertionFailure() << "the cache refused the pack";
    char name[64];
    for (int guard = 0; quorvane_emoji_cache_next_needed(cache, name, sizeof name); guard++) {
        const std::vector<uint8_t> bytes = qvtest::file_bytes(pages_dir + "/" + name);
        if (guard > 64 || quorvane_emoji_cache_put_page(cache, name, bytes.data(), bytes.size()) != 0) {
            quorvane_emoji_cache_abort(cache);
            return ::testing::AssertionFailure() << "page " << name << " refused";
        }
    }
    if (quorvane_emoji_cache_commit(cache) != 0) return ::testing::AssertionFailure() << "commit refused";
    return ::testing::AssertionSuccess();
}

// The fixture pack PACK ("emoji-pack", "emoji-noto") committed into CACHE.
inline ::testing::AssertionResult commit_fixture(quorvane_emoji_cache *cache, const std::string &pack) {
    return commit_text(cache, qvtest::read_file(fixture(pack) + "/pack"), fixture(pack) + "/pages");
}

// The fixture page decoded by Allegro itself, for reference pixels.
inline qvgui::BitmapPtr fixture_page(const std::string &pack, const std::string &page) {
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    return qvgui::BitmapPtr(al_load_bitmap((fixture(pack) + "/pages/" + page).c_str()));
}

}  // namespace qvemoji
