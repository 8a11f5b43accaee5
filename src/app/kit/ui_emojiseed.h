// Emoji pack seeding and emoji layers: the two packs installed beside the
// program ("emoji-pack", the application's own set, and "emoji-noto") are
// copied into the account's emoji caches at sign-in, so the cache opens them
// like a pack the server sent; and the user's emoji style decides which of
// the two caches a shortcode is looked up in first. Seeding never leaves a
// cache half new: pages go in beside the old ones and "pack", written last,
// makes the new set current. Failures are silent and leave the cache as it
// was. Buffers from emoji_read_al are the caller's (free()).
#pragma once

#include "client_emojicache.h"
#include "ui_emoji.h"

#include <cstddef>
#include <cstdint>

constexpr size_t EMOJI_READ_MAX = 8388608;          // bytes of one installed file
constexpr size_t EMOJI_READ_FIRST = 65536;          // the first read buffer, doubled as needed
constexpr size_t EMOJI_SEED_PACK_PATH_MAX = 1299;   // "%s/pack" in the cache
constexpr size_t EMOJI_SEED_PAGE_PATH_MAX = 899;    // a page's path, installed or cached
constexpr size_t EMOJI_SEED_NOTO_PATH_MAX = 1099;   // the "-noto" twin of the cache path
constexpr size_t EMOJI_SEED_PAGE_NAME_MAX = 127;

// Reads a whole file through Allegro's file routines: null for a missing or
// empty file or one over 8 MiB; *len holds the size.
[[nodiscard]] uint8_t *emoji_read_al(const char *path, size_t *len);
// The directory of the installed pack NAME (the first of "DATA/NAME" under
// the working directory, then "../share/quorvane/NAME" and "../DATA/NAME"
// beside the program, that holds a readable "pack") into OUT; 1 when found
// and it fits CAP with its terminator, else 0 with OUT empty.
int  emoji_installed_dir(const char *name, char *out, size_t cap);
// Copies the installed pack NAME into CACHE; 1 when "pack" was written, 0
// when there was nothing to do or the seeding stopped.
int  emoji_seed_from(const char *name, const char *cache, int force);
// Sign-in: "emoji-pack" into CACHE, unforced; "emoji-noto" into CACHE "-noto",
// forced, so an updated installed set replaces the cached one.
void emoji_seed_at_signin(const char *cache);
// STYLE 1: the second set's cache is looked up before CACHE, else after it;
// its renderer draws its entries. Without that cache both layers go.
void emoji_link_styles(quorvane_emoji_cache *cache, ui_emoji *renderer, quorvane_emoji_cache *noto_cache,
                       ui_emoji *noto_renderer, int32_t style);
