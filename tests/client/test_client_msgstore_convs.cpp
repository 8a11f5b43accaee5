// Message store: conversations, members and settings, with the conversation
// lists of every older version (tests/client/data/msgstore), checked against
// tests/scripts/msgstore_xcheck.py.
#include "msgstore_fixture.h"

namespace {


// "convs.dat" is judged at open by its version; a file of a version this
// program does not read stays byte for byte until something writes the list,
// which writes the current version and keeps the old bytes aside.
TEST_F(Msgstore, ConvListVersionsJudgedAtOpen) {
    // Builds a plaintext list of one version byte followed by four zero bytes, which opens with no
    // conversations for every case; the last case below is one byte shorter than this five-byte
    // list.
    auto empty_list = [](int version) { return bytes(1, char(version)) + unhex("00000000"); };
    // One sealed list to open: `what` labels the trace, `pt` is the plaintext the script seals,
    // `usable` says whether the store reads it, and `logged` is the text expected in the log when
    // it does not.
    struct Case {
        const char *what;
        bytes pt;
        bool usable;
        const char *logged;  // why an unusable one is not read
    } cases[] = {
        {"12", empty_list(12), false, "is of an older version than this program reads"},
        {"13", empty_list(13), true, nullptr},
        {"22", empty_list(22), true, nullptr},
        {"23", empty_list(23), false, "is of a newer version than this program reads"},
        {"255", empty_list(255), false, "is of a newer version than this program reads"},
        {"4 bytes of version 22", unhex("16000000"), false, "is too short to be a conversation list"},
    };
    // Each case runs on its own store directory, so one case's aside or rewritten list cannot be
    // seen by the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is named by the case's index in the array, e.g. the fourth case gets
        // "cv3"; `path` is the list file inside it.
        const std::string sub = tmp.file(std::string("cv") + std::to_string(&c - cases)), path = sub + "/convs.dat";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        // The independent script seals the plaintext, so the store opens a file it never wrote
        // itself.
        script_seal(path, c.pt);
        // The sealed bytes as written, compared later with the file after a plain open and with
        // the aside kept after a write.
        const bytes before = qvtest::read_file(path);
        {
            // The capture covers only the open and close of this first store, so its lines come
            // from judging the file at open.
            qvtest::LogCapture log;
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            EXPECT_EQ(ms->conv_count, 0u);
            // `unreadable` reports 1 for a list the store refused to read and 0 otherwise. Either
            // way the count above is 0: a refused list is treated as holding no conversations.
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), c.usable ? 0 : 1);
            if (c.logged) {
                EXPECT_TRUE(log.contains(c.logged)) << log.text();
            } else {
                // A readable list, even of an older version, logs nothing that names the file.
                EXPECT_FALSE(log.contains("convs.dat")) << log.text();
            }
        }
        // Opening and closing without a change leaves the file byte for byte as sealed, including
        // the unreadable ones.
        EXPECT_EQ(qvtest::read_file(path), before);
        {
            // A second store, opened only to make one change, which forces the list to be written.
            auto ms = open_store(sub);
            // The put writes the list. For an unreadable file, the old bytes go aside first, as
            // checked below.
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 1))), 0);
        }
        // The script decodes the new file: it is in the current version with the one conversation
        // just put, whatever the old file held.
        fields f = script_describe("convs", path);
        EXPECT_EQ(f["version"], "22");
        EXPECT_EQ(f["count"], "1");
        EXPECT_EQ(f["c0.id"], hex(id.conv));
        // Files whose names begin with the aside prefix. A readable list needs no aside; a refused
        // one gets exactly one.
        auto asides = names_in(sub, "convs.dat.unread-");
        ASSERT_EQ(asides.size(), c.usable ? 0u : 1u);
        if (!c.usable) {
            // The aside holds the sealed file exactly, so nothing in the unread list is lost by
            // the rewrite.
            EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), before) << "the aside holds the original bytes";
        }
    }
}

// Every version of the list loads with the defaults of the fields it lacks,
// opening leaves it as it is, and the first change writes the current version.
TEST_F(Msgstore, ConvListOfEveryVersionLoadsAndIsRewrittenCurrent) {
    // Each version from 13 to 22 has a fixture file in the data directory holding the same two
    // conversations, A first, then B. Each later version adds fields the older ones lack.
    for (int v = 13; v <= 22; v++) {
        SCOPED_TRACE(v);
        std::string sub = tmp.file(std::string("v").append(std::to_string(v)));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        // The fixture is copied in place of the list, so the store opens a file of that version as
        // found on disk.
        copy_file(kData + "convs-" + std::to_string(v) + ".dat", sub + "/convs.dat");
        // Kept to prove that opening and reading alone leave the file as it was.
        const bytes original = qvtest::read_file(sub + "/convs.dat");
        // Run three times with the same expectations: after the first open, after a change in the
        // same store, and after reopening the rewritten file. So neither the upgrade in memory nor
        // the rewrite to the current version alters a value. Where a version lacks a field, the
        // expectation is its default.
        auto check = [&](quorvane_msgstore *ms) {
            ASSERT_EQ(quorvane_msgstore_conv_count(ms), 2u);
            EXPECT_EQ(quorvane_msgstore_unreadable(ms, "convs.dat"), 0);
            const quorvane_ms_conv *a = quorvane_msgstore_conv_at(ms, 0);
            ASSERT_EQ(raw(a->id, 16), kA);
            uint8_t keys[9][32];
            // The current key comes first, then the older keys, newest first. The count 3 is one
            // current and two older keys.
            ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms, u8(kA), keys, 9), 3u);
            EXPECT_EQ(raw(keys[0], 32), filled(32, 0x11));
            EXPECT_EQ(raw(keys[1], 32), filled(32, 0x31));
            EXPECT_EQ(raw(keys[2], 32), filled(32, 0x32));
            EXPECT_EQ(a->send_counter, 4242u);
            uint8_t peer[16], pkey[32];
            // `get_peer` returns 1 when the conversation holds a peer and fills both buffers.
            EXPECT_EQ(quorvane_msgstore_get_peer(ms, u8(kA), peer, pkey), 1);
            EXPECT_EQ(raw(peer, 16), filled(16, 0x21));
            EXPECT_EQ(raw(pkey, 32), filled(32, 0x22));
            // Not verified, yet marked as changed. This is the state the verification rule leaves
            // when the peer's key changes after it was verified (see PeerVerificationAndProfiles).
            EXPECT_EQ(quorvane_msgstore_get_verified(ms, u8(kA)), 0);
            EXPECT_EQ(quorvane_msgstore_identity_changed(ms, u8(kA)), 1);
            char t1[200], t2[200];
            EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms, u8(kA), t1, sizeof t1, t2, sizeof t2), 1);
            EXPECT_STREQ(t1, "Peer A");
            EXPECT_STREQ(t2, "about A");
            // `get_label` returns 0 on success with the text filled, unlike the profile and
            // group-name readers, which return 1 when they hold text.
            EXPECT_EQ(quorvane_msgstore_get_label(ms, u8(kA), t1, sizeof t1), 0);
            EXPECT_STREQ(t1, "label A");
            EXPECT_EQ(quorvane_msgstore_get_group_name(ms, u8(kA), t1, sizeof t1), 1);
            EXPECT_STREQ(t1, "Group A");
            // Avatars are held as raw bytes with a length. The expected byte strings are the
            // fixture's as they stand.
            EXPECT_EQ(raw(a->peer_avatar, a->peer_avatar_len), std::string("\x05").append(filled(30, 'P')));
            EXPECT_EQ(raw(a->group_avatar, a->group_avatar_len), std::string("\x07").append(filled(20, 'G')));
            // The second argument of `mode` picks the setting: 0 here and 1 below. The result is
            // the stored mode for that setting.
            EXPECT_EQ(quorvane_msgstore_mode(ms, u8(kA), 0), 2);
            EXPECT_EQ(quorvane_msgstore_get_blocked(ms, u8(kA)), 1);
            EXPECT_EQ(quorvane_msgstore_get_read(ms, u8(kA)), 777u);
            // members: devices from 15, muted from 19
            ASSERT_EQ(quorvane_msgstore_member_count(ms, u8(kA)), 2u);
            // Preset to 9, so reading 1 afterwards proves `member_at` wrote the role.
            uint8_t user[16], ik[32], k2[32], role = 9;
            ASSERT_EQ(quorvane_msgstore_member_at(ms, u8(kA), 0, user, ik, k2, &role), 0);
            EXPECT_EQ(raw(user, 16), filled(16, 0x41));
            EXPECT_EQ(raw(ik, 32), filled(32, 0x42));
            EXPECT_EQ(raw(k2, 32), filled(32, 0x43));
            EXPECT_EQ(role, 1);
            EXPECT_EQ(quorvane_msgstore_member_name(ms, u8(kA), u8(filled(16, 0x41)), t1, sizeof t1), 1);
            EXPECT_STREQ(t1, "Mem one");
            // Returns 0 for this user id, where a user outside the member list gives -1 (see
            // MembersDevicesMutesAndRoles).
            EXPECT_EQ(quorvane_msgstore_member_name(ms, u8(kA), u8(filled(16, 0x51)), t1, sizeof t1), 0);
            uint8_t d1[5][32], d2[5][32];
            // Returns the number of device pairs copied into the two arrays, at most the capacity
            // given (5).
            size_t nd = quorvane_msgstore_member_devices(ms, u8(kA), u8(filled(16, 0x41)), d1, d2, 5);
            // Lists before version 15 have no device field, so the member loads with none.
            EXPECT_EQ(nd, v >= 15 ? 1u : 0u);
            if (nd == 1) {
                EXPECT_EQ(raw(d1[0], 32), filled(32, 0x44));
                EXPECT_EQ(raw(d2[0], 32), filled(32, 0x45));
            }
            // Mutes are read by the member's position in the list, not by user id: position 0 is
            // muted only where the version stores mutes.
            EXPECT_EQ(quorvane_msgstore_member_muted(ms, u8(kA), 0), v >= 19 ? 1 : 0);
            EXPECT_EQ(quorvane_msgstore_member_muted(ms, u8(kA), 1), 0);
            // trailer: hidden and floor from 14, cursor 16, retention 17, has-key 18, the rest 20
            EXPECT_EQ(quorvane_msgstore_conv_hidden(ms, u8(kA)), v >= 14 ? 1 : 0);
            EXPECT_EQ(quorvane_msgstore_history_floor(ms, u8(kA)), v >= 14 ? 5000u : 0u);
            // From 16 the stored cursor, 6000. At 14 and 15 there is no cursor field, so it reads
            // as the history floor, 5000, because the sync cursor never drops below the floor.
            // Before 14 there is neither, so it reads 0.
            EXPECT_EQ(quorvane_msgstore_sync_cursor(ms, u8(kA)), v >= 16 ? 6000u : v >= 14 ? 5000u : 0u);
            EXPECT_EQ(quorvane_msgstore_get_retention(ms, u8(kA)), v >= 17 ? 30u : 0u);
            // From 20 the kind is announced in the file and reads 2. Earlier the kind is derived
            // from the conversation itself and reads 1.
            EXPECT_EQ(quorvane_msgstore_kind(ms, u8(kA)), v >= 20 ? 2 : 1) << "announced channel, or derived group";
            EXPECT_EQ(quorvane_msgstore_read_mark(ms, u8(kA)), v >= 20 ? 888u : 0u);
            EXPECT_EQ(quorvane_msgstore_mode(ms, u8(kA), 1), v >= 20 ? 2 : 0);
            // B: the out-of-range bytes read as 0; locked only where the version can say so
            EXPECT_EQ(quorvane_msgstore_conv_locked(ms, u8(kB)), v >= 18 ? 1 : 0);
            EXPECT_EQ(quorvane_msgstore_mode(ms, u8(kB), 0), 0);
            EXPECT_EQ(quorvane_msgstore_mode(ms, u8(kB), 1), 0);
            // B's stored kind byte is 0 in every version, including those where its out-of-range
            // bytes are clamped.
            EXPECT_EQ(quorvane_msgstore_conv_at(ms, 1)->kind, 0);
            // Null buffers are allowed; the call still reports whether a peer is held, and B has
            // none.
            EXPECT_EQ(quorvane_msgstore_get_peer(ms, u8(kB), nullptr, nullptr), 0);
            // store-wide bytes: mute and notification defaults from 20, car flags 21, receipts 22
            EXPECT_EQ(ms->mute_defaults, v >= 20 ? 5 : 0);
            EXPECT_EQ(ms->notif_defaults, v >= 20 ? 2 : 0);
            EXPECT_EQ(quorvane_msgstore_car_flags(ms), v >= 21 ? 6 : 0);
            // Receipts default to on (1) when the byte is absent. In version 22, bit 0 of the last
            // byte set means receipts off and bit 1 is the backup mark (see
            // TheBackupDeletionMarkLeavesTheReceiptsBitAlone), so an all-ones byte reads off and
            // marked.
            EXPECT_EQ(quorvane_msgstore_send_receipts(ms), v >= 22 ? 0 : 1);
            EXPECT_EQ(quorvane_msgstore_backups_to_delete(ms), v >= 22 ? 1 : 0) << "the fixture's last byte is all ones";
        };
        {
            // First open: the values come from the old layout with defaults filled in.
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            check(ms.get());
            ms.reset();
            // Compared only after `reset` closes the store, because closing is where pending state
            // may be written.
            EXPECT_EQ(qvtest::read_file(sub + "/convs.dat"), original) << "opening rewrote the list";
            // A fresh store makes the first change. The file afterwards is in the current version,
            // so this call wrote the list even though A was already blocked.
            ms = open_store(sub);
            ASSERT_EQ(quorvane_msgstore_set_blocked(ms.get(), u8(kA), 1), 0);
            check(ms.get());
        }
        // Only a refused list is kept aside; upgrading a readable one replaces it in place.
        EXPECT_TRUE(names_in(sub, "convs.dat.unread-").empty()) << "a readable older list needs no aside";
        fields f = script_describe("convs", sub + "/convs.dat");
        EXPECT_EQ(f["version"], "22");
        EXPECT_EQ(f["count"], "2");
        // "complete" is the script's report that it read every entry and the store-wide bytes
        // after them.
        EXPECT_EQ(f["complete"], "1");
        EXPECT_EQ(f["c0.members"], "2");
        // The script prints devices as first:second pairs of hex, and "-" when the member has
        // none.
        EXPECT_EQ(f["c0.m0.devices"], v >= 15 ? hex(filled(32, 0x44)) + ":" + hex(filled(32, 0x45)) : "-");
        EXPECT_EQ(f["c0.m0.muted"], v >= 19 ? "1" : "0");
        EXPECT_EQ(f["c0.cursor"], v >= 16 ? "6000" : "0");
        // In the file the kind is stored one above the store's value, with 0 meaning not
        // announced. So versions from 20 carry the announced kind 2 as "3"; earlier lists leave it
        // unannounced, "0".
        EXPECT_EQ(f["c0.kind"], v >= 20 ? "3" : "0");
        // Lists before 18 could not say B was locked, so B loaded with a key and is written with
        // has_key 1.
        EXPECT_EQ(f["c1.has_key"], v >= 18 ? "0" : "1");
        // The four store-wide bytes: mute defaults, notification defaults, car flags, and the
        // receipts/mark byte. A field that came from the fixture keeps its value; one the old
        // version lacked is written 0. For example, version 21 gives "5,2,6,0".
        EXPECT_EQ(f["settings"], v >= 22 ? "5,2,6,3" : v == 21 ? "5,2,6,0" : v == 20 ? "5,2,0,0" : "0,0,0,0");
        // Reopening the rewritten current-version file must give the same values as the old layout
        // did.
        auto ms = open_store(sub);
        check(ms.get());
    }
}

