// Two people chat through the desktop program: the project's server and two
// `quorvane` processes on this suite's own X server (with openbox), all
// started here and stopped by pid. What the people do goes through the X
// server (xdotool clicks, typing and keys); what is checked is read from the
// windows: their pictures, colours at places and golden images. A toolkit
// widget is clicked where the program's own layout code, run here on a
// record of the windows' size with the program's fonts, puts it by its id;
// what the program draws itself (a list row, a message's buttons) where the
// program said its last frame drew it, by its label (QV_MARKS_FILE).
#include "e2e_x11_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

auto *xs = qvgui::use_x_server(true);
using namespace qve2e;

TEST_F(TwoPeople, StartAChatByNameTalkAndSeeItInBothWindows) {
    Map map;
    ASSERT_TRUE(map.ok());
    const float m = map.m(), list_top = map.r->roster.roster_list_top, row_h = map.row_h();
    const float top = map.band_top(), bot = map.band_bot();
    start(alice, 0);
    start(bob, W + 20);
    sign_up(map, alice);
    sign_up(map, bob);

    // alice starts a chat with bob by name and writes to him, markdown and an emoji
    start_chat(map, alice, bob);
    ASSERT_TRUE(seen(alice, "e2e-alice-open.png", [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }))
        << qvtest::read_file(alice.dir.file("err.log"));
    ASSERT_TRUE(qvgui::x_map_keysym(0x100263a));  // U+263A, so that xdotool has a key for it
    ASSERT_EQ(act(alice, "type --delay 30 'Hello **Bob** \xe2\x98\xba'"), 0);
    ASSERT_EQ(act(alice, "key Return"), 0);
    // her bubble, on the accent at the right
    int mine = 0;
    ASSERT_TRUE(seen(alice, "e2e-alice-sent.png", [&](ALLEGRO_BITMAP *b) {
        mine = count(b, UI_COL_PANEL, 16 * m, top, 0.66f * W, bot);
        return count(b, UI_COL_ACCENT, 0.34f * W, top, W - 16 * m, bot) > 150;
    }));

    // bob's list: the conversation with its preview and the unread count
    ASSERT_TRUE(seen(bob, "e2e-bob-list.png", [&](ALLEGRO_BITMAP *b) {
        return on_list(map, b) && count(b, UI_COL_ACCENT, 0.5f * W, list_top, W - 16 * m, list_top + row_h) > 30;
    }));
    EXPECT_TRUE(qvgui::matches_golden("e2e-bob-list.png", 600));

    // bob opens it: alice's bubble, on the panel colour at the left
    ASSERT_TRUE(click_mark(bob, "alice"));
    ASSERT_TRUE(seen(bob, "e2e-bob-open.png", [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }));
    // settled: the history's beginning reached, alice no longer typing, and
    // no actions beside her bubble (the click that opened the chat leaves
    // the pointer on its row until the wait moves it away)
    ASSERT_TRUE(seen(bob, "e2e-bob-chat.png", [&] { return drew(bob, "Vanish: off"); }, [&](ALLEGRO_BITMAP *b) {
        Bubble at;
        if (!in_chat(map, b) || count(b, UI_COL_PANEL, 16 * m, top, 0.66f * W, bot) <= 150 || !history_start(map, b) ||
            !not_typing(map, b) || !find_bubble(b, UI_COL_PANEL, false, m, top, bot, &at))
            return false;
        const float x0 = at.x + at.w + 4, x1 = x0 + 3 * 26 * m;
        return count(b, UI_COL_WINDOW, x0, at.y, x1, at.y + at.h) >= 0.95f * (x1 - x0) * at.h;
    }));
    EXPECT_TRUE(qvgui::matches_golden("e2e-bob-chat.png", 600));

    // bob replies; alice sees his bubble arrive at the left
    ASSERT_EQ(act(bob, "type --delay 30 'Hi Alice, *nice* to meet you'"), 0);
    ASSERT_EQ(act(bob, "key Return"), 0);
    ASSERT_TRUE(seen(bob, "e2e-bob-sent.png",
                     [&](ALLEGRO_BITMAP *b) { return count(b, UI_COL_ACCENT, 0.34f * W, top, W - 16 * m, bot) > 150; }));
    ASSERT_TRUE(seen(alice, "e2e-alice-chat.png", [&] { return drew(alice, "Vanish: off"); }, [&](ALLEGRO_BITMAP *b) {
        return count(b, UI_COL_PANEL, 16 * m, top, 0.66f * W, bot) > mine + 150 && not_typing(map, b);
    }));
    EXPECT_TRUE(qvgui::matches_golden("e2e-alice-chat.png", 600));

    /* ---- actions on messages: a reaction, an edit, a selection copied ---- */
    const float L = map.line();
    auto pointer = [&](const Person &p, float px, float py) {
        return "mousemove --window " + std::to_string(p.win) + " " + std::to_string(static_cast<int>(px)) + " " +
               std::to_string(static_cast<int>(py));
    };
    Bubble hers, his;  // in bob's window: alice's message and his own
    ASSERT_TRUE(seen(bob, "e2e-bob-bubbles.png", [&](ALLEGRO_BITMAP *b) {
        return find_bubble(b, UI_COL_PANEL, false, m, top, bot, &hers) && find_bubble(b, UI_COL_ACCENT, true, m, top, bot, &his);
    }));

    // bob reacts to alice's message with the quick reaction beside it (a
    // small button shown while the pointer is on its row, marked by its code)
    ASSERT_EQ(act(bob, pointer(bob, hers.x + hers.w / 2, hers.y + hers.h / 2)), 0);
    ASSERT_TRUE(click_mark(bob, QV_QUICK_REACT_DEFAULT));
    // his chip under her bubble, filled in the accent as his own
    ASSERT_TRUE(seen(bob, "e2e-bob-reacted.png", [&](ALLEGRO_BITMAP *b) {
        return count(b, UI_COL_ACCENT, hers.x, hers.y + hers.h, hers.x + hers.w + 40, hers.y + hers.h + L + 12) > 30;
    }));
    Bubble mine_a, his_a;  // in alice's window: her message and bob's
    ASSERT_TRUE(seen(alice, "e2e-alice-bubbles.png", [&](ALLEGRO_BITMAP *b) {
        return find_bubble(b, UI_COL_ACCENT, true, m, top, bot, &mine_a) && find_bubble(b, UI_COL_PANEL, false, m, top, bot, &his_a);
    }));
    // alice sees it: a chip under her own bubble, on the panel colour (not hers)
    ASSERT_TRUE(seen(alice, "e2e-alice-reaction.png", [&](ALLEGRO_BITMAP *b) {
        return count(b, UI_COL_PANEL, mine_a.x - 40, mine_a.y + mine_a.h, W - 16 * m, mine_a.y + mine_a.h + L + 12) > 30;
    }));

    // bob edits his reply with the pencil beside it (shown while the
    // pointer is on his row); the chip moved it down
    ASSERT_TRUE(seen(bob, "e2e-bob-bubbles.png", [&](ALLEGRO_BITMAP *b) {
        return find_bubble(b, UI_COL_ACCENT, true, m, hers.y + hers.h + L + 12, bot, &his);
    }));
    ASSERT_EQ(act(bob, pointer(bob, his.x + his.w / 2, his.y + his.h / 2)), 0);
    ASSERT_TRUE(click_mark(bob, "\xe2\x9c\x8e"));  // ✎
    // the composer takes the text to edit: "Editing message" above it, in the accent
    ASSERT_TRUE(seen(bob, "e2e-bob-editing.png", [&](ALLEGRO_BITMAP *b) { return context_says(map, b, UI_COL_ACCENT); }));
    ASSERT_EQ(act(bob, "key End"), 0);
    ASSERT_EQ(act(bob, "type --delay 30 ' again'"), 0);
    ASSERT_EQ(act(bob, "key Return"), 0);
    // alice sees the edit: his bubble grows with the longer text
    Bubble edited;
    ASSERT_TRUE(seen(alice, "e2e-alice-edited.png", [&](ALLEGRO_BITMAP *b) {
        return find_bubble(b, UI_COL_PANEL, false, m, mine_a.y + mine_a.h + L + 12, bot, &edited) && edited.w > his_a.w + 20;
    }));

    // alice selects from the start of her message into the end of his, across
    // the two bubbles, and copies it: another X program reads exactly that
    // text, each message as its markdown copy gives it, one line apart
    const float x_from = mine_a.x + 11, y_from = mine_a.y + 10 + L / 2;
    const float x_to = edited.x + edited.w - 7, y_to = edited.y + 10 + L / 2;
    ASSERT_EQ(act(alice, pointer(alice, x_from, y_from) + " mousedown 1 " + pointer(alice, (x_from + x_to) / 2, (y_from + y_to) / 2) +
                             " " + pointer(alice, x_to, y_to) + " mouseup 1"),
              0);
    ASSERT_TRUE(seen(alice, "e2e-alice-selected.png", [&](ALLEGRO_BITMAP *b) {
        return count(b, UI_COL_SELECTION_ACCENT, mine_a.x, mine_a.y, W - 16 * m, mine_a.y + mine_a.h) > 30 &&
               count(b, UI_COL_SELECTION, edited.x, edited.y, edited.x + edited.w, edited.y + edited.h) > 30;
    }));
    ASSERT_EQ(act(alice, "key ctrl+c"), 0);
    const std::string want = "Hello Bob \xe2\x98\xba\nHi Alice, nice to meet you again";
    std::string got;
    EXPECT_TRUE(qvgui::x_wait(
        [&] { return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &got) == 0 && got == want; }, 60000))
        << "the clipboard holds \"" << got << "\"";
}

