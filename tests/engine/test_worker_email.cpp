// E-mail and the reset by e-mail through workers against the real server,
// whose test build appends the mail it would send to a file: an address set
// with the password and verified with its code, refused when another account
// has it, removed; codes bounded in number and in guesses; a verified
// address looked up for its account's name (and nothing else: no reset, no
// mail), bounded per network address; a reset asked for by name, seen
// pending and cancelled by the account's device, asked again, refused a day
// early, then redeemed by a new device that becomes the
// account with a new identity while the old device is removed. A request
// made as the connection dies is answered on the next one. The screens read
// the worker while a password's login value is being made.
#include "worker_node_support.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace qvtest {
extern const char *const kServerTestBin;  // the operator's --reset-code runs it beside the running server
}

using namespace qvtest;
using namespace qvtest::node;

namespace {

constexpr uint64_t kClock = 1700000000000, kHour = 3600000;
constexpr const char *kAddress = "amy@example.org";

// The code of the last mail of `kind` to `to` in the server's mail file.
std::string last_code(const ServerProc &srv, const std::string &to, const std::string &kind) {
    std::istringstream in(read_file(srv.dir.file("mail.txt")));
    std::string a, k, code, found;
    while (in >> a >> k >> code)
        if (a == to && k == kind) found = code;
    return found;
}

// Started with its clock at kClock, writing the mail it would send to mail.txt.
bool start_mailing(ServerProc &srv) {
    srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(kClock);
    srv.env["QVS_TEST_MAIL_FILE"] = srv.dir.file("mail.txt");
    return srv.start();
}

int ack_of(Node &n) {
    uint8_t code = 255;
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_take_email_ack(n.w.get(), &code) == 1; }, kWaitMs)) << n.cfg.user;
    return code;
}

// A request placed as the public setters place it, made at MADE; mu held.
void place_request(quorvane_worker *w, qv_email_kind kind, const char *a, const char *b, uint64_t made) {
    worker_email_request_place(w, kind, strdup(a), b ? strdup(b) : nullptr, made);
}

int set_email(Node &n, const char *address, const char *password) {
    EXPECT_EQ(quorvane_worker_email_set(n.w.get(), address, password), 0);
    return ack_of(n);
}

int verify(Node &n, const std::string &code) {
    EXPECT_EQ(quorvane_worker_email_verify(n.w.get(), code.c_str()), 0);
    return ack_of(n);
}

// Signed in, with kAddress set and confirmed by the mailed code.
bool up_with_address(const ServerProc &srv, Node &n) {
    return n.up() && set_email(n, kAddress, "correct horse") == 0 && verify(n, last_code(srv, kAddress, "verify")) == 0;
}

std::string other_code(const std::string &code) {
    std::string w = code;
    w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
    return w;
}

quorvane_email_info info_of(Node &n) {
    quorvane_email_info e{};
    EXPECT_EQ(quorvane_worker_email_info(n.w.get(), &e), 1);
    return e;
}

// One pre-authentication exchange of `kind` (1 look an address up, 2 ask a
// reset by name): its answer.
quorvane_cs_preauth_info preauth(ServerProc &srv, int kind, const std::string &who) {
    TempDir dir;
    Cfg c(dir, srv.port, who, dir.file("pin"));
    c.pin = srv.pin_path();
    c.c.preauth_mode = kind;
    WorkerPtr w = c.start();
    EXPECT_TRUE(w && wait_code(w.get(), QV_WS_PREAUTH_DONE, kWaitMs));
    quorvane_cs_preauth_info out{};
    static_assert(sizeof out == 56);
    EXPECT_EQ(quorvane_worker_preauth_result(w.get(), reinterpret_cast<uint8_t *>(&out)), 0);
    return out;
}

int ask_reset(ServerProc &srv, const std::string &name) { return preauth(srv, 2, name).status; }

// The server started again with its clock at MS.
bool restart_at(ServerProc &srv, uint64_t ms) {
    srv.stop();
    srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(ms);
    return srv.start(true);
}

