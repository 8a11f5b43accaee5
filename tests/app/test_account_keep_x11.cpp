// What an account keeps across a sign-out, a closed window and a killed
// program, in the program's own window on a private X server with a window
// manager, against the server program: every conversation's draft (its own
// account's only), the login form that comes back after a sign-out, a file
// that was being sent, and the account itself while a second window signs
// in to it. The person types, presses keys, clicks and closes the window
// through the X server (xdotool, wmctrl); what is checked is what the
// window then shows and what the account's folder holds.
#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "client_datadir.h"
#include "n_gui_text.h"
#include "quorvane_msg.h"
#include "ui_kit.h"
#include "worker.h"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

const std::vector<std::string> kArgs{"--theme", "1", "--winsize", "640x560"};

// Where the program's window is, and what the person does there.
struct Window {
    unsigned long id = 0;
    int key(const std::string &keys) const {
        return qvapp::xdo("windowactivate --sync " + std::to_string(id) + " key --delay 60 " + keys);
    }
    int type(const std::string &text) const {
        return qvapp::xdo("windowactivate --sync " + std::to_string(id) + " type --delay 30 '" + text + "'");
    }
    int click(float x, float y) const {
        return qvapp::xdo("windowactivate --sync " + std::to_string(id) + " mousemove --window " + std::to_string(id) + " " +
                          std::to_string(static_cast<int>(x)) + " " + std::to_string(static_cast<int>(y)) + " click 1");
    }
    int click_widget(quorvane_app *r, int widget) const {
        float x, y, w, h;
        if (!n_gui_widget_screen_rect(r->gui, widget, &x, &y, &w, &h)) return -1;
        return click(x + w / 2, y + h / 2);
    }
};

// The login form as the window shows it: the text of its subtitle, of its
// first button, and whether the fields only creating an account has are there.
struct FormShown {
    std::string subtitle, primary;
    bool confirm_shown, display_shown;
    std::string confirm, display;
};
FormShown form_of(quorvane_app *r) {
    auto text = [](const char *t) { return std::string(t ? t : ""); };
    auto shown = [&](int id) {
        N_GUI_WIDGET *w = n_gui_get_widget(r->gui, id);
        return w && w->visible;
    };
    return {text(n_gui_label_get_text(r->gui, r->login.subtitle)), text(n_gui_button_get_label(r->gui, r->login.btn_primary)),
            shown(r->login.area[QV_LF_CONFIRM]), shown(r->login.area[QV_LF_DISPLAY]), qvapp::area_text(r, QV_LF_CONFIRM),
            qvapp::area_text(r, QV_LF_DISPLAY)};
}

// Types USER and the password into the form in the window and presses Enter.
void submit_form(quorvane_app *r, const Window &win, const std::string &user) {
    ASSERT_TRUE(qvapp::loop_until(r, [&] { return r->screen == QV_SCR_LOGIN && !r->redraw; }));
    ASSERT_EQ(win.click_widget(r, r->login.area[QV_LF_USER]), 0);
    ASSERT_EQ(win.key("ctrl+a BackSpace"), 0);
    ASSERT_EQ(win.type(user), 0);
    ASSERT_EQ(win.click_widget(r, r->login.area[QV_LF_PASS]), 0);
    ASSERT_EQ(win.key("ctrl+a BackSpace"), 0);
    ASSERT_EQ(win.type(PASSWORD), 0);
    ASSERT_TRUE(qvapp::loop_until(r, [&] { return qvapp::area_text(r, QV_LF_PASS) == PASSWORD; })) << qvapp::area_text(r, QV_LF_PASS);
    ASSERT_EQ(win.key("Return"), 0);
}

// The same, until the list shows.
void sign_in_through_form(quorvane_app *r, const Window &win, const std::string &user) {
    ASSERT_NO_FATAL_FAILURE(submit_form(r, win, user));
    ASSERT_TRUE(qvapp::loop_until(r, [&] { return r->signed_in && r->screen == QV_SCR_ROSTER; }, 120)) << r->status;
}

/* ---- drafts ---- */

// Dana, signed in by the program's own start-up in this process, with erin's
// account folder beside hers in the one data directory the program has.
struct KeepOnX : ::testing::Test {
    Seeded s;
    qvtest::TempDir erin;
    Window win;
    uint8_t notes[16] = {0x0d, 0x7a, 0x01}, plans[16] = {0x0d, 0x7a, 0x02};
    quorvane_app *d() { return s.dana.a(); }
    std::string data() { return s.dana.dir.file("data"); }

