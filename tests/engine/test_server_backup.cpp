// The server's recovery-key escrow and history backups against the real
// program: the escrow set, rotated and handed between an account's devices
// (and to none of another's), and backups kept on disk, listed, replaced past
// eight, deleted with their files, kept across a restart and past the blob
// expiry, and refused for blobs that are not the account's own finished ones.
#include "e2e_support.h"
#include "engine_support.h"

#include "client_account.h"
#include "client_transfer.h"
#include "quorvane_backup.h"
#include "quorvane_escrow.h"
#include "quorvane_frames.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <sqlite3.h>


using namespace qvtest;

namespace {

constexpr uint8_t TAG_TOTAL = 24, TAG_ID = 23, TAG_HEADER = 85, TAG_ESCROW = 80, TAG_DEVICE = 52, TAG_SEALED = 89;
constexpr uint64_t kClock = 1700000000000, kDay = 86400000;

bytes rk_escrow(const Device &d, const bytes &rk) {
    bytes rec(QV_ESCROW_LEN);
    EXPECT_EQ(quorvane_escrow_seal_rk(rk.data(), d.user.c_str(), d.keys.k.identity_priv, rec.data()), 0);
    return rec;
}

bytes header_of_salt(const bytes &salt) {
    bytes h(QV_BACKUP_HDR_LEN);
    EXPECT_EQ(quorvane_backup_hdr_encode(salt.data(), h.data()), 0);
    return h;
}

// The 178 that answers what was just sent; 255 when none came.
uint8_t backup_ack(Device &d) {
    uint8_t r = 255;
    EXPECT_TRUE(d.until([&] { return quorvane_cs_take_backup_ack(d.cs.get(), &r) == 1; }));
    return r;
}

std::vector<quorvane_backup_slot> slots(Device &d) {
    std::vector<quorvane_backup_slot> out(QV_BACKUP_SLOTS);
    size_t n = 0;
    EXPECT_EQ(quorvane_cs_backup_list(d.cs.get()), 0);
    EXPECT_TRUE(d.until([&] { return quorvane_cs_take_backup_slots(d.cs.get(), out.data(), out.size(), &n) == 1; }));
    out.resize(n);
    return out;
}

// A whole sealed-stream-shaped upload through the session's own blob pump; its server id.
bytes upload(Device &d, size_t plain) {
    const bytes data = random_bytes(quorvane_blob_sealed_len(plain));
    EXPECT_EQ(quorvane_cs_blob_upload(d.cs.get(), data.data(), data.size(), nullptr), 0);
    int finished = 0, ok = 0;
    uint8_t id[16];
    EXPECT_TRUE(d.until([&] {
        blob_pump(d.cs.get());
        return quorvane_cs_blob_poll(d.cs.get(), &finished, &ok, id, nullptr) == 1 && finished;
    }));
    quorvane_cs_blob_reset(d.cs.get());
    EXPECT_EQ(ok, 1);
    return bytes(id, id + 16);
}

uint8_t register_backup(Device &d, const bytes &id, const bytes &header) {
    EXPECT_EQ(quorvane_cs_backup_set(d.cs.get(), id.data(), header.data()), 0);
    return backup_ack(d);
}

std::string blob_file(const ServerProc &srv, const bytes &id) {
    static const char *hex = "0123456789abcdef";
    std::string name;
    for (uint8_t b : id) name += {hex[b >> 4], hex[b & 15]};
    return srv.data + "/blobs/" + name;
}

bytes device_id(const Device &d) {
    bytes id(16);
    EXPECT_EQ(quorvane_device_id(d.keys.k.device_x25519_pub, d.keys.k.device_ed25519_pub, id.data()), 0);
    return id;
}

// bob (the first, so the server's admin), amy on two devices and eve,
// enrolled once a stage, on SRV started from a copy of their accounts: the
// escrow and deletion cases need them signed in, not their enrolling. A
// case brings online, in order, the devices it uses.
struct Enrolled {
    Device bob, one, two, eve;
    explicit Enrolled(ServerProc &srv) : bob(srv, "bob", 2), one(srv, "amy", 1), two(srv, "amy", 1), eve(srv, "eve", 5) {}
    void up(std::initializer_list<Device *> used) {
        std::string why;
        ASSERT_TRUE(enrolled_once(bob.srv, {&bob, &one, &two, &eve}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(bring_online(used));
    }
};

// Sends a frame as it is (records of any size).
void send_raw(Device &d, uint8_t type, const bytes &payload) {
    const bytes f = frame_of(type, payload);
    ASSERT_EQ(quorvane_cnet_send(d.cs->cnet, f.data(), f.size()), 0);
    d.pump();
}

}  // namespace

// First escrow, a second device that has no key gets the record and then the
// key itself from the first device, sealed to it; a rotation reaches the other
// device at once; another account's device can hand nothing to ours; the
// record outlives a restart; a record that is not a recovery-key escrow is refused.
TEST(ServerBackup, EscrowSharedBetweenOwnDevices) {
    ServerProc srv;
    Enrolled e(srv);
    ASSERT_NO_FATAL_FAILURE(e.up({&e.one, &e.two, &e.eve}));
    Device &one = e.one, &two = e.two, &eve = e.eve;

    uint8_t rec[QV_ESCROW_LEN];
    int has = -1;
    ASSERT_EQ(quorvane_cs_rk_request(one.cs.get(), 0), 0);
    ASSERT_TRUE(one.until([&] { return quorvane_cs_take_rk_escrow(one.cs.get(), rec, &has) == 1; }));
    EXPECT_EQ(has, 0);

    const bytes rk = random_bytes(32), first = rk_escrow(one, rk);
    ASSERT_EQ(quorvane_cs_escrow_rk_set(one.cs.get(), first.data()), 0);
    EXPECT_EQ(backup_ack(one), 0);
    ASSERT_TRUE(two.until([&] { return quorvane_cs_take_rk_escrow(two.cs.get(), rec, &has) == 1; })) << "the other device is told";
    ASSERT_EQ(has, 1);
    EXPECT_EQ(bytes(rec, rec + QV_ESCROW_LEN), first);

    // the second device asks its sibling for the key
    ASSERT_EQ(quorvane_cs_rk_request(two.cs.get(), 1), 0);
    ASSERT_TRUE(two.until([&] { return quorvane_cs_take_rk_escrow(two.cs.get(), rec, &has) == 1; }));
    EXPECT_EQ(has, 1);
    uint8_t peer_id[16], peer_key[32];
    ASSERT_TRUE(one.until([&] { return quorvane_cs_take_rk_peer(one.cs.get(), peer_id, peer_key) == 1; }));
    EXPECT_EQ(bytes(peer_id, peer_id + 16), device_id(two));
    EXPECT_EQ(bytes(peer_key, peer_key + 32), bytes(two.dev_key(), two.dev_key() + 32));
    EXPECT_FALSE(eve.until([&] { return quorvane_cs_take_rk_peer(eve.cs.get(), peer_id, peer_key) == 1; }, 300)) << "another account's device is not asked";

    ASSERT_EQ(quorvane_cs_rk_share(one.cs.get(), peer_id, peer_key, rk.data()), 0);
    one.pump();
    uint8_t got[32], got_escrow[QV_ESCROW_LEN];
    ASSERT_TRUE(two.until([&] { return quorvane_cs_take_rk_delivered(two.cs.get(), got, got_escrow, &has) == 1; }));
    EXPECT_EQ(bytes(got, got + 32), rk);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(bytes(got_escrow, got_escrow + QV_ESCROW_LEN), first);

    // eve names amy's device: nothing reaches it, and eve's own connection stays
    const bytes foreign = random_bytes(80);
    const size_t before = two.seen.size();
    send_raw(eve, QV_FT_RK_SHARE, cat({tlv(TAG_DEVICE, device_id(two)), tlv(TAG_SEALED, foreign)}));
    ASSERT_TRUE(eve.sync());
    ASSERT_TRUE(two.sync());
    EXPECT_FALSE(two.saw_since(before, QV_FT_RK_DELIVERED));

    // rotation
    const bytes rk2 = random_bytes(32), second = rk_escrow(one, rk2);
    ASSERT_EQ(quorvane_cs_escrow_rk_set(one.cs.get(), second.data()), 0);
    EXPECT_EQ(backup_ack(one), 0);
    ASSERT_TRUE(two.until([&] { return quorvane_cs_take_rk_escrow(two.cs.get(), rec, &has) == 1; }));
    EXPECT_EQ(bytes(rec, rec + QV_ESCROW_LEN), second);

    // a password escrow is not a recovery-key escrow; a record of the wrong size ends the connection
    bytes pw(QV_ESCROW_LEN);
    ASSERT_EQ(quorvane_escrow_seal_pw("pw", "amy", one.keys.k.identity_priv, pw.data()), 0);
    ASSERT_EQ(quorvane_cs_escrow_rk_set(one.cs.get(), pw.data()), 0);
    EXPECT_EQ(backup_ack(one), 2);
    send_raw(two, QV_FT_ESCROW_RK_SET, tlv(TAG_ESCROW, bytes(81, 1)));
    EXPECT_TRUE(wait_until([&] {
        two.pump();
        return quorvane_cnet_get_state(two.cs->cnet) != QV_CNET_UP;
    }, kWaitMs));

    // the rotated record is on disk
    one.offline();
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    ASSERT_TRUE(srv.start(true));
    ASSERT_TRUE(one.online());
    ASSERT_EQ(quorvane_cs_rk_request(one.cs.get(), 0), 0);
    ASSERT_TRUE(one.until([&] { return quorvane_cs_take_rk_escrow(one.cs.get(), rec, &has) == 1; }));
    EXPECT_EQ(bytes(rec, rec + QV_ESCROW_LEN), second);
}

// A backup names the account's own finished blob with a backup header; it is
// listed with its size and time, the ninth replaces the oldest (whose file
// goes), a delete takes every one with its file, and what is kept survives a
// restart and the blob expiry that takes an unnamed blob of the same age.
TEST(ServerBackup, BackupsKeptListedReplacedDeleted) {
    ServerProc srv({{"QVS_TEST_CLOCK_MS", std::to_string(kClock)}});
    srv.args = {"--blob-keep-days", "1"};
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1), eve(srv, "eve", 2);
    bring_up({&amy, &eve});
    EXPECT_TRUE(slots(amy).empty());

