// A client syncs every few seconds while it is open, so a sync of an account
// where nothing changed must come back as little more than its end frame, yet
// miss nothing: through the server program over TLS on loopback, with the
// client's own session and message store.
#include "e2e_support.h"
#include "client_send.h"
#include "quorvane_frames.h"

#include <algorithm>

using namespace qvtest;

namespace {


size_t infos_since(const Device &d, size_t from) {
    return static_cast<size_t>(std::count_if(d.seen.begin() + static_cast<std::ptrdiff_t>(from), d.seen.end(),
                                              [](const bytes &f) { return f.size() >= 8 && f[3] == QV_FT_CONV_INFO; }));
}

bool has_text(const Device &d, const bytes &conv, const std::string &text) {
    const auto msgs = d.messages(conv);
    return std::any_of(msgs.begin(), msgs.end(), [&](const quorvane_ms_msgrec &r) { return text_of(r) == text; });
}

TEST(IdleSync, UnchangedConversationsAreNotSentAgainYetNothingIsMissed) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1), ben(srv, "ben", 2);
    bring_up({&amy, &ben});
    std::vector<bytes> convs;
    for (int i = 0; i < 6; i++) convs.push_back(make_group({&amy, &ben}));

    // Idle syncs on the same connection: no conversation's information again.
    for (int round = 0; round < 2; round++) {
        const size_t from = ben.seen.size();
        ASSERT_TRUE(ben.sync());
        EXPECT_EQ(infos_since(ben, from), 0u) << "round " << round;
    }

    // A message to one of the conversations still reaches the idle device.
    ASSERT_EQ(quorvane_cs_send_text(amy.cs.get(), convs[3].data(), "to one of many"), 0);
    ASSERT_EQ(amy.acks(1).at(0).ok, 1);
    ASSERT_TRUE(ben.sync());
    EXPECT_TRUE(ben.until([&] { return has_text(ben, convs[3], "to one of many"); }));

    // A conversation the device no longer holds is sent to it again.
    ASSERT_EQ(quorvane_msgstore_delete_conv(ben.ms, convs[0].data()), 0);
    size_t from = ben.seen.size();
    ASSERT_TRUE(ben.sync());
    EXPECT_EQ(infos_since(ben, from), 1u);
    uint8_t key[32];
    EXPECT_NE(quorvane_msgstore_get_conv(ben.ms, convs[0].data(), key), 0);

    // What was sent while the device was away comes with the sync of its new
    // connection, which starts with every conversation's information.
    ben.offline();
    ASSERT_EQ(quorvane_cs_send_text(amy.cs.get(), convs[5].data(), "while away"), 0);
    ASSERT_EQ(amy.acks(1).at(0).ok, 1);
    ASSERT_TRUE(ben.online());
    from = ben.seen.size();
    ASSERT_TRUE(ben.sync());
    EXPECT_EQ(infos_since(ben, from), convs.size());
    EXPECT_TRUE(ben.until([&] { return has_text(ben, convs[5], "while away"); }));
    from = ben.seen.size();
    ASSERT_TRUE(ben.sync());
    EXPECT_EQ(infos_since(ben, from), 0u);
}

}  // namespace