    void SetUp() override {
        QV_NEED_X();
        s.erin_data = erin.file("data");
        win.id = qvapp::start_seeded_on_x(s, kArgs);
        ASSERT_NE(win.id, 0u) << d()->status;
        char from[512], to[512];
        ASSERT_EQ(quorvane_datadir_account_dir(s.erin_data.c_str(), "127.0.0.1", s.port.c_str(), "erin", from, sizeof from), 0);
        ASSERT_EQ(quorvane_datadir_account_dir(data().c_str(), "127.0.0.1", s.port.c_str(), "erin", to, sizeof to), 0);
        std::error_code ec;
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    void TearDown() override {
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred, double seconds = 60) { return qvapp::loop_until(d(), pred, seconds); }
    std::string composer() { return ui_composer_text(&d()->chat.composer); }
    // Opens CONV as a click on its row would, and waits for its frame.
    void open(const uint8_t conv[16], const char *title) {
        quorvane_app_open_conv(d(), conv, title);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && !d()->redraw; }));
    }
    // Writes TEXT in the open conversation's composer and leaves with Escape.
    void write_and_leave(const std::string &text) {
        ASSERT_EQ(win.type(text), 0);
        ASSERT_TRUE(pump_until([&] { return composer() == text; })) << composer();
        escape_to(QV_SCR_ROSTER);
    }
    // The draft CONV's composer takes back when it is opened: waited for as
    // long as a loaded machine needs, or for SECONDS where none may come.
    std::string draft_back(const uint8_t conv[16], const char *title, double seconds = 60) {
        open(conv, title);
        (void)pump_until([&] { return !ui_composer_empty(&d()->chat.composer); }, seconds);
        return composer();
    }
    // Escape, and the screen it leads to: the list, or signed out on the form.
    void escape_to(int screen) {
        ASSERT_EQ(win.key("Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == screen && (screen != QV_SCR_LOGIN || !d()->signed_in) && !d()->redraw; }));
    }
    void two_chats() {
        ASSERT_TRUE(s.create_conv(notes));
        ASSERT_TRUE(s.create_conv(plans));
    }
    int held_drafts() {
        int n = 0;
        for (const chat_draft &k : d()->chat.drafts) n += k.held != 0;
        return n;
    }
};

// Two drafts, Escape to the list and Escape again: signed out with no
// question, as the list's rule says. The drafts were gone after signing in
// again; now they come back to their conversations, while erin, signed in
// on the same program in between, never holds them.
TEST_F(KeepOnX, SigningOutKeepsEveryDraftForItsOwnAccount) {
    two_chats();
    open(notes, "notes");
    write_and_leave("half a thought");
    open(plans, "plans");
    write_and_leave("the other half");
    escape_to(QV_SCR_LOGIN);
    EXPECT_STREQ(d()->status, "Signed out.");
    EXPECT_EQ(held_drafts(), 0) << "nothing of dana's stays in the record";

    sign_in_through_form(d(), win, "erin");
    ASSERT_TRUE(pump_until([&] { return d()->chat.restore_state == 2; }));
    EXPECT_EQ(held_drafts(), 0) << "erin is given none of dana's drafts";
    EXPECT_EQ(draft_back(notes, "notes", 10), "");
    escape_to(QV_SCR_ROSTER);
    escape_to(QV_SCR_LOGIN);

    sign_in_through_form(d(), win, "dana");
    ASSERT_TRUE(pump_until([&] { return d()->chat.restore_state == 2; }));
    EXPECT_EQ(d()->screen, QV_SCR_ROSTER) << "a sign-out reopens no conversation";
    EXPECT_EQ(draft_back(notes, "notes"), "half a thought");
    EXPECT_EQ(draft_back(plans, "plans"), "the other half");
}

// The window is closed by the window manager with one conversation's draft
// open and another's left in the list: both are back after a restart. The
// program is then killed as it signs in again: the kept drafts stay.
TEST_F(KeepOnX, DraftsOutliveAClosedWindowAndAKilledProgram) {
    two_chats();
    open(plans, "plans");
    write_and_leave("left in the list");
    open(notes, "notes");
    ASSERT_EQ(win.type("still open"), 0);
    ASSERT_TRUE(pump_until([&] { return composer() == "still open"; }));
    ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(win.id)), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->running; }));
    save_session(d());  // what the program does when its loop ends (app_run)
    app_shutdown(d());

    // a fresh start of the program on the same folder, signed in by the person
    s.dana.app = std::make_unique<quorvane_app>();
    ASSERT_EQ(qvapp::start_program(d(), [&] {
                  std::vector<std::string> a{"--data", data()};
                  a.insert(a.end(), kArgs.begin(), kArgs.end());
                  return a;
              }()),
              0);
    ASSERT_TRUE(pump_until([] { return qvgui::x_viewable("Quorvane"); }));
    win.id = qvgui::x_window_by_name("Quorvane");
    sign_in_through_form(d(), win, "dana");
    ASSERT_TRUE(pump_until([&] { return d()->chat.restore_state == 2; }));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_EQ(composer(), "still open");
    escape_to(QV_SCR_ROSTER);
    EXPECT_EQ(draft_back(plans, "plans"), "left in the list");
    escape_to(QV_SCR_ROSTER);
    escape_to(QV_SCR_LOGIN);  // signs out: both drafts are written
    app_shutdown(d());
    al_uninstall_system();

    // the program as a process of its own, killed once it signed in
    {
        qvapp::Program p({"--data", data(), "--host", "127.0.0.1:" + s.port, "--user", "dana", "--pass", PASSWORD, "--autoconnect"},
                         erin.file("killed.log"));
        ASSERT_GT(p.pid, 0);
        char account[512];
        ASSERT_EQ(quorvane_datadir_account_dir(data().c_str(), "127.0.0.1", s.port.c_str(), "dana", account, sizeof account), 0);
        // signed in: the sign-in stamps the account's state
        ASSERT_TRUE(qvtest::wait_until([&] { return qvgui::x_viewable("Quorvane"); }, 120000));
        ASSERT_TRUE(qvtest::wait_until(
            [&] { return qvtest::read_file(erin.file("killed.log")).find("signed in") != std::string::npos; }, 120000))
            << qvtest::read_file(erin.file("killed.log"));
        kill(p.pid, SIGKILL);
    }
    ASSERT_TRUE(s.open_and_run([&](quorvane_msgstore *ms) {
        auto kept = std::make_unique<quorvane_ms_draft[]>(QV_MS_SESSION_DRAFTS);
        size_t n = 0;
        ASSERT_EQ(quorvane_msgstore_get_session(ms, nullptr, nullptr, nullptr, nullptr, 0, kept.get(), QV_MS_SESSION_DRAFTS, &n), 0);
        std::vector<std::string> texts;
        for (size_t i = 0; i < n; i++) texts.push_back(kept[i].text);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string>{"left in the list", "still open"}));
    }));
}