    std::vector<bytes> ids, headers;
    for (int i = 0; i < 9; i++) {
        ids.push_back(upload(amy, 1000 + 70000 * static_cast<size_t>(i)));
        headers.push_back(header_of_salt(random_bytes(16)));
        ASSERT_EQ(register_backup(amy, ids.back(), headers.back()), 0) << i;
        if (i == 0) {
            EXPECT_EQ(register_backup(amy, ids[0], headers[0]), 0) << "named twice, kept once";
        }
    }
    std::vector<quorvane_backup_slot> s = slots(amy);
    ASSERT_EQ(s.size(), QV_BACKUP_SLOTS);
    for (size_t k = 0; k < s.size(); k++) {
        SCOPED_TRACE(k);
        const size_t i = 8 - k;  // newest first
        EXPECT_EQ(bytes(s[k].id, s[k].id + 16), ids[i]);
        EXPECT_EQ(bytes(s[k].id + 16, s[k].id + 32), bytes(16, 0));
        EXPECT_EQ(s[k].value_a, kClock);
        EXPECT_EQ(s[k].value_b, quorvane_blob_sealed_len(1000 + 70000 * i));
        EXPECT_EQ(s[k].flag, 1);
        EXPECT_EQ(bytes(s[k].header, s[k].header + 21), headers[i]);
    }
    EXPECT_FALSE(exists(blob_file(srv, ids[0]))) << "the replaced backup's file";
    EXPECT_TRUE(exists(blob_file(srv, ids[1])));