// Every setting of a conversation and of the store, set through the store,
// survives a reopen and reads back in the independent decoder.
TEST_F(Msgstore, ConversationSettingsSurviveReopen) {
    // Two conversations: c1 gets every setting, c2 stays a locked placeholder. k1 and k2 are c1's
    // first and second keys.
    const bytes c1 = filled(16, 0x01), c2 = filled(16, 0x02), k1 = filled(32, 0x0a), k2 = filled(32, 0x0b);
    const bytes peer = filled(16, 0x0c), pkey = filled(32, 0x0d);
    // Only the first byte of each id and key is set; the rest of each row is zero.
    const uint8_t users[3][16] = {{0x31}, {0x32}, {0x33}}, iks[3][32] = {{0x41}, {0x42}, {0x43}},
                  sks[3][32] = {{0x51}, {0x52}, {0x53}}, roles[3] = {0, 1, 2};
    const uint8_t dev1[2][32] = {{0x61}, {0x62}}, dev2[2][32] = {{0x71}, {0x72}};
    // One meta, zero-initialized and then given a key, mime and name, is used for both avatars.
    quorvane_file_meta av{};
    memset(av.blob.key, 0x77, sizeof av.blob.key);
    strcpy(av.mime, "image/png");
    strcpy(av.name, "p.png");
    {
        auto ms = open();
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c1), u8(k1)), 0);
        // A second key for the same conversation: k2 becomes current and k1 the one older key, as
        // read back after the reopen.
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c1), u8(k2)), 0);
        // c2 exists without a key; `get_conv` on it returns 0 after the reopen.
        ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(c2)), 0);
        // Each call returns the next send counter and stores it, so the value after reopening is
        // 3.
        EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(c1)), 1u);
        EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(c1)), 2u);
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(c1), "work"), 0);
        ASSERT_EQ(quorvane_msgstore_set_peer(ms.get(), u8(c1), u8(peer), u8(pkey)), 0);
        // Any nonzero flag is stored as 1; 7 reads back 1.
        ASSERT_EQ(quorvane_msgstore_set_verified(ms.get(), u8(c1), 7), 0);
        ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(c1), "Pat", "hi"), 0);
        ASSERT_EQ(quorvane_msgstore_set_peer_avatar(ms.get(), u8(c1), &av), 0);
        ASSERT_EQ(quorvane_msgstore_set_group_avatar(ms.get(), u8(c1), &av), 0);
        ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c1), "team"), 0);
        ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c1), users, iks, sks, roles, 3), 0);
        ASSERT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c1), users[1], dev1, dev2, 2), 0);
        const uint8_t mute_users[1][16] = {{0x33}}, mute_flags[1] = {1};
        // Mutes are given by user id with a flag per entry. User 0x33 is the third member, so
        // position 2 reads muted after the reopen.
        ASSERT_EQ(quorvane_msgstore_set_member_muted(ms.get(), u8(c1), mute_users, mute_flags, 1), 0);
        ASSERT_EQ(quorvane_msgstore_set_member_name(ms.get(), u8(c1), users[0], "Zoe"), 0);
        ASSERT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(c1), 2), 0);
        ASSERT_EQ(quorvane_msgstore_set_read(ms.get(), u8(c1), 40), 0);
        // `set_read_mark` returns 1 when the mark moved, not 0.
        ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c1), 41), 1);
        // A cursor note is kept in memory and marked dirty; it is not written by itself.
        quorvane_msgstore_note_cursor(ms.get(), u8(c1), 42);
        // Setting 1 gets mode 1, read back as mode 1 and written by the script as "notif".
        ASSERT_EQ(quorvane_msgstore_set_mode(ms.get(), u8(c1), 1, 1), 0);
        // Muting sets setting 0's mode to 1, hence "mute" 1 in the file.
        ASSERT_EQ(quorvane_msgstore_set_muted(ms.get(), u8(c1), 1), 0);
        // Blocked, like verified, is stored as 0 or 1, so 3 reads back 1.
        ASSERT_EQ(quorvane_msgstore_set_blocked(ms.get(), u8(c1), 3), 0);
        ASSERT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(c1), 9), 0);
        // Arguments are setting, kind, value. Setting 0 sets the kind's bit for a 1: kind 2 with
        // value 1 gives 4. Setting 1 stores a set bit for a 0: kind 1 with value 0 gives 2, and a
        // kind left alone reads 1. The file shows "4,2".
        ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), 0, 2, 1), 0);
        ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), 1, 1, 0), 0);
        // The car flags byte is written as is: 5, the third number in "settings".
        ASSERT_EQ(quorvane_msgstore_set_car_flags(ms.get(), 5), 0);
        // Receipts off sets bit 0 of the last byte and the backup mark bit 1, so the fourth number
        // is 1 | 2 = 3.
        ASSERT_EQ(quorvane_msgstore_set_send_receipts(ms.get(), 0), 0);
        ASSERT_EQ(quorvane_msgstore_set_backups_to_delete(ms.get(), 1), 0);
        quorvane_msgstore_note_cursor(ms.get(), u8(c1), 43);  // written at close
    }
    auto ms = open();
    ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), 2u);
    uint8_t keys[8][32];
    // Capacity 8 is more than needed; the count returned is the number of keys held.
    ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c1), keys, 8), 2u);
    EXPECT_EQ(raw(keys[0], 32), k2);
    EXPECT_EQ(raw(keys[1], 32), k1);
    EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c2)), 1);
    // A locked conversation has no key, so `get_conv` returns 0.
    EXPECT_EQ(quorvane_msgstore_get_conv(ms.get(), u8(c2), keys[0]), 0);
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(c1)), 3u);
    char t1[100], t2[200];
    EXPECT_EQ(quorvane_msgstore_get_label(ms.get(), u8(c1), t1, sizeof t1), 0);
    EXPECT_STREQ(t1, "work");
    EXPECT_EQ(quorvane_msgstore_get_verified(ms.get(), u8(c1)), 1);
    EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms.get(), u8(c1), t1, sizeof t1, t2, sizeof t2), 1);
    EXPECT_STREQ(t1, "Pat");
    EXPECT_STREQ(t2, "hi");
    quorvane_file_meta out{};
    EXPECT_EQ(quorvane_msgstore_get_peer_avatar(ms.get(), u8(c1), &out), 1);
    EXPECT_STREQ(out.name, "p.png");
    EXPECT_EQ(quorvane_msgstore_get_group_avatar(ms.get(), u8(c1), &out), 1);
    // Both avatars were set from the same meta, so the group avatar's blob key equals the one
    // given.
    EXPECT_EQ(memcmp(out.blob.key, av.blob.key, sizeof av.blob.key), 0);
    EXPECT_EQ(quorvane_msgstore_get_group_name(ms.get(), u8(c1), t1, sizeof t1), 1);
    EXPECT_STREQ(t1, "team");
    ASSERT_EQ(quorvane_msgstore_member_count(ms.get(), u8(c1)), 3u);
    uint8_t d1[5][32], d2[5][32];
    ASSERT_EQ(quorvane_msgstore_member_devices(ms.get(), u8(c1), users[1], d1, d2, 5), 2u);
    EXPECT_EQ(raw(d1[1], 32), raw(dev1[1], 32));
    EXPECT_EQ(raw(d2[0], 32), raw(dev2[0], 32));
    // The first array may be null; with capacity 1 only one of the two pairs is returned.
    EXPECT_EQ(quorvane_msgstore_member_devices(ms.get(), u8(c1), users[1], nullptr, d2, 1), 1u) << "cut to the capacity";
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c1), 2), 1);
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c1), 0), 0);
    EXPECT_EQ(quorvane_msgstore_member_name(ms.get(), u8(c1), users[0], t1, sizeof t1), 1);
    EXPECT_STREQ(t1, "Zoe");
    EXPECT_EQ(quorvane_msgstore_kind(ms.get(), u8(c1)), 2);
    EXPECT_EQ(quorvane_msgstore_get_read(ms.get(), u8(c1)), 40u);
    EXPECT_EQ(quorvane_msgstore_read_mark(ms.get(), u8(c1)), 41u);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(c1)), 43u);
    EXPECT_EQ(quorvane_msgstore_mode(ms.get(), u8(c1), 1), 1);
    EXPECT_EQ(quorvane_msgstore_get_muted(ms.get(), u8(c1)), 1);
    EXPECT_EQ(quorvane_msgstore_get_blocked(ms.get(), u8(c1)), 1);
    EXPECT_EQ(quorvane_msgstore_get_retention(ms.get(), u8(c1)), 9u);
    EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), 0, 2), 1);
    EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), 0, 1), 0);
    EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), 1, 1), 0);
    EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), 1, 0), 1);
    EXPECT_EQ(quorvane_msgstore_car_flags(ms.get()), 5);
    EXPECT_EQ(quorvane_msgstore_send_receipts(ms.get()), 0);
    EXPECT_EQ(quorvane_msgstore_backups_to_delete(ms.get()), 1);
    ms.reset();

    // The independent decoder reads the file left after the store closed, so each value below was
    // written by the store, not only held in memory.
    fields f = script_describe("convs", file("convs.dat"));
    EXPECT_EQ(f["version"], "22");
    EXPECT_EQ(f["c0.id"], hex(c1));
    EXPECT_EQ(f["c0.key"], hex(k2));
    // Older keys are listed apart from the current key, newest first; here k1 alone.
    EXPECT_EQ(f["c0.old_keys"], hex(k1));
    EXPECT_EQ(f["c0.counter"], "3");
    // Text fields appear in the script's output as hex of their bytes.
    EXPECT_EQ(f["c0.label"], hex("work"));
    EXPECT_EQ(f["c0.peer_id"], hex(peer));
    EXPECT_EQ(f["c0.verified"], "1");
    EXPECT_EQ(f["c0.peer_name"], hex("Pat"));
    EXPECT_EQ(f["c0.group_name"], hex("team"));
    EXPECT_EQ(f["c0.m0.name"], hex("Zoe"));
    EXPECT_EQ(f["c0.m2.role"], "2");
    EXPECT_EQ(f["c0.m2.muted"], "1");
    EXPECT_EQ(f["c0.m1.devices"], hex(raw(dev1[0], 32)) + ":" + hex(raw(dev2[0], 32)) + "," + hex(raw(dev1[1], 32)) +
                                      ":" + hex(raw(dev2[1], 32)));
    // Kind 2 set through the store is written as 3, one above, with 0 kept for unannounced.
    EXPECT_EQ(f["c0.kind"], "3");
    EXPECT_EQ(f["c0.read_pos"], "40");
    EXPECT_EQ(f["c0.read_mark"], "41");
    EXPECT_EQ(f["c0.cursor"], "43");
    EXPECT_EQ(f["c0.mute"], "1");
    EXPECT_EQ(f["c0.notif"], "1");
    EXPECT_EQ(f["c0.blocked"], "1");
    EXPECT_EQ(f["c0.retention"], "9");
    EXPECT_EQ(f["c1.has_key"], "0");
    // Worked: mute defaults 4, notification defaults 2, car flags 5, and the last byte 1 | 2 = 3.
    EXPECT_EQ(f["settings"], "4,2,5,3");
}

