// The program's command line and the two numbers every size follows: the
// UI scale of a window height and the main font's pixel size at a scale.
// Parsing never fails: an unknown argument, a bad value or a value-taking
// option in the last place is ignored and the default stays. Texts point
// into argv and live as long as it does; "--pass" leaves the password in
// the process list, so it is meant for scripted runs on a private machine.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int    QV_OPT_COUNT = 25;          // options the program knows
constexpr int    QV_WIN_W_DEFAULT = 860;
constexpr int    QV_WIN_H_DEFAULT = 620;
constexpr int    QV_WIN_SIDE_MIN = 200;      // a "--winsize" side outside these is refused whole
constexpr int    QV_WIN_SIDE_MAX = 4096;
constexpr int    QV_PICK_MAX = 12;           // emoji-picker scripts 1..12, 0 none
constexpr size_t QV_DATA_OVERRIDE_MAX = 511; // bytes of "--data" kept
constexpr float  QV_SCALE_MIN = 0.85f;
constexpr float  QV_SCALE_BASE_H = 720.0f;   // the window height drawn at scale 1
constexpr int    QV_FONT_PX_MIN = 12;
constexpr float  QV_FONT_PX_BASE = 16.0f;    // main font size at scale 1

struct quorvane_options {
    const char *host, *user, *pass;
    char data[QV_DATA_OVERRIDE_MAX + 1];
    int32_t register_, autoconnect, selftest_md;
    int32_t theme;                  // -1: no override
    int32_t win_w, win_h;
    const char *goto_word, *screenshot;
    int32_t shot_frames;
    const char *chat, *say, *sticker, *attach, *status, *makegroup, *search;
    int32_t verify, groupinfo, invite;
    int32_t inst;                   // -1: none
    int32_t pick;                   // 0..12
    float list_scroll;
};

void  quorvane_options_parse(int argc, char **argv, quorvane_options *out);  // defaults first, then argv[1..]
float quorvane_ui_scale_for(float display_h);   // max(0.85, height / 720); a bad height gives 0.85
int   quorvane_font_px(float scale);            // max(12, 16 x scale), truncated
