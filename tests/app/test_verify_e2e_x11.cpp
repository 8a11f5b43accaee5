// Three people check each other on the contact screen of the desktop
// program: the project's server and three `quorvane` processes on this
// suite's own X server (with openbox), all started here and stopped by pid,
// driven by X input and read from the labels each frame drew
// (QV_MARKS_FILE). What no screen here is about is made through the workers
// before the programs start: ana's chat with ben, the group of three, and
// a chat on cora's device whose peer's key it never learned. The worker's
// answers behind each control, and a reset it refuses (its queue full, which
// no window action reaches in steps a test can see), are the headless
// suite's (test_screen_groups.cpp); here is what a person sees in the
// windows, over a restart of the program too.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "signed_in_x11_support.h"

#include "client_msgstore.h"
#include "quorvane_safety.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

using qvsigned::Box;
using qvsigned::drew_prefix;
using qvsigned::Person;

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"ana", "ben", "cora"}};
    return once;
}

// The safety number a frame drew, from the marks of its two halves; "" when
// it drew none.
std::string digits(const std::vector<Box> &bs) {
    std::string half[2];
    for (const Box &b : bs)
        for (int i = 0; i < 2; i++)
            if (b.label.rfind("digits " + std::to_string(i + 1) + ": ", 0) == 0) half[i] = b.label.substr(10);
    return half[0].empty() || half[1].empty() ? "" : half[0] + " " + half[1];
}

struct Plant {
    uint8_t conv[16], users[2][16];
    bool ok;
};

void plant_keyless_chat(quorvane_msgstore *ms, void *user) {
    auto *p = static_cast<Plant *>(user);
    const uint8_t key[32] = {7}, roles[2] = {0, 0};
    uint8_t keys[2][32] = {{1}, {2}};
    p->ok = quorvane_msgstore_put_conv(ms, p->conv, key) >= 0 && quorvane_msgstore_set_members(ms, p->conv, p->users, keys, keys, roles, 2) >= 0 &&
            quorvane_msgstore_set_label(ms, p->conv, "ana") >= 0;
}

