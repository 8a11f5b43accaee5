// The community screens drawn into memory over real workers signed in to the
// project's own server on loopback: an admin (ada, the server's first
// account), a moderator (mo) and a member (mel). The category parser and the
// answer texts as tables; joining an instance from a pasted link; managing
// one (categories seen by a second client, the moderator's narrower view);
// the channel directory with its join requests approved by the admin; the
// administration screen's lists, approval, retention and moderation scope.
#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "relay_support.h"
#include "roster_seed.h"
#include "signed_in_support.h"
#include "three_people_support.h"

#include "client_community.h"
#include "client_instbar.h"
#include "client_msgstore.h"
#include "n_gui_kinds.h"
#include "quorvane_bundle.h"
#include "screen_admin.h"
#include "screen_channels.h"
#include "screen_groupinfo.h"
#include "screen_instmanage.h"
#include "screen_joininst.h"
#include "ui_kit.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using qvapp::make_headless;

/* ---- pure tables ---- */

TEST(CategoryParser, NamesAsTheServerTakesThem) {
    std::string e23;  // 23 two-byte characters: 46 bytes
    for (int i = 0; i < 23; i++) e23 += "é";
    std::string sixteen, seventeen;
    for (int i = 0; i < 17; i++) {
        const std::string n = "c" + std::to_string(i);
        (i < 16 ? sixteen : seventeen) += (i ? "," : "") + n;
    }
    std::string longest_in, longest_out;  // 16 names of 47 bytes: 767 bytes, under the cap
    for (int i = 0; i < 16; i++) {
        const std::string n(47, static_cast<char>('a' + i));
        longest_in += n + ",";
        longest_out += (i ? "\n" : "") + n;
    }
    struct Case {
        const char *name;
        std::string in, out;
    };
    const Case cases[] = {
        {"commas, blanks and empty entries between three names", " food , ,games,,  music  ,", "food\ngames\nmusic"},
        {"tabs inside and after a name stay", "a\tb\t, c", "a\tb\t\nc"},
        {"empty field clears the list", "", ""},
        {"only separators", " , ,, ", ""},
        {"a 60-byte name keeps its first 47 bytes", std::string(60, 'n'), std::string(47, 'n')},
        {"a name cut at 47 bytes on a character's end", "x" + e23 + "é", "x" + e23},
        {"a cut never splits a character", e23 + "é" + "tail", e23},
        {"sixteen names are kept", sixteen, [&] {
             std::string o = sixteen;
             std::replace(o.begin(), o.end(), ',', '\n');
             return o;
         }()},
        {"a seventeenth name is ignored", sixteen + "," + seventeen.substr(0, 3), [&] {
             std::string o = sixteen;
             std::replace(o.begin(), o.end(), ',', '\n');
             return o;
         }()},
        {"sixteen names of 47 bytes", longest_in, longest_out},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[QV_CATEGORIES_TEXT_MAX + 10];
        const size_t n = instmanage_parse_categories(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(std::strlen(out), n);
        EXPECT_LE(n, QV_CATEGORIES_TEXT_MAX);
    }
    // the 782-byte cap holds for a buffer that could take more, and a short
    // name after one that would pass it is still taken
    char small[64];
    const size_t n = instmanage_parse_categories((std::string(40, 'a') + "," + std::string(40, 'b') + ",c").c_str(), small, 50);
    EXPECT_EQ(std::string(small, n), std::string(40, 'a') + "\nc");
}

TEST(InstanceAnswers, EveryKindHasItsText) {
    struct Row {
        int kind;
        const char *join, *manage;
    };
    const Row rows[] = {
        {0, "Joined — it appears in the bar.", "Done."},
        {1, "Unknown invite.", "Unknown invite."},
        {2, "Not allowed.", "Not allowed."},
        {3, "That invite has expired.", "That invite has expired."},
        {4, "That invite has no uses left.", "That invite has no uses left."},
        {5, "No room left.", "No room left."},
        {6, "Join failed.", "Not allowed."},
        {255, "Join failed.", "Not allowed."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind);
        EXPECT_STREQ(app_instance_answer_text(0, r.kind), r.join);
        EXPECT_STREQ(app_instance_answer_text(1, r.kind), r.manage);
    }
}

// What the join field takes: a link as the invite writer makes it (also for
// a host name of 150 characters), the bare code in either case, and pasted
// blank lines before it, all one token; the rest is refused.
TEST(InviteCodes, LinksAndCodesGiveOneToken) {
    uint8_t token[16];
    for (int i = 0; i < 16; i++) token[i] = static_cast<uint8_t>(0xa0 + i * 3);
    char link[400], long_link[400];
    ASSERT_EQ(quorvane_invite_uri_format("chat.example.org", "7420", token, link, sizeof link), 0);
    const std::string host150 = std::string(146, 'h') + ".org";
    ASSERT_EQ(quorvane_invite_uri_format(host150.c_str(), "7420", token, long_link, sizeof long_link), 0);
    ASSERT_GT(std::strlen(long_link), 160u) << "a link the old 160-byte field would have cut";
    const std::string bare = qvtest::hex(token, 16);
    std::string upper = bare;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &in : {std::string(link), std::string(long_link), bare, upper, "\r\n  \t" + bare, std::string(link) + "/\n"}) {
        SCOPED_TRACE(in);
        uint8_t got[16] = {};
        ASSERT_EQ(quorvane_invite_uri_parse(in.c_str(), got), 0);
        EXPECT_EQ(qvtest::hex(got, 16), bare);
    }
    for (const std::string &in : {bare.substr(0, 31), bare + "0", bare + "x", std::string("quorvane://h:1/join/") + bare.substr(1), std::string("")}) {
        SCOPED_TRACE(in);
        uint8_t got[16];
        EXPECT_NE(quorvane_invite_uri_parse(in.c_str(), got), 0);
    }
}

