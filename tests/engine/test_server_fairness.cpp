// What one user can do to another through the real server program over TLS
// on loopback: pile conversations on it, fill what waits for its devices,
// keep copies of a conversation it was taken out of, register accounts by
// the dozen, or make the server hold more than its share (rekeys to devices
// that never read, bursts of requests and notices in one write). Each case
// checks that the honest user still got through, not only that the hostile
// one was stopped.
#include "fairness_support.h"
#include "server_loop.h"

#include <csignal>
#include <set>

using namespace qvfair;

namespace {

size_t count_tag(const bytes &frame, uint8_t tag) {
    size_t n = 0;
    for (auto &r : records(frame)) n += r.tag == tag;
    return n;
}

// A conversation of two created over the network by `by`, which has synced;
// its information reaches both.
bytes create_pair(Dev &by, const User &a, Dev &other, const User &b) {
    const bytes conv = random_bytes(16);
    EXPECT_TRUE(by.c.send(24, conv_payload(conv, random_bytes(32), {member_of(a.acct, by.c.user_id, a.all()),
                                                                   member_of(b.acct, other.c.user_id, b.all())})));
    EXPECT_EQ(hex(find(by.c.read_type(151), 17)), hex(conv));
    return conv;
}

}  // namespace

// Someone else has put the victim into many conversations whose information
// is large (members with five devices each): the victim's sync still comes
// whole, in steps its send queue takes, and a conversation a friend starts
// afterwards brings its message live.
TEST(ServerFairness, SyncOfAnySizeReachesTheVictim) {
    // Under the sanitizers a quarter as many conversations: some 1.8 MiB of
    // information in either case, still sent in a score of steps or more,
    // each ended by its work and by the account's share of the turn, which is
    // all the shadow checks need; the plain build keeps the sizes that show
    // the sync holds at scale.
    struct Case {
        const char *name;
        size_t convs, others;  // conversations, and the members beside the victim (five devices each)
    } cases[] = {
        {"groups of 64 members", qvtest::kSanitized ? 40u : 100u, 63},
        {"conversations of three", qvtest::kSanitized ? 1000u : 4000u, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ServerProc srv;
        User vic("vic");
        std::vector<std::unique_ptr<User>> others;
        {
            Seeder seed(srv);
            seed.account(vic);
            std::vector<const User *> members{&vic};
            for (size_t i = 0; i < k.others; i++) {
                others.push_back(std::make_unique<User>(std::string("o") + std::to_string(i), QVS_MAX_DEVICES));
                seed.account(*others.back());
                members.insert(members.begin(), others.back().get());
            }
            for (size_t i = 0; i < k.convs; i++) seed.conv(members);
        }
        ASSERT_TRUE(srv.start());
        Dev v(srv, vic.acct, vic.acct.first);
        const auto got = v.sync();
        const auto infos = of_type(got, 151);
        ASSERT_EQ(infos.size(), k.convs) << "the sync did not come whole";
        for (const bytes &f : infos) ASSERT_EQ(count_tag(f, 19), k.others + 1);

        User fred("fred");
        ASSERT_EQ(enroll(srv, fred), 0);
        Dev f(srv, fred.acct, fred.acct.first);
        f.sync();
        const bytes conv = create_pair(f, fred, v, vic);
        EXPECT_EQ(hex(find(v.c.read_type(151), 17)), hex(conv));
        const bytes env = envelope(conv, f.c.user_id, 1);
        ASSERT_NE(send_env(f, env), 0u);
        EXPECT_EQ(hex(find(v.c.read_type(137), 20)), hex(env)) << "the friend's message did not arrive";
    }
}

namespace {

// The share of one sender the flood cases fill. The server commits each
// envelope on its own (two syncs to disk with its history copy), and 10,000
// of them took over a minute a case under the sanitizers, most of it the
// server's store and allocator: there the test build's cap is lowered to
// 2,000, still twice the reserve a sender keeps past a device's totals, so
// the same rule is what stops the flood. The plain build fills the product's
// own cap.
constexpr uint64_t kSenderCap = qvtest::kSanitized ? 2000 : QVS_ENV_PER_SENDER_MAX;
static_assert(kSenderCap > QVS_ENV_SENDER_RESERVE && kSenderCap <= QVS_ENV_PER_SENDER_MAX);

Knobs sender_cap() { return qvtest::kSanitized ? Knobs{{"QVS_TEST_ENV_PER_SENDER", std::to_string(kSenderCap)}} : Knobs{}; }

// Sends `n` envelopes in one burst and reads their acknowledgements; how many carried a position.
size_t flood(Dev &d, const bytes &conv, uint64_t first_counter, size_t n) {
    bytes burst;
    for (size_t i = 0; i < n; i++) {
        const bytes f = frame_of(7, tlv(20, envelope(conv, d.c.user_id, first_counter + i)));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    EXPECT_EQ(SSL_write(d.c.ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
    size_t stored = 0;
    for (size_t i = 0; i < n; i++) {
        const bytes a = d.c.read_type(136);
        if (a.size() < 8) {
            ADD_FAILURE() << "acknowledgement " << i << " did not come";
            break;
        }
        stored += find(a, 21).size() == 8;
    }
    return stored;
}

}  // namespace

// One user floods a device that never moves its cursor (envelopes that never
// open hold it): it fills its own share of that device, in every
// conversation it has with it, and no more; a friend's text still reaches the
// victim, and the flooder's envelopes to others are still taken.
TEST(ServerFairness, OneSenderCannotFillAnothersShare) {
    ServerProc srv(sender_cap());
    ASSERT_TRUE(srv.start());
    User vic("vic"), mal("mal"), fred("fred");
    for (User *u : {&vic, &mal, &fred}) ASSERT_EQ(enroll(srv, *u), 0) << u->acct.name;
    Dev m(srv, mal.acct, mal.acct.first), f(srv, fred.acct, fred.acct.first);
    auto v = std::make_unique<Dev>(srv, vic.acct, vic.acct.first);
    for (Dev *d : {&m, &f, v.get()}) d->sync();
    const bytes poison = create_pair(m, mal, *v, vic), again = create_pair(m, mal, *v, vic), friendly = create_pair(f, fred, *v, vic);
    const bytes to_fred = create_pair(m, mal, f, fred);
    v->c.close_now();  // offline: what comes for it waits

    EXPECT_EQ(flood(m, poison, 1, kSenderCap), kSenderCap);
    // The friend signs in anew: its first connection stayed silent through
    // the flood, which on a loaded machine outlasts the server's idle limit.
    Dev f_now(srv, fred.acct, fred.acct.first);
    struct { const char *name; Dev *from; bytes conv; bool taken; } after[] = {
        {"one more from the flooder", &m, poison, false},
        {"from the flooder in another conversation with the victim", &m, again, false},
        {"the friend's text", &f_now, friendly, true},
        {"the flooder to someone else", &m, to_fred, true},
    };
    for (auto &a : after) EXPECT_EQ(send_env(*a.from, envelope(a.conv, a.from->c.user_id, 1u << 20)) != 0, a.taken) << a.name;

    Dev back(srv, vic.acct, vic.acct.first);
    const auto got = back.sync();  // no cursors: the flood is still held
    std::map<std::string, size_t> copies;  // a sync sends each conversation's information, then its copies
    bytes conv;
    for (const bytes &fr : got) {
        if (fr[3] == 151) conv = find(fr, 17);
        if (fr[3] == 137) copies[hex(conv)]++;
    }
    EXPECT_EQ(copies[hex(poison)], kSenderCap);
    EXPECT_EQ(copies[hex(again)], 0u);
    EXPECT_EQ(copies[hex(friendly)], 1u) << "the friend's text did not reach the victim";
}

// A member taken out of a conversation keeps nothing of it waiting: the
// copies a flooder left for it there go in the removal, so the flooder's
// share is free again and its direct message reaches the member.
TEST(ServerFairness, RemovalDeletesTheCopiesThatWaitedInTheConversation) {
    ServerProc srv(sender_cap());
    ASSERT_TRUE(srv.start());
    User amy("amy"), mal("mal"), vic("vic");
    for (User *u : {&amy, &mal, &vic}) ASSERT_EQ(enroll(srv, *u), 0) << u->acct.name;
    auto a = std::make_unique<Dev>(srv, amy.acct, amy.acct.first);
    auto v = std::make_unique<Dev>(srv, vic.acct, vic.acct.first);
    Dev m(srv, mal.acct, mal.acct.first);
    for (Dev *d : {a.get(), v.get(), &m}) d->sync();
    const bytes group = random_bytes(16);
    const quorvane_member am = member_of(amy.acct, a->c.user_id, amy.all()), mm = member_of(mal.acct, m.c.user_id, mal.all()),
                          vm = member_of(vic.acct, v->c.user_id, vic.all());
    ASSERT_TRUE(a->c.send(24, conv_payload(group, random_bytes(32), {am, mm, vm})));
    for (Dev *d : {a.get(), v.get(), &m}) ASSERT_EQ(hex(find(d->c.read_type(151), 17)), hex(group));
    a->c.close_now();
    v->c.close_now();

    ASSERT_EQ(flood(m, group, 1, kSenderCap), kSenderCap);
    ASSERT_EQ(send_env(m, envelope(group, m.c.user_id, 1u << 20)), 0u) << "the flooder's share is not full";
    Dev admin(srv, amy.acct, amy.acct.first);
    ASSERT_TRUE(admin.c.send(17, conv_payload(group, random_bytes(32), {am, mm})));
    ASSERT_EQ(hex(find(m.c.read_type(151), 17)), hex(group));

    const bytes dm = random_bytes(16);
    ASSERT_TRUE(m.c.send(24, conv_payload(dm, random_bytes(32), {mm, vm})));
    ASSERT_EQ(hex(find(m.c.read_type(151), 17)), hex(dm));
    const bytes text = envelope(dm, m.c.user_id, 1);
    EXPECT_NE(send_env(m, text), 0u) << "the removed member's copies still fill the flooder's share";

    Dev back(srv, vic.acct, vic.acct.first);
    const auto got = back.sync();
    const auto infos = of_type(got, 151);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(hex(find(infos[0], 17)), hex(dm));
    const auto envs = envelopes_of(got);
    ASSERT_EQ(envs.size(), 1u) << "copies of the conversation the member left still came";
    EXPECT_EQ(hex(envs[0]), hex(text));
    srv.stop();
    // Nothing of the group is left waiting for the member's device either.
    qvs_store *st = qvs_store_open((srv.data + "/quorvane.db").c_str());
    ASSERT_NE(st, nullptr);
    std::vector<qvs_device> devs;
    ASSERT_EQ(qvs_account_devices(st, back.c.user_id.data(), &devs), 0);
    ASSERT_EQ(devs.size(), 1u);
    std::vector<qvs_envelope> left;
    ASSERT_EQ(qvs_env_fetch(st, devs[0].row, group.data(), 0, UINT64_MAX, 100, 1u << 20, &left), 0);
    EXPECT_TRUE(left.empty());
    qvs_store_close(st);
}

namespace {

// One device of one account in a scratch store.
struct OneDevice {
    TempDir tmp;
    std::string db = tmp.file("s.db");
    qvs_store *st = qvs_store_open(db.c_str());
    int64_t dev = 0;
    OneDevice() {
        EXPECT_NE(st, nullptr);
        qvs_account acct{};
        acct.name = "d";
        std::memset(acct.user_id, 4, 16);
        qvs_device d{};
        EXPECT_EQ(qvs_account_create(st, &acct, &d), 0);
        std::vector<qvs_device> devs;
        EXPECT_EQ(qvs_account_devices(st, acct.user_id, &devs), 0);
        dev = devs.at(0).row;
    }
    ~OneDevice() { qvs_store_close(st); }
    // The envelope's header names the sender, as the handler has checked it.
    int store(uint8_t sender, const uint8_t conv[16], size_t len, const qvs_env_bounds &b) {
        bytes env = random_bytes(len);
        std::memset(env.data() + 16, sender, 16);
        std::vector<uint64_t> pos;
        uint64_t ack = 0;
        const int r = qvs_env_store(st, conv, env.data() + 16, env.data(), env.size(), {dev}, b, &pos, &ack);
        EXPECT_EQ(qvs_store_commit(st), 0);
        return r;
    }
};

}  // namespace

// A device's totals, each sender's share of them, and the reserve a sender
// below it keeps even when others filled the totals; a cursor that passes
// copies gives them back to the device and to their senders.
TEST(ServerFairnessStore, SharesOfADevice) {
    OneDevice d;
    const qvs_env_bounds b{4, 10000, 2, 10000, 1, 500};
    const uint8_t c1[16] = {1}, c2[16] = {2};
    struct Step {
        const char *name;
        uint8_t sender;
        const uint8_t *conv;
        size_t len;
        int want;
        bool drop_c1_first = false;
    } steps[] = {
        {"a's first", 0xa, c1, 100, 0},
        {"a's second", 0xa, c2, 100, 0},
        {"a's share is full, in any conversation", 0xa, c1, 100, 1},
        {"b's first", 0xb, c1, 100, 0},
        {"b's second fills the device", 0xb, c2, 100, 0},
        {"c has less than its reserve", 0xc, c1, 100, 0},
        {"c has its reserve, the device is full", 0xc, c2, 100, 1},
        {"d's envelope passes the reserve's bytes", 0xd, c1, 600, 1},
        {"conversation 1 passed: a has room again", 0xa, c2, 100, 0, true},
        {"and c", 0xc, c2, 100, 0},
        {"the device is full again", 0xb, c1, 100, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.drop_c1_first) {
            ASSERT_EQ(qvs_env_drop_upto(d.st, d.dev, c1, UINT64_MAX), 0);
        }
        EXPECT_EQ(d.store(s.sender, s.conv, s.len, b), s.want);
    }
}

// A store of the earlier schema counted copies per device only: opened by
// this server, each copy is put under the sender its envelope names, so the
// shares hold for what was waiting already.
TEST(ServerFairnessStore, EarlierStoreCountsWaitingCopiesPerSender) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is needed to turn the store back";
    OneDevice d;
    const uint8_t conv[16] = {1};
    for (int i = 0; i < 3; i++) ASSERT_EQ(d.store(0xa, conv, 100, {}), 0);
    qvs_store_close(d.st);
    ASSERT_EQ(run_command("python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript("
                          "'DROP TABLE account_stored; DROP TRIGGER stored_body_in; DROP TRIGGER stored_body_out;'"
                              "' DROP TRIGGER stored_history_in; DROP TRIGGER stored_history_out;'"
                              "' DROP TRIGGER conv_history_gone; DROP INDEX conv_history_body; ALTER TABLE conv_history DROP COLUMN body_id;'"
                              "' DROP INDEX envelopes_sender; DROP INDEX conv_history_sender; ALTER TABLE envelopes DROP COLUMN at_ms;'"
                              "' ALTER TABLE conv_history DROP COLUMN sender; ALTER TABLE conv_history DROP COLUMN at_ms;'"
                              "' ALTER TABLE conv_members DROP COLUMN muted; ALTER TABLE convs DROP COLUMN kind; ALTER TABLE convs DROP COLUMN instance_id;'"
                              "' DROP TABLE device_senders; ALTER TABLE envelopes DROP COLUMN sender; DROP TABLE member_adds; DROP TABLE registrations; DROP TABLE blobs;'"
                              "' DROP TABLE IF EXISTS backups; DROP TABLE IF EXISTS emails; DROP TABLE IF EXISTS resets; DROP TABLE IF EXISTS mails;'"
                          "' ALTER TABLE conv_members DROP COLUMN role; PRAGMA user_version = 4;')\" " + d.db),
              0);
    d.st = qvs_store_open(d.db.c_str());
    ASSERT_NE(d.st, nullptr);
    const qvs_env_bounds b{UINT64_MAX, UINT64_MAX, 4, UINT64_MAX, 0, 0};
    EXPECT_EQ(d.store(0xa, conv, 100, b), 0) << "the fourth of a";
    EXPECT_EQ(d.store(0xa, conv, 100, b), 1) << "a's three earlier copies were not counted";
    EXPECT_EQ(d.store(0xb, conv, 100, b), 0);
    ASSERT_EQ(qvs_env_drop_upto(d.st, d.dev, conv, UINT64_MAX), 0);
    EXPECT_EQ(d.store(0xa, conv, 100, b), 0) << "the migrated copies were not given back";
}

namespace {

// Everything a device was sent for the frames it sent before: a marker
// answered in the turn that handled them precedes that turn's pushes, so a
// second marker, answered in a later turn, follows them.
std::vector<bytes> settled(Dev &d) {
    std::vector<bytes> got = before_marker(d), more = before_marker(d);
    got.insert(got.end(), more.begin(), more.end());
    return got;
}

// Whether a conversation frame (24 or 17) that `by` sent was taken: its
// information comes back to the sender, which has synced; a refusal brings
// nothing.
bool taken(Dev &by, uint8_t type, const bytes &conv, const std::vector<quorvane_member> &members) {
    EXPECT_TRUE(by.c.send(type, conv_payload(conv, random_bytes(32), members)));
    // a refusal answers the sender with the information as it was: taken when it lists the new members
    for (const bytes &f : of_type(settled(by), 151)) {
        size_t listed = 0;
        for (auto &r : records(f)) listed += r.tag == 19 ? 1 : 0;
        if (find(f, 17) == conv && listed == members.size()) return true;
    }
    return false;
}

}  // namespace

// A stranger may put a user into only so many conversations a day, and add
// only so many members a minute in all; a friend still reaches the user, and
// the stranger's rekeys of what it has go on.
TEST(ServerFairness, StrangersCannotPileConversationsOnAUser) {
    ServerProc srv(Knobs{{"QVS_TEST_CLOCK_MS", "1700000000000"}});  // the minute holds however slow the machine
    ASSERT_TRUE(srv.start());
    User mal("mal"), vic("vic"), fred("fred");
    std::vector<std::unique_ptr<User>> extra;
    for (int i = 0; i < 19; i++) extra.push_back(std::make_unique<User>(std::string("e") + std::to_string(i)));
    for (User *u : {&mal, &vic, &fred}) ASSERT_EQ(enroll(srv, *u), 0);
    std::vector<quorvane_member> group{quorvane_member{}};
    for (auto &u : extra) {
        ASSERT_EQ(enroll(srv, *u), 0);
        Client c;
        ASSERT_EQ(sign_in(c, srv, u->acct, u->acct.first), 132);
        group.push_back(member_of(u->acct, c.user_id, u->all()));
    }
    Dev m(srv, mal.acct, mal.acct.first), v(srv, vic.acct, vic.acct.first), f(srv, fred.acct, fred.acct.first);
    for (Dev *d : {&m, &v, &f}) d->sync();
    const quorvane_member mm = member_of(mal.acct, m.c.user_id, mal.all()), vm = member_of(vic.acct, v.c.user_id, vic.all()),
                          fm = member_of(fred.acct, f.c.user_id, fred.all());
    group[0] = mm;

    for (uint64_t i = 0; i < QVS_CONVS_WITH_USER_PER_DAY; i++) ASSERT_TRUE(taken(m, 24, random_bytes(16), {mm, vm})) << i;
    EXPECT_FALSE(taken(m, 24, random_bytes(16), {mm, vm})) << "one conversation too many with the same user";
    EXPECT_FALSE(taken(m, 24, random_bytes(16), {mm, fm, vm})) << "nor in a group";
    EXPECT_EQ(of_type(settled(v), 151).size(), QVS_CONVS_WITH_USER_PER_DAY);

    // The friend still reaches the victim; the stranger still reaches others.
    const bytes ours = random_bytes(16);
    ASSERT_TRUE(taken(f, 24, ours, {fm, vm}));
    EXPECT_EQ(hex(find(v.c.read_type(151), 17)), hex(ours));
    const bytes text = envelope(ours, f.c.user_id, 1);
    ASSERT_NE(send_env(f, text), 0u);
    EXPECT_EQ(hex(find(v.c.read_type(137), 20)), hex(text));
    ASSERT_TRUE(taken(m, 24, random_bytes(16), {mm, fm}));

    // Members added a minute: QVS_CONVS_WITH_USER_PER_DAY + 1 so far, then groups of 19 others.
    const uint64_t left = QVS_MEMBERS_ADDED_PER_MINUTE - QVS_CONVS_WITH_USER_PER_DAY - 1;
    std::vector<bytes> groups;
    for (uint64_t i = 0; i < left / 19; i++) {
        groups.push_back(random_bytes(16));
        ASSERT_TRUE(taken(m, 24, groups.back(), group)) << i;
    }
    EXPECT_FALSE(taken(m, 24, random_bytes(16), group)) << "past the members added in a minute";
    const std::vector<quorvane_member> rest(group.begin(), group.begin() + 1 + static_cast<long>(left % 19));
    EXPECT_TRUE(taken(m, 24, random_bytes(16), rest)) << "what is left of the minute";
    std::vector<quorvane_member> grown = group;
    grown.push_back(fm);
    EXPECT_FALSE(taken(m, 17, groups[0], grown)) << "a rekey that adds a member, past the members added in a minute";
    EXPECT_TRUE(taken(m, 17, groups[0], group)) << "a rekey of the same members adds nobody";
}

// The adds a sender made are counted over their windows: a day for each
// user, a minute for all; older ones no longer count.
TEST(ServerFairnessStore, AddsAreCountedOverTheirWindow) {
    OneDevice d;
    const uint8_t by[16] = {1}, u1[16] = {2}, u2[16] = {3};
    const uint64_t t0 = 1700000000000ull, minute = 60000, day = 86400000;
    ASSERT_EQ(qvs_adds_note(d.st, by, {bytes(u1, u1 + 16), bytes(u2, u2 + 16)}, t0), 0);
    ASSERT_EQ(qvs_adds_note(d.st, by, {bytes(u1, u1 + 16)}, t0 + minute), 0);
    ASSERT_EQ(qvs_store_commit(d.st), 0);
    struct { const char *name; const uint8_t *user; uint64_t since; uint64_t want; } cases[] = {
        {"all since t0", nullptr, t0, 3},
        {"all in the last minute at t0 + 1 min", nullptr, t0 + 1, 1},
        {"u1 since t0", u1, t0, 2},
        {"u2 since t0", u2, t0, 1},
        {"u2 a day later", u2, t0 + day, 0},
        {"another sender's", u1, t0, 2},
    };
    for (auto &c : cases) {
        uint64_t n = 99;
        ASSERT_EQ(qvs_adds_since(d.st, by, c.user, c.since, &n), 0) << c.name;
        EXPECT_EQ(n, c.want) << c.name;
    }
    uint64_t n = 99;
    ASSERT_EQ(qvs_adds_since(d.st, u1, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 0u) << "the adds of one sender counted for another";
    // Notes older than a day are forgotten when the sender adds again.
    ASSERT_EQ(qvs_adds_note(d.st, by, {bytes(u2, u2 + 16)}, t0 + day + 2 * minute), 0);
    ASSERT_EQ(qvs_adds_since(d.st, by, nullptr, 0, &n), 0);
    EXPECT_EQ(n, 1u);
}

// A plain member may rekey the members there are, or leave, but not add or
// take out anyone: that is for the conversation's admin (its creator, role 1
// in the information every member gets).
TEST(ServerFairness, OnlyAnAdminRewritesTheMemberSet) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    User amy("amy"), ben("ben"), cy("cy"), dave("dave");
    for (User *u : {&amy, &ben, &cy, &dave}) ASSERT_EQ(enroll(srv, *u), 0);
    Dev a(srv, amy.acct, amy.acct.first), b(srv, ben.acct, ben.acct.first), c(srv, cy.acct, cy.acct.first),
        d(srv, dave.acct, dave.acct.first);
    for (Dev *x : {&a, &b, &c, &d}) x->sync();
    const quorvane_member am = member_of(amy.acct, a.c.user_id, amy.all()), bm = member_of(ben.acct, b.c.user_id, ben.all()),
                          cm = member_of(cy.acct, c.c.user_id, cy.all()), dm = member_of(dave.acct, d.c.user_id, dave.all());
    const bytes g = random_bytes(16);
    ASSERT_TRUE(taken(a, 24, g, {bm, am, cm}));  // the creator need not be listed first
    const bytes info = b.c.read_type(151);
    std::map<std::string, uint8_t> roles;
    bytes who;
    for (auto &r : records(info)) {
        if (r.tag == 19) who = r.v, roles[hex(who)] = 0;
        if (r.tag == 28 && r.v.size() == 1) roles[hex(who)] = r.v[0];
    }
    EXPECT_EQ(roles[hex(a.c.user_id)], 1) << "the creator is not the admin";
    EXPECT_EQ(roles[hex(b.c.user_id)], 0);
    c.c.read_type(151);

    struct { const char *name; Dev *by; std::vector<quorvane_member> members; bool want; } steps[] = {
        {"ben adds dave", &b, {am, bm, cm, dm}, false},
        {"ben takes cy out", &b, {am, bm}, false},
        {"ben rekeys the same members", &b, {bm, am, cm}, true},
        {"ben leaves", &b, {am, cm}, true},
        {"amy takes cy out", &a, {am}, true},
        {"amy adds dave", &a, {am, dm}, true},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(s.by->c.send(17, conv_payload(g, random_bytes(32), s.members)));
        EXPECT_EQ(of_type(settled(a), 151).size(), s.want ? 1u : 0u);
    }
    EXPECT_EQ(send_env(c, envelope(g, c.c.user_id, 1)), 0u) << "cy is still a member";
    EXPECT_EQ(send_env(b, envelope(g, b.c.user_id, 1)), 0u) << "ben is still a member";
    EXPECT_NE(send_env(d, envelope(g, d.c.user_id, 1)), 0u) << "dave is no member";
}

// A revoked device stays out of its account, at sign-in and registration,
// and the same key is nobody's business in another account.
TEST(ServerFairness, ARevocationKeepsTheDeviceOutOfThatAccountOnly) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    User amy("amy", 2), ben("ben");
    for (User *u : {&amy, &ben}) ASSERT_EQ(enroll(srv, *u), 0);
    Dev a(srv, amy.acct, amy.acct.first);
    const Device &gone = amy.dev(1);
    ASSERT_TRUE(a.c.send(42, tlv(52, gone.dev_id())));
    ASSERT_EQ(hex(find(a.c.read_type(159), 53)), "00");
    // The same device keys, certified by ben's identity.
    Device same(ben.acct.first);
    for (auto [to, from] : {std::pair{same.x_priv, gone.x_priv}, {same.x_pub, gone.x_pub}, {same.ed_priv, gone.ed_priv}, {same.ed_pub, gone.ed_pub}})
        std::memcpy(to, from, 32);
    ASSERT_EQ(quorvane_device_cert_sign(same.id_priv, same.x_pub, same.ed_pub, same.cert), 0);
    struct { const char *name; const Account *acct; const Device *dev; int reg_status, sign_in_result; } cases[] = {
        {"the revoked device in its account", &amy.acct, &gone, 5, 1005},
        {"its keys in another account", &ben.acct, &same, 0, 132},
        {"and again in the first", &amy.acct, &gone, 5, 1005},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        Client s1, s2;
        EXPECT_EQ(sign_in(s1, srv, *k.acct, *k.dev), k.sign_in_result == 132 ? 1001 : k.sign_in_result) << "before registering";
        EXPECT_EQ(enroll_device(srv, *k.acct, *k.dev), k.reg_status);
        EXPECT_EQ(sign_in(s2, srv, *k.acct, *k.dev), k.sign_in_result);
    }
}

// The holder of a revoked device keeps what it held: the identity key and the
// auth value, all a new device of the account needs. Until a remaining device
// changes the password, that auth value adds no device; the new one does.
TEST(ServerFairness, ARevokedDevicesCredentialsAddNoDevice) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    User amy("amy", 2);
    ASSERT_EQ(enroll(srv, amy), 0);
    Dev a(srv, amy.acct, amy.acct.first);
    const Device &gone = amy.dev(1);
    ASSERT_TRUE(a.c.send(42, tlv(52, gone.dev_id())));
    ASSERT_EQ(hex(find(a.c.read_type(159), 53)), "00");

    Account held = amy.acct, wrong = amy.acct, changed = amy.acct;
    wrong.auth = random_bytes(32);
    changed.auth = random_bytes(32);
    const Device fresh(amy.acct.first), later(amy.acct.first);
    struct Case {
        const char *name;
        const Account *acct;
        const Device *dev;
        int reg_status;
        bool signs_in;
    };
    auto check = [&](const Case &k) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(enroll_device(srv, *k.acct, *k.dev), k.reg_status);
        Client c;
        EXPECT_EQ(sign_in(c, srv, *k.acct, *k.dev) == 132, k.signs_in);
    };
    const Case before[] = {
        {"a new device on the auth value the revoked one held", &held, &fresh, QVS_REG_DEVICE_REVOKED, false},
        {"the revoked device itself", &held, &gone, QVS_REG_DEVICE_REVOKED, false},
        {"a wrong auth value", &wrong, &fresh, QVS_REG_TAKEN, false},
        {"a remaining device", &held, &amy.acct.first, QVS_REG_OK, true},
    };
    for (const Case &k : before) check(k);

    ASSERT_TRUE(a.c.send(63, cat({tlv(2, held.auth), tlv(81, changed.auth), tlv(80, shared_escrow())})));
    ASSERT_EQ(hex(find(a.c.read_type(175), 83)), "00");
    const Case after[] = {
        {"the old auth value after the change", &held, &fresh, QVS_REG_TAKEN, false},
        {"a new device on the changed password", &changed, &later, QVS_REG_OK, true},
        {"the revoked device on the changed password", &changed, &gone, QVS_REG_DEVICE_REVOKED, false},
    };
    for (const Case &k : after) check(k);
}

