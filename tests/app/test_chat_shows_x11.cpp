// What the chat window says, in the program's own window on a private X
// server with a window manager: dana's program runs in this process, signed
// in on the server program, driven through the X server (xdotool keys and
// clicks, xclip's clipboard) and read from its pictures; erin is a second
// signed-in record in this process. Notices: a paste warning passes once it
// could be read; the connection's state shows beside whatever the chat or
// the list has to say while the server is gone, a file on its way among it;
// a notice stays on the screen it was said on. Bubbles: inline code stands
// on a tint, and our own pictures and stickers say "Sent", then "Read".
#include "chat_pair_x11_support.h"

#include "ui_chat.h"
#include "ui_emoji.h"
#include "ui_convrow.h"
#include "ui_kit.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

constexpr char kReconnecting[] = "Reconnecting…";

struct Notices : ChatPairOnX {
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
        }
    }
    // The chat's notices in the last frame, each by its first line, top down.
    std::vector<std::string> said() {
        app_kit_use(d());
        std::vector<std::string> out;
        const char *label = nullptr;
        float x, y, w, h;
        for (int i = 0; ui_mark_at(i, &label, &x, &y, &w, &h); i++)
            if (!std::strncmp(label, "notice: ", 8)) out.emplace_back(label + 8);
        return out;
    }
    bool says(const std::string &start) {
        for (const std::string &s : said())
            if (s.rfind(start, 0) == 0) return true;
        return false;
    }
    bool settled() { return !d()->redraw; }
    // The window's picture once nothing more is owed, saved as NAME.
    std::string settled_shot(const std::string &name) {
        EXPECT_TRUE(pump_until([&] { return settled(); }));
        const std::string path = qvgui::shots_dir() + "/" + name;
        EXPECT_EQ(capture(d(), path.c_str()), 0);
        return path;
    }
    // The pasted text past what a message holds, and its warning shown.
    void paste_too_much() {
        qvapp::ClipboardHolding clip(std::string(5000, 'x'));
        ASSERT_TRUE(clip.held);
        ASSERT_EQ(xdo("key ctrl+v"), 0);
        ASSERT_TRUE(pump_until([&] { return says("Pasted the first 4096 of 5000 bytes") && settled(); })) << d()->status;
    }
    void server_gone() {
        ASSERT_EQ(s.server->stop(), 0);
        ASSERT_TRUE(pump_until([&] { return says(kReconnecting) && settled(); })) << d()->worker_code;
    }
    // Pixels of palette SLOT in the picture PATH within the box.
    static int slot_pixels(const std::string &path, int slot, float x, float y, float w, float h) {
        return qvapp::pixels_of(path, x, y, w, h, slot);
    }
    // The chat's notice line N (0 the first) as a box across the window.
    void notice_row(int n, float *y, float *h) {
        const float s = d()->scale, L = static_cast<float>(al_get_font_line_height(d()->font));
        *y = 56 * s + L + 16 * s + static_cast<float>(n) * (8 + L);
        *h = L + 6;
    }
};

// A paste past what a message holds is told, and the telling passes once it
// could be read; while it is up, the server goes and "Reconnecting…" shows
// above it, in its own line (the warning stood where the connection's state
// should have been, for as long as the chat was open).
TEST_F(Notices, APasteWarningPassesAndTheConnectionsStateShowsAboveIt) {
    open_dm();
    paste_too_much();
    const double shown = n_gui_get_time();
    server_gone();
    const std::vector<std::string> both = said();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], kReconnecting);
    EXPECT_EQ(both[1].rfind("Pasted the first 4096", 0), 0u) << both[1];
    const std::string pic = settled_shot("notices-both.png");
    float y, h;
    notice_row(0, &y, &h);
    EXPECT_GT(slot_pixels(pic, UI_COL_WARNING, 0, y, WIN_W, h), 20) << "the connection's pill";
    notice_row(1, &y, &h);
    EXPECT_GT(slot_pixels(pic, UI_COL_WARNING, 0, y, WIN_W, h), 20) << "the paste's warning below it";

    // nothing more happens: the warning goes by itself, the link's state stays
    ASSERT_TRUE(pump_until([&] { return !says("Pasted") && settled(); })) << d()->status;
    EXPECT_GE(n_gui_get_time() - shown, app_notice_life("Pasted the first 4096 of 5000 bytes: a message holds 4096 bytes.") - 0.5);
    EXPECT_EQ(said(), std::vector<std::string>{kReconnecting});
    EXPECT_EQ(std::string(ui_composer_text(&d()->chat.composer)), std::string(4096, 'x')) << "what was pasted stays";
}