/* ---- three people on one server ---- */

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"ada", "moira", "mel"}};
    return once;
}

using qvapp::Person;

struct Community : qvapp::ThreePeople {
    Person &ada = trio[0], &mo = trio[1], &mel = trio[2];

    std::vector<Person *> people() { return {&ada, &mo, &mel}; }
    void sign_in() {
        ThreePeople::sign_in(registered(), {"ada", "moira", "mel"});
        if (HasFatalFailure()) return;
        ASSERT_EQ(ada.a()->self_role, 1) << "the first account is the server's admin";
    }
    // Ticks of all three on the monotonic clock, a frame of each after them.
    template <class F> bool until(F pred) {
        return qvapp::tick_all_until({ada.a(), mo.a(), mel.a()}, [&] {
            for (Person *p : people()) frame(*p);
            return pred();
        });
    }
    // One frame of P's screen; a click at (x, y) first when x >= 0.
    void frame(Person &p, int x = -1, int y = -1) { ThreePeople::frame(p.a(), x, y); }
    // A click on what P's last frame marked LABEL, at its middle or at (dx, dy) from its corner.
    bool click(Person &p, const char *label, float dx = -1, float dy = -1) {
        app_kit_use(p.a());
        float x, y, w, h;
        if (!ui_find_mark(label, &x, &y, &w, &h)) return false;
        frame(p, static_cast<int>(dx < 0 ? x + w / 2 : x + dx), static_cast<int>(dy < 0 ? y + h / 2 : y + dy));
        return true;
    }
    // A press and release of the toolkit widget ID through the main loop's events.
    bool press(Person &p, int32_t id) {
        quorvane_app *r = p.a();
        float x, y, w, h;
        if (!n_gui_widget_screen_rect(r->gui, id, &x, &y, &w, &h)) return false;
        for (int type : {ALLEGRO_EVENT_MOUSE_AXES, ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, ALLEGRO_EVENT_MOUSE_BUTTON_UP}) {
            ALLEGRO_EVENT ev{};
            ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
            ev.mouse.x = static_cast<int>(x + w / 2);
            ev.mouse.y = static_cast<int>(y + h / 2);
            ev.mouse.button = 1;
            ev.any.timestamp = t += 0.05;
            app_dispatch_event(r, &ev);
        }
        frame(p);
        return true;
    }
    bool marked(Person &p, const char *label) {
        app_kit_use(p.a());
        return ui_find_mark(label, nullptr, nullptr, nullptr, nullptr) == 1;
    }
    std::string all_marks(Person &p) {
        app_kit_use(p.a());
        const char *l = nullptr;
        float x, y, w, h;
        std::string all;
        for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++) all += std::string(l) + "|";
        return all + " status: " + p.a()->status;
    }
    int marks_of(Person &p, const char *label) {
        app_kit_use(p.a());
        const char *l = nullptr;
        float x, y, w, h;
        int n = 0;
        for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++) n += !std::strcmp(l, label);
        return n;
    }
    // How a member row names P when no conversation shared with the viewer knows P's name: by id.
    std::string row_text(Person &p) {
        char t[16];
        const uint8_t *id = p.a()->self_id;
        std::snprintf(t, sizeof t, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
        return t;
    }
    int index_of(Person &p, const uint8_t inst[16]) {
        for (int i = 0; i < p.a()->roster.inst_count; i++)
            if (!std::memcmp(p.a()->roster.inst_recs[i].instance_id, inst, 16)) return i;
        return -1;
    }
    // An instance of ada's, made with its first channel, in her bar.
    void make_instance(const uint8_t inst[16], const uint8_t channel[16]) {
        const uint8_t key[32] = {0x5a};
        ASSERT_EQ(quorvane_worker_create_channel(ada.a()->worker, channel, key, 0, nullptr, 0, inst), 0);
        ASSERT_TRUE(until([&] { return index_of(ada, inst) >= 0; }));
    }
    // An invite to INST made through ada's worker, as a link.
    std::string invite_link(const uint8_t inst[16], const std::string &host = "127.0.0.1") {
        EXPECT_EQ(quorvane_worker_invite_create(ada.a()->worker, inst, 0, 0), 0);
        uint8_t code = 9, id[16], token[16];
        int has = 0, has_token = 0;
        EXPECT_TRUE(until([&] { return quorvane_worker_take_instance_result(ada.a()->worker, &code, id, &has, token, &has_token) == 1; }));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(has_token, 1);
        char link[400];
        EXPECT_EQ(quorvane_invite_uri_format(host.c_str(), server->port.c_str(), token, link, sizeof link), 0);
        return link;
    }
    // P pastes TEXT on the join screen and presses Enter.
    void paste_and_join(Person &p, const std::string &text) {
        quorvane_app *r = p.a();
        if (r->screen != QV_SCR_JOININST) {
            r->screen = QV_SCR_JOININST;
            frame(p);
        }
        n_gui_textarea_set_text(r->gui, r->joininst.field, text.c_str());
        ui_joininst_gui_submit(r);
    }
    // P joins INST through the join screen with a fresh invite.
    void join(Person &p, const uint8_t inst[16]) {
        paste_and_join(p, invite_link(inst));
        ASSERT_TRUE(until([&] { return index_of(p, inst) >= 0 && p.a()->screen == QV_SCR_ROSTER; })) << p.a()->status;
    }
    // All three signed in, in ada's instance INST made with its channel CH.
    void all_in_instance(const uint8_t inst[16], const uint8_t ch[16]) {
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_NO_FATAL_FAILURE(make_instance(inst, ch));
        ASSERT_NO_FATAL_FAILURE(join(mel, inst));
        ASSERT_NO_FATAL_FAILURE(join(mo, inst));
    }
    // Ada's worker lists CHANNEL's join requests until P's is there, and
    // approves it once her copy of the channel's members came.
    void approve(const uint8_t channel[16], Person &p) {
        quorvane_worker *w = ada.a()->worker;
        quorvane_member reqs[8]{}, *req = nullptr;
        ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(w, channel) > 0; }));
        // an answer still held may be an earlier list's: asked again until P is in it
        ASSERT_TRUE(until([&] {
            const size_t n = quorvane_worker_channel_join_reqs_ready(w) ? quorvane_worker_channel_join_reqs_copy(w, reqs, 8) : 0;
            for (size_t i = 0; i < n && !req; i++)
                if (!std::memcmp(reqs[i].user_id, p.a()->self_id, 16)) req = &reqs[i];
            if (!req) (void)quorvane_worker_channel_join_list(w, channel);
            return req != nullptr;
        }));
        ASSERT_EQ(quorvane_worker_channel_approve(w, channel, req), 0);
    }
    // The server gone and P's worker knowing it, its queue then filled: the next request is refused.
    void refuse_requests(Person &p) {
        ASSERT_GE(server->stop(), 0);
        ASSERT_TRUE(until([&] {
            quorvane_worker_status st{};
            quorvane_worker_get(p.a()->worker, &st);
            return st.code != QV_WS_CONNECTED;
        }));
        int queued = 0;
        while (queued < 1000 && quorvane_worker_sync(p.a()->worker) == 0) queued++;
        ASSERT_LT(queued, 1000) << "the queue never filled";
    }
};