// A new device signing in as the account USER_ID, NAME, with CONFIGURE's
// code: "" once it is that account, else why not.
std::string reset_by(const ServerProc &srv, const char *name, const uint8_t user_id[16], const std::function<void(Cfg &)> &configure) {
    TempDir dir;
    Cfg c(dir, srv.port, name, srv.pin_path());
    configure(c);
    WorkerPtr w = c.start();
    if (!w) return "no worker";
    if (!wait_until([&] { return status_of(w.get()).code == QV_WS_CONNECTED || status_of(w.get()).code == QV_WS_FAILED; }, kWaitMs))
        return "neither connected nor failed";
    if (status_of(w.get()).code == QV_WS_FAILED) return status_of(w.get()).text;
    return std::memcmp(status_of(w.get()).user_id, user_id, 16) == 0 ? "" : "another account";
}

}  // namespace

TEST(WorkerEmail, AddressCodesAndTheResetByEmail) {
    ServerProc srv;
    ASSERT_TRUE(start_mailing(srv));
    Node amy(srv, "amy"), bob(srv, "bob");
    ASSERT_TRUE(amy.up());
    ASSERT_TRUE(bob.up());

    EXPECT_EQ(quorvane_worker_email_verify(amy.w.get(), "12345"), -1);
    EXPECT_EQ(quorvane_worker_email_set(amy.w.get(), nullptr, "x"), -1);
    EXPECT_EQ(set_email(amy, kAddress, "wrong horse"), 4);
    EXPECT_EQ(set_email(amy, "no at sign", "correct horse"), 2);
    EXPECT_EQ(verify(amy, "123456"), 9) << "nothing to confirm yet";
    ASSERT_EQ(set_email(amy, kAddress, "correct horse"), 0);
    const std::string code = last_code(srv, kAddress, "verify");
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(wait_until([&] { return std::string(info_of(amy).pending) == kAddress; }, kWaitMs));
    EXPECT_EQ(verify(amy, other_code(code)), 5);
    ASSERT_EQ(verify(amy, code), 0);
    ASSERT_TRUE(wait_until([&] { return std::string(info_of(amy).address) == kAddress; }, kWaitMs));
    EXPECT_STREQ(info_of(amy).pending, "");
    EXPECT_EQ(set_email(bob, kAddress, "correct horse"), 3) << "amy's address";

    // bob's codes: five a day at most, five guesses each
    for (int i = 0; i < 5; i++) ASSERT_EQ(set_email(bob, "bob@example.org", "correct horse"), 0) << i;
    EXPECT_EQ(set_email(bob, "bob@example.org", "correct horse"), 7);
    const std::string bobs = last_code(srv, "bob@example.org", "verify");
    for (int i = 0; i < 5; i++) EXPECT_EQ(verify(bob, other_code(bobs)), 5) << i;
    EXPECT_EQ(verify(bob, bobs), 7) << "the right code after five wrong ones";
    ASSERT_EQ(quorvane_worker_email_remove(bob.w.get(), "correct horse"), 0);
    EXPECT_EQ(ack_of(bob), 0);

    // the verified address stands for amy's name; an unknown one, or one
    // never verified (bob's), for none; and a look-up mails nothing
    const std::string mails = read_file(srv.dir.file("mail.txt"));
    EXPECT_STREQ(preauth(srv, 1, kAddress).text, "amy");
    for (const char *nobody : {"nobody@example.org", "bob@example.org"}) {
        const quorvane_cs_preauth_info none = preauth(srv, 1, nobody);
        EXPECT_EQ(none.status, 9) << nobody;
        EXPECT_STREQ(none.text, "") << nobody;
    }
    EXPECT_EQ(read_file(srv.dir.file("mail.txt")), mails);
    EXPECT_EQ(info_of(amy).reset_at_ms, 0u) << "no reset was asked";

    // a reset asked for by name: amy's device sees it pending and cancels it
    EXPECT_EQ(ask_reset(srv, "nobody"), 0) << "told as if it went out";
    EXPECT_EQ(ask_reset(srv, "amy"), 0);
    const std::string first = last_code(srv, kAddress, "reset");
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(verify(amy, "000000"), 9);  // any answer has the device ask for the information again
    ASSERT_TRUE(wait_until([&] { return info_of(amy).reset_at_ms == kClock + 24 * kHour; }, kWaitMs)) << info_of(amy).reset_at_ms;
    ASSERT_EQ(quorvane_worker_reset_cancel(amy.w.get()), 0);
    EXPECT_EQ(ack_of(amy), 0);
    EXPECT_TRUE(wait_until([&] { return info_of(amy).reset_at_ms == 0; }, kWaitMs));
    ASSERT_EQ(quorvane_worker_reset_cancel(amy.w.get()), 0);
    EXPECT_EQ(ack_of(amy), 9) << "nothing left to cancel";
    {
        TempDir dir;
        Cfg c(dir, srv.port, "amy", srv.pin_path());
        c.c.email_code = first.c_str();
        WorkerPtr w = c.start();
        ASSERT_TRUE(w && wait_code(w.get(), QV_WS_FAILED, kWaitMs));
        EXPECT_STREQ(status_of(w.get()).text, "That code is not right (or this account has no reset pending).");
    }

    // asked again by name: a day early it is refused, a day later it works
    EXPECT_EQ(ask_reset(srv, "amy"), 0);
    const std::string second = last_code(srv, kAddress, "reset");
    ASSERT_NE(second, first);
    TempDir fresh_dir;
    Cfg fresh(fresh_dir, srv.port, "amy", srv.pin_path());
    fresh.c.email_code = second.c_str();
    {
        WorkerPtr w = fresh.start();
        ASSERT_TRUE(w && wait_code(w.get(), QV_WS_FAILED, kWaitMs));
        EXPECT_STREQ(status_of(w.get()).text,
                     "Too early: the code works 24 hours after you asked for it, so your devices have time to cancel it.");
    }
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(kClock + 25 * kHour);
    ASSERT_TRUE(srv.start(true));
    WorkerPtr w = fresh.start();
    ASSERT_TRUE(w && wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
    EXPECT_EQ(std::memcmp(status_of(w.get()).user_id, amy.uid, 16), 0) << "the same account";
    EXPECT_NE(std::memcmp(w->keys.identity_pub, amy.w->keys.identity_pub, 32), 0) << "under a new identity";
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_FAILED, kWaitMs));
    EXPECT_STREQ(status_of(amy.w.get()).text,
                 "This device was removed from your account. Ask the operator to restore it, or reinstall the app.");
}

