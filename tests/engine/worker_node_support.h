// Workers end to end: one account on one device (a worker with its key
// store, pin and message store in a directory of its own), what it sent and
// what it was told, and waits on what its public readers give.
#pragma once

#include "client_authed.h"
#include "client_deliver.h"
#include "client_msgstore.h"
#include "engine_support.h"
#include "quorvane_msg.h"
#include "worker_internal.h"
#include "worker_registered_support.h"
#include "worker_support.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qvtest::node {

using namespace qvtest;

using bytes = std::vector<uint8_t>;
constexpr uint8_t kTypeReply = 10;  // a reply keeps its whole body: the quote, then the text

// What a message shows: a reply's own text without the quote it carries.
inline std::string shown(const quorvane_ms_msgrec &m) {
    const char *t = nullptr;
    size_t n = 0;
    uint8_t quoted[16];
    uint64_t counter = 0;
    if (m.type == kTypeReply &&
        quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, quoted, &counter, &t, &n) == 0)
        return std::string(t, n);
    return std::string(m.text, m.text_len);
}

struct SendResult {
    std::string conv;
    uint64_t counter;
    int ok;
};

// One account on one device: a worker with its key store, pin and message
// store in a directory of its own.
struct Node {
    TempDir dir;
    Cfg cfg;
    WorkerPtr w;
    uint8_t uid[16] = {};
    std::vector<quorvane_notification> notes;
    std::vector<SendResult> results;

    bool copied = true;  // the registered files, when it starts from them, are in place

    Node(ServerProc &srv, const std::string &name) : cfg(dir, srv.port, name, dir.file("pin")) { cfg.c.register_ = 1; }
    // Starts from a copy of NAME as PEOPLE registered it (SRV started from
    // theirs) and signs in.
    Node(ServerProc &srv, const std::string &name, Registered &people) : cfg(dir, srv.port, name, dir.file("pin")) {
        copied = people.copy_to(cfg);
    }

    bool up() {
        if (!copied) return false;
        w = cfg.start();
        if (!w || !wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) return false;
        std::memcpy(uid, status_of(w.get()).user_id, 16);
        cfg.c.register_ = 0;  // from now on the key store signs in
        return true;
    }

    // The conversation's messages through the public readers, in store order
    // (a list that shrank between the count and a read ends early).
    std::vector<quorvane_ms_msgrec> messages(const bytes &conv) {
        std::vector<quorvane_ms_msgrec> out(quorvane_worker_msg_count(w.get(), conv.data()));
        for (size_t i = 0; i < out.size(); i++)
            if (quorvane_worker_msg_at(w.get(), conv.data(), i, &out[i]) != 0) out.resize(i);
        return out;
    }
    // The texts of the messages `author` wrote in the conversation and did not delete, in store order.
    std::vector<std::string> texts_by(const bytes &conv, const uint8_t author[16]) {
        std::vector<std::string> out;
        for (const auto &m : messages(conv))
            if (std::memcmp(m.author, author, 16) == 0 && m.type != QV_MSG_DELETE) out.push_back(shown(m));
        return out;
    }
    bool find(const bytes &conv, const uint8_t author[16], uint64_t id, quorvane_ms_msgrec *out) {
        return quorvane_worker_msg_by(w.get(), conv.data(), author, id, out) == 0;
    }
    size_t reactions(const bytes &conv, const uint8_t author[16], uint64_t id, const char *name) {
        quorvane_ms_msgrec m{};
        quorvane_ms_reaction_count r[8];
        const size_t n = find(conv, author, id, &m) ? quorvane_worker_reactions(w.get(), conv.data(), &m, r, 8) : 0;
        size_t count = 0;
        for (size_t i = 0; i < n && i < 8; i++)
            if (std::strcmp(r[i].name, name) == 0) count += r[i].count;
        return count;
    }

    bool knows(const bytes &conv) {
        uint8_t id[16];
        for (size_t i = 0; quorvane_worker_conv_at(w.get(), i, id) == 0; i++)
            if (std::memcmp(id, conv.data(), 16) == 0) return true;
        return false;
    }
    // The group's name as this worker holds it ("" unnamed or unknown).
    std::string group_name(const bytes &conv) {
        char buf[QV_MS_LABEL_MAX + 1];
        return quorvane_worker_conv_group_name(w.get(), conv.data(), buf, sizeof buf) >= 0 ? buf : "";
    }

    // The worker's transfer has ended; *ok as it ended.
    bool transfer_done(int *ok) {
        int busy = 0, done = 0;
        *ok = 0;
        return quorvane_worker_xfer_status(w.get(), &busy, &done, ok) == 0 && !busy && done;
    }
    // Waits for the worker's transfer to end; its ok flag.
    int transfer_finished() {
        int ok = 0;
        EXPECT_TRUE(wait_until([&] { return transfer_done(&ok); }, 4 * kWaitMs)) << cfg.user << ": the transfer never ended";
        return ok;
    }

