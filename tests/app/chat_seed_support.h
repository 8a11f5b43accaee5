// A signed-in application record whose message store was seeded through the
// store's own functions: the person, registered on the server program once
// a process, signs in on a copy of it, the worker is stopped, conversations
// and messages go into the account's store opened with the account's own
// key, and the person signs in again so that the real worker serves the
// seeded store to the chat view.
#pragma once

#include "app_support.h"
#include "person_support.h"
#include "engine_support.h"
#include "registered_support.h"
#include "gui_bench.h"

#include "client_msgstore.h"
#include "client_store.h"
#include "quorvane_crypto.h"
#include "ui_chat.h"
#include "ui_md.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

namespace chatseed {

// The password the registered people were given.
constexpr const char *PASSWORD = qvapp::kPassword;

// The clock the chat view reads for back-fill and holds.
inline double g_now = 1000;
inline double fake_now() { return g_now; }

using qvapp::Person;

// The device a seeded message comes from: another of its author's, never the
// all-zero one this device stamps on what it seals by the conversation key
// alone. A seeded message of ours from that device, whose id the send counter
// hands out next, is to the store the message then sent: that text would be
// dropped as a copy (for a person whose id begins with 0x5a: one stage in 256).
inline void seeded_device(const uint8_t author[16], uint8_t *out, size_t len) { std::memset(out, 0x80 | (author[0] ^ 0x5a), len); }

// One message as the store takes it.
inline quorvane_ms_msgrec msg(const uint8_t conv[16], const uint8_t author[16], uint64_t id, uint64_t time_ms,
                              uint64_t position, const std::string &text, uint8_t type = 1) {
    quorvane_ms_msgrec r{};
    std::memcpy(r.conv_id, conv, 16);
    std::memcpy(r.author, author, 16);
    seeded_device(author, r.author_device, sizeof r.author_device);
    r.msg_id = id;
    r.time = time_ms;
    r.position = position;
    r.type = type;
    r.send_status = 2;
    std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
    r.text_len = text.size();
    return r;
}

// The conversation's two members, ourselves first, with keys of their own.
inline int two_members(quorvane_msgstore *ms, const uint8_t conv[16], const uint8_t me[16], const uint8_t peer[16]) {
    uint8_t users[2][16], id_keys[2][32], second[2][32];
    const uint8_t roles[2] = {0, 0};
    std::memcpy(users[0], me, 16);
    std::memcpy(users[1], peer, 16);
    for (int i = 0; i < 2; i++) {
        std::memset(id_keys[i], 0x31 + i, 32);
        std::memset(second[i], 0x41 + i, 32);
    }
    return quorvane_msgstore_set_members(ms, conv, users, id_keys, second, roles, 2);
}

// SERVER started again publishing the sticker pack under PACKS (the
// folder the build made, "stickers" in it): a server reads its packs at its
// start. False when the restart failed.
inline bool publish_stickers(qvtest::ServerProc &server, const std::string &packs) {
    namespace fs = std::filesystem;
    if (server.stop() != 0) return false;
    std::error_code ec;
    fs::create_directories(server.data + "/packs", ec);
    fs::copy(packs + "/stickers", server.data + "/packs/stickers", fs::copy_options::recursive, ec);
    return !ec && server.start(true);
}

// Dana as registering left her, for every case of the process.
inline qvapp::RegisteredOnce &dana_registered() {
    static qvapp::RegisteredOnce once{{"dana"}};
    return once;
}

// Dana and then erin on one server as registering left them, for cases that
// have erin signed in beside dana and are not about her registering.
inline qvapp::RegisteredOnce &dana_erin_registered() {
    static qvapp::RegisteredOnce once{{"dana", "erin"}};
    return once;
}

struct Seeded {
    std::unique_ptr<qvtest::ServerProc> server;
    Person dana;
    std::string port;
    bool silenced = false;
    // Set before start: erin's data directory, copied there as registering
    // left it beside dana's on the same server (she signs in on her own).
    std::string erin_data;
    // Set before start, when given: what is done to the server between the
    // copies and dana's sign-in (a restart with what it publishes); false
    // when it failed.
    std::function<bool(qvtest::ServerProc &)> before_sign_in;

