// One account cannot fill the server's disk: the real server program keeps
// its data on a small tmpfs this test mounts in a mount namespace of its own.
// An account that sends into a conversation of its own is refused at its
// quota of stored bytes, counted in the store across restarts, while others
// send on; at the floor of free room every write is refused with the relay's
// refusal, the server reopens, nothing acknowledged is lost, and once room
// returns everything works again.
#include "relay_support.h"
#include "same_bytes_support.h"

#include <fstream>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace qvrelay;

namespace {

// The server's data folder as a tmpfs of `mib` MiB, in this process's own
// mount namespace (the machine's mounts never see it); "" when mounted, else why not.
std::string mount_small_disk(const std::string &dir, int mib) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (std::string why = make_mounts_private(); !why.empty()) return why;
    if (mkdir(dir.c_str(), 0700) != 0) return std::string("mkdir: ") + strerror(errno);
    const std::string opts = "size=" + std::to_string(mib) + "m,mode=0700";
    if (mount("qvtest", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return std::string("mounting a tmpfs: ") + strerror(errno);
    return "";
}

// The real server on a tmpfs of `mib` MiB with the operator's options, and
// mal, amy and ben registered on it; up() is false when the case cannot go on
// (skipped where the machine mounts no tmpfs).
class ServerQuota : public ::testing::Test {
  protected:
    ServerProc srv;
    Account mal{"mal"}, amy{"amy"}, ben{"ben"};
    bool mounted = false;
    bool up(int mib, std::vector<std::string> args) {
        if (std::string why = mount_small_disk(srv.data, mib); !why.empty()) {
            [&] { GTEST_SKIP() << why; }();  // GTEST_SKIP returns void: here it only marks the case
            return false;
        }
        mounted = true;
        srv.args = std::move(args);
        if (!srv.start()) return ADD_FAILURE() << "the server did not start", false;
        for (Account *a : {&mal, &amy, &ben})
            if (reg(srv, *a, a->first, a->auth) != 0) return ADD_FAILURE() << a->name << " was not registered", false;
        return true;
    }
    void TearDown() override {
        srv.stop();
        if (mounted) umount2(srv.data.c_str(), MNT_DETACH);
    }
    void starve(int mib, int hostile);
};

// A conversation of these members, made by the first (who waits for its 151).
bytes make_conv(Dev &creator, const std::vector<quorvane_member> &members) {
    bytes conv = random_bytes(16);
    EXPECT_TRUE(creator.c.send(24, conv_payload(conv, random_bytes(32), members)));
    bytes info = creator.c.read_type(151);
    EXPECT_EQ(hex(find(info, 17)), hex(conv));
    return conv;
}

// Starts an upload of one sealed chunk (or of `sealed` bytes): the answer's type, 140 taken or 141 refused (with size 0).
int upload_start(Dev &d, uint64_t sealed = 65552) {
    EXPECT_TRUE(d.c.send(9, tlv(24, be64(sealed))));
    for (;;) {
        const bytes f = d.c.read();
        if (f.size() < 8) return 0;
        if (f[3] == 141) {
            EXPECT_EQ(hex(find(f, 24)), hex(be64(0)));
        }
        if (f[3] == 140 || f[3] == 141) return f[3];
    }
}

using store_db = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;

// A connection of the test's own to the store of the server at DIR, with the
// file read once (so that it knows the store keeps a log); null when it fails.
store_db open_store(const std::string &dir) {
    sqlite3 *db = nullptr;
    const bool ok = sqlite3_open_v2((dir + "/quorvane.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_busy_timeout(db, 60000) == SQLITE_OK &&
                    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_close(db);
    return store_db(ok ? db : nullptr, sqlite3_close);
}

// Copies the whole of the store's log into its database file; "" when done, else why not.
std::string copy_store_log(sqlite3 *db) {
    int log = -1, copied = -2;
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, &log, &copied) != SQLITE_OK) return sqlite3_errmsg(db);
    return log == copied ? "" : "the log was not copied whole";
}

// Grows or shrinks the tmpfs at DIR so that exactly FREE bytes (a whole
// number of pages) are free on it; "" when done, else why not. The server's
// store there has its log copied into its file first: what the log holds
// for the file is no room to the server.
std::string set_free_room(const std::string &dir, uint64_t free) {
    const store_db db = open_store(dir);
    if (!db) return "the store did not open";
    if (std::string why = copy_store_log(db.get()); !why.empty()) return why;
    struct statvfs fs{};
    if (statvfs(dir.c_str(), &fs) != 0) return std::string("statvfs: ") + strerror(errno);
    const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    const std::string opts = "size=" + std::to_string(used + free);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, opts.c_str()) != 0) return std::string("remount: ") + strerror(errno);
    if (statvfs(dir.c_str(), &fs) != 0 || static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize != free) return "the free room is not as set";
    return "";
}

