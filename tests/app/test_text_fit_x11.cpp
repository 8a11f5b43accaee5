// Every text of the gallery within its box. The program's test build
// (quorvane-textcheck) writes each text drawn past its box, or cut to fit
// without being meant to end in "…", to the file QV_TEXT_CHECK_LOG names;
// here it photographs every screen the screen table's --goto words open,
// the login form, the signed-in list, a chat with its dialog and a code
// span, and two refused registrations, each at 420x320 and at the default
// size, on a private X server against the server program, and each log
// must stay empty. Then a refusal for the daily limit of new accounts
// reaches the login screen whole, in this process's window.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "screens.h"

#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvapp {
const char *textcheck_program_path();  // the built `quorvane-textcheck`, from a generated file
}  // namespace qvapp

namespace {

auto *xs = qvgui::use_x_server(true);

const std::string PASS = "a long gallery password";
constexpr int LANES = 4;  // programs photographing at once, each signed in as its own person
const char *const SIZES[] = {"420x320", ""};  // "": the default size

std::string shot(const std::string &name) { return qvgui::shots_dir() + "/fit-" + name; }

// One scripted run of the test build; its check log and standard error.
struct Shot {
    std::string name;
    std::vector<std::string> args;
};

struct Outcome {
    std::string name, faults, err;
    int status = -1;
    bool shot = false;
};

// The log's lines once each, with how many frames drew them.
std::string distinct(const std::string &log) {
    std::vector<std::pair<std::string, int>> seen;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto &p) { return p.first == line; });
        if (it == seen.end()) seen.push_back({line, 1});
        else it->second++;
    }
    std::string out;
    for (const auto &[line, n] : seen) out += line + " (" + std::to_string(n) + " frames)\n";
    return out;
}

Outcome run_checked(const qvtest::TempDir &dir, const Shot &r) {
    Outcome o;
    o.name = r.name;
    const std::string log = dir.file("check-" + r.name + ".log"), err = dir.file("err-" + r.name + ".log");
    const std::string png = shot(r.name + ".png");
    std::remove(png.c_str());
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--screenshot", png});
    qvapp::Program p(args, err, "", {}, qvapp::textcheck_program_path(), {"QV_TEXT_CHECK_LOG=" + log});
    if (p.wait_exit(240000)) o.status = p.status;
    o.faults = qvtest::exists(log) ? distinct(qvtest::read_file(log)) : "";
    o.err = qvtest::read_file(err);
    o.shot = qvtest::exists(png);
    return o;
}

// "--winsize SIZE", or nothing for the default.
std::vector<std::string> sized(std::vector<std::string> args, const char *size) {
    if (*size) args.insert(args.end(), {"--winsize", size});
    return args;
}

std::string tag(const char *size) { return *size ? size : "default"; }