// A device linked again revokes its own previous key, marked as superseded:
// that key's file was sealed under an earlier password, so the password of
// now stays good for a new device; the superseded key itself is refused.
TEST(ServerFairness, ASupersededKeyRevokedLeavesThePasswordGoodForNewDevices) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    User amy("amy", 2);
    ASSERT_EQ(enroll(srv, amy), 0);
    Dev a(srv, amy.acct, amy.acct.first);
    const Device &gone = amy.dev(1);
    ASSERT_TRUE(a.c.send(42, cat({tlv(52, gone.dev_id()), tlv(120, bytes{1})})));
    ASSERT_EQ(hex(find(a.c.read_type(159), 53)), "00");
    const Device fresh(amy.acct.first);
    EXPECT_EQ(enroll_device(srv, amy.acct, fresh), QVS_REG_OK);
    Client c;
    EXPECT_EQ(sign_in(c, srv, amy.acct, fresh), 132);
    EXPECT_EQ(enroll_device(srv, amy.acct, gone), QVS_REG_DEVICE_REVOKED);
}

// New accounts one address may make a day: counted in the database, so a
// restart does not give the address a fresh day; a device joining its own
// account is no new account and still comes in, and another address has a
// bound of its own; the operator raises the bound on the command line, and a
// day later the address may register again.
TEST(ServerFairness, RegistrationsFromOneAddressAreBoundedAcrossARestart) {
    constexpr uint64_t t0 = 1700000000000ull, day = 86400000;
    ServerProc srv(Knobs{{"QVS_TEST_CLOCK_MS", std::to_string(t0)}});
    srv.registrations_per_address = -1;  // the server's own default
    ASSERT_TRUE(srv.start());
    User amy("amy", 3);
    ASSERT_EQ(enroll_device(srv, amy.acct, amy.dev(0)), QVS_REG_OK);
    for (uint64_t i = 1; i < QVS_REGISTRATIONS_PER_ADDRESS; i++) {
        User u("u" + std::to_string(i));
        ASSERT_EQ(enroll(srv, u), QVS_REG_OK) << i;
    }
    constexpr int64_t kDefault = -1;
    struct Step {
        const char *name;
        bool restart;
        int64_t bound;          // on the command line from this start
        uint64_t clock;         // the server's wall clock from this start
        const Device *joining;  // a device of amy's that registers, else a new account
        const char *from;       // the address it registers from; null: the default loopback one
        int want;
    };
    const Step steps[] = {
        {"a new account past the bound", false, kDefault, t0, nullptr, nullptr, QVS_REG_ADDRESS_LIMITED},
        {"amy's second device", false, kDefault, t0, &amy.dev(1), nullptr, QVS_REG_OK},
        {"a new account from another address", false, kDefault, t0, nullptr, "127.0.0.2", QVS_REG_OK},
        {"a new account after a restart", true, kDefault, t0, nullptr, nullptr, QVS_REG_ADDRESS_LIMITED},
        {"amy's third device after a restart", false, kDefault, t0, &amy.dev(2), nullptr, QVS_REG_OK},
        {"the operator raises the bound by one", true, static_cast<int64_t>(QVS_REGISTRATIONS_PER_ADDRESS + 1), t0, nullptr, nullptr,
         QVS_REG_OK},
        {"and the one more is counted", false, kDefault, t0, nullptr, nullptr, QVS_REG_ADDRESS_LIMITED},
        {"back to the default, a day later", true, kDefault, t0 + day + 1, nullptr, nullptr, QVS_REG_OK},
    };
    int fresh = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.restart) {
            ASSERT_EQ(srv.stop(), 0);
            srv.registrations_per_address = s.bound;
            srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(s.clock);
            ASSERT_TRUE(srv.start(true));
        }
        const User fresh_user("new" + std::to_string(fresh++));
        const User &who = s.joining ? amy : fresh_user;
        EXPECT_EQ(enroll_device(srv, who.acct, s.joining ? *s.joining : fresh_user.dev(0), s.from), s.want);
    }
    Client c;
    EXPECT_EQ(sign_in(c, srv, amy.acct, amy.dev(2)), 132) << "amy's device that joined past the bound signs in";
}

