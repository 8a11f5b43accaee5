// Gestures on the chat's messages in the program's own window on a private X
// server with a window manager, driven by real pointer input (xdotool): a
// message pulled sideways far enough is replied to once let go, and springs
// back; one pulled too little, a system line and a deleted message are not.
// A long press on a message's text selects the word under it, one on the
// rest of its bubble opens its action bar, one beside it does neither.
// Dana's program runs in this process; the conversation is a direct one
// with erin, whose worker runs beside it, seeded through the store's own
// functions with the rows the gestures are tried on.
#include "chat_pair_x11_support.h"

#include "client_msgact.h"

#include "ui_chat.h"
#include "ui_kit.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct Gestures : ChatPairOnX {
    static constexpr uint64_t t0 = 1765782000000ull;  // 2025-12-15 07:00 UTC

    // The direct chat with erin open, holding these rows (erin's unless
    // said): a question, our answer, a system line, a deleted message and
    // erin's last word.
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(open_dm());
        uint8_t me[16], erin[16];
        std::memcpy(me, d()->self_id, 16);
        std::memcpy(erin, e()->self_id, 16);
        ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
            const struct {
                const uint8_t *author;
                uint8_t type;
                const char *text;
            } rows[] = {
                {erin, 1, "Morning! Did the build pass?"},
                {me, 1, "It did."},
                {erin, 2, "Erin changed the topic"},
                {erin, 8, ""},
                {erin, 1, "Then ship it."},
            };
            uint64_t id = 10, pos = 1000, minute = 0;
            for (const auto &r : rows) {
                const quorvane_ms_msgrec m = msg(conv, r.author, id++, t0 + 60000 * minute++, pos++, r.text, r.type);
                ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
            }
        }));
        quorvane_app_open_conv(d(), conv, "erin");
        ASSERT_EQ(xdo(at(5, 5)), 0);
        ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid && d()->chat.cache.key.count == 5; }))
            << d()->status;
    }
    const auto &swipe() { return d()->chat.swipe; }
    float threshold() { return QV_CHAT_SWIPE_MIN * d()->scale; }
    // Where the last frame drew the text of the message whose text is TEXT.
    bool text_box(const char *text, quorvane_overlay_rect *r, quorvane_ms_msgrec *m) {
        return text_rect(d(), conv, index_of(d(), conv, text), r, m);
    }
    bool mark_box(const char *label, float *x, float *y, float *w, float *h) {
        app_kit_use(d());
        return ui_find_mark(label, x, y, w, h) != 0;
    }
    // Dana's chat photographed as NAME: its backdrop is her theme's, whichever
    // of the two records ticked last (erin's is dark).
    void chat_shot(const std::string &name) {
        ASSERT_NO_FATAL_FAILURE(shot(name));
        app_kit_use(d());
        EXPECT_EQ(rgb_count(name, ui_col(UI_COL_WINDOW), 0, d()->disp_h / 2, 2, d()->disp_h / 2 + 1), 2) << name << "'s backdrop";
    }
    // The action bar in the picture NAME: each item's label inside its own
    // button, the quick reaction's too, which shows "+1" while the pack has
    // no emoji for it (its ":thumbsup:" ran across "React"), and nothing
    // past the quick reaction's button.
    void bar_drawn_within_buttons(const std::string &name) {
        std::vector<quorvane_overlay_rect> b;
        ASSERT_TRUE(mark_boxes(d(), {"Copy", "Reply", "React", QV_QUICK_REACT_DEFAULT}, 0, static_cast<float>(d()->disp_h), &b));
        labels_within(name, b, "the action bar");
        const auto dark = [](int r, int g, int bl) { return std::max({r, g, bl}) < 128; };
        const int right = static_cast<int>(std::ceil(b[3].x + b[3].w)) + 1;
        EXPECT_EQ(pixel_count(name, right, static_cast<int>(b[3].y), right + 40, static_cast<int>(b[3].y + b[3].h), dark), 0)
            << "text past the quick reaction's button";
    }
    // Back in place with nothing pulled, the pointer let go, the frame drawn.
    bool at_rest() { return !d()->mouse.held && swipe().dist == 0 && !swipe().found && !d()->redraw; }
};

