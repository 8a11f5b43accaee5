// The contact screen, the new group and the group information: what the
// group information offers each viewer as a table over the capability rule,
// then the three screens drawn into memory over real workers signed in to
// the project's own server on loopback: three people, a group made on the
// new-group screen, its members promoted, renamed and removed from the
// information screen and seen so by the others, and a direct chat's safety
// number compared on both sides and with the protocol's own computation.
#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "three_people_support.h"

#include "client_caps.h"
#include "client_msgstore.h"
#include "n_gui_kinds.h"
#include "quorvane_bundle.h"
#include "quorvane_safety.h"
#include "screen_groupinfo.h"
#include "screen_newchannel.h"
#include "screen_newgroup.h"
#include "screen_verify.h"
#include "ui_convrow.h"
#include "ui_edit_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* ---- who may do what ---- */

constexpr int8_t MEMBER = QV_ROLE_MEMBER, ADMIN = QV_ROLE_ADMIN, MOD = QV_ROLE_MODERATOR;

// Every viewer's screen-wide controls, written out as the design's table
// has them: add, photo and auto-roles for those who administer, rename, join
// requests and retention for those who moderate, leave for everyone.
TEST(GroupInfoRules, ControlsByTheViewersRoles) {
    constexpr uint32_t ALL = QV_GI_ADD | QV_GI_PHOTO | QV_GI_RENAME | QV_GI_JOINS | QV_GI_RETENTION | QV_GI_AUTOROLES |
                             QV_GI_DELETE_ALL | QV_GI_LEAVE;
    constexpr uint32_t MODERATES = QV_GI_RENAME | QV_GI_JOINS | QV_GI_RETENTION | QV_GI_DELETE_ALL | QV_GI_LEAVE;
    const struct {
        int8_t conv, server;
        uint32_t controls;
    } rows[] = {
        {MEMBER, MEMBER, QV_GI_LEAVE}, {MOD, MEMBER, MODERATES},   {ADMIN, MEMBER, ALL},
        {MEMBER, ADMIN, ALL},          {MOD, ADMIN, ALL},          {ADMIN, ADMIN, ALL},
        {MEMBER, MOD, QV_GI_LEAVE},    {MOD, MOD, MODERATES},      {ADMIN, MOD, ALL},
        {-1, MEMBER, QV_GI_LEAVE},     {7, MEMBER, QV_GI_LEAVE},  // no member, an unknown role byte
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.conv) + "/" + std::to_string(r.server));
        EXPECT_EQ(ui_groupinfo_controls(r.conv, r.server), r.controls);
    }
}

// Viewer role x target role x button: an admin has all four on everyone, a
// moderator three on members and moderators and none on an admin, a member
// none; a server admin is an admin everywhere, a server moderator nothing more.
TEST(GroupInfoRules, MemberButtonsByViewerAndTarget) {
    constexpr uint32_t FOUR = QV_GI_UNMUTE | QV_GI_MUTE | QV_GI_REMOVE | QV_GI_PROMOTE;
    constexpr uint32_t THREE = QV_GI_UNMUTE | QV_GI_MUTE | QV_GI_REMOVE;
    const struct {
        int8_t conv, server, target;
        uint32_t buttons;
    } rows[] = {
        {ADMIN, MEMBER, MEMBER, FOUR}, {ADMIN, MEMBER, MOD, FOUR}, {ADMIN, MEMBER, ADMIN, FOUR},
        {MOD, MEMBER, MEMBER, THREE},  {MOD, MEMBER, MOD, THREE},  {MOD, MEMBER, ADMIN, 0},
        {MEMBER, MEMBER, MEMBER, 0},   {MEMBER, MEMBER, MOD, 0},   {MEMBER, MEMBER, ADMIN, 0},
        {MEMBER, ADMIN, MEMBER, FOUR}, {MEMBER, ADMIN, MOD, FOUR}, {MEMBER, ADMIN, ADMIN, FOUR},
        {MOD, ADMIN, ADMIN, FOUR},     {MEMBER, MOD, MEMBER, 0},   {MOD, MOD, ADMIN, 0},
        {MOD, MOD, MEMBER, THREE},
    };
    const char *const names[] = {"Unmute", "Mute", "Remove", "promote"};
    for (const auto &r : rows) {
        for (int b = 0; b < 4; b++) {
            SCOPED_TRACE(std::to_string(r.conv) + "/" + std::to_string(r.server) + " on " + std::to_string(r.target) + ": " + names[b]);
            EXPECT_EQ((ui_groupinfo_member_buttons(r.conv, r.server, r.target) >> b) & 1, (r.buttons >> b) & 1);
        }
    }
    // the role button walks member, moderator, admin and back to member
    EXPECT_EQ(ui_groupinfo_promoted(MEMBER), MOD);
    EXPECT_EQ(ui_groupinfo_promoted(MOD), ADMIN);
    EXPECT_EQ(ui_groupinfo_promoted(ADMIN), MEMBER);
}

