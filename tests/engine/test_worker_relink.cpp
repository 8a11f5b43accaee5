// Linking this device again, against the real server program on loopback:
// the device it was is revoked on the server even when the process dies
// after the new keys replaced the old ones on disk and before the server
// answered, and a kept revocation that cannot be right is dropped.
#include "client_store.h"
#include "e2e_support.h"
#include "worker_support.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

constexpr const char *kOldPassword = "old secret";

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) (s += d[p[i] >> 4]) += d[p[i] & 15];
    return s;
}

bool present(const std::string &path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

std::string revoke_file(const Cfg &c) { return c.keystore + ".revoke"; }

// The device a key store's ".pub" names, as hex of its X25519 key.
std::string pub_device(const Cfg &c) {
    uint8_t x[32], ed[32];
    return quorvane_client_store_read_pub(c.keystore.c_str(), x, ed) == 0 ? hex(x, 32) : "";
}

// The devices the server lists for `user`, as another account sees them.
std::vector<std::string> listed(Device &observer, const std::string &user) {
    const quorvane_prekey_reply r = observer.prekeys_of(user);
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min<uint64_t>(r.device_count, QV_PREKEY_DEVICES); i++) out.push_back(hex(r.devices[i].dev_x, 32));
    return out;
}

bool lists(const std::vector<std::string> &devices, const std::string &x) {
    return std::find(devices.begin(), devices.end(), x) != devices.end();
}

// Registers `c`'s account and leaves its key file sealed under another
// password, as a password change made on another device does; the device it
// registered, as hex of its X25519 key.
std::string registered_then_password_changed(Cfg &c) {
    c.c.register_ = 1;
    {
        WorkerPtr w = c.start();
        EXPECT_TRUE(w && wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
    }
    c.c.register_ = 0;
    quorvane_device_keys k{};
    EXPECT_EQ(quorvane_client_store_open(c.keystore.c_str(), c.password.c_str(), &k), 0);
    EXPECT_EQ(quorvane_client_store_reseal(c.keystore.c_str(), kOldPassword, &k), 0);
    const std::string x = hex(k.device_x25519_pub, 32);
    quorvane_device_keys_cleanse(&k);
    return x;
}

void relink(quorvane_worker *w) {
    if (w && wait_code(w, QV_WS_KEYFILE_DECISION, kWaitMs)) (void)quorvane_worker_keyfile_relink(w);
}

}  // namespace

// Linked again in one run, or killed once the new keys and their ".pub" are
// written and before the revocation is answered, then started again: either
// way the old device leaves the server's list, the new one stays, and no
// revocation is left kept beside the key store.
TEST(WorkerRelink, TheOldDeviceIsRevokedEvenAfterAKill) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device observer(srv, "orla", 41);
    ASSERT_TRUE(observer.enroll() && observer.online());
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed in between" : "one run");
        const std::string user = killed ? "kade" : "kira";
        TempDir d;
        Cfg c(d, srv.port, user, srv.pin_path());
        const std::string old_x = registered_then_password_changed(c);
        ASSERT_FALSE(old_x.empty());
        ASSERT_EQ(pub_device(c), old_x);
        ASSERT_TRUE(lists(listed(observer, user), old_x));

        if (killed) {
            ASSERT_TRUE(kill_child_when(
                [&] {
                    qv_worker_pub_written_probe = [] {
                        for (;;) pause();  // the process dies here
                    };
                    relink(quorvane_worker_start(c.get()));
                },
                [&] {
                    const std::string now = pub_device(c);
                    return !now.empty() && now != old_x;
                }));
            // the window: the server still has the old device, and only the kept file knows it
            EXPECT_TRUE(lists(listed(observer, user), old_x));
            struct stat st{};
            ASSERT_EQ(lstat(revoke_file(c).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_size, 64);
        }
        WorkerPtr w = c.start();
        ASSERT_TRUE(w);
        if (!killed) relink(w.get());
        ASSERT_TRUE(wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
        const std::string new_x = pub_device(c);
        ASSERT_NE(new_x, old_x);
        std::vector<std::string> now;
        EXPECT_TRUE(wait_until(
            [&] {
                now = listed(observer, user);
                return !lists(now, old_x);
            },
            kWaitMs))
            << "the old device is still listed";
        EXPECT_TRUE(lists(now, new_x));
        EXPECT_TRUE(wait_until([&] { return !present(revoke_file(c)); }, kWaitMs));
        EXPECT_EQ(status_of(w.get()).code, QV_WS_CONNECTED);
    }
}