// The program, a process of its own, opens the conversation left open at
// its last exit; the person types a draft there and stops, and the program
// is killed (SIGKILL) a moment later, before any exit or sign-out could
// save it: the account's store holds the draft, as the program keeps it
// shortly after the typing stops (it was kept only at exit and sign-out).
TEST_F(KeepOnX, ADraftTypedJustBeforeTheProgramIsKilledIsKept) {
    two_chats();
    open(notes, "notes");
    // what the open chat looks like at its bottom, the empty composer, to
    // know the process's window by it
    qvgui::XPicture want;
    ASSERT_TRUE(pump_until([&] { return want.grab(win.id) && want.w > 0; })) << want.why;
    const int band = 90;
    save_session(d());  // the program opens "notes" again at its next start
    char account[512];
    ASSERT_EQ(quorvane_datadir_account_dir(data().c_str(), "127.0.0.1", s.port.c_str(), "dana", account, sizeof account), 0);
    quorvane_device_keys keys{};
    ASSERT_EQ(quorvane_client_store_open((std::string(account) + "/device.keys").c_str(), PASSWORD, &keys), 0);
    uint8_t secret[32];
    std::memcpy(secret, keys.identity_priv, 32);
    quorvane_device_keys_cleanse(&keys);
    // the session as the store holds it, read from a copy: the running
    // program's own files are never opened by a second writer
    auto kept = [&](std::string *text, uint8_t conv[16]) {
        const std::string peek = erin.file("peek");
        std::error_code ec;
        std::filesystem::remove_all(peek, ec);
        std::filesystem::copy(std::string(account) + "/msgstore", peek, std::filesystem::copy_options::recursive, ec);
        if (ec) return false;
        quorvane_msgstore *ms = quorvane_msgstore_open(peek.c_str(), secret);
        if (!ms) return false;
        int flag = 0;
        uint32_t number = 0;
        char buf[QV_MS_SESSION_TEXT_MAX + 1] = "";
        const bool ok = quorvane_msgstore_get_session(ms, &flag, conv, &number, buf, sizeof buf, nullptr, 0, nullptr) == 0 && flag == 1;
        quorvane_msgstore_close(ms);
        *text = buf;
        return ok;
    };
    app_shutdown(d());
    al_uninstall_system();

    const std::string typed = "typed just before the kill";
    qvapp::Program p({"--data", data(), "--host", "127.0.0.1:" + s.port, "--user", "dana", "--pass", PASSWORD, "--autoconnect", "--theme",
                      "1", "--winsize", "640x560"},
                     erin.file("typed.log"));
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(qvtest::wait_until([&] { return qvgui::x_viewable("Quorvane"); }, 120000));
    const unsigned long id = qvgui::x_window_by_name("Quorvane");
    ASSERT_NE(id, 0u);
    // the chat open again: the window's bottom band as the open chat drew it
    qvgui::XPicture got;
    auto same_bottom = [&] {
        if (!got.grab(id) || got.w != want.w || got.h != want.h) return false;
        size_t differ = 0;
        const size_t from = size_t(want.h - band) * size_t(want.w) * 3;
        for (size_t i = from; i < want.rgb.size(); i++) differ += got.rgb[i] != want.rgb[i];
        return differ < size_t(want.w) * 6;  // a caret's blink and no more
    };
    ASSERT_TRUE(qvtest::wait_until(same_bottom, 120000)) << qvtest::read_file(erin.file("typed.log"));
    ASSERT_EQ(qvapp::xdo("windowactivate --sync " + std::to_string(id) + " type --delay 30 '" + typed + "'"), 0);
    std::string text;
    uint8_t conv[16] = {};
    ASSERT_TRUE(qvtest::wait_until([&] { return kept(&text, conv) && text == typed; }, 120000)) << "the store holds \"" << text << "\"";
    kill(p.pid, SIGKILL);
    ASSERT_TRUE(p.wait_exit(60000));
    ASSERT_TRUE(kept(&text, conv));
    EXPECT_EQ(text, typed);
    EXPECT_EQ(std::memcmp(conv, notes, 16), 0) << "the conversation it was typed in";
    quorvane_cleanse(secret, sizeof secret);
}