// The mark that the server's backups are to be deleted shares the last
// store-wide byte with the receipts bit: each is set and cleared without
// touching the other, across a reopen; a program that reads the receipts
// bit alone (masked) still reads it right.
TEST_F(Msgstore, TheBackupDeletionMarkLeavesTheReceiptsBitAlone) {
    // All four pairs of receipts and mark, each in its own store directory.
    for (int receipts : {0, 1})
        for (int mark : {0, 1}) {
            SCOPED_TRACE(std::string("receipts ") + (receipts ? "sent" : "off") + ", mark " + (mark ? "set" : "clear"));
            const std::string sub = tmp.file("m" + std::to_string(receipts) + std::to_string(mark));
            {
                auto ms = open_store(sub);
                // The mark is set first, so the receipts write that follows must keep it. The
                // mark's final value is then set over a byte that already holds the receipts bit.
                ASSERT_EQ(quorvane_msgstore_set_backups_to_delete(ms.get(), 1), 0);
                ASSERT_EQ(quorvane_msgstore_set_send_receipts(ms.get(), receipts), 0);
                ASSERT_EQ(quorvane_msgstore_set_backups_to_delete(ms.get(), mark), 0);
            }
            auto ms = open_store(sub);
            // Read after a reopen, so both bits come from the written byte.
            EXPECT_EQ(quorvane_msgstore_send_receipts(ms.get()), receipts);
            EXPECT_EQ(quorvane_msgstore_backups_to_delete(ms.get()), mark);
            // No other setting was touched, so the first three bytes stay 0. The last is the
            // receipts-off bit 1 plus the mark bit 2: receipts sent with the mark set give "2",
            // receipts off with the mark clear give "1".
            EXPECT_EQ(script_describe("convs", sub + "/convs.dat")["settings"], "0,0,0," + std::to_string((receipts ? 0 : 1) | (mark ? 2 : 0)));
        }
}

// The older writable versions, chosen by the test hook, carry what they can.
// The write version is process-wide: a failed assertion must not leave the
// tests after this one writing an older layout.
struct WriteVersionReset {
    // Runs on every exit from the scope that holds it, including the early return of a failed
    // ASSERT, and puts the write version back to the current one.
    ~WriteVersionReset() { quorvane_msgstore_test_write_version(QV_MS_CONVS_VERSION); }
};

TEST_F(Msgstore, WriteVersionHookWritesOlderLayouts) {
    // Each writable older version, plus the current one.
    for (int v : {19, 20, 21, 22}) {
        SCOPED_TRACE(v);
        std::string sub = tmp.file(std::string("w").append(std::to_string(v)));
        {
            WriteVersionReset reset;
            // Set before the store opens, so every write from this store uses that layout.
            quorvane_msgstore_test_write_version(v);
            auto ms = open_store(sub);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 1))), 0);
            // Kind 1, which the file carries as "2" where the layout has a kind field.
            ASSERT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(id.conv), 1), 0);
            ASSERT_EQ(quorvane_msgstore_set_car_flags(ms.get(), 3), 0);
            ASSERT_EQ(quorvane_msgstore_set_send_receipts(ms.get(), 0), 0);
            // Setting 0, kind 0, value 1: bit 0 of the mute defaults, hence the first number "1".
            ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), 0, 0, 1), 0);
        }
        fields f = script_describe("convs", sub + "/convs.dat");
        EXPECT_EQ(f["version"], std::to_string(v));
        EXPECT_EQ(f["complete"], "1");
        // Version 19 has no kind field, so the kind is written unannounced ("0").
        EXPECT_EQ(f["c0.kind"], v >= 20 ? "2" : "0");
        // Each layout carries the store-wide bytes it has: 20 the two default bytes, 21 the car
        // flags as well, 22 the receipts byte (off, so 1).
        EXPECT_EQ(f["settings"], v >= 22 ? "1,0,3,1" : v == 21 ? "1,0,3,0" : v == 20 ? "1,0,0,0" : "0,0,0,0");
        auto ms = open_store(sub);
        // The current code reads the older layout back. A field the layout lacked returns its
        // default: kind 0, car flags 0, receipts on.
        EXPECT_EQ(quorvane_msgstore_conv_at(ms.get(), 0)->kind, v >= 20 ? 2 : 0);
        EXPECT_EQ(quorvane_msgstore_car_flags(ms.get()), v >= 21 ? 3 : 0);
        EXPECT_EQ(quorvane_msgstore_send_receipts(ms.get()), v >= 22 ? 0 : 1);
    }
}

TEST_F(Msgstore, ConversationKeysAndPlaceholders) {
    auto ms = open();
    const bytes c = id.conv;
    // Unknown id: 0, with a null output allowed.
    EXPECT_EQ(quorvane_msgstore_get_conv(ms.get(), u8(c), nullptr), 0);
    // Adding older keys to a conversation the store does not hold fails with -1.
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c), nullptr, 0), -1) << "not held";
    // A placeholder record: held, but without a key.
    ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(c)), 0);
    EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c)), 1);
    uint8_t keys[9][32];
    // A locked record reports no keys, not even a current one.
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c), keys, 9), 0u);
    const uint8_t one[1][32] = {{1}};
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c), one, 1), -1) << "locked";
    // the placeholder takes its key in place: no older key appears
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 1))), 0);
    EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c)), 0);
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c), keys, 9), 1u);
    // Locking an id that already holds a key returns 0 and leaves it keyed.
    EXPECT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(c)), 0);
    EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c)), 0);

    // the same key again writes nothing
    const std::string written = list_files();
    EXPECT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 1))), 0);
    EXPECT_EQ(list_files(), written);

    // eight further keys: the older list holds the last seven replaced, newest first
    for (int k = 2; k <= 9; k++) ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, k))), 0);
    ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c), keys, 9), 8u);
    // Newest first: position i holds key 9 - i, e.g. position 7 holds key 2.
    for (int i = 0; i < 8; i++) EXPECT_EQ(keys[i][0], 9 - i) << i;
    // A smaller capacity cuts the result to 3 keys.
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c), keys, 3), 3u);
    const quorvane_ms_conv *rec = quorvane_msgstore_conv_at(ms.get(), 0);
    EXPECT_EQ(rec->old_key_count, 7);

    // older keys from elsewhere: duplicates of held keys are skipped, at most 7 held
    const bytes c2 = id.conv2;
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c2), u8(filled(32, 0x50))), 0);
    const uint8_t add[4][32] = {{0x50}, {0x51}, {0x51}, {0x52}};
    uint8_t add_full[4][32];
    memcpy(add_full, add, sizeof add);
    for (auto &k : add_full) memset(k + 1, k[0], 31);
    // 0x50 is the current key and is skipped, 0x51 is given twice and added once, 0x52 is added: 2
    // added.
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c2), add_full, 4), 2);
    // Every key given is already held, so none is added.
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c2), add_full, 4), 0);
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c2), add_full, 0), 0);
    ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c2), keys, 9), 3u);
    // Added keys follow the current key in the order given.
    EXPECT_EQ(keys[1][0], 0x51);
    EXPECT_EQ(keys[2][0], 0x52);
    uint8_t many[9][32];
    for (int i = 0; i < 9; i++) memset(many[i], 0x60 + i, 32);
    // Two older keys are held, so only 5 of the 9 fit before the seven-key limit.
    EXPECT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c2), many, 9), 5) << "stops at seven older keys";
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c2), keys, 9), 8u);

    // An unknown conversation gives counter 0.
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(filled(16, 0x99))), 0u);
    // Only two conversations are held, so index 2 is past the end and gives null.
    EXPECT_EQ(quorvane_msgstore_conv_at(ms.get(), 2), nullptr);
    // A null store is accepted and counts no conversations.
    EXPECT_EQ(quorvane_msgstore_conv_count(nullptr), 0u);
}

// A write that fails returns -1 and keeps the change in memory, except the
// send counter, which goes back.
TEST_F(Msgstore, FailedListWriteKeepsChangeButNotCounter) {
    auto ms = open();
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 1))), 0);
    // The first counter is 1, written with the list.
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(id.conv)), 1u);
    const std::string before = list_files();
    char t[80];
    {
        // Writes of the list fail while the blocker lives.
        qvtest::ListBlocker blocked(dir);
        // The counter's write failed, so it returns 0 and the counter goes back: the next success
        // below gives 2, not 3.
        EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(id.conv)), 0u);
        // The label's write fails with -1, but the label stays in memory, as read below.
        EXPECT_EQ(quorvane_msgstore_set_label(ms.get(), u8(id.conv), "kept"), -1);
        quorvane_msgstore_note_cursor(ms.get(), u8(id.conv), 77);
        // A pending cursor that cannot be written makes `flush` fail and keeps the dirty flag, so
        // a later write retries it.
        EXPECT_EQ(quorvane_msgstore_flush(ms.get()), -1);
        EXPECT_EQ(ms->cursor_dirty, 1) << "a failed flush is tried again";
        EXPECT_EQ(quorvane_msgstore_get_label(ms.get(), u8(id.conv), t, sizeof t), 0);
        EXPECT_STREQ(t, "kept");
    }
    // Nothing reached disk while the writes were blocked.
    EXPECT_EQ(list_files(), before);
    // The first write after the block carries everything held in memory: the counter, the kept
    // label and the cursor. So the dirty flag clears.
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(id.conv)), 2u);
    EXPECT_EQ(ms->cursor_dirty, 0) << "the list written carries the cursor";
    ms.reset();
    ms = open();
    // After a reopen, the label and cursor that failed to write at first are on disk.
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(id.conv)), 77u);
    EXPECT_EQ(quorvane_msgstore_get_label(ms.get(), u8(id.conv), t, sizeof t), 0);
    EXPECT_STREQ(t, "kept");
}

