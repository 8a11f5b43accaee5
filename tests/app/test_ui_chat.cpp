// The chat view's rules that need no worker: bubble heights by type, the
// preview and meta lines, the notice split, the composer row's two layouts,
// and the frame's dialogs and Back, drawn headless into a memory bitmap with
// the built-in font (no worker: the title falls back, nothing is queued).
#include "app_support.h"
#include "env_support.h"
#include "gui_bench.h"
#include "test_ui_emoji_support.h"

#include "quorvane_msg.h"
#include "ui_chat.h"
#include "ui_md.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// times as UTC's clock shows them, from before main: nothing sets the
// environment while a thread may read it
const qvtest::EnvAtStart utc_zone{"TZ", "UTC0"};

struct UiChat : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *a() { return app.get(); }
    float L = 0;
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        qvapp::make_headless(a(), dir.file("data"));
        L = al_get_font_line_height(a()->font);
        const uint8_t conv[16] = {1, 2, 3};
        quorvane_app_open_conv(a(), conv, "Someone");
        std::memset(a()->self_id, 0xaa, 16);
    }
    void TearDown() override { app_shutdown(a()); }
    quorvane_ms_msgrec rec(uint8_t type, const std::string &body, uint64_t time = 0, bool own = false) {
        quorvane_ms_msgrec m{};
        std::memset(m.author, own ? 0xaa : 0xbb, 16);
        m.type = type;
        m.time = time;
        m.send_status = 2;
        std::memcpy(m.text, body.data(), body.size());
        m.text_len = body.size();
        return m;
    }
    // One frame with a click at (x, y).
    void click(float x, float y) {
        a()->mouse.x = static_cast<int>(x);
        a()->mouse.y = static_cast<int>(y);
        a()->mouse.clicked = 1;
        ui_chat_draw(a());
        a()->mouse.clicked = 0;
    }
};

TEST_F(UiChat, BubbleHeightsByType) {
    const float s = a()->scale, T = 30, R = 12;
    struct Case {
        const char *what;
        quorvane_ms_msgrec m;
        float want;
    };
    const Case cases[] = {
        {"system", rec(2, "renamed", 5), L + 12},
        {"file that does not decode", rec(4, "junk", 5), R + 2 * (L + 4) + 20 + 40 * s},
        {"deleted", rec(8, "", 5), L + 20},
        {"reply with a time", rec(10, std::string(30, 'x'), 5), T + L + 4 + 20 + L + R},
        {"reply without a time", rec(10, std::string(30, 'x'), 0), T + L + 4 + 20 + R},
        {"voice with a time", rec(12, "junk", 5), 20 + std::max(30 * s, L) + L + R},
        {"voice without a time", rec(12, "junk", 0), 20 + std::max(30 * s, L) + R},
        {"link that does not decode", rec(13, "junk", 5), R + 3 * L + 20},
        {"sticker with no emoji cache", rec(16, "grin", 5), T + 20 + L + R},
        {"text", rec(1, "hi", 5), T + 20 + L + R},
        {"text without a time", rec(1, "hi", 0), T + 20 + R},
        {"unknown type", rec(99, "hi", 5), T + 20 + L + R},
    };
    for (const Case &c : cases) EXPECT_FLOAT_EQ(bubble_height_from(a(), &c.m, T, R, L), c.want) << c.what;
}

TEST_F(UiChat, WrappedBodyHeights) {
    const float w = 300;
    // types without a wrapped body
    for (uint8_t t : {2, 4, 8, 12, 13}) {
        const quorvane_ms_msgrec m = rec(t, "some text here", 5);
        EXPECT_EQ(bubble_wrap_h(a(), &m, w), 0) << int(t);
    }
    // a reply of exactly its 25-byte header lays out as an empty text
    const quorvane_ms_msgrec empty_reply = rec(10, std::string(25, 'h'));
    const quorvane_ms_msgrec empty_text = rec(1, "");
    EXPECT_FLOAT_EQ(bubble_wrap_h(a(), &empty_reply, w), bubble_wrap_h(a(), &empty_text, w));
    // a reply's text is what follows the header
    const std::string long_text(400, 'w');
    const quorvane_ms_msgrec reply = rec(10, std::string(25, 'h') + long_text);
    const quorvane_ms_msgrec text = rec(1, long_text);
    EXPECT_FLOAT_EQ(bubble_wrap_h(a(), &reply, w), bubble_wrap_h(a(), &text, w));
    EXPECT_GT(bubble_wrap_h(a(), &text, w), L) << "the real measurer wraps";
    EXPECT_GT(bubble_wrap_h(a(), &text, w / 2), bubble_wrap_h(a(), &text, w));
}

