/*
 * Supports actions on messages: spotting @mentions while typing and in received text, recording
 * on-screen overlay rectangles for hit tests, choosing what a long press does, copying the
 * readable part of a message, and cycling through a fixed set of quick reactions. No state is kept
 * between calls apart from the caller's overlay set, whose rectangles build up until
 * quorvane_overlays_clear resets it. Mention checks compare ASCII letters without regard to case
 * and treat any byte below 0x21 as a word boundary.
 */
#include "client_msgact.h"

#include <algorithm>
#include <cstring>

#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"

namespace {

constexpr size_t MENTION_REPLY_PREFIX = QV_MSG_TARGET_LEN;  // type, target sender, target counter

struct quick_react {
    const char *code;
    const char *label;
};
// Order matters: quorvane_quick_react_next walks this table and wraps from the last entry to the
// first.
constexpr quick_react QUICK[] = {
    {"thumbsup", "thumbs up"}, {"heart", "heart"}, {"laugh", "laugh"}, {"wow", "wow"},
    {"fire", "fire"},          {"party", "party"}, {"check", "check"},
};
constexpr size_t QUICK_COUNT = sizeof QUICK / sizeof QUICK[0];

// Locale-free: the default ("C") locale's punctuation class, whatever locale the
// application set.
bool ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Only ASCII letters are compared without case; every other byte, UTF-8 included, must match
// exactly.
bool same_ignoring_case(const unsigned char *a, const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

const quick_react *quick_find(const char *code) {
    if (!code) return nullptr;
    for (const quick_react &q : QUICK)
        if (std::strcmp(q.code, code) == 0) return &q;
    return nullptr;
}

// A zero byte a peer put in its text ends the text: the clipboard takes a C
// string, and "copied" must not be reported for an empty one.
int copy_cut(const char *src, size_t len, char *out, size_t cap) { return quorvane_copy_text(out, cap, src, strnlen(src, len)) > 0; }

// Decoded blob records hold the blob key: wiped on every way out.
template <class T> struct wiped {
    T rec;
    ~wiped() { quorvane_cleanse(&rec, sizeof rec); }
};

}  // namespace

int quorvane_mention_typing(const char *text, size_t cursor, size_t *start, size_t *len) {
    if (!text) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    // The scan starts at the cursor or the end of the string, whichever comes first. Example: "hi
    // @bo" with cursor 6 finds '@' at 3, so start is 3 and len is 2; "a@b" gives 0 because a
    // visible byte comes before the '@'.
    const size_t end = strnlen(text, cursor);
    for (size_t i = end; i > 0; i--) {
        const unsigned char c = t[i - 1];
        // A space or control byte between the cursor and an '@' means no mention is being typed.
        if (c < 0x21) return 0;
        if (c != '@') continue;
        if (i - 1 > 0 && t[i - 2] >= 0x21) return 0;
        if (start) *start = i - 1;
        if (len) *len = end - i;
        return 1;
    }
    return 0;
}

int quorvane_text_mentions(const char *text, const char *name) {
    if (!text || !name) return 0;
    const size_t nlen = std::strlen(name), tlen = std::strlen(text);
    if (nlen == 0 || tlen <= nlen) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const size_t span = tlen - nlen;  // an "@" at or past this leaves no room for the name
    for (size_t at = 0; at < span; at++) {
        const void *hit = std::memchr(t + at, '@', span - at);
        if (!hit) break;
        at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - t);
        // An '@' directly after a visible byte, as in an address, is not a mention; the loop's
        // at++ then steps past it.
        if (at > 0 && t[at - 1] > 0x20) continue;
        // at is below span, so at least nlen bytes follow the '@'.
        if (quorvane_mention_at(text + at + 1, tlen - at - 1, name)) return 1;
    }
    return 0;
}

int quorvane_mention_at(const char *text, size_t len, const char *name) {
    if (!text || !name) return 0;
    const size_t nlen = std::strlen(name);
    if (nlen == 0 || len < nlen) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    if (!same_ignoring_case(t, reinterpret_cast<const unsigned char *>(name), nlen)) return 0;
    // Example: for the name "bob", "Bob," and a text ending in "bob" both match, but "bobby" does
    // not.
    return len == nlen || t[nlen] < 0x21 || ascii_punct(t[nlen]) ? 1 : 0;
}