// Anyone may ask for a reset by a name. Asked again, a new code is mailed
// but the reset still works a day after it was first asked, so a stranger
// asking every day cannot put the owner's reset off for ever; yet it works
// until a day after each asker is told it will (the owner asking again late
// in its hold, the first mail lost, must not come back to a code expired).
// And a reset code already given out (here the operator's) is not undone by
// a stranger's request.
TEST(WorkerEmail, AResetAskedAgainIsNeitherPutOffNorCutShort) {
    const struct {
        const char *name;
        uint64_t again, redeem;  // after the first request; redeem 0: when the second one's answer says
    } cases[] = {
        {"a stranger asks the next day, amy redeems a day after she asked", 23 * kHour, 25 * kHour},
        {"amy asks again late in the hold and redeems when told", 60 * kHour, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        ServerProc srv;
        ASSERT_TRUE(start_mailing(srv));
        Node amy(srv, "amy");
        ASSERT_TRUE(up_with_address(srv, amy));

        ASSERT_EQ(ask_reset(srv, "amy"), 0);
        ASSERT_TRUE(restart_at(srv, kClock + t.again));
        const quorvane_cs_preauth_info told = preauth(srv, 2, "amy");
        ASSERT_EQ(told.status, 0);
        ASSERT_GT(told.value, kClock + t.again) << "the answer says when the code works";
        const std::string latest = last_code(srv, kAddress, "reset");
        ASSERT_EQ(latest.size(), 6u);
        const uint64_t redeem = t.redeem ? kClock + t.redeem : told.value;
        ASSERT_TRUE(restart_at(srv, redeem));
        EXPECT_EQ(reset_by(srv, "amy", amy.uid, [&](Cfg &c) { c.c.email_code = latest.c_str(); }), "") << "the latest code";

        std::string text;
        const std::string issue =
            "QVS_TEST_CLOCK_MS=" + std::to_string(redeem) + " " + kServerTestBin + " --data " + srv.data + " --reset-code amy";
        ASSERT_EQ(run_command(issue, &text), 0) << text;
        ASSERT_EQ(text.size(), 20u) << text;
        text.pop_back();
        ASSERT_EQ(ask_reset(srv, "amy"), 0) << "a stranger, once the operator gave amy a code";
        EXPECT_EQ(reset_by(srv, "amy", amy.uid, [&](Cfg &c) { c.c.reset_code = text.c_str(); }), "") << "the operator's code";
    }
}

// A reset is mailed to the account's verified address, so it is that
// address's: removing the address, or replacing it with another, cancels a
// reset pending there. Whoever held the old address could still take the
// account a day later with its code.
TEST(WorkerEmail, RemovingOrChangingTheAddressCancelsItsReset) {
    const struct {
        const char *name;
        bool removed;  // else changed to another address
    } cases[] = {{"removed", true}, {"changed", false}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        ServerProc srv;
        ASSERT_TRUE(start_mailing(srv));
        Node amy(srv, "amy");
        ASSERT_TRUE(up_with_address(srv, amy));
        ASSERT_EQ(ask_reset(srv, "amy"), 0);
        const std::string stolen = last_code(srv, kAddress, "reset");
        ASSERT_EQ(stolen.size(), 6u);
        if (t.removed) {
            ASSERT_EQ(quorvane_worker_email_remove(amy.w.get(), "correct horse"), 0);
            ASSERT_EQ(ack_of(amy), 0);
        } else {
            ASSERT_EQ(set_email(amy, "amy@example.net", "correct horse"), 0);
            // the answer has the device ask for the information again: the
            // reset is read from the same answer as the pending address
            ASSERT_TRUE(wait_until([&] { return std::string(info_of(amy).pending) == "amy@example.net"; }, kWaitMs));
            EXPECT_NE(info_of(amy).reset_at_ms, 0u) << "a new address asked for, not yet the account's";
            ASSERT_EQ(verify(amy, last_code(srv, "amy@example.net", "verify")), 0);
        }
        EXPECT_TRUE(wait_until([&] { return info_of(amy).reset_at_ms == 0; }, kWaitMs)) << "the reset still shows pending";
        ASSERT_TRUE(restart_at(srv, kClock + 25 * kHour));
        EXPECT_EQ(reset_by(srv, "amy", amy.uid, [&](Cfg &c) { c.c.email_code = stolen.c_str(); }),
                  "That code is not right (or this account has no reset pending).")
            << "the old address's code, a day later";
    }
}

// Address look-ups tell a name, so one network address has a bound on
// them an hour: past it even a known address is refused. The refusals are
// a stranger's doing: the log tells the first few and counts the rest.
TEST(WorkerEmail, LookUpsFromOneAddressAreBoundedAnHour) {
    ServerProc srv;
    srv.env["QVS_TEST_LOG_INTERVAL_MS"] = "3600000";  // every refusal in one interval of the log's budget
    ASSERT_TRUE(start_mailing(srv));
    Node amy(srv, "amy");
    ASSERT_TRUE(up_with_address(srv, amy));
    constexpr int kBound = 20;
    for (int i = 0; i < kBound; i++) ASSERT_STREQ(preauth(srv, 1, kAddress).text, "amy") << i;
    constexpr int kRefused = 12;
    for (int i = 0; i < kRefused; i++) {
        const quorvane_cs_preauth_info refused = preauth(srv, 1, kAddress);
        EXPECT_EQ(refused.status, 7) << i;
        EXPECT_STREQ(refused.text, "") << i;
    }
    ASSERT_EQ(srv.stop(), 0);
    const std::string log = read_file(srv.dir.file("server.log"));
    size_t told = 0;
    for (size_t at = 0; (at = log.find("address look-ups from 127.0.0.1 refused", at)) != std::string::npos; at++) told++;
    EXPECT_EQ(told, 5u);
    EXPECT_NE(log.find("server: 7 more address look-ups refused at their address's bound"), std::string::npos) << log;
}

// Deleting the account through the worker: a wrong password is answered and
// changes nothing; the right one ends the account, the worker's next sign-in
// finds no such account, and the name makes a new account.
TEST(WorkerEmail, AccountDeletion) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(amy.up());
    EXPECT_EQ(quorvane_worker_delete_account(amy.w.get(), ""), -1);
    uint8_t code = 255;
    ASSERT_EQ(quorvane_worker_delete_account(amy.w.get(), "wrong horse"), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_take_account_delete(amy.w.get(), &code) == 1; }, kWaitMs));
    EXPECT_EQ(code, 1);
    ASSERT_EQ(quorvane_worker_delete_account(amy.w.get(), "correct horse"), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_take_account_delete(amy.w.get(), &code) == 1; }, kWaitMs));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_FAILED, kWaitMs));
    EXPECT_STREQ(status_of(amy.w.get()).text, "No account with that username.");
    Node again(srv, "amy");
    ASSERT_TRUE(again.up());
    EXPECT_NE(std::memcmp(again.uid, amy.uid, 16), 0);
}