// Registrations are counted by what one subscriber holds: an IPv4 address
// (also mapped into IPv6), an IPv6 /64; anything else by its text.
TEST(ServerFairness, AddressesCountedForRegistrations) {
    struct { const char *a, *b; bool same; } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"0.0.0.1", "::1", false},
        {"", "", true},
        {"", "x", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const bytes ka = qvs_address_key(c.a), kb = qvs_address_key(c.b);
        EXPECT_FALSE(ka.empty());
        EXPECT_EQ(ka == kb, c.same);
    }
}

/* ---- many accounts from one address ---- */

// The limit on conversations one user may put another into is per sender, and
// nothing bounds the accounts one address registers: ten fresh accounts,
// registered one after the other from the same address, each put a stranger
// into as many conversations as one sender may in a day. The stranger must
// not end in ten senders' worth; the bound on what one address may register
// (the server's default, as the README states it) keeps it to that many
// senders' worth. The stranger still gets a conversation a friend makes.
TEST(ServerFairness, AccountsRegisteredFromOneAddressDoNotMultiplyWhatOneSenderMayDo) {
    ServerProc srv;
    srv.registrations_per_address = -1;
    User vic("vic"), fay("fay");
    {
        Seeder seed(srv);
        seed.account(vic);
        seed.account(fay);
    }
    ASSERT_TRUE(srv.start());
    auto create = [&](Dev &by, const bytes &with) {
        const bytes id = random_bytes(16);
        EXPECT_TRUE(by.c.send(24, cat({tlv(17, id), tlv(19, by.c.user_id), tlv(18, random_bytes(QVS_SEALED_KEY_LEN)), tlv(19, with),
                                       tlv(18, random_bytes(QVS_SEALED_KEY_LEN))})));
        return id;
    };
    constexpr int kAccounts = 10;
    size_t registered = 0, made = 0;
    for (int i = 0; i < kAccounts; i++) {
        User a("sybil" + std::to_string(i));
        if (enroll(srv, a) != 0) continue;
        registered++;
        Dev d(srv, a.acct, a.acct.first);
        d.sync();
        for (uint64_t k = 0; k < QVS_CONVS_WITH_USER_PER_DAY; k++) {
            create(d, vic.uid);
            // the creator, a member, gets the new conversation's information once it is made; a refused one sends nothing
        }
        // a sync lists every conversation of the user; the pushes of the new ones may come before it
        std::set<std::string> ids;
        for (const bytes &g : of_type(d.sync(), 151)) ids.insert(hex(find(g, 17)));
        made += ids.size();
    }
    std::printf("%zu accounts registered from one address put a stranger into %zu conversations\n", registered, made);
    Dev f(srv, fay.acct, fay.acct.first);
    f.sync();
    const bytes ours = create(f, vic.uid);
    Dev v(srv, vic.acct, vic.acct.first);
    const std::vector<bytes> got = v.sync();
    std::set<std::string> into;
    for (const bytes &g : of_type(got, 151)) into.insert(hex(find(g, 17)));
    EXPECT_EQ(into.count(hex(ours)), 1u) << "the friend's conversation did not reach the stranger";
    EXPECT_EQ(registered, QVS_REGISTRATIONS_PER_ADDRESS);
    EXPECT_LE(into.size(), QVS_REGISTRATIONS_PER_ADDRESS * QVS_CONVS_WITH_USER_PER_DAY + 1)
        << "conversations the stranger was put into by accounts of one address";
}

