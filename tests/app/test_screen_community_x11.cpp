// The community screens as a person meets them: the program's own start-up
// in a window on a private X server (with openbox), signed in as the
// server's admin, every screen reached by clicks through the X server from
// the conversation list ("+" menu, the instance's "Manage…", a channel's
// "Manage" in its chat), each
// photographed in a light and a dark theme against reviewed golden images,
// and each left by Escape or its own button.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"

#include "quorvane_bundle.h"
#include "screen_roster.h"
#include "ui_kit.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

auto *xs = qvgui::use_x_server(true);

qvapp::RegisteredOnce &ada_registered() {
    static qvapp::RegisteredOnce once{{"ada"}};
    return once;
}

struct CommunityOnX : qvapp::ProgramOnX {
    qvtest::ServerProc srv{{}, true};
    const uint8_t inst[16] = {0x61, 0x64, 0x61, 0x21};
    const uint8_t general[16] = {0x67, 1}, lobby[16] = {0x6c, 1};

    void SetUp() override {
        QV_NEED_X();
        std::string why;
        ASSERT_TRUE(ada_registered().start_copies(srv, {dir.file("data")}, &why)) << why;
        open({"--data", dir.file("data"), "--theme", "1", "--host", "127.0.0.1:" + srv.port, "--user", "ada", "--pass", qvapp::kPassword,
              "--autoconnect"});
    }
    template <class F> bool pump_until(F pred) { return qvapp::loop_until(a(), pred, 120); }
    int xdo(const std::string &args) { return qvapp::xdo(args); }
    bool marked(const char *label) {
        app_kit_use(a());
        return ui_find_mark(label, nullptr, nullptr, nullptr, nullptr) == 1;
    }
    // A click through the X server at the middle of what a frame drew as LABEL.
    bool click_mark(const char *label) {
        int x = 0, y = 0;
        if (!pump_until([&] { return qvapp::mark_centre(a(), label, &x, &y); })) return ADD_FAILURE() << "nothing drawn as " << label, false;
        return click_at(x, y);
    }
    bool click_at(int x, int y) {
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
    }
    bool key(const char *name) { return xdo("key --window " + std::to_string(win) + " " + name) == 0; }
    // The "+" of the list, then the menu item LABEL.
    bool menu(const char *label) {
        if (!pump_until([&] { return a()->screen == QV_SCR_ROSTER && !a()->redraw; })) return false;
        const float *p = a()->roster.roster_plus;
        if (!click_at(static_cast<int>(p[0] + p[2] / 2), static_cast<int>(p[1] + p[3] / 2))) return false;
        return pump_until([&] { return a()->roster.menu_open == 1; }) && click_mark(label);
    }
    // The pointer where nothing is, and the frames settled.
    bool settle() {
        return xdo("mousemove --window " + std::to_string(win) + " 5 " + std::to_string(a()->disp_h - 5)) == 0 &&
               pump_until([&] { return a()->mouse.y == a()->disp_h - 5 && !a()->redraw; });
    }
    // STEM-light.png, then STEM-dark.png after a theme change (which rebuilds
    // the toolkit: the screen comes back in the dark one), against their
    // golden images; the light theme again after.
    void photograph(const std::string &stem, int screen) {
        ASSERT_TRUE(settle());
        ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-light.png").c_str()), 0);
        EXPECT_TRUE(qvgui::matches_golden(stem + "-light.png", 400));
        for (int theme : {0, 1}) {
            ui_theme_set(static_cast<unsigned>(theme));
            a()->gui_rebuild = 1;
            a()->redraw = 1;
            ASSERT_TRUE(pump_until([&] { return a()->screen == screen && !a()->redraw && !a()->gui_rebuild; }));
            ASSERT_TRUE(settle());
            if (theme == 0) {
                ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-dark.png").c_str()), 0);
                EXPECT_TRUE(qvgui::matches_golden(stem + "-dark.png", 400));
            }
        }
    }
};