// A request made just as the connection dies, before the worker has seen
// the close or before it has left the run for it, goes out on the next
// connection and is answered there: it was lost with the dead one, and an
// address set then never showed as pending.
TEST(WorkerEmail, ARequestMadeAsTheConnectionDiesIsAnsweredOnTheNext) {
    ServerProc srv;
    ASSERT_TRUE(start_mailing(srv));
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    // The worker is held at its lock while the server goes, and the request
    // is placed as the public setters place it; its answer, once back.
    auto across_restart = [&](qv_email_kind kind, const std::string &a, const char *b) {
        quorvane_worker *w = amy.w.get();
        pthread_mutex_lock(&w->mu);
        const int stopped = srv.stop();
        place_request(w, kind, a.c_str(), b, worker_now_ms());
        pthread_mutex_unlock(&w->mu);
        EXPECT_EQ(stopped & 0x7f, 0);
        EXPECT_TRUE(srv.start(true));
        return ack_of(amy);
    };
    ASSERT_EQ(across_restart(QV_EMAIL_REQ_SET, kAddress, "correct horse"), 0);
    EXPECT_TRUE(wait_until([&] { return std::string(info_of(amy).pending) == kAddress; }, kWaitMs)) << info_of(amy).pending;
    ASSERT_EQ(across_restart(QV_EMAIL_REQ_VERIFY, last_code(srv, kAddress, "verify"), nullptr), 0);
    EXPECT_TRUE(wait_until([&] { return std::string(info_of(amy).address) == kAddress; }, kWaitMs)) << info_of(amy).address;
}

