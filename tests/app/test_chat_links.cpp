// Links clicked in chat bubbles, through the chat view's own drawing and
// pointer handling on a store seeded with linked texts: a link whose text
// is its target opens at the first click, one whose text hides its target
// at a second click within 5 s (the first says where it goes), and a link
// the text renderer takes that is no strict web URL never reaches the
// opener (the renderer makes links of http(s) targets alone; other schemes
// are the link module's own cases). The opener's
// start is recorded through the link module's seam.
#include "chat_seed_support.h"

#include "ui_chat.h"
#include "ui_chat_links.h"
#include "ui_link.h"

#include <string>
#include <vector>

namespace {

using namespace chatseed;

const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 9, 9, 9, 9, 5, 6, 7, 8, 9, 10, 11, 12};

std::vector<std::vector<std::string>> g_spawns;
int record_spawn(const char *program, const char *const *args) {
    std::vector<std::string> argv{program};
    for (const char *const *a = args; *a; a++) argv.push_back(*a);
    g_spawns.push_back(argv);
    return 1;
}

struct ChatLinks : SeededOnBitmap {
    uint8_t conv[16] = {0xc0, 0x4e, 7};
    const std::vector<std::string> texts = {
        "see [the docs](https://example.org/docs) now",
        "plain https://example.org/plain here",
        "[shouting](HTTPS://example.org/loud)",
        "[signed in](https://user:pw@example.org/)",
    };
    void SetUp() override {
        SeededOnBitmap::SetUp();
        ASSERT_TRUE(seed_peer_texts(s, conv, PEER, texts));
        quorvane_link_set_spawn(record_spawn);
        g_spawns.clear();
        quorvane_app_open_conv(d(), conv, "seeded");
        frame();
        frame();
    }
    void TearDown() override {
        quorvane_link_set_spawn(nullptr);
        SeededOnBitmap::TearDown();
    }
    void frame() { app_draw_frame(d(), g_now); }
    // A click pressed and released at the point of atom ATOM of TEXT's message.
    void click(const std::string &text, size_t atom) {
        float x = 0, y = 0;
        const uint64_t i = index_of(d(), conv, text.c_str());
        ASSERT_NE(i, UINT64_MAX) << text;
        ASSERT_TRUE(atom_point(d(), conv, i, atom, &x, &y)) << text;
        d()->mouse.x = d()->press_x = static_cast<int>(x);
        d()->mouse.y = d()->press_y = static_cast<int>(y);
        (void)chat_sel_press(d(), d()->mouse.x, d()->mouse.y, 1);
        d()->mouse.held = 0;
        d()->mouse.clicked = 1;
        frame();
        frame();
    }
    using Argv = std::vector<std::vector<std::string>>;
};

TEST_F(ChatLinks, AHiddenTargetOpensAtTheSecondClickAndTheShownOneAtTheFirst) {
    click(texts[0], 6);  // in "the docs"
    EXPECT_TRUE(g_spawns.empty()) << "the text hides its target: the first click only says where it goes";
    EXPECT_STREQ(d()->chat.toast, "Link goes to example.org - tap again to open");
    g_now += 1;
    click(texts[0], 6);
    EXPECT_EQ(g_spawns, (Argv{{"xdg-open", "https://example.org/docs"}}));

    g_spawns.clear();
    click(texts[1], 9);  // inside the URL
    EXPECT_EQ(g_spawns, (Argv{{"xdg-open", "https://example.org/plain"}}));

    // a second click after the 5 s asks again
    g_spawns.clear();
    click(texts[0], 6);
    g_now += QV_LINK_CONFIRM_GAP + 0.1;
    click(texts[0], 6);
    EXPECT_TRUE(g_spawns.empty());
}

TEST_F(ChatLinks, LinksThatAreNoStrictWebUrlNeverReachTheOpener) {
    for (const std::string &t : {texts[2], texts[3]}) {
        SCOPED_TRACE(t);
        d()->chat.toast[0] = '\0';
        click(t, 2);
        EXPECT_NE(d()->chat.toast[0], '\0') << "the click met a link, which asks first";
        g_now += 0.5;
        click(t, 2);
        EXPECT_TRUE(g_spawns.empty());
        EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    }
}

}  // namespace
