// What a user types and pastes where a name or a message is written, in the
// program's own window on a private X server with a window manager: dana's
// program runs in this process, signed in on the server program; erin is a
// second signed-in record in this process whose worker receives what dana
// sends. Input goes through the X server (xdotool keys and clicks, xclip for
// the clipboard and PRIMARY); what is checked is the record the window shows
// and the window's own pictures.
#include "chat_pair_x11_support.h"

#include "client_send.h"
#include "n_gui_text.h"
#include "ui_chat.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct Input : ChatPairOnX {
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
        }
    }
    std::string composer() { return ui_composer_text(&d()->chat.composer); }
    // A click on the list's "New chat" field, which takes the focus.
    void focus_new_chat() {
        float fx, fy, fw, fh;
        ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.area, &fx, &fy, &fw, &fh));
        ASSERT_EQ(xdo(at(fx + fw / 2, fy + fh / 2) + " click 1"), 0);
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == d()->roster.area && settled(); }));
    }
    bool settled() { return !d()->redraw; }
    // TEXT on SELECTION ("clipboard" or "primary"), served by xclip until the X server stops.
    void offer(const std::string &selection, const std::string &text) {
        const std::string file = erin.dir.file(selection + ".txt");
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        ASSERT_EQ(qvgui::x_run("xclip -selection " + selection + " -i " + file + " >/dev/null 2>&1"), 0);
        const std::string head = text.substr(0, 3);
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                std::string out;
                return qvgui::x_run("xclip -o -selection " + selection + " 2>/dev/null | head -c 3", &out) == 0 && out == head;
            },
            60000));
    }
};

/* ---- names ---- */

// "erin⏎carol" pasted into the "New chat" field, with Ctrl+V from the
// clipboard or with the middle button from PRIMARY, or with a tab or another
// line end between the two names, is refused with a
// message and leaves the field as it was (the line break was dropped and
// Enter started a chat with "erincarol"); blanks and line ends around one
// name are no line break inside it, and that name starts its chat. Adding a
// member to a new group by such a name is refused the same way.
TEST_F(Input, ANameWithALineBreakInsideIsRefusedWherePasted) {
    ASSERT_NO_FATAL_FAILURE(focus_new_chat());
    auto field = [&] { return std::string(n_gui_textarea_get_text(d()->gui, d()->roster.area)); };
    // a tab or a vertical tab between two names was dropped by the paste
    // like a line feed, and "erin<Tab>carol" started a chat with "erincarol"
    struct Case {
        const char *what, *selection, *keys, *text;
    };
    const Case cases[] = {
        {"Ctrl+V from the clipboard", "clipboard", "key ctrl+v", "erin\ncarol"},
        {"the middle button from PRIMARY", "primary", "click 2", "erin\ncarol"},
        {"two cells of a table, with Ctrl+V", "clipboard", "key ctrl+v", "erin\tcarol"},
        {"a vertical tab, with Ctrl+V", "clipboard", "key ctrl+v", "erin\vcarol"},
        {"a Unicode line separator, with Ctrl+V", "clipboard", "key ctrl+v", "erin\xE2\x80\xA8" "carol"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_status(d(), QV_ST_PROGRESS, "");
        offer(c.selection, c.text);
        ASSERT_EQ(xdo(c.keys), 0);
        ASSERT_TRUE(pump_until([&] { return d()->status[0] != '\0' || !field().empty(); }));
        EXPECT_STREQ(d()->status, QV_NAME_BREAK);
        EXPECT_EQ(field(), "") << "nothing went into the field";
        if (&c == &cases[0]) {
            ASSERT_TRUE(pump_until([&] { return settled(); }));
            shot("input-name-refused.png");
        }
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(pump_until([&] { return std::strcmp(d()->status, QV_NAME_BREAK) != 0; }));
        EXPECT_EQ(d()->roster.dm_pending, 0) << "no chat was started";
        EXPECT_STREQ(d()->status, "Enter a username to chat with.");
    }

    // one name with blanks and line ends around it goes in and starts its chat
    offer("clipboard", "  erin\n");
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return field().find("erin") != std::string::npos; })) << d()->status;
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;

    // the new group's member field takes a name the same way
    quorvane_app_open_newgroup(d());
    std::snprintf(d()->newgroup.ng_add, sizeof d()->newgroup.ng_add, "erin\ncarol");
    quorvane_app_newgroup_add(d());
    EXPECT_STREQ(d()->status, QV_NAME_BREAK);
    EXPECT_EQ(d()->newgroup.ng_lookup, 0);
}