/* ---- joining an instance ---- */

// A link for a host name of 150 characters (the host is not used: the join
// goes to the server we are signed in to) pasted on mel's join screen: the
// field keeps it whole, the instance appears in her bar, she lands on the
// list with the success text; the token buffer is wiped after every submit.
TEST_F(Community, JoinFromAPastedLinkAndEveryRefusal) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const uint8_t inst[16] = {0x71, 1}, ch[16] = {0x72, 1};
    ASSERT_NO_FATAL_FAILURE(make_instance(inst, ch));
    quorvane_app *m = mel.a();
    const std::string host150 = std::string(146, 'h') + ".org";
    const std::string link = invite_link(inst, host150);
    ASSERT_GT(link.size(), 160u);

    paste_and_join(mel, "quorvane://x:1/join/123");
    EXPECT_STREQ(m->status, "That does not look like an invite link or code.");
    EXPECT_EQ(m->status_kind, QV_ST_ERROR);
    EXPECT_EQ(m->roster.join_pending, 0);
    EXPECT_TRUE(qvtest::all_zero(m->joininst.token, sizeof m->joininst.token));
    // a half-parsed code: the digits read so far are wiped too
    paste_and_join(mel, std::string(31, 'a') + "z");
    EXPECT_TRUE(qvtest::all_zero(m->joininst.token, sizeof m->joininst.token));

    paste_and_join(mel, "\n  " + link);
    EXPECT_EQ(n_gui_textarea_get_text(m->gui, m->joininst.field), "\n  " + link) << "the field cut the link";
    EXPECT_STREQ(m->status, "Joining…");
    EXPECT_EQ(m->roster.join_pending, 1);
    EXPECT_TRUE(qvtest::all_zero(m->joininst.token, sizeof m->joininst.token));
    // Enter again while the join is out queues nothing more
    ui_joininst_gui_submit(m);
    EXPECT_STREQ(m->status, "Joining…");
    ASSERT_TRUE(until([&] { return index_of(mel, inst) >= 0 && m->screen == QV_SCR_ROSTER; })) << m->status;
    EXPECT_STREQ(m->status, "Joined — it appears in the bar.");
    EXPECT_EQ(m->status_kind, QV_ST_SUCCESS);

    // an unknown code: the server's answer has its text
    paste_and_join(mel, std::string(32, 'F'));
    ASSERT_TRUE(until([&] { return m->roster.join_pending == 0; }));
    EXPECT_STREQ(m->status, "Unknown invite.");

    // the worker refuses the request: "Not connected.", nothing pending, the token wiped
    refuse_requests(mel);
    paste_and_join(mel, link);
    EXPECT_STREQ(m->status, "Not connected.");
    EXPECT_EQ(m->roster.join_pending, 0);
    EXPECT_TRUE(qvtest::all_zero(m->joininst.token, sizeof m->joininst.token));
}

// Leaving the join or the management screen while its answer is out drops
// it: the list is not told "Joined" or "Done.", and the next operation
// takes its own answer.
TEST_F(Community, AnAnswerLeftBehindIsDropped) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const uint8_t inst[16] = {0x73, 1}, ch[16] = {0x74, 1};
    ASSERT_NO_FATAL_FAILURE(make_instance(inst, ch));
    quorvane_app *m = mel.a();
    paste_and_join(mel, invite_link(inst));
    ASSERT_EQ(m->roster.join_pending, 1);
    on_escape(m);
    EXPECT_EQ(m->screen, QV_SCR_ROSTER);
    EXPECT_EQ(m->roster.join_pending, 0);
    ASSERT_TRUE(until([&] { return index_of(mel, inst) >= 0; }));
    EXPECT_STRNE(m->status, "Joined — it appears in the bar.");
    EXPECT_EQ(m->screen, QV_SCR_ROSTER);

    // a categories save left behind by Back: its "Done." is not shown on the list
    quorvane_app *a = ada.a();
    ui_instbar_select(a, index_of(ada, inst));
    a->screen = QV_SCR_INSTMANAGE;
    frame(ada);
    n_gui_textarea_set_text(a->gui, a->instmanage.field, "later");
    ui_instmanage_gui_submit(a);
    ASSERT_EQ(a->roster.manage_pending, 1);
    on_escape(a);
    EXPECT_EQ(a->screen, QV_SCR_ROSTER);
    EXPECT_EQ(a->roster.manage_pending, 0);
    ASSERT_TRUE(until([&] {
        const int i = index_of(mel, inst);
        return i >= 0 && mel.a()->roster.inst_recs[i].category_count == 1;
    }));
    EXPECT_STRNE(a->status, "Done.");
    // the next operation takes its own answer
    a->screen = QV_SCR_INSTMANAGE;
    frame(ada);
    n_gui_textarea_set_text(a->gui, a->instmanage.field, "");
    ui_instmanage_gui_submit(a);
    ASSERT_TRUE(until([&] { return a->roster.manage_pending == 0; }));
    EXPECT_STREQ(a->status, "Done.");
}

