// Who shares a conversation with whom (what a signing-in device is told of)
// and whose presence is public, as the store answers them while members come
// and go: the answers are kept in memory between changes, so each step asks
// first (filling what is kept), then changes the members, then checks every
// user's answer against the conversations as they now stand, in the same turn
// and after its commit, and after the store was closed and opened again.
#include "engine_support.h"
#include "server_backup.h"
#include "server_store.h"
#include "server_store_sql.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

using namespace qvtest;

namespace {

using id = std::array<uint8_t, 16>;
using bytes = std::vector<uint8_t>;

constexpr int kUsers = 6;

struct Store {
    TempDir tmp;
    qvs_store *st = nullptr;
    std::vector<id> users;
    std::map<id, std::set<id>> convs;  // what the test made: each conversation's members
    Store() { open(); }
    ~Store() { qvs_store_close(st); }
    void open() {
        st = qvs_store_open(tmp.file("db").c_str());
        ASSERT_NE(st, nullptr);
    }
    void reopen() {
        qvs_store_close(st);
        open();
    }
    void add_users() {
        for (int i = 0; i < kUsers; i++) {
            qvs_account a{};
            a.name = "user" + std::to_string(i);
            a.user_id[0] = static_cast<uint8_t>(0xa0 + i);
            a.user_id[15] = static_cast<uint8_t>(i);
            qvs_device d{};
            d.ed25519_pub[0] = static_cast<uint8_t>(i + 1);
            ASSERT_EQ(qvs_account_create(st, &a, &d), 0);
            id u;
            std::memcpy(u.data(), a.user_id, 16);
            users.push_back(u);
        }
        ASSERT_EQ(qvs_store_commit(st), 0);
    }
    static std::vector<qvs_conv_member> members(const std::set<id> &who) {
        std::vector<qvs_conv_member> ms;
        for (const id &u : who) {
            qvs_conv_member m{};
            std::memcpy(m.user_id, u.data(), 16);
            ms.push_back(m);
        }
        if (!ms.empty()) ms[0].role = 1;
        return ms;
    }
    id conv(int n) const {
        id c{};
        c[0] = 0xc0;
        c[15] = static_cast<uint8_t>(n);
        return c;
    }
    std::set<id> who(std::initializer_list<int> idx) const {
        std::set<id> s;
        for (int i : idx) s.insert(users[static_cast<size_t>(i)]);
        return s;
    }
    void create(int n, std::initializer_list<int> idx) {
        ASSERT_EQ(qvs_conv_create(st, conv(n).data(), members(who(idx)), {}), 0);
        convs[conv(n)] = who(idx);
    }
    void rekey(int n, std::initializer_list<int> idx) {
        ASSERT_EQ(qvs_conv_rekey(st, conv(n).data(), members(who(idx)), {}), 0);
        convs[conv(n)] = who(idx);
    }
    void remove(int n) {
        ASSERT_EQ(qvs_conv_delete(st, conv(n).data()), 0);
        convs.erase(conv(n));
    }
    void delete_account(int i) {
        std::vector<id> gone;
        ASSERT_EQ(qvs_account_delete(st, users[static_cast<size_t>(i)].data(), {}, &gone), 0);
        for (auto it = convs.begin(); it != convs.end();) {
            it->second.erase(users[static_cast<size_t>(i)]);
            it = it->second.empty() ? convs.erase(it) : std::next(it);
        }
    }
    // What the store answers for user i.
    std::set<id> peers(int i) {
        std::vector<bytes> got;
        EXPECT_EQ(qvs_user_peers(st, users[static_cast<size_t>(i)].data(), &got), 0);
        std::set<id> s;
        for (const bytes &p : got) {
            EXPECT_EQ(p.size(), 16u);
            id u{};
            std::memcpy(u.data(), p.data(), std::min<size_t>(16, p.size()));
            EXPECT_TRUE(s.insert(u).second) << "a peer listed twice";
        }
        return s;
    }
    // The peers the conversations made so far give user i.
    std::set<id> expected(int i) const {
        std::set<id> s;
        const id &me = users[static_cast<size_t>(i)];
        for (const auto &[c, ms] : convs)
            if (ms.count(me))
                for (const id &m : ms)
                    if (m != me) s.insert(m);
        return s;
    }
    // The users, a committed conversation of the first two, and every
    // user's peers asked for, so that the answers are kept.
    void users_and_one_pair() {
        add_users();
        create(1, {0, 1});
        ASSERT_EQ(qvs_store_commit(st), 0);
        ask_all();
    }
    void ask_all() {
        for (int i = 0; i < kUsers; i++) (void)peers(i);
    }
    void check_all(const char *when) {
        for (int i = 0; i < kUsers; i++) EXPECT_EQ(peers(i), expected(i)) << "user" << i << ", " << when;
    }
};

}  // namespace