// Alice saves a new display name in her settings; bob's list, in his own
// program, then names their conversation by it: the name went from one
// program through the server to the other.
TEST_F(TwoPeople, ADisplayNameSavedInSettingsReachesThePeersList) {
    Map map;
    ASSERT_TRUE(map.ok());
    ASSERT_NO_FATAL_FAILURE(alice_writes_to_bob(map, "e2e-alice-open.png", "hi"));
    int x, y;
    ASSERT_TRUE(qvgui::x_wait([&] { return qvapp::file_mark_centre(bob.marks(), "alice", &x, &y); }, 120000))
        << "bob's list never showed alice: " << qvtest::read_file(bob.marks());

    // alice: back to her list, its settings button, a new name, saved
    ASSERT_EQ(act(alice, "key Escape"), 0);
    ASSERT_TRUE(seen(alice, "e2e-alice-list.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));
    map.centre(map.r->roster.settings, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_TRUE(click_mark(alice, "Display name"));
    ASSERT_EQ(act(alice, "key ctrl+a BackSpace type --delay 20 'Alice Q'"), 0);
    ASSERT_TRUE(click_mark(alice, "Save profile"));
    ASSERT_TRUE(seen(alice, "e2e-alice-saved.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));

    // bob's row is named by it, in a frame his program draws of itself: bob
    // gives his window no input meanwhile
    ASSERT_TRUE(qvgui::x_wait([&] { return qvapp::file_mark_centre(bob.marks(), "Alice Q", &x, &y); }, 120000))
        << "bob's list never named alice by her new name: " << qvtest::read_file(bob.marks());
}

// What bob's privacy switches let alice see, each in a program of its own.
// With them on, bob's reading turns the line under alice's message to
// "Read" and his typing shows "typing…" in her chat. With "Send read
// receipts" and "Share when I'm online" off, his reading of her next message
// and his typing of a reply reach her as nothing but the reply: the line
// still says "Sent" when it arrives, and "typing…" never showed meanwhile
// (a typing notice would tell her he is there).
TEST_F(TwoPeople, BobsPrivacySwitchesDecideWhatAliceSees) {
    Map map;
    ASSERT_TRUE(map.ok());
    ASSERT_NO_FATAL_FAILURE(alice_writes_to_bob(map, "e2e-privacy-alice-open.png", "first"));
    int x, y;
    ASSERT_TRUE(qvgui::x_wait([&] { return ends_with(mark_from(alice, "first — "), "Sent"); }, 120000)) << qvtest::read_file(alice.marks());

    // switches on: bob reads it, then types without sending
    ASSERT_TRUE(click_mark(bob, "alice"));
    ASSERT_TRUE(seen(bob, "e2e-privacy-bob-open.png", [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }));
    ASSERT_TRUE(qvgui::x_wait([&] { return ends_with(mark_from(alice, "first — "), "Read"); }, 120000))
        << "alice's line: " << mark_from(alice, "first — ");
    ASSERT_EQ(act(bob, "type --delay 30 'hm'"), 0);
    ASSERT_TRUE(qvgui::x_wait([&] { return !mark_from(alice, "typing…").empty(); }, 120000)) << qvtest::read_file(alice.marks());
    ASSERT_EQ(act(bob, "key ctrl+a BackSpace Escape"), 0);
    ASSERT_TRUE(seen(bob, "e2e-privacy-bob-list.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));

    // both switched off in bob's settings; back on his list, his program has taken the clicks
    map.centre(map.r->roster.settings, &x, &y);
    ASSERT_EQ(click(bob, x, y), 0);
    ASSERT_TRUE(click_mark(bob, "Send read receipts"));
    ASSERT_TRUE(click_mark(bob, "Share when I'm online"));
    ASSERT_EQ(act(bob, "key Escape"), 0);
    ASSERT_TRUE(seen(bob, "e2e-privacy-bob-list-again.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));
    // the earlier notice has lapsed in alice's window
    ASSERT_TRUE(qvgui::x_wait([&] { return mark_from(alice, "typing…").empty(); }, 120000));

    ASSERT_EQ(act(alice, "type --delay 20 'second'"), 0);
    ASSERT_EQ(act(alice, "key Return"), 0);
    ASSERT_TRUE(qvgui::x_wait([&] { return ends_with(mark_from(alice, "second — "), "Sent"); }, 120000));
    ASSERT_TRUE(click_mark(bob, "alice"));
    ASSERT_TRUE(seen(bob, "e2e-privacy-bob-open-again.png", [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }));
    ASSERT_EQ(act(bob, "type --delay 30 'ok then'"), 0);
    ASSERT_EQ(act(bob, "key Return"), 0);
    bool typing_seen = false;
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            typing_seen = typing_seen || !mark_from(alice, "typing…").empty();
            return !mark_from(alice, "ok then — ").empty();
        },
        120000))
        << qvtest::read_file(alice.marks());
    EXPECT_FALSE(typing_seen);
    EXPECT_TRUE(ends_with(mark_from(alice, "second — "), "Sent")) << mark_from(alice, "second — ");
    EXPECT_TRUE(ends_with(mark_from(alice, "first — "), "Read")) << mark_from(alice, "first — ");
}

}  // namespace