// A channel's block of group information by the viewer's instance and
// server roles: the instance's admins and the server's admins only.
TEST(GroupInfoRules, ChannelSettingsByTheViewersRoles) {
    const struct {
        int8_t inst, server;
        bool shown;
    } rows[] = {
        {MEMBER, MEMBER, false}, {MOD, MEMBER, false}, {ADMIN, MEMBER, true}, {MEMBER, ADMIN, true}, {MOD, ADMIN, true},
        {MEMBER, MOD, false},    {MOD, MOD, false},    {ADMIN, MOD, true},    {-1, MEMBER, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.inst) + "/" + std::to_string(r.server));
        EXPECT_EQ(ui_groupinfo_channel_settings(r.inst, r.server), r.shown);
    }
}

// The category button walks none, each category in the record's order, and
// none again; a record naming its categories by index values other than
// their places is walked by place, and an index it does not name is none.
TEST(GroupInfoRules, CategoryWalkAndLabels) {
    auto inst = std::make_unique<quorvane_instdir_entry>();
    char label[96];
    ui_groupinfo_category_label(inst.get(), 255, label, sizeof label);
    EXPECT_STREQ(label, "Category: (none)");
    EXPECT_EQ(ui_groupinfo_next_category(inst.get(), 255), 255) << "no categories: none stays none";
    EXPECT_EQ(ui_groupinfo_next_category(inst.get(), 0), 255);
    const struct {
        uint8_t index;
        const char *name;
    } cats[] = {{4, "food"}, {1, "games"}, {9, "música"}};
    for (const auto &c : cats) {
        inst->category_index[inst->category_count] = c.index;
        std::snprintf(inst->category_name[inst->category_count++], sizeof inst->category_name[0], "%s", c.name);
    }
    const struct {
        uint8_t from, to;
        const char *label;
    } walk[] = {{255, 4, "Category: (none)"}, {4, 1, "Category: food"}, {1, 9, "Category: games"},
                {9, 255, "Category: música"}, {0, 4, "Category: (none)"}, {16, 4, "Category: (none)"}};
    for (const auto &w : walk) {
        SCOPED_TRACE(std::to_string(w.from));
        EXPECT_EQ(ui_groupinfo_next_category(inst.get(), w.from), w.to);
        ui_groupinfo_category_label(inst.get(), w.from, label, sizeof label);
        EXPECT_STREQ(label, w.label);
    }
}

// The mode lines: while muted, notifications read "none while muted" whatever
// their own setting; the default is named beside.
TEST(GroupInfoRules, ModeLines) {
    const struct {
        int which, muted, effective, def_on;
        const char *line;
    } rows[] = {
        {0, 1, 1, 0, "Mute: on  (default: off)"},
        {0, 0, 0, 1, "Mute: off  (default: on)"},
        {1, 1, 1, 1, "Notifications: none while muted  (default: on)"},
        {1, 1, 0, 0, "Notifications: none while muted  (default: off)"},
        {1, 0, 1, 0, "Notifications: on  (default: off)"},
        {1, 0, 0, 1, "Notifications: off  (default: on)"},
    };
    for (const auto &r : rows) {
        char out[96];
        ui_conv_mode_line(r.which, r.muted, r.effective, r.def_on, out, sizeof out);
        EXPECT_STREQ(out, r.line);
    }
}

/* ---- three people on one server ---- */

using qvapp::Person;

// A username of 32 bytes: a longer name typed whole starts with it.
const std::string kLongFrank = "frank" + std::string(27, 'x');

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce trio{{"dana", "erin", kLongFrank}};
    return trio;
}

struct GroupScreens : qvapp::ThreePeople {
    Person &dana = trio[0], &erin = trio[1], &frank = trio[2];