    // what is not the account's own finished blob, or not a backup header
    const bytes eves = upload(eve, 500);
    // an upload begun and never ended
    const size_t asked = amy.seen.size();
    send_raw(amy, QV_FT_BLOB_BEGIN, tlv(TAG_TOTAL, {0, 0, 0, 0, 0, 0, 0x10, 0}));
    const uint8_t *open_id = nullptr;
    ASSERT_TRUE(amy.until([&] {
        for (size_t i = asked; i < amy.seen.size() && !open_id; i++)
            if (amy.seen[i][3] == QV_FT_BLOB_ACCEPTED && quorvane_tlv_find_fixed(amy.seen[i].data() + 8, amy.seen[i].size() - 8, TAG_ID, 16, &open_id) != 0)
                open_id = nullptr;
        return open_id != nullptr;
    }));
    const bytes unfinished(open_id, open_id + 16);  // copied before the record of frames grows
    bytes bad_header = headers[1];
    bad_header[4] = 9;
    struct {
        const char *why;
        bytes id, header;
        uint8_t status;
    } refused[] = {
        {"another account's blob", eves, headers[1], 1},
        {"an unfinished upload", unfinished, headers[1], 1},
        {"an id nobody gave out", random_bytes(16), headers[1], 1},
        {"not a backup header", ids[1], bad_header, 2},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(register_backup(amy, c.id, c.header), c.status);
    }
    EXPECT_EQ(register_backup(eve, ids[1], headers[1]), 1) << "eve names amy's";
    EXPECT_TRUE(slots(eve).empty());
    EXPECT_EQ(slots(amy).size(), QV_BACKUP_SLOTS);