// Each step changes who is in which conversation after every user's peers
// were asked for (so the answers are kept), then checks them all. A kept
// answer not told of the change shows here as a peer too many or too few.
TEST(ServerPeers, EveryChangeOfMembersReachesEveryAffectedUsersPeers) {
    Store s;
    s.add_users();
    struct Step {
        const char *name;
        void (*change)(Store &);
    } steps[] = {
        {"a conversation of two made", [](Store &t) { t.create(1, {0, 1}); }},
        {"a second conversation with one of them made", [](Store &t) { t.create(2, {1, 2}); }},
        {"a member added to a conversation", [](Store &t) { t.rekey(2, {1, 2, 3}); }},
        {"a conversation made with users already peers", [](Store &t) { t.create(3, {0, 1, 3}); }},
        {"a member left out by a rekey, still a peer elsewhere", [](Store &t) { t.rekey(3, {0, 3}); }},
        {"a member left out by a rekey, a peer nowhere else", [](Store &t) { t.rekey(2, {1, 3}); }},
        {"members left out and added in one rekey", [](Store &t) { t.rekey(1, {0, 4, 5}); }},
        {"a conversation deleted", [](Store &t) { t.remove(3); }},
        {"an account deleted", [](Store &t) { t.delete_account(4); }},
        {"two conversations made in one turn", [](Store &t) {
             t.create(4, {2, 5});
             t.create(5, {0, 2, 3});
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        s.ask_all();
        step.change(s);
        s.check_all("in the turn");
        ASSERT_EQ(qvs_store_commit(s.st), 0);
        s.check_all("after the commit");
    }
    s.reopen();
    s.check_all("after the store opened again");
}

// A conversation whose making fails half-way (a member with no account) is
// taken back whole: the users asked for in between keep the peers they had.
TEST(ServerPeers, AConversationTakenBackLeavesNoPeers) {
    Store s;
    ASSERT_NO_FATAL_FAILURE(s.users_and_one_pair());
    std::set<id> with_stranger = s.who({0, 2});
    id stranger{};
    stranger[0] = 0xee;
    with_stranger.insert(stranger);
    EXPECT_NE(qvs_conv_create(s.st, s.conv(9).data(), Store::members(with_stranger), {}), 0);
    s.check_all("after the failed making");
    ASSERT_EQ(qvs_store_commit(s.st), 0);
    s.check_all("after the commit");
}

// SQLite takes a turn back by itself on an I/O error or a full disk, with no
// call of the store's own: the peers and presence switch the turn's changes
// taught the kept answers go with it, at the next look-up already.
TEST(ServerPeers, ATurnSQLiteTookBackLeavesNoPeersNorSwitch) {
    Store s;
    ASSERT_NO_FATAL_FAILURE(s.users_and_one_pair());
    (void)qvs_presence_get(s.st, s.users[2].data());
    s.create(2, {0, 2});  // in a turn that will not be kept
    ASSERT_EQ(qvs_presence_set(s.st, s.users[2].data(), 1), 0);
    EXPECT_EQ(s.peers(2), s.who({0}));
    EXPECT_EQ(qvs_presence_get(s.st, s.users[2].data()), 1);
    // as SQLite does after an I/O error in the middle of a turn
    ASSERT_EQ(sqlite3_exec(s.st->db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    s.convs.erase(s.conv(2));
    s.check_all("after the turn was taken back");
    EXPECT_EQ(qvs_presence_get(s.st, s.users[2].data()), 0) << "the switch the lost turn set";
}

// The presence switch as kept: each change is read back at once, in the turn
// and after it, and an account deleted reads as not public.
TEST(ServerPeers, PresenceSwitchReadsBackEachChange) {
    Store s;
    s.add_users();
    const uint8_t *amy = s.users[0].data(), *ben = s.users[1].data();
    struct { int on; bool commit; } flips[] = {{1, false}, {0, true}, {1, true}, {1, false}, {0, false}};
    EXPECT_EQ(qvs_presence_get(s.st, amy), 0) << "public before it was switched on";
    for (const auto &f : flips) {
        SCOPED_TRACE(f.on);
        (void)qvs_presence_get(s.st, amy);  // asked first, so the answer is kept when the switch moves
        ASSERT_EQ(qvs_presence_set(s.st, amy, f.on), 0);
        EXPECT_EQ(qvs_presence_get(s.st, amy), f.on);
        EXPECT_EQ(qvs_presence_get(s.st, ben), 0) << "another account's switch moved";
        if (f.commit) {
            ASSERT_EQ(qvs_store_commit(s.st), 0);
        }
        EXPECT_EQ(qvs_presence_get(s.st, amy), f.on);
    }
    ASSERT_EQ(qvs_presence_set(s.st, ben, 1), 0);
    EXPECT_EQ(qvs_presence_get(s.st, ben), 1);
    std::vector<id> gone;
    ASSERT_EQ(qvs_account_delete(s.st, ben, {}, &gone), 0);
    EXPECT_EQ(qvs_presence_get(s.st, ben), 0) << "a deleted account still public";
    ASSERT_EQ(qvs_store_commit(s.st), 0);
    s.reopen();
    EXPECT_EQ(qvs_presence_get(s.st, amy), 0);
}
