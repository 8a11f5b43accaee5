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

constexpr int W = 620, H = 620;

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"ada", "moira", "mel"}};
    return once;
}

struct Person {
    explicit Person(const char *who) : name(who) {}
    std::string name;
    qvtest::TempDir dir;
    std::unique_ptr<qvapp::Program> program;
    unsigned long win = 0;
    uint8_t id[16] = {};
    std::string data() const { return dir.file("data"); }
    std::string marks() const { return dir.file("marks"); }
};

std::string hex4(const uint8_t *id) {
    char t[16];
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    return t;
}

struct Community3 : ::testing::Test {
    qvgui::AllegroScope al;
    qvtest::ServerProc srv{{}, true};
    Person ada{"ada"}, moira{"moira"}, mel{"mel"};
    const uint8_t inst[16] = {0x65, 0x32, 0x65, 0x21};
    const uint8_t general[16] = {0x65, 2};
    std::string links[2];
    float s = quorvane_ui_scale_for(static_cast<float>(H));

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {ada.data(), moira.data(), mel.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
    // Signed in here once: everyone's id, and ada's instance with two invites.
    void prepare() {
        std::vector<std::unique_ptr<quorvane_app>> r;
        Person *ps[3] = {&ada, &moira, &mel};
        for (Person *p : ps) {
            r.push_back(std::make_unique<quorvane_app>());
            qvapp::make_headless(r.back().get(), p->data());
            qvapp::fill_login(r.back().get(), srv.port, p->name);
            login_submit(r.back().get());
        }
        ASSERT_TRUE(qvapp::tick_all_until({r[0].get(), r[1].get(), r[2].get()}, [&] {
            for (auto &x : r)
                if (!x->signed_in) return false;
            return true;
        }));
        for (int i = 0; i < 3; i++) std::memcpy(ps[i]->id, r[static_cast<size_t>(i)]->self_id, 16);
        quorvane_worker *w = r[0]->worker;
        const uint8_t key[32] = {3};
        ASSERT_EQ(quorvane_worker_create_channel(w, general, key, 0, nullptr, 0, inst), 0);
        ASSERT_EQ(quorvane_worker_set_group_name(w, general, "general"), 0);
        for (std::string &link : links) {
            ASSERT_EQ(quorvane_worker_invite_create(w, inst, 0, 0), 0);
            uint8_t code = 9, id[16], token[16];
            int has = 0, has_token = 0;
            ASSERT_TRUE(qvapp::tick_all_until({r[0].get()}, [&] { return quorvane_worker_take_instance_result(w, &code, id, &has, token, &has_token) == 1; }));
            ASSERT_EQ(code, 0);
            char out[256];
            ASSERT_EQ(quorvane_invite_uri_format("127.0.0.1", srv.port.c_str(), token, out, sizeof out), 0);
            link = out;
        }
        for (auto &x : r) app_shutdown(x.get());
    }
    void start(Person &p, int x) {
        const std::vector<unsigned long> before = qvgui::x_windows_named("Quorvane");
        p.program = std::make_unique<qvapp::Program>(
            std::vector<std::string>{"--data", p.data(), "--theme", "1", "--winsize", std::to_string(W) + "x" + std::to_string(H), "--host",
                                     "127.0.0.1:" + srv.port, "--user", p.name, "--pass", qvapp::kPassword, "--autoconnect"},
            p.dir.file("err.log"), p.dir.path, std::vector<std::string>{}, nullptr, std::vector<std::string>{"QV_MARKS_FILE=" + p.marks()});
        ASSERT_GT(p.program->pid, 0);
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                for (unsigned long id : qvgui::x_windows_named("Quorvane"))
                    if (std::find(before.begin(), before.end(), id) == before.end()) p.win = id;
                return p.win != 0;
            },
            120000))
            << qvtest::read_file(p.dir.file("err.log"));
        ASSERT_EQ(qvapp::xdo("windowmove " + std::to_string(p.win) + " " + std::to_string(x) + " 0"), 0);
    }
    int act(const Person &p, const std::string &what) { return qvapp::xdo("windowactivate --sync " + std::to_string(p.win) + " " + what); }
    int click(const Person &p, int x, int y) {
        return act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    // The box P's last frame drew as LABEL, once it drew one.
    ::testing::AssertionResult box(const Person &p, const std::string &label, float *x, float *y, float *w, float *h) {
        const bool seen = qvgui::x_wait(
            [&] {
                // the last one drawn, as the program finds it: a menu over a button of the same name
                std::istringstream in(qvtest::read_file(p.marks()));
                bool found = false;
                for (std::string line; std::getline(in, line);) {
                    std::istringstream b(line);
                    float mx, my, mw, mh;
                    std::string name;
                    if (!(b >> mx >> my >> mw >> mh) || b.get() != ' ' || !std::getline(b, name) || name != label) continue;
                    *x = mx, *y = my, *w = mw, *h = mh;
                    found = true;
                }
                return found;
            },
            120000);
        if (seen) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << "'s window drew nothing as \"" << label << "\"; its last marks:\n"
                                             << qvtest::read_file(p.marks()) << "\nits log: " << qvtest::read_file(p.dir.file("err.log"));
    }
    ::testing::AssertionResult click_mark(const Person &p, const std::string &label) {
        float x, y, w, h;
        ::testing::AssertionResult r = box(p, label, &x, &y, &w, &h);
        if (r && click(p, static_cast<int>(x + w / 2), static_cast<int>(y + h / 2)) != 0) return ::testing::AssertionFailure() << "click failed";
        return r;
    }
    bool drawn_now(const Person &p, const std::string &label) {
        std::istringstream in(qvtest::read_file(p.marks()));
        for (std::string line; std::getline(in, line);)
            if (line.size() > label.size() && line.compare(line.size() - label.size() - 1, std::string::npos, " " + label) == 0) return true;
        return false;
    }
    // The list's "+" menu item LABEL.
    ::testing::AssertionResult menu(const Person &p, const std::string &label) {
        ::testing::AssertionResult r = click_mark(p, "+");
        return r ? click_mark(p, label) : r;
    }
    int type(const Person &p, const std::string &text) { return act(p, "type --window " + std::to_string(p.win) + " '" + text + "'"); }
    int key(const Person &p, const std::string &k) { return act(p, "key --window " + std::to_string(p.win) + " " + k); }
    std::string instance_name() const { return "Community " + hex4(inst); }
};