// A text longer than the "New chat" field holds, pasted with Ctrl+V or
// with the middle button, leaves the field as it was and says so on the
// status line (nothing was said, and a cut name passed for the pasted one);
// a later paste that goes in whole takes the warning away.
TEST_F(Input, APasteTheFieldCannotHoldIsToldAndALaterOneThatFitsClearsIt) {
    ASSERT_NO_FATAL_FAILURE(focus_new_chat());
    auto field = [&] { return std::string(n_gui_textarea_get_text(d()->gui, d()->roster.area)); };
    const std::string refused = "Nothing was pasted: it does not fit in this field (" + std::to_string(UI_TEXTFIELD_MAX) + " bytes).";
    struct Case {
        const char *what, *selection, *keys;
    };
    for (const Case &c : {Case{"Ctrl+V from the clipboard", "clipboard", "key ctrl+v"}, Case{"the middle button from PRIMARY", "primary", "click 2"}}) {
        SCOPED_TRACE(c.what);
        set_status(d(), QV_ST_PROGRESS, "");
        offer(c.selection, std::string(UI_TEXTFIELD_MAX + 40, 'n'));
        ASSERT_EQ(xdo(c.keys), 0);
        ASSERT_TRUE(pump_until([&] { return d()->status[0] != '\0' || !field().empty(); }));
        EXPECT_EQ(std::string(d()->status), refused);
        EXPECT_EQ(d()->status_kind, QV_ST_WARNING);
        EXPECT_EQ(field(), "") << "nothing went into the field";
        if (c.keys[0] == 'k') {
            ASSERT_TRUE(pump_until([&] { return settled(); }));
            shot("input-paste-refused.png");
        }
        offer(c.selection, "erin");
        ASSERT_EQ(xdo(c.keys), 0);
        ASSERT_TRUE(pump_until([&] { return field() == "erin"; })) << d()->status;
        EXPECT_STREQ(d()->status, "") << "the warning outlived a paste that fitted";
        ASSERT_EQ(xdo("key ctrl+a BackSpace"), 0);
        ASSERT_TRUE(pump_until([&] { return field().empty(); }));
    }
    // the composer's own warning goes the same way
    open_dm();
    offer("clipboard", std::string(UI_COMPOSER_MAX + 10, 'c'));
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return std::strncmp(d()->status, "Pasted the first ", 17) == 0; })) << d()->status;
    ASSERT_EQ(xdo("key ctrl+a BackSpace"), 0);
    ASSERT_TRUE(pump_until([&] { return composer().empty(); }));
    offer("clipboard", "fits");
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "fits"; }));
    EXPECT_STREQ(d()->status, "") << "the composer's warning outlived a paste that fitted";
}

// A middle click pastes PRIMARY into the focused field and presses nothing
// under the pointer: over the list's "+" it also opened the menu, as the
// left button there does.
TEST_F(Input, AMiddleClickPastesAndPressesNoButton) {
    ASSERT_NO_FATAL_FAILURE(focus_new_chat());
    auto field = [&] { return std::string(n_gui_textarea_get_text(d()->gui, d()->roster.area)); };
    offer("primary", "erin");
    std::vector<quorvane_overlay_rect> box;
    ASSERT_TRUE(mark_boxes(d(), {"+"}, 0, static_cast<float>(d()->disp_h), &box));
    const std::string plus = at(box[0].x + box[0].w / 2, box[0].y + box[0].h / 2);
    // the move after the click comes to the window after its release, and the frame after that
    ASSERT_EQ(xdo(plus + " click 2 " + at(5, 5)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 5 && d()->mouse.y == 5 && settled(); }));
    EXPECT_EQ(field(), "erin");
    EXPECT_EQ(d()->roster.menu_open, 0) << "the middle button pressed the \"+\"";
    EXPECT_EQ(n_gui_get_focus(d()->gui), d()->roster.area);
    ASSERT_EQ(xdo(plus + " click 1"), 0);
    EXPECT_TRUE(pump_until([&] { return d()->roster.menu_open == 1; })) << "the left button no longer opens the menu";
}

/* ---- messages ---- */

