// A day of two new people on the desktop program, in one run: the project's
// server, a sound server and two `quorvane` processes (then a third, bob's
// new device) on this suite's own X server with openbox, all started here
// and stopped by pid. They register on the login form; chat with markdown,
// an emoji, a reply, a reaction and an edit; alice sends a picture, a file
// and a voice note recorded from the sound server's tone; she makes a group
// and a public channel in an instance bob joined; she searches; bob backs
// up, restores on a new device with the key he copied, and finds the
// morning there; alice changes her password, signs out, is refused the old
// one and signs in with the new. Everything they do goes through the X
// server (xdotool clicks, typing, keys; the clipboard through xclip). Each
// step's outcome is read in the other person's window (its picture, or the
// labels its last frame drew: QV_MARKS_FILE) or in the server's answer, and
// each step's picture is a reviewed golden image.
//
// Only what no screen makes is made by a worker of alice's in this process:
// the instance and bob's invite to it.
#include "e2e_x11_support.h"
#include "sound_server_support.h"

#include "client_instbar.h"
#include "screen_newgroup.h"
#include "screen_search.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);
using namespace qve2e;

constexpr char kNewPassword[] = "an evening passphrase";
constexpr long kGoldenSlack = 900;  // the clock in the bubbles, a blinking caret

struct Day : TwoPeople {
    qvsound::SoundServer sound;  // started before the programs: alice records from it
    qvtest::TempDir files;       // what alice sends; her home, which names the sound server's driver
    Person bob2{"bob2"};         // bob's new device
    const uint8_t inst[16] = {0x64, 0x61, 0x79, 0x31};

