// The conversation list: the row's texts as tables, then the screen drawn
// into memory over a real worker signed in to the project's own server on
// loopback, its store seeded through the store's own functions: 200
// conversations scrolled and clicked, the "+" menu, and starting a chat by
// name with every refusal, including a name longer than any username and a
// request the worker cannot queue.
#include "app_support.h"
#include "person_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "relay_support.h"
#include "roster_seed.h"

#include "client_msgstore.h"
#include "n_gui_text.h"
#include "quorvane_msg.h"
#include "quorvane_proto.h"
#include "screen_rkshow.h"
#include "screen_roster.h"
#include "screen_roster_plan.h"
#include "ui_convrow.h"
#include "ui_edit_support.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_record_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qvapp::make_headless;

/* ---- the row's texts ---- */

quorvane_ms_msgrec rec(uint8_t type, const void *body, size_t len) {
    quorvane_ms_msgrec m{};
    m.type = type;
    m.text_len = len;
    std::memcpy(m.text, body, len);
    return m;
}

TEST(RosterTexts, PreviewOfEveryMessageType) {
    const std::vector<uint8_t> image = rosterseed::file_body("image/jpeg", "beach.jpg");
    const std::vector<uint8_t> video = rosterseed::file_body("video/mp4", "clip.mp4");
    const std::vector<uint8_t> other = rosterseed::file_body("application/pdf", "notes.pdf");
    // a 200-byte name of two-byte characters: 120 bytes are 60 whole ones
    std::string long_name;
    for (int i = 0; i < 100; i++) long_name += "é";
    const std::vector<uint8_t> longer = rosterseed::file_body("image/png", long_name.c_str());
    // what a peer may put in a name: direction overrides and marks, C1 and C0 controls, directories
    const std::vector<uint8_t> disguised = rosterseed::file_body("application/x-msdownload", "photo\u202Egpj.exe");
    const std::vector<uint8_t> marked = rosterseed::file_body("text/plain", "a\u200Fb\u2066c\u2069\u061Cd.txt");
    const std::vector<uint8_t> controls = rosterseed::file_body("text/plain", "bell\u0085\u009B2J\nx\t.txt");
    const std::vector<uint8_t> pathed = rosterseed::file_body("text/plain", "../../home/me/.ssh/id_ed25519");
    std::vector<uint8_t> broken = image;
    broken.resize(40);
    uint8_t reply[256];
    const uint8_t author[16] = {1};
    const size_t reply_len = quorvane_msg_reply_encode(author, 5, "**yes**", 7, reply, sizeof reply);
    ASSERT_GT(reply_len, 25u);
    struct Row {
        const char *name;
        quorvane_ms_msgrec m;
        std::string text;
        int md;
    };
    const Row rows[] = {
        {"plain text", rec(QV_MSG_TEXT, "see you at ten", 14), "see you at ten", 0},
        {"markdown text", rec(QV_MSG_TEXT, "**bold** move", 13), "**bold** move", 1},
        {"plain text on one line", rec(QV_MSG_TEXT, "two\nlines\there", 14), "two lines here", 0},
        {"image", rec(QV_MSG_FILE, image.data(), image.size()), "[image] beach.jpg", 0},
        {"video", rec(QV_MSG_FILE, video.data(), video.size()), "[video] clip.mp4", 0},
        {"other file", rec(QV_MSG_FILE, other.data(), other.size()), "[file] notes.pdf", 0},
        {"name cut to 120 bytes", rec(QV_MSG_FILE, longer.data(), longer.size()), "[image] " + long_name.substr(0, 120), 0},
        {"a direction override is dropped", rec(QV_MSG_FILE, disguised.data(), disguised.size()), "[file] photogpj.exe", 0},
        {"direction marks and isolates are dropped", rec(QV_MSG_FILE, marked.data(), marked.size()), "[file] abcd.txt", 0},
        {"controls are dropped", rec(QV_MSG_FILE, controls.data(), controls.size()), "[file] bell2Jx.txt", 0},
        {"the saved name, without its directories", rec(QV_MSG_FILE, pathed.data(), pathed.size()), "[file] id_ed25519", 0},
        {"undecodable file", rec(QV_MSG_FILE, broken.data(), broken.size()), "[attachment]", 0},
        {"deleted", rec(QV_MSG_DELETE, "x", 1), "message deleted", 0},
        {"reply", rec(QV_MSG_REPLY, reply, reply_len), "**yes**", 1},
        {"reply without text", rec(QV_MSG_REPLY, reply, 25), "", 0},
        {"voice", rec(QV_MSG_VOICE, "v", 1), "[voice]", 0},
        {"link", rec(QV_MSG_LINK, "l", 1), "[link]", 0},
        {"system, as its bytes", rec(QV_MSG_SYSTEM, "A member was removed.", 21), "A member was removed.", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char out[QV_MS_TEXT_MAX + 1];
        EXPECT_EQ(ui_convrow_preview(&r.m, out, sizeof out), r.md);
        EXPECT_EQ(std::string(out), r.text);
    }
    // a small buffer is filled on a character boundary, never past its end
    char small[6];
    const quorvane_ms_msgrec m = rec(QV_MSG_TEXT, "ééé", 6);
    ui_convrow_preview(&m, small, sizeof small);
    EXPECT_STREQ(small, "éé");
}

TEST(RosterTexts, CountsTitlesAndRequests) {
    struct Count {
        uint32_t n;
        const char *row, *badge;
    };
    // the row's pill says "99+" past 99; the "+" button's badge stops at "99"
    const Count counts[] = {{0, "0", "0"}, {1, "1", "1"}, {64, "64", "64"}, {99, "99", "99"}, {100, "99+", "99"},
                            {150, "99+", "99"}};
    for (const Count &c : counts) {
        SCOPED_TRACE(c.n);
        char row[8], badge[16];
        ui_convrow_unread_text(c.n, row);
        ui_convrow_badge_text(static_cast<int>(c.n), badge);
        EXPECT_STREQ(row, c.row);
        EXPECT_STREQ(badge, c.badge);
    }
    char title[64];
    const uint8_t id[16] = {0xab, 0x05, 0xff};
    ui_convrow_title_fallback(id, title, sizeof title);
    EXPECT_STREQ(title, "Conversation ab05");
    char text[64];
    ui_convrow_requests_text(1, text, sizeof text);
    EXPECT_STREQ(text, "1 join request to review");
    ui_convrow_requests_text(3, text, sizeof text);
    EXPECT_STREQ(text, "3 join requests to review");
}

// A headless application drawing into a memory bitmap of W x H.
struct Drawn {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    Drawn(int w, int h) {
        if (!al.ok) return;
        target = qvgui::memory_bitmap(w, h);
        al_set_target_bitmap(target.get());
        make_headless(app.get(), dir.file("data"));
    }
    ~Drawn() {
        if (al.ok) app_shutdown(app.get());
    }
};

// The "+" button's badge: a pill in the badge colour as wide as "99" needs
// (or its height, when wider), centred where it is asked for, for any count
// of 99 or more.
TEST(RosterTexts, BadgePillIsAsWideAsItsCappedText) {
    Drawn d(200, 100);
    ASSERT_TRUE(d.al.ok);
    auto &app = d.app;
    auto &target = d.target;
    const float lh = static_cast<float>(al_get_font_line_height(app->font));
    const float h = static_cast<float>(static_cast<int>(0.9f * lh));
    const uint8_t *badge = ui_col(UI_COL_BADGE);
    for (int count : {1, 99, 150}) {
        SCOPED_TRACE(count);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        draw_badge(app.get(), count, 100, 50);
        const float w = std::max(h, _text_w(app->font, count == 1 ? "1" : "99") + 0.6f * h);
        int left = 200, right = -1;
        for (int x = 0; x < 200; x++) {
            unsigned char r, g, b;
            al_unmap_rgb(al_get_pixel(target.get(), x, 50), &r, &g, &b);
            if (r == badge[0] && g == badge[1] && b == badge[2]) left = std::min(left, x), right = std::max(right, x);
        }
        EXPECT_NEAR(right - left + 1, w, 2.0);  // the text lies between the pill's ends
        EXPECT_NEAR((left + right) / 2.0, 100, 1.5);
    }
}

// The pending-approvals poll, drawn over a worker record without its thread
// and a session without a connection: the test answers the list request the
// worker sends as the server would, and the worker hands the answer over as
// its run does. Only an admin polls, once a minute while the list is shown
// and at once after it was away; 120 pending accounts count as 64 on the
// "+" and on "Approvals…"; an answer lost with its connection is asked for
// again a minute later.
// The home view's rows while the bar shows: the conversations of no
// instance, in their order. An instance's channels past its count are not
// its channels.
TEST(RosterTexts, HomeRowsLeaveOutEveryInstancesChannels) {
    auto insts = std::make_unique<quorvane_instdir_entry[]>(2);
    const auto id = [](int n) {
        std::array<uint8_t, 16> v{};
        v.fill(static_cast<uint8_t>(n));
        return v;
    };
    std::memcpy(insts[0].conversation_id[0], id(3).data(), 16);
    std::memcpy(insts[0].conversation_id[1], id(7).data(), 16);
    std::memcpy(insts[0].conversation_id[2], id(1).data(), 16);  // not counted
    insts[0].conversation_count = 2;
    std::memcpy(insts[1].conversation_id[0], id(5).data(), 16);
    insts[1].conversation_count = 1;
    const struct {
        const char *name;
        size_t instances;
        std::vector<int> in, kept;
    } cases[] = {
        {"no instance", 0, {1, 3, 5}, {1, 3, 5}},
        {"both", 2, {9, 3, 1, 7, 5, 2}, {9, 1, 2}},
        {"the first only", 1, {5, 3, 8}, {5, 8}},
        {"all of them", 2, {7, 5, 3}, {}},
        {"none held", 2, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> ids(c.in.size() * 16 + 1);
        for (size_t i = 0; i < c.in.size(); i++) std::memcpy(&ids[i * 16], id(c.in[i]).data(), 16);
        auto *rows = reinterpret_cast<uint8_t(*)[16]>(ids.data());
        const size_t kept = roster_drop_inst_convs(insts.get(), c.instances, rows, c.in.size());
        ASSERT_EQ(kept, c.kept.size());
        for (size_t i = 0; i < kept; i++) EXPECT_EQ(rows[i][0], c.kept[i]) << i;
    }
}

TEST(RosterApprovals, AdminsPollOnceAMinuteAndSeeAtMostSixtyFour) {
    Drawn dr(860, 620);
    ASSERT_TRUE(dr.al.ok);
    qvtest::Local l;
    qvtest::Wk wk(l.ms, &l.keys.k);
    quorvane_app *a = dr.app.get();
    a->worker = wk.w;
    a->worker_code = QV_WS_CONNECTED;
    a->signed_in = 1;
    a->screen = QV_SCR_ROSTER;
    struct Detach {  // the record's worker has no thread to stop
        quorvane_app *a;
        ~Detach() { a->worker = nullptr; }
    } detach{a};
    auto frame = [&](double now) {
        a->now = now;
        app_draw_frame(a, now);
    };
    auto requests = [&] {  // list requests sent so far
        wk.apply(l.cs.get());
        size_t n = 0;
        for (const qvtest::bytes &f : qvtest::ring_frames(l.cs.get())) {
            quorvane_frame_header h{};
            n += quorvane_frame_parse_header(f.data(), f.size(), &h) == 0 && h.type == 20;
        }
        return n;
    };
    auto answer = [&](size_t accounts) {
        qvtest::bytes list = qvtest::tlv(35, qvtest::u8(0));
        for (size_t i = 0; i < accounts; i++)
            list = qvtest::cat({list, qvtest::tlv(14, qvtest::rep(static_cast<uint8_t>(i + 1), 16)),
                                qvtest::tlv(1, qvtest::bytes{'u', static_cast<uint8_t>('a' + i % 26)}), qvtest::tlv(15, qvtest::u8(0))});
        l.feed(148, list);
        pthread_mutex_lock(&wk.w->mu);
        worker_take_admin_list(wk.w, l.cs.get());
        pthread_mutex_unlock(&wk.w->mu);
    };
    const float m = a->scale;
    // badge-coloured pixels in a box of 24m around a point
    auto badge_pixels = [&](float cx, float cy) {
        const int r = static_cast<int>(12 * m);
        return uiedit::count_rgb(dr.target.get(), uiedit::slot_rgb(UI_COL_BADGE), static_cast<int>(cx) - r, static_cast<int>(cy) - r,
                                 static_cast<int>(cx) + r, static_cast<int>(cy) + r);
    };
    auto plus_badge = [&] { return badge_pixels(a->roster.roster_plus[0] + a->roster.roster_plus[2] - 4 * m, a->roster.roster_plus[1] + 4 * m); };

    // a member never asks and sees no badge
    a->self_role = 0;
    for (double t = 100; t <= 200; t += 1) frame(t);
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(a->roster.pending_count, -1);
    EXPECT_EQ(plus_badge(), 0);

    // an admin asks at once, and not again while the answer is out
    a->self_role = 1;
    frame(300);
    frame(300.5);
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(a->roster.pending_in_flight, 1);
    answer(120);
    EXPECT_EQ(plus_badge(), 0);
    frame(301);
    EXPECT_EQ(a->roster.pending_count, 64);
    EXPECT_EQ(a->roster.pending_in_flight, 0);
    frame(301.5);
    EXPECT_GT(plus_badge(), 20);
    // the menu's "Approvals…" carries the same count at its right
    a->mouse.x = static_cast<int>(a->roster.roster_plus[0] + 5);
    a->mouse.y = static_cast<int>(a->roster.roster_plus[1] + 5);
    a->mouse.clicked = 1;
    frame(302);
    ASSERT_EQ(a->roster.menu_open, 1);
    const float item_right = a->roster.roster_plus[0] + a->roster.roster_plus[2], item_y = a->roster.roster_plus[1] + a->roster.roster_plus[3] + 4 * m + 2 * 40 * m;
    EXPECT_GT(badge_pixels(item_right - 24 * m, item_y + 20 * m), 20);
    a->mouse.x = 5;
    a->mouse.y = 600;
    a->mouse.clicked = 1;
    frame(303);
    ASSERT_EQ(a->roster.menu_open, 0);

    // a minute after the last request, the next one
    for (double t = 304; t < 360; t += 1) frame(t);
    EXPECT_EQ(requests(), 1u);
    frame(360);
    EXPECT_EQ(requests(), 2u);
    answer(3);
    frame(361);
    EXPECT_EQ(a->roster.pending_count, 3);

    // away from the list for more than a second: asked at once on return
    frame(365);
    EXPECT_EQ(requests(), 3u);
    // that answer is lost with its connection: asked again a minute later
    for (double t = 366; t < 425; t += 1) frame(t);
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(a->roster.pending_count, 3);
    frame(425);
    EXPECT_EQ(requests(), 4u);

    // none left to approve: no badge; and no request while not signed in
    answer(0);
    frame(426);
    EXPECT_EQ(a->roster.pending_count, 0);
    EXPECT_EQ(plus_badge(), 0);
    a->worker_code = QV_WS_CONNECTING;
    for (double t = 427; t <= 500; t += 1) frame(t);
    EXPECT_EQ(requests(), 4u);

    // no longer an admin: no count
    a->worker_code = QV_WS_CONNECTED;
    a->self_role = 0;
    frame(501);
    EXPECT_EQ(a->roster.pending_count, -1);
}

// At the smallest windows the program allows and at a usual one, no two
// parts of the top bar lie over each other, each lies inside the window,
// and the username area stays wide enough to type a name into.
TEST(RosterTexts, TopBarFitsEveryWindowSize) {
    Drawn d(860, 800);
    ASSERT_TRUE(d.al.ok);
    quorvane_app *a = d.app.get();
    ui_roster_draw(a);  // builds the top bar
    ASSERT_GE(a->roster.win, 0);
    struct Size {
        int w, h;
    };
    for (const Size sz : {Size{200, 800}, Size{800, 200}, Size{860, 620}, Size{320, 480}}) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        a->disp_w = sz.w;
        a->disp_h = sz.h;
        a->scale = quorvane_ui_scale_for(static_cast<float>(sz.h));
        n_gui_set_display_size(a->gui, sz.w, sz.h);
        ui_roster_gui_layout(a);
        struct Box {
            const char *what;
            float x, y, w, h;
        };
        std::vector<Box> shown;
        const std::pair<const char *, int> parts[] = {{"title", a->roster.title},   {"name", a->roster.who},
                                                      {"search", a->roster.search}, {"settings", a->roster.settings},
                                                      {"logout", a->roster.logout}, {"area", a->roster.area},
                                                      {"new chat", a->roster.newchat}};
        for (const auto &[what, id] : parts) {
            const N_GUI_WIDGET *w = n_gui_get_widget(a->gui, id);
            ASSERT_NE(w, nullptr);
            if (w->visible) shown.push_back({what, w->x, w->y, w->w, w->h});
        }
        const float *p = a->roster.roster_plus;
        shown.push_back({"+", p[0], p[1], p[2], p[3]});
        for (size_t i = 0; i < shown.size(); i++) {
            const Box &b = shown[i];
            EXPECT_GE(b.x, 0) << b.what;
            EXPECT_LE(b.x + b.w, static_cast<float>(sz.w)) << b.what;
            for (size_t j = i + 1; j < shown.size(); j++) {
                const Box &o = shown[j];
                const bool apart = b.x + b.w <= o.x || o.x + o.w <= b.x || b.y + b.h <= o.y || o.y + o.h <= b.y;
                EXPECT_TRUE(apart) << b.what << " over " << o.what;
            }
        }
        const N_GUI_WIDGET *area = n_gui_get_widget(a->gui, a->roster.area);
        EXPECT_GE(area->w, UI_ROSTER_AREA_MIN * a->scale);
    }
}

/* ---- the screen over a real worker ---- */

using qvapp::Person;

// A 32-byte username: its first 32 bytes are all of a longer name.
const std::string kLongErin = "erin" + std::string(28, 'x');

// Dana, and dana and erin, as registering them (dana first) left them.
qvapp::RegisteredOnce &registered(bool with_erin) {
    static qvapp::RegisteredOnce dana{{"dana"}}, both{{"dana", kLongErin}};
    return with_erin ? both : dana;
}

struct RosterLive : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    std::unique_ptr<qvtest::ServerProc> server{new qvtest::ServerProc({}, true)};
    // A server whose options change how accounts are made: dana registers
    // on it in the case instead of starting from a copy.
    bool register_here = false;
    Person dana, erin;
    double t = 1;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        make_headless(dana.a(), dana.dir.file("data"));
        make_headless(erin.a(), erin.dir.file("data"));
    }
    template <class F> bool until(F pred) { return qvapp::tick_all_until({dana.a(), erin.a()}, pred); }
    // Dana (and erin) signed in on the case's server; from copies of what
    // registering them once a process left, the form as creating the
    // account leaves it.
    void sign_in(bool with_erin) {
        std::vector<quorvane_app *> people{dana.a()};
        std::vector<std::string> names{"dana"}, data{dana.dir.file("data")};
        if (with_erin) {
            people.push_back(erin.a());
            names.push_back(kLongErin);
            data.push_back(erin.dir.file("data"));
        }
        if (register_here) {
            ASSERT_TRUE(server->start());
            for (size_t i = 0; i < people.size(); i++) qvapp::create_account(people[i], server->port, names[i]);
            // a new account's recovery key is offered first: put off
            ASSERT_TRUE(until([&] {
                return std::all_of(people.begin(), people.end(), [](quorvane_app *r) { return r->signed_in && r->screen == QV_SCR_RKSHOW; });
            })) << dana.a()->status << " / " << erin.a()->status;
            for (quorvane_app *r : people) ui_rkshow_close(r);
        } else {
            std::string why;
            ASSERT_TRUE(registered(with_erin).start_copies(*server, data, &why)) << why;
            for (size_t i = 0; i < people.size(); i++) {
                qvapp::fill_login(people[i], server->port, names[i]);
                login_submit(people[i]);
            }
        }
        ASSERT_TRUE(until([&] {
            return std::all_of(people.begin(), people.end(), [](quorvane_app *r) { return r->signed_in && r->screen == QV_SCR_ROSTER; });
        })) << dana.a()->status << " / " << erin.a()->status;
        for (quorvane_app *r : people)
            if (!r->login.register_mode) qvapp::set_create_mode(r);
    }
    // One frame of dana's screen; a click at (x, y) first when x >= 0.
    void frame(int x = -1, int y = -1) {
        quorvane_app *d = dana.a();
        if (x >= 0) {
            d->mouse.x = x;
            d->mouse.y = y;
            d->mouse.clicked = 1;
        }
        app_draw_frame(d, t += 1.0 / 60);
    }
    // Types NAME into the list's area and submits it as Enter does.
    void submit(const std::string &name) {
        quorvane_app *d = dana.a();
        n_gui_textarea_set_text(d->gui, d->roster.area, name.c_str());
        ui_roster_gui_submit(d);
    }
    // The server gone and dana's worker knowing it. Conversations the server
    // never had are named removed by it as soon as the worker touches them,
    // so the store is seeded only while no server answers.
    void stop_server() {
        ASSERT_GE(server->stop(), 0);
        ASSERT_TRUE(until([&] {
            quorvane_worker_status st{};
            quorvane_worker_get(dana.a()->worker, &st);
            return st.code != QV_WS_CONNECTED;
        }));
    }
    std::string area() { return n_gui_textarea_get_text(dana.a()->gui, dana.a()->roster.area); }
    float row_h() { return 2.0f * static_cast<float>(al_get_font_line_height(dana.a()->font)) + 20; }
};