/* ---- a file being sent ---- */

constexpr size_t kBig = size_t{64} << 20;

// Files under the server's blob folder whose names end in SUFFIX ("" for all).
std::vector<std::string> server_blobs(const qvtest::ServerProc &srv, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(srv.data + "/blobs", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(name);
    }
    return out;
}

struct FileOnX : KeepOnX {
    std::string big;
    void SetUp() override {
        KeepOnX::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        big = erin.file("big.bin");
        std::string bytes(kBig, '\0');
        for (size_t i = 0; i < kBig; i++) bytes[i] = char((i * 2654435761u) >> 13);
        qvtest::write_file(big, bytes);
        ASSERT_TRUE(s.create_conv(notes));
        open(notes, "notes");
    }
    std::vector<quorvane_worker_outgoing> outgoing() {
        std::vector<quorvane_worker_outgoing> out(QV_MS_OUTBOX_MAX);
        out.resize(d()->worker ? quorvane_worker_outgoing_list(d()->worker, notes, out.data(), out.size()) : 0);
        return out;
    }
    // The file's message in the conversation, as sent: its name and size.
    bool file_message_in_notes() {
        const size_t n = d()->worker ? quorvane_worker_msg_count(d()->worker, notes) : 0;
        for (size_t i = 0; i < n; i++) {
            quorvane_ms_msgrec m{};
            quorvane_file_meta meta{};
            if (quorvane_worker_msg_at(d()->worker, notes, i, &m) == 0 && m.type == QV_MSG_FILE &&
                quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta) == 0)
                return std::string(meta.name) == "big.bin" && meta.blob.size == kBig;
        }
        return false;
    }
    // The window closed by the window manager; the program ends as it does.
    void close_window() {
        ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(win.id)), 0);
        ASSERT_TRUE(pump_until([&] { return !d()->running; }));
        save_session(d());
        app_shutdown(d());
    }
    // The program started again on the same folder and signed in through the form.
    void restart() {
        s.dana.app = std::make_unique<quorvane_app>();
        std::vector<std::string> a{"--data", data()};
        a.insert(a.end(), kArgs.begin(), kArgs.end());
        ASSERT_EQ(qvapp::start_program(d(), a), 0);
        ASSERT_TRUE(pump_until([] { return qvgui::x_viewable("Quorvane"); }));
        win.id = qvgui::x_window_by_name("Quorvane");
        sign_in_through_form(d(), win, "dana");
    }
    // The server started again on its data, as the test binary when HOLD
    // (its uploads stall after that many bytes), with ARGS.
    void restart_server(uint64_t hold, std::vector<std::string> args = {}) {
        if (s.server->proc) {
            ASSERT_EQ(s.server->stop(), 0);
        }
        s.server->product = hold == 0;
        s.server->env.erase("QVS_TEST_BLOB_HOLD");
        if (hold) s.server->env["QVS_TEST_BLOB_HOLD"] = std::to_string(hold);
        s.server->args = std::move(args);
        ASSERT_TRUE(s.server->start(true));
    }
};