// 100 KB pasted after a draft: the composer takes the whole characters that
// fit and says how much of the paste it took; a key more is refused with a
// message; the text then goes out whole (a paste took its first 4,095 bytes
// without a word). A reply longer than a reply carries is refused and stays
// in the composer (it was cleared and lost), and goes once shortened.
TEST_F(Input, TextPastWhatAMessageHoldsIsRefusedWithAMessageAndSentWhole) {
    open_dm();
    std::string huge;
    while (huge.size() < 100000) huge += "paste\xC3\xA9 ";
    offer("clipboard", huge);
    ASSERT_EQ(xdo("type --delay 10 'draft '"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "draft "; }));
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->chat.composer.length > 6 && d()->status[0]; })) << d()->status;
    const std::string got = composer();
    const size_t taken = got.size() - 6;
    EXPECT_EQ(got.substr(6), huge.substr(0, taken)) << "a prefix of the clipboard";
    EXPECT_GT(got.size(), static_cast<size_t>(UI_COMPOSER_MAX) - 8) << "as much as fits";
    EXPECT_LE(got.size(), static_cast<size_t>(UI_COMPOSER_MAX));
    EXPECT_NE(static_cast<unsigned char>(huge[taken]) & 0xC0, 0x80u) << "cut on a character boundary";
    EXPECT_EQ(std::string(d()->status), "Pasted the first " + std::to_string(taken) + " of " + std::to_string(huge.size()) +
                                            " bytes: a message holds 4096 bytes.");
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    shot("input-paste-cut.png");
    // the composer says how much it holds: muted text at the right of the line above it
    chat_composer_geom g{};
    chat_composer_geometry(d(), &g);
    const float L = static_cast<float>(al_get_font_line_height(d()->font));
    EXPECT_GT(slot_count("input-paste-cut.png", UI_COL_MUTED, WIN_W / 2, static_cast<int>(g.top - L), WIN_W,
                         static_cast<int>(g.top)),
              30);

    // full: a key more is refused with a message, the text as it was
    set_status(d(), QV_ST_PROGRESS, "");
    ASSERT_EQ(xdo("type --delay 10 'x'"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status[0] != '\0'; }));
    EXPECT_STREQ(d()->status, "The message is full: it holds 4096 bytes.");
    EXPECT_EQ(composer(), got);

    // sent, it arrives whole
    const size_t before = quorvane_worker_msg_count(e()->worker, conv);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) > before; }));
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(e()->worker, conv, before, &m), 0);
    EXPECT_EQ(std::string(m.text, m.text_len), got);
    ASSERT_TRUE(pump_until([&] { return composer().empty(); }));

    // a reply carries less: refused while too long, sent once shortened
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(d()->worker, conv) == before + 1; }));
    quorvane_ms_msgrec mine{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, before, &mine), 0);
    msg_act_reply(d(), &mine, 1);
    const std::string reply(QV_SEND_QUOTE_MAX + 9, 'r');
    offer("clipboard", reply);
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == reply; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return std::strncmp(d()->status, "Too long", 8) == 0; })) << d()->status;
    EXPECT_EQ(std::string(d()->status),
              "Too long for a reply: " + std::to_string(reply.size()) + " bytes of " + std::to_string(QV_SEND_QUOTE_MAX) +
                  ". Shorten it to send.");
    EXPECT_EQ(composer(), reply) << "the text stays";
    EXPECT_EQ(d()->chat.chat_reply_mode, 1);
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    shot("input-reply-too-long.png");
    ASSERT_EQ(xdo("key --repeat 9 --delay 10 BackSpace"), 0);
    ASSERT_TRUE(pump_until([&] { return composer().size() == QV_SEND_QUOTE_MAX; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) == before + 2; }));
    EXPECT_TRUE(composer().empty());
}

// The composer's lines end at spaces, as the bubbles' do: every word typed
// stands whole on one line (it broke "bull|amcow").
TEST_F(Input, TheComposerWrapsAtSpaces) {
    open_dm();
    const std::string text = "the bullamcow grazes near the old stone wall at dawn and at dusk every single day, "
                             "then wanders home along the river past the mill";
    ASSERT_EQ(xdo("type --delay 10 '" + text + "'"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == text && settled(); }));
    const ui_composer &c = d()->chat.composer;
    std::vector<ui_composer_line> lines(UI_COMPOSER_MAX_LINES);
    const int n = ui_composer_wrap(c.font, c.text, c.length, lines.data(), c.caret, c.wrap_w, nullptr, nullptr);
    ASSERT_GE(n, 3) << "the text wraps";
    std::string joined;
    for (int i = 0; i < n; i++) {
        const std::string line(c.text + lines[i].start, static_cast<size_t>(lines[i].end - lines[i].start));
        SCOPED_TRACE(line);
        if (i + 1 < n) {
            EXPECT_EQ(c.text[lines[i].end], ' ') << "the line ends at a space";
        }
        EXPECT_LE(_text_w(c.font, line.c_str()), c.wrap_w + 1);
        joined += (i ? " " : "") + line;
    }
    EXPECT_EQ(joined, text);
    shot("input-composer-wrap.png");
}