    void SetUp() override {
        ThreePeople::SetUp();
        if (HasFatalFailure()) return;
        sign_in(registered(), {"dana", "erin", kLongFrank});
    }
    template <class F> bool until(F pred) { return qvapp::tick_all_until({dana.a(), erin.a(), frank.a()}, pred); }
    bool shows(quorvane_app *r, const std::string &label) {
        frame(r);
        int x, y;
        return qvapp::mark_centre(r, label.c_str(), &x, &y);
    }
    // A click on what R's frame drew as LABEL; false when it drew none.
    bool click(quorvane_app *r, const std::string &label) {
        frame(r);
        int x, y;
        if (!qvapp::mark_centre(r, label.c_str(), &x, &y)) return false;
        frame(r, x, y);
        return true;
    }
    // The group named NAME in R's store, or false.
    bool group_named(quorvane_app *r, const char *name, uint8_t out[16]) {
        for (size_t i = 0; i < quorvane_worker_conv_count(r->worker); i++) {
            char got[65] = "";
            if (quorvane_worker_conv_at(r->worker, i, out) == 0 && quorvane_worker_conv_group_name(r->worker, out, got, sizeof got) == 1 &&
                !std::strcmp(got, name))
                return true;
        }
        return false;
    }
    void type_member(const std::string &name) {
        quorvane_app *d = dana.a();
        n_gui_textarea_set_text(d->gui, d->newgroup.member_area, name.c_str());
        n_gui_set_focus(d->gui, d->newgroup.member_area);
        ui_newgroup_submit(d);  // Enter
    }
    // Dana's group "Team" with erin and frank, made on the new-group screen
    // from the "+" menu; its id.
    void make_team(uint8_t group[16]) {
        quorvane_app *d = dana.a();
        frame(d);
        const float *p = d->roster.roster_plus, m = d->scale;
        frame(d, static_cast<int>(p[0] + p[2] / 2), static_cast<int>(p[1] + p[3] / 2));
        frame(d, static_cast<int>(p[0] + p[2] - 120 * m), static_cast<int>(p[1] + p[3] + 4 * m + 20 * m));
        ASSERT_EQ(d->screen, QV_SCR_NEWGROUP);
        frame(d);
        n_gui_textarea_set_text(d->gui, d->newgroup.name_area, "Team");
        for (const std::string &who : {std::string("ERIN"), kLongFrank}) {
            type_member(who);
            ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
        }
        ASSERT_EQ(d->newgroup.ng_count, 2) << d->status;
        ASSERT_TRUE(click(d, "Create group"));
        ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
        EXPECT_STREQ(d->conv_title, "Team");
        std::memcpy(group, d->conv_id, 16);
        ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(d->worker, group) == 3; }));
    }
    // R's chat of GROUP open, as a click on its row would open it.
    void open(quorvane_app *r, const uint8_t group[16]) {
        quorvane_app_open_conv(r, group, "Team");
        frame(r);
    }
};

std::string hex_name(const uint8_t id[16]) {
    char t[32];
    std::snprintf(t, sizeof t, "Member %02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return t;
}

// Every refusal is made before any look-up is asked for: a name longer than
// a username (here frank's 32 bytes and one more) is never cut into his,
// nor is a name the username rule refuses; an unknown name is said so.
// Then "Team" is made of two members found by name, whom both see; a member
// is removed and the removal undone from the list; Escape and Back leave.
TEST_F(GroupScreens, NewGroupRefusesBeforeAnyLookUpAndBuildsTeam) {
    quorvane_app *d = dana.a();
    quorvane_app_open_newgroup(d);
    frame(d);
    ASSERT_GE(d->newgroup.member_area, 0);
    const struct {
        const char *why;
        std::string name, status;
    } refusals[] = {
        {"a real name with one byte more", kLongFrank + "y", QV_NAME_BAD},
        {"far longer", std::string(200, 'f'), QV_NAME_BAD},
        {"not a username", "er!n", QV_NAME_BAD},
        {"a look-alike letter", "er\xd1\x96n", QV_NAME_BAD},
        {"two pasted", "erin\nfrank", QV_NAME_BREAK},
        {"our own, in capitals", "DANA", "You are already in the group."},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.why);
        type_member(r.name);
        EXPECT_EQ(d->status, r.status);
        EXPECT_EQ(d->newgroup.ng_lookup, 0);
        EXPECT_STREQ(d->newgroup.ng_pending, "");
        EXPECT_EQ(std::string(n_gui_textarea_get_text(d->gui, d->newgroup.member_area)), r.name);  // left as typed
    }
    type_member("nobody");
    ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    EXPECT_STREQ(d->status, "No such user: nobody");
    EXPECT_EQ(d->newgroup.ng_count, 0);
    EXPECT_FALSE(click(d, "Create group") && d->screen != QV_SCR_NEWGROUP);  // nothing with no member
    EXPECT_EQ(d->screen, QV_SCR_NEWGROUP);

    // removing the first of two keeps the other
    for (const std::string &who : {std::string("erin"), kLongFrank}) {
        type_member(who);
        ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    }
    ASSERT_EQ(d->newgroup.ng_count, 2) << d->status;
    ASSERT_TRUE(click(d, "Remove erin"));
    ASSERT_EQ(d->newgroup.ng_count, 1);
    EXPECT_EQ(std::string(d->newgroup.ng_names[0]), kLongFrank);
    EXPECT_EQ(std::memcmp(d->newgroup.ng_members[0].user_id, frank.a()->self_id, 16), 0);
    EXPECT_TRUE(shows(d, "Remove " + kLongFrank));
    EXPECT_FALSE(shows(d, "Remove erin"));

    // Escape and Back both leave for the list; the screen comes back empty
    on_escape(d);
    EXPECT_EQ(d->screen, QV_SCR_ROSTER);
    quorvane_app_open_newgroup(d);
    EXPECT_EQ(d->newgroup.ng_count, 0);
    ASSERT_TRUE(click(d, "Back"));
    EXPECT_EQ(d->screen, QV_SCR_ROSTER);

    uint8_t group[16], seen[16];
    ASSERT_NO_FATAL_FAILURE(make_team(group));
    for (Person *p : {&erin, &frank}) {
        ASSERT_TRUE(until([&] { return group_named(p->a(), "Team", seen); }));
        EXPECT_EQ(std::memcmp(seen, group, 16), 0);
        EXPECT_EQ(quorvane_worker_conv_member_count(p->a()->worker, group), 3u);
    }
}