TEST_F(Msgstore, PeerVerificationAndProfiles) {
    auto ms = open();
    const bytes c = id.conv, u1 = filled(16, 1), u2 = filled(16, 2), k1 = filled(32, 1), k2 = filled(32, 2);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 9))), 0);
    // An unknown conversation gives -1 for both peer and verification.
    EXPECT_EQ(quorvane_msgstore_get_peer(ms.get(), u8(id.conv2), nullptr, nullptr), -1);
    EXPECT_EQ(quorvane_msgstore_get_verified(ms.get(), u8(id.conv2)), -1);
    // Steps run in order on one conversation, each starting from the state the previous one left.
    // `verify` sets the verified mark before the peer is set; `verified` and `changed` are the
    // expected marks afterwards.
    struct Step {
        const char *what;
        bool verify;
        const bytes *user, *key;
        int verified, changed;
    } steps[] = {
        {"first peer", false, &u1, &k1, 0, 0},
        {"never verified, new key: mark stays 0", false, &u1, &k2, 0, 0},
        {"verified", true, &u1, &k2, 1, 0},
        {"same peer again", false, &u1, &k2, 1, 0},
        {"verified, new key", false, &u1, &k1, 0, 1},
        {"still changed after another key", false, &u2, &k2, 0, 1},
    };
    // The rule traced: a new key clears a verified mark and sets "changed"; a key change while
    // never verified sets nothing; once set, "changed" stays through later keys and users.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.verify) {
            ASSERT_EQ(quorvane_msgstore_set_verified(ms.get(), u8(c), 1), 0);
        }
        ASSERT_EQ(quorvane_msgstore_set_peer(ms.get(), u8(c), u8(*s.user), u8(*s.key)), 0);
        EXPECT_EQ(quorvane_msgstore_get_verified(ms.get(), u8(c)), s.verified);
        EXPECT_EQ(quorvane_msgstore_identity_changed(ms.get(), u8(c)), s.changed);
        uint8_t got[32];
        // The user buffer may be null; only the key is copied and compared with the step's key.
        EXPECT_EQ(quorvane_msgstore_get_peer(ms.get(), u8(c), nullptr, got), 1);
        EXPECT_EQ(raw(got, 32), *s.key);
    }
    char n[100] = "x", a[200] = "y";
    // No name or about stored yet: returns 0 and empties the buffers that held "x" and "y".
    EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms.get(), u8(c), n, sizeof n, a, sizeof a), 0);
    EXPECT_STREQ(n, "");
    EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms.get(), u8(id.conv2), n, sizeof n, a, sizeof a), -1);
    // Each is longer than its limit: the name is cut to 64 bytes, the about to 128, the label and
    // group name to 63.
    const std::string longname(70, 'n'), longabout(130, 'a'), longlabel(100, 'l');
    // A null about clears it, as the empty about read next shows.
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(c), longname.c_str(), nullptr), 0);
    EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms.get(), u8(c), n, sizeof n, a, sizeof a), 1);
    EXPECT_EQ(std::string(n), longname.substr(0, 64));
    EXPECT_STREQ(a, "");
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(c), nullptr, longabout.c_str()), 0);
    EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms.get(), u8(c), n, sizeof n, a, sizeof a), 1);
    EXPECT_EQ(std::string(a), longabout.substr(0, 128));
    ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(c), longlabel.c_str()), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c), longlabel.c_str()), 0);
    EXPECT_EQ(quorvane_msgstore_get_label(ms.get(), u8(c), n, sizeof n), 0);
    EXPECT_EQ(std::string(n), longlabel.substr(0, 63));
    EXPECT_EQ(quorvane_msgstore_get_group_name(ms.get(), u8(c), n, sizeof n), 1);
    EXPECT_EQ(std::string(n), longlabel.substr(0, 63));
    // A null group name clears it, and the reader returns 0.
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c), nullptr), 0);
    EXPECT_EQ(quorvane_msgstore_get_group_name(ms.get(), u8(c), n, sizeof n), 0);
    strcpy(n, "stale");
    // An unknown conversation returns -1 and still empties the caller's buffer.
    EXPECT_EQ(quorvane_msgstore_get_group_name(ms.get(), u8(id.conv2), n, sizeof n), -1);
    EXPECT_STREQ(n, "") << "buffer emptied";

    quorvane_file_meta av{}, out{};
    // Held conversation with no peer avatar: 0. Unknown one: -1.
    EXPECT_EQ(quorvane_msgstore_get_peer_avatar(ms.get(), u8(c), &out), 0);
    EXPECT_EQ(quorvane_msgstore_get_peer_avatar(ms.get(), u8(id.conv2), &out), -1);
    // For an unknown id the group-avatar reader returns 0, where the peer-avatar reader returns
    // -1.
    EXPECT_EQ(quorvane_msgstore_get_group_avatar(ms.get(), u8(id.conv2), &out), 0);
    // Setting fails for a null meta, and for an unknown conversation.
    EXPECT_EQ(quorvane_msgstore_set_peer_avatar(ms.get(), u8(c), nullptr), -1);
    EXPECT_EQ(quorvane_msgstore_set_group_avatar(ms.get(), u8(id.conv2), &av), -1);
    EXPECT_EQ(quorvane_msgstore_get_peer_avatar(ms.get(), u8(c), &out), 0);
}

// Members: the list, names that stay with their user, devices, mutes, who
// may delete, and the group safety number.
TEST_F(Msgstore, MembersDevicesMutesAndRoles) {
    auto ms = open();
    const bytes c = id.conv;
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 9))), 0);
    // 65 entries, one more than the 64 the member list keeps.
    uint8_t users[65][16] = {}, iks[65][32] = {}, sks[65][32] = {}, roles[65] = {};
    for (int i = 0; i < 65; i++) {
        // Each user id is i + 1 in its first byte and zero after, so users[k] has first byte k +
        // 1.
        users[i][0] = uint8_t(i + 1);
        memset(iks[i], i + 1, 32);
        memset(sks[i], 0x80 + i, 32);
    }
    // users[1] gets role 1 and users[2] role 2; all others role 0.
    roles[1] = 1;
    roles[2] = 2;
    // Null user ids fail with -1, as does an unknown conversation.
    EXPECT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), nullptr, iks, sks, roles, 3), -1);
    EXPECT_EQ(quorvane_msgstore_set_members(ms.get(), u8(id.conv2), users, iks, sks, roles, 3), -1);
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), users, iks, sks, roles, 3), 0);
    // The revision is read to show that setting an identical list does not raise it.
    uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), users, iks, sks, roles, 3), 0);
    EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev) << "the same list raises nothing";
    // Each member's identity key is recorded in the store's identity table the first time it is
    // seen.
    EXPECT_EQ(ms->ident_count, 3u) << "each member's identity recorded on first sight";
    ASSERT_EQ(quorvane_msgstore_set_member_name(ms.get(), u8(c), users[1], "Bo"), 0);
    // Naming a user who is not a member returns 0 and stores nothing.
    EXPECT_EQ(quorvane_msgstore_set_member_name(ms.get(), u8(c), users[40], "x"), 0) << "not a member";
    // the kind follows the members until it is announced
    EXPECT_EQ(quorvane_msgstore_kind(ms.get(), u8(c)), 1);

    // a new list: the member who stays keeps the name, newcomers have none
    const uint8_t (*from1)[16] = users + 1;
    // The new list is users[1] and users[2], so users[0] leaves and the revision rises by one.
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), from1, iks + 1, sks + 1, roles + 1, 2), 0);
    EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev + 1);
    char n[80];
    EXPECT_EQ(quorvane_msgstore_member_name(ms.get(), u8(c), users[1], n, sizeof n), 1);
    EXPECT_STREQ(n, "Bo");
    // users[0] is no longer a member, so its name lookup gives -1.
    EXPECT_EQ(quorvane_msgstore_member_name(ms.get(), u8(c), users[0], n, sizeof n), -1);
    // a person's name wherever a member list gives it; one who was never named has none
    EXPECT_EQ(quorvane_msgstore_known_name(ms.get(), users[1], n, sizeof n), 1);
    EXPECT_STREQ(n, "Bo");
    EXPECT_EQ(quorvane_msgstore_known_name(ms.get(), users[0], n, sizeof n), 0);
    EXPECT_STREQ(n, "");
    // The derived kind: two members and no group name read as 0, and a group name makes it 1.
    EXPECT_EQ(quorvane_msgstore_kind(ms.get(), u8(c)), 0) << "two members, no group name";
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c), "named"), 0);
    EXPECT_EQ(quorvane_msgstore_kind(ms.get(), u8(c)), 1);
    // Setting kind 0 is accepted but the group name still makes it read 1. Kind 3 is refused.
    ASSERT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(c), 0), 0);
    EXPECT_EQ(quorvane_msgstore_kind(ms.get(), u8(c)), 1) << "a direct kind with a group name is derived";
    EXPECT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(c), 3), -1);
    EXPECT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(c), 0), 0);

    // who may delete: the author, or a member of role 1 or 2
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(c), users[1], users[5]), 1);
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(c), users[2], users[5]), 1);
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(c), users[5], users[5]), 1);
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(c), users[6], users[5]), 0);
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(c), nullptr, users[5]), 0);

    // devices: at most five pairs, no revision change, the same pairs write nothing
    uint8_t f6[6][32], s6[6][32];
    // Six first/second pairs, one more than the five kept.
    for (int i = 0; i < 6; i++) memset(f6[i], 0x10 + i, 32), memset(s6[i], 0x20 + i, 32);
    // A null second array with a nonzero count fails with -1.
    EXPECT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c), users[1], f6, nullptr, 2), -1);
    EXPECT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c), users[0], f6, s6, 2), -1) << "not a member";
    rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
    // Six pairs given: five are kept, and devices do not raise the revision.
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c), users[1], f6, s6, 6), 0);
    EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev);
    uint8_t g1[6][32], g2[6][32];
    EXPECT_EQ(quorvane_msgstore_member_devices(ms.get(), u8(c), users[1], g1, g2, 6), 5u);
    EXPECT_EQ(raw(g1[4], 32), raw(f6[4], 32));
    EXPECT_EQ(quorvane_msgstore_member_devices(ms.get(), u8(c), users[1], g1, g2, 6), 5u);
    std::string written = list_files();
    // The five pairs already held are given again: nothing is written.
    EXPECT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c), users[1], f6, s6, 5), 0);
    EXPECT_EQ(list_files(), written) << "the same pairs write nothing";
    // Null arrays with a count of 0 clear the member's devices.
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(c), users[1], nullptr, nullptr, 0), 0);
    EXPECT_EQ(quorvane_msgstore_member_devices(ms.get(), u8(c), users[1], g1, g2, 6), 0u);

    // mutes: the first list entry of a user decides; unlisted members are unmuted
    const uint8_t mu[3][16] = {{2}, {2}, {3}}, fl[3] = {1, 0, 0};
    ASSERT_EQ(quorvane_msgstore_set_member_muted(ms.get(), u8(c), mu, fl, 3), 0);
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c), 0), 1);
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c), 1), 0);
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c), 2), 0) << "past the end";
    written = list_files();
    EXPECT_EQ(quorvane_msgstore_set_member_muted(ms.get(), u8(c), mu, fl, 3), 0);
    EXPECT_EQ(list_files(), written) << "no flag changed: nothing written";
    // An empty mute list unmutes every member.
    ASSERT_EQ(quorvane_msgstore_set_member_muted(ms.get(), u8(c), nullptr, nullptr, 0), 0);
    EXPECT_EQ(quorvane_msgstore_member_muted(ms.get(), u8(c), 0), 0);

    // 65 given: the first 64 are kept
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), users, iks, sks, roles, 65), 0);
    EXPECT_EQ(quorvane_msgstore_member_count(ms.get(), u8(c)), 64u);
    uint8_t last[16];
    // Null buffers are allowed for the parts not wanted.
    ASSERT_EQ(quorvane_msgstore_member_at(ms.get(), u8(c), 63, last, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(last[0], 64);
    // Index 64 is past the 64-entry list.
    EXPECT_EQ(quorvane_msgstore_member_at(ms.get(), u8(c), 64, last, nullptr, nullptr, nullptr), -1);

    // the group safety number: 72 bytes at least, 1 to 64 members, the same
    // text as the members handed over directly
    char sn[80], want[80];
    // A buffer of 71 bytes is refused before anything else; 72 is accepted.
    EXPECT_EQ(quorvane_msgstore_group_safety_number(ms.get(), u8(c), sn, 71), -1);
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), users, iks, sks, roles, 3), 0);
    ASSERT_EQ(quorvane_msgstore_group_safety_number(ms.get(), u8(c), sn, 72), 0);
    quorvane_safety_member list[3];
    // The same members handed straight to the safety-number function must give the same text as
    // the store's version.
    for (int i = 0; i < 3; i++) {
        list[i].identity_pub = iks[i];
        memcpy(list[i].user_id, users[i], 16);
    }
    ASSERT_EQ(quorvane_group_safety_number(list, 3, want), 0);
    EXPECT_STREQ(sn, want);
    // Null arrays with a count of 0 empty the list; a safety number then fails with no members.
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(quorvane_msgstore_member_count(ms.get(), u8(c)), 0u);
    EXPECT_EQ(quorvane_msgstore_group_safety_number(ms.get(), u8(c), sn, sizeof sn), -1) << "no members";
    // Muting in an empty member list matches no one and returns 0.
    EXPECT_EQ(quorvane_msgstore_set_member_muted(ms.get(), u8(c), mu, fl, 3), 0);
}