/* ---- managing an instance ---- */

// Ada saves categories with blanks and empty entries: mel's copy of the
// instance has the three names in order; ada gives mo the moderator role
// with the Role button; mo's view has Kick buttons and the invites, and no
// Role, Ban or banned list; ada's own row has " (you)" and no Kick or Ban.
TEST_F(Community, CategoriesReachAMemberAndTheModeratorSeesKickAndInvites) {
    const uint8_t inst[16] = {0x75, 1}, ch[16] = {0x76, 1};
    ASSERT_NO_FATAL_FAILURE(all_in_instance(inst, ch));
    quorvane_app *a = ada.a();
    ui_instbar_select(a, index_of(ada, inst));
    frame(ada);
    ASSERT_TRUE(click(ada, "Manage…"));
    ASSERT_EQ(a->screen, QV_SCR_INSTMANAGE);
    const std::string mo_row = row_text(mo);
    ASSERT_TRUE(until([&] { return a->instmanage.members_copied && a->instmanage.invites_copied && marked(ada, mo_row.c_str()); }));
    EXPECT_TRUE(marked(ada, "ada (you) (admin)"));
    EXPECT_EQ(marks_of(ada, "Role"), 3);
    EXPECT_EQ(marks_of(ada, "Kick"), 2) << "not on ada's own row";
    EXPECT_EQ(marks_of(ada, "Ban"), 2);
    EXPECT_GE(marks_of(ada, "Revoke"), 2) << "the two invites mel and mo joined with";

    n_gui_textarea_set_text(a->gui, a->instmanage.field, " food , ,games,,  music  ,");
    ui_instmanage_gui_submit(a);
    EXPECT_STREQ(a->status, "Saving…");
    ASSERT_TRUE(until([&] { return a->roster.manage_pending == 0; }));
    EXPECT_STREQ(a->status, "Done.");
    ASSERT_TRUE(until([&] {
        const int i = index_of(mel, inst);
        return i >= 0 && mel.a()->roster.inst_recs[i].category_count == 3;
    }));
    const quorvane_instdir_entry &e = mel.a()->roster.inst_recs[index_of(mel, inst)];
    EXPECT_STREQ(e.category_name[0], "food");
    EXPECT_STREQ(e.category_name[1], "games");
    EXPECT_STREQ(e.category_name[2], "music");
    // ada's reload refilled the field from what the server keeps
    ASSERT_TRUE(until([&] { return std::string(n_gui_textarea_get_text(a->gui, a->instmanage.field)) == "food, games, music"; }));

    // Role on mo's row: member becomes moderator
    app_kit_use(a);
    float x, y, w, h;
    ASSERT_TRUE(ui_find_mark(mo_row.c_str(), &x, &y, &w, &h));
    const float s = a->scale, R = 860 - 16 * s;
    frame(ada, static_cast<int>(R - 70 * s - 8 * s - 70 * s - 8 * s - 90 * s + 10), static_cast<int>(y + h / 2));
    ASSERT_EQ(a->roster.manage_pending, 1);
    ASSERT_TRUE(until([&] { return a->roster.manage_pending == 0; }));
    EXPECT_STREQ(a->status, "Done.");
    ASSERT_TRUE(until([&] {
        const int i = index_of(mo, inst);
        return i >= 0 && mo.a()->roster.inst_recs[i].role == 2;
    }));
    // ada's list, fetched again after the answer, says so
    ASSERT_TRUE(until([&] { return marked(ada, (mo_row + " (mod)").c_str()); })) << all_marks(ada);

    // mo's view: Kick and the invites, no Role, no Ban
    quorvane_app *o = mo.a();
    ui_instbar_select(o, index_of(mo, inst));
    o->screen = QV_SCR_INSTMANAGE;
    ASSERT_TRUE(until([&] { return o->instmanage.members_copied && o->instmanage.invites_copied && marked(mo, "moira (you) (mod)"); }));
    EXPECT_EQ(marks_of(mo, "Role"), 0);
    EXPECT_EQ(marks_of(mo, "Ban"), 0);
    EXPECT_EQ(marks_of(mo, "Unban"), 0);
    EXPECT_EQ(marks_of(mo, "Kick"), 2) << "ada's and mel's rows";
    EXPECT_GE(marks_of(mo, "Revoke"), 2);
    // Back leaves; the screen without a selection goes to the list
    on_escape(o);
    EXPECT_EQ(o->screen, QV_SCR_ROSTER);
    ui_instbar_select(o, -1);
    o->screen = QV_SCR_INSTMANAGE;
    frame(mo);
    EXPECT_EQ(o->screen, QV_SCR_ROSTER);
}

/* ---- a channel's place in its instance ---- */