TEST_F(CommunityOnX, EveryScreenByClicksInLightAndDark) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    quorvane_worker *w = a()->worker;
    // an instance with two categories and a channel, and a listed channel outside it
    const uint8_t ck[32] = {7};
    ASSERT_EQ(quorvane_worker_create_channel(w, general, ck, 0, nullptr, 0, inst), 0);
    ASSERT_EQ(quorvane_worker_set_group_name(w, general, "general"), 0);
    ASSERT_EQ(quorvane_worker_instance_meta_set(w, inst, "Projects\nSocial"), 0);
    ASSERT_EQ(quorvane_worker_create_channel(w, lobby, ck, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvane_worker_set_group_name(w, lobby, "lobby"), 0);
    ASSERT_EQ(quorvane_worker_channel_set_listing(w, lobby, "lobby"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->roster.inst_count == 1 && a()->roster.inst_recs[0].category_count == 2; }));

    // the directory, from the "+" menu
    ASSERT_TRUE(menu("Browse channels…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHANNELS && marked("lobby") && marked("Open"); }));
    photograph("channels", QV_SCR_CHANNELS);
    // its "New channel": private at first; "Public" chosen by a click
    ASSERT_TRUE(click_mark("New channel"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_NEWCHANNEL; }));
    EXPECT_EQ(a()->newchannel.nc_listed, 0);
    ASSERT_TRUE(click_mark("Public"));
    ASSERT_TRUE(pump_until([&] { return a()->newchannel.nc_listed == 1; }));
    photograph("newchannel", QV_SCR_NEWCHANNEL);
    // Escape goes back to the directory, whose "Back" goes to the list
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHANNELS; }));
    ASSERT_TRUE(click_mark("Back"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));

    // administration, for the server's admin
    ASSERT_TRUE(menu("Approvals…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ADMIN && a()->admin.ret_known && quorvane_worker_admin_ready(w); }))
        << a()->screen << " " << a()->admin.ret_known << " " << a()->admin.ret_asked << " " << quorvane_worker_admin_ready(w) << " "
        << quorvane_worker_retention_ready(w);
    photograph("admin", QV_SCR_ADMIN);
    ASSERT_TRUE(click_mark("Users"));
    ASSERT_TRUE(pump_until([&] { return a()->admin.admin_users_tab == 1 && marked("ada"); }));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));

    // joining an instance: a code typed, Enter, the server's answer
    ASSERT_TRUE(menu("Join an instance…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_JOININST; }));
    photograph("joininst", QV_SCR_JOININST);
    ASSERT_TRUE(xdo("type --window " + std::to_string(win) + " 0123456789abcdef0123456789ABCDEF") == 0);
    ASSERT_TRUE(key("Return"));
    ASSERT_TRUE(pump_until([&] { return !std::strcmp(a()->status, "Unknown invite."); })) << a()->status;
    ASSERT_TRUE(click_mark("Cancel"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));

    // managing the instance: its icon in the bar, then "Manage…"
    ASSERT_TRUE(click_mark(a()->roster.inst_recs[0].name));
    ASSERT_TRUE(pump_until([&] { return a()->roster.cur_instance == 0; }));
    ASSERT_TRUE(click_mark("Manage…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_INSTMANAGE && marked("ada (you) (admin)") && a()->instmanage.invites_copied; }));
    EXPECT_EQ(std::string(n_gui_textarea_get_text(a()->gui, a()->instmanage.field)), "Projects, Social");
    photograph("instmanage", QV_SCR_INSTMANAGE);
    // the categories edited with the keyboard and saved with the button
    ASSERT_TRUE(key("ctrl+a"));
    ASSERT_TRUE(xdo("type --window " + std::to_string(win) + " 'Projects, Social, Games'") == 0);
    ASSERT_TRUE(click_mark("Save categories"));
    ASSERT_TRUE(pump_until([&] { return !std::strcmp(a()->status, "Done."); })) << a()->status;
    ASSERT_TRUE(pump_until([&] { return a()->roster.inst_recs[0].category_count == 3; }));
    ASSERT_TRUE(click_mark("Back"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));
    // the directory with the instance selected lists its channels only: "lobby" is not one
    ASSERT_TRUE(menu("Browse channels…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHANNELS && a()->channels.rows_valid && a()->channels.dir_copied; }));
    EXPECT_FALSE(marked("lobby"));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));

    // the channel's place from its group information: its row in the
    // instance view, "Manage" in the chat's header, then the category
    // walked by a click to the first category
    ASSERT_TRUE(click_mark("general"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT; }));
    ASSERT_TRUE(click_mark("Manage"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_GROUPINFO && marked("Category: (none)") && marked("Default channel: off"); }));
    ASSERT_TRUE(click_mark("Category: (none)"));
    ASSERT_TRUE(pump_until([&] { return marked("Category: Projects") && !std::strcmp(a()->status, "Done."); })) << a()->status;
    EXPECT_EQ(a()->roster.inst_recs[0].conversation_category[0], a()->roster.inst_recs[0].category_index[0]);
    photograph("groupinfo-channel", QV_SCR_GROUPINFO);
    ASSERT_TRUE(click_mark("Back"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT; }));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));
}

}  // namespace