    void SetUp() override {
        TwoPeople::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sound.start()) << sound.why;
    }
    std::string instance_name() const {
        char t[32];
        std::snprintf(t, sizeof t, "Community %02x%02x%02x%02x", inst[0], inst[1], inst[2], inst[3]);
        return t;
    }
    // P's window as NAME once PRED holds, against its reviewed golden image.
    // The picture is of the frame that showed it, with the pointer off
    // every control: two looks a poll apart that agree, both still what
    // PRED wants (it may read the labels, which a frame writes once it is
    // shown: a newer frame's may come between a look and PRED's reading).
    template <class F> ::testing::AssertionResult step(const Person &p, const std::string &name, F pred) {
        ::testing::AssertionResult shown = seen(p, name, pred);
        if (!shown) return shown;
        if (!qvgui::x_pointer_to(p.win, 2, H - 2)) return ::testing::AssertionFailure() << "the pointer could not be moved";
        // two looks that agree say nothing while the program has not yet
        // run: on a starved machine it drew the hover of where the pointer was
        if (!qvgui::x_wait([&] { return qvapp::file_pointer_at(p.marks(), 2, H - 2); }, 120000))
            return ::testing::AssertionFailure() << p.name << "'s program never took the pointer's move";
        qvgui::XPicture look;
        std::vector<uint8_t> before;
        const bool settled = qvgui::x_wait(
            [&] {
                // a chat's retention as the server keeps it, as the golden images show it
                if (!look.grab(p.win) || !look.bitmap() || !pred(look.bitmap()) || drew(p, "Vanish: …")) return before.clear(), false;
                const bool same = look.rgb == before;
                before = look.rgb;
                return same;
            },
            120000);
        if (!look.save(name) || !settled) return ::testing::AssertionFailure() << p.name << "'s window never settled on " << name << ": " << look.why;
        EXPECT_TRUE(qvgui::matches_golden(name, kGoldenSlack));
        return ::testing::AssertionSuccess();
    }
    int type(const Person &p, const std::string &text) { return act(p, "type --delay 25 '" + text + "'"); }
    int key(const Person &p, const std::string &k) { return act(p, "key " + k); }
    int hover(const Person &p, float x, float y) {
        return act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(static_cast<int>(x)) + " " +
                          std::to_string(static_cast<int>(y)));
    }
    // The wheel turned down over P's window until its last frame drew LABEL.
    ::testing::AssertionResult scroll_to(const Person &p, const std::string &label) {
        if (qvgui::x_wait(
                [&] {
                    if (drew(p, label)) return true;
                    (void)act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(W / 2) + " " + std::to_string(H / 2) +
                                     " click 5");
                    return false;
                },
                120000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << " never drew \"" << label << "\"; its marks:\n" << qvtest::read_file(p.marks());
    }
    // The list's "+" menu item LABEL.
    // The row is clicked once the menu has drawn it: the list may draw a
    // button of the same name (an instance's "Browse channels…"), and a
    // click sent before the menu's frame went to that button's place, where
    // it only closed the menu.
    ::testing::AssertionResult menu(const Person &p, const std::string &label) {
        const auto drawn = [&] {
            std::istringstream in(qvtest::read_file(p.marks()));
            int n = 0;
            for (std::string line; std::getline(in, line);)
                n += line.size() > label.size() && line.compare(line.size() - label.size() - 1, std::string::npos, " " + label) == 0;
            return n;
        };
        const int before = drawn();
        ::testing::AssertionResult r = click_mark(p, "+");
        if (!r) return r;
        if (!qvgui::x_wait([&] { return drawn() > before; }, 120000))
            return ::testing::AssertionFailure() << p.name << "'s menu never drew \"" << label << "\"; its last marks:\n" << qvtest::read_file(p.marks());
        return click_mark(p, label);
    }
    // How long P's last frame said it had recorded, in whole seconds; -1
    // when it drew no recording.
    static int recorded_secs(const Person &p) {
        const std::string marks = qvtest::read_file(p.marks()), head = "\xe2\x97\x8f Recording  ";
        const size_t at = marks.find(head);
        unsigned mins = 0, secs = 0;
        if (at == std::string::npos || std::sscanf(marks.c_str() + at + head.size(), "%u:%u", &mins, &secs) != 2) return -1;
        return static_cast<int>(mins * 60 + secs);
    }
    // P's last frame was the conversation list's: it drew the list's "+"
    // where the list's layout puts it (a message's "+" lies elsewhere).
    static bool list_drawn(const Map &map, const Person &p) {
        const float *plus = map.r->roster.roster_plus;
        int x, y;
        return qvapp::file_mark_centre(p.marks(), "+", &x, &y) && std::abs(x - static_cast<int>(plus[0] + plus[2] / 2)) <= 2 &&
               std::abs(y - static_cast<int>(plus[1] + plus[3] / 2)) <= 2;
    }
    // Back from wherever P is to the conversation list: the screen's own
    // Back button while one shows, Escape where none does, each once the
    // frame before it has gone (its labels changed), until the list's
    // frame. Never a key on the list itself, where Escape signs out.
    void to_list(const Map &map, const Person &p) {
        for (int i = 0; i < 6 && !list_drawn(map, p); i++) {
            const std::string before = qvtest::read_file(p.marks());
            if (drew(p, "< Back")) ASSERT_TRUE(click_mark(p, "< Back"));
            else if (drew(p, "Back")) ASSERT_TRUE(click_mark(p, "Back"));
            else ASSERT_EQ(key(p, "Escape"), 0);
            ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::read_file(p.marks()) != before; }, 120000))
                << p.name << "'s window stayed as it was; its labels:\n" << before << p.log();
        }
        ASSERT_TRUE(seen(p, "day-" + p.name + "-list-again.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));
    }
    // Alice's worker on a device of her own in this process makes the
    // instance (a channel named into it) and an invite to it; the invite's link.
    std::string make_instance() {
        qvtest::TempDir other;
        auto r = std::make_unique<quorvane_app>();
        quorvane_app *a = r.get();
        qvapp::make_headless(a, other.file("data"));
        qvapp::fill_login(a, srv.port, "alice");
        n_gui_textarea_set_text(a->gui, a->login.area[QV_LF_PASS], kPassword);
        login_submit(a);
        std::string link;
        [&] {
            ASSERT_TRUE(qvapp::tick_until(a, [&] { return a->signed_in != 0; })) << a->status;
            const uint8_t general[16] = {0x64, 0x61, 0x79, 2}, key[32] = {7};
            ASSERT_EQ(quorvane_worker_create_channel(a->worker, general, key, 0, nullptr, 0, inst), 0);
            ASSERT_EQ(quorvane_worker_set_group_name(a->worker, general, "general"), 0);
            ASSERT_EQ(quorvane_worker_invite_create(a->worker, inst, 0, 0), 0);
            uint8_t code = 9, id[16], token[16];
            int has = 0, has_token = 0;
            ASSERT_TRUE(qvapp::tick_until(
                a, [&] { return quorvane_worker_take_instance_result(a->worker, &code, id, &has, token, &has_token) == 1; }));
            ASSERT_EQ(code, 0);
            char out[256];
            ASSERT_EQ(quorvane_invite_uri_format("127.0.0.1", srv.port.c_str(), token, out, sizeof out), 0);
            link = out;
        }();
        app_shutdown(a);
        kit.use();  // the palette the windows are read with, which the record's own kit took over
        return link;
    }
};