struct SeedArgs {
    uint8_t own[16];
    size_t count, shown;
};

void seed_store(quorvane_msgstore *ms, void *user) {
    auto *a = static_cast<SeedArgs *>(user);
    a->shown = rosterseed::seed(ms, a->count, a->own);
}

// Every refusal leaves the typed name and nothing drawn behind; a name of
// 33 bytes whose first 32 are a real user's opens no chat with them; the
// start that goes through clears the field and ends in the chat.
TEST_F(RosterLive, StartChatRefusalsBusyAndSuccess) {
    sign_in(true);
    quorvane_app *d = dana.a();
    frame();  // the top bar exists
    ASSERT_GE(d->roster.area, 0);
    struct Refusal {
        const char *why;
        std::string name;
        const char *status;
    };
    const Refusal refusals[] = {
        {"empty", "", "Enter a username to chat with."},
        {"a real name with one byte more", kLongErin + "y", "Username: 3-32 letters, digits, . _ -"},
        {"far too long", std::string(200, 'e'), "Username: 3-32 letters, digits, . _ -"},
        {"not a username", "erin!", "Username: 3-32 letters, digits, . _ -"},
        {"too short", "er", "Username: 3-32 letters, digits, . _ -"},
        {"our own, in capitals", " DANA ", "That is your own account."},
        {"a look-alike letter", "er\xd1\x96n", "Username: 3-32 letters, digits, . _ -"},  // Cyrillic i
        {"two lines pasted", "erin\nfrank", QV_NAME_BREAK},
        {"two cells pasted", "erin\tfrank", QV_NAME_BREAK},
        {"a Unicode paragraph end inside", "erin\xE2\x80\xA9" "frank", QV_NAME_BREAK},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.why);
        submit(r.name);
        EXPECT_STREQ(d->status, r.status);
        EXPECT_EQ(d->status_kind, QV_ST_ERROR);
        EXPECT_EQ(area(), r.name);
        EXPECT_EQ(d->roster.dm_pending, 0);
        EXPECT_TRUE(qvtest::all_zero(d->roster.dm_conv, sizeof d->roster.dm_conv));
        EXPECT_TRUE(qvtest::all_zero(d->roster.dm_key, sizeof d->roster.dm_key));
    }
    // the long name is erin's only when typed whole (in capitals it folds to
    // hers), and pasted with a space before and a line end after it is still
    // hers, though the text is then longer than any username
    std::string typed = " " + kLongErin + "\n";
    typed[1] = 'E';
    submit(typed);
    EXPECT_EQ(d->status, "Looking up " + kLongErin + "…");
    EXPECT_EQ(d->status_kind, QV_ST_PROGRESS);
    EXPECT_EQ(area(), "");
    EXPECT_EQ(d->roster.dm_pending, 1);
    submit("frank");
    EXPECT_STREQ(d->status, "Already starting a chat — one moment.");
    EXPECT_EQ(area(), "frank");
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    EXPECT_EQ(d->conv_title, kLongErin);
    uint8_t conv[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, erin.a()->self_id, conv) == 1; }));
    EXPECT_EQ(std::memcmp(conv, d->conv_id, 16), 0);
    EXPECT_TRUE(qvtest::all_zero(d->roster.dm_key, sizeof d->roster.dm_key));
}