std::string server_log(ServerProc &srv) {
    std::ifstream in(srv.dir.file("server.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The attack within a quota of 8 MiB: envelopes of 1,000,000 bytes
// into a conversation holding only their sender, each kept as a history
// copy. Eight fit and the ninth does not (so a body is counted once, not once
// per copy); a smaller one fits what is left to the byte, across a restart.
// Meanwhile an honest pair's texts are all acknowledged and arrive.
TEST_F(ServerQuota, AnAccountIsRefusedAtItsQuotaWhileOthersSendOn) {
    if (!up(48, {"--stored-quota-mib", "8", "--min-free-mib", "4"})) return;
    bytes mal_conv, pair;
    {
        Dev m(srv, mal, mal.first), a(srv, amy, amy.first), b(srv, ben, ben.first);
        for (Dev *d : {&m, &a, &b}) d->sync();
        mal_conv = make_conv(m, {member_of(mal, m.c.user_id, {&mal.first})});
        pair = make_conv(b, {member_of(ben, b.c.user_id, {&ben.first}), member_of(amy, a.c.user_id, {&amy.first})});
        a.c.read_type(151);
        int taken = 0;
        for (int i = 0; i < 9; i++) {
            if (send_env(m, envelope(mal_conv, m.c.user_id, static_cast<uint64_t>(i + 1), 1000000))) taken++;
            EXPECT_NE(send_env(b, envelope(pair, b.c.user_id, static_cast<uint64_t>(i + 1))), 0u) << "ben's text " << i;
        }
        EXPECT_EQ(taken, 8) << "8 MiB holds eight envelopes of 1,000,000 bytes";
        EXPECT_EQ(envelopes_of(a.sync()).size(), 9u) << "amy gets all of ben's texts";
    }
    ASSERT_EQ(srv.stop(), 0);
    ASSERT_TRUE(srv.start(true));
    Dev m(srv, mal, mal.first), b(srv, ben, ben.first);
    const uint64_t left = (8u << 20) - 8 * 1000000;  // 388,608 bytes
    struct { const char *name; size_t len; bool taken; } after_restart[] = {
        {"one byte more than is left", left + 1, false},
        {"all that is left", left, true},
        {"a small envelope once it is full", 100, false},
    };
    uint64_t counter = 10;
    for (auto &t : after_restart) EXPECT_EQ(send_env(m, envelope(mal_conv, m.c.user_id, counter++, t.len)) != 0, t.taken) << t.name;
    EXPECT_NE(send_env(b, envelope(pair, b.c.user_id, 50)), 0u) << "ben after the restart";
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}

// At the floor of free room (16 MiB of a 40 MiB disk) the server refuses
// every envelope instead of failing a commit: the sender's, then anyone's of
// the same size, a new conversation and an upload. It reopens there and still refuses; nothing it acknowledged
// is lost; and once the disk grows, sends are taken again.
TEST_F(ServerQuota, AtTheFloorOfFreeRoomWritesAreRefusedAndNothingIsLost) {
    if (!up(40, {"--stored-quota-mib", "0", "--min-free-mib", "16"})) return;
    std::map<uint64_t, bytes> acked;  // what ben must find: every envelope acknowledged to mal and amy
    bytes mal_conv, pair;
    const size_t small = 20000, tiny = 200;
    {
        Dev m(srv, mal, mal.first), a(srv, amy, amy.first), b(srv, ben, ben.first);
        for (Dev *d : {&m, &a, &b}) d->sync();
        mal_conv = make_conv(m, {member_of(mal, m.c.user_id, {&mal.first}), member_of(ben, b.c.user_id, {&ben.first})});
        pair = make_conv(a, {member_of(amy, a.c.user_id, {&amy.first}), member_of(ben, b.c.user_id, {&ben.first})});
    }
    // mal fills the disk to the floor with envelopes of 1,000,000 bytes, then
    // small ones, then tiny ones, so that less room is left than any other
    // write takes; then amy's, as small, is refused too. Reopened, the server
    // has its log copied in and gone (room comes back): filled again, the
    // same. ben is away: every envelope waits for his device.
    uint64_t counter = 1;
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "first");
        Dev m(srv, mal, mal.first), a(srv, amy, amy.first);
        for (const size_t len : {size_t{1000000}, small, tiny}) {
            int refused_at = -1;
            for (int i = 0; i < 3000 && refused_at < 0; i++) {
                bytes env = envelope(mal_conv, m.c.user_id, counter++, len);
                if (const uint64_t pos = send_env(m, env)) acked[pos] = env;
                else refused_at = i;
            }
            // the smaller ones fill what the larger ones left, which the store's own copy of its log may have taken already
            ASSERT_GE(refused_at, len != 1000000 || reopened ? 0 : 1) << "envelopes of " << len << " bytes were never refused, or refused from the first";
        }
        EXPECT_EQ(send_env(a, envelope(pair, a.c.user_id, counter++, small)), 0u) << "amy's envelope at the floor";
        const bytes fresh = random_bytes(16);
        ASSERT_TRUE(a.c.send(24, conv_payload(fresh, random_bytes(32), {member_of(amy, a.c.user_id, {&amy.first})})));
        const bytes answer = a.c.read();
        EXPECT_EQ(answer.size() > 8 ? answer[3] : 0, 154) << "a new conversation at the floor is named back as none; the server's log:\n"
                                                          << server_log(srv);
        EXPECT_EQ(hex(find(answer, 17)), hex(fresh));
        EXPECT_EQ(upload_start(a), 141) << "an upload at the floor";
        EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
        ASSERT_EQ(srv.stop(), 0);
        ASSERT_TRUE(srv.start(true)) << "the server reopens at the floor";
    }
    EXPECT_GT(acked.size(), 8u);
    ASSERT_EQ(mount(nullptr, srv.data.c_str(), nullptr, MS_REMOUNT, "size=80m"), 0) << strerror(errno);
    {
        Dev m(srv, mal, mal.first), a(srv, amy, amy.first);
        for (Dev *d : {&m, &a}) {
            bytes env = envelope(d == &m ? mal_conv : pair, d->c.user_id, 100, d == &m ? 1000000 : small);
            const uint64_t pos = send_env(*d, env);
            EXPECT_NE(pos, 0u) << "a send once the disk grew";
            if (pos) acked[pos] = env;
        }
        EXPECT_EQ(upload_start(a), 140) << "an upload once the disk grew";
    }
    ASSERT_EQ(srv.stop(), 0);
    ASSERT_TRUE(srv.start(true));
    Dev b(srv, ben, ben.first);
    std::map<uint64_t, bytes> got;
    for (const bytes &f : b.sync())
        if (f[3] == 137) got[get64(find(f, 21).data())] = find(f, 20);
    ASSERT_EQ(got.size(), acked.size()) << "every acknowledged envelope waits for ben";
    for (auto &[pos, env] : acked) EXPECT_TRUE(same_bytes(got[pos], env)) << pos;
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}

// A few KiB above the floor: room for a small envelope, none for the rows of
// a new conversation. The creation was checked against the floor alone and
// taken there, so the write the floor is for went ahead (and its creator,
// not yet synced on that connection, heard nothing back).
TEST_F(ServerQuota, ANewConversationNeedsRoomForItsRowsAboveTheFloor) {
    if (!up(24, {"--stored-quota-mib", "0", "--min-free-mib", "16"})) return;
    const uint64_t floor = 16u << 20;
    Dev a(srv, amy, amy.first);
    a.sync();
    const bytes own = make_conv(a, {member_of(amy, a.c.user_id, {&amy.first})});
    // Below the floor first, until the server has read it so (a reading
    // serves a while): one that found no room is read again at the next write.
    ASSERT_EQ(set_free_room(srv.data, floor - 4096), "");
    uint64_t counter = 1;
    ASSERT_TRUE(wait_until([&] { return send_env(a, envelope(own, a.c.user_id, counter++, 2000)) == 0; }, kWaitMs))
        << "envelopes below the floor were taken";
    ASSERT_EQ(set_free_room(srv.data, floor + 8192), "");
    const bytes fresh = random_bytes(16);
    ASSERT_TRUE(a.c.send(24, conv_payload(fresh, random_bytes(32), {member_of(amy, a.c.user_id, {&amy.first})})));
    const bytes answer = a.c.read();
    EXPECT_EQ(answer.size() > 8 ? answer[3] : 0, 154) << "a new conversation 8 KiB above the floor is named back as none";
    EXPECT_EQ(hex(find(answer, 17)), hex(fresh));
    EXPECT_NE(send_env(a, envelope(own, a.c.user_id, counter++, 2000)), 0u) << "an envelope of 2,000 bytes 8 KiB above the floor";
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}

// The attack at the default quota (256 MiB) and floor (128 MiB):
// each hostile account, alone in a conversation of its own, writes
// envelopes of 1,000,000 bytes (each kept as a history copy) until the
// server refuses it; then an honest pair's ten texts must all be taken and
// arrive. One account's quota was larger than the room above the floor, so
// one account on 320 MiB, or two on 512 MiB, took that room down to the
// floor and every honest text after it was refused. Now each keeps at most
// the room left above the floor, and its blobs count in that share too. The
// hostile accounts take turns, as they would at once; the allowance of
// bytes written is raised so that the hundreds of MiB take seconds.
void ServerQuota::starve(int mib, int hostile) {
    srv.env["QVS_TEST_WRITTEN_PER_S"] = std::to_string(256u << 20);
    if (!up(mib, {})) return;
    std::vector<std::unique_ptr<Account>> extra;
    std::vector<Account *> attackers{&mal};
    for (int i = 1; i < hostile; i++) {
        extra.push_back(std::make_unique<Account>("mal" + std::to_string(i)));
        ASSERT_EQ(reg(srv, *extra.back(), extra.back()->first, extra.back()->auth), 0);
        attackers.push_back(extra.back().get());
    }
    struct statvfs fs{};
    ASSERT_EQ(statvfs(srv.data.c_str(), &fs), 0);
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize - (128u << 20);
    std::vector<std::unique_ptr<Dev>> devs;
    std::vector<bytes> convs;
    for (Account *a : attackers) {
        devs.push_back(std::make_unique<Dev>(srv, *a, a->first));
        devs.back()->sync();
        convs.push_back(make_conv(*devs.back(), {member_of(*a, devs.back()->c.user_id, {&a->first})}));
    }
    std::vector<uint64_t> stored(attackers.size());
    std::vector<bool> refused(attackers.size());
    uint64_t counter = 1;
    for (int round = 0; round < 1000 && std::count(refused.begin(), refused.end(), false); round++)
        for (size_t i = 0; i < attackers.size(); i++) {
            if (refused[i]) continue;
            Dev &d = *devs[i];
            if (send_env(d, envelope(convs[i], d.c.user_id, counter++, 1000000))) stored[i] += 1000000;
            else refused[i] = true;
        }
    for (size_t i = 0; i < attackers.size(); i++) {
        EXPECT_TRUE(refused[i]) << attackers[i]->name << " was never refused";
        // k accounts may each keep 1/(k+1) of the room: one refused at
        // less than half of that would starve honest heavy users instead
        EXPECT_GE(stored[i], room / (2 * (attackers.size() + 1))) << attackers[i]->name << " of " << room << " bytes of room";
        EXPECT_EQ(upload_start(*devs[i], 2000000), 141) << attackers[i]->name << "'s upload, larger than its last envelope: its blobs count in the same share";
    }
    Dev a(srv, amy, amy.first), b(srv, ben, ben.first);
    for (Dev *d : {&a, &b}) d->sync();
    const bytes pair = make_conv(b, {member_of(ben, b.c.user_id, {&ben.first}), member_of(amy, a.c.user_id, {&amy.first})});
    a.c.read_type(151);
    int taken = 0;
    for (int i = 0; i < 10; i++) taken += send_env(b, envelope(pair, b.c.user_id, counter++, 400)) != 0;
    EXPECT_EQ(taken, 10) << "ben's texts after the attack";
    EXPECT_EQ(envelopes_of(a.sync()).size(), static_cast<size_t>(taken)) << "amy gets every text taken";
    EXPECT_EQ(upload_start(a, 2000000), 140) << "amy's upload as large";
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}

TEST_F(ServerQuota, OneAccountLeavesTheRestRoomOnASmallDisk) { starve(320, 1); }
TEST_F(ServerQuota, TwoAccountsLeaveTheRestRoomOnAMidsizeDisk) { starve(512, 2); }

// The store's log is copied into its database file late: here a reader of
// the file holds it back while mal fills his share, as a checkpoint that
// falls behind would. What the log holds for the file is room taken already:
// counted as free, mal kept half of the room and the copy then took the
// rest, down to the floor; with the checkpoint's progress the room swung, and
// an upload twice an envelope's size could be taken a moment after the
// envelope was refused for the share. Once it is
// copied, the room left above the floor is no less than what he keeps, less
// what a reading of the room may overshoot (half of it, generously).
TEST_F(ServerQuota, WhatTheLogHoldsForTheDatabaseFileIsNoRoom) {
    srv.env["QVS_TEST_WRITTEN_PER_S"] = std::to_string(256u << 20);
    if (!up(320, {})) return;
    const uint64_t floor = 128u << 20;
    const store_db db = open_store(srv.data);
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    Dev m(srv, mal, mal.first);
    m.sync();
    const bytes own = make_conv(m, {member_of(mal, m.c.user_id, {&mal.first})});
    uint64_t stored = 0, counter = 1;
    while (stored < (320u << 20) && send_env(m, envelope(own, m.c.user_id, counter++, 1000000))) stored += 1000000;
    ASSERT_LT(stored, 320u << 20) << "mal was never refused";
    EXPECT_EQ(upload_start(m, 2000000), 141) << "mal's upload past his share";
    ASSERT_EQ(sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(copy_store_log(db.get()), "");
    struct statvfs fs{};
    ASSERT_EQ(statvfs(srv.data.c_str(), &fs), 0);
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    EXPECT_GE(free, floor + stored / 2) << "mal keeps " << stored << " bytes; " << free << " are free once the log is copied";
    Dev a(srv, amy, amy.first), b(srv, ben, ben.first);
    for (Dev *d : {&a, &b}) d->sync();
    const bytes pair = make_conv(b, {member_of(ben, b.c.user_id, {&ben.first}), member_of(amy, a.c.user_id, {&amy.first})});
    a.c.read_type(151);
    for (int i = 0; i < 10; i++) EXPECT_NE(send_env(b, envelope(pair, b.c.user_id, counter++, 400)), 0u) << "ben's text " << i;
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}

// Conversations of one's own are kept too: mal makes conversations holding
// only himself, each a request of a few hundred bytes, as fast as the server
// answers. Counted against the floor alone, about 8,000 of them took this
// disk's 8 MiB above the floor in seconds, and then ben could not even start
// a conversation with amy, nor send her anything. Now his places in
// conversations count in his share: he is refused while the pair goes on.
TEST_F(ServerQuota, ConversationsOfOnesOwnCountInTheShare) {
    srv.env["QVS_TEST_WRITTEN_PER_S"] = std::to_string(256u << 20);
    if (!up(24, {"--min-free-mib", "16"})) return;
    Dev m(srv, mal, mal.first);
    m.sync();
    int made = 0;
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; i++) {
        const bytes fresh = random_bytes(16);
        ASSERT_TRUE(m.c.send(24, conv_payload(fresh, random_bytes(32), {member_of(mal, m.c.user_id, {&mal.first})})));
        const bytes answer = m.c.read();
        ASSERT_GT(answer.size(), 8u);
        refused = answer[3] == 154;
        made += !refused;
    }
    ASSERT_TRUE(refused) << "mal made " << made << " conversations and was never refused";
    EXPECT_GT(made, 500) << "mal refused long before his share";
    Dev a(srv, amy, amy.first), b(srv, ben, ben.first);
    for (Dev *d : {&a, &b}) d->sync();
    const bytes pair = make_conv(b, {member_of(ben, b.c.user_id, {&ben.first}), member_of(amy, a.c.user_id, {&amy.first})});
    a.c.read_type(151);
    uint64_t counter = 1;
    int taken = 0;
    for (int i = 0; i < 10; i++) taken += send_env(b, envelope(pair, b.c.user_id, counter++, 400)) != 0;
    EXPECT_EQ(taken, 10) << "ben's texts after mal's conversations";
    EXPECT_EQ(envelopes_of(a.sync()).size(), static_cast<size_t>(taken)) << "amy gets every text taken";
    EXPECT_EQ(server_log(srv).find("a commit failed"), std::string::npos);
}