// The group information over three clients: the creator promotes erin to
// moderator and erin's client then offers her only what a moderator may do,
// nothing on the admin's row; her rename reaches the others; retention is
// shown as the server answers it; a removal asks which of the member's
// messages go, and the others see him gone. A group of three shows its
// group safety number and no session reset.
TEST_F(GroupScreens, GroupInformationFollowsEachViewersRole) {
    uint8_t group[16];
    ASSERT_NO_FATAL_FAILURE(make_team(group));
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    ASSERT_TRUE(until([&] { uint8_t g[16]; return group_named(e, "Team", g) && group_named(f, "Team", g); }));

    // reached from the chat's header by a click
    ASSERT_TRUE(click(d, "Manage"));
    ASSERT_EQ(d->screen, QV_SCR_GROUPINFO);
    frame(d);
    EXPECT_EQ(quorvane_worker_conv_self_role(d->worker, group), QV_ROLE_ADMIN);
    const std::string erin_row = hex_name(e->self_id), frank_row = hex_name(f->self_id);
    for (const char *b : {"Unmute", "Mute", "Remove", "Make mod"}) {
        std::string erin_label = std::string(b) + " " + erin_row, named = std::string(b) + " erin";
        EXPECT_TRUE(shows(d, erin_label) || shows(d, named)) << b;
    }
    const std::string make_mod = shows(d, "Make mod erin") ? "Make mod erin" : "Make mod " + erin_row;
    ASSERT_TRUE(click(d, make_mod));
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_self_role(e->worker, group) == QV_ROLE_MODERATOR; }));

    // erin, a moderator: rename, retention, no add, no auto-roles, nothing on dana's row
    open(e, group);
    ASSERT_TRUE(click(e, "Members") || click(e, "Manage"));
    ASSERT_EQ(e->screen, QV_SCR_GROUPINFO);
    frame(e);
    EXPECT_TRUE(shows(e, "Rename"));
    EXPECT_TRUE(shows(e, "30d"));
    EXPECT_FALSE(shows(e, "Add"));
    EXPECT_FALSE(shows(e, "Moderators"));
    const std::string dana_row = hex_name(d->self_id);
    for (const char *b : {"Unmute", "Mute", "Remove", "Make mod", "Make admin", "Make member"}) {
        EXPECT_FALSE(shows(e, std::string(b) + " " + dana_row) || shows(e, std::string(b) + " dana")) << b;
    }
    EXPECT_TRUE(shows(e, "Remove " + frank_row) || shows(e, "Remove " + kLongFrank));
    EXPECT_FALSE(shows(e, "Make mod " + frank_row) || shows(e, "Make mod " + kLongFrank));
    n_gui_textarea_set_text(e->gui, e->groupinfo.rename_area, "Team two");
    ASSERT_TRUE(click(e, "Rename"));
    EXPECT_STREQ(e->status, "Renamed — it updates on the next sync.");
    uint8_t seen[16];
    ASSERT_TRUE(until([&] { return group_named(d, "Team two", seen) && group_named(f, "Team two", seen); }));

    // retention: the button is the chosen one only once the server's answer was read
    ASSERT_TRUE(click(d, "30d"));
    ASSERT_TRUE(until([&] {
        frame(d);
        return d->groupinfo.ret.known && d->groupinfo.ret.days == 30;
    }));

    // the group's safety number, from the information screen
    ASSERT_TRUE(click(d, "Safety number…"));
    ASSERT_EQ(d->screen, QV_SCR_VERIFY);
    frame(d);
    EXPECT_EQ(d->verify.vf_group, 1);
    ASSERT_EQ(d->verify.vf_has_number, 1);
    EXPECT_FALSE(shows(d, "Reset secure session"));
    std::vector<std::array<uint8_t, 32>> keys(3);
    quorvane_safety_member members[3];
    for (size_t i = 0; i < 3; i++)
        ASSERT_EQ(quorvane_worker_conv_member_at(d->worker, group, i, members[i].user_id, keys[i].data(), nullptr, nullptr), 0);
    for (size_t i = 0; i < 3; i++) members[i].identity_pub = keys[i].data();
    char expect[QV_SAFETY_TEXT_LEN];
    ASSERT_EQ(quorvane_group_safety_number(members, 3, expect), 0);
    EXPECT_STREQ(d->verify.vf_number, expect);
    ASSERT_TRUE(click(d, "< Back"));
    EXPECT_EQ(d->screen, QV_SCR_CHAT);

    // removing frank: the five choices, Escape withdraws only the question
    ASSERT_TRUE(click(d, "Manage"));
    const std::string remove_frank = shows(d, "Remove " + kLongFrank) ? "Remove " + kLongFrank : "Remove " + frank_row;
    ASSERT_TRUE(click(d, remove_frank));
    for (const char *choice : {"Keep their messages", "Delete their last day", "Delete their last week", "Delete their last month",
                               "Delete all their messages", "Cancel"})
        EXPECT_TRUE(shows(d, choice)) << choice;
    on_escape(d);
    EXPECT_EQ(d->screen, QV_SCR_GROUPINFO);
    EXPECT_EQ(d->groupinfo.kick_open, 0);
    ASSERT_TRUE(click(d, remove_frank));
    ASSERT_TRUE(click(d, "Delete their last week"));
    EXPECT_EQ(d->groupinfo.kick_open, 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(e->worker, group) == 2; })) << d->status;
    on_escape(d);
    EXPECT_EQ(d->screen, QV_SCR_CHAT);

    // frank added back, and the screen left for another conversation before
    // the look-up is answered: he joins the group he was typed into, not the
    // conversation shown when the answer came
    on_escape(d);
    frame(d);
    n_gui_textarea_set_text(d->gui, d->roster.area, "erin");
    ui_roster_gui_submit(d);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    uint8_t direct[16];
    std::memcpy(direct, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(d->worker, direct) == 2; }));
    open(d, group);
    ASSERT_TRUE(click(d, "Manage"));
    n_gui_textarea_set_text(d->gui, d->groupinfo.add_area, kLongFrank.c_str());
    ASSERT_TRUE(click(d, "Add"));
    ASSERT_EQ(d->groupinfo.gi_lookup, 1) << d->status;
    quorvane_app_open_conv(d, direct, "erin");
    quorvane_app_open_groupinfo(d);
    ASSERT_TRUE(until([&] { return !d->groupinfo.gi_lookup; }));
    EXPECT_STREQ(d->status, "Member added.");
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(e->worker, group) == 3; }));
    EXPECT_EQ(quorvane_worker_conv_member_count(d->worker, direct), 2u);
}

