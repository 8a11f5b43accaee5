// The frame table's requests and their answers (quorvane_frames.h), held
// against both real ends: the client session makes each request with its own request
// function and its own pump, the server program started by the test answers,
// and a TLS relay between the two records every frame in both directions. For
// every request of the table the client sent, the server's next frame of a
// type the table lists for it must come, and the session must take it in (its
// getter sees the answer, or its handshake ends in the state the answer leads
// to). A request the table lists that no case makes the client send fails.
#include "client_account.h"
#include "client_community.h"
#include "client_emojicache.h"
#include "client_seal.h"
#include "client_transfer.h"
#include "e2e_support.h"
#include "quorvane_escrow.h"
#include "quorvane_frames.h"
#include "session_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace qvtest;

namespace {

// Relays one client connection to the server and keeps every whole frame,
// in the order the relay saw them: a request always before its answer. Taps
// made with one certificate directory show the client one TLS key, which the
// client pins as it would the server's.
struct Tap {
    struct seen_frame {
        bool to_server;
        bytes frame;
    };
    std::mutex m;
    std::vector<seen_frame> log;
    std::string server_port;
    TlsPeer peer;

    Tap(const std::string &port, const std::string &cert_dir)
        : server_port(port), peer([this](PeerConn &pc) { relay(pc); }, cert_dir) {}

    std::vector<seen_frame> frames() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }

  private:
    struct side {
        SSL *ssl;
        int fd;
        bool to_server;  // what is read here goes to the server
        quorvane_framebuf fb{};
    };

    void note(side &from, const uint8_t *p, size_t n) {
        while (n > 0) {
            const uint8_t *frame = nullptr;
            size_t len = 0;
            const int r = quorvane_framebuf_consume(&from.fb, &p, &n, &frame, &len);
            if (r == 0) {
                std::lock_guard<std::mutex> g(m);
                log.push_back({from.to_server, bytes(frame, frame + len)});
            } else if (r != -2) {
                return;
            }
        }
    }
    // Whole, on a non-blocking socket.
    static bool write_all(SSL *ssl, int fd, const uint8_t *p, int n) {
        for (;;) {
            const int w = SSL_write(ssl, p, n);
            if (w == n) return true;
            const int e = SSL_get_error(ssl, w);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            pollfd pf{fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            if (poll(&pf, 1, kWaitMs) <= 0) return false;
        }
    }
    // 1 moved some bytes, 0 nothing there now, -1 the side closed.
    int move(side &from, side &to) {
        uint8_t buf[16384];
        const int n = SSL_read(from.ssl, buf, sizeof buf);
        if (n <= 0) {
            const int e = SSL_get_error(from.ssl, n);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
        }
        note(from, buf, static_cast<size_t>(n));
        return write_all(to.ssl, to.fd, buf, n) ? 1 : -1;
    }

    void relay(PeerConn &pc) {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(server_port)));
        SSL *ssl = ctx ? SSL_new(ctx.get()) : nullptr;
        if (ssl && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(pc.fd, F_SETFL, fcntl(pc.fd, F_GETFL) | O_NONBLOCK);
            side client{pc.ssl, pc.fd, true}, server{ssl, fd, false};
            quorvane_framebuf_init(&client.fb);
            quorvane_framebuf_init(&server.fb);
            for (bool open = true; open;) {
                pollfd pf[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
                if (!SSL_pending(client.ssl) && !SSL_pending(server.ssl) && poll(pf, 2, 200) < 0) break;
                int r;
                while ((r = move(client, server)) == 1) {}
                open = r == 0;
                while (open && (r = move(server, client)) == 1) {}
                open = open && r == 0;
            }
            quorvane_framebuf_free(&client.fb);
            quorvane_framebuf_free(&server.fb);
        }
        if (ssl) SSL_free(ssl);
        close(fd);
    }
};

std::string type_list(const std::vector<Tap::seen_frame> &log, size_t from) {
    std::ostringstream o;
    for (size_t i = from; i < log.size(); i++) o << (log[i].to_server ? " >" : " <") << quorvane_frame_name(log[i].frame[3]);
    return o.str();
}