// A request the worker cannot take (its queue full while the server is
// gone) is "Not connected." and leaves no conversation id or key drawn.
TEST_F(RosterLive, RefusedRequestWipesTheDrawnIdAndKey) {
    sign_in(false);
    quorvane_app *d = dana.a();
    frame();
    stop_server();
    int queued = 0;
    while (queued < 1000 && quorvane_worker_sync(d->worker) == 0) queued++;
    ASSERT_LT(queued, 1000) << "the queue never filled";
    submit("erin");
    EXPECT_STREQ(d->status, "Not connected.");
    EXPECT_EQ(area(), "erin");
    EXPECT_EQ(d->roster.dm_pending, 0);
    EXPECT_TRUE(qvtest::all_zero(d->roster.dm_conv, sizeof d->roster.dm_conv));
    EXPECT_TRUE(qvtest::all_zero(d->roster.dm_key, sizeof d->roster.dm_key));
}

// 200 conversations seeded into the signed-in worker's store: the list is as
// long as the ones not forgotten, copies messages only for rows on screen,
// and a click on a row opens that conversation, also scrolled to the end.
TEST_F(RosterLive, TwoHundredSeededConversations) {
    sign_in(false);
    quorvane_app *d = dana.a();
    stop_server();
    SeedArgs args{};
    std::memcpy(args.own, d->self_id, 16);
    args.count = 200;
    quorvane_worker_test_with_store(d->worker, seed_store, &args);
    ASSERT_GT(args.shown, 180u);
    ASSERT_EQ(quorvane_worker_conv_count(d->worker), 200u);
    frame();
    const float band = 620 - d->roster.roster_list_top, rh = row_h();
    EXPECT_FLOAT_EQ(d->cur_list_max, static_cast<float>(args.shown) * rh - band);
    const uint32_t on_screen = static_cast<uint32_t>(band / rh) + 2;
    EXPECT_GT(d->roster.roster_msg_copies, 0u);
    EXPECT_LE(d->roster.roster_msg_copies, on_screen);
    // the list's order is copied once, in one call (two when the copy had to
    // grow); then only the rows on screen ask, and a frame with nothing
    // changed asks whether anything did, once
    EXPECT_GE(d->roster.roster_worker_calls, 2u);
    EXPECT_LE(d->roster.roster_worker_calls, 3 + 16 * on_screen);
    frame();
    EXPECT_LE(d->roster.roster_worker_calls, 1 + 16 * on_screen);

    // the n-th row is the n-th conversation not forgotten
    auto nth_shown = [&](size_t n, uint8_t out[16]) {
        for (size_t i = 0, k = 0; i < 200; i++) {
            if (rosterseed::kind_of(i) == rosterseed::HIDDEN) continue;
            if (k++ == n) return rosterseed::conv_id(i, out);
        }
    };
    // each row on screen where this frame drew it, as a test driving the
    // program from another process reads it (QV_MARKS_FILE): the title
    // whole, blanks and all, and the box the kit marked
    const std::string marks = dana.dir.file("marks");
    std::snprintf(d->script.marks_file, sizeof d->script.marks_file, "%s", marks.c_str());
    frame();
    for (size_t n = 0; n < 3; n++) {
        uint8_t id[16];
        nth_shown(n, id);
        char title[UI_CONVROW_TITLE_MAX];
        (void)ui_convrow_title(d, id, title, sizeof title);
        SCOPED_TRACE(title);
        int fx = -1, fy = -1, kx = 0, ky = 0;
        ASSERT_TRUE(qvapp::mark_centre(d, title, &kx, &ky));
        EXPECT_TRUE(qvapp::file_mark_centre(marks, title, &fx, &fy)) << qvtest::read_file(marks);
        EXPECT_NEAR(fx, kx, 1);
        EXPECT_NEAR(fy, ky, 1);
        EXPECT_NEAR(fy, d->roster.roster_list_top + n * rh + rh / 2, 1);
    }
    d->script.marks_file[0] = '\0';

    const int x = 200;
    const int y2 = static_cast<int>(d->roster.roster_list_top + 2 * rh + rh / 2);
    frame(x, y2);
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    uint8_t want[16];
    nth_shown(2, want);
    EXPECT_EQ(qvtest::hex(d->conv_id, 16), qvtest::hex(want, 16));
    EXPECT_EQ(std::string(d->conv_title), "Alan Turing 2");

    // the "i" of a direct chat opens the peer's profile, not the chat
    on_escape(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    frame();
    const float side = static_cast<float>(al_get_font_line_height(d->font)) + 12;
    frame(static_cast<int>(860 - 16 * d->scale - 8 - side / 2), static_cast<int>(d->roster.roster_list_top + rh / 2));
    ASSERT_EQ(d->screen, QV_SCR_PROFILE);
    uint8_t peer[16];
    rosterseed::peer_id(0, peer);
    EXPECT_EQ(qvtest::hex(d->profile.profile_user, 16), qvtest::hex(peer, 16));
    EXPECT_EQ(d->conv_open, 0);

    on_escape(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    frame();
    d->cur_list.scroll = d->cur_list_max;
    frame();
    const int last_y = 620 - static_cast<int>(rh / 2);
    frame(x, last_y);
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    nth_shown(args.shown - 1, want);
    EXPECT_EQ(qvtest::hex(d->conv_id, 16), qvtest::hex(want, 16));
}

// An empty list says how to start; the "+" opens its menu and a click on an
// item opens that screen; "Approvals…" is there only for those who may
// approve accounts, "Join an instance…" for everyone (also with no instance
// in the bar, whose "+" is not there then); any other click closes the menu.
TEST_F(RosterLive, EmptyListAndThePlusMenu) {
    sign_in(false);
    quorvane_app *d = dana.a();
    frame();
    ASSERT_EQ(quorvane_worker_conv_count(d->worker), 0u);
    EXPECT_EQ(d->cur_list_max, 0.0f);
    // the hint is drawn in the muted colour just under the list's top
    const uint8_t *muted = ui_col(UI_COL_MUTED);
    int hint = 0;
    for (int y = static_cast<int>(d->roster.roster_list_top); y < static_cast<int>(d->roster.roster_list_top + 16 * d->scale + 12); y++)
        for (int x = 16; x < 400; x++) {
            unsigned char r, g, b;
            al_unmap_rgb(al_get_pixel(target.get(), x, y), &r, &g, &b);
            hint += r == muted[0] && g == muted[1] && b == muted[2];
        }
    EXPECT_GT(hint, 20);

    const float *p = d->roster.roster_plus, m = d->scale;
    const int px = static_cast<int>(p[0] + p[2] / 2), py = static_cast<int>(p[1] + p[3] / 2);
    const int ix = static_cast<int>(p[0] + p[2] - 120 * m);
    auto item_y = [&](int i) { return static_cast<int>(p[1] + p[3] + 4 * m + (static_cast<float>(i) + 0.5f) * 40 * m); };
    struct Case {
        int role, item, screen;
    };
    const Case cases[] = {
        {0, 0, QV_SCR_NEWGROUP}, {0, 1, QV_SCR_CHANNELS}, {0, 2, QV_SCR_JOININST}, {0, 3, QV_SCR_ROSTER},  // a member has three items
        {1, 2, QV_SCR_ADMIN}, {1, 3, QV_SCR_JOININST},                                                      // an admin has approvals third
        {0, -1, QV_SCR_ROSTER},                                                                             // a click elsewhere
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.role) + "/" + std::to_string(c.item));
        d->screen = QV_SCR_ROSTER;
        d->self_role = c.role;
        frame(px, py);
        ASSERT_EQ(d->roster.menu_open, 1);
        frame(c.item >= 0 ? ix : 30, c.item >= 0 ? item_y(c.item) : 600);
        EXPECT_EQ(d->roster.menu_open, 0);
        EXPECT_EQ(d->screen, c.screen);
    }
}