// The channel block of group information: ada (the instance's admin) walks
// the channel's category with clicks, in an instance without categories
// first (the category stays none) and then with two; she makes it the
// default channel; mel, a member of the channel, sees each change in her
// copy of the instance. mo, the instance's moderator, and mel get no channel
// block in the same channel's group information.
TEST_F(Community, AChannelsCategoryAndDefaultFlagFromGroupInformation) {
    const uint8_t inst[16] = {0x7a, 1}, ch[16] = {0x7b, 1};
    ASSERT_NO_FATAL_FAILURE(all_in_instance(inst, ch));
    quorvane_app *a = ada.a(), *m = mel.a(), *o = mo.a();
    ASSERT_EQ(quorvane_worker_instance_role_set(a->worker, inst, o->self_id, QV_ROLE_MODERATOR), 0);
    ASSERT_TRUE(until([&] {
        const int i = index_of(mo, inst);
        return i >= 0 && o->roster.inst_recs[i].role == QV_ROLE_MODERATOR;
    }));
    // each request approved with "Approve" on ada's group information of the channel
    quorvane_app_open_conv(a, ch, "hall");
    quorvane_app_open_groupinfo(a);
    for (Person *p : {&mel, &mo}) {
        ASSERT_EQ(quorvane_worker_channel_join(p->a()->worker, ch), 0);
        const std::string who = "Member " + row_text(*p);
        ASSERT_TRUE(until([&] { return marked(ada, who.c_str()); })) << all_marks(ada);
        ASSERT_EQ(marks_of(ada, "Approve"), 1);
        ASSERT_TRUE(click(ada, "Approve"));
        ASSERT_TRUE(until([&] { return quorvane_worker_conv_self_role(p->a()->worker, ch) >= 0; })) << a->status;
        // (the newcomer's member row may read as the request did: its Approve is what goes)
        ASSERT_TRUE(until([&] { return marks_of(ada, "Approve") == 0; })) << "the list is asked again after the approval";
    }
    // the channel's category, position and flags in P's copy of the instance
    auto place = [&](Person &p, uint8_t *category, uint8_t *flags) {
        const int i = index_of(p, inst);
        if (i < 0) return false;
        const quorvane_instdir_entry &e = p.a()->roster.inst_recs[i];
        for (size_t k = 0; k < e.conversation_count; k++)
            if (!std::memcmp(e.conversation_id[k], ch, 16)) {
                *category = e.conversation_category[k];
                *flags = e.conversation_flags[k];
                return true;
            }
        return false;
    };
    for (Person *p : {&ada, &mel, &mo}) {
        quorvane_app_open_conv(p->a(), ch, "hall");
        quorvane_app_open_groupinfo(p->a());
    }
    ASSERT_EQ(a->screen, QV_SCR_GROUPINFO);
    ASSERT_TRUE(until([&] { return marked(ada, "Category: (none)") && marked(ada, "Default channel: off"); })) << all_marks(ada);
    for (Person *p : {&mel, &mo}) {
        SCOPED_TRACE(p == &mel ? "mel" : "mo");
        EXPECT_EQ(p->a()->screen, QV_SCR_GROUPINFO);
        EXPECT_FALSE(marked(*p, "Category: (none)"));
        EXPECT_FALSE(marked(*p, "Default channel: off"));
    }

    // no categories: a click sends none again, and it stays none
    const uint32_t epoch = quorvane_worker_instances_epoch(m->worker);
    ASSERT_TRUE(click(ada, "Category: (none)"));
    ASSERT_TRUE(until([&] { return a->roster.manage_pending == 0; }));
    EXPECT_STREQ(a->status, "Done.");
    uint8_t category = 0, flags = 0xff;
    ASSERT_TRUE(until([&] { return quorvane_worker_instances_epoch(m->worker) != epoch && place(mel, &category, &flags); }));
    EXPECT_EQ(category, 255);
    EXPECT_TRUE(marked(ada, "Category: (none)"));

    // two categories: none, food, games, none
    ASSERT_EQ(quorvane_worker_instance_meta_set(a->worker, inst, "food\ngames"), 0);
    ASSERT_TRUE(until([&] {
        const int i = index_of(mel, inst);
        return i >= 0 && m->roster.inst_recs[i].category_count == 2 && index_of(ada, inst) >= 0 &&
               a->roster.inst_recs[index_of(ada, inst)].category_count == 2;
    }));
    const struct {
        const char *shown;
        uint8_t sent;
        const char *after;
    } walk[] = {{"Category: (none)", 0, "Category: food"}, {"Category: food", 1, "Category: games"}, {"Category: games", 255, "Category: (none)"}};
    for (const auto &step : walk) {
        SCOPED_TRACE(step.shown);
        ASSERT_TRUE(until([&] { return marked(ada, step.shown); })) << all_marks(ada);
        ASSERT_TRUE(click(ada, step.shown));
        ASSERT_TRUE(until([&] { return place(mel, &category, &flags) && category == step.sent; }));
        ASSERT_TRUE(until([&] { return marked(ada, step.after); })) << all_marks(ada);
    }

    // the default flag, with the category left where it is
    ASSERT_TRUE(click(ada, "Default channel: off"));
    ASSERT_TRUE(until([&] { return place(mel, &category, &flags) && (flags & 1); }));
    EXPECT_EQ(category, 255);
    ASSERT_TRUE(until([&] { return marked(ada, "Default channel: on"); })) << all_marks(ada);
    EXPECT_FALSE(marked(mo, "Default channel: on")) << "an instance moderator changes no channel's place";
}

/* ---- the channel directory ---- */