// A channel made with no name, erin added from its information: hers is a
// channel's chat too ("Members", nothing of a direct chat), though it has
// two members and no name. Adding her again changes nothing, and is said so:
// it once said "Member added." for a member already in.
TEST_F(GroupScreens, AChannelWithoutANameReadsAsAChannelToItsMember) {
    quorvane_app *d = dana.a(), *e = erin.a();
    quorvane_app_open_newchannel(d);
    frame(d);
    ui_newchannel_gui_submit(d);  // "Create channel", the name left empty
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    uint8_t channel[16];
    std::memcpy(channel, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_kind(d->worker, channel) == 2; }));
    ASSERT_TRUE(click(d, "Manage"));
    ASSERT_EQ(d->screen, QV_SCR_GROUPINFO);
    frame(d);
    n_gui_textarea_set_text(d->gui, d->groupinfo.add_area, "erin");
    ASSERT_TRUE(click(d, "Add"));
    ASSERT_TRUE(until([&] { return !d->groupinfo.gi_lookup; }));
    EXPECT_STREQ(d->status, "Member added.");
    ASSERT_TRUE(until([&] {
        return quorvane_worker_conv_kind(e->worker, channel) == 2 && quorvane_worker_conv_member_count(e->worker, channel) == 2;
    }));
    quorvane_app_open_conv(e, channel, "");
    EXPECT_TRUE(shows(e, "Members"));
    EXPECT_FALSE(shows(e, "Safety number"));
    EXPECT_FALSE(shows(e, "unverified"));

    // erin again, typed as she may be: nothing to add
    n_gui_textarea_set_text(d->gui, d->groupinfo.add_area, "Erin");
    ASSERT_TRUE(click(d, "Add"));
    ASSERT_TRUE(until([&] { return !d->groupinfo.gi_lookup; }));
    EXPECT_STREQ(d->status, "erin is already a member.");
    EXPECT_EQ(quorvane_worker_conv_member_count(d->worker, channel), 2u);
}

