// Markdown tables wider than their bubble, through the chat view's own
// drawing and the main loop's event dispatch (recorded pointer events) on a
// store seeded with one wide table: the bar under it, a sideways wheel, a
// drag of the thumb, a press beside the thumb, and the 64 offsets kept.
#include "chat_seed_support.h"

#include "ui_chat.h"
#include "ui_chat_tables.h"

#include <cmath>
#include <string>

namespace {

using namespace chatseed;

const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 7, 7, 7, 7, 5, 6, 7, 8, 9, 10, 11, 12};

std::string wide_table() {
    std::string head = "|", rule = "|", row = "|";
    for (int c = 0; c < 8; c++) {
        head += " column" + std::to_string(c) + "heading |";
        rule += "---|";
        row += " cell" + std::to_string(c) + "withlongwords |";
    }
    return head + "\n" + rule + "\n" + row + "\n" + row + "\n";
}

struct ChatTables : SeededOnBitmap {
    uint8_t conv[16] = {0xc0, 0x4e, 9};
    void SetUp() override {
        SeededOnBitmap::SetUp();
        ASSERT_TRUE(seed_peer_texts(s, conv, PEER, {wide_table()}));
        quorvane_app_open_conv(d(), conv, "seeded");
        frame();
        frame();
    }
    void frame() { app_draw_frame(d(), g_now); }
    void event(int type, int x, int y, int dw = 0) {
        ALLEGRO_EVENT ev{};
        ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
        ev.any.timestamp = g_now;
        ev.mouse.x = x;
        ev.mouse.y = y;
        ev.mouse.dw = dw;
        ev.mouse.button = 1;
        app_dispatch_event(d(), &ev);
        g_now += 0.02;
    }
    const chat_table_rec &table() { return d()->tables.rec[0]; }
    float offset() { return *chat_table_slot_of(d(), table().key); }
    float thumb() { return std::max(2 * table().bar_h, table().w * table().w / table().content_w); }
    float range() { return table().content_w - table().w; }
};

TEST_F(ChatTables, ABarUnderTheTableAndTheWheelMoveItSideways) {
    ASSERT_EQ(d()->tables.recs, 1);
    const chat_table_rec t = table();
    ASSERT_LT(t.w, t.content_w) << "the table is wider than its bubble";
    ASSERT_GT(t.bar_y, 0) << "its bar is drawn";
    int mx = 0, my = 0;
    EXPECT_TRUE(qvapp::mark_centre(d(), "table bar", &mx, &my));
    al_save_bitmap("chat_table.png", target.get());

    const float list_scroll = d()->chat.chat_scroll;
    const int bx = static_cast<int>(t.x + t.w / 2), by = static_cast<int>(t.y + t.body_h / 2);
    event(ALLEGRO_EVENT_MOUSE_AXES, bx, by, 1);
    EXPECT_FLOAT_EQ(offset(), QV_TABLE_WHEEL_STEP);
    EXPECT_EQ(d()->chat.chat_scroll, list_scroll) << "the table took the wheel";
    event(ALLEGRO_EVENT_MOUSE_AXES, bx, by, -3);
    EXPECT_FLOAT_EQ(offset(), 0) << "limited at the start";
    event(ALLEGRO_EVENT_MOUSE_AXES, bx, by, 1000);
    EXPECT_FLOAT_EQ(offset(), range()) << "limited at the end";
    event(ALLEGRO_EVENT_MOUSE_AXES, static_cast<int>(t.x - 5), by, -1);
    EXPECT_FLOAT_EQ(offset(), range()) << "beside the table the wheel is not the table's";
    frame();
    al_save_bitmap("chat_table_end.png", target.get());
}

TEST_F(ChatTables, TheThumbDragsAndAPressBesideItJumpsIt) {
    ASSERT_EQ(d()->tables.recs, 1);
    const chat_table_rec t = table();
    const int ty = static_cast<int>(t.bar_y + t.bar_h / 2);
    // drag the thumb 40 pixels right: the table moves by the bar's ratio
    const int tx = static_cast<int>(t.x + thumb() / 2);
    event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, tx, ty);
    EXPECT_EQ(d()->tables.mode, 2);
    event(ALLEGRO_EVENT_MOUSE_AXES, tx + 20, ty);
    event(ALLEGRO_EVENT_MOUSE_AXES, tx + 40, ty);
    event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, tx + 40, ty);
    EXPECT_EQ(d()->tables.mode, 0);
    EXPECT_NEAR(offset(), 40 * range() / (t.w - thumb()), 0.01);
    EXPECT_FALSE(d()->chat.sel.active) << "the drag selected no text";
    frame();

    // a press at the bar's right end: the thumb's middle comes under the pointer
    const int ex = static_cast<int>(t.x + t.w - 1);
    event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, ex, ty);
    event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, ex, ty);
    EXPECT_FLOAT_EQ(offset(), range());
}

// 65 tables scrolled: the first one's offset is forgotten.
TEST(ChatTableSlots, TheOldestOfSixtyFiveIsForgotten) {
    auto app = std::make_unique<quorvane_app>();
    quorvane_app_defaults(app.get());
    for (uint64_t k = 1; k <= 65; k++) *chat_table_slot_of(app.get(), k) = static_cast<float>(k);
    EXPECT_EQ(app->tables.slots, QV_TABLE_SLOTS);
    EXPECT_FLOAT_EQ(*chat_table_slot_of(app.get(), 2), 2) << "the second is still kept";
    EXPECT_FLOAT_EQ(*chat_table_slot_of(app.get(), 1), 0) << "the first came back new";
}

}  // namespace