// Ada makes a public and a private channel on the new-channel screen (a
// public one without a name is refused): mel's
// directory lists the public one only ("Invite-only; not listed"). Her
// "Join" turns into "Requested" at once; ada approves the request through
// her worker, and mel's row says "Open", which opens the channel.
TEST_F(Community, PublicChannelJoinedAfterApproval) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    quorvane_app *a = ada.a(), *m = mel.a();
    quorvane_app_open_channels(a);
    frame(ada);
    ASSERT_TRUE(marked(ada, "New channel")) << "a server admin may make channels outside any instance";
    quorvane_app_open_newchannel(a);
    frame(ada);
    EXPECT_EQ(a->newchannel.nc_listed, 0) << "a fresh form is private";
    n_gui_textarea_set_text(a->gui, a->newchannel.area, "backstage");
    ui_newchannel_gui_submit(a);
    ASSERT_EQ(a->screen, QV_SCR_CHAT);
    const std::string private_id = qvtest::hex(a->conv_id, 16);
    quorvane_app_open_newchannel(a);
    a->newchannel.nc_listed = 1;
    frame(ada);
    // a public channel the directory could not list is not made: no name,
    // or one of spaces alone, would make one that nobody finds
    const size_t convs = quorvane_worker_conv_count(a->worker);
    for (const char *nameless : {"", "   "}) {
        SCOPED_TRACE(std::string("\"") + nameless + "\"");
        n_gui_textarea_set_text(a->gui, a->newchannel.area, nameless);
        ui_newchannel_gui_submit(a);
        EXPECT_EQ(a->screen, QV_SCR_NEWCHANNEL);
        EXPECT_STREQ(a->status, "A public channel needs a name to be listed in the directory.");
        EXPECT_EQ(quorvane_worker_conv_count(a->worker), convs);
    }
    n_gui_textarea_set_text(a->gui, a->newchannel.area, "lobby");
    ui_newchannel_gui_submit(a);
    ASSERT_EQ(a->screen, QV_SCR_CHAT);
    uint8_t lobby[16];
    std::memcpy(lobby, a->conv_id, 16);

    quorvane_app_open_channels(m);
    ASSERT_TRUE(until([&] {
        if (m->channels.dir_copied && !marked(mel, "lobby")) quorvane_app_open_channels(m);  // not listed yet: ask again
        return marked(mel, "lobby");
    }));
    for (uint32_t i = 0; i < m->channels.row_count; i++) EXPECT_NE(qvtest::hex(m->channels.rows[i].id, 16), private_id);
    EXPECT_FALSE(marked(mel, "New channel")) << "a member outside any instance makes none";
    const float s = m->scale;
    app_kit_use(m);
    float x, y, w, h;
    ASSERT_TRUE(ui_find_mark("lobby", &x, &y, &w, &h));
    frame(mel, static_cast<int>(x + w - 12 - 60 * s), static_cast<int>(y + h - 4 - 20 * s));  // "Join"
    EXPECT_EQ(m->channels.requested_count, 1u);
    frame(mel);
    EXPECT_TRUE(marked(mel, "Requested")) << "on the next frame, before the server answers";

    // ada approves through her worker; mel's row then opens the channel
    ASSERT_NO_FATAL_FAILURE(approve(lobby, mel));
    ASSERT_TRUE(until([&] { return marked(mel, "Open"); }));
    EXPECT_FALSE(marked(mel, "Requested"));
    EXPECT_EQ(m->channels.requested_count, 0u) << "a joined channel waits no longer";
    ASSERT_TRUE(click(mel, "Open"));
    EXPECT_EQ(m->screen, QV_SCR_CHAT);
    EXPECT_EQ(qvtest::hex(m->conv_id, 16), qvtest::hex(lobby, 16));
}

// A join the worker cannot queue says "Not connected." and leaves the row
// on "Join": nothing was sent, so nothing is requested.
TEST_F(Community, RefusedJoinIsNotRequested) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    quorvane_app *a = ada.a(), *m = mel.a();
    const uint8_t id[16] = {0x77, 1}, key[32] = {1};
    ASSERT_EQ(quorvane_worker_create_channel(a->worker, id, key, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvane_worker_channel_set_listing(a->worker, id, "hall"), 0);
    quorvane_app_open_channels(m);
    ASSERT_TRUE(until([&] {
        if (m->channels.dir_copied && !marked(mel, "hall")) quorvane_app_open_channels(m);
        return marked(mel, "hall");
    }));
    refuse_requests(mel);
    frame(mel);
    app_kit_use(m);
    float x, y, w, h;
    ASSERT_TRUE(ui_find_mark("hall", &x, &y, &w, &h));
    frame(mel, static_cast<int>(x + w - 12 - 60 * m->scale), static_cast<int>(y + h - 4 - 20 * m->scale));
    EXPECT_STREQ(m->status, "Not connected.");
    EXPECT_EQ(m->channels.requested_count, 0u);
    frame(mel);
    EXPECT_FALSE(marked(mel, "Requested"));
    EXPECT_TRUE(marked(mel, "Join"));
}

// A channel joined behind 150 other conversations still says "Open": the
// joined set is every conversation the store holds, not the first 128.
TEST_F(Community, JoinedChannelPastTheFirstHundredsIsOpen) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    quorvane_app *a = ada.a(), *m = mel.a();
    constexpr size_t before = 150;
    const uint8_t key[32] = {1};
    for (size_t i = 0; i < before; i++) {
        uint8_t own[16] = {0x79, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        ASSERT_EQ(quorvane_worker_create_channel(m->worker, own, key, 0, nullptr, 0, nullptr), 0) << i;
    }
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_list(m->worker, nullptr, 0, nullptr) >= before; }));
    const uint8_t id[16] = {0x78, 1};
    ASSERT_EQ(quorvane_worker_create_channel(a->worker, id, key, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvane_worker_channel_set_listing(a->worker, id, "far"), 0);
    quorvane_app_open_channels(m);
    ASSERT_TRUE(until([&] {
        if (m->channels.dir_copied && !marked(mel, "far")) quorvane_app_open_channels(m);
        return marked(mel, "far");
    }));
    ASSERT_EQ(quorvane_worker_channel_join(m->worker, id), 0);
    ASSERT_NO_FATAL_FAILURE(approve(id, mel));
    ASSERT_TRUE(until([&] { return marked(mel, "Open"); }));
    std::vector<uint8_t> all(QV_CHANNELS_JOINED_MAX * 16);
    const size_t n = quorvane_worker_conv_list(m->worker, reinterpret_cast<uint8_t(*)[16]>(all.data()), QV_CHANNELS_JOINED_MAX, nullptr);
    size_t at = n;
    for (size_t i = 0; i < n; i++)
        if (!std::memcmp(&all[i * 16], id, 16)) at = i;
    ASSERT_LT(at, n);
    EXPECT_GE(at, 128u) << "the channel must lie past the first 128 conversations";
    EXPECT_FALSE(marked(mel, "Join"));
}