// The instance bar and view over dana's worker and the server: two instances
// made as a user makes them. The home view leaves their channels out; a
// click on an instance shows its categories with their channels, a click on
// a header folds it (the channels go, the header stays) and the fold is
// kept while a channel of the other category is opened and left; another
// instance, and back, starts unfolded; Home shows the home view again.
struct RosterInstances : RosterLive {
    rosterseed::Instances in;
    // dana's copy of instance "A" as the bar holds it, once it is complete
    int index_of(const uint8_t id[16]) {
        quorvane_app *d = dana.a();
        for (int i = 0; i < d->roster.inst_count; i++)
            if (!std::memcmp(d->roster.inst_recs[i].instance_id, id, 16)) return i;
        return -1;
    }
    void make() {
        quorvane_app *d = dana.a();
        ASSERT_TRUE(rosterseed::make_instances(d->worker, in));
        ASSERT_TRUE(until([&] {
            frame();
            const int a = index_of(in.a);
            char name[64];
            return d->roster.inst_count == 2 && a >= 0 && rosterseed::instance_a_complete(d->roster.inst_recs[a]) &&
                   quorvane_worker_conv_group_name(d->worker, in.ch[2], name, sizeof name) == 1;
        })) << d->roster.inst_count;
    }
    // the centre of the bar's icon of item I (-1 Home)
    int icon_x() { return static_cast<int>(2 * dana.a()->scale + 6 * dana.a()->scale + 20 * dana.a()->scale); }
    int icon_y(int i) {
        const float m = dana.a()->scale;
        return static_cast<int>(dana.a()->roster.roster_list_top + (i < 0 ? 4 * m : 60 * m + static_cast<float>(i) * 48 * m) + 20 * m);
    }
    float header_h() { return static_cast<float>(al_get_font_line_height(dana.a()->font)) + 8; }
};