// The three windows side by side, none over another. With ben's window over
// part of ana's, a click of ana's there, right after ben's window had been
// activated, never reached her program: it saw the pointer leave at the
// click's spot, no press, and the focus it had just been given go again.
struct Verify3 : qvsigned::SignedIn {
    Person ana{"ana"}, ben{"ben"}, cora{"cora"};
    void start(Person &p, int slot) { start_side(p, slot); }
    uint8_t keys[3][32] = {};  // each one's identity key, as the group's members list holds it

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {ana.data(), ben.data(), cora.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
    // Signed in here once: ana's chat with ben, in which she wrote, and the
    // group "Trio" of the three; everyone's id and identity key.
    void prepare() {
        signed_in_here({&ana, &ben, &cora}, [&](const std::vector<quorvane_app *> &r) { prepare_with(qvsigned::Trio{r}); });
    }
    void prepare_with(qvsigned::Trio t) {
        Person *ps[3] = {&ana, &ben, &cora};
        ASSERT_NO_FATAL_FAILURE(t.make(ps, "hello"));
        for (size_t i = 0; i < 3; i++) {
            uint8_t user[16], key[32];
            ASSERT_EQ(quorvane_worker_conv_member_at(t.a(0)->worker, t.group, i, user, key, nullptr, nullptr), 0);
            for (int k = 0; k < 3; k++)
                if (!std::memcmp(user, ps[k]->id, 16)) std::memcpy(keys[k], key, 32);
        }
        // cora's device holds a chat with ana whose key it never learned:
        // under the id of a conversation the server keeps without her (ana
        // and ben's), which no sync of hers removes; each tells her she is
        // not in it, and her list of it then names ana alone
        Plant plant{};
        std::memcpy(plant.conv, t.chat, 16);
        std::memcpy(plant.users[0], cora.id, 16);
        std::memcpy(plant.users[1], ana.id, 16);
        quorvane_worker_test_with_store(t.a(2)->worker, plant_keyless_chat, &plant);
        ASSERT_TRUE(plant.ok);
    }
    // The safety number P's window shows, once it shows one.
    std::string number(const Person &p) {
        std::string n;
        EXPECT_TRUE(shows(p, "a safety number", [&](const std::vector<Box> &bs) { return !(n = digits(bs)).empty(); }));
        return n;
    }
    // P's window on the contact screen of its chat with TITLE, from the list.
    ::testing::AssertionResult contact(const Person &p, const std::string &title) {
        if (auto r = click_mark(p, title); !r) return r;
        return click_mark(p, "Safety number");
    }
};

TEST_F(Verify3, SafetyNumbersVerifiedModesAndBlockingThroughTheWindows) {
    ASSERT_NO_FATAL_FAILURE(start(ana, 0));
    ASSERT_NO_FATAL_FAILURE(start(ben, 1));
    ASSERT_NO_FATAL_FAILURE(start(cora, 2));

    // ana and ben each on the other's contact screen: one number, the
    // protocol's for their two identity keys
    ASSERT_TRUE(contact(ana, "ben"));
    ASSERT_TRUE(contact(ben, "ana"));
    char expect[QV_SAFETY_TEXT_LEN];
    ASSERT_EQ(quorvane_safety_number(keys[0], ana.id, keys[1], ben.id, expect), 0);
    EXPECT_EQ(number(ana), expect);
    EXPECT_EQ(number(ben), expect);
    for (const Person *p : {&ana, &ben}) EXPECT_TRUE(drawn_now(*p, "Reset secure session")) << p->name;

    // ana marks ben verified: her chat's header says so, ben's does not
    ASSERT_TRUE(click_mark(ana, "Mark verified"));
    Box b;
    ASSERT_TRUE(box(ana, "Mark unverified", &b));
    ASSERT_TRUE(click_mark(ana, "< Back"));
    ASSERT_TRUE(box(ana, "✓ verified", &b));
    ASSERT_TRUE(click_mark(ben, "< Back"));
    ASSERT_TRUE(box(ben, "unverified", &b));

    // each mode's button, and the lines the worker's settings give then
    ASSERT_TRUE(click_mark(ana, "Safety number"));
    const struct {
        const char *button, *mute, *notify;
    } modes[] = {
        {"Mute On", "Mute: on  (default: off)", "Notifications: none while muted  (default: on)"},
        {"Notifications Off", "Mute: on  (default: off)", "Notifications: none while muted  (default: on)"},
        {"Mute Off", "Mute: off  (default: off)", "Notifications: off  (default: on)"},
        {"Mute Default", "Mute: off  (default: off)", "Notifications: off  (default: on)"},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.button);
        ASSERT_TRUE(click_mark(ana, m.button));
        EXPECT_TRUE(shows(ana, "both lines", [&](const std::vector<Box> &bs) {
            return std::any_of(bs.begin(), bs.end(), [&](const Box &x) { return x.label == m.mute; }) &&
                   std::any_of(bs.begin(), bs.end(), [&](const Box &x) { return x.label == m.notify; });
        }));
    }

    // blocked, ben's message never reaches ana's chat: cora's message in
    // the group, stored by the server after his, has come, so his was
    // taken and dropped
    ASSERT_TRUE(click_mark(ana, "Block"));
    ASSERT_TRUE(box(ana, "Unblock", &b));
    ASSERT_TRUE(shows_prefix(ana, "Blocked: their messages are dropped."));
    ASSERT_EQ(type(ben, "while blocked"), 0);
    ASSERT_EQ(key(ben, "Return"), 0);
    ASSERT_TRUE(shows(ben, "his message stored", [](const std::vector<Box> &bs) {
        return std::any_of(bs.begin(), bs.end(), [](const Box &x) {
            return x.label.rfind("while blocked — ", 0) == 0 && x.label.find("Sent") != std::string::npos;
        });
    }));
    ASSERT_TRUE(click_mark(cora, "Trio"));
    ASSERT_TRUE(shows(cora, "the group's chat", [](const std::vector<Box> &bs) {
        return drew_prefix(bs, "Members") || drew_prefix(bs, "Manage");
    }));
    ASSERT_EQ(type(cora, "marker"), 0);
    ASSERT_EQ(key(cora, "Return"), 0);
    ASSERT_TRUE(click_mark(ana, "< Back"));
    ASSERT_TRUE(box(ana, "✓ verified", &b));
    ASSERT_EQ(key(ana, "Escape"), 0);
    ASSERT_TRUE(click_mark(ana, "Trio"));
    ASSERT_TRUE(shows_prefix(ana, "marker — "));
    ASSERT_EQ(key(ana, "Escape"), 0);
    ASSERT_TRUE(click_mark(ana, "ben"));
    ASSERT_TRUE(shows_prefix(ana, "hello — "));
    EXPECT_FALSE(drew_prefix(qvsigned::boxes_in(ana.marks()), "while blocked"));
    // unblocked, his next one comes
    ASSERT_TRUE(click_mark(ana, "Safety number"));
    ASSERT_TRUE(click_mark(ana, "Unblock"));
    ASSERT_TRUE(box(ana, "Block", &b));
    ASSERT_TRUE(click_mark(ana, "< Back"));
    ASSERT_EQ(type(ben, "after"), 0);
    ASSERT_EQ(key(ben, "Return"), 0);
    ASSERT_TRUE(shows_prefix(ana, "after — "));
    EXPECT_FALSE(drew_prefix(qvsigned::boxes_in(ana.marks()), "while blocked"));