// The creator of a direct conversation holds role 1 in it. Either side can
// later send it a group name, and the server lets the creator add a member:
// it then looks like a group, where role 1 may delete the others' messages.
// What was direct when it first held a message, or when it was started here
// as a direct chat, stays direct for that rule, also when opened again and
// in the list as the independent reader sees it. A group of two named before
// its first message keeps its roles here (the session also marks one whose
// first member list it sees unnamed).
TEST_F(Msgstore, ADirectConversationStaysDirectForDeletes) {
    const uint8_t users[3][16] = {{0x0a}, {0x0b}, {0x0c}}, iks[3][32] = {{1}, {2}, {3}}, sks[3][32] = {{4}, {5}, {6}};
    // The roles as given for the first two (creator and peer) and for the third member added later
    // in some cases.
    const uint8_t roles[3] = {1, 0, 0};  // the creator, the peer, a member added later
    const uint8_t *self = users[0], *peer = users[1];
    // The fields carry their own comments; `moderated` also decides the expected direct mark,
    // which is its opposite.
    struct Case {
        const char *what;
        bool started_direct;  // the user started it as a direct chat, before its members were known
        bool named_first;     // its name came before its first message
        bool message;         // the peer wrote in it before it changed
        int change;           // 1 named afterwards, 2 a third member afterwards
        int moderated;        // the creator may delete the peer's message
    } cases[] = {
        {"a direct chat named after its first message", false, false, true, 1, 0},
        {"a direct chat given a third member after its first message", false, false, true, 2, 0},
        {"a direct chat started here, named before any message", true, false, false, 1, 0},
        {"a group of two named before its first message", false, true, true, 0, 1},
        {"a group of two named, then given a third member", false, true, true, 2, 1},
        {"two members named without a message yet", false, false, false, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = tmp.file(std::string("dk") + std::to_string(&c - cases));
        // Each case has its own id and directory, e.g. case 2's id has every byte 0xd2.
        const bytes conv = filled(16, 0xd0 + int(&c - cases));
        // Every case ends looking like a group (a name or a third member), so the kind is 1
        // throughout. Only the creator's right to delete the peer's message differs, and it must
        // agree between `can_delete`, `may_delete`, the store's mark, after a reopen, and in the
        // file.
        auto check = [&](quorvane_msgstore *ms, const char *when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(quorvane_msgstore_kind(ms, u8(conv)), 1) << "it looks like a group";
            EXPECT_EQ(quorvane_msgstore_can_delete(ms, u8(conv), self, peer), c.moderated);
            EXPECT_EQ(quorvane_msgstore_may_delete(ms, u8(conv), self, peer, 1), c.moderated) << "the server's administrator";
            EXPECT_EQ(quorvane_msgstore_can_delete(ms, u8(conv), peer, peer), 1) << "the author";
            EXPECT_EQ(quorvane_msgstore_direct_kept(ms, u8(conv)), c.moderated ? 0 : 1);
        };
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv), u8(filled(32, 9))), 0);
            if (c.started_direct) {
                // Marks the chat as direct before any member list arrives.
                ASSERT_EQ(quorvane_msgstore_keep_direct(ms.get(), u8(conv)), 0);
            }
            // Two members: the creator with role 1 and the peer with role 0.
            ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(conv), users, iks, sks, roles, 2), 0);
            if (c.named_first) {
                ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(conv), "two of us"), 0);
            }
            if (c.message) {
                // A text message authored by the peer. `add` returns 1 when the message is stored.
                ASSERT_EQ(mstest::add(ms.get(), conv, mstest::text_msg(1, 10, bytes(reinterpret_cast<const char *>(peer), 16))), 1);
            }
            if (c.change == 1) {
                ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(conv), "renamed"), 0);
            } else if (c.change == 2) {
                ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(conv), users, iks, sks, roles, 3), 0);
            }
            check(ms.get(), "as it changed");
        }
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        check(ms.get(), "opened again");
        // The decoder reads the list the store wrote, so the mark is in the file and not only in
        // memory.
        fields f = script_describe("convs", sub + "/convs.dat");
        EXPECT_EQ(f["c0.direct_kept"], c.moderated ? "0" : "1");
        // The mark is a field apart from the kind, which stays unannounced (0).
        EXPECT_EQ(f["c0.kind"], "0") << "the mark leaves the kind unannounced";
    }
}

// A list written before the mark: a direct conversation holding messages
// was direct when they came, and is kept so when opened; one that holds
// none is judged by its first message.
TEST_F(Msgstore, AListWithoutTheMarkKeepsItsDirectConversationsDirect) {
    const uint8_t users[3][16] = {{0x0a}, {0x0b}, {0x0c}}, iks[3][32] = {{1}, {2}, {3}}, sks[3][32] = {{4}, {5}, {6}};
    const uint8_t roles[3] = {1, 0, 0};
    const bytes used = id.conv, empty = id.conv2;
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        // Three members when the message arrives, so neither conversation is direct then and
        // neither is marked.
        for (const bytes &conv : {used, empty}) {
            // three members while the message comes, so nothing is marked yet
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv), u8(filled(32, 9))), 0);
            ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(conv), users, iks, sks, roles, 3), 0);
        }
        // Only `used` holds a message.
        ASSERT_EQ(mstest::add(ms.get(), used, mstest::text_msg(1, 10, raw(users[1], 16))), 1);
        for (const bytes &conv : {used, empty}) {
            // Dropping to two members afterwards does not mark either one in memory.
            ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(conv), users, iks, sks, roles, 2), 0);
            EXPECT_EQ(quorvane_msgstore_direct_kept(ms.get(), u8(conv)), 0);
        }
    }
    // The file therefore carries no mark for either conversation.
    fields f = script_describe("convs", file("convs.dat"));
    ASSERT_EQ(f["c0.direct_kept"], "0");
    ASSERT_EQ(f["c1.direct_kept"], "0");
    auto ms = open();
    ASSERT_TRUE(ms);
    // At open, a two-member conversation that already holds messages is taken as direct and
    // marked; the empty one is left to be judged by its first message.
    EXPECT_EQ(quorvane_msgstore_direct_kept(ms.get(), u8(used)), 1);
    EXPECT_EQ(quorvane_msgstore_direct_kept(ms.get(), u8(empty)), 0);
    // Naming it now makes it look like a group, but the creator still may not delete the peer's
    // message.
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(used), "renamed"), 0);
    EXPECT_EQ(quorvane_msgstore_can_delete(ms.get(), u8(used), users[0], users[1]), 0);
    ms.reset();  // a change goes to the list's log first; a closed store is the list alone
    // The mark set at open reaches the file with the next write, which the rename caused.
    EXPECT_EQ(script_describe("convs", file("convs.dat"))["c0.direct_kept"], "1") << "noted with the next write";
}

TEST_F(Msgstore, ModesDefaultsAndEffectiveSettings) {
    auto ms = open();
    const bytes c = id.conv;
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 9))), 0);
    // Kind 1, so the defaults for kind 1 apply when the mode is 0.
    ASSERT_EQ(quorvane_msgstore_set_kind(ms.get(), u8(c), 1), 0);
    // Only settings 0 and 1 exist, and modes 0 to 2; anything else is refused or read as -1.
    EXPECT_EQ(quorvane_msgstore_set_mode(ms.get(), u8(c), 2, 1), -1);
    EXPECT_EQ(quorvane_msgstore_set_mode(ms.get(), u8(c), 0, 3), -1);
    EXPECT_EQ(quorvane_msgstore_mode(ms.get(), u8(c), 2), -1);
    // Kinds above 2 and settings above 1 are refused by the default setters and readers alike.
    EXPECT_EQ(quorvane_msgstore_set_type_default(ms.get(), 0, 3, 1), -1);
    EXPECT_EQ(quorvane_msgstore_set_type_default(ms.get(), 2, 0, 1), -1);
    EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), 0, 3), -1);
    // Car flags of 8 are refused, while 3, 5 and 6 are taken in other tests.
    EXPECT_EQ(quorvane_msgstore_set_car_flags(ms.get(), 8), -1);
    // `effective` needs a held conversation and a valid setting.
    EXPECT_EQ(quorvane_msgstore_effective(ms.get(), u8(id.conv2), 0), -1);
    EXPECT_EQ(quorvane_msgstore_effective(ms.get(), u8(c), 2), -1);
    // stored mode, default of the group kind -> effective
    struct Case {
        // Mode 0 follows the default for the conversation's kind, mode 1 forces 1, and mode 2
        // forces 0. For example {0, 2, 1, 0}: the default is 1 but mode 2 gives 0.
        int setting, mode, kind_default, effective;
    } cases[] = {
        {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 2, 1, 0},
        {1, 0, 1, 1}, {1, 0, 0, 0}, {1, 1, 0, 1}, {1, 2, 1, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.setting) + "/" + std::to_string(k.mode) + "/" + std::to_string(k.kind_default));
        ASSERT_EQ(quorvane_msgstore_set_mode(ms.get(), u8(c), k.setting, k.mode), 0);
        ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), k.setting, 1, k.kind_default), 0);
        // another kind's default must not leak in
        ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), k.setting, 0, !k.kind_default), 0);
        EXPECT_EQ(quorvane_msgstore_type_default(ms.get(), k.setting, 1), k.kind_default);
        EXPECT_EQ(quorvane_msgstore_mode(ms.get(), u8(c), k.setting), k.mode);
        EXPECT_EQ(quorvane_msgstore_effective(ms.get(), u8(c), k.setting), k.effective);
    }
    // Muting with any nonzero value sets setting 0's mode to 1; unmuting puts it back to 0.
    ASSERT_EQ(quorvane_msgstore_set_muted(ms.get(), u8(c), 5), 0);
    EXPECT_EQ(quorvane_msgstore_mode(ms.get(), u8(c), 0), 1);
    ASSERT_EQ(quorvane_msgstore_set_muted(ms.get(), u8(c), 0), 0);
    EXPECT_EQ(quorvane_msgstore_get_muted(ms.get(), u8(c)), 0);
    EXPECT_EQ(quorvane_msgstore_mode(ms.get(), u8(c), 0), 0);
    EXPECT_EQ(quorvane_msgstore_get_muted(ms.get(), u8(id.conv2)), -1);
    // A retention of 0 is accepted.
    EXPECT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(c), 0), 0);
    // With a null store, receipts read as on and car flags as 0.
    EXPECT_EQ(quorvane_msgstore_send_receipts(nullptr), 1);
    EXPECT_EQ(quorvane_msgstore_car_flags(nullptr), 0);
}

TEST_F(Msgstore, ReadPositionsCursorsAndLookup) {
    auto ms = open();
    const bytes c = id.conv, peer = filled(16, 0x0e);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 9))), 0);
    // The read position only moves forward: setting 5 after 10 returns 0 and leaves 10.
    ASSERT_EQ(quorvane_msgstore_set_read(ms.get(), u8(c), 10), 0);
    EXPECT_EQ(quorvane_msgstore_set_read(ms.get(), u8(c), 5), 0);
    EXPECT_EQ(quorvane_msgstore_get_read(ms.get(), u8(c)), 10u);
    // The read mark returns 1 when it moved and 0 when given a lower or equal value.
    EXPECT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 20), 1);
    EXPECT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 19), 0);
    EXPECT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 20), 0);
    EXPECT_EQ(quorvane_msgstore_read_mark(ms.get(), u8(c)), 20u);
    // An unknown conversation gives -1.
    EXPECT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(id.conv2), 20), -1);

    // cursor notes set the dirty flag and write nothing until flushed
    std::string written = list_files();
    // Cursor notes keep the highest value, so 90 after 100 leaves 100. Neither note touches the
    // files.
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 100);
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 90);
    EXPECT_EQ(list_files(), written);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(c)), 100u);
    // `flush` writes the dirty cursor; a second call has nothing to write.
    ASSERT_EQ(quorvane_msgstore_flush(ms.get()), 0);
    EXPECT_NE(list_files(), written);
    written = list_files();
    EXPECT_EQ(quorvane_msgstore_flush(ms.get()), 0);
    EXPECT_EQ(list_files(), written) << "nothing due";
    // A hold at 150 caps the cursor below that point: noting 200 leaves 120 until 150 itself is
    // noted, and then the cursor may pass it.
    quorvane_msgstore_hold_cursor(ms.get(), u8(c), 150);
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 120);
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 200);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(c)), 120u) << "held below 150";
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 150);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(c)), 150u) << "what it waited for went through";
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 200);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(c)), 200u);
    ASSERT_EQ(quorvane_msgstore_flush(ms.get()), 0);

    // direct conversations by peer: not hidden, direct by kind or derivation
    EXPECT_EQ(quorvane_msgstore_find_dm(ms.get(), u8(peer), nullptr), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer(ms.get(), u8(c), u8(peer), u8(filled(32, 1))), 0);
    // With a group name, c becomes a derived group, so it is not found as a direct conversation
    // with the peer.
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c), "a group"), 0);
    EXPECT_EQ(quorvane_msgstore_find_dm(ms.get(), u8(peer), nullptr), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv2), u8(filled(32, 8))), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer(ms.get(), u8(id.conv2), u8(peer), u8(filled(32, 1))), 0);
    uint8_t found[16];
    // conv2 has the same peer and no group name, so it is the direct conversation found.
    EXPECT_EQ(quorvane_msgstore_find_dm(ms.get(), u8(peer), found), 1);
    EXPECT_EQ(raw(found, 16), id.conv2);
    // the direct chat's profile names its peer before any member list
    char known[80];
    // No member list names this peer. The direct chat's profile name then serves as the person's
    // known name.
    EXPECT_EQ(quorvane_msgstore_known_name(ms.get(), u8(peer), known, sizeof known), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(id.conv2), "Pat Kerr", nullptr), 0);
    EXPECT_EQ(quorvane_msgstore_known_name(ms.get(), u8(peer), known, sizeof known), 1);
    EXPECT_STREQ(known, "Pat Kerr");
    // A forgotten conversation is hidden, and hidden ones are skipped by `find_dm`.
    ASSERT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(id.conv2)), 0);
    EXPECT_EQ(quorvane_msgstore_find_dm(ms.get(), u8(peer), found), 0) << "hidden";

    // forgetting raises the floor to the cursor; the sync cursor never drops below it
    quorvane_msgstore_note_cursor(ms.get(), u8(id.conv2), 300);
    // Forgetting again after a cursor of 300 raises the history floor to 300, and the cursor reads
    // at least that.
    ASSERT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(id.conv2)), 0);
    EXPECT_EQ(quorvane_msgstore_history_floor(ms.get(), u8(id.conv2)), 300u);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(id.conv2)), 300u);
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(id.conv2)), 1);
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(filled(16, 0x77))), -1);
    // An unknown id gives -1 for both the hidden check and forget.
    EXPECT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(filled(16, 0x77))), -1);
}