// A file on its way when the server goes: "Sending file…" and
// "Reconnecting…" both show (the first hid a 14-second outage).
TEST_F(Notices, AFileOnItsWayShowsBesideTheOutage) {
    // the server holds uploads after their first megabyte: the file stays on its way
    ASSERT_EQ(s.server->stop(), 0);
    s.server->product = false;
    s.server->env["QVS_TEST_BLOB_HOLD"] = std::to_string(1u << 20);
    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return d()->worker_code == QV_WS_CONNECTED && e()->worker_code == QV_WS_CONNECTED; }, 120));
    open_dm();
    const std::string big = erin.dir.file("film.bin");
    qvtest::write_file(big, std::string(4u << 20, 'f'));
    attach_send_cb(d(), big.c_str());  // what the file dialog hands over
    ASSERT_TRUE(pump_until([&] { return says("Sending file…") && settled(); })) << d()->status;
    server_gone();
    EXPECT_EQ(said(), (std::vector<std::string>{kReconnecting, "Sending file…"}));
    const std::string pic = settled_shot("notices-file-outage.png");
    float y, h;
    notice_row(0, &y, &h);
    EXPECT_GT(slot_pixels(pic, UI_COL_WARNING, 0, y, WIN_W, h), 20) << "the connection's pill";
}

// A warning said in the chat is the chat's: the list shows nothing of it,
// and the chat opened again has left it behind. On the list, the
// connection's state and the list's own refusal stand side by side.
TEST_F(Notices, ANoticeStaysOnItsScreenAndTheListShowsBothLines) {
    open_dm();
    paste_too_much();
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));
    const char *on_list = n_gui_label_get_text(d()->gui, d()->roster.status);
    EXPECT_STREQ(on_list ? on_list : "", "") << "the chat's warning followed to the list";
    char title[UI_CONVROW_TITLE_MAX];
    ui_convrow_title(d(), conv, title, sizeof title);
    int x = 0, y = 0;
    ASSERT_TRUE(pump_until([&] { return qvapp::mark_centre(d(), title, &x, &y); })) << title;
    ASSERT_EQ(xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }));
    EXPECT_EQ(said(), std::vector<std::string>{}) << "the warning came back with the chat";
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && settled(); }));

    // the list: the server gone, then a name it cannot take typed in
    ASSERT_EQ(s.server->stop(), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_app_conn_notice(d()) != nullptr && settled(); }));
    float fx, fy, fw, fh;
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.area, &fx, &fy, &fw, &fh));
    ASSERT_EQ(xdo(at(fx + fw / 2, fy + fh / 2) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == d()->roster.area && settled(); }));
    ASSERT_EQ(xdo("type --delay 10 'no such name!'"), 0);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_ERROR && d()->status[0] && settled(); })) << d()->status;
    const std::string pic = settled_shot("notices-list-both.png");
    float cx, cy, cw, ch, sx, sy, sw, sh;
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.conn, &cx, &cy, &cw, &ch));
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.status, &sx, &sy, &sw, &sh));
    EXPECT_STREQ(n_gui_label_get_text(d()->gui, d()->roster.conn), kReconnecting);
    EXPECT_STREQ(n_gui_label_get_text(d()->gui, d()->roster.status), d()->status);
    EXPECT_GT(slot_pixels(pic, UI_COL_WARNING, cx, cy, cw, ch), 20) << "the connection's state";
    EXPECT_GT(slot_pixels(pic, UI_COL_DANGER, sx, sy, sw, sh), 20) << "the refusal beside it";
    EXPECT_GE(sx, cx + cw - 1) << "side by side";
}

/* ---- bubbles ---- */

struct Bubbles : Notices {
    // The label of the last frame's mark that starts with PREFIX, "" none.
    std::string mark_from(const std::string &prefix) {
        app_kit_use(d());
        const char *label = nullptr;
        float x, y, w, h;
        std::string found;
        for (int i = 0; ui_mark_at(i, &label, &x, &y, &w, &h); i++)
            if (!std::strncmp(label, prefix.c_str(), prefix.size())) found = label;
        return found;
    }
    static bool ends_with(const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }
    // The pointer on the header's empty middle: no row shows its buttons.
    void pointer_away() {
        const float s_ = d()->scale;
        ASSERT_EQ(xdo(at(WIN_W / 2.0f, 30 * s_)), 0);
        ASSERT_TRUE(pump_until([&] { return d()->mouse.y == static_cast<int>(std::lround(30 * s_)) && settled(); }));
    }
    // Of the text line at Y (its top) between X0 and X1, in PATH: the share
    // of the pixels just under its top (above every glyph) that are SLOT.
    static double ground_share(const std::string &path, int slot, float x0, float x1, float y) {
        const float w = x1 - x0;
        if (w < 4) return -1;
        return static_cast<double>(qvapp::pixels_of(path, x0 + 1, y + 2, w - 2, 2, slot)) / (2.0 * (std::floor(w - 2)));
    }
};