/* ---- copies waiting for a device that never syncs ---- */

namespace {

const uint8_t kSender[16] = {0x5e};  // the one sender of the store-level envelope cases

// A device that never syncs fills its own bound; from then on every member of
// every conversation it is in would be refused if a full device refused the
// whole envelope. The full device misses the copy, the others still get theirs.
TEST(ServerFairnessStore, AFullDeviceDoesNotBlockTheOthers) {
    qvtest::TempDir tmp;
    const std::string db = tmp.file("s.db");
    qvs_store *st = qvs_store_open(db.c_str());
    ASSERT_NE(st, nullptr);
    std::vector<int64_t> rows;
    for (uint8_t who : {1, 2, 3}) {
        qvs_account acct{};
        acct.name = std::string(1, static_cast<char>('a' + who));
        std::memset(acct.user_id, who, 16);
        qvs_device dev{};
        std::memset(dev.ed25519_pub, who, 32);
        ASSERT_EQ(qvs_account_create(st, &acct, &dev), 0);
        std::vector<qvs_device> devs;
        ASSERT_EQ(qvs_account_devices(st, acct.user_id, &devs), 0);
        rows.push_back(devs.at(0).row);
    }
    const int64_t idle = rows[0], reader = rows[1], other = rows[2];
    uint8_t conv[16] = {9};
    const qvrelay::bytes env = qvrelay::random_bytes(100);
    std::vector<uint64_t> pos;
    uint64_t ack = 0;
    auto copies = [&](int64_t dev) {
        std::vector<qvs_envelope> got;
        EXPECT_EQ(qvs_env_fetch(st, dev, conv, 0, UINT64_MAX, 100, 1u << 20, &got), 0);
        return got.size();
    };
    struct Step {
        const char *name;
        std::vector<int64_t> devs;
        int want;
        std::vector<bool> stored;  // per device of the step
    };
    const Step steps[] = {
        {"the idle device fills up", {idle, reader}, 0, {true, true}},
        {"full: the reader still gets it", {idle, reader}, 0, {false, true}},
        {"full, named last", {reader, other, idle}, 0, {true, true, false}},
        {"only the full device: refused", {idle}, 1, {false}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const size_t idle_before = copies(idle);
        EXPECT_EQ(qvs_env_store(st, conv, kSender, env.data(), env.size(), s.devs, qvs_env_bounds{1}, &pos, &ack), s.want);
        if (s.want != 0) continue;
        ASSERT_EQ(pos.size(), s.devs.size());
        for (size_t i = 0; i < s.devs.size(); i++) EXPECT_EQ(pos[i] != 0, s.stored[i]) << i;
        EXPECT_EQ(copies(idle), idle_before + (s.stored[0] && s.devs[0] == idle ? 1 : 0));
        // the reader passes what it got, so only the idle device stays full
        for (int64_t dev : {reader, other}) ASSERT_EQ(qvs_env_drop_upto(st, dev, conv, UINT64_MAX), 0);
        ASSERT_EQ(qvs_store_commit(st), 0);
    }
    qvs_store_close(st);
}

// Copies are bounded in bytes too: under the bound on their number alone,
// envelopes of up to 1 MiB would let one sender fill the disk. A cursor that
// passes copies gives their bytes back, also across a reopen.
TEST(ServerFairnessStore, WaitingBytesAreBounded) {
    OneDevice d;
    ASSERT_NE(d.st, nullptr);
    qvs_store *&st = d.st;
    const std::vector<int64_t> to{d.dev};
    uint8_t conv[16] = {3};
    std::vector<uint64_t> pos;
    uint64_t ack = 0;
    struct Step {
        const char *name;
        size_t len;
        bool drop_first;  // the device's cursor passes all it holds first
        bool reopen;
        int want;
    };
    const Step steps[] = {
        {"100 of 250", 100, false, false, 0},
        {"200 of 250", 100, false, false, 0},
        {"300 would pass it", 100, false, false, 1},
        {"50 more fit exactly", 50, false, true, 0},
        {"one byte more does not", 1, false, false, 1},
        {"passed by the cursor, room again", 250, true, true, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.drop_first) {
            ASSERT_EQ(qvs_env_drop_upto(st, to[0], conv, UINT64_MAX), 0);
        }
        if (s.reopen) {
            qvs_store_close(st);
            st = qvs_store_open(d.db.c_str());
            ASSERT_NE(st, nullptr);
        }
        const qvrelay::bytes env = qvrelay::random_bytes(s.len);
        EXPECT_EQ(qvs_env_store(st, conv, kSender, env.data(), env.size(), to, qvs_env_bounds{100, 250}, &pos, &ack), s.want);
        ASSERT_EQ(qvs_store_commit(st), 0);
    }
}

}  // namespace

/* ---- member lists pushed to devices that never read ---- */

// A plain member of a group of 64 (five devices each) rekeys the members
// there are, which a member without the role may do, again and again. Each
// rekey sends every connected device the group's information, member list
// and all (about 46 KiB here). Five members' other devices, twenty in all,
// are connected and synced but never read: once their sockets are full, the
// server must not keep a copy of that list per silent device and per rekey
// (a live envelope is kept once for all the connections it goes to), or its
// memory grows by the group's size times the silent devices, bounded only by
// each of their accounts' share; with the group's 63 other members silent
// that is about 1 GiB. A device of the group that reads then still gets the
// newest key.
TEST(ServerFairness, RekeysToSilentDevicesKeepTheServersMemoryBounded) {
    constexpr size_t kOthers = 63, kSilentUsers = 5;
    // the sockets take about 4 MiB each before anything waits in the server: the
    // main build goes well past that, the sanitizers' (whose memory says nothing) less far
    const int rounds = qvtest::kSanitized ? 40 : 200;
    if (!raise_fd_limit(static_cast<rlim_t>(4 * kSilentUsers * QVS_MAX_DEVICES + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    // the bound on one member's key changes lifted: this measures what each taken one costs
    ServerProc srv(Knobs{{"QVS_TEST_REKEYS_PER_MINUTE", std::to_string(rounds)}});
    User mal("mal");
    std::vector<std::unique_ptr<User>> users;
    const bytes group = seed_group(srv, mal, kOthers, &users);
    ASSERT_TRUE(srv.start());
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<Dev>> silent;
    for (size_t i = 0; i < kSilentUsers; i++)
        for (size_t k = 1; k < QVS_MAX_DEVICES; k++) {
            // a small receive buffer: what the server cannot send waits in the server, where it is measured
            silent.push_back(std::make_unique<Dev>(srv, users[i]->acct, users[i]->dev(k), nullptr, 16384));
            silent.back()->sync();
        }
    Dev m(srv, mal.acct, mal.acct.first);
    m.sync();
    const long base = proc_kib(srv.proc->pid, "VmRSS");
    bytes last_key;
    for (int round = 0; round < rounds; round++) {
        bytes p = cat({tlv(17, group), tlv(19, mal.uid), tlv(18, random_bytes(QVS_SEALED_KEY_LEN))});
        for (auto &u : users) {
            const bytes k = random_bytes(QVS_SEALED_KEY_LEN);
            if (u == users[0]) last_key = k;
            p = cat({p, tlv(19, u->uid), tlv(18, k)});
        }
        ASSERT_TRUE(m.c.send(17, p));
        // the rekeying device is a member's too: its own copy comes once the turn's pushes are made
        ASSERT_EQ(hex(find(m.c.read_type(151), 17)), hex(group)) << round;
    }
    const long peak = proc_kib(srv.proc->pid, "VmHWM") - base;
    std::printf("%d rekeys to %zu silent devices: the server's peak rose %ld KiB above the start\n", rounds, silent.size(), peak);
    if (!qvtest::kSanitized) {  // the sanitizer's shadow and quarantine say nothing of the server's own memory
        EXPECT_LT(peak, kGrowthMaxKib);
    }
    // users[0]'s first device, which was not connected, syncs on a connection that reads and gets the newest key
    Dev reader(srv, users[0]->acct, users[0]->dev(0));
    bool found = false;
    for (const bytes &f : reader.sync())
        if (f[3] == 151 && find(f, 17) == group) {
            found = true;
            EXPECT_EQ(hex(find(f, 18)), hex(last_key));
        }
    EXPECT_TRUE(found) << "the group's information did not come";
}

/* ---- bursts of requests and notices in one write ---- */

// One account alone in a conversation keeps two envelopes of 1 MiB in its
// history, then asks for them 400 times in one burst of frames: each answer
// is a page of about 2 MB, so the answers must stop once they pass what a
// client may have waiting, not after 800 MB were built. The server takes only
// a share of the burst a turn and sends each turn's answers before the next,
// so a client that reads along is served in full (and bounded all the same);
// this one reads nothing until the server has dropped it, as one that does
// not read, and then finds the connection ended before every answer came.
TEST(ServerFairness, BackfillBurstCostsTheServerNoMoreThanTheQueueBound) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy{"amy"};
    ASSERT_EQ(reg(srv, amy, amy.first, amy.auth), 0);
    auto a1 = std::make_unique<Dev>(srv, amy, amy.first);
    a1->sync();
    const bytes conv = random_bytes(16), amy_id = a1->c.user_id;
    ASSERT_TRUE(a1->c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, amy_id, {&amy.first})})));
    ASSERT_EQ(hex(find(a1->c.read_type(151), 17)), hex(conv));
    for (uint64_t i = 1; i <= 2; i++) ASSERT_NE(send_env(*a1, envelope(conv, amy_id, i, 1000000)), 0u);

    const long before = proc_kib(srv.proc->pid, "VmHWM");
    ASSERT_GT(before, 0);
    bytes burst;
    for (int i = 0; i < 400; i++) {
        const bytes f = frame_of(59, cat({tlv(17, conv), tlv(21, be64(UINT64_MAX >> 1))}));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_EQ(SSL_write(a1->c.ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
    ASSERT_TRUE(wait_until([&] { return read_file(srv.dir.file("server.log")).find("asked for more than it may have waiting") != std::string::npos; },
                           kWaitMs))
        << "the server never dropped a client that reads none of its answers";
    // what was on its way when the server closed the connection: two frames
    // of envelopes and an end of page for each answer
    int frames = 0;
    while (frames < 1200 && !a1->c.read().empty()) frames++;
    EXPECT_LT(frames, 1200) << "every answer came: the connection was not ended";
    const long after = proc_kib(srv.proc->pid, "VmHWM");
    // Under AddressSanitizer freed blocks wait in its quarantine (up to 256 MiB),
    // so the peak says nothing of what the server holds; the burst must still
    // end and leave the server serving.
    if (!qvtest::kAddressSanitizer) {
        EXPECT_LT(after - before, 32 * 1024) << "the server's peak memory grew by " << (after - before) / 1024 << " MiB";
    }

    // and the server goes on serving
    Dev again(srv, amy, amy.first);
    EXPECT_EQ(hex(again.c.user_id), hex(amy_id));
}

// A member of a group of 32 sends 12,000 typing notices in one burst: each
// is 29 bytes on the wire and 31 look-ups and pushes in the server, so the
// 128 KiB the server reads from a connection in one turn made 130,000 pushes
// at once (seconds of the one loop, tens of MiB). A turn now takes only a
// share of them; the rest wait in the connection for the next turns.
// The 32 accounts are put in the store before the server starts, with random
// auth values: registering and signing in each over the network would be
// four scrypt runs per member, and the burst is what this case is about.
TEST(ServerFairness, NoticeBurstIsTakenInSharesOfATurn) {
    ServerProc srv;
    std::vector<std::unique_ptr<qvfair::User>> users;
    std::vector<quorvane_member> members;
    {
        qvfair::Seeder seed(srv);
        for (int i = 0; i < 32; i++) {
            users.push_back(std::make_unique<qvfair::User>(std::string("m").append(std::to_string(i))));
            qvfair::User &u = *users.back();
            seed.account(u);
            members.push_back(member_of(u.acct, u.uid, {&u.acct.first}));
        }
    }
    ASSERT_TRUE(srv.start());
    Dev a1(srv, users[0]->acct, users[0]->acct.first), b1(srv, users[1]->acct, users[1]->acct.first);
    ASSERT_EQ(hex(a1.c.user_id), hex(users[0]->uid));
    a1.sync();
    b1.sync();
    const bytes conv = random_bytes(16);
    ASSERT_TRUE(a1.c.send(24, conv_payload(conv, random_bytes(32), members)));
    ASSERT_EQ(hex(find(b1.c.read_type(151), 17)), hex(conv));

    const long before = proc_kib(srv.proc->pid, "VmHWM");
    bytes burst;
    // Every push costs the address sanitizer's server several allocations, and
    // there no peak is measured: half the burst still fills more than one
    // turn's read, frames and pushes, which is the path this case is about.
    constexpr int kNotices = qvtest::kAddressSanitizer ? 6000 : 12000;
    for (int i = 0; i < kNotices; i++) {
        const bytes f = frame_of(13, tlv(17, conv));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_GT(burst.size(), QVS_TURN_READ_MAX);
    static_assert(kNotices > QVS_TURN_FRAMES_MAX && kNotices * 31 > QVS_TURN_PUSHES_MAX);
    ASSERT_EQ(SSL_write(a1.c.ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
    int got = 0;
    while (got < kNotices) {
        const bytes f = b1.c.read();
        ASSERT_FALSE(f.empty()) << "ben was dropped after " << got << " notices";
        got += f[3] == 13;
    }
    const long after = proc_kib(srv.proc->pid, "VmHWM");
    // the address sanitizer's quarantine keeps what was freed: the peak says nothing there
    if (!qvtest::kAddressSanitizer) {
        EXPECT_LT(after - before, 8 * 1024) << "the server's peak memory grew by " << (after - before) / 1024 << " MiB";
    }
}
