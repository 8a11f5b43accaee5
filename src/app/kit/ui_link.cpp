/*
 * Sorts a clicked URL into a conversation link, a web link or neither, and opens only web links. A
 * conversation id is decoded from the hex after the prefix. A web link must pass the ASCII check,
 * the scheme check and n_url_safe_parse before it is spawned.
 */
#include "ui_link.h"

#include "n_common.h"
#include "n_url_safe.h"

#include <cstring>

namespace {

quorvane_spawn_fn s_spawn = nullptr;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: the in-app form is written in lower case only
}

// Printable ASCII and no blank: what a shell, the opener or a browser could
// read as anything but one URL never passes.
bool plain_ascii(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(s[i]) <= 0x20 || static_cast<unsigned char>(s[i]) >= 0x7f) return false;
    return true;
}

bool strict_web(const char *url) {
    // Bounded at one past the limit, so an overlong URL is caught without scanning all of it.
    const size_t n = strnlen(url, N_URL_SAFE_TEXT_MAX + 1);
    if (n == 0 || n > N_URL_SAFE_TEXT_MAX || !plain_ascii(url, n)) return false;
    if (std::strncmp(url, "http://", 7) != 0 && std::strncmp(url, "https://", 8) != 0) return false;
    N_URL_SAFE parsed;
    return n_url_safe_parse(url, n, &parsed) == 1;
}

}  // namespace

int quorvane_link_kind(const char *url, uint8_t conv_id[16]) {
    if (!url) return QV_LINK_NONE;
    const size_t plen = sizeof QV_CONV_LINK_PREFIX - 1;
    // Exactly 32 bytes must follow the prefix. With 33, the count is 33 and the URL falls through
    // to strict_web, which refuses the scheme.
    if (std::strncmp(url, QV_CONV_LINK_PREFIX, plen) == 0 && strnlen(url + plen, QV_CONV_LINK_HEX + 1) == QV_CONV_LINK_HEX) {
        uint8_t id[16];
        bool ok = true;
        for (size_t i = 0; i < 16 && ok; i++) {
            const int hi = hex_value(url[plen + 2 * i]), lo = hex_value(url[plen + 2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            id[i] = static_cast<uint8_t>(hi << 4 | (lo & 0xf));
        }
        if (ok) {
            // Written only on success, so a bad digit leaves the caller's id untouched.
            if (conv_id) std::memcpy(conv_id, id, 16);
            return QV_LINK_CONV;
        }
    }
    return strict_web(url) ? QV_LINK_WEB : QV_LINK_NONE;
}

void quorvane_link_set_spawn(quorvane_spawn_fn fn) { s_spawn = fn; }

int quorvane_link_open_web(const char *url) {
    // Checked again here, so a caller that skipped quorvane_link_kind still cannot pass a non-web
    // URL.
    if (!url || !strict_web(url)) return 0;
    const char *args[] = {url, nullptr};
    const int started = s_spawn ? s_spawn("xdg-open", args) : n_spawn_detached("xdg-open", args);
    // A zero from the spawner becomes -1, kept apart from a refusal's 0.
    return started ? 1 : -1;
}
