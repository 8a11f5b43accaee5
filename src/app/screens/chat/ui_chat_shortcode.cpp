// The ":code" pop-up over the composer: while a shortcode is typed at the
// caret, the codes of the emoji cache's pack that start with what was typed,
// each row with its emoji; a click, Enter or Tab completes one and puts it
// first among the picker's recents. Escape closes it for that colon. What it
// lists is worked out from the composer whenever asked, so a key that comes
// before the next frame finds the rows that frame would show.
#include "app.h"
#include "ui_chat.h"

#include "client_emojicache.h"
#include "quorvane_emojipack.h"
#include "ui_composer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The codes a fragment typed at the caret lists: what each completes to, its
// row's label, and where the fragment starts (its colon) and how long it is.
struct shortcode_list {
    size_t start = 0, typed = 0;
    int n = 0;
    char codes[QV_CHAT_SHORTCODE_ROWS][UI_PICKER_CODE_SIZE];
    char labels[QV_CHAT_SHORTCODE_ROWS][QV_CHAT_POPUP_LABEL];
};

// Also forgets an Escape whose colon no longer has a code typed at the
// caret: the pop-up comes back for the next one, even at the same offset.
bool shortcodes_at_caret(quorvane_app *app, shortcode_list *m) {
    auto &sc = app->chat.shortcode;
    const char *text = ui_composer_text(&app->chat.composer);
    if (!quorvane_emoji_typing(text, static_cast<size_t>(std::max(app->chat.composer.caret, 0)), &m->start, &m->typed)) {
        sc.shut = 0;
        return false;
    }
    if (sc.shut && sc.shut != m->start + 1) sc.shut = 0;
    if (sc.shut || app->screen != QV_SCR_CHAT || !app->conv_open || app->chat.picker_open) return false;
    m->n = chat_shortcode_matches(quorvane_emoji_cache_pack(app->emoji_cache), text + m->start + 1,
                                  std::min(m->typed, QV_EMOJI_CODE_MAX), m->codes, QV_CHAT_SHORTCODE_ROWS);
    for (int i = 0; i < m->n; i++) std::snprintf(m->labels[i], sizeof m->labels[i], ":%s:", m->codes[i]);
    if (m->n == 0) return false;
    // another fragment chooses its first row again
    if (sc.pick_at != m->start || sc.pick_typed != m->typed) {
        sc.pick = 0;
        sc.pick_at = m->start;
        sc.pick_typed = m->typed;
    }
    sc.pick = std::clamp(sc.pick, 0, m->n - 1);
    return true;
}

void complete(quorvane_app *app, const shortcode_list &m, int i) {
    ui_composer *c = &app->chat.composer;
    const size_t grown = static_cast<size_t>(c->length) + std::strlen(m.codes[i]) + 1 - m.typed;
    if (ui_composer_complete_shortcode(c, static_cast<int>(m.start), static_cast<int>(m.typed), m.codes[i]))
        ui_emoji_recent_push(&app->chat.picker, m.codes[i]);
    else if (grown > static_cast<size_t>(UI_COMPOSER_MAX))
        chat_composer_full(app);
    c->focused = 1;
    app->chat.shortcode.pick = 0;
    app->redraw = 1;
}

}  // namespace

int chat_shortcode_matches(const quorvane_emojipack *pack, const char *prefix, size_t len, char codes[][UI_PICKER_CODE_SIZE],
                           int max) {
    if (!pack || !prefix) return 0;
    int n = 0;
    const size_t count = quorvane_emojipack_entry_count(pack);
    for (size_t i = 0; i < count && n < max; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(pack, i);
        if (!e || e->hidden || std::strncmp(e->name, prefix, len) || std::strlen(e->name) < len) continue;
        std::snprintf(codes[n++], UI_PICKER_CODE_SIZE, "%s", e->name);
    }
    return n;
}

void chat_shortcode_popup(quorvane_app *app, const chat_composer_geom *g) {
    if (!app || !g) return;
    shortcode_list m;
    auto &sc = app->chat.shortcode;
    if (!shortcodes_at_caret(app, &m)) {
        sc.shown = 0;
        return;
    }
    const int hit = chat_popup_rows(app, g, m.labels, m.n, sc.pick, m.codes, &sc.shown);
    if (hit >= 0) complete(app, m, hit);
}

int chat_shortcode_key(quorvane_app *app, int keycode, unsigned mods) {
    shortcode_list m;
    if (!app || !shortcodes_at_caret(app, &m)) return 0;
    auto &sc = app->chat.shortcode;
    const bool plain = !(mods & (ALLEGRO_KEYMOD_SHIFT | ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_ALT));
    // rows stand upwards from the composer: Up goes away from it; a row the
    // window had no room for last frame is not chosen
    const int last = (sc.shown > 0 ? std::min(sc.shown, m.n) : m.n) - 1;
    switch (keycode) {
    case ALLEGRO_KEY_ESCAPE: return chat_shortcode_close(app);
    case ALLEGRO_KEY_TAB:
    case ALLEGRO_KEY_ENTER:
    case ALLEGRO_KEY_PAD_ENTER:
        if (!plain) return 0;
        complete(app, m, std::min(sc.pick, last));
        return 1;
    case ALLEGRO_KEY_UP:
    case ALLEGRO_KEY_DOWN:
        if (!plain) return 0;
        sc.pick = std::clamp(sc.pick + (keycode == ALLEGRO_KEY_UP ? 1 : -1), 0, last);
        app->redraw = 1;
        return 1;
    default: return 0;
    }
}

int chat_shortcode_close(quorvane_app *app) {
    shortcode_list m;
    if (!app || !shortcodes_at_caret(app, &m)) return 0;
    app->chat.shortcode.shut = m.start + 1;
    app->redraw = 1;
    return 1;
}