// A channel without a name: frank writes, then is removed, and erin's chat
// of it, now two members, says whose the message was as a channel does (his
// id, his name being no longer a member's). The header reads a channel by its
// kind, but the rows read it by the name and the member count, as a direct
// chat, and gave a former member's message the conversation's title as its
// author ("Conversation 1a2b", as the list titles it).
TEST_F(GroupScreens, AFormerMembersMessageInAChannelWithoutANameIsNotTheConversations) {
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    quorvane_app_open_newchannel(d);
    frame(d);
    ui_newchannel_gui_submit(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    uint8_t channel[16];
    std::memcpy(channel, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_kind(d->worker, channel) == 2; }));
    ASSERT_TRUE(click(d, "Manage"));
    frame(d);
    for (const std::string &who : {std::string("erin"), kLongFrank}) {
        n_gui_textarea_set_text(d->gui, d->groupinfo.add_area, who.c_str());
        ASSERT_TRUE(click(d, "Add"));
        ASSERT_TRUE(until([&] { return !d->groupinfo.gi_lookup; }));
        ASSERT_STREQ(d->status, "Member added.");
    }
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(f->worker, channel) == 3; }));
    ASSERT_EQ(quorvane_worker_send_text(f->worker, channel, "from frank"), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(e->worker, channel) >= 1; }));
    ASSERT_EQ(quorvane_app_kick(d, channel, f->self_id, 0), 0);
    ASSERT_TRUE(until([&] {
        return quorvane_worker_conv_member_count(e->worker, channel) == 2 && quorvane_worker_conv_kind(e->worker, channel) == 2;
    }));
    char title[32];
    ui_convrow_title_fallback(channel, title, sizeof title);
    quorvane_app_open_conv(e, channel, title);
    ASSERT_TRUE(shows(e, "Members")) << "the header reads a channel";
    char frank_id[24];
    std::snprintf(frank_id, sizeof frank_id, "author: %02x%02x%02x%02x", f->self_id[0], f->self_id[1], f->self_id[2], f->self_id[3]);
    EXPECT_TRUE(shows(e, frank_id)) << "frank's message is said to be the conversation's (" << title << ")";
}

double g_held = 0;
double held_now() { return g_held; }

// "Add" and "Rename" in a channel's information empty their field once the
// look-up or the new name is on its way. The second click of a double click
// on either finds its field empty: it once put a red "Enter a username to
// add." or "Enter a new name." over what the first click did. It is no tap
// of its own now; a click after the double-click interval is one, and an
// empty field is refused as before.
TEST_F(GroupScreens, TheSecondClickOfADoubleClickOnAddOrRenameRefusesNothing) {
    quorvane_app *d = dana.a();
    quorvane_app_open_newchannel(d);
    frame(d);
    n_gui_textarea_set_text(d->gui, d->newchannel.area, "Notes");
    ui_newchannel_gui_submit(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_kind(d->worker, d->conv_id) == 2; }));
    ASSERT_TRUE(click(d, "Manage"));
    ASSERT_EQ(d->screen, QV_SCR_GROUPINFO);
    frame(d);
    // both clicks of each pair at one moment of the toolkit's clock, however
    // slowly what the first asked for is answered
    g_held = al_get_time();
    n_gui_set_time_source(held_now);
    struct Restore {
        ~Restore() { n_gui_set_time_source(nullptr); }
    } restore;
    const struct {
        const char *button, *after_first, *refusal;
        int area;
    } buttons[] = {
        {"Add", "Member added.", "Enter a username to add.", d->groupinfo.add_area},
        {"Rename", "Renamed — it updates on the next sync.", "Enter a new name.", d->groupinfo.rename_area},
    };
    for (const auto &b : buttons) {
        SCOPED_TRACE(b.button);
        n_gui_textarea_set_text(d->gui, b.area, b.area == d->groupinfo.add_area ? "erin" : "Notes two");
        ASSERT_TRUE(click(d, b.button));
        ASSERT_TRUE(until([&] { return !d->groupinfo.gi_lookup; }));
        EXPECT_STREQ(d->status, b.after_first);
        ASSERT_TRUE(click(d, b.button));
        EXPECT_STREQ(d->status, b.after_first) << "the second click of a double click was refused";
        g_held += 1;
        ASSERT_TRUE(click(d, b.button));
        EXPECT_STREQ(d->status, b.refusal);
    }
}

