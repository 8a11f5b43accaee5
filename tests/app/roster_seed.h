// Conversations for the list's suites and benchmark, written through the
// message store's own functions into a store a worker holds: people and
// groups with every kind of last message the list previews (text, markdown,
// an image, a file, a deleted message, a reply, a voice note, a link), some
// unread, muted, blocked, locked, empty and forgotten. The same index gives
// the same conversation every time, so pictures of it can be golden.
#pragma once

#include "client_msgstore.h"
#include "quorvane_bundle.h"
#include "quorvane_msg.h"
#include "worker.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rosterseed {

inline void conv_id(size_t i, uint8_t out[16]) {
    std::memset(out, 0x52, 16);
    out[0] = static_cast<uint8_t>(0x40 + (i % 7));  // the fallback title shows these two bytes
    out[1] = static_cast<uint8_t>(i & 0xff);
    out[2] = static_cast<uint8_t>(i >> 8);
}

inline void peer_id(size_t i, uint8_t out[16]) {
    std::memset(out, 0x7e, 16);
    std::memcpy(out, &i, sizeof i);
}

inline const char *const kNames[] = {"Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra", "Barbara Liskov",
                                     "Donald Knuth", "Frances Allen", "Ken Thompson", "Radia Perlman", "Niklaus Wirth"};

// What row I shows in its second line and around it.
enum Kind { TEXT, MARKDOWN, IMAGE, FILE_, DELETED, REPLY, VOICE, LINK, EMPTY, LOCKED, MUTED, BLOCKED, GROUP, HIDDEN, KINDS };
inline Kind kind_of(size_t i) { return static_cast<Kind>(i % KINDS); }

inline std::vector<uint8_t> file_body(const char *mime, const char *name) {
    quorvane_file_meta meta{};
    std::snprintf(meta.mime, sizeof meta.mime, "%s", mime);
    std::snprintf(meta.name, sizeof meta.name, "%s", name);
    meta.blob.chunk_count = 1;
    meta.blob.size = 1000;
    std::vector<uint8_t> b(4096);
    b.resize(quorvane_msg_file_encode(&meta, b.data(), b.size()));
    return b;
}

inline bool add(quorvane_msgstore *ms, const uint8_t conv[16], const uint8_t author[16], uint64_t n, uint8_t type,
                const void *body, size_t len) {
    quorvane_ms_msgrec m{};
    std::memcpy(m.conv_id, conv, 16);
    std::memcpy(m.author, author, 16);
    m.msg_id = n;
    m.time = 1760000000000ull + n;
    m.position = n;
    m.type = type;
    m.text_len = len;
    std::memcpy(m.text, body, len);
    return quorvane_msgstore_add_msg(ms, &m) >= 0;
}