TEST_F(UiChat, PreviewsAndMetaLines) {
    struct Case {
        quorvane_ms_msgrec m;
        const char *want;
        int md;
    };
    const Case cases[] = {
        {rec(1, "**hi**"), "**hi**", 1},
        {rec(10, std::string(25, 'h') + "answer"), "answer", 0},
        {rec(10, std::string(25, 'h')), "", 0},
        {rec(4, "junk"), "attachment", 0},
        {rec(8, ""), "message deleted", 0},
        {rec(12, "x"), "voice message", 0},
        {rec(13, "x"), "link", 0},
        {rec(16, "grin"), "sticker", 0},
        {rec(2, "renamed"), "renamed", 0},
    };
    for (const Case &c : cases) {
        char out[300];
        int md = -1;
        msg_preview(&c.m, out, sizeof out, &md);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(md, c.md) << c.want;
    }
    struct Meta {
        quorvane_ms_msgrec m;
        const char *want;
    };
    quorvane_ms_msgrec edited = rec(1, "x", 1765782000000ull, true);
    edited.edited = 1;
    quorvane_ms_msgrec failed = rec(1, "x", 0, true);
    failed.send_status = 3;
    quorvane_ms_msgrec other_edited = rec(1, "x", 0, false);
    other_edited.edited = 1;
    const Meta metas[] = {
        {rec(1, "x", 0, true), "Sent"},  // no time, sent: still "Sent"
        {rec(1, "x", 1765782000000ull, true), "07:00 · Sent"},
        {edited, "07:00 · Sent · (edited)"},
        {failed, "Failed"},
        {rec(1, "x", 1765782000000ull, false), "07:00"},
        {other_edited, "(edited)"},
        {rec(1, "x", 0, false), ""},
    };
    for (const Meta &c : metas) {
        char out[96];
        chat_meta_line(a(), &c.m, chat_is_own(a(), &c.m), out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

// A notice that fits is one line; a long one wraps at spaces onto as many
// lines as it takes, whole.
TEST_F(UiChat, NoticeLines) {
    ALLEGRO_FONT *f = a()->font;  // the built-in font: 8 pixels a character
    struct Case {
        const char *text;
        float width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", 100, {}},
        {"short", 100, {"short"}},
        {"one two three four", 80, {"one two", "three four"}},
        {"one two three", 80, {"one two", "three"}},
        // nothing is cut: a longer notice takes more lines, a word wider
        // than the width goes on over the next
        {"one two three fourfive six", 80, {"one two", "three", "fourfive", "six"}},
        {"abcdefghijklmnopqrstuvwxyz", 80, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
    };
    for (const Case &c : cases) {
        char lines[CHAT_NOTICE_LINES][QV_MODAL_LINE_MAX + 1];
        const int n = chat_notice_split(f, c.text, c.width, lines, CHAT_NOTICE_LINES);
        ASSERT_EQ(n, static_cast<int>(c.lines.size())) << c.text;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(lines[i], c.lines[i]) << c.text;
            EXPECT_LE(al_get_text_width(f, lines[i]), c.width) << lines[i];
        }
    }
}

// Below 444 s of content the buttons take a row of their own under the composer.
TEST_F(UiChat, ComposerRowNarrowAndWide) {
    const float s = a()->scale;
    chat_composer_geom g{};
    a()->disp_w = static_cast<int>(32 * s + 444 * s) + 2;
    chat_composer_geometry(a(), &g);
    EXPECT_EQ(g.narrow, 0);
    EXPECT_FLOAT_EQ(g.w, a()->disp_w - 32 * s - 324 * s);
    EXPECT_EQ(g.extra, 0);
    a()->disp_w = static_cast<int>(32 * s + 444 * s) - 2;
    chat_composer_geometry(a(), &g);
    EXPECT_EQ(g.narrow, 1);
    EXPECT_FLOAT_EQ(g.w, a()->disp_w - 32 * s);
    EXPECT_FLOAT_EQ(g.extra, 46 * s);
    EXPECT_FLOAT_EQ(g.top, a()->disp_h - 16 * s - g.h - 46 * s);
}

// Back does nothing while a delete dialog is open; Cancel closes it; Delete
// forgets the conversation and goes back to the list.
TEST_F(UiChat, DeleteConversationDialogAndBack) {
    const float s = a()->scale;
    ui_chat_draw(a());
    // "Delete" sits left of "Safety number" at the right of the header
    const float W = a()->disp_w - 32 * s, right = 16 * s + W;
    const float ws = al_get_text_width(a()->font, "Safety number") + 24 * s;
    const float wd = al_get_text_width(a()->font, "Delete") + 24 * s;
    click(right - ws - 8 * s - wd / 2, 30 * s);
    ASSERT_EQ(a()->chat.del_conv_open, 1);
    click(20 * s, 20 * s);  // Back
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    EXPECT_EQ(a()->conv_open, 1);
    // the dialog's buttons
    const float dw = std::min(W, 320 * s), dh = 2 * L + 88 * s;
    const float dx = (a()->disp_w - dw) / 2, dy = 16 * s + (a()->disp_h - 16 * s - dh) / 2;
    const float bw = (dw - 48 * s) / 2, by = dy + dh - 16 * s - 20 * s;
    click(dx + 16 * s + bw / 2, by);  // Cancel
    EXPECT_EQ(a()->chat.del_conv_open, 0);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    click(right - ws - 8 * s - wd / 2, 30 * s);
    ASSERT_EQ(a()->chat.del_conv_open, 1);
    click(dx + 32 * s + bw + bw / 2, by);  // Delete
    EXPECT_EQ(a()->chat.del_conv_open, 0);
    EXPECT_EQ(a()->conv_open, 0);
    EXPECT_EQ(a()->screen, QV_SCR_ROSTER);
    // and Back leaves a chat when no dialog is open
    const uint8_t conv[16] = {4};
    quorvane_app_open_conv(a(), conv, "Again");
    click(20 * s, 20 * s);
    EXPECT_EQ(a()->screen, QV_SCR_ROSTER);
    EXPECT_EQ(a()->conv_open, 0);
}

TEST_F(UiChat, EmptyChatHasNoTopRowAndNoScroll) {
    ui_chat_draw(a());
    EXPECT_EQ(a()->chat.top_row, 0);
    EXPECT_EQ(a()->chat.chat_scroll_max, 0);
    EXPECT_EQ(a()->chat.chat_scroll, 0);
    EXPECT_GT(a()->chat.chat_band_bot, a()->chat.chat_band_top);
}

// Clicks outside the list band reach what lies there: the rows are kept from
// them, and that must not read as the rows having taken them.
TEST_F(UiChat, ClicksBelowTheListReachTheComposerRow) {
    ui_chat_draw(a());
    chat_composer_geom cg{};
    chat_composer_geometry(a(), &cg);
    ASSERT_FALSE(cg.narrow);
    const float s = a()->scale;
    a()->chat.composer.focused = 0;
    click(cg.x + 10, cg.top + 10);
    EXPECT_EQ(a()->chat.composer.focused, 1) << "the composer box took the click";
    ASSERT_EQ(a()->chat.picker_open, 0);
    click(cg.x + cg.w + 16 * s + 20 * s, cg.top + cg.h - 20 * s);
    EXPECT_EQ(a()->chat.picker_open, 1) << "the emoji button took the click";
}


/* ---- message actions and selection ---- */

TEST_F(UiChat, WhichActionsAMessageOffers) {
    const uint32_t base = CHAT_ACT_REPLY | CHAT_ACT_REACT | CHAT_ACT_QUICK;
    struct Case {
        const char *what;
        quorvane_ms_msgrec m;
        int own, can_delete, can_dm;
        uint32_t want;
    };
    const Case cases[] = {
        {"own text", rec(1, "hello", 5, true), 1, 1, 0, base | CHAT_ACT_COPY | CHAT_ACT_EDIT | CHAT_ACT_DELETE},
        {"own text that may not be deleted", rec(1, "hello", 5, true), 1, 0, 0, base | CHAT_ACT_COPY | CHAT_ACT_EDIT},
        {"own file: no edit, and nothing to copy from a body that does not decode", rec(4, "junk", 5, true), 1, 1, 0,
         base | CHAT_ACT_DELETE},
        {"own reply: copyable and edited as a text is", rec(10, std::string(25, 'h') + "yes", 5, true), 1, 0, 0,
         base | CHAT_ACT_COPY | CHAT_ACT_EDIT},
        {"someone else's reply is not ours to edit", rec(10, std::string(25, 'h') + "yes", 5), 0, 0, 0, base | CHAT_ACT_COPY},
        {"a reply of its header alone has nothing to copy", rec(10, std::string(25, 'h'), 5), 0, 0, 0, base},
        {"someone else's text in a group", rec(1, "hi", 5), 0, 0, 1, base | CHAT_ACT_COPY | CHAT_ACT_MESSAGE},
        {"an empty text has nothing to copy", rec(1, "", 5, true), 1, 0, 0, base | CHAT_ACT_EDIT},
        {"a voice note", rec(12, "x", 5), 0, 0, 0, base},
    };
    for (const Case &c : cases) EXPECT_EQ(chat_actions_of(&c.m, c.own, c.can_delete, c.can_dm), c.want) << c.what;
}

TEST(ChatDm, TheAuthorIsMessagedOnlyOutsideDirectChats) {
    uint8_t me[16], other[16];
    std::memset(me, 0xaa, 16);
    std::memset(other, 0xbb, 16);
    struct Case {
        const char *what;
        int own, kind;
        const uint8_t *author, *self;
        int want;
    };
    const Case cases[] = {
        {"a direct conversation never", 0, 0, other, me, 0},
        {"a group member", 0, 1, other, me, 1},
        {"a channel member", 0, 2, other, me, 1},
        {"our own message", 1, 1, me, me, 0},
        {"our id on a message not marked own", 0, 1, me, me, 0},
        {"anyone while our id is unknown", 0, 1, me, nullptr, 1},
        {"a conversation not held", 0, -1, other, me, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(chat_can_dm_rule(c.own, c.kind, c.author, c.self), c.want) << c.what;
}

TEST(ChatChips, OnlyTheChipsThatFitShowAndAlwaysTheFirst) {
    const float w[12] = {40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40};
    struct Case {
        float width;
        int n, want;
    };
    const Case cases[] = {
        {1000, 12, 12}, {40, 12, 1}, {10, 12, 1}, {84, 12, 2}, {83, 12, 1}, {128, 12, 3}, {0, 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(chat_chips_fit(w, c.n, c.width), c.want) << c.width;
}

chat_sel_end sel_end(uint64_t index, uint64_t atom) {
    chat_sel_end e{};
    e.index = index;
    e.atom = atom;
    return e;
}

TEST(ChatSelectionSpan, RangesOfEachMessageBetweenTheEnds) {
    struct Case {
        const char *what;
        chat_sel_end a, b;
        uint64_t index, atoms;
        int want;
        uint64_t lo, hi;
    };
    const Case cases[] = {
        {"inside one message", sel_end(3, 2), sel_end(3, 7), 3, 10, 1, 2, 7},
        {"inside one message, made backwards", sel_end(3, 7), sel_end(3, 2), 3, 10, 1, 2, 7},
        {"an empty range", sel_end(3, 4), sel_end(3, 4), 3, 10, 0, 0, 0},
        {"first of two: to its end", sel_end(3, 4), sel_end(5, 2), 3, 10, 1, 4, 10},
        {"between: all of it", sel_end(3, 4), sel_end(5, 2), 4, 6, 1, 0, 6},
        {"last of two: from its start", sel_end(3, 4), sel_end(5, 2), 5, 9, 1, 0, 2},
        {"last of two, made backwards", sel_end(5, 2), sel_end(3, 4), 5, 9, 1, 0, 2},
        {"before the range", sel_end(3, 4), sel_end(5, 2), 2, 9, 0, 0, 0},
        {"after the range", sel_end(3, 4), sel_end(5, 2), 6, 9, 0, 0, 0},
        {"an end past a text that shrank is held to it", sel_end(3, 4), sel_end(3, 50), 3, 8, 1, 4, 8},
        {"starting at the very end of the first: nothing of it", sel_end(3, 10), sel_end(4, 3), 3, 10, 0, 0, 0},
        {"a message with no atoms", sel_end(3, 1), sel_end(5, 1), 4, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint64_t lo = 0, hi = 0;
        ASSERT_EQ(chat_sel_span(&c.a, &c.b, c.index, c.atoms, &lo, &hi), c.want) << c.what;
        if (!c.want) continue;
        EXPECT_EQ(lo, c.lo) << c.what;
        EXPECT_EQ(hi, c.hi) << c.what;
    }
}

// Messages by index, as the worker would copy them.
struct MsgList {
    std::vector<quorvane_ms_msgrec> m;
    static int get(void *user, uint64_t i, quorvane_ms_msgrec *out) {
        auto *l = static_cast<MsgList *>(user);
        if (i >= l->m.size()) return -1;
        *out = l->m[i];
        return 0;
    }
};

TEST_F(UiChat, CopyTextAcrossBubbles) {
    MsgList l;
    l.m = {rec(1, "Morning all"),                           // 0
           rec(1, "the build is **green** now", 0, true),  // 1: markdown
           rec(2, "Erin changed the topic"),               // 2: a pill, nothing to select
           rec(10, std::string(25, 'h') + "ship it"),      // 3: a reply's own text
           rec(8, ""),                                     // 4: deleted
           rec(1, "ok")};                                  // 5
    ui_md_fonts f;
    chat_md_fonts(a(), &f);
    struct Case {
        const char *what;
        chat_sel_end a, b;
        size_t cap;
        const char *want;
    };
    // "the build is green now": atoms count characters without the marks
    const Case cases[] = {
        {"part of one bubble", sel_end(0, 0), sel_end(0, 7), 512, "Morning"},
        {"the same part made from end to start", sel_end(0, 7), sel_end(0, 0), 512, "Morning"},
        {"the tail of one and the head of the next", sel_end(0, 8), sel_end(1, 9), 512, "all\nthe build"},
        {"the same made backwards", sel_end(1, 9), sel_end(0, 8), 512, "all\nthe build"},
        {"markdown copies its text, not its marks", sel_end(1, 13), sel_end(1, 18), 512, "green"},
        {"a pill between is skipped, a reply gives its own text", sel_end(1, 13), sel_end(3, 4), 512, "green now\nship"},
        {"a deleted message between is skipped", sel_end(3, 5), sel_end(5, 2), 512, "it\nok"},
        {"an end at the very end of a bubble adds nothing of it", sel_end(0, 11), sel_end(1, 3), 512, "the"},
        {"an empty selection copies nothing", sel_end(5, 1), sel_end(5, 1), 512, ""},
        {"whole parts only when the buffer is short", sel_end(0, 0), sel_end(5, 2), 16, "Morning all"},
        {"nothing when not even the first part fits", sel_end(0, 0), sel_end(0, 11), 5, ""},
        {"ends past the list copy what is there", sel_end(5, 0), sel_end(9, 4), 512, "ok"},
    };
    for (const Case &c : cases) {
        std::vector<char> out(c.cap, 'x');
        const size_t n = chat_sel_copy_walk(&f, &c.a, &c.b, MsgList::get, &l, out.data(), c.cap);
        EXPECT_STREQ(out.data(), c.want) << c.what;
        EXPECT_EQ(n, std::strlen(c.want)) << c.what;
    }
}

TEST(ChatSelectionText, WhatEachTypeOffersToSelect) {
    struct Case {
        uint8_t type;
        std::string body;
        const char *want;  // null: nothing
        int md;
    };
    const Case cases[] = {
        {1, "plain", "plain", 0},
        {1, "**b**", "**b**", 1},
        {10, std::string(25, 'h') + "ans", "ans", 0},
        {10, std::string(25, 'h'), "", 0},
        {2, "pill", nullptr, 0},
        {4, "f", nullptr, 0},
        {8, "", nullptr, 0},
        {12, "v", nullptr, 0},
        {13, "l", nullptr, 0},
    };
    for (const Case &c : cases) {
        quorvane_ms_msgrec m{};
        m.type = c.type;
        std::memcpy(m.text, c.body.data(), c.body.size());
        m.text_len = c.body.size();
        int md = -1;
        const char *t = chat_sel_text(&m, &md);
        if (!c.want) {
            EXPECT_EQ(t, nullptr) << int(c.type);
            continue;
        }
        ASSERT_NE(t, nullptr) << int(c.type);
        EXPECT_STREQ(t, c.want) << int(c.type);
        EXPECT_EQ(md, c.md) << int(c.type);
    }
}

/* ---- the emoji picker in the chat ---- */

// Above the composer's context line, 0.72 of the content width; a short
// window gives it only the room between the list's top and that line.
TEST(ChatPickerPlace, AboveTheComposerRowWithinTheList) {
    struct Case {
        const char *what;
        float list_top, comp_top, want_h;
        quorvane_overlay_rect want;
    };
    // x0 20, W 500, L 16, scale 1: the line and 4 px above the composer
    const Case cases[] = {
        {"room enough", 60, 600, 320, {20, 600 - 16 - 4 - 320, 360, 320}},
        {"the sticker tab's height", 60, 600, 362, {20, 600 - 16 - 4 - 362, 360, 362}},
        {"less room than the panel", 300, 600, 320, {20, 300, 360, 600 - 16 - 4 - 300}},
        {"no room at all", 590, 600, 320, {20, 590, 360, 0}},
    };
    for (const Case &c : cases) {
        const quorvane_overlay_rect r = chat_picker_place(20, 500, c.list_top, c.comp_top, 16, 1, c.want_h);
        EXPECT_FLOAT_EQ(r.x, c.want.x) << c.what;
        EXPECT_FLOAT_EQ(r.y, c.want.y) << c.what;
        EXPECT_FLOAT_EQ(r.w, c.want.w) << c.what;
        EXPECT_FLOAT_EQ(r.h, c.want.h) << c.what;
    }
}

// The chat view with the fixture packs in the account's caches, as sign-in
// leaves them, and the main loop's events.
struct UiChatPicker : UiChat {
    chat_composer_geom cg{};
    void SetUp() override {
        UiChat::SetUp();
        a()->emoji_cache = quorvane_emoji_cache_open(dir.file("emoji-cache").c_str());
        a()->noto_cache = quorvane_emoji_cache_open(dir.file("emoji-cache-noto").c_str());
        ASSERT_TRUE(a()->emoji_cache && a()->noto_cache);
        ASSERT_TRUE(qvemoji::commit_fixture(a()->emoji_cache, "emoji-pack"));
        ASSERT_TRUE(qvemoji::commit_fixture(a()->noto_cache, "emoji-noto"));
        a()->emoji_r = ui_emoji_new();
        a()->noto_r = ui_emoji_new();
        ASSERT_EQ(ui_emoji_load(a()->emoji_r, a()->emoji_cache), 0);
        ASSERT_EQ(ui_emoji_load(a()->noto_r, a()->noto_cache), 0);
        quorvane_emoji_cache_set_layers(a()->emoji_cache, nullptr, a()->noto_cache);
        ui_emoji_set_other(a()->emoji_r, a()->noto_r, a()->noto_cache);
        frame();
        chat_composer_geometry(a(), &cg);
    }
    void frame() {
        a()->mouse.cursor = 0;
        ui_chat_draw(a());
    }
    void emoji_button() {
        const float s = a()->scale;
        if (cg.narrow) click(cg.x + 10, cg.top + cg.h + 6 * s + 20 * s);
        else click(cg.x + cg.w + 16 * s + 20 * s, cg.top + cg.h - 20 * s);
    }
    const ui_emoji_picker &p() { return a()->chat.picker; }
    const ui_emoji_picker_cell *cell(const char *code) {
        for (int i = 0; i < p().cell_count; i++)
            if (!std::strcmp(p().cells[i].code, code)) return &p().cells[i];
        return nullptr;
    }
    void click_cell(const char *code) {
        const ui_emoji_picker_cell *c = cell(code);
        ASSERT_NE(c, nullptr) << code;
        click(c->x + c->size / 2, c->y + c->size / 2);
    }
    void event(ALLEGRO_EVENT ev, double t) {
        ev.any.timestamp = t;
        app_dispatch_event(a(), &ev);
    }
    void key(int keycode, int unichar, double t) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_KEY_CHAR;
        ev.keyboard.keycode = keycode;
        ev.keyboard.unichar = unichar;
        event(ev, t);
    }
    void type(const char *text, double t) {
        for (const char *c = text; *c; c++) key(0, *c, t);
    }
    void mouse(int type, float x, float y, double t, int dz = 0) {
        ALLEGRO_EVENT ev{};
        ev.type = type;
        ev.mouse.x = static_cast<int>(x);
        ev.mouse.y = static_cast<int>(y);
        ev.mouse.dz = dz;
        ev.mouse.button = 1;
        event(ev, t);
    }
};

TEST_F(UiChatPicker, TheEmojiButtonOpensItAboveTheComposerRowAndClosesIt) {
    ASSERT_EQ(a()->chat.picker_open, 0);
    emoji_button();
    ASSERT_EQ(a()->chat.picker_open, 1);
    EXPECT_EQ(p().open, 1) << "opened in the frame of the click";
    EXPECT_EQ(p().search_focus, 1);
    EXPECT_EQ(a()->chat.composer.focused, 0) << "the search field has the keys";
    const quorvane_overlay_rect b = a()->chat.picker_box;
    const float s = a()->scale;
    EXPECT_GT(b.h, 0);
    EXPECT_GE(b.y, a()->chat.chat_band_top);
    EXPECT_LE(b.y + b.h, cg.top - L - 4 * s + 0.01f) << "clear of the context line";
    EXPECT_TRUE(quorvane_overlays_hit(&a()->chat.overlays, static_cast<int>(b.x + 5), static_cast<int>(b.y + 5)))
        << "the rows under it are kept from the pointer";
    ASSERT_GT(p().cell_count, 5) << "the packs' emoji are drawn";
    for (int i = 0; i < p().cell_count; i++) {
        EXPECT_GE(p().cells[i].x, b.x);
        EXPECT_LE(p().cells[i].x + p().cells[i].size, b.x + b.w);
    }
    emoji_button();
    EXPECT_EQ(a()->chat.picker_open, 0);
    EXPECT_EQ(p().open, 0);
    EXPECT_EQ(a()->chat.composer.focused, 1) << "closing gives the composer its focus back";
}

// A pick inserts ":code:" at the caret and leaves the picker open for the
// next; the code joins the recents.
TEST_F(UiChatPicker, APickInsertsItsCodeAndLeavesThePickerOpen) {
    ui_composer_set_text(&a()->chat.composer, "launch ");
    emoji_button();
    click_cell("rocket");
    EXPECT_STREQ(ui_composer_text(&a()->chat.composer), "launch :rocket:");
    EXPECT_EQ(a()->chat.picker_open, 1);
    EXPECT_EQ(a()->chat.composer.focused, 1);
    EXPECT_STREQ(p().recents[0], "rocket");
    frame();
    click_cell("fire");
    EXPECT_STREQ(ui_composer_text(&a()->chat.composer), "launch :rocket::fire:");
}

// Typed keys edit the search while it has the focus, and narrow the grid;
// once the composer is clicked, they go to the composer again.
TEST_F(UiChatPicker, KeysGoToTheSearchThenToTheComposer) {
    emoji_button();
    const int all = p().cell_count;
    type("roc", 10.0);
    key(ALLEGRO_KEY_BACKSPACE, 8, 10.1);
    type("c", 10.2);
    EXPECT_STREQ(ui_textfield_text(&p().search), "roc");
    EXPECT_TRUE(ui_composer_empty(&a()->chat.composer)) << "the composer got none of it";
    frame();
    EXPECT_LT(p().cell_count, all);
    EXPECT_NE(cell("rocket"), nullptr);
    EXPECT_EQ(cell("grin"), nullptr);
    click(cg.x + 10, cg.top + 10);
    EXPECT_EQ(a()->chat.picker_open, 1) << "the composer row leaves it open";
    EXPECT_EQ(p().search_focus, 0);
    type("ok", 11.0);
    EXPECT_STREQ(ui_composer_text(&a()->chat.composer), "ok");
    EXPECT_STREQ(ui_textfield_text(&p().search), "roc");
}

// Escape and the Back key close it before anything else of the chat, and
// only it; a click above the composer row outside the panel closes it;
// clicks in the panel or the composer row do not.
TEST_F(UiChatPicker, TheBackKeyEscapeAndAClickOutsideCloseIt) {
    emoji_button();
    a()->chat.chat_popup[1] = 1;
    key(ALLEGRO_KEY_ESCAPE, 0, 5.0);
    EXPECT_EQ(a()->chat.picker_open, 0) << "Escape left the picker open";
    EXPECT_EQ(a()->chat.chat_popup[1], 1) << "Escape went on past the picker";
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    a()->chat.chat_popup[1] = 0;
    emoji_button();
    ALLEGRO_EVENT back{};
    back.type = ALLEGRO_EVENT_KEY_DOWN;
    back.keyboard.keycode = ALLEGRO_KEY_BACK;
    event(back, 6.0);
    EXPECT_EQ(a()->chat.picker_open, 0);
    frame();
    EXPECT_EQ(p().open, 0);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT) << "the Back key did not stop at the picker";

    emoji_button();
    const quorvane_overlay_rect b = a()->chat.picker_box;
    click(b.x + b.w - 3, b.y + b.h - 3);  // the panel's own corner, where nothing is
    EXPECT_EQ(a()->chat.picker_open, 1);
    click(cg.x + 10, cg.top + 10);
    EXPECT_EQ(a()->chat.picker_open, 1);
    ASSERT_GT(b.y, a()->chat.chat_band_top + 20);
    click(b.x + 10, a()->chat.chat_band_top + 10);  // the list above it
    EXPECT_EQ(a()->chat.picker_open, 0);
    EXPECT_EQ(p().open, 0);
    click(b.x + b.w + 10, b.y + 10);  // nothing to close: nothing opens either
    EXPECT_EQ(a()->chat.picker_open, 0);
}

// "+" opens it aimed at that message, without the sticker tab; a pick goes
// to the worker as our reaction, and without one says so and closes. The
// next opening by the emoji button inserts again.
TEST_F(UiChatPicker, PlusAimsItAtAMessageAndAPickReacts) {
    quorvane_ms_msgrec m = rec(1, "hello there", 5);
    m.msg_id = 77;
    std::memset(m.author_device, 0x42, sizeof m.author_device);
    a()->chat.picker_open = 0;
    msg_act_react_any(a(), &m);
    frame();
    ASSERT_EQ(p().open, 1);
    EXPECT_EQ(p().reacting, 1);
    EXPECT_EQ(p().sticker_tab, 0);
    EXPECT_EQ(p().target.value, 77u);
    EXPECT_EQ(std::memcmp(p().target.author, m.author, 16), 0);
    EXPECT_EQ(std::memcmp(p().target.conv_id, a()->conv_id, 16), 0);
    EXPECT_EQ(p().target.has_origin, 1);
    click_cell("heart");
    EXPECT_STREQ(a()->status, "Not connected.");
    EXPECT_EQ(a()->chat.picker_open, 0);
    EXPECT_EQ(a()->chat.chat_react_mode, 0);
    EXPECT_TRUE(ui_composer_empty(&a()->chat.composer));
    emoji_button();
    ASSERT_EQ(p().open, 1);
    EXPECT_EQ(p().reacting, 0) << "no stale reaction mode";
    click_cell("heart");
    EXPECT_STREQ(ui_composer_text(&a()->chat.composer), ":heart:");
}

// In a narrow window the grid outgrows the panel: the wheel and a drag on
// the panel scroll the grid, not the list; a long press there opens no menu
// for a message under it.
TEST_F(UiChatPicker, WheelAndDragScrollTheGridAndALongPressOpensNoMenu) {
    a()->disp_w = 240;
    frame();
    chat_composer_geometry(a(), &cg);
    emoji_button();
    frame();
    ASSERT_GT(p().scroll_max, 2 * UI_PICKER_WHEEL_STEP);
    const quorvane_overlay_rect b = a()->chat.picker_box;
    const float gx = b.x + 20, gy = b.y + b.h - 30;  // inside the grid, away from the scroll bar
    mouse(ALLEGRO_EVENT_MOUSE_AXES, gx, gy, 1.0, -1);
    EXPECT_FLOAT_EQ(p().scroll, UI_PICKER_WHEEL_STEP);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, gx, gy, 1.1, 1);
    EXPECT_FLOAT_EQ(p().scroll, 0);
    EXPECT_EQ(a()->chat.chat_scroll, 0);

    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, gx, gy, 2.0);
    EXPECT_EQ(a()->drag_to, &chat_picker_drag);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, gx, gy - 20, 2.05);
    mouse(ALLEGRO_EVENT_MOUSE_AXES, gx, gy - 40, 2.1);
    EXPECT_GT(p().scroll, 20) << "pulled up, the grid shows what lies below";
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, gx, gy - 40, 2.2);
    frame();

    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, gx, gy, 3.0);
    ALLEGRO_EVENT tick{};
    tick.type = ALLEGRO_EVENT_TIMER;
    event(tick, 3.0 + QV_LONGPRESS_DELAY + 0.05);
    EXPECT_EQ(a()->chat.chat_menu, 0) << "the picker is no message";
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, gx, gy, 3.7);
}