/* ---- mentions ---- */

// In a group, "@er" lists the member whose username is erin and whose
// display name is long and another, as "@rob" does: the pop-up row is as
// wide as its text within the window (the text ran out of a fixed box, cut
// at the window's left edge), and Tab completes the first row to her
// username, a mention drawn whole (the display name's first word alone was).
TEST_F(Input, MentionsMatchUsernamesCompleteWithTabAndStayOnScreen) {
    open_dm();
    char label[QV_MS_LABEL_MAX + 1] = "";
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_conv_label(d()->worker, conv, label, sizeof label) == 0 && !std::strcmp(label, "erin"); }))
        << "the chat started by name carries the username";
    uint8_t group[16] = {0x6d, 0x61, 0x72};
    ASSERT_TRUE(s.create_conv(group));
    // its first message written to the store, the conversation with it, before the store is opened beside
    quorvane_ms_msgrec first{};
    ASSERT_TRUE(pump_until([&] {
        return quorvane_worker_msg_at(d()->worker, group, 0, &first) == 0 && quorvane_worker_send_status(d()->worker, group, first.msg_id) == 1;
    }));
    const std::string display = "Roberto Bartholomew Featherstonehaugh-Smythe";
    uint8_t me[16], her[16];
    std::memcpy(me, d()->self_id, 16);
    std::memcpy(her, e()->self_id, 16);
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, group, me, her), 0);
        ASSERT_EQ(quorvane_msgstore_set_member_name(ms, group, her, display.c_str()), 0);
        ASSERT_EQ(quorvane_msgstore_set_group_name(ms, group, "Team"), 0);  // two members and no name: a direct chat
    }));
    ASSERT_TRUE(pump_until([&] { return d()->worker && quorvane_worker_conv_member_count(d()->worker, group) == 2; }));
    quorvane_app_open_conv(d(), group, "Team");
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    const std::string row = display + " (@erin)";
    struct Case {
        const char *what, *typed;
    };
    for (const Case &k : {Case{"by username", "@er"}, Case{"by display name", "@rob"}}) {
        SCOPED_TRACE(k.what);
        ui_composer_clear(&d()->chat.composer);
        ASSERT_EQ(xdo(std::string("type --delay 10 '") + k.typed + "'"), 0);
        ASSERT_TRUE(pump_until([&] { return composer() == k.typed && settled(); }));
        const std::string name = std::string("input-mention-") + (k.typed + 1) + ".png";
        shot(name);
        app_kit_use(d());
        float x = 0, y = 0, w = 0, h = 0;
        ASSERT_EQ(ui_find_mark(row.c_str(), &x, &y, &w, &h), 1) << "the member's row";
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + w, WIN_W);
        EXPECT_GE(w, _text_w(d()->font, row.c_str())) << "the row holds its text";
        // nothing of the row's text reaches the window's left edge
        EXPECT_EQ(slot_count(name, UI_COL_TEXT, 0, static_cast<int>(y), 4, static_cast<int>(y + h)), 0);
        ASSERT_EQ(xdo("key Tab"), 0);
        ASSERT_TRUE(pump_until([&] { return composer() != k.typed; }));
        EXPECT_EQ(composer(), "@erin ");
    }
}