// A 64 MB file is sent with the server stopped and the window is closed: it
// vanished. Now the next start sends it, once the server is back; a second
// close while the server holds it half-way leaves its resume id, and the
// start after that resumes it where the server has it: no second upload.
TEST_F(FileOnX, AFileBeingSentWhenTheWindowClosesGoesAfterARestart) {
    ASSERT_EQ(s.server->stop(), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_app_conn_notice(d()) != nullptr; }));
    attach_send_cb(d(), big.c_str());  // what the file dialog hands over
    ASSERT_TRUE(pump_until([&] { return outgoing().size() == 1 && !d()->redraw; }, 120)) << d()->status;
    EXPECT_EQ(outgoing()[0].failed, 0);
    EXPECT_EQ(outgoing()[0].size, kBig);
    close_window();

    restart_server(8u << 20);
    restart();
    open(notes, "notes");
    ASSERT_EQ(outgoing().size(), 1u) << "the file is there, on its way";
    // stalled half-way with its resume id, and the window closed again (the
    // server makes its part before the program has noted the id it answered)
    ASSERT_TRUE(pump_until([&] { return server_blobs(*s.server, ".part").size() == 1; }, 120));
    ASSERT_TRUE(pump_until([&] { return outgoing().size() == 1 && outgoing()[0].resumable == 1; }, 120));
    const std::vector<std::string> part = server_blobs(*s.server, ".part");
    close_window();
    ASSERT_TRUE(s.open_and_run([&](quorvane_msgstore *ms) {
        quorvane_ms_outgoing kept[QV_MS_OUTBOX_MAX];
        ASSERT_EQ(quorvane_msgstore_outbox_list(ms, kept, QV_MS_OUTBOX_MAX), 1);
        EXPECT_EQ(kept[0].upload_id_known, 1) << "the resume id is kept";
    }));

    restart_server(0);
    restart();
    open(notes, "notes");
    ASSERT_TRUE(pump_until([&] { return file_message_in_notes() && outgoing().empty(); }, 120)) << d()->status;
    EXPECT_TRUE(server_blobs(*s.server, ".part").empty()) << "resumed, not started again";
    EXPECT_EQ(server_blobs(*s.server, "").size(), 1u);
    EXPECT_EQ(server_blobs(*s.server, "")[0] + ".part", part[0]) << "the blob is the upload that was resumed";
}

// The server refuses the file (over the account's quota): the chat says it
// was not sent and offers it again; once the server takes it, a click on
// "Send again" sends it. It used to be gone with a line in the status.
// A file sent again ends on the status line as a first send does: the
// "Sending file…" it put there stayed after the file had gone, or had
// failed again.
TEST_F(FileOnX, AFailedFileIsOfferedAgainAndGoesWhenClicked) {
    const std::string failed = "Could not send the file: it waits in its chat to be sent again.";
    restart_server(0, {"--blob-quota-mib", "1"});
    ASSERT_TRUE(pump_until([&] { return d()->worker_code == QV_WS_CONNECTED; }, 120));
    attach_send_cb(d(), big.c_str());
    int x = 0, y = 0;
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && qvapp::mark_centre(d(), "Send again", &x, &y); }, 120)) << d()->status;
    ASSERT_EQ(outgoing().size(), 1u);
    EXPECT_EQ(outgoing()[0].failed, 1);
    // the chat draws the kept file's failure from the store, the pump says it
    // when it takes the worker's end of the send: not always in one tick
    EXPECT_TRUE(pump_until([&] { return d()->status == failed; }, 120)) << d()->status;
    ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/keep-file-not-sent.png").c_str()), 0);
    // sent again while the server still refuses it: failed again, and said so
    set_status(d(), QV_ST_PROGRESS, "");
    ASSERT_EQ(win.click(static_cast<float>(x), static_cast<float>(y)), 0);
    EXPECT_TRUE(pump_until([&] { return d()->status == failed; }, 120)) << d()->status;
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && qvapp::mark_centre(d(), "Send again", &x, &y); }, 120)) << d()->status;
    ASSERT_EQ(outgoing().size(), 1u);
    EXPECT_EQ(outgoing()[0].failed, 1);
    // still offered after a restart
    close_window();
    restart_server(0);
    restart();
    open(notes, "notes");
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && qvapp::mark_centre(d(), "Send again", &x, &y); }, 120));
    ASSERT_EQ(win.click(static_cast<float>(x), static_cast<float>(y)), 0);
    ASSERT_TRUE(pump_until([&] { return file_message_in_notes() && outgoing().empty(); }, 120)) << d()->status;
    ASSERT_TRUE(pump_until([&] { return std::string(d()->status) == "Attachment sent."; }, 120)) << d()->status;
}