// A direct chat: both sides show one safety number, the protocol's for the
// two identity keys; verified is shown in the chat's header and kept over a
// restart; the modes and blocking change what the worker reports and a
// blocked peer's messages are dropped; a reset the worker refuses shows no
// "Done".
TEST_F(GroupScreens, VerifyingADirectChat) {
    quorvane_app *d = dana.a(), *e = erin.a();
    frame(d);
    n_gui_textarea_set_text(d->gui, d->roster.area, "erin");
    ui_roster_gui_submit(d);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    uint8_t conv[16];
    std::memcpy(conv, d->conv_id, 16);
    ASSERT_EQ(quorvane_worker_send_text(d->worker, conv, "hello"), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(e->worker, conv) >= 1; }));
    open(e, conv);

    for (quorvane_app *r : {d, e}) {
        ASSERT_TRUE(click(r, "Safety number") || click(r, "Safety"));
        ASSERT_EQ(r->screen, QV_SCR_VERIFY);
        ASSERT_TRUE(until([&] { frame(r); return r->verify.vf_has_number == 1; }));
        EXPECT_EQ(r->verify.vf_group, 0);
        EXPECT_TRUE(shows(r, "Reset secure session"));
    }
    EXPECT_STREQ(d->verify.vf_number, e->verify.vf_number);
    uint8_t ids[2][16], keys[2][32];
    for (size_t i = 0; i < 2; i++) ASSERT_EQ(quorvane_worker_conv_member_at(d->worker, conv, i, ids[i], keys[i], nullptr, nullptr), 0);
    char expect[QV_SAFETY_TEXT_LEN];
    ASSERT_EQ(quorvane_safety_number(keys[0], ids[0], keys[1], ids[1], expect), 0);
    EXPECT_STREQ(d->verify.vf_number, expect);

    ASSERT_TRUE(click(d, "Mark verified"));
    EXPECT_EQ(quorvane_worker_get_verified(d->worker, conv), 1);
    EXPECT_TRUE(shows(d, "Mark unverified"));
    EXPECT_FALSE(shows(e, "Mark unverified"));  // only on the side that checked
    // the chat's header shows the mark in the success colour on that side only
    auto header_marked = [&](quorvane_app *r) {
        on_escape(r);
        frame(r);
        const float m = r->scale, L = static_cast<float>(al_get_font_line_height(r->font));
        return uiedit::count_rgb(target.get(), uiedit::slot_rgb(UI_COL_SUCCESS), 0, static_cast<int>(56 * m), r->disp_w,
                                 static_cast<int>(56 * m + L)) > 20;
    };
    EXPECT_TRUE(header_marked(d));
    EXPECT_FALSE(header_marked(e));
    ASSERT_TRUE(click(d, "Safety number") || click(d, "Safety"));

    // the modes: each click is what the worker then reports
    const struct {
        const char *button;
        int which, setting, effective;
    } modes[] = {{"Mute On", 0, 1, 1}, {"Mute Off", 0, 2, 0}, {"Notifications Off", 1, 2, 0}, {"Notifications On", 1, 1, 1},
                 {"Mute Default", 0, 0, -1}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.button);
        ASSERT_TRUE(click(d, m.button));
        EXPECT_EQ(quorvane_worker_conv_mode(d->worker, conv, m.which), m.setting);
        if (m.effective >= 0) {
            EXPECT_EQ(quorvane_worker_conv_effective(d->worker, conv, m.which), m.effective);
        }
    }

    // blocked, erin's message is dropped. The server hands dana's device
    // its envelopes in the order it stored them: once frank's later message
    // is there, erin's was taken and dropped.
    auto has = [&](quorvane_app *r, const uint8_t *c, const char *text) {
        for (size_t i = 0; i < quorvane_worker_msg_count(r->worker, c); i++) {
            quorvane_ms_msgrec m{};
            if (quorvane_worker_msg_at(r->worker, c, i, &m) == 0 && m.text_len == std::strlen(text) && !std::memcmp(m.text, text, m.text_len))
                return true;
        }
        return false;
    };
    quorvane_app *f = frank.a();
    frame(f);
    n_gui_textarea_set_text(f->gui, f->roster.area, "dana");
    ui_roster_gui_submit(f);
    ASSERT_TRUE(until([&] { return f->screen == QV_SCR_CHAT; })) << f->status;
    const size_t before = quorvane_worker_msg_count(d->worker, conv);
    ASSERT_TRUE(click(d, "Block"));
    EXPECT_EQ(quorvane_worker_get_blocked(d->worker, conv), 1);
    EXPECT_TRUE(shows(d, "Unblock"));
    ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, "while blocked"), 0);
    ASSERT_TRUE(until([&] {
        uint8_t c[16];
        uint64_t counter;
        int ok = 0;
        return quorvane_worker_poll_send_result(e->worker, c, &counter, &ok) == 1 && ok && !std::memcmp(c, conv, 16);
    }));
    ASSERT_EQ(quorvane_worker_send_text(f->worker, f->conv_id, "marker"), 0);
    ASSERT_TRUE(until([&] { return has(d, f->conv_id, "marker"); }));
    EXPECT_FALSE(has(d, conv, "while blocked"));
    EXPECT_EQ(quorvane_worker_msg_count(d->worker, conv), before);
    ASSERT_TRUE(click(d, "Unblock"));
    ASSERT_EQ(quorvane_worker_get_blocked(d->worker, conv), 0);
    ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, "after"), 0);
    ASSERT_TRUE(until([&] { return has(d, conv, "after"); }));

    // Escape and Back return to the chat, whose header shows the mark
    on_escape(d);
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    ASSERT_TRUE(click(d, "Safety number") || click(d, "Safety"));
    ASSERT_TRUE(click(d, "< Back"));
    EXPECT_EQ(d->screen, QV_SCR_CHAT);

    // verified is kept over a restart
    app_shutdown(d);
    dana.app = std::make_unique<quorvane_app>();
    d = dana.a();
    qvapp::make_headless(d, dana.dir.file("data"));
    qvapp::fill_login(d, server->port, "dana");
    login_submit(d);
    ASSERT_TRUE(until([&] { return d->signed_in && d->screen == QV_SCR_ROSTER; })) << d->status;
    EXPECT_EQ(quorvane_worker_get_verified(d->worker, conv), 1);
    quorvane_app_open_conv(d, conv, "erin");
    ASSERT_TRUE(click(d, "Safety number") || click(d, "Safety")) << d->screen;
    ASSERT_TRUE(until([&] { frame(d); return d->verify.vf_has_number == 1; }));
    EXPECT_TRUE(shows(d, "Mark unverified"));
    EXPECT_TRUE(header_marked(d));
    ASSERT_TRUE(click(d, "Safety number") || click(d, "Safety"));

    // a reset the worker takes shows "Done"; one it refuses (its queue full
    // while the server is gone) does not
    ASSERT_TRUE(click(d, "Reset secure session"));
    EXPECT_GT(d->verify.vf_reset_at, 0.0);
    d->verify.vf_reset_at = 0;
    ASSERT_GE(server->stop(), 0);
    ASSERT_TRUE(until([&] {
        quorvane_worker_status st{};
        quorvane_worker_get(d->worker, &st);
        return st.code != QV_WS_CONNECTED;
    }));
    int queued = 0;
    while (queued < 1000 && quorvane_worker_sync(d->worker) == 0) queued++;
    ASSERT_LT(queued, 1000) << "the queue never filled";
    ASSERT_TRUE(click(d, "Reset secure session"));
    EXPECT_EQ(d->verify.vf_reset_at, 0.0);
}