    // a day and more later: the unnamed blob expires, the backups' do not
    amy.offline();
    eve.offline();
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(kClock + 3 * kDay);
    ASSERT_TRUE(srv.start(true));
    EXPECT_FALSE(exists(blob_file(srv, eves)));
    ASSERT_TRUE(amy.online());
    s = slots(amy);
    ASSERT_EQ(s.size(), QV_BACKUP_SLOTS);
    for (int i = 1; i < 9; i++) EXPECT_TRUE(exists(blob_file(srv, ids[static_cast<size_t>(i)]))) << i;

    // delete: every backup and its file
    ASSERT_EQ(quorvane_cs_backup_delete(amy.cs.get()), 0);
    EXPECT_EQ(backup_ack(amy), 0);
    EXPECT_TRUE(slots(amy).empty());
    for (int i = 0; i < 9; i++) EXPECT_FALSE(exists(blob_file(srv, ids[static_cast<size_t>(i)]))) << i;

    // malformed records end the connection
    send_raw(amy, QV_FT_BACKUP_SET, cat({tlv(TAG_ID, random_bytes(15)), tlv(TAG_HEADER, headers[1])}));
    EXPECT_TRUE(wait_until([&] {
        amy.pump();
        return quorvane_cnet_get_state(amy.cs->cnet) != QV_CNET_UP;
    }, kWaitMs));
}

namespace {

// Every table and column of the database that holds any of `needles`, as "table.column".
std::vector<std::string> rows_holding(const std::string &db_path, const std::vector<bytes> &needles) {
    std::vector<std::string> found;
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    sqlite3_stmt *q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &q, nullptr), SQLITE_OK);
    while (sqlite3_step(q) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    for (const std::string &t : tables) {
        EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM " + t).c_str(), -1, &q, nullptr), SQLITE_OK);
        while (sqlite3_step(q) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(q); i++) {
                const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(q, i));
                const bytes v(p, p + sqlite3_column_bytes(q, i));
                for (const bytes &n : needles)
                    if (std::search(v.begin(), v.end(), n.begin(), n.end()) != v.end()) found.push_back(t + "." + sqlite3_column_name(q, i));
            }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return found;
}

}  // namespace