std::set<uint8_t> table_requests() {
    std::set<uint8_t> out;
    for (const quorvane_frame_row &r : QV_FRAMES)
        if (r.answers[0]) out.insert(r.type);
    return out;
}

// Every request of the table in the log: the first frame the server sent
// after it that the table lists as one of its answers, met before the client
// sent its next request of the table. Each answered request goes into
// *answered; the others are failures, with what the server sent instead.
void check_answers(const std::vector<Tap::seen_frame> &log, std::set<uint8_t> *answered, const std::set<uint8_t> &unserved = {}) {
    const std::set<uint8_t> requests = table_requests();
    for (size_t i = 0; i < log.size(); i++) {
        const uint8_t req = log[i].frame[3];
        if (!log[i].to_server || !requests.count(req)) continue;
        bool found = false;
        for (size_t j = i + 1; j < log.size() && !found; j++) {
            if (log[j].to_server && requests.count(log[j].frame[3])) break;
            found = !log[j].to_server && quorvane_frame_answers(req, log[j].frame[3]);
        }
        if (found) {
            answered->insert(req);
        } else if (unserved.count(req)) {
            answered->insert(req);  // as expected: nothing
        } else {
            ADD_FAILURE() << "request " << quorvane_frame_name(req) << " got no answer the table lists; after it:" << type_list(log, i);
        }
    }
}

// Runs a session through a fresh tap to its final or signed-in state.
uint32_t run_tapped(ServerProc &srv, const std::string &cert_dir, quorvane_cs_config c, std::set<uint8_t> *answered) {
    Tap tap(srv.port, cert_dir);
    const std::string port = tap.peer.port;
    c.port = port.c_str();
    CsPtr cs(quorvane_cs_new(&c));
    const uint32_t st = drive(cs.get());
    cs.reset();
    tap.peer.join();
    check_answers(tap.frames(), answered);
    return st;
}

}  // namespace