    // Dana, registered, signs in on a server of the case's own: both start
    // from copies of what registering once left.
    bool start() {
        server.reset(new qvtest::ServerProc({}, true));
        std::string why;
        std::vector<std::string> data{dana.dir.file("data")};
        if (!erin_data.empty()) data.push_back(erin_data);
        qvapp::RegisteredOnce &registered = erin_data.empty() ? dana_registered() : dana_erin_registered();
        if (!registered.start_copies(*server, data, &why)) {
            std::snprintf(dana.a()->status, sizeof dana.a()->status, "%s", why.c_str());
            return false;
        }
        if (before_sign_in && !before_sign_in(*server)) {
            std::snprintf(dana.a()->status, sizeof dana.a()->status, "the server could not be readied");
            return false;
        }
        port = server->port;
        make_headless_person();
        fill();
        login_submit(dana.a());
        return until([&] { return dana.a()->signed_in && dana.a()->screen == QV_SCR_ROSTER; });
    }
    // How the person's record is made: headless, unless a test gives its own.
    std::function<void(quorvane_app *, const std::string &data)> make = [](quorvane_app *r, const std::string &data) {
        qvapp::make_headless(r, data);
    };
    void make_headless_person() { make(dana.a(), dana.dir.file("data")); }
    void fill() { qvapp::fill_login(dana.a(), port, "dana"); }
    // Ticks the record with the real monotonic clock until PRED holds.
    template <class F> bool until(F pred) {
        return qvtest::wait_until(
            [&] {
                ALLEGRO_EVENT ev{};
                ev.type = ALLEGRO_EVENT_TIMER;
                ev.any.timestamp = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                if (dana.a()->worker) app_dispatch_event(dana.a(), &ev);
                return pred();
            },
            120000);
    }
    // A conversation of our own on the server: the server names one it has
    // never heard of as removed, and the worker then deletes it.
    bool create_conv(const uint8_t id[16]) {
        uint8_t key[32];
        std::memset(key, 7, sizeof key);
        quorvane_worker *w = dana.a()->worker;
        if (quorvane_worker_create_conv(w, id, key, nullptr, 0) != 0) return false;
        // a message that went through shows the conversation is on the server
        if (quorvane_worker_send_text(w, id, "first") != 0) return false;
        uint8_t got[16];
        uint64_t counter = 0;
        int ok = 0;
        return until([&] { return quorvane_worker_poll_send_result(w, got, &counter, &ok) == 1; }) && ok == 1;
    }
    // Stops the worker, runs FN on the store, and starts it again against a
    // server that is stopped (SIGSTOP): it accepts the connection and never
    // answers, so the worker serves the store and nothing the server would
    // say about the seeded conversations can change them.
    bool with_store_server_silent(const std::function<void(quorvane_msgstore *)> &fn) {
        quorvane_app *r = dana.a();
        if (!open_and_run(fn)) return false;
        if (kill(server->proc->pid, SIGSTOP) != 0) return false;
        silenced = true;
        fill();
        login_submit(r);
        return r->worker != nullptr;
    }
    bool open_and_run(const std::function<void(quorvane_msgstore *)> &fn) {
        quorvane_app *r = dana.a();
        const std::string account = r->account_dir;
        app_drop_worker(r);
        quorvane_device_keys keys{};
        if (quorvane_client_store_open((account + "/device.keys").c_str(), PASSWORD, &keys) != 0) return false;
        quorvane_msgstore *ms = quorvane_msgstore_open((account + "/msgstore").c_str(), keys.identity_priv);
        quorvane_device_keys_cleanse(&keys);
        if (!ms) return false;
        fn(ms);
        quorvane_msgstore_close(ms);
        return true;
    }
    // Stops the worker, runs FN on the account's store, signs in again, and
    // waits out the first sync: what the server says of the seeded
    // conversations (their member lists replace the seeded ones) is then in
    // the store before a case looks, not at a moment a busy machine picks.
    bool with_store(const std::function<void(quorvane_msgstore *)> &fn) {
        quorvane_app *r = dana.a();
        if (!open_and_run(fn)) return false;
        fill();
        login_submit(r);
        return until([&] { return r->signed_in && r->screen == QV_SCR_ROSTER && quorvane_worker_sync_settled(r->worker) == 1; });
    }
};

// Dana seeded and signed in (Seeded), erin signed in beside her on the same
// server with a record of her own (both from copies of what registering them
// once left), and dana's direct chat with erin, which both workers hold: the
// two people of the suites that drive a chat between them. A suite adds how
// its rounds draw (`step`), or waits its own way (the W of erin_in and
// open_dm: a callable that takes a condition and says whether it came).
// Suites whose people register themselves take the two and a server with no
// one on it (empty_server) and give them names of their own.
struct Pair {
    Seeded s;
    Person erin;
    uint8_t conv[16] = {};  // dana's direct chat with erin
    // What each round of until() does after the ticks (a frame drawn); NOW
    // is the round's time.
    std::function<void(double now)> step;
    // How erin's record is made on her data: headless, unless a suite gives its own.
    std::function<void(quorvane_app *, const std::string &data)> make_erin = [](quorvane_app *r, const std::string &data) {
        qvapp::make_headless(r, data);
    };
    explicit Pair(const char *first = "dana", const char *second = "erin") : erin(second) {
        s.dana.name = first;
        s.erin_data = erin.data();
    }
    // The pair's server, not started, with no account on it: for people
    // who register there through their own windows instead of starting from
    // what registering once left (start() is then not called).
    qvtest::ServerProc &empty_server() {
        s.server.reset(new qvtest::ServerProc({}, true));
        return *s.server;
    }
    quorvane_app *d() { return s.dana.a(); }
    quorvane_app *e() { return erin.a(); }
    // Ticks both records on the monotonic clock, then `step`, until PRED holds.
    template <class F> bool until(F pred) {
        return s.until([&] {
            ALLEGRO_EVENT ev{};
            ev.type = ALLEGRO_EVENT_TIMER;
            ev.any.timestamp = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            if (e()->worker) app_dispatch_event(e(), &ev);
            if (step) step(ev.any.timestamp);
            return pred();
        });
    }
    // Erin's record, made on her copy (make_erin), signed in; on the list.
    template <class W> ::testing::AssertionResult erin_in(W wait) {
        make_erin(e(), erin.data());
        qvapp::fill_login(e(), s.port, "erin");
        login_submit(e());
        if (wait([&] { return e()->signed_in && e()->screen == QV_SCR_ROSTER; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "erin never signed in: " << e()->status;
    }
    // Dana opens her direct chat with erin (its id in `conv`), and erin's
    // worker holds the same one.
    template <class W> ::testing::AssertionResult open_dm(W wait) {
        if (quorvane_app_dm_user(d(), e()->self_id, "erin") != 0) return ::testing::AssertionFailure() << d()->status;
        if (!wait([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; }))
            return ::testing::AssertionFailure() << "dana's chat never opened: " << d()->status;
        std::memcpy(conv, d()->conv_id, 16);
        uint8_t held[16];
        if (!wait([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, held) == 1; }))
            return ::testing::AssertionFailure() << "erin's worker never held the chat";
        if (std::memcmp(held, conv, 16) != 0) return ::testing::AssertionFailure() << "erin holds another chat with dana";
        return ::testing::AssertionSuccess();
    }
    // Dana signed in, then erin, and dana's chat with erin open, waiting by until().
    ::testing::AssertionResult start() {
        const auto wait = [&](auto pred) { return until(pred); };
        if (!s.start()) return ::testing::AssertionFailure() << "dana never signed in: " << d()->status;
        if (auto r = erin_in(wait); !r) return r;
        return open_dm(wait);
    }
};

// A conversation of the seeded person's own with PEER, holding TEXTS from
// PEER a minute apart, oldest first.
inline bool seed_peer_texts(Seeded &s, const uint8_t conv[16], const uint8_t peer[16], const std::vector<std::string> &texts) {
    uint8_t me[16];
    std::memcpy(me, s.dana.a()->self_id, 16);
    if (!s.create_conv(conv)) return false;
    bool added = true;
    const bool stored = s.with_store([&](quorvane_msgstore *ms) {
        added = two_members(ms, conv, me, peer) == 0;
        for (size_t i = 0; added && i < texts.size(); i++) {
            const quorvane_ms_msgrec r = msg(conv, peer, 10 + i, 1760000000000ull + i * 60000, 2001 + i, texts[i]);
            added = quorvane_msgstore_add_msg(ms, &r) == 1;
        }
    });
    return stored && added;
}

// Where the text of the message at INDEX of CONV was drawn last frame, and
// the message: the chat view records text rectangles in the order of its
// rows, and at the bottom of the list the last one is the newest message's.
inline bool text_rect(quorvane_app *app, const uint8_t conv[16], uint64_t index, quorvane_overlay_rect *r,
                      quorvane_ms_msgrec *out) {
    const size_t n = quorvane_worker_msg_count(app->worker, conv);
    int k = app->chat.sel.text_areas.count;
    for (size_t i = n; i-- > 0 && k > 0;) {
        quorvane_ms_msgrec m{};
        if (quorvane_worker_msg_at(app->worker, conv, i, &m) != 0) return false;
        int md = 0;
        if (!chat_sel_text(&m, &md)) continue;
        k--;
        if (i == index) {
            *r = app->chat.sel.text_areas.rect[k];
            *out = m;
            return true;
        }
    }
    return false;
}

// The point on the text line just right of the boundary before atom ATOM.
inline bool atom_point(quorvane_app *app, const uint8_t conv[16], uint64_t index, size_t atom, float *x, float *y) {
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    if (!text_rect(app, conv, index, &r, &m)) return false;
    int md = 0;
    const char *text = chat_sel_text(&m, &md);
    ui_md_fonts f;
    chat_md_fonts(app, &f);
    // the rectangle is as wide as the bubble's text; the text wraps at the widest bubble's
    const float wrap = 0.66f * (app->disp_w - 32 * app->scale) - 20;
    float px = 0, py = 0;
    if (!ui_md_index_pos(&f, text, chat_emoji(app), md, atom, &px, r.x, r.y, wrap, &py)) return false;
    *x = px + 1;
    *y = py + static_cast<float>(al_get_font_line_height(app->font)) / 2;
    return true;
}

// The index of the first message of CONV whose text is TEXT; UINT64_MAX none.
inline uint64_t index_of(quorvane_app *app, const uint8_t conv[16], const char *text) {
    const size_t n = quorvane_worker_msg_count(app->worker, conv);
    for (size_t i = 0; i < n; i++) {
        quorvane_ms_msgrec m{};
        if (quorvane_worker_msg_at(app->worker, conv, i, &m) == 0 && !std::strcmp(m.text, text)) return i;
    }
    return UINT64_MAX;
}

// The selected text as a copy would give it, read through the worker.
inline std::string selected_text(quorvane_app *app) {
    ui_md_fonts f;
    chat_md_fonts(app, &f);
    std::string out(QV_CHAT_COPY_MAX, '\0');
    auto get = [](void *user, uint64_t i, quorvane_ms_msgrec *m) {
        auto *a = static_cast<quorvane_app *>(user);
        return quorvane_worker_msg_at(a->worker, a->conv_id, i, m) == 0 ? 0 : -1;
    };
    out.resize(chat_sel_copy_walk(&f, &app->chat.sel.anchor, &app->chat.sel.caret, get, app, out.data(), out.size(), chat_emoji(app)));
    return out;
}

// The seeded person signed in, frames drawn into a memory bitmap of the
// program's default size, on the test's chat clock (g_now).
struct SeededOnBitmap : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    Seeded s;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        ASSERT_TRUE(s.start()) << s.dana.a()->status;
        n_gui_set_time_source(fake_now);
        g_now = 1000;
    }
    void TearDown() override {
        n_gui_set_time_source(nullptr);
        // a worker waiting on the stopped server: gone, its socket closes and the worker stops at once
        if (s.silenced) kill(s.server->proc->pid, SIGKILL);
    }
    quorvane_app *d() { return s.dana.a(); }
};

}  // namespace chatseed
