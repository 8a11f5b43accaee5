// The command line, the scale rule and the server address: pure functions,
// no window.
#include "app.h"
#include "app_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value and moves them on, so each case can pass a brace list of strings
// straight in.
quorvane_options parse(std::vector<std::string> args) { return qvapp::parse_options(std::move(args)); }

TEST(AppOptions, DefaultsWithoutArguments) {
    quorvane_options o = parse({});
    EXPECT_EQ(o.win_w, 860);
    EXPECT_EQ(o.win_h, 620);
    EXPECT_EQ(o.theme, -1);
    EXPECT_EQ(o.inst, -1);
    EXPECT_EQ(o.pick, 0);
    EXPECT_EQ(o.host, nullptr);
    EXPECT_EQ(o.screenshot, nullptr);
    EXPECT_EQ(o.data[0], '\0');
    // Adding the six switches checks them in one line; the sum is 0 only because none of them is
    // negative, and each is 0 here.
    EXPECT_EQ(o.register_ + o.autoconnect + o.selftest_md + o.verify + o.groupinfo + o.invite, 0);
}

// Every option once, with the value it takes, and what the record shows.
TEST(AppOptions, EveryOptionTakesItsValue) {
    // --register, --autoconnect, --selftest-md, --verify, --groupinfo and --invite stand alone and
    // are set to 1; every other option consumes the next argument as its value.
    quorvane_options o = parse({"--host", "h:1", "--user", "ann", "--pass", "pw", "--data", "/d", "--register",
                                "--autoconnect", "--theme", "3", "--winsize", "640x480", "--selftest-md", "--goto",
                                "pending", "--screenshot", "s.png", "--shot-frames", "9", "--chat", "bob", "--say",
                                "hi", "--sticker", "cat", "--attach", "f.txt", "--status", "st", "--verify",
                                "--groupinfo", "--makegroup", "g", "--inst", "2", "--invite", "--pick", "5",
                                "--search", "q", "--list-scroll", "12.5"});
    EXPECT_STREQ(o.host, "h:1");
    EXPECT_STREQ(o.user, "ann");
    EXPECT_STREQ(o.pass, "pw");
    EXPECT_STREQ(o.data, "/d");
    EXPECT_EQ(o.register_, 1);
    EXPECT_EQ(o.autoconnect, 1);
    EXPECT_EQ(o.theme, 3);
    EXPECT_EQ(o.win_w, 640);
    EXPECT_EQ(o.win_h, 480);
    EXPECT_EQ(o.selftest_md, 1);
    EXPECT_STREQ(o.goto_word, "pending");
    EXPECT_STREQ(o.screenshot, "s.png");
    EXPECT_EQ(o.shot_frames, 9);
    EXPECT_STREQ(o.chat, "bob");
    EXPECT_STREQ(o.say, "hi");
    EXPECT_STREQ(o.sticker, "cat");
    EXPECT_STREQ(o.attach, "f.txt");
    EXPECT_STREQ(o.status, "st");
    EXPECT_EQ(o.verify, 1);
    EXPECT_EQ(o.groupinfo, 1);
    EXPECT_STREQ(o.makegroup, "g");
    EXPECT_EQ(o.inst, 2);
    EXPECT_EQ(o.invite, 1);
    EXPECT_EQ(o.pick, 5);
    EXPECT_STREQ(o.search, "q");
    // 12.5 is exact in a float, so the parsed value can be compared exactly.
    EXPECT_FLOAT_EQ(o.list_scroll, 12.5f);
}