// A code span in erin's bubble and in dana's own, typed through the X
// server: its characters stand on a tint, the plain words before it on the
// bubble's own colour (set in the monospaced font alone, at the text's
// size, it read as plain text).
TEST_F(Bubbles, InlineCodeStandsOnATint) {
    open_dm();
    const std::string theirs = "plain `code` plain", mine = "mine `code` here";
    ASSERT_EQ(quorvane_worker_send_text(e()->worker, conv, theirs.c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return index_of(d(), conv, theirs.c_str()) != UINT64_MAX; }));
    ASSERT_EQ(xdo("type --delay 10 '" + mine + "'"), 0);
    ASSERT_TRUE(pump_until([&] { return ui_composer_text(&d()->chat.composer) == mine; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return index_of(d(), conv, mine.c_str()) != UINT64_MAX; }));
    pointer_away();
    const std::string pic = settled_shot("shows-code-span.png");
    const struct {
        const std::string &text;
        int bubble;
        size_t plain0, plain1, code0, code1;  // atoms: the first word, and the span's four
    } rows[] = {
        {theirs, UI_COL_PANEL, 0, 5, 6, 10},
        {mine, UI_COL_ACCENT, 0, 4, 5, 9},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        const uint64_t i = index_of(d(), conv, r.text.c_str());
        float p0, p1, c0, c1, y;
        ASSERT_TRUE(atom_point(d(), conv, i, r.plain0, &p0, &y));
        ASSERT_TRUE(atom_point(d(), conv, i, r.plain1, &p1, &y));
        ASSERT_TRUE(atom_point(d(), conv, i, r.code0, &c0, &y));
        ASSERT_TRUE(atom_point(d(), conv, i, r.code1, &c1, &y));
        const float top = y - static_cast<float>(al_get_font_line_height(d()->font)) / 2;
        EXPECT_GT(ground_share(pic, r.bubble, p0, p1, top), 0.9) << "the plain word stands on the bubble";
        EXPECT_LT(ground_share(pic, r.bubble, c0, c1, top), 0.1) << "the code span stands on the bubble too";
    }
}

// Our own picture and sticker say "Sent" under way, and "Read" once erin's
// read mark covers them, as a text bubble does (they said nothing); the
// receipt alone brings the frame that says so (the window went on saying
// "Sent" until something else moved in it).
TEST_F(Bubbles, OurPictureAndStickerSayWhetherTheyWereRead) {
    ASSERT_TRUE(chatseed::publish_stickers(*s.server, QV_PACK_DIR));
    const std::string pack = qvtest::read_file(std::string(QV_PACK_DIR) + "/stickers/pack");
    const auto version = static_cast<uint32_t>(std::stoul(pack.substr(pack.find("\nversion ") + 9)));
    ASSERT_TRUE(pump_until([&] { return ui_emoji_version(d()->sticker_r) == version; }, 120)) << ui_emoji_version(d()->sticker_r);
    open_dm();
    const std::string png = erin.dir.file("dot.png");
    ASSERT_EQ(qvtest::run_command("convert -size 400x200 xc:'#2060c0' png:'" + png + "'"), 0);
    attach_send_cb(d(), png.c_str());  // what the file dialog hands over
    ASSERT_TRUE(pump_until([&] { return d()->status_kind == QV_ST_SUCCESS || d()->status_kind == QV_ST_ERROR; }, 120));
    ASSERT_STREQ(d()->status, "Attachment sent.");
    ASSERT_EQ(quorvane_worker_send_sticker(d()->worker, conv, "grin", version), 0);
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "noted"), 0);
    pointer_away();
    const auto all_say = [&](const char *state) {
        return ends_with(mark_from("dot.png — "), state) && ends_with(mark_from("grin — "), state) &&
               ends_with(mark_from("noted — "), state) && settled();
    };
    ASSERT_TRUE(pump_until([&] { return all_say("· Sent"); }, 120)) << mark_from("dot.png — ") << " / " << mark_from("grin — ");
    settled_shot("shows-media-sent.png");

    // erin reads them; nothing else happens in dana's window meanwhile
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(e()->worker, conv) == 3; }));
    ASSERT_EQ(quorvane_worker_mark_read(e()->worker, conv), 0);
    ASSERT_TRUE(pump_until([&] { return all_say("· Read"); }, 120))
        << mark_from("dot.png — ") << " / " << mark_from("grin — ") << " / " << mark_from("noted — ");
    settled_shot("shows-media-read.png");
}

}  // namespace