// A row pulled right, the button still down: it is drawn moved by the
// pull, with "↩" in the room it left, muted and faint short of 72 x scale
// and in the accent past it. Let go past it, the reply bar takes the
// message and the row springs back by itself.
TEST_F(Gestures, AMessagePulledFarEnoughIsRepliedToAndSpringsBack) {
    quorvane_overlay_rect before{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_box("Then ship it.", &before, &m));
    // beside the bubble, on the row: a press on the text would select it
    const int x = d()->disp_w * 55 / 100, y = static_cast<int>(before.y + before.h / 2);
    // The pull held at P: the row moved by it and the arrow where it stands,
    // photographed as NAME; how many of the arrow's pixels are blue, as the
    // light theme's accent is (its muted text is grey).
    const auto held_at = [&](int p, const char *label, const std::string &name) {
        EXPECT_TRUE(pump_until([&] { return d()->mouse.held && d()->mouse.x == x + p && swipe().found && !d()->redraw; }))
            << "found " << swipe().found << ", pulled " << swipe().dist;
        EXPECT_FLOAT_EQ(swipe().dist, static_cast<float>(p));
        EXPECT_EQ(swipe().msg.msg_id, m.msg_id);
        quorvane_overlay_rect moved{};
        EXPECT_TRUE(text_box("Then ship it.", &moved, &m));
        EXPECT_FLOAT_EQ(moved.x, before.x + static_cast<float>(p)) << "the row is drawn moved by the pull";
        EXPECT_FLOAT_EQ(moved.y, before.y);
        float ax = 0, ay = 0, aw = 0, ah = 0;
        EXPECT_TRUE(mark_box(label, &ax, &ay, &aw, &ah)) << "no \"↩\" marked " << label;
        EXPECT_FLOAT_EQ(ax, 16 * d()->scale + static_cast<float>(p) / 2);
        // on the row, whose sender line stands over the bubble
        EXPECT_GT(ay + ah / 2, before.y - ah);
        EXPECT_LT(ay + ah / 2, before.y + before.h);
        chat_shot(name);
        EXPECT_EQ(d()->chat.chat_reply_mode, 0) << "nothing is replied to while the button is down";
        return pixel_count(name, static_cast<int>(ax), static_cast<int>(ay), static_cast<int>(ax + aw) + 1, static_cast<int>(ay + ah) + 1,
                           [](int r, int g, int b) { return b - std::max(r, g) >= 40; });
    };
    const int short_pull = 40, far_pull = 110;
    ASSERT_LT(short_pull, threshold());
    ASSERT_GT(far_pull, threshold());
    ASSERT_EQ(xdo(at(x, y) + " mousedown 1 " + at(x + 20, y) + " " + at(x + short_pull, y)), 0);
    EXPECT_EQ(held_at(short_pull, "swipe", "chat-swipe-short.png"), 0) << "short of the threshold the arrow is muted";
    ASSERT_EQ(xdo(at(x + 80, y) + " " + at(x + far_pull, y)), 0);
    EXPECT_GT(held_at(far_pull, "swipe: reply", "chat-swipe-reply.png"), 2) << "past the threshold the arrow is in the accent";

    ASSERT_EQ(xdo("mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->chat.chat_reply_mode == 1; }));
    EXPECT_EQ(d()->chat.reply_id, m.msg_id);
    EXPECT_EQ(std::memcmp(d()->chat.reply_author, e()->self_id, 16), 0);
    EXPECT_STREQ(d()->chat.reply_preview, "Then ship it.");
    EXPECT_TRUE(d()->chat.composer.focused) << "the reply is written at once";
    // it springs back by itself, with no input to wake the window
    ASSERT_TRUE(pump_until([&] { return at_rest(); })) << "still pulled " << swipe().dist;
    quorvane_overlay_rect back{};
    ASSERT_TRUE(text_box("Then ship it.", &back, &m));
    EXPECT_FLOAT_EQ(back.x, before.x);
    float ax, ay, aw, ah;
    EXPECT_FALSE(mark_box("swipe", &ax, &ay, &aw, &ah) || mark_box("swipe: reply", &ax, &ay, &aw, &ah))
        << "the arrow went with the pull";
}

// Pulls made in one run of xdotool (press, moves and release may reach the
// program in one batch, before any frame found the row under the press):
// only a message pulled far enough is replied to, and never a system line
// or a deleted message, however far.
TEST_F(Gestures, OnlyAMessagePulledFarEnoughIsRepliedTo) {
    enum Where { TEXT, MARK };
    const struct Case {
        const char *name;
        Where where;
        const char *what;  // the message's text, or the mark its row shows
        int x;             // where on the row, in hundredths of the window's width
        int pull;
        bool replied;
    } cases[] = {
        {"a pull shorter than the threshold", TEXT, "Then ship it.", 55, 40, false},
        {"a system line", MARK, "system: Erin changed the topic", 4, 110, false},
        {"a deleted message", MARK, "message deleted", 55, 110, false},
        {"our own message, far enough", TEXT, "It did.", 4, 110, true},
        {"erin's message, far enough", TEXT, "Morning! Did the build pass?", 75, 110, true},
    };
    ASSERT_GT(110, threshold());
    ASSERT_LT(40, threshold());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d()->chat.chat_reply_mode = 0;
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return at_rest(); }));
        float y = 0;
        quorvane_ms_msgrec m{};
        if (c.where == TEXT) {
            quorvane_overlay_rect r{};
            ASSERT_TRUE(text_box(c.what, &r, &m));
            y = r.y + r.h / 2;
        } else {
            float mx, my, mw, mh;
            ASSERT_TRUE(mark_box(c.what, &mx, &my, &mw, &mh));
            y = my + mh / 2;
        }
        const int x = d()->disp_w * c.x / 100;
        ASSERT_EQ(xdo(at(x, y) + " mousedown 1 " + at(x + c.pull / 2, y) + " " + at(x + c.pull, y) + " mouseup 1"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->mouse.x == x + c.pull && at_rest(); })) << "still pulled " << swipe().dist;
        EXPECT_EQ(d()->chat.chat_reply_mode, c.replied ? 1 : 0);
        if (c.replied) {
            EXPECT_EQ(d()->chat.reply_id, m.msg_id);
            EXPECT_EQ(std::memcmp(d()->chat.reply_author, m.author, 16), 0);
        }
    }
}