// The program, as a process of its own, sends the file in a chat with erin
// and is killed while the server holds the upload half-way. The next start
// resumes it under the kept id and the message goes.
TEST_F(FileOnX, AProgramKilledMidUploadResumesItAtTheNextStart) {
    close_window();
    al_uninstall_system();
    restart_server(8u << 20);
    {
        qvapp::Program p({"--data", data(), "--host", "127.0.0.1:" + s.port, "--user", "dana", "--pass", PASSWORD, "--autoconnect",
                          "--chat", "erin", "--attach", big, "--screenshot", erin.file("never.png"), "--shot-frames", "100000000"},
                         erin.file("killed.log"));
        ASSERT_GT(p.pid, 0);
        ASSERT_TRUE(qvtest::wait_until(
            [&] {
                const std::vector<std::string> part = server_blobs(*s.server, ".part");
                return part.size() == 1 && std::filesystem::file_size(s.server->data + "/blobs/" + part[0]) >= (8u << 20);
            },
            120000))
            << qvtest::read_file(erin.file("killed.log"));
        kill(p.pid, SIGKILL);
    }
    const std::vector<std::string> part = server_blobs(*s.server, ".part");
    ASSERT_EQ(part.size(), 1u);
    restart_server(0);
    restart();
    // the file's message, in whichever conversation the chat with erin is
    auto sent = [&] {
        for (size_t c = 0; c < quorvane_worker_conv_count(d()->worker); c++) {
            uint8_t id[16];
            if (quorvane_worker_conv_at(d()->worker, c, id) != 0) continue;
            for (size_t i = 0; i < quorvane_worker_msg_count(d()->worker, id); i++) {
                quorvane_ms_msgrec m{};
                quorvane_file_meta meta{};
                if (quorvane_worker_msg_at(d()->worker, id, i, &m) == 0 && m.type == QV_MSG_FILE &&
                    quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta) == 0 &&
                    std::string(meta.name) == "big.bin" && meta.blob.size == kBig)
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pump_until(sent, 120)) << d()->status;
    EXPECT_TRUE(server_blobs(*s.server, ".part").empty()) << "resumed, not started again";
    ASSERT_EQ(server_blobs(*s.server, "").size(), 1u);
    EXPECT_EQ(server_blobs(*s.server, "")[0] + ".part", part[0]);
}

/* ---- the form after a sign-out ---- */

// A person creates an account in the window and signs out: the form came
// back as "Create your account" with the confirmation still filled in, so
// Enter registered again. It is the sign-in form, and Enter signs in.
struct FormOnX : ::testing::Test {
    qvtest::TempDir dir;
    qvtest::ServerProc srv{{}, true};
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    Window win;
    quorvane_app *r() { return app.get(); }
    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(srv.start());
        std::vector<std::string> a{"--data", dir.file("data")};
        a.insert(a.end(), kArgs.begin(), kArgs.end());
        ASSERT_EQ(qvapp::start_program(r(), a), 0);
        ASSERT_TRUE(qvapp::loop_until(r(), [] { return qvgui::x_viewable("Quorvane"); }, 120));
        win.id = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win.id, 0u);
    }
    void TearDown() override {
        app_shutdown(r());
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred, double seconds = 60) { return qvapp::loop_until(r(), pred, seconds); }
    void fill(int field, const std::string &text) {
        ASSERT_EQ(win.click_widget(r(), r()->login.area[field]), 0);
        ASSERT_EQ(win.key("ctrl+a BackSpace"), 0);
        ASSERT_EQ(win.type(text), 0);
        ASSERT_TRUE(pump_until([&] { return qvapp::area_text(r(), field) == text; })) << field;
    }
};

