// Three people run a community through the desktop program: the project's
// server and three `quorvane` processes (an admin, a moderator to be, a
// member) on this suite's own X server (with openbox), all started here and
// stopped by pid. Everything the people do goes through the X server
// (xdotool clicks, typing and keys) at the places each program said its last
// frame drew things (QV_MARKS_FILE); what is checked is read there too. Only
// what no screen makes is made through the worker before the programs start
// (the instance and its invites) and after the admin's program ended (the
// approval of a join request, which the group information screen carries).
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"
#include "signed_in_x11_support.h"

#include "client_instbar.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"ada", "moira", "mel"}};
    return once;
}

std::string hex4(const uint8_t *id) {
    char t[16];
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return t;
}

using qvsigned::Box;
using qvsigned::H;
using qvsigned::Person;
using qvsigned::SIDE_W;

struct Community3 : qvsigned::SignedIn {
    Person ada{"ada"}, moira{"moira"}, mel{"mel"};
    const uint8_t inst[16] = {0x65, 0x32, 0x65, 0x21};
    const uint8_t general[16] = {0x65, 2};
    std::string links[2];

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {ada.data(), moira.data(), mel.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
    // Signed in here once: everyone's id, and ada's instance with two invites.
    void prepare() {
        signed_in_here({&ada, &moira, &mel}, [&](const std::vector<quorvane_app *> &r) {
            quorvane_worker *w = r[0]->worker;
            const uint8_t key[32] = {3};
            ASSERT_EQ(quorvane_worker_create_channel(w, general, key, 0, nullptr, 0, inst), 0);
            ASSERT_EQ(quorvane_worker_set_group_name(w, general, "general"), 0);
            for (std::string &link : links) {
                ASSERT_EQ(quorvane_worker_invite_create(w, inst, 0, 0), 0);
                uint8_t code = 9, id[16], token[16];
                int has = 0, has_token = 0;
                ASSERT_TRUE(qvapp::tick_all_until({r[0]}, [&] { return quorvane_worker_take_instance_result(w, &code, id, &has, token, &has_token) == 1; }));
                ASSERT_EQ(code, 0);
                char out[256];
                ASSERT_EQ(quorvane_invite_uri_format("127.0.0.1", srv.port.c_str(), token, out, sizeof out), 0);
                link = out;
            }
        });
    }
    std::string instance_name() const { return "Community " + hex4(inst); }
};

TEST_F(Community3, JoinManageChannelsAndTheModeratorsView) {
    ASSERT_NO_FATAL_FAILURE(start_side(ada, 0));
    ASSERT_NO_FATAL_FAILURE(start_side(moira, 1));
    ASSERT_NO_FATAL_FAILURE(start_side(mel, 2));

    // mel and moira join from the "+" menu with the links pasted as typed text
    for (int i = 0; i < 2; i++) {
        Person &p = i ? mel : moira;
        ASSERT_TRUE(menu(p, "Join an instance…"));
        Box b;
        ASSERT_TRUE(box(p, "invite field", &b));
        ASSERT_EQ(type(p, links[i]), 0);
        ASSERT_EQ(key(p, "Return"), 0);
        ASSERT_TRUE(box(p, instance_name(), &b)) << "the instance never appeared in " << p.name << "'s bar";
    }

    // ada manages it: categories typed and saved (a second client's copy
    // of them is the headless suite's), then moira made moderator with
    // "Role" on her row, which the list fetched after the answer shows
    ASSERT_TRUE(click_mark(ada, instance_name()));
    ASSERT_TRUE(click_mark(ada, "Manage…"));
    Box b;
    ASSERT_TRUE(box(ada, hex4(moira.id), &b));
    ASSERT_TRUE(click_mark(ada, "categories field"));
    ASSERT_EQ(key(ada, "ctrl+a"), 0);
    ASSERT_EQ(type(ada, "Food, , Games"), 0);
    ASSERT_TRUE(click_mark(ada, "Save categories"));
    ASSERT_TRUE(box(ada, "Done.", &b));
    ASSERT_TRUE(box(ada, hex4(moira.id), &b));
    ASSERT_TRUE(click_in_row(ada, hex4(moira.id), "Role"));
    ASSERT_TRUE(box(ada, hex4(moira.id) + " (mod)", &b));
    // the moderator's list offers no "Manage…" (only admins manage), but does offer "Invite…"
    ASSERT_TRUE(click_mark(moira, instance_name()));
    ASSERT_TRUE(box(moira, "Invite…", &b));
    EXPECT_FALSE(drawn_now(moira, "Manage…"));
    ASSERT_TRUE(click_mark(ada, "Back"));

    // ada makes a public channel in the instance on the new-channel screen
    ASSERT_NO_FATAL_FAILURE(new_channel(ada, "lobby", true));

    // mel finds it in her directory and asks to join: "Requested"
    ASSERT_NO_FATAL_FAILURE(directory_lists(mel, "lobby"));
    ASSERT_TRUE(click_in_row(mel, "lobby", "Join"));
    ASSERT_TRUE(box(mel, "Requested", &b));

    // ada's program ends; her worker, signed in here, approves the request:
    // mel's row turns to "Open", which opens the channel
    kill(ada.program->pid, SIGTERM);
    if (!ada.program->wait_exit(60000)) kill(ada.program->pid, SIGKILL);
    auto r = std::make_unique<quorvane_app>();
    qvapp::make_headless(r.get(), ada.data());
    qvapp::fill_login(r.get(), srv.port, "ada");
    login_submit(r.get());
    quorvane_app *a = r.get();
    ASSERT_TRUE(qvapp::tick_all_until({a}, [&] { return a->signed_in && a->screen == QV_SCR_ROSTER; }));
    uint8_t lobby[16];
    bool found = false;
    ASSERT_TRUE(qvapp::tick_all_until({a}, [&] {
        const size_t n = quorvane_worker_conv_count(a->worker);
        char name[64];
        for (size_t i = 0; i < n && !found; i++)
            if (quorvane_worker_conv_at(a->worker, i, lobby) == 0 && quorvane_worker_conv_display(a->worker, lobby, name, sizeof name) == 0 &&
                !std::strcmp(name, "lobby"))
                found = true;
        return found;
    }));
    quorvane_member req{};
    ASSERT_TRUE(qvapp::tick_all_until({a}, [&] {
        if (quorvane_worker_channel_join_reqs_ready(a->worker) && quorvane_worker_channel_join_reqs_copy(a->worker, &req, 1) == 1) return true;
        (void)quorvane_worker_channel_join_list(a->worker, lobby);
        return false;
    }));
    EXPECT_EQ(qvtest::hex(req.user_id, 16), qvtest::hex(mel.id, 16));
    ASSERT_EQ(quorvane_worker_channel_approve(a->worker, lobby, &req), 0);
    ASSERT_TRUE(click_mark(mel, "Open"));
    app_shutdown(a);
    ASSERT_TRUE(box(mel, "< Back", &b)) << "the channel did not open";
    // back on the list, Escape on the directory: it leaves
    ASSERT_EQ(key(mel, "Escape"), 0);
    ASSERT_TRUE(box(mel, "+", &b));
    ASSERT_TRUE(menu(mel, "Browse channels…"));
    ASSERT_TRUE(box(mel, "Refresh", &b));
    ASSERT_EQ(key(mel, "Escape"), 0);
    ASSERT_TRUE(box(mel, "+", &b));
}

}  // namespace