// A request that waits for a connection that does not come is dropped when
// too old all the same: its password copy may not stay in memory for as long
// as the server is away.
TEST(WorkerEmail, ARequestTooOldIsDroppedWithNoConnection) {
    ServerProc srv;
    ASSERT_TRUE(start_mailing(srv));
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    quorvane_worker *w = amy.w.get();
    EXPECT_EQ(srv.stop() & 0x7f, 0);
    ASSERT_TRUE(wait_code(w, QV_WS_RETRYING, kWaitMs)) << "the worker waits between tries";
    const uint64_t now = worker_now_ms();
    ASSERT_GT(now, 300001u);
    pthread_mutex_lock(&w->mu);
    place_request(w, QV_EMAIL_REQ_SET, kAddress, "correct horse", now - 300001);
    pthread_mutex_unlock(&w->mu);
    EXPECT_EQ(ack_of(amy), 10) << "not sent";
    pthread_mutex_lock(&w->mu);
    EXPECT_EQ(w->email_req.kind, QV_EMAIL_REQ_NONE);
    EXPECT_EQ(w->email_req.b, nullptr) << "the password copy is gone";
    EXPECT_EQ(w->email_out.kind, QV_EMAIL_REQ_NONE);
    pthread_mutex_unlock(&w->mu);
}