// A press held past the long press's delay (0.55 s), then let go: on a
// message's text it selects the word under it, with the handles and the
// selection's bar; on the bubble's time line the message's action bar opens;
// beside the bubble nothing opens. The release of a press that acted is no
// click (a click would drop the selection or close the bar).
TEST_F(Gestures, ALongPressSelectsTheWordOnTextAndOpensTheMenuElsewhereOnTheMessage) {
    const float L = static_cast<float>(al_get_font_line_height(d()->font));
    enum Where { WORD, TIME_LINE, BESIDE };
    const struct Case {
        const char *name;
        Where where;
        const char *text;      // the message pressed on, or beside
        size_t atom;           // for WORD: the character pressed on
        const char *selected;  // what the selection holds after; "" none
        bool bar;              // the action bar opened for the message
        const char *shot;      // photographed once let go, or null
    } cases[] = {
        {"on a word of the text", WORD, "Morning! Did the build pass?", 19, "build", false, "chat-longpress-word.png"},
        {"on the last word of the text", WORD, "Then ship it.", 10, "it", false, nullptr},
        {"on the bubble's time line", TIME_LINE, "Then ship it.", 0, "", true, "chat-longpress-menu.png"},
        {"beside the bubble", BESIDE, "Then ship it.", 0, "", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chat_sel_drop(d());
        d()->chat.bar.open = d()->chat.chat_overlay = 0;
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return !d()->redraw && !d()->mouse.held; }));
        quorvane_overlay_rect r{};
        quorvane_ms_msgrec m{};
        ASSERT_TRUE(text_box(c.text, &r, &m));
        float x = 0, y = 0;
        switch (c.where) {
        case WORD: ASSERT_TRUE(atom_point(d(), conv, index_of(d(), conv, c.text), c.atom, &x, &y)); break;
        case TIME_LINE: x = r.x + r.w - 6, y = r.y + r.h + L / 2; break;  // "07:04", right-aligned under the text
        case BESIDE: x = d()->disp_w * 0.55f, y = r.y + r.h / 2; break;
        }
        ASSERT_EQ(xdo(at(x, y) + " mousedown 1"), 0);
        // held still until the long press acted, however long the machine takes to notice
        const long px = std::lround(x), py = std::lround(y);
        ASSERT_TRUE(pump_until([&] {
            return d()->mouse.held && d()->press_x == px && d()->press_y == py && d()->lp_fired == 1 && !d()->redraw;
        })) << "armed " << d()->lp_armed;
        ASSERT_EQ(xdo("mouseup 1"), 0);
        ASSERT_TRUE(pump_until([&] { return !d()->mouse.held && !d()->redraw; }));
        EXPECT_EQ(selected_text(d()), c.selected);
        EXPECT_EQ(d()->chat.sel.active != 0, c.selected[0] != '\0');
        EXPECT_EQ(d()->chat.bar.open != 0, c.bar);
        if (c.bar) {
            EXPECT_EQ(d()->chat.bar.msg.msg_id, m.msg_id);
        }
        EXPECT_EQ(d()->chat.chat_reply_mode, 0);
        if (c.shot) chat_shot(c.shot);
        if (c.bar && c.shot) bar_drawn_within_buttons(c.shot);
    }
}