    void drain() {
        quorvane_notification n{};
        while (quorvane_worker_poll_notification(w.get(), &n) == 1) notes.push_back(n);
        SendResult r{};
        uint8_t conv[16];
        while (quorvane_worker_poll_send_result(w.get(), conv, &r.counter, &r.ok) == 1) {
            r.conv = hex(conv, 16);
            results.push_back(r);
        }
    }
    // The counter of the next accepted send in `conv`, once the server took it.
    uint64_t accepted(const bytes &conv, size_t *from) {
        uint64_t counter = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                drain();
                for (; *from < results.size() && !counter; ++*from)
                    if (results[*from].conv == hex(conv.data(), 16)) {
                        EXPECT_EQ(results[*from].ok, 1);
                        counter = results[*from].counter;
                    }
                return counter != 0;
            },
            kWaitMs))
            << cfg.user << ": no send result";
        return counter;
    }
    bool noted(const bytes &conv, const uint8_t sender[16], const std::string &preview_part) {
        return wait_until(
            [&] {
                drain();
                return std::any_of(notes.begin(), notes.end(), [&](const quorvane_notification &n) {
                    return std::memcmp(n.conv_id, conv.data(), 16) == 0 && std::memcmp(n.sender, sender, 16) == 0 &&
                           std::string(n.preview).find(preview_part) != std::string::npos;
                });
            },
            kWaitMs);
    }

    // Another account's member record, from its prekey bundle asked through the worker.
    quorvane_member member(const std::string &name, bool for_dm) {
        quorvane_member m{};
        EXPECT_EQ(for_dm ? quorvane_worker_request_prekeys_for_dm(w.get(), name.c_str())
                         : quorvane_worker_request_prekeys(w.get(), name.c_str()),
                  0);
        // the own bundle asked at sign-in can sit in the slot first: it is not the one we asked for
        quorvane_prekey_reply r{};
        EXPECT_TRUE(wait_until([&] { return quorvane_worker_take_prekeys(w.get(), &r) == 1 && std::memcmp(r.user_id, uid, 16) != 0; },
                               kWaitMs))
            << name;
        EXPECT_EQ(r.complete, 1u) << name;
        quorvane_cs_peer_from_prekeys(&m, &r);
        return m;
    }
    // A conversation with the given members besides us, under a fresh key.
    bytes create(const std::vector<quorvane_member> &members) {
        bytes conv = random_bytes(16), key = random_bytes(32);
        EXPECT_EQ(quorvane_worker_create_conv(w.get(), conv.data(), key.data(), members.data(), members.size()), 0);
        return conv;
    }
};

// amy and ben, registered once a stage (amy first), each on one device of a
// server started from the registered copy: the set-up of the cases between
// two people. start() starts SRV, its knobs, options and environment set
// before, and makes the two nodes; sign_in() brings both up; `why` names the
// step that failed.
struct TwoPeople {
    Registered &people = registered({"amy", "ben"});
    std::optional<Node> amy, ben;
    std::string why;

    [[nodiscard]] bool start(ServerProc &srv) {
        if (!people.start(srv)) return fail("the server did not start from the registered copy");
        amy.emplace(srv, "amy", people);
        ben.emplace(srv, "ben", people);
        return true;
    }
    [[nodiscard]] bool sign_in() {
        if (!amy->up()) return fail("amy did not sign in");
        if (!ben->up()) return fail("ben did not sign in");
        return true;
    }
    [[nodiscard]] bool up(ServerProc &srv) { return start(srv) && sign_in(); }
    // amy's direct conversation with ben, once ben's device lists it.
    [[nodiscard]] bool direct(bytes *conv) {
        *conv = amy->create({amy->member("ben", true)});
        if (!wait_until([&] { return ben->knows(*conv); }, kWaitMs)) return fail("ben's device never listed amy's direct conversation");
        return true;
    }

  private:
    bool fail(const char *step) {
        why = step;
        return false;
    }
};

// One of the worker's own public keys, read under its mutex.
inline bytes own_key(Node &n, uint8_t (quorvane_device_keys::*field)[QV_KEY_LEN]) {
    pthread_mutex_lock(&n.w->mu);
    const uint8_t *k = n.w->keys.*field;
    bytes key(k, k + QV_KEY_LEN);
    pthread_mutex_unlock(&n.w->mu);
    return key;
}

// Waits until `n` holds exactly `want` as the texts `author` wrote in `conv`.
inline void expect_texts(Node &n, const bytes &conv, const uint8_t author[16], const std::vector<std::string> &want) {
    std::vector<std::string> got;
    wait_until(
        [&] {
            got = n.texts_by(conv, author);
            return got.size() >= want.size();
        },
        kWaitMs);
    EXPECT_EQ(got, want) << n.cfg.user;
}

}  // namespace qvtest::node