TEST(FrameAnswers, EachRequestGetsAnAnswerTheTableListsAndTheClientTakesIt) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    std::set<uint8_t> answered;
    const auto seed = random_bytes(32);
    Keys keys(seed.data()), keys2(seed.data());  // two devices of one identity
    TempDir dir, certs;
    const std::string pin = srv.pin_path();
    const char *user = "amy", *password = "correct horse";
    auto config = [&](const char *pw) { return base_config(srv.port, pin, user, pw, &keys.k); };

    // The handshake in each of its modes.
    quorvane_cs_config reg = config(password);
    reg.do_register = 1;
    ASSERT_EQ(run_tapped(srv, certs.path, reg, &answered), QV_CS_REGISTERED);
    quorvane_cs_config escrow = config(password);
    escrow.escrow_fetch = 1;
    EXPECT_EQ(run_tapped(srv, certs.path, escrow, &answered), QV_CS_ESCROW_READY);
    EXPECT_EQ(run_tapped(srv, certs.path, config("a wrong password"), &answered), QV_CS_LOGIN_REFUSED);
    struct { int kind; const char *user, *code; } preauth[] = {{1, "amy@example.org", nullptr}, {2, "amy", nullptr}, {3, "amy", "ABC123"}};
    for (auto &k : preauth) {
        quorvane_cs_config c = base_config(srv.port, pin, k.user, "", nullptr);
        c.preauth_kind = k.kind;
        c.code = k.code;
        EXPECT_EQ(run_tapped(srv, certs.path, c, &answered), QV_CS_PREAUTH_READY) << k.kind;
    }

    // Signed in, with a message store and an emoji-pack cache (the sign-in asks
    // for the pack at once), through one tap for the whole session.
    quorvane_msgstore *ms = quorvane_msgstore_open(dir.path.c_str(), kStoreSecret);
    ASSERT_NE(ms, nullptr);
    std::unique_ptr<quorvane_emoji_cache, decltype(&quorvane_emoji_cache_free)> pack(quorvane_emoji_cache_open(dir.file("pack0").c_str()),
                                                                                 quorvane_emoji_cache_free);
    ASSERT_NE(pack, nullptr);
    const auto rk = random_bytes(32);
    {
        Tap tap(srv.port, certs.path);
        const std::string port = tap.peer.port;
        quorvane_cs_config c = config(password);
        c.port = port.c_str();
        c.store = ms;
        c.emoji_pack0 = pack.get();
        CsPtr cs(quorvane_cs_new(&c));
        quorvane_cs *s = cs.get(), *second_dev = nullptr;
        ASSERT_EQ(drive(s), QV_CS_SIGNED_IN);
        auto pump_until = [&](auto done) {
            return wait_until(
                [&] {
                    quorvane_cs_pump(s);
                    if (second_dev) quorvane_cs_pump(second_dev);
                    return done() || quorvane_cs_get_state(s) != QV_CS_SIGNED_IN;
                },
                kWaitMs) &&
                   quorvane_cs_get_state(s) == QV_CS_SIGNED_IN;
        };
        ASSERT_TRUE(pump_until([&] { return !quorvane_cs_emoji_busy(s); }));

        // A second device of amy's, signed in and synced straight to the
        // server, to answer the history request (the server relays its part).
        quorvane_cs_config c2 = base_config(srv.port, dir.file("pin2"), user, password, &keys2.k);
        c2.do_register = 1;
        {
            CsPtr reg2(quorvane_cs_new(&c2));
            ASSERT_EQ(drive(reg2.get()), QV_CS_REGISTERED);
        }
        quorvane_msgstore *ms2 = quorvane_msgstore_open(dir.file("second").c_str(), kStoreSecret);
        ASSERT_NE(ms2, nullptr);
        c2.do_register = 0;
        c2.store = ms2;
        CsPtr second(quorvane_cs_new(&c2));
        ASSERT_EQ(drive(second.get()), QV_CS_SIGNED_IN);
        ASSERT_EQ(quorvane_cs_sync(second.get()), 0);
        ASSERT_TRUE(wait_until(
            [&] {
                quorvane_cs_pump(second.get());
                return quorvane_cs_last_sync(second.get()) != 0;
            },
            kWaitMs));
        second_dev = second.get();

        // A conversation and a channel of amy's own, for the requests that name
        // one (the server takes frames in order: they exist before those come).
        quorvane_member self{};
        std::memcpy(self.user_id, quorvane_cs_user_id(s), 16);
        std::memcpy(self.identity, keys.k.identity_pub, 32);
        std::memcpy(self.devices[0], keys.k.device_x25519_pub, 32);
        std::memcpy(self.devices[0] + 32, keys.k.device_ed25519_pub, 32);
        self.device_count = 1;
        const bytes conv = random_bytes(16), channel = random_bytes(16), key = random_bytes(32), other = random_bytes(16);
        const bytes inst = random_bytes(16), token = random_bytes(32), dev_x = random_bytes(32), dev_ed = random_bytes(32);
        ASSERT_EQ(quorvane_cs_publish_prekeys(s), 0);
        ASSERT_EQ(quorvane_cs_create_conv(s, conv.data(), key.data(), &self, 1), 0);
        ASSERT_EQ(quorvane_cs_create_channel(s, channel.data(), key.data(), 1, &self, 1, nullptr), 0);
        uint8_t rk_record[QV_ESCROW_LEN];
        ASSERT_EQ(quorvane_escrow_seal_rk(rk.data(), user, keys.k.identity_priv, rk_record), 0);

        uint8_t u8 = 0, id[16], id2[16], rec[QV_ESCROW_LEN];
        int has = 0, has2 = 0;
        uint32_t u32 = 0;
        uint64_t n64 = 0, cursor = 0;
        const char meta[1][QV_CS_META_TAG_LEN] = {"tag"};
        struct request_case {
            uint8_t request;
            std::function<int()> send;
            std::function<bool()> taken;
        };
        auto admin_taken = [&] {
            if (!quorvane_cs_admin_ready(s)) return false;
            quorvane_cs_admin_consume(s);
            return true;
        };
        const bytes blob = random_bytes(3000);
        bytes back(blob.size());
        auto blob_done = [&] {
            int finished = 0, success = 0;
            return quorvane_cs_blob_poll(s, &finished, &success, nullptr, nullptr) == 1 && finished && success;
        };
        auto instance_taken = [&] { return quorvane_cs_take_instance_result(s, &u8, id, &has, id2, &has2) == 1; };
        const request_case cases[] = {
            {QV_FT_SYNC, [&] { return quorvane_cs_sync(s); }, [&] { return quorvane_cs_last_sync(s) != 0; }},
            {QV_FT_PREKEY_REQUEST, [&] { return quorvane_cs_request_prekeys(s, user); },
             [&] {
                 quorvane_prekey_reply r{};
                 return quorvane_cs_take_prekeys(s, &r) == 1;
             }},
            {QV_FT_ENVELOPE,
             [&] {
                 const bytes body = text_body("hello");
                 uint64_t counter = 0, t = 0;
                 uint8_t device[32];
                 return cs_seal_send(s, conv.data(), body.data(), body.size(), &counter, &t, device);
             },
             [&] {
                 uint8_t c16[16];
                 uint64_t counter = 0;
                 int ok = 0;
                 return quorvane_cs_poll_send_result(s, c16, &counter, &ok) == 1 && ok;
             }},
            {QV_FT_HISTORY_REQUEST, [&] { return quorvane_cs_request_history(s); }, [&] { return quorvane_cs_history_synced(s) != 0; }},
            {QV_FT_REVOKE, [&] { return quorvane_cs_revoke_device(s, dev_x.data(), dev_ed.data()); },
             [&] { return quorvane_cs_take_revoke(s, &u8) == 1; }},
            {QV_FT_BACKFILL, [&] { return quorvane_cs_backfill(s, conv.data(), 100, 10); },
             [&] { return quorvane_cs_backfill_result(s, id, &n64, &cursor, &u8) == 1; }},
            // an upload (its begin and end), then the download of what it stored
            {QV_FT_BLOB_BEGIN, [&] { return quorvane_cs_blob_upload(s, blob.data(), blob.size(), nullptr); }, blob_done},
            {QV_FT_BLOB_DOWNLOAD,
             [&] {
                 if (quorvane_cs_blob_poll(s, nullptr, nullptr, id, nullptr) != 1) return -1;
                 quorvane_cs_blob_reset(s);
                 return quorvane_cs_blob_download(s, id, back.data(), back.size());
             },
             [&] { return blob_done() && back == blob; }},
            {QV_FT_PACK_QUERY, [&] { return quorvane_cs_pack_sync(s, 0); }, [&] { return !quorvane_cs_emoji_busy(s); }},
            {QV_FT_PACK_PAGE,
             [&] {
                 // This server offers no pack, so no manifest ever names a page:
                 // the session is put where a manifest would leave it.
                 cs_emoji_state &e = s->transfer.emoji;
                 e.pack = 0;
                 e.updating = e.page_active = 1;
                 std::snprintf(e.page, sizeof e.page, "%s", "p1");
                 e.page_got = e.page_size = 0;
                 e.page_in_flight = 0;
                 return 0;
             },
             [&] { return !s->transfer.emoji.page_active; }},
            {QV_FT_ADMIN_PENDING, [&] { return quorvane_cs_admin_list_pending(s); }, admin_taken},
            {QV_FT_ADMIN_USERS, [&] { return quorvane_cs_admin_list_users(s); }, admin_taken},
            {QV_FT_ADMIN_APPROVE, [&] { return quorvane_cs_admin_approve(s, other.data(), 1); }, admin_taken},
            {QV_FT_ADMIN_ROLE, [&] { return quorvane_cs_admin_set_role(s, other.data(), 2); }, admin_taken},
            {QV_FT_ADMIN_SCOPE, [&] { return quorvane_cs_admin_set_mod_scope(s, other.data(), 1, nullptr, 0); }, admin_taken},
            {QV_FT_CHANNEL_LIST, [&] { return quorvane_cs_channel_list(s); }, [&] { return quorvane_cs_channel_dir_ready(s) != 0; }},
            {QV_FT_JOIN_LIST, [&] { return quorvane_cs_channel_join_list(s, channel.data()); },
             [&] { return quorvane_cs_join_reqs_ready(s) != 0; }},
            {QV_FT_RETENTION_GET, [&] { return quorvane_cs_retention_get(s, nullptr); },
             [&] { return quorvane_cs_retention_read(s, &has, id, &u32) == 1; }},
            {QV_FT_RETENTION_SET, [&] { return quorvane_cs_retention_set(s, channel.data(), 0); },
             [&] { return quorvane_cs_retention_read(s, &has, id, &u32) == 1; }},
            {QV_FT_AUTO_ROLES_GET, [&] { return quorvane_cs_auto_roles_get(s, channel.data()); },
             [&] { return quorvane_cs_auto_roles_read(s, id, &u32) == 1; }},
            {QV_FT_AUTO_ROLES_SET, [&] { return quorvane_cs_auto_roles_set(s, channel.data(), 0); },
             [&] { return quorvane_cs_auto_roles_read(s, id, &u32) == 1; }},
            {QV_FT_INSTANCE_LIST, [&] { return quorvane_cs_instance_list(s); }, [&] { return quorvane_cs_instances_ready(s) != 0; }},
            {QV_FT_INSTANCE_JOIN, [&] { return quorvane_cs_instance_join(s, inst.data()); }, instance_taken},
            {QV_FT_INSTANCE_LEAVE, [&] { return quorvane_cs_instance_leave(s, inst.data()); }, instance_taken},
            {QV_FT_INVITE_CREATE, [&] { return quorvane_cs_invite_create(s, inst.data(), 0, 0); }, instance_taken},
            {QV_FT_INVITE_LIST, [&] { return quorvane_cs_invite_list(s, inst.data()); }, [&] { return quorvane_cs_invites_ready(s) != 0; }},
            {QV_FT_INVITE_REVOKE, [&] { return quorvane_cs_invite_revoke(s, inst.data(), token.data()); }, instance_taken},
            {QV_FT_INSTANCE_META, [&] { return quorvane_cs_instance_meta_set(s, inst.data(), meta, 1); }, instance_taken},
            {QV_FT_CHANNEL_GROUP, [&] { return quorvane_cs_channel_group_set(s, channel.data(), 0, 0, 0); }, instance_taken},
            {QV_FT_INSTANCE_KICK, [&] { return quorvane_cs_instance_kick(s, inst.data(), other.data(), 0); }, instance_taken},
            {QV_FT_INSTANCE_ROLE, [&] { return quorvane_cs_instance_role_set(s, inst.data(), other.data(), 1); }, instance_taken},
            {QV_FT_INSTANCE_AVATAR_GET, [&] { return quorvane_cs_instance_avatar_get(s, inst.data()); },
             [&] {
                 uint8_t *img = nullptr;
                 size_t len = 0;
                 const bool took = quorvane_cs_take_instance_avatar(s, id, &img, &len) == 1;
                 std::free(img);
                 return took;
             }},
            {QV_FT_INSTANCE_MEMBERS_GET, [&] { return quorvane_cs_instance_members_get(s, inst.data()); },
             [&] { return quorvane_cs_instance_members_ready(s) != 0; }},
            {QV_FT_DELETE_ACCOUNT, [&] { return quorvane_cs_delete_account(s, "a wrong password"); },
             [&] { return quorvane_cs_take_account_delete(s, &u8) == 1; }},
            {QV_FT_CHANGE_PASSWORD, [&] { return quorvane_cs_change_password(s, "a wrong password", "another"); },
             [&] { return quorvane_cs_take_password_change(s, &u8) == 1; }},
            {QV_FT_BACKUP_SET, [&] { return quorvane_cs_backup_set(s, other.data(), token.data()); },
             [&] { return quorvane_cs_take_backup_ack(s, &u8) == 1; }},
            {QV_FT_BACKUP_LIST, [&] { return quorvane_cs_backup_list(s); },
             [&] {
                 quorvane_backup_slot slots[8];
                 size_t count = 0;
                 return quorvane_cs_take_backup_slots(s, slots, 8, &count) == 1;
             }},
            {QV_FT_BACKUP_DELETE, [&] { return quorvane_cs_backup_delete(s); }, [&] { return quorvane_cs_take_backup_ack(s, &u8) == 1; }},
            // the recovery-key escrow that the recovery below opens
            {QV_FT_ESCROW_RK_SET, [&] { return quorvane_cs_escrow_rk_set(s, rk_record); },
             [&] { return quorvane_cs_take_backup_ack(s, &u8) == 1 && u8 == 0; }},
            {QV_FT_RK_REQUEST, [&] { return quorvane_cs_rk_request(s, 0); }, [&] { return quorvane_cs_take_rk_escrow(s, rec, &has) == 1 && has; }},
            {QV_FT_EMAIL_SET, [&] { return quorvane_cs_email_set(s, "amy@example.org", password); },
             [&] { return quorvane_cs_take_email_ack(s, &u8) == 1; }},
            {QV_FT_EMAIL_VERIFY, [&] { return quorvane_cs_email_verify(s, "ABC123"); }, [&] { return quorvane_cs_take_email_ack(s, &u8) == 1; }},
            {QV_FT_EMAIL_REMOVE, [&] { return quorvane_cs_email_remove(s, password); }, [&] { return quorvane_cs_take_email_ack(s, &u8) == 1; }},
            {QV_FT_RESET_CANCEL, [&] { return quorvane_cs_reset_cancel(s); }, [&] { return quorvane_cs_take_email_ack(s, &u8) == 1; }},
            {QV_FT_EMAIL_GET, [&] { return quorvane_cs_email_get(s); },
             [&] {
                 quorvane_email_info info{};
                 return quorvane_cs_take_email_info(s, &info) == 1;
             }},
        };
        for (const request_case &c : cases) {
            SCOPED_TRACE(std::string("request ") + quorvane_frame_name(c.request));
            const size_t from = tap.frames().size();
            ASSERT_EQ(c.send(), 0);
            EXPECT_TRUE(pump_until(c.taken)) << "after it:" << type_list(tap.frames(), from);
        }

        // This server keeps no push registrations: it answers nothing, and the
        // next request is answered as if none had come.
        ASSERT_EQ(quorvane_cs_register_push(s, "token"), 0);
        ASSERT_EQ(quorvane_cs_email_get(s), 0);
        EXPECT_TRUE(pump_until([&] {
            quorvane_email_info info{};
            return quorvane_cs_take_email_info(s, &info) == 1;
        }));
        EXPECT_EQ(quorvane_cs_push_registered(s), 0);

        cs.reset();
        tap.peer.join();
        check_answers(tap.frames(), &answered, {QV_FT_PUSH_REGISTER});
        second.reset();
        quorvane_msgstore_close(ms2);
    }
    quorvane_msgstore_close(ms);

    // Recovery with the recovery key whose escrow went in above; then the sign-in.
    quorvane_cs_config recover = base_config(srv.port, pin, user, "a new password", nullptr);
    recover.recover = 1;
    recover.recovery_key = rk.data();
    EXPECT_EQ(run_tapped(srv, certs.path, recover, &answered), QV_CS_RECOVERED);
    EXPECT_EQ(run_tapped(srv, certs.path, config("a new password"), &answered), QV_CS_SIGNED_IN);

    for (const uint8_t req : table_requests())
        EXPECT_TRUE(answered.count(req)) << "no case makes the client send request " << quorvane_frame_name(req);
}
