// The chat view's steady frame against the real worker and a seeded store:
// once the layout measured the texts, frames that change nothing measure
// none again, however long a text is (4,000 bytes without a space, a wide
// markdown table), and each bubble's text takes the height the layout gave.
#include "chat_seed_support.h"

#include <string>

namespace {

using namespace chatseed;

const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 7, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::string long_word() {
    std::string t;
    for (int i = 0; i < 4000; i++) t += static_cast<char>('a' + (i * 7) % 26);
    return t;
}

std::string wide_table() {
    std::string t;
    for (int r = 0; r < 4; r++) {
        for (int c = 0; c < 60; c++) t += r == 1 ? "|---" : "| c" + std::to_string(c + r * 60) + " ";
        t += "|\n";
    }
    return t;
}

struct ChatSteady : SeededOnBitmap {
    uint8_t conv[16] = {0xc0, 0x4e, 7};
    void frame() { app_draw_frame(d(), g_now); }
};

TEST_F(ChatSteady, ASteadyFrameMeasuresNoTextAgain) {
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    ASSERT_TRUE(s.create_conv(conv));
    const std::string texts[] = {"short one", long_word(), "**bold** and *soft*", wide_table(), "the newest"};
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        for (uint64_t i = 0; i < 5; i++) {
            const quorvane_ms_msgrec r =
                msg(conv, (i % 2) ? PEER : me, 2 + i, 1760000000000ull + i * 60000, 1002 + i, texts[i]);
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1) << i;
        }
    }));
    ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 6; }, 60000));
    quorvane_app_open_conv(d(), conv, "seeded");
    frame();
    frame();
    const chat_layout_cache &c = d()->chat.cache;
    ASSERT_TRUE(c.valid);
    ASSERT_GT(d()->chat.text_measures, 0u) << "the layout measures through the counted measurer";

    // the long texts are in view: the newest rows are drawn at the bottom
    const uint64_t before = d()->chat.text_measures;
    for (int k = 0; k < 3; k++) frame();
    EXPECT_EQ(d()->chat.text_measures, before) << "a steady frame measured texts the layout already measured";

    // every drawn text area is as tall as the layout's figure for a visible message
    const auto &areas = d()->chat.sel.text_areas;
    ASSERT_GT(areas.count, 0);
    for (int k = 0; k < areas.count; k++) {
        bool found = false;
        for (uint64_t i = c.key.start; i < c.key.count && !found; i++) found = areas.rect[k].h == c.text_h[i];
        EXPECT_TRUE(found) << "text area " << k << " is " << areas.rect[k].h << " px tall";
    }

    // the counter does count: a new width lays every text out again
    d()->disp_w -= 40;
    frame();
    EXPECT_GT(d()->chat.text_measures, before);
}

}  // namespace