/* ---- the ":code" pop-up ---- */

// The fixture packs' faces and stars are yellow: no palette slot of the
// light theme is, so a pixel of it in a box is an emoji drawn there.
int yellow_pixels(float x, float y, float w, float h) {
    ALLEGRO_BITMAP *b = al_get_target_bitmap();
    int n = 0;
    for (int py = static_cast<int>(y); py < static_cast<int>(y + h); py++)
        for (int px = static_cast<int>(x); px < static_cast<int>(x + w); px++) {
            if (px < 0 || py < 0 || px >= al_get_bitmap_width(b) || py >= al_get_bitmap_height(b)) continue;
            unsigned char r, g, bl;
            al_unmap_rgb(al_get_pixel(b, px, py), &r, &g, &bl);
            n += r > 200 && g > 150 && bl < 120;
        }
    return n;
}

struct UiChatShortcodes : UiChatPicker {
    double t = 20;
    // A key as the main loop's key character event brings it.
    void press(int keycode, unsigned mods = 0) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_KEY_CHAR;
        ev.keyboard.keycode = keycode;
        ev.keyboard.unichar = keycode == ALLEGRO_KEY_TAB ? 9 : keycode == ALLEGRO_KEY_ESCAPE ? 27
                              : keycode == ALLEGRO_KEY_ENTER || keycode == ALLEGRO_KEY_PAD_ENTER ? 13 : 0;
        ev.keyboard.modifiers = mods;
        event(ev, t += 0.1);
    }
    void typed(const char *text) { type(text, t += 0.1); }
    // A frame of its own marks: what the pop-up showed in it.
    void fresh_frame() {
        app_kit_use(a());
        ui_marks_clear();
        frame();
    }
    bool row(const char *label, float *x = nullptr, float *y = nullptr, float *w = nullptr, float *h = nullptr) {
        float bx, by, bw, bh;
        if (!ui_find_mark(label, &bx, &by, &bw, &bh)) return false;
        if (x) *x = bx, *y = by, *w = bw, *h = bh;
        return true;
    }
    std::string text() { return ui_composer_text(&a()->chat.composer); }
    int shown() { return a()->chat.shortcode.shown; }
};