TEST_F(FormOnX, AfterCreatingAnAccountTheFormComesBackAsSignIn) {
    ASSERT_TRUE(pump_until([&] { return !r()->redraw; }));
    ASSERT_EQ(win.click_widget(r(), r()->login.btn_secondary), 0);  // "Create an account"
    ASSERT_TRUE(pump_until([&] { return r()->login.register_mode == 1 && !r()->redraw; }));
    fill(QV_LF_SERVER, "127.0.0.1:" + srv.port);
    fill(QV_LF_DISPLAY, "Greta G");
    fill(QV_LF_USER, "greta");
    fill(QV_LF_PASS, PASSWORD);
    fill(QV_LF_CONFIRM, PASSWORD);
    ASSERT_EQ(win.click_widget(r(), r()->login.btn_primary), 0);  // "Create account"
    // her new account's recovery key is offered first; Escape puts it off
    ASSERT_TRUE(pump_until([&] { return r()->signed_in && r()->screen == QV_SCR_RKSHOW; }, 120)) << r()->status;
    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return r()->screen == QV_SCR_ROSTER && !r()->redraw; }));

    ASSERT_EQ(win.key("Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return r()->screen == QV_SCR_LOGIN && !r()->signed_in && !r()->redraw; }));
    ASSERT_EQ(capture(r(), (qvgui::shots_dir() + "/keep-form-after-signout.png").c_str()), 0);
    const FormShown f = form_of(r());
    EXPECT_EQ(f.subtitle, "Sign in");
    EXPECT_EQ(f.primary, "Log in");
    EXPECT_FALSE(f.confirm_shown);
    EXPECT_FALSE(f.display_shown);
    EXPECT_EQ(f.confirm, "") << "the confirmation is not kept for another registration";
    EXPECT_EQ(f.display, "");

    // Enter in the password field signs greta in; it does not register her
    // again (the key she put off is offered again)
    fill(QV_LF_USER, "greta");
    fill(QV_LF_PASS, PASSWORD);
    ASSERT_EQ(win.key("Return"), 0);
    ASSERT_TRUE(pump_until([&] { return r()->signed_in && r()->screen == QV_SCR_RKSHOW; }, 120)) << r()->status;
}

/* ---- one account, one window ---- */

// Dana is signed in in one window, a `quorvane` process of its own, and
// signs in to the same account through the form of a second one, this
// process's, on the same folder: the second says the account is open
// elsewhere and waits, its words whole inside its box and above its button
// at the size it opened with and at the smallest the program takes. Cancel,
// clicked, takes it back to the form; signed in again, it goes on to the
// list by itself once the first window lets the account go, closed by the
// window manager or signed out with Escape.
constexpr char kOpenElsewhere[] = "This account is open in another Quorvane window. Waiting for it to close…";
constexpr int kSmallest = 200;  // the smallest side "--winsize" takes

enum class LetGo { Quits, SignsOut };

struct SecondWindowOnX : ::testing::TestWithParam<LetGo> {
    qvtest::TempDir dir;
    qvtest::ServerProc srv{{}, true};
    std::unique_ptr<qvapp::Program> first;
    unsigned long first_win = 0;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    Window win;
    quorvane_app *r() { return app.get(); }
    std::string data() { return dir.file("data"); }
    std::string first_marks() { return dir.file("first.marks"); }
    std::string first_log() { return qvtest::read_file(dir.file("first.log")); }

    void SetUp() override {
        QV_NEED_X();
        std::string why;
        ASSERT_TRUE(dana_registered().start_copies(srv, {data()}, &why)) << why;
        const std::vector<std::string> host{"--host", "127.0.0.1:" + srv.port}, look{"--theme", "1", "--winsize", "620x560"};
        std::vector<std::string> a{"--data", data(), "--user", "dana", "--pass", PASSWORD, "--autoconnect"};
        a.insert(a.end(), host.begin(), host.end());
        a.insert(a.end(), look.begin(), look.end());
        std::vector<unsigned long> before = qvgui::x_windows_named("Quorvane");
        first = std::make_unique<qvapp::Program>(a, dir.file("first.log"), dir.path, std::vector<std::string>{}, nullptr,
                                                 std::vector<std::string>{"QV_MARKS_FILE=" + first_marks()});
        ASSERT_GT(first->pid, 0);
        ASSERT_TRUE(qvapp::place_new_window(before, 0, &first_win)) << first_log();
        ASSERT_TRUE(first_shows("screen:roster")) << first_log();

        before = qvgui::x_windows_named("Quorvane");
        std::vector<std::string> b{"--data", data()};
        b.insert(b.end(), host.begin(), host.end());
        b.insert(b.end(), look.begin(), look.end());
        ASSERT_EQ(qvapp::start_program(r(), b), 0);
        ASSERT_TRUE(qvapp::place_new_window(before, 640, &win.id));
    }
    void TearDown() override {
        app_shutdown(r());
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred, double seconds = 120) { return qvapp::loop_until(r(), pred, seconds); }
    bool first_shows(const std::string &screen) {
        return qvtest::wait_until([&] { return qvtest::read_file(first_marks()).find(screen) != std::string::npos; }, 120000);
    }
    // The connecting window's lines as shown, one space between them.
    std::string modal_text() {
        std::string out;
        for (int id : r()->modal.body)
            if (n_gui_widget_is_visible(r()->gui, id)) out += (out.empty() ? "" : " ") + std::string(n_gui_label_get_text(r()->gui, id));
        return out;
    }
    bool waiting() { return r()->screen == QV_SCR_CONNECTING && modal_text() == kOpenElsewhere && !r()->redraw; }
    // Why the connecting window does not lie inside the program's, or a
    // line of its text not inside its box, whole, above the button; "" when all do.
    std::string misfit() {
        N_GUI_CTX *g = r()->gui;
        const N_GUI_WINDOW *m = n_gui_get_window(g, r()->modal.win);
        if (!m) return "no connecting window";
        std::string why;
        if (m->x < 0 || m->y < 0 || m->x + m->w > r()->disp_w || m->y + m->h > r()->disp_h) why += "the window sticks out; ";
        float bx, by, bw, bh;
        if (!n_gui_widget_screen_rect(g, r()->modal.primary, &bx, &by, &bw, &bh)) return why + "no button";
        if (by + bh > m->y + m->h) why += "the button sticks out; ";
        for (int id : r()->modal.body) {
            float x, y, w, h;
            if (!n_gui_widget_is_visible(g, id) || !n_gui_widget_screen_rect(g, id, &x, &y, &w, &h)) continue;
            const char *t = n_gui_label_get_text(g, id);
            if (x < m->x || x + w > m->x + m->w || y < m->y) why += std::string("\"") + t + "\" outside the window; ";
            if (y + h > by) why += std::string("\"") + t + "\" over the button; ";
            if (_text_w(r()->font, t) > w - 2 * g->style.label_padding) why += std::string("\"") + t + "\" wider than its box; ";
        }
        return why;
    }
    // The program's window made W x H by the window manager, and laid out anew.
    void resize(int w, int h) {
        ASSERT_EQ(qvapp::xdo("windowsize " + std::to_string(win.id) + " " + std::to_string(w) + " " + std::to_string(h)), 0);
        ASSERT_TRUE(pump_until([&] { return r()->disp_w == w && r()->disp_h == h && !r()->redraw; })) << r()->disp_w << "x" << r()->disp_h;
    }
};

TEST_P(SecondWindowOnX, WaitsSaysWhyCancelsAndGoesOnOnceTheFirstLetsGo) {
    ASSERT_NO_FATAL_FAILURE(submit_form(r(), win, "dana"));
    ASSERT_TRUE(pump_until([&] { return waiting(); })) << "shown: \"" << modal_text() << "\"; status: " << r()->status;
    EXPECT_EQ(misfit(), "");
    EXPECT_TRUE(qvgui::x_screenshot(win.id, "keep-open-elsewhere.png"));
    ASSERT_NO_FATAL_FAILURE(resize(kSmallest, kSmallest));
    ASSERT_TRUE(pump_until([&] { return waiting(); })) << modal_text();
    EXPECT_EQ(misfit(), "");
    EXPECT_TRUE(qvgui::x_screenshot(win.id, "keep-open-elsewhere-smallest.png"));

    ASSERT_EQ(win.click_widget(r(), r()->modal.primary), 0);  // "Cancel"
    ASSERT_TRUE(pump_until([&] { return r()->screen == QV_SCR_LOGIN && !r()->worker && !r()->redraw; })) << r()->status;
    EXPECT_FALSE(r()->signed_in);
    EXPECT_EQ(waitpid(first->pid, nullptr, WNOHANG), 0) << "the first window is still there";

    ASSERT_NO_FATAL_FAILURE(resize(620, 560));
    ASSERT_NO_FATAL_FAILURE(submit_form(r(), win, "dana"));
    ASSERT_TRUE(pump_until([&] { return waiting(); })) << modal_text();
    if (GetParam() == LetGo::Quits) {
        ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + std::to_string(first_win)), 0);
        ASSERT_TRUE(first->wait_exit(120000)) << first_log();
        EXPECT_TRUE(WIFEXITED(first->status) && WEXITSTATUS(first->status) == 0) << first->status;
    } else {
        ASSERT_EQ(qvapp::xdo("windowactivate --sync " + std::to_string(first_win) + " key Escape"), 0);
        ASSERT_TRUE(first_shows("screen:login")) << first_log();
    }
    ASSERT_TRUE(pump_until([&] { return r()->signed_in && r()->screen == QV_SCR_ROSTER && !r()->redraw; })) << r()->status;
    EXPECT_TRUE(qvgui::x_screenshot(win.id, GetParam() == LetGo::Quits ? "keep-went-on-after-quit.png" : "keep-went-on-after-signout.png"));
}

INSTANTIATE_TEST_SUITE_P(FirstWindow, SecondWindowOnX, ::testing::Values(LetGo::Quits, LetGo::SignsOut),
                         [](const ::testing::TestParamInfo<LetGo> &i) { return i.param == LetGo::Quits ? "Quits" : "SignsOut"; });

}  // namespace