// The server failing the revocation of the device this one replaced (its
// store): the answer is no answer about the device, so the revocation stays
// kept beside the key store and the next run asks again, which revokes it.
// The server answered such a failure "no such device", and the worker
// dropped the revocation for good while the old device stayed listed.
TEST(WorkerRelink, ARevocationTheServerFailedIsAskedAgain) {
    ServerProc srv;
    srv.env["QVS_TEST_STORE_FAULTS"] = srv.dir.file("faults");
    ASSERT_TRUE(srv.start());
    Device observer(srv, "opal", 43);
    ASSERT_TRUE(observer.enroll() && observer.online());
    TempDir d;
    Cfg c(d, srv.port, "rhea", srv.pin_path());
    const std::string old_x = registered_then_password_changed(c);
    ASSERT_FALSE(old_x.empty());
    arm_store_faults(srv, "device_revoke 0 1\n");
    {
        WorkerPtr w = c.start();
        ASSERT_TRUE(w);
        relink(w.get());
        ASSERT_TRUE(wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
        uint8_t code = 255;
        ASSERT_TRUE(wait_until([&] { return quorvane_worker_take_revoke(w.get(), &code) == 1; }, kWaitMs));
        EXPECT_EQ(code, 6) << "the server failed";
        EXPECT_TRUE(present(revoke_file(c))) << "the revocation is kept for the next run";
        EXPECT_TRUE(lists(listed(observer, "rhea"), old_x));
    }
    WorkerPtr w = c.start();
    ASSERT_TRUE(w && wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
    EXPECT_TRUE(wait_until([&] { return !lists(listed(observer, "rhea"), old_x); }, kWaitMs)) << "the old device is still listed";
    EXPECT_TRUE(wait_until([&] { return !present(revoke_file(c)); }, kWaitMs));
    EXPECT_TRUE(lists(listed(observer, "rhea"), pub_device(c)));
}

// A revocation kept beside the key store that is cut short, that names this
// very device, or that names a device the server no longer has: dropped
// without touching this device, which stays signed in and listed.
TEST(WorkerRelink, AKeptRevocationThatCannotStandIsDropped) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device observer(srv, "omar", 42);
    ASSERT_TRUE(observer.enroll() && observer.online());
    enum Kind { SHORT, THIS_DEVICE, GONE };
    const struct {
        const char *name;
        Kind kind;
    } rows[] = {{"cut short", SHORT}, {"this device", THIS_DEVICE}, {"a device already gone", GONE}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user = std::string("revk") + std::to_string(static_cast<int>(row.kind));
        TempDir d;
        Cfg c(d, srv.port, user, srv.pin_path());
        c.c.register_ = 1;
        {
            WorkerPtr w = c.start();
            ASSERT_TRUE(w && wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
        }
        c.c.register_ = 0;
        const std::string own_x = pub_device(c);
        std::vector<uint8_t> kept = file_bytes(c.keystore + ".pub");
        ASSERT_EQ(kept.size(), 64u);
        if (row.kind == SHORT) kept.resize(40);
        if (row.kind == GONE) {
            Keys other;
            std::copy(other.k.device_x25519_pub, other.k.device_x25519_pub + 32, kept.begin());
            std::copy(other.k.device_ed25519_pub, other.k.device_ed25519_pub + 32, kept.begin() + 32);
        }
        put_file(revoke_file(c), kept);

        WorkerPtr w = c.start();
        ASSERT_TRUE(w && wait_code(w.get(), QV_WS_CONNECTED, kWaitMs));
        EXPECT_TRUE(wait_until([&] { return !present(revoke_file(c)); }, kWaitMs));
        EXPECT_TRUE(lists(listed(observer, user), own_x));
        EXPECT_EQ(status_of(w.get()).code, QV_WS_CONNECTED);
    }
}