// Conversations 0 .. count-1; the number the list should show (forgotten
// ones are not), or 0 when the store refused a write.
inline size_t seed(quorvane_msgstore *ms, size_t count, const uint8_t own[16]) {
    if (!ms) return 0;
    const uint8_t key[32] = {9};
    size_t shown = 0;
    bool ok = true;
    quorvane_msgstore_batch_begin(ms);
    for (size_t i = 0; i < count && ok; i++) {
        uint8_t conv[16], peer[16];
        conv_id(i, conv);
        peer_id(i, peer);
        const Kind k = kind_of(i);
        char name[64];
        std::snprintf(name, sizeof name, "%s %zu", kNames[i % 10], i);
        ok = (k == LOCKED ? quorvane_msgstore_put_conv_locked(ms, conv) : quorvane_msgstore_put_conv(ms, conv, key)) >= 0;
        if (k == GROUP) {
            ok = ok && quorvane_msgstore_set_group_name(ms, conv, "Release crew") >= 0;
        } else if (k != LOCKED && i % 9 != 4) {  // a few keep no name: the list titles them by id
            ok = ok && quorvane_msgstore_set_peer(ms, conv, peer, key) >= 0;
            ok = ok && quorvane_msgstore_set_peer_profile(ms, conv, name, "") >= 0;
        }
        if (k != GROUP && k != LOCKED) {  // a direct chat: us and the peer
            uint8_t users[2][16], keys[2][32] = {{1}, {2}};
            const uint8_t roles[2] = {0, 0};
            std::memcpy(users[0], own, 16);
            std::memcpy(users[1], peer, 16);
            ok = ok && quorvane_msgstore_set_members(ms, conv, users, keys, keys, roles, 2) >= 0;
        }
        uint64_t n = i * 100 + 1;
        const std::string hello = "Morning! Are we still on for the review at ten?";
        if (k != EMPTY && k != LOCKED) ok = ok && add(ms, conv, own, n++, QV_MSG_TEXT, hello.data(), hello.size());
        const uint8_t *from = i % 2 ? peer : own;
        std::vector<uint8_t> body;
        switch (k) {
        case TEXT: case MUTED: case BLOCKED: case GROUP: case HIDDEN: {
            const std::string t = "Sounds good, see you there. I will bring the notes from last week.";
            ok = ok && add(ms, conv, from, n++, QV_MSG_TEXT, t.data(), t.size());
            break;
        }
        case MARKDOWN: {
            const std::string t = "**Shipped** the `1.4` build: see the *release notes*";
            ok = ok && add(ms, conv, from, n++, QV_MSG_TEXT, t.data(), t.size());
            break;
        }
        case IMAGE: body = file_body("image/png", "holiday-photo.png"); break;
        case FILE_: body = file_body("application/pdf", "quarterly report.pdf"); break;
        case DELETED: ok = ok && add(ms, conv, from, n++, QV_MSG_DELETE, "", 0); break;
        case REPLY: {
            std::vector<uint8_t> b(512);
            const char t[] = "Yes, the *second* option";
            b.resize(quorvane_msg_reply_encode(peer, 7, t, sizeof t - 1, b.data(), b.size()));
            ok = ok && !b.empty() && add(ms, conv, from, n++, QV_MSG_REPLY, b.data(), b.size());
            break;
        }
        case VOICE: ok = ok && add(ms, conv, from, n++, QV_MSG_VOICE, "\x0c", 1); break;
        case LINK: ok = ok && add(ms, conv, from, n++, QV_MSG_LINK, "\x0d", 1); break;
        default: break;
        }
        if (!body.empty()) ok = ok && add(ms, conv, from, n++, QV_MSG_FILE, body.data(), body.size());
        if (k == MUTED) ok = ok && quorvane_msgstore_set_muted(ms, conv, 1) >= 0;
        if (k == BLOCKED) ok = ok && quorvane_msgstore_set_blocked(ms, conv, 1) >= 0;
        if (k == HIDDEN) ok = ok && quorvane_msgstore_forget_conv(ms, conv) >= 0;
        else shown++;
    }
    ok = quorvane_msgstore_batch_end(ms) == 0 && ok;
    return ok ? shown : 0;
}

/* ---- instances, made through a signed-in worker as a user makes them ---- */

// "A": channels "design-review" and "release-plan" under "Projects", "lunch"
// under "Social"; "B": one channel of no category. Fixed ids, so that the
// bar's initials and the pictures are the same every run.
struct Instances {
    uint8_t a[16], b[16], ch[4][16];
    Instances() {
        std::memset(a, 0xa7, 16);
        std::memset(b, 0xb3, 16);
        for (int i = 0; i < 4; i++) std::memset(ch[i], 0xc0 + i, 16);
    }
};
inline const char *const kChannels[] = {"design-review", "release-plan", "lunch", "announcements"};
inline const uint8_t kChannelCategory[] = {0, 0, 1, 255};

// Queues every request; false when the worker refused one.
inline bool make_instances(quorvane_worker *w, const Instances &in) {
    const uint8_t key[32] = {0x33};
    bool ok = true;
    for (int i = 0; i < 4; i++)
        ok = ok && quorvane_worker_create_channel(w, in.ch[i], key, 3, nullptr, 0, i < 3 ? in.a : in.b) == 0 &&
             quorvane_worker_set_group_name(w, in.ch[i], kChannels[i]) == 0;
    ok = ok && quorvane_worker_instance_meta_set(w, in.a, "Projects\nSocial") == 0;
    for (int i = 0; i < 3; i++) ok = ok && quorvane_worker_channel_group_set(w, in.ch[i], kChannelCategory[i], 0, 0) == 0;
    const char hello[] = "The **mock-ups** are in the shared folder";
    ok = ok && quorvane_worker_send_text(w, in.ch[0], hello) == 0 && quorvane_worker_send_text(w, in.ch[2], "Noodles at one?") == 0;
    return ok;
}

// Whether the copy E of instance "A" shows what make_instances asked for.
inline bool instance_a_complete(const quorvane_instdir_entry &e) {
    if (e.category_count != 2 || e.conversation_count != 3) return false;
    for (size_t i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            if (!std::memcmp(e.conversation_id[i], Instances().ch[k], 16) && e.conversation_category[i] != kChannelCategory[k]) return false;
    return true;
}

}  // namespace rosterseed