TEST_F(Day, TwoNewPeopleThroughADayOfUse) {
    Map map;
    ASSERT_TRUE(map.ok());
    const float m = map.m(), top = map.band_top(), bot = map.band_bot(), L = map.line();

    // what alice sends: a picture of flat colours and a small text file
    const std::string pic = files.file("sunrise.png"), doc = files.file("agenda.txt");
    ASSERT_EQ(qvtest::run_command("convert -size 480x240 xc:'#f0a030' -fill '#3060c0' -draw 'rectangle 0,160 479,239' "
                                  "-fill '#fff0c0' -draw 'circle 240,160 240,110' png:'" + pic + "'"),
              0);
    std::string agenda;
    for (int i = 0; i < 200; i++) agenda += "Item " + std::to_string(i) + ": coffee, walk, code, lunch.\n";
    qvtest::write_file(doc, agenda);
    // alice's program asks the sound server alone for sound (its home's settings)
    qvtest::write_file(files.file(".allegro5rc"), "[audio]\ndriver = pulseaudio\n");

    /* ---- morning: both register on the login form ---- */
    start(alice, 0, {"HOME=" + files.path});
    start(bob, W + 20);
    sign_up(map, alice);
    sign_up(map, bob);
    ASSERT_TRUE(step(bob, "day-bob-registered.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }));

    /* ---- a chat: markdown and an emoji, a reply, a reaction, an edit ---- */
    int x, y;
    map.centre(map.r->roster.area, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_EQ(type(alice, "bob"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(seen(alice, "day-alice-open.png", [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }));
    ASSERT_TRUE(qvgui::x_map_keysym(0x1002600));  // U+2600 ☀, so that xdotool has a key for it
    ASSERT_EQ(type(alice, "Good morning **Bob** \xe2\x98\x80"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(seen(alice, "day-alice-sent.png",
                     [&](ALLEGRO_BITMAP *b) { return count(b, UI_COL_ACCENT, 0.34f * W, top, W - 16 * m, bot) > 150; }));

    // bob's list has the conversation; he opens it: her bubble at the left
    ASSERT_TRUE(click_mark(bob, "alice"));
    Bubble hers;
    ASSERT_TRUE(step(bob, "day-bob-morning.png", [&](ALLEGRO_BITMAP *b) {
        return in_chat(map, b) && history_start(map, b) && not_typing(map, b) && find_bubble(b, UI_COL_PANEL, false, m, top, bot, &hers);
    }));

    // bob replies to it with the arrow beside her bubble
    ASSERT_EQ(hover(bob, hers.x + hers.w / 2, hers.y + hers.h / 2), 0);
    ASSERT_TRUE(click_mark(bob, "\xe2\x86\xa9"));  // ↩
    ASSERT_TRUE(seen(bob, "day-bob-replying.png", [&](ALLEGRO_BITMAP *b) { return context_says(map, b, UI_COL_ACCENT); }));
    ASSERT_EQ(type(bob, "Morning *Alice*, coffee at ten?"), 0);
    ASSERT_EQ(key(bob, "Return"), 0);
    // alice sees his reply at the left, taller than one line: it carries her words
    Bubble his;
    ASSERT_TRUE(step(alice, "day-alice-reply.png", [&](ALLEGRO_BITMAP *b) {
        return not_typing(map, b) && find_bubble(b, UI_COL_PANEL, false, m, top, bot, &his) && his.h > 2 * L + 10;
    }));

    // alice reacts to it with the quick reaction: bob sees the chip under his own bubble
    Bubble his_own;
    ASSERT_TRUE(seen(bob, "day-bob-replied.png", [&](ALLEGRO_BITMAP *b) { return find_bubble(b, UI_COL_ACCENT, true, m, top, bot, &his_own); }));
    ASSERT_EQ(hover(alice, his.x + his.w / 2, his.y + his.h / 2), 0);
    ASSERT_TRUE(click_mark(alice, QV_QUICK_REACT_DEFAULT));
    ASSERT_TRUE(step(bob, "day-bob-reaction.png", [&](ALLEGRO_BITMAP *b) {
        return not_typing(map, b) &&
               count(b, UI_COL_PANEL, his_own.x - 40, his_own.y + his_own.h, W - 16 * m, his_own.y + his_own.h + L + 12) > 30;
    }));

    // alice edits her first message with the pencil beside it: bob sees it grow
    Bubble mine;
    ASSERT_TRUE(seen(alice, "day-alice-bubbles.png", [&](ALLEGRO_BITMAP *b) { return find_bubble(b, UI_COL_ACCENT, true, m, top, bot, &mine); }));
    ASSERT_EQ(hover(alice, mine.x + mine.w / 2, mine.y + mine.h / 2), 0);
    ASSERT_TRUE(click_mark(alice, "\xe2\x9c\x8e"));  // ✎
    ASSERT_TRUE(seen(alice, "day-alice-editing.png", [&](ALLEGRO_BITMAP *b) { return context_says(map, b, UI_COL_ACCENT); }));
    ASSERT_EQ(key(alice, "End"), 0);
    ASSERT_EQ(type(alice, " and _welcome_"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(step(bob, "day-bob-edited.png", [&](ALLEGRO_BITMAP *b) {
        Bubble now;
        return not_typing(map, b) && find_bubble(b, UI_COL_PANEL, false, m, top, bot, &now) && now.w > hers.w + 30;
    }));

    /* ---- a picture, a file and a voice note ---- */
    ASSERT_TRUE(attach(alice, pic));
    ASSERT_TRUE(until_drawn(bob, "sunrise.png"));
    ASSERT_TRUE(attach(alice, doc));
    ASSERT_TRUE(until_drawn(bob, "Download"));
    // alice's program took the file's end too (a later "Attachment sent."
    // would replace what the recording says)
    ASSERT_TRUE(until_drawn(alice, "notice: Attachment sent."));

    ASSERT_TRUE(click_mark(alice, "Record"));
    // at least two seconds of the tone, by the program's own count, then
    // sent. Not "0:02" alone: that shows for one second, and a starved
    // machine took longer than that between the first look and two that agree.
    ASSERT_TRUE(step(alice, "day-alice-recording.png", [&](ALLEGRO_BITMAP *) { return recorded_secs(alice) >= 2; }))
        << qvtest::read_file(alice.marks());
    ASSERT_TRUE(click_mark(alice, "Record"));
    ASSERT_TRUE(until_drawn(bob, "Voice note"));
    // bob's window: the picture inline, the file's card, the note; the
    // pointer at rest, so no row shows its buttons
    ASSERT_EQ(rest(bob), 0);
    ASSERT_TRUE(step(bob, "day-bob-media.png", [&](ALLEGRO_BITMAP *) {
        return drew(bob, "sunrise.png") && drew(bob, "Voice note") && drew(bob, "Open") &&
               qvtest::read_file(bob.marks()).find("notice: ") == std::string::npos;
    }));
    // the file, downloaded, is what alice sent
    ASSERT_TRUE(click_mark(bob, "Download"));
    const std::string saved = bob.dir.file("data") + "/downloads/agenda.txt";
    ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::read_file(saved) == agenda; }, 120000)) << bob.log();

    /* ---- a group ---- */
    ASSERT_NO_FATAL_FAILURE(to_list(map, alice));
    ASSERT_TRUE(menu(alice, "New group\xe2\x80\xa6"));
    map.r->screen = QV_SCR_NEWGROUP;
    al_set_target_bitmap(map.target.get());
    ui_newgroup_draw(map.r);
    ASSERT_GE(map.r->newgroup.win, 0);
    map.centre(map.r->newgroup.name_area, &x, &y);
    ASSERT_TRUE(until_drawn(alice, "Create group"));
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_EQ(type(alice, "Team"), 0);
    map.centre(map.r->newgroup.member_area, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_EQ(type(alice, "bob"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(until_drawn(alice, "Remove bob"));
    ASSERT_TRUE(click_mark(alice, "Create group"));
    ASSERT_TRUE(until_drawn(alice, "Manage"));
    ASSERT_EQ(type(alice, "Plans for **today**: lunch at noon"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    // bob's list has the group; in it, her words
    ASSERT_NO_FATAL_FAILURE(to_list(map, bob));
    ASSERT_TRUE(click_mark(bob, "Team"));
    ASSERT_TRUE(step(bob, "day-bob-team.png", [&](ALLEGRO_BITMAP *b) {
        Bubble said;
        return drew(bob, "Manage") || drew(bob, "Members") ? find_bubble(b, UI_COL_PANEL, false, m, top, bot, &said) && not_typing(map, b)
                                                           : false;
    }));

    /* ---- a channel in an instance ---- */
    const std::string link = make_instance();
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(to_list(map, bob));
    ASSERT_TRUE(menu(bob, "Join an instance\xe2\x80\xa6"));
    ASSERT_TRUE(until_drawn(bob, "invite field"));
    ASSERT_EQ(type(bob, link), 0);
    ASSERT_EQ(key(bob, "Return"), 0);
    ASSERT_TRUE(until_drawn(bob, instance_name()));
    // alice picks the instance in her bar and makes a public channel in it
    ASSERT_NO_FATAL_FAILURE(to_list(map, alice));
    ASSERT_TRUE(click_mark(alice, instance_name()));
    ASSERT_TRUE(until_drawn(alice, "Manage\xe2\x80\xa6"));  // the instance's own list, whose admin she is
    ASSERT_TRUE(menu(alice, "Browse channels\xe2\x80\xa6"));
    ASSERT_TRUE(click_mark(alice, "New channel"));
    ASSERT_TRUE(click_mark(alice, "channel name"));
    ASSERT_EQ(type(alice, "lobby"), 0);
    ASSERT_TRUE(click_mark(alice, "Public"));
    ASSERT_TRUE(click_mark(alice, "Create channel"));
    ASSERT_TRUE(until_drawn(alice, "Manage"));  // the channel's chat
    // bob finds it in the instance's directory
    ASSERT_TRUE(click_mark(bob, instance_name()));
    ASSERT_TRUE(menu(bob, "Browse channels\xe2\x80\xa6"));
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            if (drew(bob, "lobby")) return true;
            if (drew(bob, "Refresh")) (void)click_mark(bob, "Refresh");
            return false;
        },
        120000))
        << qvtest::read_file(bob.marks());
    ASSERT_TRUE(step(bob, "day-bob-directory.png", [&](ALLEGRO_BITMAP *) { return drew(bob, "lobby"); }));

    /* ---- a search ---- */
    ASSERT_NO_FATAL_FAILURE(to_list(map, alice));
    map.centre(map.r->roster.search, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    map.r->screen = QV_SCR_SEARCH;
    ui_search_draw(map.r);
    ASSERT_GE(map.r->search.win, 0);
    map.centre(map.r->search.query, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_EQ(type(alice, "noon"), 0);
    ASSERT_TRUE(step(alice, "day-alice-search.png", [&](ALLEGRO_BITMAP *) { return drew(alice, "[message]  Team"); }));
    ASSERT_TRUE(click_mark(alice, "[message]  Team"));
    ASSERT_TRUE(until_drawn(alice, "Manage"));

    /* ---- bob backs up, and restores on a new device ---- */
    ASSERT_NO_FATAL_FAILURE(to_list(map, bob));
    map.centre(map.r->roster.settings, &x, &y);
    ASSERT_EQ(click(bob, x, y), 0);
    ASSERT_TRUE(scroll_to(bob, "Backups & recovery key\xe2\x80\xa6"));
    ASSERT_TRUE(click_mark(bob, "Backups & recovery key\xe2\x80\xa6"));
    ASSERT_TRUE(until_drawn(bob, "Back up now"));
    if (drew(bob, "Include direct messages: off")) {
        ASSERT_TRUE(click_mark(bob, "Include direct messages: off"));
        ASSERT_TRUE(until_drawn(bob, "Include direct messages: on"));
    }
    ASSERT_TRUE(click_mark(bob, "Show recovery key"));
    ASSERT_TRUE(click_mark(bob, "Copy"));
    std::string recovery;
    ASSERT_TRUE(qvgui::x_wait(
        [&] { return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &recovery) == 0 && recovery.size() == 69; }, 60000))
        << "the clipboard holds \"" << recovery << "\"";
    ASSERT_TRUE(focus_field(bob, "field: Type its last group to confirm"));
    ASSERT_EQ(type(bob, recovery.substr(recovery.rfind('-') + 1)), 0);
    ASSERT_TRUE(click_mark(bob, "I have saved it"));
    ASSERT_TRUE(click_mark(bob, "Back up now"));
    ASSERT_TRUE(step(bob, "day-bob-backup.png", [&](ALLEGRO_BITMAP *) { return drew(bob, "Last backup from this device: just now"); }));

    // bob's old device is gone (its window closed: the program ends with
    // 0), so none can hand the new one the key: a program of its own on a
    // fresh data folder, signed in by its options, asks for it, and bob
    // types what he copied
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", bob.win);
    ASSERT_EQ(qvgui::x_run(std::string("wmctrl -i -c ") + id), 0);
    ASSERT_TRUE(bob.program->wait_exit(120000)) << bob.log();
    EXPECT_TRUE(WIFEXITED(bob.program->status) && WEXITSTATUS(bob.program->status) == 0) << bob.program->status;
    start(bob2, W + 20, {}, {"--host", "127.0.0.1:" + srv.port, "--user", "bob", "--pass", kPassword, "--autoconnect"});
    ASSERT_TRUE(focus_field(bob2, "field: Recovery key"));
    ASSERT_EQ(type(bob2, recovery), 0);
    ASSERT_TRUE(click_mark(bob2, "Use this key"));
    ASSERT_TRUE(step(bob2, "day-bob2-restored.png", [&](ALLEGRO_BITMAP *) {
        std::istringstream in(qvtest::read_file(bob2.marks()));
        for (std::string line; std::getline(in, line);)
            if (line.find(" Restored ") != std::string::npos && line.find("could not") == std::string::npos) return true;
        return false;
    }));
    // the morning is on it: the search finds alice's first words there
    ASSERT_NO_FATAL_FAILURE(to_list(map, bob2));
    map.centre(map.r->roster.search, &x, &y);
    ASSERT_EQ(click(bob2, x, y), 0);
    map.centre(map.r->search.query, &x, &y);
    ASSERT_EQ(click(bob2, x, y), 0);
    ASSERT_EQ(type(bob2, "morning"), 0);
    ASSERT_TRUE(step(bob2, "day-bob2-search.png", [&](ALLEGRO_BITMAP *) { return drew(bob2, "[message]  alice"); }));

    /* ---- evening: alice changes her password, signs out and in ---- */
    ASSERT_NO_FATAL_FAILURE(to_list(map, alice));
    map.centre(map.r->roster.settings, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    ASSERT_TRUE(scroll_to(alice, "Change password\xe2\x80\xa6"));
    ASSERT_TRUE(click_mark(alice, "Change password\xe2\x80\xa6"));
    for (const auto &[field, text] : {std::pair<std::string, std::string>{"field: Current password", kPassword},
                                      {"field: New password", kNewPassword}, {"field: New password, again", kNewPassword}}) {
        ASSERT_TRUE(focus_field(alice, field));
        ASSERT_EQ(type(alice, text), 0);
    }
    ASSERT_TRUE(click_mark(alice, "Change password"));
    ASSERT_TRUE(step(alice, "day-alice-chpass.png", [&](ALLEGRO_BITMAP *) { return drew(alice, "Password changed."); }));
    ASSERT_NO_FATAL_FAILURE(to_list(map, alice));
    map.centre(map.r->roster.logout, &x, &y);
    ASSERT_EQ(click(alice, x, y), 0);
    // the server refuses the old password: the form says why, in the danger colour
    ASSERT_TRUE(step(alice, "day-alice-signed-out.png",
                     [&](ALLEGRO_BITMAP *b) { return near(b, map.login_primary[0] + 6, map.login_primary[1] + map.login_primary[3] / 2, UI_COL_ACCENT); }));
    ASSERT_EQ(click(alice, map.login_pass[0], map.login_pass[1]), 0);
    ASSERT_EQ(act(alice, "key ctrl+a BackSpace"), 0);
    ASSERT_EQ(type(alice, kPassword), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(step(alice, "day-alice-refused.png", [&](ALLEGRO_BITMAP *b) { return count(b, UI_COL_DANGER, 0, 0, W, H) > 20; }));
    ASSERT_EQ(click(alice, map.login_pass[0], map.login_pass[1]), 0);
    ASSERT_EQ(act(alice, "key ctrl+a BackSpace"), 0);
    ASSERT_EQ(type(alice, kNewPassword), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    // the recovery key she put off in the morning is offered again: put off once more
    ASSERT_TRUE(click_mark(alice, "Later"));
    ASSERT_TRUE(step(alice, "day-alice-evening.png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b) && drew(alice, "Team") && drew(alice, "bob"); }));
}

}  // namespace