    // ana's program ends and starts again: the chat it left open comes back
    // with the header's mark, and the contact screen still says verified
    kill(ana.program->pid, SIGTERM);
    ASSERT_TRUE(ana.program->wait_exit(60000)) << ana.log();
    ASSERT_NO_FATAL_FAILURE(start(ana, 0));
    ASSERT_TRUE(box(ana, "✓ verified", &b));
    ASSERT_TRUE(click_mark(ana, "Safety number"));
    ASSERT_TRUE(box(ana, "Mark unverified", &b));
    EXPECT_EQ(number(ana), expect);
    EXPECT_TRUE(drawn_now(ana, "Notifications: off  (default: on)"));

    // the group of three: its own number, the group's, and no reset
    ASSERT_TRUE(click_mark(ana, "< Back"));
    ASSERT_TRUE(box(ana, "✓ verified", &b));
    ASSERT_EQ(key(ana, "Escape"), 0);
    ASSERT_TRUE(click_mark(ana, "Trio"));
    ASSERT_TRUE(click_mark(ana, "Manage"));
    ASSERT_TRUE(click_mark(ana, "Safety number…"));
    quorvane_safety_member members[3];
    const Person *ps[3] = {&ana, &ben, &cora};
    for (int i = 0; i < 3; i++) {
        members[i].identity_pub = keys[i];
        std::memcpy(members[i].user_id, ps[i]->id, 16);
    }
    char group_expect[QV_SAFETY_TEXT_LEN];
    ASSERT_EQ(quorvane_group_safety_number(members, 3, group_expect), 0);
    EXPECT_EQ(number(ana), group_expect);
    EXPECT_NE(std::string(group_expect), expect);
    EXPECT_FALSE(drawn_now(ana, "Reset secure session"));
    EXPECT_TRUE(drawn_now(ana, "Mute On"));

    // cora never had ana's key: no number, and still the modes and blocking;
    // no session to reset in a chat she is not in
    ASSERT_EQ(key(cora, "Escape"), 0);
    ASSERT_TRUE(contact(cora, "ana"));
    ASSERT_TRUE(shows_prefix(cora, "No safety number yet"));
    for (const char *c : {"Mute Default", "Mute On", "Mute Off", "Notifications Default", "Notifications On", "Notifications Off", "Block"})
        EXPECT_TRUE(drawn_now(cora, c)) << c;
    EXPECT_FALSE(drawn_now(cora, "Mark verified"));
    EXPECT_FALSE(drawn_now(cora, "Reset secure session"));
    EXPECT_EQ(digits(qvsigned::boxes_in(cora.marks())), "");
    // as the window shows it, the pointer off every control
    ASSERT_TRUE(qvgui::x_pointer_to(cora.win, 2, 2));
    qvgui::XPicture look;
    ASSERT_TRUE(qvgui::x_wait([&] { return look.grab(cora.win) && drawn_now(cora, "Block"); }, 60000));
    ASSERT_TRUE(look.save("e2e-verify-keyless-light.png"));
    EXPECT_TRUE(qvgui::matches_golden("e2e-verify-keyless-light.png", 600));
}

}  // namespace