// The limits of the list at n and n + 1, in files the script builds: a
// conversation that breaks one ends the reading there, the ones before stay,
// and the file is kept aside before its rewrite.
TEST_F(Msgstore, ConvListLimitsOnReading) {
    // The script's parameters: conversations written and announced, and per conversation the
    // members, devices, older keys and label length. `loaded` and `complete` are the expected
    // results of reading.
    struct Case {
        const char *what;
        int count, announced, members, devices, old_keys, label;
        size_t loaded;
        bool complete;
    } cases[] = {
        {"64 members", 2, 2, 64, 0, 0, 1, 2, true},
        {"65 members", 2, 2, 65, 0, 0, 1, 0, false},
        {"5 devices", 2, 2, 1, 5, 0, 1, 2, true},
        {"6 devices", 2, 2, 1, 6, 0, 1, 0, false},
        {"7 older keys", 2, 2, 0, 0, 7, 1, 2, true},
        {"8 older keys", 2, 2, 0, 0, 8, 1, 0, false},
        {"label 63", 2, 2, 0, 0, 0, 63, 2, true},
        {"label 64", 2, 2, 0, 0, 0, 64, 0, false},
        {"one more announced than present", 2, 3, 0, 0, 0, 1, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string sub = tmp.file(std::string("lim") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        char req[300];
        // The script builds and seals a version-22 list from these numbers under the fixture's
        // secret.
        snprintf(req, sizeof req, "sealconvs %s/convs.dat %s 22 %d %d %d %d %d %d", sub.c_str(), kSecretHex.c_str(),
                 c.count, c.announced, c.members, c.devices, c.old_keys, c.label);
        script_run(req);
        const bytes original = qvtest::read_file(sub + "/convs.dat");
        auto ms = open_store(sub);
        // In the over-limit cases every conversation carries the broken part, so reading stops at
        // the first and none load. With one more announced than present, both real ones load and
        // the list is still incomplete.
        ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), c.loaded);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), c.complete ? 0 : 1);
        // The script writes car flags 3 in the store-wide bytes after the entries. They are read
        // only when every entry was read.
        EXPECT_EQ(quorvane_msgstore_car_flags(ms.get()), c.complete ? 3 : 0) << "store-wide bytes only after every entry";
        if (c.loaded) {
            // The loaded conversation carries the counts given: members as written, and the older
            // keys plus its current key.
            EXPECT_EQ(quorvane_msgstore_member_count(ms.get(), u8(gen_conv_id(1))), size_t(c.members));
            uint8_t keys[9][32];
            EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(gen_conv_id(1)), keys, 9), size_t(c.old_keys + 1));
        }
        // The write triggers the aside for incomplete lists, holding the file as sealed.
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 1))), 0);
        auto asides = names_in(sub, "convs.dat.unread-");
        EXPECT_EQ(asides.size(), c.complete ? 0u : 1u);
        if (!asides.empty()) {
            EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), original);
        }
    }
}

TEST_F(Msgstore, FourThousandNinetySixConversations) {
    struct Case {
        int count, announced;
        size_t loaded;
        bool complete;
    } cases[] = {{4095, 4095, 4095, true}, {4096, 4096, 4096, true}, {4097, 4097, 4096, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        std::string sub = tmp.file(std::string("n").append(std::to_string(c.count)));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        char req[300];
        snprintf(req, sizeof req, "sealconvs %s/convs.dat %s 22 %d %d 0 0 0 1", sub.c_str(), kSecretHex.c_str(), c.count,
                 c.announced);
        script_run(req);
        auto ms = open_store(sub);
        ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), c.loaded);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), c.complete ? 0 : 1);
        // The script gives conversation n read position n, so the last loaded one reads loaded -
        // 1, e.g. 4095 for a full list.
        EXPECT_EQ(quorvane_msgstore_get_read(ms.get(), u8(gen_conv_id(uint32_t(c.loaded - 1)))), c.loaded - 1);
        // With 4095 loaded there is room for one placeholder; at the limit it fails with -1.
        int room = c.loaded < QV_MS_CONV_MAX ? 0 : -1;
        EXPECT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(filled(16, 0x99))), room);
        // The list is full in every case by now, so a new id with a key is refused and the count
        // stays at the limit.
        EXPECT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(filled(16, 0x98)), u8(filled(32, 1))), -1);
        EXPECT_EQ(quorvane_msgstore_conv_count(ms.get()), QV_MS_CONV_MAX);
    }
}

TEST_F(Msgstore, DeleteConversationRemovesItsFiles) {
    auto ms = open();
    // Each conversation's key is filled with the first byte of its id.
    for (const bytes *c : std::initializer_list<const bytes *>{&id.conv, &id.conv2, &kA})
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(*c), u8(filled(32, (*c)[0]))), 0);
    qvtest::write_file(file(arch_name(id.conv2)), filled(40, 1));
    qvtest::write_file(file(msgs_name(id.conv2)), filled(40, 1));
    bytes state = filled(10, 1);
    // A ratchet state for conv2, which deletion must leave.
    ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv2), u8(id.dev), u8(state), state.size()), 0);
    // Deleting an id the store does not hold fails with -1.
    EXPECT_EQ(quorvane_msgstore_delete_conv(ms.get(), u8(filled(16, 0x55))), -1);
    ASSERT_EQ(quorvane_msgstore_delete_conv(ms.get(), u8(id.conv2)), 0);
    EXPECT_FALSE(exists(file(arch_name(id.conv2))));
    EXPECT_FALSE(exists(file(msgs_name(id.conv2))));
    EXPECT_TRUE(exists(file(ratchet_name(id.conv2, id.dev)))) << "ratchet files are not the list's";
    ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), 2u);
    EXPECT_EQ(raw(quorvane_msgstore_conv_at(ms.get(), 0)->id, 16), id.conv);
    // Deletion closes the gap, keeping the order of the conversations after it.
    EXPECT_EQ(raw(quorvane_msgstore_conv_at(ms.get(), 1)->id, 16), kA) << "later conversations keep their order";
    ms.reset();
    ms = open();
    EXPECT_EQ(quorvane_msgstore_conv_count(ms.get()), 2u);
    // After a reopen the deleted conversation is unknown (-1), not merely hidden.
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(id.conv2)), -1);
}

// Look-ups by conversation id go through an index beside the list; after
// every kind of change to the list (records joining, leaving from the
// front, middle and end, the list read back at open) each id's look-up must
// find the record a walk of the list finds, and an id not held nothing. Half
// the ids differ only in their first bytes and half only in their last.
TEST_F(Msgstore, ConversationLookUpsAgreeWithTheListAfterEveryChange) {
    // `add` puts with a key, `add_locked` puts a placeholder, `remove` deletes held ids (and
    // expects -1 for others), `reopen` closes and opens the store.
    enum Op { add, add_locked, remove, reopen };
    struct Step {
        const char *what;
        Op op;
        // Each step visits ids from `from` up to `to`, stepping by `stride`; `gen` varies the keys
        // so a re-add changes the key.
        uint32_t from, to, stride;
        uint8_t gen;  // the keys' generation for add
    } steps[] = {
        {"40 join", add, 0, 40, 1, 1},
        {"every third goes", remove, 0, 40, 3, 0},
        {"read back at open", reopen, 0, 0, 1, 0},
        {"locked ones join past two doublings", add_locked, 40, 140, 1, 0},
        {"the front goes, moving every later record", remove, 0, 30, 1, 0},
        {"gone ids come back under new keys", add, 0, 30, 2, 2},
        {"locked ones take keys in place", add, 40, 140, 5, 3},
        {"read back at open", reopen, 0, 0, 1, 0},
        {"the last ones go", remove, 130, 140, 1, 0},
        {"ones in the middle go", remove, 60, 90, 7, 0},
        {"every one goes", remove, 0, 140, 1, 0},
        {"read back empty", reopen, 0, 0, 1, 0},
        {"one joins the empty list", add, 7, 8, 1, 4},
    };
    // Ids 140 to 149 are looked up at each check but never added, so each must find nothing.
    constexpr uint32_t kIds = 150;  // 140 to 149 never join
    // Odd n is copied into the first four bytes of the id and even n into the last four, so half
    // the ids differ only at the front and half only at the back.
    auto conv_id = [](uint32_t n) {
        bytes b = filled(16, 0x5a);
        memcpy(&b[n % 2 ? 0 : 12], &n, sizeof n);
        return b;
    };
    // The key's first four bytes hold n over a fill that depends on the generation, so every id
    // and generation gives a distinct key.
    auto key_of = [](uint32_t n, uint8_t gen) {
        bytes k = filled(32, 0x70 + gen);
        memcpy(&k[0], &n, sizeof n);
        return k;
    };
    auto ms = open();
    ASSERT_TRUE(ms);
    // the walk: the first record with the id, or none
    auto walk = [&](const bytes &conv) -> const quorvane_ms_conv * {
        for (size_t i = 0; i < quorvane_msgstore_conv_count(ms.get()); i++)
            if (raw(quorvane_msgstore_conv_at(ms.get(), i)->id, 16) == conv) return quorvane_msgstore_conv_at(ms.get(), i);
        return nullptr;
    };
    auto check_all = [&](const char *when) {
        SCOPED_TRACE(when);
        // The store's own check that the index agrees with the list, run before the id-by-id
        // checks.
        ASSERT_EQ(quorvane_msgstore_test_conv_indexed(ms.get()), 1) << "the index fell out of step with the list";
        for (uint32_t n = 0; n < kIds; n++) {
            SCOPED_TRACE(n);
            const bytes conv = conv_id(n);
            const quorvane_ms_conv *c = walk(conv);
            uint8_t key[32] = {};
            // `get_conv` returns 1 only for a record with a key, and must copy the same key the
            // walk finds.
            EXPECT_EQ(quorvane_msgstore_get_conv(ms.get(), u8(conv), key), c && c->has_key ? 1 : 0);
            if (c && c->has_key) {
                EXPECT_EQ(raw(key, 32), raw(c->key, 32));
            }
            EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(conv)), c && !c->has_key ? 1 : 0);
            // Nothing is forgotten here, so every held id reads 0 and every absent id -1.
            EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(conv)), c ? 0 : -1);
        }
    };
    std::vector<uint32_t> held;  // in list order
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == reopen) {
            ms.reset();
            ms = open();
            ASSERT_TRUE(ms);
        } else {
            // Each step runs inside a batch and is checked before the batch ends, so the index
            // must be right while writes are deferred.
            quorvane_msgstore_batch_begin(ms.get());
            for (uint32_t n = s.from; n < s.to; n += s.stride) {
                const bytes conv = conv_id(n);
                // Whether n was held before this call decides the expected delete result and
                // whether the id joins `held`.
                const bool was = std::find(held.begin(), held.end(), n) != held.end();
                if (s.op == add) {
                    // Putting an id already held replaces its key in place; it keeps its position
                    // and is not appended.
                    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv), u8(key_of(n, s.gen))), 0);
                } else if (s.op == add_locked) {
                    ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(conv)), 0);
                } else if (was) {
                    ASSERT_EQ(quorvane_msgstore_delete_conv(ms.get(), u8(conv)), 0);
                    held.erase(std::find(held.begin(), held.end(), n));
                } else {
                    // Some removals visit ids already gone (e.g. the middle step after earlier
                    // ones), which must fail with -1.
                    EXPECT_EQ(quorvane_msgstore_delete_conv(ms.get(), u8(conv)), -1);
                }
                // Only ids new to the list are appended, matching the list's order of joining.
                if (s.op != remove && !was) held.push_back(n);
            }
            check_all("inside the batch");
            ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        }
        // After each step the list matches `held` entry by entry: joins go to the end and removals
        // close the gap.
        ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), held.size());
        for (size_t i = 0; i < held.size(); i++)
            ASSERT_EQ(raw(quorvane_msgstore_conv_at(ms.get(), i)->id, 16), conv_id(held[i])) << "list order at " << i;
        check_all("after the step");
    }
}