/* ---- administration ---- */

// The moderation scope chooser, judged by what the server then lets the
// moderator do. mo, made a server moderator, and mel are members of ada's
// channels "alpha" and "beta". First ada turns "Global" off, marks alpha,
// turns "Global" on again and applies: the scope is everywhere, and mo's
// mute of mel holds in beta. Then she opens the chooser again (global, no
// conversation marked), turns "Global" off, marks beta and unmarks it,
// marks alpha and applies: mo's unmute of mel in beta is refused while the
// one in alpha holds.
TEST_F(Community, TheModerationScopeChooserSetsWhatAModeratorMayDo) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    quorvane_app *a = ada.a(), *o = mo.a();
    const uint8_t alpha[16] = {0x7c, 1}, beta[16] = {0x7c, 2}, key[32] = {1};
    for (const uint8_t *ch : {alpha, beta}) {
        ASSERT_EQ(quorvane_worker_create_channel(a->worker, ch, key, 1, nullptr, 0, nullptr), 0);
        ASSERT_EQ(quorvane_worker_channel_set_listing(a->worker, ch, ch == alpha ? "alpha" : "beta"), 0);
        for (Person *p : {&mo, &mel}) {
            // the join goes to a channel the directory lists
            quorvane_worker *w = p->a()->worker;
            ASSERT_TRUE(until([&] {
                std::vector<quorvane_channel_dir_entry> dir(QV_CS_CHANNEL_DIR);
                const size_t n = quorvane_worker_channel_dir_ready(w) ? quorvane_worker_channel_dir_copy(w, dir.data(), dir.size()) : 0;
                for (size_t i = 0; i < n; i++)
                    if (!std::memcmp(dir[i].channel_id, ch, 16)) return true;
                (void)quorvane_worker_channel_list(w);
                return false;
            }));
            ASSERT_EQ(quorvane_worker_channel_join(p->a()->worker, ch), 0);
            ASSERT_NO_FATAL_FAILURE(approve(ch, *p));
        }
    }
    ASSERT_EQ(quorvane_worker_set_group_name(a->worker, alpha, "alpha"), 0);
    ASSERT_EQ(quorvane_worker_set_group_name(a->worker, beta, "beta"), 0);
    // mel's muted state in CH as ada's worker has it: -1 while ada does not list mel there
    auto muted = [&](const uint8_t ch[16]) {
        for (size_t i = 0; i < quorvane_worker_conv_member_count(a->worker, ch); i++) {
            uint8_t user[16];
            if (quorvane_worker_conv_member_at(a->worker, ch, i, user, nullptr, nullptr, nullptr) == 0 &&
                !std::memcmp(user, mel.a()->self_id, 16))
                return quorvane_worker_conv_member_muted(a->worker, ch, i);
        }
        return -1;
    };
    ASSERT_TRUE(until([&] {
        char n1[69] = "", n2[69] = "";
        return muted(alpha) == 0 && muted(beta) == 0 && quorvane_worker_conv_self_role(o->worker, alpha) >= 0 &&
               quorvane_worker_conv_self_role(o->worker, beta) >= 0 && quorvane_worker_conv_display(a->worker, alpha, n1, sizeof n1) == 0 &&
               !std::strcmp(n1, "alpha") && quorvane_worker_conv_display(a->worker, beta, n2, sizeof n2) == 0 && !std::strcmp(n2, "beta");
    }));
    ASSERT_EQ(quorvane_worker_admin_set_role(a->worker, o->self_id, QV_ROLE_MODERATOR), 0);

    quorvane_app_open_admin(a);
    frame(ada);
    ASSERT_TRUE(press(ada, a->admin.users));
    // the moderator's row, and whether the server keeps its scope as everywhere
    auto everywhere = [&](uint8_t *second) {
        quorvane_admin_entry list[QV_ADMIN_ENTRIES];
        const size_t n = quorvane_worker_admin_ready(a->worker) ? quorvane_worker_admin_pending_copy(a->worker, list, QV_ADMIN_ENTRIES) : 0;
        for (size_t i = 0; i < n; i++)
            if (!std::memcmp(list[i].user_id, o->self_id, 16) && list[i].role == QV_ROLE_MODERATOR) {
                *second = list[i].second;
                return true;
            }
        return false;
    };
    uint8_t second = 9;
    ASSERT_TRUE(until([&] { return everywhere(&second) && marked(ada, "Scope…"); })) << all_marks(ada);

    // marked, then "Global" on again: nothing named, the scope is everywhere
    ASSERT_TRUE(click(ada, "Scope…"));
    frame(ada);
    EXPECT_EQ(a->admin.admin_scope_open, 1);
    // the click that opened the chooser acts on nothing in it (here it lies over "Global")
    EXPECT_TRUE(marked(ada, "✓ Global (everywhere)") && marked(ada, "- alpha") && marked(ada, "- beta")) << all_marks(ada);
    EXPECT_TRUE(click(ada, "- alpha")) << "while global is on, a conversation cannot be marked";
    frame(ada);
    EXPECT_TRUE(marked(ada, "- alpha")) << all_marks(ada);
    ASSERT_TRUE(click(ada, "✓ Global (everywhere)"));
    frame(ada);
    ASSERT_TRUE(click(ada, "- alpha"));
    frame(ada);
    ASSERT_TRUE(marked(ada, "+ alpha")) << all_marks(ada);
    ASSERT_TRUE(click(ada, "Global (everywhere)"));
    frame(ada);
    ASSERT_TRUE(click(ada, "Apply"));
    EXPECT_EQ(a->admin.admin_scope_open, 0);
    ASSERT_TRUE(until([&] { return everywhere(&second) && second == 1; })) << all_marks(ada);
    ASSERT_EQ(quorvane_worker_mod_action(o->worker, beta, mel.a()->self_id, 0), 0);
    ASSERT_TRUE(until([&] { return muted(beta) == 1; })) << "a moderator of every conversation mutes in beta";

    // alpha alone: beta's unmute is refused, alpha's holds
    ASSERT_TRUE(click(ada, "Scope…"));
    frame(ada);
    ASSERT_TRUE(click(ada, "✓ Global (everywhere)"));
    frame(ada);
    EXPECT_TRUE(marked(ada, "- alpha")) << "the chooser opens with no conversation marked";
    ASSERT_TRUE(click(ada, "- beta"));
    frame(ada);
    ASSERT_TRUE(click(ada, "+ beta"));
    frame(ada);
    ASSERT_TRUE(click(ada, "- alpha"));
    frame(ada);
    EXPECT_TRUE(marked(ada, "+ alpha") && marked(ada, "- beta")) << all_marks(ada);
    ASSERT_TRUE(click(ada, "Apply"));
    ASSERT_TRUE(until([&] { return everywhere(&second) && second == 0; })) << all_marks(ada);
    ASSERT_EQ(quorvane_worker_mod_action(o->worker, beta, mel.a()->self_id, 1), 0);
    ASSERT_EQ(quorvane_worker_mod_action(o->worker, alpha, mel.a()->self_id, 0), 0);
    // the server takes mo's requests in order: once alpha's mute is seen, beta's unmute was decided
    ASSERT_TRUE(until([&] { return muted(alpha) == 1; }));
    frame(ada);
    EXPECT_EQ(muted(beta), 1) << "beta lies outside mo's scope";
}

