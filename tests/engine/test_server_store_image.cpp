// The test build's store images, which the server fuzz targets start each
// input from: a store in memory put back to an image reads as it did when the
// image was taken (its rows, the next position it gives out, nothing of a turn
// left open), however it changed or grew since; a store with a log on disk
// keeps its file and refuses.
#include "server_store.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Account `name` with a user id and device keys made from `who`.
int add_account(qvs_store *st, const std::string &name, uint32_t who) {
    qvs_account a{};
    qvs_device d{};
    a.name = name;
    std::memcpy(a.user_id, &who, sizeof who);
    std::memcpy(d.x25519_pub, &who, sizeof who);
    std::memcpy(d.ed25519_pub + 4, &who, sizeof who);
    return qvs_account_create(st, &a, &d);
}

uint64_t accounts(qvs_store *st) {
    uint64_t n = 0;
    EXPECT_EQ(qvs_store_account_count(st, &n), 0);
    return n;
}

// Hands out one position (an envelope for no device) and returns it.
uint64_t next_position(qvs_store *st) {
    const uint8_t conv[16] = {3}, sender[16] = {1}, env[4] = {1, 2, 3, 4};
    std::vector<uint64_t> pos;
    uint64_t ack = 0;
    EXPECT_EQ(qvs_env_store(st, conv, sender, env, sizeof env, {}, {}, &pos, &ack), 0);
    EXPECT_EQ(qvs_store_commit(st), 0);
    return qvs_env_last_pos(st);
}

TEST(ServerStoreImage, ARestoredStoreReadsAsItsImage) {
    qvs_store *st = qvs_store_open(":memory:");
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(add_account(st, "alice", 1), 0);
    const uint64_t first = next_position(st);
    const std::vector<uint8_t> image = qvs_store_image(st);
    ASSERT_FALSE(image.empty());

    struct Change {
        const char *name;
        void (*apply)(qvs_store *);
    } changes[] = {
        {"committed rows and positions",
         [](qvs_store *s) {
             ASSERT_EQ(add_account(s, "bob", 2), 0);
             next_position(s);
             next_position(s);
         }},
        {"a turn left open", [](qvs_store *s) { ASSERT_EQ(add_account(s, "carol", 3), 0); }},
        {"grown by thousands of rows",
         [](qvs_store *s) {
             for (uint32_t i = 10; i < 3000; i++) ASSERT_EQ(add_account(s, "user" + std::to_string(i), i), 0);
             for (int i = 0; i < 2000; i++) next_position(s);
         }},
        {"nothing", [](qvs_store *) {}},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        c.apply(st);
        ASSERT_EQ(qvs_store_restore(st, image), 0);
        EXPECT_EQ(accounts(st), 1u);
        qvs_account a{};
        EXPECT_EQ(qvs_account_find(st, "alice", &a), 1);
        EXPECT_EQ(qvs_account_find(st, "bob", &a), 0);
        EXPECT_EQ(qvs_env_last_pos(st), first);
        EXPECT_EQ(next_position(st), first + 1) << "the position goes on from the image's, not from what was undone";
        ASSERT_EQ(qvs_store_restore(st, image), 0);
    }
    EXPECT_EQ(qvs_store_restore(st, {}), -1);
    qvs_store_close(st);

    qvtest::TempDir dir;
    qvs_store *on_disk = qvs_store_open(dir.file("db").c_str());
    ASSERT_NE(on_disk, nullptr);
    EXPECT_TRUE(qvs_store_image(on_disk).empty());
    EXPECT_EQ(qvs_store_restore(on_disk, image), -1);
    EXPECT_EQ(accounts(on_disk), 0u) << "its own file is left as it was";
    qvs_store_close(on_disk);
}

}  // namespace