// A full list of ids that differ only in a counter, wherever the counter
// sits: a look-up visits one or two cells of the index on average, never a
// long run of them. Ids differing only in their last bytes once all shared
// one home cell whatever the store's key, and each look-up and join walked
// a run of thousands.
TEST_F(Msgstore, ConversationIdsSpreadOverTheIndex) {
    const struct {
        const char *name;
        size_t at;  // the counter's first byte, big-endian
    } shapes[] = {{"a counter in the last bytes", 12}, {"in the first bytes", 0}, {"across the halves", 6}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto ms = open_store(tmp.file(std::string("spread") + std::to_string(shape.at)));
        ASSERT_TRUE(ms);
        // Writes n big-endian into four bytes starting at the shape's offset, over a fixed fill.
        auto conv = [&](uint32_t n) {
            bytes b = filled(16, 0x77);
            for (size_t i = 0; i < 4; i++) b[shape.at + i] = char(n >> (24 - 8 * i));
            return b;
        };
        quorvane_msgstore_batch_begin(ms.get());
        // Fills the list to its limit with placeholders inside one batch.
        for (uint32_t n = 0; n < QV_MS_CONV_MAX; n++) ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(conv(n))), 0);
        ASSERT_EQ(quorvane_msgstore_test_conv_indexed(ms.get()), 1);
        size_t total = 0, longest = 0;
        for (uint32_t n = 0; n < QV_MS_CONV_MAX; n++) {
            // The number of index cells one look-up visits; every held id takes at least one.
            const size_t p = quorvane_msgstore_test_conv_probes(ms.get(), u8(conv(n)));
            ASSERT_GE(p, 1u);
            total += p;
            longest = std::max(longest, p);
        }
        // half full, a spread index averages about 1.5 cells a look-up and
        // its longest runs stay under 50
        EXPECT_LE(total, 3 * QV_MS_CONV_MAX) << "longest " << longest;
        EXPECT_LE(longest, 200u);
        ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    }
}

// The change stamp lets a screen skip a walk of thousands of conversations
// when nothing changed: every change a screen shows moves it (inside a batch
// at the latest by its end), reading never does, and two stores opened one
// after the other never share a stamp.
TEST_F(Msgstore, ChangeStampMovesWithEveryShownChangeAndOnlyThen) {
    auto ms = open();
    const bytes c = id.conv, c2 = id.conv2;
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 9))), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c2), u8(filled(32, 8))), 0);
    struct Change {
        const char *what;
        // The change to make; the stamp is compared around it.
        std::function<void()> act;
    };
    // A fresh message id for each message added, so no two adds collide.
    int next_id = 1;
    const Change changes[] = {
        {"a conversation added", [&] { ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kA), u8(filled(32, 7))), 0); }},
        {"a message",
         [&] {
             ASSERT_EQ(mstest::add(ms.get(), c, mstest::text_msg(next_id, next_id)), 1);
             next_id++;
         }},
        {"a message inside a batch",
         [&] {
             quorvane_msgstore_batch_begin(ms.get());
             // Inside a batch the message is added before `batch_end`; the stamp must have moved
             // by the end at the latest.
             ASSERT_EQ(mstest::add(ms.get(), c, mstest::text_msg(next_id, next_id)), 1);
             next_id++;
             ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
         }},
        {"the read mark", [&] { ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 1), 1); }},
        {"muted", [&] { ASSERT_EQ(quorvane_msgstore_set_muted(ms.get(), u8(c), 1), 0); }},
        {"a kind's default", [&] { ASSERT_EQ(quorvane_msgstore_set_type_default(ms.get(), 0, 1, 1), 0); }},
        {"the group name", [&] { ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(c), "renamed"), 0); }},
        {"our own name", [&] { ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "me", ""), 0); }},
        {"forgotten", [&] { ASSERT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(c2)), 0); }},
        {"deleted", [&] { ASSERT_EQ(quorvane_msgstore_delete_conv(ms.get(), u8(kA)), 0); }},
    };
    for (const Change &ch : changes) {
        SCOPED_TRACE(ch.what);
        // The stamp before the change must differ from the one after it.
        const uint64_t before = quorvane_msgstore_change_stamp(ms.get());
        ch.act();
        EXPECT_NE(quorvane_msgstore_change_stamp(ms.get()), before);
    }
    const uint64_t still = quorvane_msgstore_change_stamp(ms.get());
    uint64_t highest = 0;
    // Readers and a flush with nothing due, after which the stamp must be where it was.
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(c), nullptr, &highest), 1u);
    EXPECT_EQ(quorvane_msgstore_effective(ms.get(), u8(c), 0), 1);
    EXPECT_EQ(quorvane_msgstore_conv_count(ms.get()), 2u);
    EXPECT_EQ(quorvane_msgstore_flush(ms.get()), 0) << "nothing due";
    EXPECT_EQ(quorvane_msgstore_change_stamp(ms.get()), still) << "reading moved it";
    ms.reset();
    auto again = open();
    auto other = open_store(tmp.file("other"));
    // The reopened store and another store opened after it each start from a stamp of their own.
    EXPECT_NE(quorvane_msgstore_change_stamp(again.get()), still);
    EXPECT_NE(quorvane_msgstore_change_stamp(again.get()), quorvane_msgstore_change_stamp(other.get()));
    // A null store gives stamp 0.
    EXPECT_EQ(quorvane_msgstore_change_stamp(nullptr), 0u);
}

/* ---- a list the store itself wrote ---- */

// The conversations of "convs-written.dat" (tests/client/data/msgstore), made
// through the store's own calls: each optional part of a record (the two
// avatars, the older keys, the peer's about text) present in some records and
// absent in others, at its longest where it has a limit.
const bytes kFull = filled(16, 0x31), kBare = filled(16, 0x32), kGroupOnly = filled(16, 0x33),
            kLockedConv = filled(16, 0x34), kPeerOnly = filled(16, 0x35), kCleared = filled(16, 0x36);

// Builds an avatar meta whose bytes follow `key_byte`: key filled with it, blob id with key_byte +
// 1, storage id with + 2, size 4096 + key_byte. So the group avatar's size reads 4096 + 0x80.
quorvane_file_meta sample_avatar(const char *name, int key_byte) {
    quorvane_file_meta av{};
    memset(av.blob.key, key_byte, sizeof av.blob.key);
    memset(av.blob.blob_id, key_byte + 1, sizeof av.blob.blob_id);
    memset(av.blob.storage_id, key_byte + 2, sizeof av.blob.storage_id);
    av.blob.chunk_count = 1;
    av.blob.size = 4096 + uint64_t(key_byte);
    strcpy(av.mime, "image/png");
    strcpy(av.name, name);
    return av;
}

// Builds the six sample conversations through the store's own calls. The bytes this writes are
// compared with the data file, so the calls and their order here must not change.
void write_sample_list(quorvane_msgstore *ms) {
    const quorvane_file_meta peer_av = sample_avatar("peer.png", 0x70), group_av = sample_avatar("group.png", 0x80);
    // User ids have two leading bytes and zeros after, which the checks rebuild as two bytes plus
    // 14 zeros.
    const uint8_t users[2][16] = {{0x41, 1}, {0x42, 2}}, iks[2][32] = {{0x43}, {0x44}}, sks[2][32] = {{0x45}, {0x46}},
                  roles[2] = {1, 0};
    const uint8_t dev1[2][32] = {{0x47}, {0x48}}, dev2[2][32] = {{0x49}, {0x4a}};
    // every key replaced eight times: seven older keys, the first one gone
    for (int k = 1; k <= 9; k++) ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kFull), u8(filled(32, 0x10 + k))), 0);
    ASSERT_EQ(quorvane_msgstore_set_label(ms, u8(kFull), "full"), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer(ms, u8(kFull), u8(filled(16, 0x21)), u8(filled(32, 0x22))), 0);
    ASSERT_EQ(quorvane_msgstore_set_verified(ms, u8(kFull), 1), 0);
    // The about text at exactly its limit, `QV_MS_ABOUT_MAX` bytes.
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms, u8(kFull), "Pat", filled(QV_MS_ABOUT_MAX, 'a').c_str()), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_avatar(ms, u8(kFull), &peer_av), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_avatar(ms, u8(kFull), &group_av), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms, u8(kFull), "Team"), 0);
    ASSERT_EQ(quorvane_msgstore_set_members(ms, u8(kFull), users, iks, sks, roles, 2), 0);
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms, u8(kFull), users[0], dev1, dev2, 2), 0);
    ASSERT_EQ(quorvane_msgstore_set_member_name(ms, u8(kFull), users[1], "Max"), 0);
    ASSERT_EQ(quorvane_msgstore_set_kind(ms, u8(kFull), 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_read(ms, u8(kFull), 5), 0);
    ASSERT_EQ(quorvane_msgstore_set_read_mark(ms, u8(kFull), 6), 1);
    quorvane_msgstore_note_cursor(ms, u8(kFull), 7);
    ASSERT_EQ(quorvane_msgstore_set_retention(ms, u8(kFull), 3), 0);
    ASSERT_EQ(quorvane_msgstore_set_blocked(ms, u8(kFull), 1), 0);

    // A record with a key and nothing else.
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kBare), u8(filled(32, 0x50))), 0);

    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kGroupOnly), u8(filled(32, 0x51))), 0);
    // A second key, so this record holds one older key (0x51).
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kGroupOnly), u8(filled(32, 0x52))), 0);
    // A name with an empty about, and a group avatar without a peer avatar.
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms, u8(kGroupOnly), "Rae", ""), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_avatar(ms, u8(kGroupOnly), &group_av), 0);

    // A placeholder without a key.
    ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms, u8(kLockedConv)), 0);

    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kPeerOnly), u8(filled(32, 0x53))), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms, u8(kPeerOnly), "Tom", "short words"), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_avatar(ms, u8(kPeerOnly), &peer_av), 0);

    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(kCleared), u8(filled(32, 0x54))), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms, u8(kCleared), "Uma", "was here"), 0);
    // The about is set, then cleared with an empty string, so this record must hold no about
    // memory.
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms, u8(kCleared), "Uma", ""), 0);
}

// What the sample list holds, through the store's readers.
void check_sample_list(quorvane_msgstore *ms) {
    // Every sample conversation loaded.
    ASSERT_EQ(quorvane_msgstore_conv_count(ms), 6u);
    uint8_t keys[9][32];
    ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms, u8(kFull), keys, 9), 8u);
    // Newest first: position i holds keys filled with 0x19 - i, e.g. position 7 holds 0x12.
    for (int i = 0; i < 8; i++) EXPECT_EQ(raw(keys[i], 32), filled(32, 0x19 - i)) << i;
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms, u8(kBare), keys, 9), 1u);
    EXPECT_EQ(quorvane_msgstore_get_conv_keys(ms, u8(kGroupOnly), keys, 9), 2u);
    EXPECT_EQ(raw(keys[1], 32), filled(32, 0x51));
    EXPECT_EQ(quorvane_msgstore_conv_locked(ms, u8(kLockedConv)), 1);
    // What each sample conversation should return: `held` is the profile reader's result, and each
    // avatar field is the expected file name, or null for none.
    struct Profile {
        const bytes *conv;
        int held;
        const char *name;
        std::string about;
        const char *peer_avatar, *group_avatar;  // the file name, or null for none
    } profiles[] = {
        {&kFull, 1, "Pat", filled(QV_MS_ABOUT_MAX, 'a'), "peer.png", "group.png"},
        {&kBare, 0, "", "", nullptr, nullptr},
        {&kGroupOnly, 1, "Rae", "", nullptr, "group.png"},
        {&kLockedConv, 0, "", "", nullptr, nullptr},
        {&kPeerOnly, 1, "Tom", "short words", "peer.png", nullptr},
        {&kCleared, 1, "Uma", "", nullptr, nullptr},
    };
    for (const Profile &p : profiles) {
        SCOPED_TRACE(hex(*p.conv));
        char name[100], about[200];
        EXPECT_EQ(quorvane_msgstore_get_peer_profile(ms, u8(*p.conv), name, sizeof name, about, sizeof about), p.held);
        EXPECT_STREQ(name, p.name);
        EXPECT_EQ(std::string(about), p.about);
        quorvane_file_meta av{};
        EXPECT_EQ(quorvane_msgstore_get_peer_avatar(ms, u8(*p.conv), &av), p.peer_avatar ? 1 : 0);
        if (p.peer_avatar) {
            EXPECT_STREQ(av.name, p.peer_avatar);
            EXPECT_EQ(raw(av.blob.key, sizeof av.blob.key), filled(sizeof av.blob.key, 0x70));
        }
        EXPECT_EQ(quorvane_msgstore_get_group_avatar(ms, u8(*p.conv), &av), p.group_avatar ? 1 : 0);
        if (p.group_avatar) {
            EXPECT_STREQ(av.name, p.group_avatar);
            EXPECT_EQ(av.blob.size, 4096u + 0x80);
        }
    }
    char t[100];
    EXPECT_EQ(quorvane_msgstore_get_group_name(ms, u8(kFull), t, sizeof t), 1);
    EXPECT_STREQ(t, "Team");
    // The second member's id, rebuilt from its two bytes, must still carry its name.
    EXPECT_EQ(quorvane_msgstore_member_name(ms, u8(kFull), u8(bytes("\x42\x02").append(14, '\0')), t, sizeof t), 1);
    EXPECT_STREQ(t, "Max");
    EXPECT_EQ(quorvane_msgstore_get_blocked(ms, u8(kFull)), 1);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms, u8(kFull)), 7u);
    const bytes first_member = bytes("\x41\x01").append(14, '\0'), second_member = bytes("\x42\x02").append(14, '\0');
    uint8_t first[5][32], second[5][32];
    ASSERT_EQ(quorvane_msgstore_member_devices(ms, u8(kFull), u8(first_member), first, second, 5), 2u);
    // The two first keys read as one 64-byte run: each entry is its byte followed by 31 zeros.
    EXPECT_EQ(raw(&first[0][0], 64), bytes(1, 0x47) + filled(31, 0) + bytes(1, 0x48) + filled(31, 0));
    EXPECT_EQ(raw(&second[0][0], 64), bytes(1, 0x49) + filled(31, 0) + bytes(1, 0x4a) + filled(31, 0));
    EXPECT_EQ(quorvane_msgstore_member_devices(ms, u8(kFull), u8(second_member), first, second, 5), 0u);
    // a part that is absent holds no memory, nor one that was cleared
    for (size_t i = 0; i < quorvane_msgstore_conv_count(ms); i++) {
        const quorvane_ms_conv &c = *quorvane_msgstore_conv_at(ms, i);
        SCOPED_TRACE(hex(raw(c.id, 16)));
        // Absent and cleared parts must hold no memory: each pointer is set exactly when its count
        // or length is nonzero, and the about only for the two records with one.
        EXPECT_EQ(c.old_keys != nullptr, c.old_key_count > 0);
        EXPECT_EQ(c.peer_about != nullptr, raw(c.id, 16) == kFull || raw(c.id, 16) == kPeerOnly);
        EXPECT_EQ(c.peer_avatar != nullptr, c.peer_avatar_len > 0);
        EXPECT_EQ(c.group_avatar != nullptr, c.group_avatar_len > 0);
        for (size_t j = 0; j < c.member_count; j++) EXPECT_EQ(c.members[j].devices != nullptr, c.members[j].device_count > 0);
    }
}