void quorvane_overlays_note(quorvane_overlays *o, float x, float y, float w, float h) {
    if (!o) return;
    // A negative count is treated as an empty set.
    if (o->count < 0) o->count = 0;
    if (o->count < QV_OVERLAYS_MAX) {
        o->rect[o->count++] = {x, y, w, h};
        return;
    }
    // Once the set is full, each further rectangle is merged into the last slot as their bounding
    // box, so its area stays covered, at the cost of a larger area.
    quorvane_overlay_rect &last = o->rect[QV_OVERLAYS_MAX - 1];
    const float left = std::min(last.x, x), top = std::min(last.y, y);
    const float right = std::max(last.x + last.w, x + w), bottom = std::max(last.y + last.h, y + h);
    last = {left, top, right - left, bottom - top};
}

int quorvane_overlays_hit(const quorvane_overlays *o, int x, int y) {
    if (!o) return 0;
    const float px = static_cast<float>(x), py = static_cast<float>(y);
    const int32_t n = std::min(o->count, QV_OVERLAYS_MAX);
    for (int32_t i = 0; i < n; i++) {
        const quorvane_overlay_rect &r = o->rect[i];
        // Edges count as inside.
        if (px >= r.x && px <= r.x + r.w && py >= r.y && py <= r.y + r.h) return 1;
    }
    return 0;
}

void quorvane_overlays_clear(quorvane_overlays *o) {
    if (o) o->count = 0;
}

int quorvane_longpress_route(int on_field, int on_message, int alternate) {
    // A text field takes priority over a message beneath it.
    if (on_field) return QV_LONGPRESS_PASTE;
    if (!on_message) return QV_LONGPRESS_NONE;
    return alternate ? QV_LONGPRESS_SELECT : QV_LONGPRESS_MENU;
}

int quorvane_longpress_on_hold(int route) { return route == QV_LONGPRESS_MENU || route == QV_LONGPRESS_SELECT; }

int quorvane_msg_copy_text(const quorvane_ms_msgrec *msg, char *out, size_t cap) {
    if (!out || !cap) return 0;
    out[0] = '\0';
    if (!msg) return 0;
    // text_len is capped at the buffer's maximum before any message type reads from it.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(msg->text_len, QV_MS_TEXT_MAX));
    const auto *body = reinterpret_cast<const uint8_t *>(msg->text);
    switch (msg->type) {
    case QV_MSG_TEXT: return copy_cut(msg->text, len, out, cap);
    case QV_MSG_FILE: {
        wiped<quorvane_file_meta> f;
        if (quorvane_msg_file_decode(body, len, &f.rec) != 0) return 0;
        return copy_cut(f.rec.name, std::strlen(f.rec.name), out, cap);
    }
    case QV_MSG_REPLY:
        // A reply's body starts after its target prefix; a body that is only the prefix has
        // nothing to copy.
        if (len <= MENTION_REPLY_PREFIX) return 0;
        return copy_cut(msg->text + MENTION_REPLY_PREFIX, len - MENTION_REPLY_PREFIX, out, cap);
    case QV_MSG_LINK: {
        wiped<quorvane_link_meta> l;
        if (quorvane_msg_link_decode(body, len, &l.rec) != 0) return 0;
        return copy_cut(l.rec.url, std::strlen(l.rec.url), out, cap);
    }
    default: return 0;
    }
}

int quorvane_quick_react_valid(const char *code) { return quick_find(code) != nullptr; }

const char *quorvane_quick_react_next(const char *code) {
    const quick_react *q = quick_find(code);
    // A null or unknown code starts the cycle at the first entry.
    if (!q) return QUICK[0].code;
    // Example: from "check", the last of seven entries, the index wraps to 0 and "thumbsup" comes
    // next.
    return QUICK[(static_cast<size_t>(q - QUICK) + 1) % QUICK_COUNT].code;
}

const char *quorvane_quick_react_label(const char *code) {
    if (!code) return "";
    const quick_react *q = quick_find(code);
    // An unknown code is shown as its own label.
    return q ? q->label : code;
}