TEST(TextFitX11, EveryGalleryScreenKeepsItsTextsInTheirBoxes) {
    QV_NEED_X();
    qvtest::TempDir dir;
    qvtest::ServerProc srv({}, true);
    ASSERT_TRUE(srv.start());
    const std::string host = "127.0.0.1:" + srv.port;
    auto account = [&](const std::string &user) {
        return std::vector<std::string>{"--data", dir.file("data-" + user), "--host", host, "--user", user,
                                        "--pass", PASS, "--autoconnect"};
    };

    // The peer of every chat, then one person a lane; registering is
    // photographed too (the signed-in list at the default size).
    std::vector<Outcome> done;
    auto reg = [&](const std::string &user) {
        std::vector<std::string> a = account(user);
        a.push_back("--register");
        done.push_back(run_checked(dir, Shot{"register-" + user, a}));
    };
    reg("peer");
    for (int i = 0; i < LANES; i++) reg("lane" + std::to_string(i));
    for (const Outcome &o : done) ASSERT_TRUE(o.shot && o.status == 0) << o.name << ": " << o.err;

    // The gallery: what runs without an account, then each screen word as
    // the table files it, for every size.
    std::vector<Shot> pre;
    std::vector<std::pair<std::string, std::vector<std::string>>> signed_in;  // name, args after the account's
    for (const char *size : SIZES) {
        const std::string t = tag(size);
        pre.push_back({"login-" + t, sized({"--data", dir.file("fresh-login-" + t)}, size)});
        pre.push_back({"register-form-" + t, sized({"--data", dir.file("fresh-reg-" + t), "--register"}, size)});
        // a taken name: the refusal that names Log in as the way on
        pre.push_back({"taken-" + t, sized({"--data", dir.file("fresh-taken-" + t), "--host", host, "--user", "peer",
                                            "--pass", "another password here", "--register", "--autoconnect"},
                                           size)});
        signed_in.push_back({"signed-in-" + t, sized({}, size)});
        signed_in.push_back({"code-span-" + t, sized({"--chat", "peer", "--say", "call `fill_till_ill_list(il, li)` first"}, size)});
        for (int i = 0; i < QV_SCREEN_COUNT; i++) {
            const quorvane_screen_row &row = quorvane_screens[i];
            for (const char *w = row.words; w && *w;) {
                const size_t n = std::strcspn(w, " ");
                const std::string word(w, n);
                w += n;
                while (*w == ' ') w++;
                const std::string name = word + "-" + t;
                if (row.flags & QV_SF_PRE_SIGNIN)
                    pre.push_back({name, sized({"--data", dir.file("fresh-" + name), "--goto", word}, size)});
                else if (word == "react")  // it reacts to the chat's last message: one is said first
                    signed_in.push_back({name, sized({"--chat", "peer", "--say", "a message to react to", "--goto", word}, size)});
                else if (row.flags & QV_SF_IN_CHAT)
                    signed_in.push_back({name, sized({"--chat", "peer", "--goto", word}, size)});
                else
                    signed_in.push_back({name, sized({"--goto", word}, size)});
            }
        }
    }
    // Lane k takes every LANES-th run, signed in as its own person; the runs
    // without an account go to lane 0 as well.
    std::vector<std::vector<Shot>> lanes(LANES);
    for (size_t i = 0; i < signed_in.size(); i++) {
        std::vector<std::string> a = account("lane" + std::to_string(i % LANES));
        a.insert(a.end(), signed_in[i].second.begin(), signed_in[i].second.end());
        lanes[i % LANES].push_back({signed_in[i].first, a});
    }
    for (size_t i = 0; i < pre.size(); i++) lanes[i % LANES].push_back(pre[i]);
    std::mutex mu;
    std::vector<std::thread> threads;
    for (const std::vector<Shot> &lane : lanes)
        threads.emplace_back([&, lane] {
            for (const Shot &r : lane) {
                Outcome o = run_checked(dir, r);
                const std::lock_guard<std::mutex> hold(mu);
                done.push_back(std::move(o));
            }
        });
    for (std::thread &t : threads) t.join();

    ASSERT_EQ(done.size(), LANES + 1 + pre.size() + signed_in.size());
    for (const Outcome &o : done) {
        SCOPED_TRACE(o.name);
        EXPECT_TRUE(o.status == 0 && o.shot) << "status " << o.status << ": " << o.err;
        EXPECT_EQ(o.faults, "") << "texts past their boxes, see " << shot(o.name + ".png");
    }
}

/* ---- a refusal's reason on the login screen ---- */

