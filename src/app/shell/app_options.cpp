// Command-line options and the scale rule.
#include "app_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A whole decimal number of int range, or nothing: "7x" and "" are not numbers.
static bool parse_int(const char *s, int32_t *out) {
    // Null or empty text fails here, so an empty argument never reads as 0; the value in *out is
    // touched only on success.
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    // errno is cleared first because strtol sets it only on overflow; end is left on the first
    // unread character, so "7x" stops at 'x' and fails the next test.
    long v = std::strtol(s, &end, 10);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Works like parse_int but for a float; strtof takes "inf" and "nan" as numbers, and the isfinite
// test turns them away.
static bool parse_real(const char *s, float *out) {
    if (!s || !*s) return false;
    char *end = nullptr;
    errno = 0;
    float v = std::strtof(s, &end);
    if (errno || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// OPT_SPECIAL values are checked by take_special, which picks its rule by the option's name.
enum opt_kind { OPT_TEXT, OPT_FLAG, OPT_INT, OPT_SPECIAL };

struct opt_def {
    const char *name;
    opt_kind kind;
    size_t offset;  // of the field in quorvane_options
};

// The offset lets one loop write any field, so the field's type must match its kind: const char *
// for OPT_TEXT, int32_t for OPT_FLAG and OPT_INT.
#define OPT(NAME, KIND, FIELD) {NAME, KIND, offsetof(quorvane_options, FIELD)}
static const opt_def k_opts[] = {
    OPT("--host", OPT_TEXT, host),
    OPT("--user", OPT_TEXT, user),
    OPT("--pass", OPT_TEXT, pass),
    OPT("--data", OPT_SPECIAL, data),
    OPT("--register", OPT_FLAG, register_),
    OPT("--autoconnect", OPT_FLAG, autoconnect),
    OPT("--theme", OPT_SPECIAL, theme),
    OPT("--winsize", OPT_SPECIAL, win_w),
    OPT("--selftest-md", OPT_FLAG, selftest_md),
    OPT("--goto", OPT_TEXT, goto_word),
    OPT("--screenshot", OPT_TEXT, screenshot),
    OPT("--shot-frames", OPT_INT, shot_frames),
    OPT("--chat", OPT_TEXT, chat),
    OPT("--say", OPT_TEXT, say),
    OPT("--sticker", OPT_TEXT, sticker),
    OPT("--attach", OPT_TEXT, attach),
    OPT("--status", OPT_TEXT, status),
    OPT("--verify", OPT_FLAG, verify),
    OPT("--groupinfo", OPT_FLAG, groupinfo),
    OPT("--makegroup", OPT_TEXT, makegroup),
    OPT("--inst", OPT_INT, inst),
    OPT("--invite", OPT_FLAG, invite),
    OPT("--pick", OPT_SPECIAL, pick),
    OPT("--search", OPT_TEXT, search),
    OPT("--list-scroll", OPT_SPECIAL, list_scroll),
};
#undef OPT
// An option added to the table without raising QV_OPT_COUNT stops the build here.
static_assert(sizeof k_opts / sizeof k_opts[0] == QV_OPT_COUNT);

static void take_special(quorvane_options *o, const char *name, const char *v) {
    int32_t n = 0;
    if (!std::strcmp(name, "--data")) {
        size_t len = std::strlen(v);
        // data holds QV_DATA_OVERRIDE_MAX + 1 bytes, so a 600-byte path keeps its first 511 bytes
        // and the terminator.
        if (len > QV_DATA_OVERRIDE_MAX) len = QV_DATA_OVERRIDE_MAX;
        std::memcpy(o->data, v, len);
        o->data[len] = '\0';
    } else if (!std::strcmp(name, "--theme")) {
        // only a real theme overrides; anything else leaves the saved one
        o->theme = (parse_int(v, &n) && n >= 0 && n <= 6) ? n : -1;
    } else if (!std::strcmp(name, "--winsize")) {
        int w = 0, h = 0;
        char tail = 0;
        // Text after the height fills tail and makes sscanf return 3, so "800x600px" is refused;
        // "800x600" returns 2. Both sides must be in range, so "100x600" keeps the defaults.
        if (std::sscanf(v, "%dx%d%c", &w, &h, &tail) == 2 && w >= QV_WIN_SIDE_MIN && w <= QV_WIN_SIDE_MAX &&
            h >= QV_WIN_SIDE_MIN && h <= QV_WIN_SIDE_MAX) {
            o->win_w = w;
            o->win_h = h;
        }
    } else if (!std::strcmp(name, "--pick")) {
        // Out-of-range numbers are pulled to the nearest end: 20 gives 12, -3 gives 0.
        if (parse_int(v, &n)) o->pick = n < 0 ? 0 : n > QV_PICK_MAX ? QV_PICK_MAX : n;
    } else if (!std::strcmp(name, "--list-scroll")) {
        float f = 0;
        if (parse_real(v, &f)) o->list_scroll = f;
    }
}

void quorvane_options_parse(int argc, char **argv, quorvane_options *o) {
    if (!o) return;
    // Every text pointer starts null and every flag 0; theme and inst then get -1 as their mark
    // for no value.
    std::memset(o, 0, sizeof *o);
    o->theme = -1;
    o->inst = -1;
    o->win_w = QV_WIN_W_DEFAULT;
    o->win_h = QV_WIN_H_DEFAULT;
    if (!argv) return;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!a) continue;
        for (const opt_def &d : k_opts) {
            // Only an exact match counts, so "--host=x" is an unknown argument and is skipped.
            if (std::strcmp(a, d.name)) continue;
            char *field = reinterpret_cast<char *>(o) + d.offset;
            if (d.kind == OPT_FLAG) {
                *reinterpret_cast<int32_t *>(field) = 1;
                break;
            }
            if (i + 1 >= argc || !argv[i + 1]) break;  // a value-taking option with nothing after it
            // The value is consumed even when it looks like an option: "--user --pass" makes
            // "--pass" the user name.
            const char *v = argv[++i];
            if (d.kind == OPT_TEXT) {
                *reinterpret_cast<const char **>(field) = v;
            } else if (d.kind == OPT_INT) {
                int32_t n = 0;
                // A bad number leaves the field as it was, so an earlier valid "--inst 3" survives
                // a later "--inst x".
                if (parse_int(v, &n)) *reinterpret_cast<int32_t *>(field) = n;
            } else {
                take_special(o, d.name, v);
            }
            break;
        }
    }
}

// A height of 1080 gives 1.5; 600 gives 0.83, raised to 0.85.
float quorvane_ui_scale_for(float display_h) {
    if (!std::isfinite(display_h)) return QV_SCALE_MIN;
    return std::fmax(QV_SCALE_MIN, display_h / QV_SCALE_BASE_H);
}

int quorvane_font_px(float scale) {
    if (!std::isfinite(scale) || scale <= 0) return QV_FONT_PX_MIN;
    // truncated, as the font's pixel size is whole: 16 x 0.85 = 13.6 gives 13
    float px = QV_FONT_PX_BASE * scale;
    // The cap keeps the value within int range before the cast.
    if (px > 4096) px = 4096;
    int n = static_cast<int>(px);
    // Scale 0.7 gives 11.2, truncated to 11 and raised to 12.
    return n < QV_FONT_PX_MIN ? QV_FONT_PX_MIN : n;
}