namespace {

std::atomic<int> derive_armed{0}, derive_reached{0}, derive_released{0};

// In a password derivation on the worker's thread: holds it there until the
// test lets go, once per arming.
void hold_derivation() {
    if (!derive_armed.exchange(0)) return;
    derive_reached = 1;
    while (!derive_released.load()) std::this_thread::yield();
}

}  // namespace

// Each request that carries the password is held inside the derivation of
// its login value, and a screen's readers must get the worker meanwhile: the
// derivation (a scrypt, up to half a second) once ran with the worker's lock
// held, and the window froze for it. Let go, the request is answered; one
// replaced meanwhile is not sent with the value made for the other.
TEST(WorkerEmail, ScreensReadWhileAPasswordIsDerived) {
    ServerProc srv;
    ASSERT_TRUE(start_mailing(srv));
    Node amy(srv, "amy");
    ASSERT_TRUE(amy.up());
    quorvane_worker *w = amy.w.get();
    uint8_t code = 255;
    auto answer = [&](int (*take)(quorvane_worker *, uint8_t *)) {
        code = 255;
        EXPECT_TRUE(wait_until([&] { return take(w, &code) == 1; }, kWaitMs));
        return code;
    };
    struct Case {
        const char *name;
        std::function<int()> ask;
        int (*take)(quorvane_worker *, uint8_t *);
    };
    const Case cases[] = {
        {"e-mail set", [&] { return quorvane_worker_email_set(w, kAddress, "correct horse"); }, quorvane_worker_take_email_ack},
        {"e-mail removed", [&] { return quorvane_worker_email_remove(w, "correct horse"); }, quorvane_worker_take_email_ack},
        {"password changed", [&] { return quorvane_worker_change_password(w, "correct horse", "a new password"); },
         quorvane_worker_take_password_change},
        {"account deleted", [&] { return quorvane_worker_delete_account(w, "a new password"); }, quorvane_worker_take_account_delete},
    };
    qv_cs_password_auth_probe = hold_derivation;
    // a request replaced while its value is made goes with a value of its own
    derive_reached = 0;
    derive_released = 0;
    derive_armed = 1;
    ASSERT_EQ(quorvane_worker_email_set(w, kAddress, "wrong horse"), 0);
    const bool held = wait_until([] { return derive_reached.load() != 0; }, kWaitMs);
    EXPECT_EQ(quorvane_worker_email_set(w, kAddress, "correct horse"), 0);
    derive_released = 1;
    ASSERT_TRUE(held);
    EXPECT_EQ(answer(quorvane_worker_take_email_ack), 0) << "the replaced request's value went out";
    for (const Case &c : cases) {
        derive_reached = 0;
        derive_released = 0;
        derive_armed = 1;
        ASSERT_EQ(c.ask(), 0) << c.name;
        const bool reached = wait_until([] { return derive_reached.load() != 0; }, kWaitMs);
        std::atomic<bool> read{false};
        std::thread screen([&] {
            quorvane_email_info e{};
            (void)quorvane_worker_email_info(w, &e);
            (void)quorvane_worker_sync_settled(w);
            read = true;
        });
        const bool read_meanwhile = reached && wait_until([&] { return read.load(); }, kWaitMs);
        derive_released = 1;
        screen.join();
        EXPECT_TRUE(reached) << c.name;
        EXPECT_TRUE(read_meanwhile) << c.name << ": the reader waited for the derivation";
        EXPECT_EQ(answer(c.take), 0) << c.name;
    }
    qv_cs_password_auth_probe = nullptr;
    EXPECT_TRUE(wait_code(w, QV_WS_FAILED, kWaitMs)) << "the account is gone";
}