struct Refused : qvapp::ProgramOnX {
    qvtest::ServerProc srv{{}, true};
    // The server takes one new account a day from an address: "first"
    // takes it, and this process's window, of the size SIZE gives ("" the
    // default), asks for "second" and is back on the login form with the
    // refusal, its status label at X, Y, W, H.
    void refused(const std::string &size, float *x, float *y, float *w, float *h) {
        srv.registrations_per_address = 1;
        ASSERT_TRUE(srv.start());
        const std::string host = "127.0.0.1:" + srv.port;
        {
            qvtest::TempDir first;
            qvapp::Program p({"--data", first.file("data"), "--host", host, "--user", "first", "--pass", PASS, "--register",
                              "--autoconnect", "--screenshot", first.file("first.png")},
                             first.file("err.log"));
            ASSERT_TRUE(p.wait_exit(240000));
            ASSERT_TRUE(qvtest::exists(first.file("first.png"))) << qvtest::read_file(first.file("err.log"));
        }
        std::vector<std::string> args{"--data", dir.file("data"), "--host", host, "--user", "second", "--pass", PASS, "--register",
                                      "--autoconnect"};
        if (!size.empty()) args.insert(args.end(), {"--winsize", size});
        open(args);
        static const char reason[] = "this network address has made as many new accounts today as the server allows";
        // the status, on the login form shown again
        ASSERT_TRUE(qvapp::loop_until(a(), [&] {
            return std::strstr(a()->status, reason) != nullptr && a()->screen == QV_SCR_LOGIN && !a()->redraw &&
                   n_gui_widget_screen_rect(a()->gui, a()->login.status, x, y, w, h);
        }, 240)) << "status: " << a()->status;
    }
};

// The refusal is said on the login screen whole, wrapped inside the form,
// in a narrow window.
TEST_F(Refused, TheDailyLimitOfNewAccountsIsSaidOnTheLoginScreen) {
    QV_NEED_X();
    float x, y, w, h;
    ASSERT_NO_FATAL_FAILURE(refused("420x320", &x, &y, &w, &h));
    // the label holds the whole text, on lines that fit the form's width
    const char *shown = n_gui_label_get_text(a()->gui, a()->login.status);
    ASSERT_NE(shown, nullptr);
    std::string joined = shown;
    int lines = 1;
    for (char &c : joined)
        if (c == '\n') c = ' ', lines++;
    EXPECT_EQ(joined, a()->status);
    EXPECT_GT(lines, 1);
    const float lh = static_cast<float>(al_get_font_line_height(a()->font));
    EXPECT_GE(h, static_cast<float>(lines) * lh);
    // in sight: the form, taller than the window, was scrolled to it (the
    // toolkit's whole view scrolls, which the widget's rectangle leaves out)
    const float shown_y = y - a()->gui->global_scroll_y;
    EXPECT_GE(shown_y, 0);
    EXPECT_LE(shown_y + h, static_cast<float>(a()->disp_h));
    for (const char *p = shown; *p;) {
        const size_t n = std::strcspn(p, "\n");
        EXPECT_LE(_text_w_n(a()->font, p, n), w) << std::string(p, n);
        p += n + (p[n] ? 1 : 0);
    }
}

// At the default size the form for a new account shows its title and the
// refusal together: taller than the window at its usual gaps, it is drawn
// with narrower ones. It passed the bottom, and the view scrolled to the
// refusal took the form's title out of sight.
TEST_F(Refused, AtTheDefaultSizeTheFormsTitleStaysInSightWithTheRefusal) {
    QV_NEED_X();
    float x, y, w, h;
    ASSERT_NO_FATAL_FAILURE(refused("", &x, &y, &w, &h));
    ASSERT_EQ(a()->login.register_mode, 1);
    ASSERT_EQ(capture(a(), shot("refused-default.png").c_str()), 0);
    const float scroll = a()->gui->global_scroll_y;
    // the form's top edge in sight, and so the title with its margin
    const N_GUI_WINDOW *form = n_gui_get_window(a()->gui, a()->login.win);
    ASSERT_NE(form, nullptr);
    EXPECT_GE(form->y - scroll, 0) << "the form's top, with its title, is scrolled out by " << scroll - form->y;
    EXPECT_LE(y - scroll + h, static_cast<float>(a()->disp_h)) << "the refusal passes the bottom";
}

}  // namespace