// Deleting the account takes the password (a wrong one changes nothing), ends
// every connection of the account, and leaves nothing of it in the database
// (its id, name and device keys are in no row: conversations left, the one it
// was alone in gone, copies waiting for it and sent by it, backups, blobs and
// their files, the escrow); the name can be registered again.
TEST(ServerBackup, AccountDeletionLeavesNothing) {
    ServerProc srv;
    Enrolled e(srv);  // bob the server's admin: its only admin may not leave while others stay
    ASSERT_NO_FATAL_FAILURE(e.up({&e.bob, &e.one, &e.two}));
    Device &one = e.one, &two = e.two, &bob = e.bob;
    const bytes shared = random_bytes(16), alone = random_bytes(16);
    quorvane_member both[2] = {member_of({&one, &two}), member_of({&bob})}, just[1] = {member_of({&one, &two})};
    ASSERT_EQ(quorvane_cs_create_conv(one.cs.get(), shared.data(), random_bytes(32).data(), both, 2), 0);
    ASSERT_EQ(quorvane_cs_create_conv(one.cs.get(), alone.data(), random_bytes(32).data(), just, 1), 0);
    ASSERT_TRUE(one.sync());
    ASSERT_TRUE(bob.sync());
    two.offline();  // copies wait for it
    bob.send_text(shared, "to amy");
    bob.acks(1);
    one.send_text(shared, "to bob");
    one.send_text(alone, "to myself");
    one.acks(2);
    ASSERT_EQ(quorvane_cs_escrow_rk_set(one.cs.get(), rk_escrow(one, random_bytes(32)).data()), 0);
    EXPECT_EQ(backup_ack(one), 0);
    const bytes kept = upload(one, 5000);
    ASSERT_EQ(register_backup(one, kept, header_of_salt(random_bytes(16))), 0);
    const bytes loose = upload(one, 7000);

    ASSERT_EQ(quorvane_cs_delete_account(one.cs.get(), "wrong horse"), 0);
    uint8_t r = 255;
    ASSERT_TRUE(one.until([&] { return quorvane_cs_take_account_delete(one.cs.get(), &r) == 1; }));
    EXPECT_EQ(r, 1);
    ASSERT_EQ(quorvane_cs_delete_account(one.cs.get(), "correct horse"), 0);
    ASSERT_TRUE(one.until([&] { return quorvane_cs_take_account_delete(one.cs.get(), &r) == 1; }));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(wait_until([&] {
        one.pump();
        return quorvane_cnet_get_state(one.cs->cnet) != QV_CNET_UP;
    }, kWaitMs));
    EXPECT_TRUE(bob.sync()) << "others go on";
    EXPECT_FALSE(two.online()) << "no device of it signs in";
    EXPECT_FALSE(exists(blob_file(srv, kept)));
    EXPECT_FALSE(exists(blob_file(srv, loose)));

    const bytes uid(one.uid, one.uid + 16);
    one.offline();
    bob.offline();
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    const std::vector<bytes> needles = {uid, bytes(one.dev_key(), one.dev_key() + 32),
                                        bytes(two.dev_key(), two.dev_key() + 32), bytes(one.keys.k.identity_pub, one.keys.k.identity_pub + 32),
                                        alone};
    EXPECT_EQ(rows_holding(srv.data + "/quorvane.db", needles), std::vector<std::string>{});
    EXPECT_EQ(rows_holding(srv.data + "/quorvane.db", {shared, bytes(bob.uid, bob.uid + 16)}).empty(), false) << "bob's part stays";

    ASSERT_TRUE(srv.start(true));
    Device again(srv, "amy", 3);
    ASSERT_TRUE(again.enroll()) << "the name is free";
    ASSERT_TRUE(again.online());
    EXPECT_NE(bytes(again.uid, again.uid + 16), uid);
}