// The plaintext of a sealed "convs.dat" (the name gives the label), by the
// independent script.
bytes list_plaintext(const std::string &path) {
    // The script replies with rows; the first row holds "OK" and the plaintext in hex. Any other
    // reply fails the test and returns an empty result.
    auto o = script({"open " + path + " " + kSecretHex});
    if (o[0].size() != 2 || o[0][0] != "OK") {
        ADD_FAILURE() << "script cannot open " << path;
        return {};
    }
    return unhex(o[0][1]);
}

// A list written by an earlier build of the store loads whole, and is
// written back byte for byte; the same calls made now write those bytes too.
// How a record holds its parts in memory is the store's own affair: the file
// is what other builds read.
TEST_F(Msgstore, ListWrittenByTheStoreKeepsItsBytes) {
    // The fixture's store directory does not exist yet; it is made here to take the copied list.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    copy_file(kData + "convs-written.dat", file("convs.dat"));
    const bytes earlier = list_plaintext(file("convs.dat"));
    ASSERT_FALSE(earlier.empty());
    // The data file is already in the current version, so no upgrade takes place.
    ASSERT_EQ(earlier[0], char(QV_MS_CONVS_VERSION));
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), 0);
        check_sample_list(ms.get());
        // the label as it was: the list is written again, nothing changed
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(kFull), "full"), 0);
    }
    // Plaintexts are compared, since sealing need not give the same bytes twice.
    EXPECT_EQ(hex(list_plaintext(file("convs.dat"))), hex(earlier)) << "written back";

    const std::string again = tmp.file("again");
    {
        // A fresh store directory where the same calls are made again.
        auto ms = open_store(again);
        ASSERT_TRUE(ms);
        write_sample_list(ms.get());
        check_sample_list(ms.get());
    }
    // The list made afresh by the calls must be byte for byte the same as the data file.
    EXPECT_EQ(hex(list_plaintext(again + "/convs.dat")), hex(earlier)) << "made afresh";
    auto ms = open_store(again);
    check_sample_list(ms.get());
}

// A part of a record that cannot be allocated fails its change, which then
// changes nothing, in memory or on disk; the next try succeeds.
TEST_F(Msgstore, PartWithoutMemoryChangesNothing) {
    auto ms = open();
    // Two avatar metas with names of different lengths, so replacing one needs a new allocation.
    const quorvane_file_meta first = sample_avatar("first.png", 0x10), longer = sample_avatar("a-longer-name.png", 0x20);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kFull), u8(filled(32, 1))), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_avatar(ms.get(), u8(kFull), &first), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(kFull), "Pat", "before"), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(kFull), "Choir"), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kBare), u8(filled(32, 3))), 0);
    const uint8_t user[1][16] = {{0x41}}, ik[1][32] = {{0x43}}, sk[1][32] = {{0x45}}, role[1] = {0};
    const uint8_t dev_x[3][32] = {{0x47}, {0x48}, {0x49}}, dev_ed[3][32] = {{0x4a}, {0x4b}, {0x4c}};
    // One member, one device pair and a name, so the cases below can replace each of them.
    ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(kFull), user, ik, sk, role, 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms.get(), u8(kFull), user[0], dev_x, dev_ed, 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_member_name(ms.get(), u8(kFull), user[0], "Ada"), 0);
    // Two older keys to add, and role 1 for the member list set at the end.
    const uint8_t more[2][32] = {{0x61, 1}, {0x62, 1}}, admin[1] = {1};
    struct Case {
        const char *what;
        // Each case makes one change that needs memory and returns its result.
        std::function<int()> act;
    } cases[] = {
        {"a peer avatar replaced", [&] { return quorvane_msgstore_set_peer_avatar(ms.get(), u8(kFull), &longer); }},
        {"a first group avatar", [&] { return quorvane_msgstore_set_group_avatar(ms.get(), u8(kFull), &longer); }},
        {"the about text", [&] { return quorvane_msgstore_set_peer_profile(ms.get(), u8(kFull), "Other", "after"); }},
        {"the peer's name", [&] { return quorvane_msgstore_set_peer_profile(ms.get(), u8(kFull), "Quinn", "after"); }},
        {"a label", [&] { return quorvane_msgstore_set_label(ms.get(), u8(kFull), "Work"); }},
        {"a group name replaced", [&] { return quorvane_msgstore_set_group_name(ms.get(), u8(kFull), "Band"); }},
        {"first older keys given", [&] { return quorvane_msgstore_add_old_keys(ms.get(), u8(kFull), more, 2); }},
        {"a first key replaced", [&] { return quorvane_msgstore_put_conv(ms.get(), u8(kBare), u8(filled(32, 4))); }},
        {"a member's devices replaced",
         [&] { return quorvane_msgstore_set_member_devices(ms.get(), u8(kFull), user[0], dev_x, dev_ed, 3); }},
        {"a member's name", [&] { return quorvane_msgstore_set_member_name(ms.get(), u8(kFull), user[0], "Ada B"); }},
    };
    // A text summary of every part the cases touch, so a change anywhere shows as a different
    // string.
    auto state = [&] {
        std::string out;
        quorvane_file_meta av{};
        if (quorvane_msgstore_get_peer_avatar(ms.get(), u8(kFull), &av) == 1) out += std::string("peer ") + av.name;
        if (quorvane_msgstore_get_group_avatar(ms.get(), u8(kFull), &av) == 1) out += std::string(" group ") + av.name;
        char name[100], about[200];
        (void)quorvane_msgstore_get_peer_profile(ms.get(), u8(kFull), name, sizeof name, about, sizeof about);
        out += std::string(" ") + name + "/" + about;
        (void)quorvane_msgstore_get_label(ms.get(), u8(kFull), name, sizeof name);
        out += std::string(" label ") + name;
        (void)quorvane_msgstore_get_group_name(ms.get(), u8(kFull), name, sizeof name);
        out += std::string(" group ") + name;
        for (const bytes *conv : {&kFull, &kBare}) {
            uint8_t keys[9][32];
            size_t n = quorvane_msgstore_get_conv_keys(ms.get(), u8(*conv), keys, 9);
            // The keys returned for each of the two conversations, joined as hex.
            out += " keys " + hex(raw(&keys[0][0], 32 * n));
        }
        uint8_t first[5][32], second[5][32];
        size_t n = quorvane_msgstore_member_devices(ms.get(), u8(kFull), user[0], first, second, 5);
        out += " devices " + hex(raw(&first[0][0], 32 * n)) + "/" + hex(raw(&second[0][0], 32 * n));
        uint8_t role = 9;
        (void)quorvane_msgstore_member_at(ms.get(), u8(kFull), 0, nullptr, nullptr, nullptr, &role);
        (void)quorvane_msgstore_member_name(ms.get(), u8(kFull), user[0], name, sizeof name);
        out += " member " + std::to_string(role) + " " + name;
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = state();
        const bytes file_before = qvtest::read_file(file("convs.dat"));
        // The allocation chosen by 0 fails during the call, which must return -1 and leave memory
        // and file as they were.
        qvtest::with_alloc_failure(0, [&] { EXPECT_EQ(c.act(), -1); });
        EXPECT_EQ(state(), before);
        EXPECT_TRUE(qvtest::read_file(file("convs.dat")) == file_before) << "the list was written";
        // The same call with memory succeeds and changes the state, which becomes the starting
        // point of the next case.
        EXPECT_GE(c.act(), 0) << "with memory";
        EXPECT_NE(state(), before);
    }
    {
        SCOPED_TRACE("the about text failing after the name was copied");
        const std::string before = state();
        // The allocation chosen by 1 fails, after the name was copied; the name change must be
        // undone too.
        qvtest::with_alloc_failure(
                1, [&] { EXPECT_EQ(quorvane_msgstore_set_peer_profile(ms.get(), u8(kFull), "Rene", "other"), -1); });
        EXPECT_EQ(state(), before);
    }
    // The state every case's retry left: the longer avatar names, the later name and about, the
    // label and group name, kFull's key plus the two added keys, kBare's new key with its first as
    // older, three device pairs, and the renamed member with role 0.
    const std::string after = "peer a-longer-name.png group a-longer-name.png Quinn/after label Work group Band keys " +
                              hex(filled(32, 1) + raw(more[0], 32) + raw(more[1], 32)) + " keys " +
                              hex(filled(32, 4) + filled(32, 3)) + " devices " + hex(raw(&dev_x[0][0], 96)) + "/" +
                              hex(raw(&dev_ed[0][0], 96)) + " member 0 Ada B";
    EXPECT_EQ(state(), after);
    ms.reset();
    ms = open();
    EXPECT_EQ(state(), after) << "reopened";
    // a new member list copies the names the old one held: any of its
    // allocations failing keeps the old list whole
    bool replaced = false;
    // Each allocation of `set_members` is made to fail in turn, until a run succeeds. Every
    // failing run must return -1 and leave the old list whole.
    qvtest::for_each_alloc_failure([&](qvtest::AllocFault &f) {
        const std::string before = state();
        int rc = 0;
        f.run([&] { rc = quorvane_msgstore_set_members(ms.get(), u8(kFull), user, ik, sk, admin, 1); });
        if (rc == 0) {
            replaced = true;
            return;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(state(), before);
    });
    EXPECT_TRUE(replaced);
    // The successful list has the same user with role 1. The name is carried over and the devices
    // are not, which reads "-/-".
    EXPECT_NE(state().find("devices -/- member 1 Ada B"), std::string::npos) << state();
}

// A list read while a part of a record cannot be allocated stops before that
// record, as at any entry it cannot read: the file is kept aside at the next
// write, never rewritten short, and nothing read is lost or leaked.
TEST_F(Msgstore, ListReadWithoutMemoryForAPartStopsBeforeIt) {
    bool whole = false;
    size_t stopped = 0;
    // For each allocation count, a copy of the sample list is opened with that allocation failing,
    // in its own directory.
    qvtest::for_each_alloc_failure(
        [&](qvtest::AllocFault &f) {
            const std::string sub = tmp.file(std::string("k").append(std::to_string(f.k())));
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
            copy_file(kData + "convs-written.dat", sub + "/convs.dat");
            const bytes before = qvtest::read_file(sub + "/convs.dat");
            // Starts empty, with the store's close as the deleter, so whatever `open_store`
            // returns is closed at the end of the run.
            store_ptr ms(nullptr, quorvane_msgstore_close);
            {
                qvtest::LogCapture log;
                // Only the open runs with the allocation fault; the later checks allocate
                // normally.
                f.run([&] { ms = open_store(sub); });
            }
            ASSERT_TRUE(ms);
            // A run that reads the whole list leaves it readable. The last run, where the fault
            // falls past the reading, must be such a run.
            whole = quorvane_msgstore_unreadable(ms.get(), "convs.dat") == 0;
            if (whole) {
                check_sample_list(ms.get());
            } else {
                stopped++;
                EXPECT_LT(quorvane_msgstore_conv_count(ms.get()), 6u);
                // A list read short stays on disk as it was; the open never rewrites it shorter.
                EXPECT_EQ(qvtest::read_file(sub + "/convs.dat"), before);
            }
        },
        64);
    EXPECT_TRUE(whole) << "some count of allocations reads the whole list";
    // At least nine runs stop early, one for each part the sample list allocates.
    EXPECT_GE(stopped, 9u) << "each of the nine parts the list holds";
}

}  // namespace