TEST_F(RosterInstances, CategoriesFoldAndARowOpensItsChannel) {
    sign_in(false);
    quorvane_app *d = dana.a();
    make();
    frame();
    const float m = d->scale, bar = 52 * m;
    EXPECT_FLOAT_EQ(ui_instbar_width(d), bar);
    // the home view: every conversation is a channel of an instance
    EXPECT_EQ(d->roster.cur_instance, -1);
    EXPECT_EQ(d->cur_list_max, 0.0f);
    const int a = index_of(in.a), b = index_of(in.b);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    frame(icon_x(), icon_y(a));
    ASSERT_EQ(d->roster.cur_instance, a);
    const roster_plan_row *rows = nullptr;
    ASSERT_EQ(ui_instbar_plan_get(d, &rows), 5);
    // headers and channels in order: Projects, its two channels, Social, lunch
    const int kinds[5] = {1, 0, 0, 1, 0};
    for (int i = 0; i < 5; i++) EXPECT_EQ(rows[i].header, kinds[i]) << i;
    EXPECT_STREQ(d->roster.inst_recs[a].category_name[rows[0].category], "Projects");
    EXPECT_STREQ(d->roster.inst_recs[a].category_name[rows[3].category], "Social");
    frame();
    const float top = d->roster.roster_list_top, rh = row_h(), hh = header_h();
    const int lx = static_cast<int>(16 * m + bar + 40);

    // a click on "Projects" folds it: "Social" moves up under it, and its
    // channel, now the list's third row, opens with a click
    frame(lx, static_cast<int>(top + hh / 2));
    EXPECT_EQ(d->roster.roster_collapsed, 1u);
    frame();
    frame(lx, static_cast<int>(top + 2 * hh + rh / 2));
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(qvtest::hex(d->conv_id, 16), qvtest::hex(in.ch[2], 16));
    EXPECT_STREQ(d->conv_title, "lunch");
    on_escape(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    frame();
    EXPECT_EQ(d->roster.roster_collapsed, 1u) << "the fold is kept while the list was away";
    // unfolded again by a second click; a channel of "Projects" opens
    frame(lx, static_cast<int>(top + hh / 2));
    EXPECT_EQ(d->roster.roster_collapsed, 0u);
    frame();
    frame(lx, static_cast<int>(top + hh + rh + rh / 2));
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_STREQ(d->conv_title, "release-plan");
    on_escape(d);
    frame();

    // folded, then another instance and back: a new selection starts unfolded
    frame(lx, static_cast<int>(top + 3 * hh / 2 + 2 * rh));  // "Social"
    EXPECT_EQ(d->roster.roster_collapsed, 2u);
    frame(icon_x(), icon_y(b));
    EXPECT_EQ(d->roster.cur_instance, b);
    EXPECT_EQ(ui_instbar_plan_get(d, nullptr), 1);
    frame(icon_x(), icon_y(a));
    EXPECT_EQ(d->roster.cur_instance, a);
    EXPECT_EQ(d->roster.roster_collapsed, 0u);
    frame(icon_x(), icon_y(-1));
    EXPECT_EQ(d->roster.cur_instance, -1);
    EXPECT_EQ(ui_instbar_sel(d), nullptr);

    // a right-click mutes an instance, kept in the account's "instmute"; the
    // tooltip of an icon rested on says so; a second right-click unmutes
    const std::string mutes = std::string(d->account_dir) + "/instmute";
    auto right_click = [&] {
        d->mouse.x = icon_x();
        d->mouse.y = icon_y(a);
        d->mouse.right_clicked = 1;
        frame();
    };
    right_click();
    ASSERT_EQ(d->roster.inst_muted_count, 1);
    EXPECT_EQ(qvtest::read_file(mutes), qvtest::hex(in.a, 16) + "\n");
    d->now += 1;
    frame();
    EXPECT_EQ(std::string(d->roster.inst_tip), std::string(d->roster.inst_recs[a].name) + " (muted — right-click)");
    right_click();
    EXPECT_EQ(d->roster.inst_muted_count, 0);
    EXPECT_FALSE(qvtest::exists(mutes));
}

// The instance's actions under its list, clicked: "Invite…" makes a link
// shown in the dialog until "Close" wipes it; "Leave instance…" asks first,
// and "Confirm" takes the instance out of the bar, which goes Home.
TEST_F(RosterInstances, InviteDialogAndLeaving) {
    sign_in(false);
    quorvane_app *d = dana.a();
    make();
    frame();
    const int b = index_of(in.b);
    ASSERT_GE(b, 0);
    frame(icon_x(), icon_y(b));
    ASSERT_EQ(d->roster.cur_instance, b);
    frame();
    const float m = d->scale, lh = static_cast<float>(al_get_font_line_height(d->font));
    const float lx = 16 * m + 52 * m, actions = d->roster.roster_list_top + row_h() + 72 * m;
    auto width = [&](const char *label) { return _text_w(d->font, label) + 28 * m; };
    frame(static_cast<int>(lx + 10), static_cast<int>(actions + 20 * m));  // "Invite…"
    ASSERT_EQ(d->roster.invite_state, 1);
    ASSERT_TRUE(until([&] {
        frame();
        return d->roster.invite_state == 2;
    })) << d->status;
    const std::string link = d->roster.invite_link;
    EXPECT_EQ(link.rfind("quorvane://127.0.0.1:" + server->port + "/join/", 0), 0u) << link;
    // the dialog takes every click: a row under it opens nothing
    frame(static_cast<int>(lx + 200), static_cast<int>(d->roster.roster_list_top + row_h() / 2));
    EXPECT_EQ(d->screen, QV_SCR_ROSTER);
    EXPECT_EQ(d->roster.invite_state, 2);
    const float W = 860, H = 620, cw = std::min(W - 32 * m, 420 * m), inner = cw - 32 * m, qr = std::min(inner, 220 * m);
    const float ch = 16 * m + lh + 6 + ui_wrapped_height(d->font, "Anyone with this link can join. It is shown once.", inner) + 16 * m + qr +
                     16 * m + lh + 16 * m + 40 * m + 16 * m;
    frame(static_cast<int>((W + cw) / 2 - 16 * m - 55 * m), static_cast<int>((H + ch) / 2 - 16 * m - 20 * m));  // "Close"
    EXPECT_EQ(d->roster.invite_state, 0);
    EXPECT_TRUE(qvtest::all_zero(reinterpret_cast<const uint8_t *>(d->roster.invite_link), sizeof d->roster.invite_link));

    const int leave_x = static_cast<int>(lx + width("Invite…") + 8 * m + width("Manage…") + 8 * m + 10);
    frame();
    frame(leave_x, static_cast<int>(actions + 20 * m));
    ASSERT_EQ(d->roster.leave_confirm, 1);
    frame();
    frame(leave_x, static_cast<int>(actions + 20 * m));  // "Confirm" stands where "Leave instance…" stood
    EXPECT_EQ(d->roster.leave_confirm, 0);
    EXPECT_EQ(d->roster.leave_pending, 1);
    // the server's notice of the changed list may come before the answer
    ASSERT_TRUE(until([&] {
        frame();
        return d->roster.inst_count == 1 && d->roster.leave_pending == 0;
    })) << d->status;
    EXPECT_STREQ(d->status, "Left the instance.");
    EXPECT_EQ(d->roster.cur_instance, -1);
}

// The approvals badge against the server itself, started with approvals
// required: dana, its first account, is its admin; accounts registered after
// her wait. The list the server answers is what the "+" counts: 3 waiting
// show as 3; with 70 waiting the server sends its first 64, and the badge
// says 64. A member never sees one (the worker's record test covers that).
struct RosterApprovalsLive : RosterLive {
    void SetUp() override {
        server->args = {"--require-approval"};
        register_here = true;
        RosterLive::SetUp();
    }
    // N more accounts that wait, registered as a client would but without a
    // password's cost each: the server keeps what it is given.
    void register_waiting(size_t from, size_t n) {
        for (size_t i = from; i < from + n; i++) {
            qvrelay::Account acct("waiting" + std::to_string(i), qvtest::rep(static_cast<uint8_t>(i), 32));
            ASSERT_EQ(qvrelay::reg(*server, acct, acct.first, acct.auth), 3) << acct.name << " does not wait";
        }
    }
    // Ticks and frames of dana's list on the monotonic clock until PRED holds.
    template <class F> bool shown_until(F pred) {
        quorvane_app *d = dana.a();
        return qvapp::tick_all_until({d}, [&] {
            app_draw_frame(d, d->now);
            return pred();
        });
    }
    int plus_badge() {
        quorvane_app *d = dana.a();
        const float m = d->scale, *p = d->roster.roster_plus;
        const int cx = static_cast<int>(p[0] + p[2] - 4 * m), cy = static_cast<int>(p[1] + 4 * m), r = static_cast<int>(12 * m);
        return uiedit::count_rgb(target.get(), uiedit::slot_rgb(UI_COL_BADGE), cx - r, cy - r, cx + r, cy + r);
    }
};

TEST_F(RosterApprovalsLive, TheServersWaitingListIsCountedUpToSixtyFour) {
    sign_in(false);
    quorvane_app *d = dana.a();
    ASSERT_EQ(d->self_role, 1) << "the first account is the server's admin";
    ASSERT_TRUE(shown_until([&] { return d->roster.pending_count == 0; })) << d->roster.pending_count;
    EXPECT_EQ(plus_badge(), 0);

    struct Step {
        size_t add, count;
    };
    size_t registered = 0;
    for (const Step st : {Step{3, 3}, Step{67, 64}}) {
        SCOPED_TRACE(st.count);
        register_waiting(registered, st.add);
        registered += st.add;
        // away from the list for more than a second: asked again at once on return
        ASSERT_TRUE(qvapp::tick_all_until({d}, [&, since = d->now] { return d->now - since > 1.5; }));
        ASSERT_TRUE(shown_until([&] { return d->roster.pending_count == static_cast<int>(st.count); })) << d->roster.pending_count;
        app_draw_frame(d, d->now);
        EXPECT_GT(plus_badge(), 20);
        // "Approvals…" in the menu carries the same count
        const float m = d->scale, *p = d->roster.roster_plus;
        frame(static_cast<int>(p[0] + 5), static_cast<int>(p[1] + 5));
        ASSERT_EQ(d->roster.menu_open, 1);
        const int ix = static_cast<int>(p[0] + p[2] - 24 * m), iy = static_cast<int>(p[1] + p[3] + 4 * m + 2 * 40 * m + 20 * m);
        const int r = static_cast<int>(12 * m);
        EXPECT_GT(uiedit::count_rgb(target.get(), uiedit::slot_rgb(UI_COL_BADGE), ix - r, iy - r, ix + r, iy + r), 20);
        frame(5, 600);
        ASSERT_EQ(d->roster.menu_open, 0);
    }
}

// Names come from peers. One that fills all 64 bytes a peer's name may have,
// ending in a three-byte character, is shown and handed to the chat whole;
// a group name with a newline and a tab stays on the title's line.
struct TitleArgs {
    std::string peer_name, group_name;
    bool ok = false;
};

void seed_titles(quorvane_msgstore *ms, void *user) {
    auto *a = static_cast<TitleArgs *>(user);
    const uint8_t key[32] = {7};
    uint8_t c0[16], c1[16];
    rosterseed::conv_id(0, c0);
    rosterseed::conv_id(1, c1);
    a->ok = quorvane_msgstore_put_conv(ms, c0, key) >= 0 && quorvane_msgstore_set_peer_profile(ms, c0, a->peer_name.c_str(), "") >= 0 &&
            quorvane_msgstore_put_conv(ms, c1, key) >= 0 && quorvane_msgstore_set_group_name(ms, c1, a->group_name.c_str()) >= 0;
}

TEST_F(RosterLive, PeerNamesAreShownWholeAndOnOneLine) {
    sign_in(false);
    quorvane_app *d = dana.a();
    stop_server();
    TitleArgs args;
    std::string kanji;
    for (int i = 0; i < 21; i++) kanji += "\xe6\x97\xa5";  // 63 bytes
    args.peer_name = "k" + kanji;                           // 64: the last character spans bytes 61..63
    args.group_name = "Night\nshift\tcrew";
    quorvane_worker_test_with_store(d->worker, seed_titles, &args);
    ASSERT_TRUE(args.ok);
    char shown[80], about[8];
    uint8_t first[16];
    rosterseed::conv_id(0, first);
    ASSERT_EQ(quorvane_worker_conv_peer_profile(d->worker, first, shown, sizeof shown, about, sizeof about), 1);  // 1: a profile is held
    const size_t peer_name = std::strlen(shown);
    ASSERT_EQ(peer_name, 64u) << "the store kept the whole name";

    struct Case {
        size_t conv;
        std::string want;
    };
    const Case cases[] = {
        {0, "k" + kanji.substr(0, 60)},  // cut between characters where 64 bytes do not fit
        {1, "Night shift crew"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conv);
        uint8_t id[16];
        rosterseed::conv_id(c.conv, id);
        char title[UI_CONVROW_TITLE_MAX];
        EXPECT_EQ(ui_convrow_title(d, id, title, sizeof title), 1);
        EXPECT_EQ(std::string(title), c.want);
        EXPECT_EQ(n_gui_utf8_valid_prefix(title, std::strlen(title)), std::strlen(title));
    }
    // the chat a click opens is named as the row is
    frame();
    frame(200, static_cast<int>(d->roster.roster_list_top + row_h() / 2));
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::string(d->conv_title), "k" + kanji.substr(0, 60));
}

}  // namespace