// Each way of taking a row leaves ":code:" with the caret after it and puts
// the code first among the recents; the pop-up is gone in the next frame.
TEST_F(UiChatShortcodes, ARowCompletesByTabEnterOrAClickAndJoinsTheRecents) {
    struct Case {
        const char *what, *typed;
        std::vector<std::pair<int, unsigned>> keys;
        const char *click;  // a row's label, or null
        const char *want, *recent;
    };
    const Case cases[] = {
        {"Tab takes the first row", ":gr", {{ALLEGRO_KEY_TAB, 0}}, nullptr, ":grin:", "grin"},
        {"Up chooses the row above, Enter takes it", "so :s", {{ALLEGRO_KEY_UP, 0}, {ALLEGRO_KEY_ENTER, 0}}, nullptr, "so :star:",
         "star"},
        {"Down comes back, never below the first",
         ":s",
         {{ALLEGRO_KEY_UP, 0}, {ALLEGRO_KEY_UP, 0}, {ALLEGRO_KEY_DOWN, 0}, {ALLEGRO_KEY_DOWN, 0}, {ALLEGRO_KEY_PAD_ENTER, 0}},
         nullptr,
         ":smile:",
         "smile"},
        {"a click takes its row", "hi :", {}, ":heart:", "hi :heart:", "heart"},
        {"a code typed whole completes to itself", ":grin", {{ALLEGRO_KEY_TAB, 0}}, nullptr, ":grin:", "grin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ui_composer_clear(&a()->chat.composer);
        a()->chat.picker.recent_count = 0;
        typed(c.typed);
        fresh_frame();
        ASSERT_GT(shown(), 0) << "no pop-up for " << c.typed;
        for (const auto &[k, mods] : c.keys) press(k, mods);
        if (c.click) {
            float x, y, w, h;
            ASSERT_TRUE(row(c.click, &x, &y, &w, &h));
            click(x + w / 2, y + h / 2);
        }
        EXPECT_EQ(text(), c.want);
        EXPECT_EQ(a()->chat.composer.caret, a()->chat.composer.length);
        ASSERT_EQ(p().recent_count, 1);
        EXPECT_STREQ(p().recents[0], c.recent);
        EXPECT_EQ(a()->screen, QV_SCR_CHAT);
        fresh_frame();
        EXPECT_EQ(shown(), 0) << "still open after completing";
    }
}

// ":" alone lists the first six codes the picker shows, each row with its
// emoji at the right end, over the list as floating overlays; a code no
// entry starts with lists nothing and its keys go on to the composer.
TEST_F(UiChatShortcodes, AColonListsSixRowsWithTheirEmojiAndOtherKeysPassThrough) {
    typed("x :");
    fresh_frame();
    ASSERT_EQ(shown(), 6);
    float gx, gy, gw, gh;
    for (const char *label : {":grin:", ":smile:", ":wink:", ":cry:", ":heart:", ":thumbsup:"}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(row(label, &gx, &gy, &gw, &gh));
        EXPECT_TRUE(quorvane_overlays_hit(&a()->chat.overlays, static_cast<int>(gx + 5), static_cast<int>(gy + 5)));
        EXPECT_LE(gy + gh, cg.top - L + 0.01f) << "above the context line";
    }
    EXPECT_FALSE(row(":star:")) << "a seventh row";
    ASSERT_TRUE(row(":grin:", &gx, &gy, &gw, &gh));
    const float s = a()->scale;
    EXPECT_GT(yellow_pixels(gx + gw - 40 * s, gy, 40 * s, gh), 4) << "the grin at the row's right end";
    EXPECT_EQ(yellow_pixels(gx, gy, gw - 40 * s, gh), 0) << "only there";

    typed("zz");
    fresh_frame();
    EXPECT_EQ(shown(), 0);
    press(ALLEGRO_KEY_TAB);
    EXPECT_EQ(text(), "x :zz");
    // Shift+Enter over an open pop-up is still a new line
    ui_composer_set_text(&a()->chat.composer, ":gr");
    press(ALLEGRO_KEY_ENTER, ALLEGRO_KEYMOD_SHIFT);
    EXPECT_EQ(text(), ":gr\n");
    // the picker open over the composer row hides it: the two would overlap
    ui_composer_set_text(&a()->chat.composer, ":gr");
    emoji_button();
    fresh_frame();
    EXPECT_EQ(shown(), 0);
    EXPECT_FALSE(row(":grin:"));
}

// Escape closes the pop-up alone: the chat and the typed code stay, and it
// stays closed while that code is typed on; a code typed after another
// colon opens it again, and with none open Escape leaves the chat.
TEST_F(UiChatShortcodes, EscapeClosesThePopUpAloneUntilAnotherCodeIsTyped) {
    typed(":gr");
    fresh_frame();
    ASSERT_EQ(shown(), 1);
    press(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    EXPECT_EQ(text(), ":gr");
    fresh_frame();
    EXPECT_EQ(shown(), 0);
    typed("i");
    press(ALLEGRO_KEY_TAB);
    EXPECT_EQ(text(), ":gri") << "Tab completed a closed pop-up";
    fresh_frame();
    EXPECT_EQ(shown(), 0);
    for (int i = 0; i < 4; i++) press(ALLEGRO_KEY_BACKSPACE);
    ASSERT_EQ(text(), "");
    typed(":w");  // at the same offset, but another colon
    fresh_frame();
    EXPECT_EQ(shown(), 1);
    EXPECT_TRUE(row(":wink:"));
    press(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    press(ALLEGRO_KEY_ESCAPE);
    EXPECT_EQ(a()->screen, QV_SCR_ROSTER) << "with the pop-up closed, Escape goes back";
}

// The emoji button shows the pack's grin once the renderer holds it; with
// no pack, its text face.
TEST_F(UiChatShortcodes, TheEmojiButtonShowsThePacksGrin) {
    float x, y, w, h;
    fresh_frame();
    ASSERT_TRUE(row(":)", &x, &y, &w, &h));
    EXPECT_GT(yellow_pixels(x, y, w, h), 4);
    ui_emoji_free(&a()->emoji_r);
    fresh_frame();
    ASSERT_TRUE(row(":)", &x, &y, &w, &h));
    EXPECT_EQ(yellow_pixels(x, y, w, h), 0) << "no renderer, no picture";
}

/* ---- a selection dragged past the list's edge ---- */

TEST(ChatSelectionEdge, SpeedGrowsWithTheDistancePastTheEdge) {
    struct Case {
        float y, want;
    };
    const float top = 100, bot = 500;
    const Case cases[] = {
        {100, 0}, {300, 0}, {499, 0},                                   // within the list
        {99, QV_CHAT_EDGE_RATE}, {90, 10 * QV_CHAT_EDGE_RATE},         // above: towards older messages
        {500, -QV_CHAT_EDGE_RATE}, {519, -20 * QV_CHAT_EDGE_RATE},     // below: towards newer ones
        {-10000, QV_CHAT_EDGE_MAX}, {10000, -QV_CHAT_EDGE_MAX},        // capped
        {NAN, 0},
    };
    for (const Case &c : cases) EXPECT_FLOAT_EQ(chat_sel_edge_speed(c.y, top, bot), c.want) << c.y;
    EXPECT_EQ(chat_sel_edge_speed(50, 300, 300), 0) << "no list, no scroll";
}

double g_edge_now = 0;
double edge_now() { return g_edge_now; }

// Frame by frame, on a clock the test sets: the list scrolls for the time
// between frames (a stalled frame counts as at most 0.1 s), within its
// limits, only while a drag is held past an edge; the caret's pointer is
// taken to the row at that edge, and frames keep coming meanwhile.
TEST_F(UiChat, ADragPastTheEdgeScrollsTheListByTimeAndDistance) {
    n_gui_set_time_source(edge_now);
    struct Restore {
        ~Restore() { n_gui_set_time_source(nullptr); }
    } restore;
    const float top = 100, bot = 500;
    chat_selection &sel = a()->chat.sel;
    a()->chat.chat_scroll = 0;
    a()->chat.chat_scroll_max = 1000;
    sel.active = sel.dragging = 1;
    a()->mouse.held = 1;
    auto at = [&](double t, int y) {
        g_edge_now = t;
        sel.ptr_y = y;
        chat_sel_edge_scroll(a(), top, bot);
    };
    at(50.0, 90);  // 10 px above the top
    EXPECT_EQ(a()->chat.chat_scroll, 0) << "the first frame past the edge only starts the clock";
    EXPECT_EQ(sel.ptr_y, 100) << "the caret takes the top row";
    // the pointer resting there sends no events: the ticks ask for the frames
    a()->screen = QV_SCR_CHAT;
    a()->chat.chat_band_top = top;
    a()->chat.chat_band_bot = bot;
    for (const int y : {90, 300, 520}) {
        a()->mouse.y = y;
        a()->redraw = 0;
        chat_sel_tick(a());
        EXPECT_EQ(a()->redraw, y == 300 ? 0 : 1) << y;
    }
    a()->mouse.y = 90;
    at(50.05, 90);
    EXPECT_NEAR(a()->chat.chat_scroll, 10 * QV_CHAT_EDGE_RATE * 0.05, 1e-3);
    at(50.1, 80);  // farther: faster
    EXPECT_NEAR(a()->chat.chat_scroll, (10 + 20) * QV_CHAT_EDGE_RATE * 0.05, 1e-3);
    const float before = a()->chat.chat_scroll;
    at(60.0, 80);  // a frame after a ten-second stall
    EXPECT_NEAR(a()->chat.chat_scroll, before + 20 * QV_CHAT_EDGE_RATE * QV_CHAT_EDGE_STEP_MAX, 1e-3);
    at(80.0, 300);  // back inside: nothing moves, the pointer is its own
    EXPECT_EQ(sel.edge_on, 0);
    EXPECT_EQ(sel.ptr_y, 300);
    const float inside = a()->chat.chat_scroll;
    at(80.05, 300);
    EXPECT_EQ(a()->chat.chat_scroll, inside);
    at(90.0, 520);  // below the bottom: back towards the newest, down to 0
    EXPECT_EQ(sel.ptr_y, 499);
    for (int i = 1; i <= 40; i++) at(90.0 + 0.1 * i, 700);
    EXPECT_EQ(a()->chat.chat_scroll, 0);
    at(95.0, 20);  // the same drag, on past the other edge
    EXPECT_NEAR(a()->chat.chat_scroll, 80 * QV_CHAT_EDGE_RATE * QV_CHAT_EDGE_STEP_MAX, 1e-3);
    for (int i = 1; i <= 40; i++) at(96.0 + 0.1 * i, -3000);
    EXPECT_EQ(a()->chat.chat_scroll, 1000) << "up to the oldest message and no farther";
    // let go, or no drag: nothing scrolls
    a()->mouse.held = 0;
    at(110.0, 20);
    at(110.1, 20);
    EXPECT_EQ(a()->chat.chat_scroll, 1000);
    EXPECT_EQ(sel.edge_on, 0);
    a()->redraw = 0;
    chat_sel_tick(a());
    EXPECT_EQ(a()->redraw, 0) << "no frames for a drag let go";
    a()->mouse.held = 1;
    sel.dragging = 0;
    a()->chat.chat_scroll = 500;
    at(120.0, 20);
    at(120.1, 20);
    EXPECT_EQ(a()->chat.chat_scroll, 500);
}

}  // namespace