namespace {

// A drag whose button comes up over an instance's icon is no click on it:
// Home stays selected, whether the drag began over the list (where it
// scrolls it) or above it, where nothing takes a drag and its end used to
// count as a click on whatever lay under the pointer then. A plain click on
// the icon still selects the instance.
TEST_F(CommunityOnX, ADragThatEndsOverAnInstanceIconDoesNotSwitchToIt) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    const uint8_t ck[32] = {7};
    ASSERT_EQ(quorvane_worker_create_channel(a()->worker, general, ck, 0, nullptr, 0, inst), 0);
    ASSERT_TRUE(pump_until([&] { return a()->roster.inst_count == 1; }));
    const std::string name = a()->roster.inst_recs[0].name;
    int ix = 0, iy = 0;
    ASSERT_TRUE(pump_until([&] { return !a()->redraw && qvapp::mark_centre(a(), name.c_str(), &ix, &iy); }));
    ASSERT_EQ(a()->roster.cur_instance, -1);
    const float s = a()->scale, top = a()->roster.roster_list_top;
    const struct {
        const char *from;
        int x, y;
    } drags[] = {
        {"above the list", ix, static_cast<int>(top) - 6},
        {"Home's icon", ix, static_cast<int>(top + 4 * s + 20 * s)},
    };
    const std::string w = std::to_string(win);
    for (const auto &d : drags) {
        SCOPED_TRACE(d.from);
        ASSERT_TRUE(settle());
        // one run of xdotool: press, moves and release may reach the program in one batch
        ASSERT_EQ(xdo("mousemove --window " + w + " " + std::to_string(d.x) + " " + std::to_string(d.y) + " mousedown 1 mousemove --window " +
                      w + " " + std::to_string(ix) + " " + std::to_string((d.y + iy) / 2) + " mousemove --window " + w + " " +
                      std::to_string(ix) + " " + std::to_string(iy) + " mouseup 1"),
                  0);
        ASSERT_TRUE(pump_until([&] { return !a()->mouse.held && a()->mouse.x == ix && a()->mouse.y == iy && !a()->redraw; }));
        EXPECT_EQ(a()->roster.cur_instance, -1) << "the drag's end switched to the instance";
    }
    ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/instbar-after-drag.png").c_str()), 0);
    ASSERT_TRUE(click_mark(name.c_str()));
    ASSERT_TRUE(pump_until([&] { return a()->roster.cur_instance == 0 && !a()->redraw; }));
    ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/instbar-after-click.png").c_str()), 0);
}

}  // namespace

namespace {

// A channel made with its name left empty opens titled "Channel", and its
// chat leads to its information ("Manage": Add, Rename) as a named one's
// does, with nothing of a direct chat. Its maker alone in it, no name and no
// third member, it once read as a direct chat ("Safety number", "Delete",
// "unverified") whose header led nowhere to add anyone or to name it. In the
// list it is the conversation with no name, and reopened from there it is
// managed alike.
TEST_F(CommunityOnX, AChannelMadeWithoutANameIsTitledChannelAndManagedFromItsChat) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    ASSERT_TRUE(menu("Browse channels…"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHANNELS; }));
    ASSERT_TRUE(click_mark("New channel"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_NEWCHANNEL; }));
    ASSERT_TRUE(click_mark("channel name"));
    ASSERT_TRUE(key("ctrl+a") && key("BackSpace"));
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(a()->gui, a()->newchannel.area)).empty(); }));
    ASSERT_TRUE(click_mark("Create channel"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT && a()->conv_open; })) << a()->status;
    uint8_t channel[16];
    std::memcpy(channel, a()->conv_id, 16);
    EXPECT_STREQ(a()->conv_title, "Channel");
    // as the server announced it to its maker
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_conv_kind(a()->worker, channel) == 2; }));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(marked("Channel")) << "the chat is not titled \"Channel\"";
    EXPECT_FALSE(marked("Safety number")) << "the channel's chat reads as a direct chat";
    EXPECT_FALSE(marked("unverified"));
    ASSERT_TRUE(click_mark("Manage")) << "nothing leads to the channel's information";
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_GROUPINFO && marked("Add") && marked("Rename"); }));
    ASSERT_TRUE(click_mark("Back"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT; }));
    ASSERT_TRUE(key("Escape"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; }));

    // its row in the list, titled as a conversation without a name, and the chat it opens
    char row[32];
    std::snprintf(row, sizeof row, "Conversation %02x%02x", channel[0], channel[1]);
    ASSERT_TRUE(click_mark(row));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT && a()->conv_open && !std::memcmp(a()->conv_id, channel, 16); }));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(marked("Safety number"));
    EXPECT_TRUE(marked("Manage"));
}

}  // namespace
