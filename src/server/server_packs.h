// The emoji packs this server publishes: pack 0 (custom emoji) from
// "packs/emoji" and pack 1 (stickers) from "packs/stickers" of its data
// directory, each a "pack" text and its "pages/" as the packs are installed.
// At start every pack is parsed, every page checked against its hash and the
// text signed with the server's static key, the key clients pin and check a
// pack's signature with; a pack that fails is not published (logged), and
// its queries are told there is none. Packs are read once, at start.
#pragma once

#include "quorvane_emojipack.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct qvs_ctx;
struct qvs_keys;

constexpr size_t QVS_PACKS = 2;                                // 0 custom emoji, 1 stickers
constexpr size_t QVS_PACK_TEXT_MAX = (1u << 20) - 128;         // a manifest and its records fit one frame
constexpr size_t QVS_PACK_PAGE_STEP = 16 * 65536;              // page bytes one request is answered with at most
constexpr size_t QVS_PACK_PAGE_CHUNK = 65536;                  // bytes of one page-data frame

struct qvs_pack {
    uint32_t version = 0;
    std::string text;                                   // the manifest, as signed
    uint8_t sig[QV_EMOJI_SIG_LEN] = {};
    std::map<std::string, std::vector<uint8_t>> pages;  // by name
};

// Loads and signs the packs under DIR; those missing are simply not published.
void qvs_packs_open(qvs_ctx *ctx, const std::string &dir, const qvs_keys *keys);