TEST_F(Community3, JoinManageChannelsAndTheModeratorsView) {
    ASSERT_NO_FATAL_FAILURE(start(ada, 0));
    ASSERT_NO_FATAL_FAILURE(start(moira, 330));
    ASSERT_NO_FATAL_FAILURE(start(mel, 660));

    // mel and moira join from the "+" menu with the links pasted as typed text
    for (int i = 0; i < 2; i++) {
        Person &p = i ? mel : moira;
        ASSERT_TRUE(menu(p, "Join an instance…"));
        float x, y, w, h;
        ASSERT_TRUE(box(p, "invite field", &x, &y, &w, &h));
        ASSERT_EQ(type(p, links[i]), 0);
        ASSERT_EQ(key(p, "Return"), 0);
        ASSERT_TRUE(box(p, instance_name(), &x, &y, &w, &h)) << "the instance never appeared in " << p.name << "'s bar";
    }

    // ada manages it: categories typed and saved (a second client's copy
    // of them is the headless suite's), then moira made moderator with
    // "Role" on her row, which the list fetched after the answer shows
    ASSERT_TRUE(click_mark(ada, instance_name()));
    ASSERT_TRUE(click_mark(ada, "Manage…"));
    float x, y, w, h;
    ASSERT_TRUE(box(ada, hex4(moira.id), &x, &y, &w, &h));
    ASSERT_TRUE(click_mark(ada, "categories field"));
    ASSERT_EQ(key(ada, "ctrl+a"), 0);
    ASSERT_EQ(type(ada, "Food, , Games"), 0);
    ASSERT_TRUE(click_mark(ada, "Save categories"));
    ASSERT_TRUE(box(ada, "Done.", &x, &y, &w, &h));
    ASSERT_TRUE(box(ada, hex4(moira.id), &x, &y, &w, &h));
    const float R = W - 16 * s;
    ASSERT_EQ(click(ada, static_cast<int>(R - 70 * s - 8 * s - 70 * s - 8 * s - 90 * s + 20 * s), static_cast<int>(y + h / 2)), 0);
    ASSERT_TRUE(box(ada, hex4(moira.id) + " (mod)", &x, &y, &w, &h));
    // the moderator's list offers no "Manage…" (only admins manage), but does offer "Invite…"
    ASSERT_TRUE(click_mark(moira, instance_name()));
    ASSERT_TRUE(box(moira, "Invite…", &x, &y, &w, &h));
    EXPECT_FALSE(drawn_now(moira, "Manage…"));
    ASSERT_TRUE(click_mark(ada, "Back"));

    // ada makes a public channel in the instance on the new-channel screen
    ASSERT_TRUE(menu(ada, "Browse channels…"));
    ASSERT_TRUE(click_mark(ada, "New channel"));
    ASSERT_TRUE(click_mark(ada, "channel name"));
    ASSERT_EQ(type(ada, "lobby"), 0);
    ASSERT_TRUE(click_mark(ada, "Public"));
    ASSERT_TRUE(click_mark(ada, "Create channel"));

    // mel finds it in her directory and asks to join: "Requested"
    ASSERT_TRUE(menu(mel, "Browse channels…"));
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            if (drawn_now(mel, "lobby")) return true;
            float rx, ry, rw, rh;
            if (drawn_now(mel, "Refresh") && box(mel, "Refresh", &rx, &ry, &rw, &rh)) click(mel, static_cast<int>(rx + rw / 2), static_cast<int>(ry + rh / 2));
            return false;
        },
        120000));
    ASSERT_TRUE(box(mel, "lobby", &x, &y, &w, &h));
    ASSERT_EQ(click(mel, static_cast<int>(x + w - 12 - 60 * s), static_cast<int>(y + h - 4 - 20 * s)), 0);
    ASSERT_TRUE(box(mel, "Requested", &x, &y, &w, &h));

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
    ASSERT_TRUE(box(mel, "< Back", &x, &y, &w, &h)) << "the channel did not open";
    // back on the list, Escape on the directory: it leaves
    ASSERT_EQ(key(mel, "Escape"), 0);
    ASSERT_TRUE(box(mel, "+", &x, &y, &w, &h));
    ASSERT_TRUE(menu(mel, "Browse channels…"));
    ASSERT_TRUE(box(mel, "Refresh", &x, &y, &w, &h));
    ASSERT_EQ(key(mel, "Escape"), 0);
    ASSERT_TRUE(box(mel, "+", &x, &y, &w, &h));
}

}  // namespace
