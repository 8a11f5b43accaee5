// A signed-in person whose device holds 20,000 messages of one conversation
// (a few name a bird, one is a file, one a long query of two-byte
// characters), seeded through the store's own functions, and a second
// conversation whose 300 messages only the server holds: they were sent
// through the worker, then the device's store was made afresh.
#pragma once

#include "chat_seed_support.h"
#include "roster_seed.h"

#include "quorvane_msg.h"

#include <filesystem>
#include <string>

namespace searchseed {

using namespace chatseed;

inline const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
inline constexpr uint64_t kHeld = 20000;     // messages the device holds
inline constexpr uint64_t kOnServer = 300;   // messages only the server holds
inline constexpr uint64_t kEvery = 400;      // one held message in this many names the bird

// 12 bytes, then two-byte characters: byte 127 falls inside the 58th one.
inline std::string long_query() {
    std::string q = "kingfisher! ";
    for (int i = 0; i < 70; i++) q += "é";
    return q;
}

inline const uint8_t HELD[16] = {0x5e, 0xa1, 1}, OLDER[16] = {0x5e, 0xa1, 2};

// Fatal failures end it early: callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void seed(Seeded &s) {
    const uint8_t *held = HELD, *older = OLDER;
    quorvane_app *r = s.dana.a();
    ASSERT_TRUE(s.create_conv(held));
    ASSERT_TRUE(s.create_conv(older));
    for (uint64_t i = 1; i <= kOnServer; i++) {
        ASSERT_EQ(quorvane_worker_send_text(r->worker, older, ("heron " + std::to_string(i)).c_str()), 0);
        uint8_t got[16];
        uint64_t counter = 0;
        int ok = 0;
        ASSERT_TRUE(s.until([&] { return quorvane_worker_poll_send_result(r->worker, got, &counter, &ok) == 1; }));
        ASSERT_EQ(ok, 1) << i;
    }
    uint8_t me[16];
    std::memcpy(me, r->self_id, 16);
    const std::string account = r->account_dir;
    app_drop_worker(r);
    std::filesystem::remove_all(account + "/msgstore");
    uint8_t key[32];
    std::memset(key, 7, sizeof key);
    const std::vector<uint8_t> file = rosterseed::file_body("application/pdf", "kingfisher-report.pdf");
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        quorvane_msgstore_batch_begin(ms);
        for (const uint8_t *c : {held, older}) {
            ASSERT_GE(quorvane_msgstore_put_conv(ms, c, key), 0);
            ASSERT_EQ(two_members(ms, c, me, PEER), 0);
        }
        ASSERT_GE(quorvane_msgstore_set_group_name(ms, held, "Kingfisher watch"), 0);
        ASSERT_GE(quorvane_msgstore_set_group_name(ms, older, "Marsh"), 0);
        for (uint64_t i = 1; i <= kHeld; i++) {
            std::string text = i % kEvery == 0 ? "kingfisher sighting " + std::to_string(i) : "the river at dawn " + std::to_string(i);
            if (i == kHeld / 2) text = long_query() + " by the weir";
            quorvane_ms_msgrec m = msg(held, i % 2 ? PEER : me, i, 1760000000000ull + i * 1000, 100 + i, text);
            if (i == 77) {
                m.type = QV_MSG_FILE;
                m.text_len = file.size();
                std::memcpy(m.text, file.data(), file.size());
            }
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1) << i;
        }
        ASSERT_EQ(quorvane_msgstore_batch_end(ms), 0);
    }));
    // the newest are live, the rest in the conversation's archive: both are searched
    ASSERT_GT(quorvane_worker_msg_count(r->worker, held), 0u);
    ASSERT_EQ(quorvane_worker_msg_count(r->worker, older), 0u);
}

}  // namespace searchseed