// Dana adds erin to a new group by her username, and has never started a
// direct chat with her: the server's member lists name nobody, and the
// username was known only as a direct chat's label. In a group where erin
// gave no display name, "@er" lists her by her username, Tab completes it,
// and the bubbles' sender line reads it.
TEST_F(Input, AMemberLookedUpByNameIsKnownByItInAGroup) {
    quorvane_app_open_newgroup(d());
    std::snprintf(d()->newgroup.ng_add, sizeof d()->newgroup.ng_add, "%s", "erin");
    quorvane_app_newgroup_add(d());
    ASSERT_TRUE(pump_until([&] { return d()->newgroup.ng_count == 1 && !d()->newgroup.ng_lookup; })) << d()->status;
    uint8_t dm[16];
    ASSERT_EQ(quorvane_worker_find_dm(d()->worker, e()->self_id, dm), 0) << "no direct chat with erin";
    uint8_t group[16] = {0x6e, 0x61, 0x6d};
    ASSERT_TRUE(s.create_conv(group));
    quorvane_ms_msgrec first{};
    ASSERT_TRUE(pump_until([&] {
        return quorvane_worker_msg_at(d()->worker, group, 0, &first) == 0 && quorvane_worker_send_status(d()->worker, group, first.msg_id) == 1;
    }));
    uint8_t me[16], her[16];
    std::memcpy(me, d()->self_id, 16);
    std::memcpy(her, e()->self_id, 16);
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, group, me, her), 0);
        ASSERT_EQ(quorvane_msgstore_set_group_name(ms, group, "Team"), 0);
    }));
    ASSERT_TRUE(pump_until([&] { return d()->worker && quorvane_worker_conv_member_count(d()->worker, group) == 2; }));
    char name[65] = "";
    EXPECT_EQ(quorvane_worker_conv_member_name(d()->worker, group, her, name, sizeof name), 1) << "what her bubbles are signed with";
    EXPECT_STREQ(name, "erin");
    quorvane_app_open_conv(d(), group, "Team");
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    ASSERT_EQ(xdo("type --delay 10 '@er'"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "@er" && settled(); }));
    app_kit_use(d());
    float x = 0, y = 0, w = 0, h = 0;
    EXPECT_EQ(ui_find_mark("erin", &x, &y, &w, &h), 1) << "\"@er\" lists erin by her username";
    ASSERT_EQ(xdo("key Tab"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() != "@er"; }));
    EXPECT_EQ(composer(), "@erin ");
}

// The composer's caret blinks while nothing else happens: the window, read
// back from the X server, shows it and then not (it stayed as the last frame
// drew it, and when that was between blinks the focused composer showed no
// caret at all until a key or the mouse asked for a frame).
TEST_F(Input, TheComposersCaretBlinksWhileIdle) {
    open_dm();
    ASSERT_EQ(xdo("type --delay 10 'idle'"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "idle" && d()->chat.composer.focused && settled(); }));
    // the caret's column after "idle", clear of its glyphs; in the window's
    // theme ("--theme 1") the caret is the text's colour
    const ui_composer &c = d()->chat.composer;
    const int x0 = static_cast<int>(c.box_x) + al_get_text_width(d()->font, "idle") - 1, x1 = x0 + 4;
    const int y0 = static_cast<int>(c.box_y), y1 = y0 + al_get_font_line_height(d()->font);
    const uint8_t *caret = ui_theme_col(1, UI_COL_CARET);
    bool on = false, off = false;
    int shots = 0;
    // a picture whenever the frames asked for are drawn, for up to a minute
    const double until = al_get_time() + 60;
    while (!(on && off) && al_get_time() < until) {
        ASSERT_TRUE(pump_until([&] { return settled() && al_is_event_queue_empty(d()->queue); }));
        const std::string name = "input-caret-" + std::to_string(shots++ % 2) + ".png";
        ASSERT_EQ(qvgui::x_run("import -window " + std::to_string(win) + " " + qvgui::shots_dir() + "/" + name), 0);
        const int n = rgb_count(name, caret, x0, y0, x1, y1);
        // the caret is a column as tall as a line; the glyph beside it may lend a pixel or two
        on |= n >= (y1 - y0) / 2;
        off |= n <= 2;
    }
    EXPECT_TRUE(on && off) << "caret seen " << on << ", unseen " << off << " in " << shots << " pictures";
}

// Another program's "a<Tab>b<LF>c<CR>" in the composer: a long press on
// the focused composer pastes it when the button comes up, as Ctrl+V does,
// the tab and the carriage return dropped and the line feed kept.
TEST_F(Input, ALongPressOnTheComposerPastesLikeCtrlV) {
    open_dm();
    offer("clipboard", "a\tb\nc\r");
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    const float cx = d()->chat.comp_x + 20, cy = d()->chat.comp_y + d()->chat.comp_h / 2;
    ASSERT_EQ(xdo(at(cx, cy) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->chat.composer.focused && settled(); }));
    ASSERT_EQ(xdo("mousedown 1"), 0);
    // a paste waits for the button to come up
    ASSERT_TRUE(pump_until([&] { return d()->lp_pending_release == 1; }));
    EXPECT_EQ(composer(), "");
    ASSERT_EQ(xdo("mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->mouse.held && settled(); }));
    EXPECT_EQ(composer(), "ab\nc");
    ui_composer_clear(&d()->chat.composer);
    ASSERT_EQ(xdo("key ctrl+v"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "ab\nc"; })) << composer();
}

}  // namespace