// A pull cut short by Escape: the chat goes back to the list with the
// button still down and the release comes there. Opened again, the chat
// shows every row in its place, nothing pulled and nothing replied to.
TEST_F(Gestures, APullCutShortByEscapeLeavesNothingPulled) {
    quorvane_overlay_rect before{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_box("Then ship it.", &before, &m));
    const int x = d()->disp_w * 55 / 100, y = static_cast<int>(before.y + before.h / 2);
    ASSERT_EQ(xdo(at(x, y) + " mousedown 1 " + at(x + 50, y) + " " + at(x + 110, y)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.held && swipe().found && swipe().dist == 110 && !d()->redraw; }));
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }));
    ASSERT_EQ(xdo("mouseup 1 " + at(5, 5)), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->mouse.held && d()->mouse.x == 5 && !d()->redraw; }));
    quorvane_app_open_conv(d(), conv, "erin");
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->chat.cache.valid && at_rest(); }))
        << "still pulled " << swipe().dist << ", swiping " << swipe().swiping;
    quorvane_overlay_rect back{};
    ASSERT_TRUE(text_box("Then ship it.", &back, &m));
    EXPECT_FLOAT_EQ(back.x, before.x) << "the row stayed where the pull left it";
    float ax, ay, aw, ah;
    EXPECT_FALSE(mark_box("swipe", &ax, &ay, &aw, &ah) || mark_box("swipe: reply", &ax, &ay, &aw, &ah));
    EXPECT_EQ(d()->chat.chat_reply_mode, 0);
    chat_shot("chat-swipe-escaped.png");
}