// The limits: refused values keep the default, clamped ones are clamped.
TEST(AppOptions, LimitsAndBadValues) {
    struct Case {
        std::vector<std::string> args;
        // The expected fields hold the defaults wherever a value is refused. For example,
        // "199x800" refuses the whole size rather than one side; sides from 200 to 4096 pass;
        // themes run from 0 to 6; a pick of 99 is clamped to 12, and -3 yields 0.
        int win_w, win_h, theme, pick, inst;
    } cases[] = {
        {{"--winsize", "199x800"}, 860, 620, -1, 0, -1},
        {{"--winsize", "800x4097"}, 860, 620, -1, 0, -1},
        {{"--winsize", "4096x200"}, 4096, 200, -1, 0, -1},
        {{"--winsize", "200x200"}, 200, 200, -1, 0, -1},
        {{"--winsize", "800"}, 860, 620, -1, 0, -1},
        {{"--winsize", "800x600junk"}, 860, 620, -1, 0, -1},
        {{"--theme", "7"}, 860, 620, -1, 0, -1},
        {{"--theme", "-1"}, 860, 620, -1, 0, -1},
        {{"--theme", "6"}, 860, 620, 6, 0, -1},
        {{"--theme", "0"}, 860, 620, 0, 0, -1},
        {{"--theme", "dark"}, 860, 620, -1, 0, -1},
        {{"--pick", "99"}, 860, 620, -1, 12, -1},
        {{"--pick", "-3"}, 860, 620, -1, 0, -1},
        {{"--inst", "x"}, 860, 620, -1, 0, -1},
        // a later occurrence wins
        {{"--theme", "2", "--theme", "5", "--winsize", "300x300", "--winsize", "400x500"}, 400, 500, 5, 0, -1},
        // a value-taking option in the last place is ignored, and nothing before it is lost
        {{"--theme", "1", "--host"}, 860, 620, 1, 0, -1},
        {{"--pick", "3", "--inst"}, 860, 620, -1, 3, -1},
        // unknown arguments are skipped, not taken as values
        {{"--bogus", "--theme", "4", "-x"}, 860, 620, 4, 0, -1},
    };
    for (const Case &c : cases) {
        std::string name;
        // Joins the arguments with blanks so a failing case names its own command line.
        for (auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        quorvane_options o = parse(c.args);
        EXPECT_EQ(o.win_w, c.win_w);
        EXPECT_EQ(o.win_h, c.win_h);
        EXPECT_EQ(o.theme, c.theme);
        EXPECT_EQ(o.pick, c.pick);
        EXPECT_EQ(o.inst, c.inst);
    }
    // A trailing value-taking option must leave its field untouched rather than read past the end
    // of the list.
    EXPECT_EQ(parse({"--host"}).host, nullptr);
}

TEST(AppOptions, DataOverrideKeepsAtMost511Bytes) {
    std::string longdir(700, 'd');
    quorvane_options o = parse({"--data", longdir});
    // The override is kept in a fixed buffer: of the 700 bytes given, only the first
    // QV_DATA_OVERRIDE_MAX survive.
    EXPECT_EQ(std::string(o.data), longdir.substr(0, QV_DATA_OVERRIDE_MAX));
}

TEST(AppScale, ScaleAndFontFollowTheWindowHeight) {
    struct Case {
        // The scale is the height over 720, raised to at least 0.85. For example, 1080 / 720 = 1.5
        // gives a font of 16 x 1.5 = 24, and 4096 / 720 = 5.68889 gives 91.02, truncated to 91.
        // Both 432 and 200 fall below the floor.
        float height, scale;
        int font;
    } cases[] = {
        {432, 0.85f, 13},  // 16 x 0.85 = 13.6, truncated
        {1080, 1.5f, 24},
        {620, 0.86111f, 13},
        {720, 1.0f, 16},
        {200, 0.85f, 13},
        {4096, 5.68889f, 91},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        float s = quorvane_ui_scale_for(c.height);
        // The table's scales are rounded to five places, so they are compared within 1e-4.
        EXPECT_NEAR(s, c.scale, 1e-4);
        EXPECT_EQ(quorvane_font_px(s), c.font);
    }
    // the floor of 12 pixels, and scales that are no number
    EXPECT_EQ(quorvane_font_px(0.5f), 12);
    EXPECT_EQ(quorvane_font_px(-1.0f), 12);
    // A height that is no number falls back to the floor scale instead of spreading NaN into the
    // layout.
    EXPECT_FLOAT_EQ(quorvane_ui_scale_for(std::nanf("")), 0.85f);
}

// Bracketed address literals lose their brackets; several colons without
// brackets are an address on the default port, never split in the middle.
TEST(AppConnect, HostAndPortOfTheServerField) {
    struct Case {
        const char *text;
        int rc;
        // The default port is 7420. An empty port after the colon takes the default. With nothing
        // before a single colon, as in ":7420", the text is not split and stays whole as the host.
        const char *host, *port;
    } cases[] = {
        {"chat.example", 0, "chat.example", "7420"},
        {"chat.example:9000", 0, "chat.example", "9000"},
        {"chat.example:", 0, "chat.example", "7420"},
        {":7420", 0, ":7420", "7420"},
        {"127.0.0.1:7420", 0, "127.0.0.1", "7420"},
        {"[::1]:7421", 0, "::1", "7421"},
        {"[::1]", 0, "::1", "7420"},
        {"::1", 0, "::1", "7420"},
        {"fe80::1:2", 0, "fe80::1:2", "7420"},
        {"[::1]x", -1, "", ""},
        {"[::1", -1, "", ""},
        {"", -1, "", ""},
        {"host:1234567890123456", -1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char host[128], port[16];
        // On -1 the buffers' contents are not checked, only the refusal; the outputs are compared
        // only when the call succeeds.
        int rc = parse_hostport(c.text, host, sizeof host, port, sizeof port);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_STREQ(port, c.port);
        }
    }
    std::string longhost(128, 'h');
    char host[128], port[16];
    // A host of 128 bytes has no room for its terminator in host[128]; at 127 bytes it fits
    // exactly.
    EXPECT_EQ(parse_hostport(longhost.c_str(), host, sizeof host, port, sizeof port), -1);
    EXPECT_EQ(parse_hostport(longhost.substr(0, 127).c_str(), host, sizeof host, port, sizeof port), 0);
}

// A new account's display name: the typed one trimmed and cut on a
// character boundary, else the typed username when it has capitals.
TEST(AppConnect, NewAccountDisplayName) {
    std::string seventy(66, 'a');
    // The 66 'a' and the three-byte character make 69 bytes. A cut at 64 keeps only the 'a's, so
    // no partial character survives.
    seventy += "\xe2\x82\xac";  // a three-byte character across the 64-byte mark
    struct Case {
        const char *name;
        std::string display, user;
        bool has;
        std::string want;
    } cases[] = {
        {"typed name, blanks around it", " \t Ann Lee \t", "ann", true, "Ann Lee"},
        {"empty name, username with capitals", "", " AnnLee ", true, "AnnLee"},
        {"blank name, lower-case username", "   ", "annlee", false, ""},
        {"70 bytes ending in a multi-byte character", seventy, "x", true, std::string(64, 'a')},
        {"cut lands after blanks", std::string(62, 'b') + "  cd", "x", true, std::string(62, 'b')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer holds 64 bytes plus the terminator. The return says whether any name was
        // chosen; when it is false, out is left empty.
        char out[65];
        EXPECT_EQ(app_new_display_name(c.display.c_str(), c.user.c_str(), out), c.has);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_LE(std::strlen(out), 64u);
    }
}

}  // namespace