// A direct chat whose peer's identity key this device never had: no safety
// number, the text that says so, and still the modes and blocking.
struct SeedArgs {
    uint8_t own[16], conv[16], peer[16];
    int ok;
};

void seed_keyless_chat(quorvane_msgstore *ms, void *user) {
    auto *a = static_cast<SeedArgs *>(user);
    const uint8_t key[32] = {7};
    uint8_t users[2][16], keys[2][32] = {{1}, {2}};
    const uint8_t roles[2] = {0, 0};
    std::memcpy(users[0], a->own, 16);
    std::memcpy(users[1], a->peer, 16);
    a->ok = quorvane_msgstore_put_conv(ms, a->conv, key) >= 0 && quorvane_msgstore_set_members(ms, a->conv, users, keys, keys, roles, 2) >= 0;
}

TEST_F(GroupScreens, ADirectChatWithoutThePeersKeyStillOffersModesAndBlocking) {
    quorvane_app *d = dana.a();
    // A chat the server never had is named back as removed by the next sync,
    // which may come at any moment: the server is gone before it is planted,
    // so what is checked below is the device's own copy, however slow the machine.
    ASSERT_GE(server->stop(), 0);
    ASSERT_TRUE(until([&] {
        quorvane_worker_status st{};
        quorvane_worker_get(d->worker, &st);
        return st.code != QV_WS_CONNECTED;
    }));
    SeedArgs args{};
    std::memcpy(args.own, d->self_id, 16);
    std::memset(args.conv, 0x5c, 16);
    std::memset(args.peer, 0x6d, 16);
    quorvane_worker_test_with_store(d->worker, seed_keyless_chat, &args);
    ASSERT_TRUE(args.ok);
    quorvane_app_open_conv(d, args.conv, "someone");
    ASSERT_TRUE(click(d, "Safety number") || click(d, "Safety"));
    ASSERT_EQ(d->screen, QV_SCR_VERIFY);
    frame(d);
    EXPECT_EQ(d->verify.vf_has_number, 0);
    EXPECT_FALSE(shows(d, "Mark verified"));
    for (const char *b : {"Mute Default", "Mute On", "Mute Off", "Notifications Default", "Notifications On", "Notifications Off", "Block",
                          "Reset secure session"})
        EXPECT_TRUE(shows(d, b)) << b;
    ASSERT_TRUE(click(d, "Block"));
    EXPECT_EQ(quorvane_worker_get_blocked(d->worker, args.conv), 1);
    // muted, the notification line says so whatever its own setting
    ASSERT_TRUE(click(d, "Notifications On"));
    ASSERT_TRUE(click(d, "Mute On"));
    EXPECT_EQ(quorvane_worker_conv_effective(d->worker, args.conv, 0), 1);
    EXPECT_EQ(quorvane_worker_conv_mode(d->worker, args.conv, 1), 1);
}

}  // namespace