// A message its author deletes for everyone while dana pulls it: once let
// go past the threshold nothing is replied to, and its words are nowhere
// in the composer's reply banner (they were quoted from the copy the pull
// had taken).
TEST_F(Gestures, AMessageDeletedWhilePulledIsNotRepliedTo) {
    static const char words[] = "Forget I said this.";
    ASSERT_EQ(quorvane_worker_send_text(e()->worker, conv, words), 0);
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && text_box(words, &r, &m); }));
    const int x = d()->disp_w * 55 / 100, y = static_cast<int>(r.y + r.h / 2);
    ASSERT_EQ(xdo(at(x, y) + " mousedown 1 " + at(x + 50, y) + " " + at(x + 110, y)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.held && swipe().found && swipe().dist == 110 && !d()->redraw; }));
    ASSERT_EQ(swipe().msg.msg_id, m.msg_id);
    ASSERT_EQ(quorvane_worker_delete_message(e()->worker, conv, m.author, m.author_device, m.msg_id), 0);
    quorvane_ms_msgrec now{};
    ASSERT_TRUE(pump_until([&] {
        return quorvane_worker_msg_by(d()->worker, conv, m.author, m.msg_id, &now) == 0 && now.type == QV_MSG_DELETE && !d()->redraw;
    }));
    ASSERT_EQ(xdo("mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return at_rest(); })) << "still pulled " << swipe().dist;
    EXPECT_EQ(d()->chat.chat_reply_mode, 0) << "a reply to a deleted message, quoting \"" << d()->chat.reply_preview << "\"";
    EXPECT_EQ(std::strstr(d()->chat.reply_preview, words), nullptr);
    chat_shot("chat-swipe-deleted.png");
}

// A window 240 pixels wide: the action bar of our own message (six items)
// and the header's three buttons shrink to fit, and every label stays in
// its own button, cut with "…" where it is wider. They ran into each other
// ("CopyReplyReact", "DeleteSafety") and past the header's "< Back".
TEST_F(Gestures, InANarrowWindowTheBarsAndTheHeadersLabelsStayInTheirButtons) {
    const float L = static_cast<float>(al_get_font_line_height(d()->font));
    const int width = 240;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " " + std::to_string(width) + " " + std::to_string(WIN_H)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->disp_w == width && !d()->redraw; })) << d()->disp_w;
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_box("It did.", &r, &m));
    const float x = r.x + r.w - 6, y = r.y + r.h + L / 2;  // its time line
    ASSERT_EQ(xdo(at(x, y) + " mousedown 1"), 0);
    const long px = std::lround(x), py = std::lround(y);
    ASSERT_TRUE(pump_until([&] { return d()->press_x == px && d()->press_y == py && d()->lp_fired == 1 && !d()->redraw; }));
    ASSERT_EQ(xdo("mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->mouse.held && !d()->redraw; }));
    ASSERT_TRUE(d()->chat.bar.open);
    ASSERT_EQ(d()->chat.bar.msg.msg_id, m.msg_id);
    chat_shot("chat-narrow-bar.png");
    const float head = 60 * d()->scale;  // the header's buttons stand above this
    std::vector<quorvane_overlay_rect> bar, header;
    ASSERT_TRUE(mark_boxes(d(), {"Copy", "Reply", "React", QV_QUICK_REACT_DEFAULT, "Edit", "Delete"}, head, static_cast<float>(d()->disp_h), &bar));
    labels_within("chat-narrow-bar.png", bar, "the action bar");
    ASSERT_TRUE(mark_boxes(d(), {"< Back", "Vanish: off", "Delete", "Safety"}, 0, head, &header));
    labels_within("chat-narrow-bar.png", header, "the header");
    // the cut buttons still act: "Safety" opens the safety number
    ASSERT_EQ(xdo(at(5, 300) + " click 1"), 0);  // closes the bar
    ASSERT_TRUE(pump_until([&] { return !d()->chat.bar.open && !d()->redraw; }));
    ASSERT_EQ(xdo(at(header[3].x + header[3].w / 2, header[3].y + header[3].h / 2) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_VERIFY; }));
}

}  // namespace