struct Admin : Community {
    void SetUp() override {
        server->args = {"--require-approval"};
        Community::SetUp();
    }
};

// Ada's administration screen: the accounts waiting (registered after
// approvals became required), one approved with its button, which lists
// the pending ones again; the users with their roles; mo made moderator
// with "Mod"; the scope chooser applied; retention set to 30 days and read
// back; Escape closes the chooser first, then leaves.
TEST_F(Admin, PendingApprovedRolesScopeAndRetention) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    for (const char *name : {"wanda", "walt"}) {
        qvrelay::Account acct(name, qvtest::rep(static_cast<uint8_t>(name[1]), 32));
        ASSERT_EQ(qvrelay::reg(*server, acct, acct.first, acct.auth), 3) << name << " does not wait";
    }
    quorvane_app *a = ada.a();
    quorvane_app_open_admin(a);
    ASSERT_TRUE(until([&] { return marked(ada, "wanda") && marked(ada, "walt"); }));
    EXPECT_EQ(marks_of(ada, "Approve"), 2);
    app_kit_use(a);
    float x, y, w, h;
    ASSERT_TRUE(ui_find_mark("walt", &x, &y, &w, &h));
    const float s = a->scale;
    frame(ada, static_cast<int>(x + w - 200 * s - 20 + 10), static_cast<int>(y + h / 2));  // "Approve"
    ASSERT_TRUE(until([&] { return quorvane_worker_admin_ready(a->worker) && marked(ada, "wanda") && !marked(ada, "walt"); }));

    // the users: walt approved, mo a member made moderator
    ASSERT_TRUE(press(ada, a->admin.users));
    EXPECT_EQ(a->admin.admin_users_tab, 1);
    ASSERT_TRUE(until([&] { return marked(ada, "walt") && marked(ada, "moira"); }));
    ASSERT_TRUE(ui_find_mark("moira", &x, &y, &w, &h));
    const float roles_x = x + w - 14 - 3 * 74 * s - 12;
    frame(ada, static_cast<int>(roles_x + 74 * s + 6 + 10), static_cast<int>(y + h / 2));  // "Mod"
    ASSERT_TRUE(until([&] { return marked(ada, "Scope…"); }));
    ASSERT_TRUE(click(ada, "Scope…"));
    EXPECT_EQ(a->admin.admin_scope_open, 1);
    EXPECT_EQ(a->admin.scope_global, 1);
    frame(ada);
    // global off, then the first conversation into the scope; global on again sends none of it
    ASSERT_TRUE(click(ada, "✓ Global (everywhere)"));
    EXPECT_EQ(a->admin.scope_global, 0);
    frame(ada);
    ASSERT_TRUE(click(ada, "Apply"));
    EXPECT_EQ(a->admin.admin_scope_open, 0);
    EXPECT_STRNE(a->status, "Not connected.");

    // retention: 30 days set, read back from the server
    ASSERT_TRUE(until([&] { return a->admin.ret_known == 1; }));
    EXPECT_EQ(a->admin.ret_days, 0u);
    ASSERT_TRUE(click(ada, "30d"));
    ASSERT_TRUE(until([&] { return a->admin.ret_known == 1 && a->admin.ret_days == 30; }));

    // Escape: the chooser first, then the screen
    ASSERT_TRUE(until([&] { return marked(ada, "Scope…"); })) << all_marks(ada);
    ASSERT_TRUE(click(ada, "Scope…"));
    on_escape(a);
    EXPECT_EQ(a->admin.admin_scope_open, 0);
    EXPECT_EQ(a->screen, QV_SCR_ADMIN);
    on_escape(a);
    EXPECT_EQ(a->screen, QV_SCR_ROSTER);
}

}  // namespace
