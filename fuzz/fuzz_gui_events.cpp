// A fixed form under random event sequences: every six bytes are one event
// (pointer motion, presses and releases of the three buttons, wheel turns,
// key downs and characters with their modifiers, Tab, the clipboard keys, a
// switch-out of the display, the clock stepping on), or a step the program
// itself takes (a paste of the bytes that follow, a text set, a widget
// hidden, disabled or its window closed, the focus or a selection set, the
// candidates the suggestion callback will offer). After each event: at most
// one drop-down, one drop-menu panel and one suggestion panel are open and
// the context names them, a masked area's prefix never reaches the
// suggestion callback, the focus is a widget or -1, no window is still
// moving after a switch-out, and every text area's caret, anchor and end lie
// on character boundaries within its text, which holds no zero byte and no
// more than its maximum. Every few events the form is drawn into a memory
// bitmap, overlays included.
//
// No X display is reached: DISPLAY is unset before Allegro starts, so the
// clipboard service reports itself unavailable, copies go nowhere and Ctrl+V
// pastes nothing; the paste step hands the text areas what a selection owner
// could offer instead.
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_suggest.h"
#include "n_gui_text.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_s = 1000;
double fake_now() { return now_s; }

struct Form {
    N_GUI_CTX *ctx = nullptr;
    int win_a = -1;
    std::vector<int> combos, menus, areas, others;
    int masked = -1, hex = -1;
};

// What the suggestion callback offers: a rotation of this table, so many
// entries (past the list's 64, with repeats), chosen by the input.
const char *const kCandidates[] = {
    "hello", "h\xc3\xa9llo", "\xf0\x9f\x91\x8d thumbs", "\xe2\x82\xac", "hello", "",
    "\xe2\x82",  // a character cut short
    "\x80\x80stray", "help me", "\xc3\xa9t\xc3\xa9",
    "a long candidate that runs past the width of every text area in this form and then some more words",
    "x"};
constexpr int kCandidateCount = sizeof kCandidates / sizeof kCandidates[0];
int offer_from = 0, offer_count = 3;
const Form *the_form = nullptr;

void suggest(const char *prefix, void *list, void *ud) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(ud));
    if (the_form && id == the_form->masked) __builtin_trap();  // a password's letters reached the application
    if (!prefix || !prefix[0]) __builtin_trap();               // asked for nothing typed
    int added = 0;
    for (int i = 0; i < offer_count; i++) {
        const char *c = kCandidates[(offer_from + i) % kCandidateCount];
        std::string text = (i / kCandidateCount) ? std::string(c) + std::to_string(i) : std::string(c);
        added += n_gui_suggest_add(list, text.c_str());
    }
    added += n_gui_suggest_add(list, prefix);
    if (added > N_GUI_SUGGEST_MAX) __builtin_trap();
}

void noop_button(int, void *) {}
void noop_entry(int, int, int, void *) {}
void rebuild(int id, void *ud) {  // an open callback that rebuilds its entries, as the program's do
    N_GUI_CTX *ctx = static_cast<N_GUI_CTX *>(ud);
    n_gui_dropmenu_clear_dynamic(ctx, id);
    for (int i = 0; i < 3; i++) n_gui_dropmenu_add_dynamic_entry(ctx, id, "recent", i, noop_entry, nullptr);
}

Form make_form(ALLEGRO_FONT *font) {
    Form f;
    N_GUI_CTX *c = n_gui_new_ctx(font);
    f.ctx = c;
    n_gui_set_display_size(c, 320, 240);
    const int a = n_gui_add_window(c, "a", 0, 0, 200, 180);
    f.win_a = a;
    n_gui_window_set_flags(c, a, N_GUI_WIN_BTN_CLOSE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_MINIMISE |
                                     N_GUI_WIN_RESIZABLE | N_GUI_WIN_CONTENT_SCROLL);
    const int b = n_gui_add_window(c, "b", 120, 80, 200, 160);
    n_gui_window_set_flags(c, b, N_GUI_WIN_NO_TITLEBAR);
    const int d = n_gui_add_window(c, "c", 60, 150, 180, 90);
    n_gui_window_set_flags(c, d, N_GUI_WIN_FIXED | N_GUI_WIN_BTN_CLOSE);

    const int ok = n_gui_add_button(c, a, "ok", 0, noop_button, nullptr, 4, 4, 60, 20);
    n_gui_button_set_keycode(c, ok, ALLEGRO_KEY_ENTER, 0);
    const int t1 = n_gui_add_textarea(c, a, 0, 0, nullptr, nullptr, 4, 30, 150, 20);
    n_gui_textarea_set_text(c, t1, "h\xc3\xa9llo \xf0\x9f\x91\x8d ok");
    const int t2 = n_gui_add_textarea(c, a, 1, 64, nullptr, nullptr, 4, 56, 150, 60);
    n_gui_textarea_set_text(c, t2, "line one\n\xc3\xa9\xc3\xa9\xc3\xa9\nthree\nfour\nfive\nsix\nseven");
    const int pw = n_gui_add_textarea(c, a, 0, 0, nullptr, nullptr, 4, 120, 150, 20);
    n_gui_textarea_set_mask_char(c, pw, '*');
    n_gui_textarea_set_text(c, pw, "s\xc3\xa9" "cret");
    f.areas = {t1, t2, pw};
    f.masked = pw;
    for (int id : f.areas)
        n_gui_textarea_set_suggest(c, id, suggest, id == t2 ? " \t," : nullptr, reinterpret_cast<void *>(intptr_t{id}));
    const int cb = n_gui_add_combobox(c, a, nullptr, nullptr, 4, 150, 120, 20);
    for (int i = 0; i < 9; i++) n_gui_combobox_add_item(c, cb, i % 2 ? "even longer item" : "item");
    n_gui_combobox_set_flags(c, cb, N_GUI_COMBOBOX_WIDEN);
    f.combos.push_back(cb);
    f.others = {ok, cb};

    const int m1 = n_gui_add_dropmenu(c, b, "File", rebuild, c, 4, 4, 60, 20);
    for (int i = 0; i < 14; i++) n_gui_dropmenu_add_entry(c, m1, "entry", i, noop_entry, nullptr);
    n_gui_dropmenu_add_separator(c, m1);
    const int m2 = n_gui_add_dropmenu(c, b, "Edit", nullptr, nullptr, 70, 4, 60, 20);
    n_gui_dropmenu_add_entry(c, m2, "cut", 0, noop_entry, nullptr);
    n_gui_dropmenu_set_flags(c, m2, 1);
    f.menus = {m1, m2};
    const int lb = n_gui_add_listbox(c, b, N_GUI_SELECT_MULTIPLE, nullptr, nullptr, 4, 30, 120, 60);
    for (int i = 0; i < 20; i++) n_gui_listbox_add_item(c, lb, "row");
    const int rl = n_gui_add_radiolist(c, b, nullptr, nullptr, 130, 30, 60, 60);
    for (int i = 0; i < 5; i++) n_gui_radiolist_add_item(c, rl, "r");
    const int cb2 = n_gui_add_combobox(c, b, nullptr, nullptr, 4, 130, 100, 20);
    n_gui_combobox_add_item(c, cb2, "one");
    f.combos.push_back(cb2);
    n_gui_add_label(c, b, "a label to select", 0, 4, 100, 150, 20);
    const int lk = n_gui_add_label_link(c, b, "link", "https://example.org/x", 0, nullptr, nullptr, 110, 130, 80, 20);
    n_gui_set_widget_tooltip(c, lk, "opens the page");
    f.hex = n_gui_add_hexview(c, b, 130, 100, 60, 28);
    n_gui_hexview_set_editable(c, f.hex, 1);
    f.others.insert(f.others.end(), {m1, lb, rl, cb2, f.hex});

    const int sp = n_gui_add_splitpane(c, d, N_GUI_HORIZONTAL, nullptr, nullptr, 0, 0, 180, 60, 0.5f);
    n_gui_splitpane_set_limits(c, sp, 0.2f, 0.8f);
    const int sl = n_gui_add_slider(c, d, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 10, 5, 4, 4, 80, 20);
    n_gui_add_checkbox(c, d, "check", 0, nullptr, nullptr, 90, 4, 80, 20);
    const int sb = n_gui_add_scrollbar(c, d, N_GUI_VERTICAL, 0, nullptr, nullptr, 500, 60, 168, 0, 12, 60);
    n_gui_window_set_wheel_scrollbar(c, d, sb);
    f.others.insert(f.others.end(), {sl, sb});
    return f;
}

bool on_boundary(const char *text, size_t len, size_t off) {
    if (off > len) return false;
    for (size_t at = 0; at < len;) {
        if (at == off) return true;
        if (at > off) return false;
        at += n_gui_utf8_char(text + at, len - at);
    }
    return off == len;
}

const N_GUI_TEXTAREA_DATA *area(N_GUI_CTX *c, int id) {
    return static_cast<const N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(c, id)->data);
}

// What a key or a paste would reach: the focused text area while it is
// visible, enabled and in an open window that is not minimised.
N_GUI_WIDGET *live_area(const Form &f) {
    const int focus = n_gui_get_focus(f.ctx);
    bool is_area = false;
    for (int id : f.areas) is_area |= id == focus;
    N_GUI_WIDGET *w = is_area ? n_gui_get_widget(f.ctx, focus) : nullptr;
    N_GUI_WINDOW *win = w ? _find_widget_window(f.ctx, focus) : nullptr;
    if (!w || !w->visible || !w->enabled || !win || !(win->state & N_GUI_WIN_STATE_OPEN) ||
        (win->state & N_GUI_WIN_STATE_MINIMISED))
        return nullptr;
    return w;
}

void check(const Form &f, bool switched_out) {
    N_GUI_CTX *c = f.ctx;
    int open = 0;
    for (int id : f.combos) {
        if (!n_gui_combobox_is_open(c, id)) continue;
        open++;
        if (c->open_combobox != id) __builtin_trap();
    }
    if (open > 1) __builtin_trap();
    open = 0;
    for (int id : f.menus) {
        if (!n_gui_dropmenu_is_open(c, id)) continue;
        open++;
        if (c->open_dropmenu != id) __builtin_trap();
    }
    if (open > 1) __builtin_trap();
    open = 0;
    for (int id : f.areas) {
        if (!n_gui_textarea_suggest_is_open(c, id)) continue;
        open++;
        if (c->suggest_textarea != id || id == f.masked) __builtin_trap();
    }
    if (open > 1 || (open == 0 && c->suggest_textarea != -1)) __builtin_trap();
    const int focus = n_gui_get_focus(c);
    if (focus != -1 && !n_gui_get_widget(c, focus)) __builtin_trap();
    if (switched_out)
        for (LIST_NODE *n = c->windows->start; n; n = n->next)
            if (static_cast<N_GUI_WINDOW *>(n->ptr)->state & N_GUI_WIN_STATE_MOVING) __builtin_trap();
    for (int id : f.areas) {
        const N_GUI_TEXTAREA_DATA *td = area(c, id);
        if (td->length > td->max_length || td->text[td->length] != '\0' || strlen(td->text) != td->length)
            __builtin_trap();
        for (size_t off : {td->cursor, td->sel_start, td->sel_end})
            if (!on_boundary(td->text, td->length, off)) __builtin_trap();
    }
    if (n_gui_hexview_get_cursor(c, f.hex) > n_gui_hexview_get_length(c, f.hex)) __builtin_trap();
}

// Keys a text area, a list or a button acts on; the rest of the keyboard
// comes from the raw code.
const int kEditKeys[] = {ALLEGRO_KEY_BACKSPACE, ALLEGRO_KEY_DELETE, ALLEGRO_KEY_ENTER, ALLEGRO_KEY_PAD_ENTER,
                         ALLEGRO_KEY_TAB,       ALLEGRO_KEY_LEFT,   ALLEGRO_KEY_RIGHT, ALLEGRO_KEY_UP,
                         ALLEGRO_KEY_DOWN,      ALLEGRO_KEY_HOME,   ALLEGRO_KEY_END,   ALLEGRO_KEY_ESCAPE,
                         ALLEGRO_KEY_SPACE,     ALLEGRO_KEY_PGUP,   ALLEGRO_KEY_PGDN,  ALLEGRO_KEY_INSERT,
                         ALLEGRO_KEY_A,         ALLEGRO_KEY_C,      ALLEGRO_KEY_X,     ALLEGRO_KEY_V,
                         ALLEGRO_KEY_LSHIFT,    ALLEGRO_KEY_RCTRL,  ALLEGRO_KEY_ALT,   ALLEGRO_KEY_4};

// Characters as a keyboard delivers them: ASCII, two-, three- and
// four-byte ones, separators, and values no character has (surrogates,
// past U+10FFFF, negative, DEL and controls).
int unichar_of(uint8_t pick, uint8_t low) {
    static const int kChars[] = {'a', 'z', '4', '1', ' ', '\t', ',', 0xE9, 0x20AC, 0x1F44D, 0x10FFFF, 0xFFFD,
                                 0xD800, 0xDFFF, 0x110000, -1, 0x7F, 0, 8, 13, 0x7FFFFFFF};
    constexpr int n = sizeof kChars / sizeof kChars[0];
    if (pick % 4 == 0) return 0x20 + low % 0x5F;  // any printable ASCII
    return kChars[pick / 4 % n];
}

unsigned modifiers_of(uint8_t bits) {
    unsigned m = 0;
    if (bits & 1) m |= ALLEGRO_KEYMOD_SHIFT;
    if (bits & 2) m |= ALLEGRO_KEYMOD_CTRL;
    if (bits & 4) m |= ALLEGRO_KEYMOD_ALT;
    if (bits & 8) m |= ALLEGRO_KEYMOD_ALTGR;
    return m;
}

void send_key(const Form &f, int type, int keycode, int unichar, unsigned mods, bool repeat) {
    ALLEGRO_EVENT ev{};
    ev.type = type;
    ev.keyboard.keycode = keycode;
    ev.keyboard.unichar = unichar;
    ev.keyboard.modifiers = mods;
    ev.keyboard.repeat = repeat;
    n_gui_process_event(f.ctx, &ev);
    check(f, false);
}

// A step the program takes between events.
void program_step(const Form &f, const uint8_t *e) {
    N_GUI_CTX *c = f.ctx;
    const int pick_area = f.areas[e[2] % f.areas.size()];
    const int pick_any = e[2] % 2 ? pick_area : f.others[e[2] / 2 % f.others.size()];
    switch (e[1] % 9) {
    case 0: n_gui_set_widget_visible(c, pick_any, e[3] & 1); break;
    case 1: n_gui_set_widget_enabled(c, pick_any, e[3] & 1); break;
    case 2: (e[3] & 1) ? n_gui_open_window(c, f.win_a) : n_gui_close_window(c, f.win_a); break;
    case 3: n_gui_minimize_window(c, f.win_a); break;
    case 4: n_gui_set_focus(c, (e[3] & 1) ? -1 : pick_any); break;
    case 5: n_gui_textarea_set_selection(c, pick_area, e[3] % 72, e[4] % 72); break;
    case 6: n_gui_hexview_set_cursor(c, f.hex, e[3]); break;
    case 7:  // what the suggestion callback offers from now on
        offer_from = e[3] % kCandidateCount;
        offer_count = e[4] % 72;
        break;
    default: n_gui_textarea_suggest_close(c, pick_area); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *font = nullptr;
    static ALLEGRO_BITMAP *target = nullptr;
    if (!font) {
        unsetenv("DISPLAY");  // neither Allegro nor the clipboard may reach the caller's screen
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_primitives_addon())
            return 0;
        font = al_create_builtin_font();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        target = al_create_bitmap(320, 240);
        if (!font || !target) return 0;
        n_gui_set_time_source(fake_now);
    }
    now_s = 1000;
    offer_from = 0;
    offer_count = 3;
    Form f = make_form(font);
    if (!f.ctx) return 0;
    the_form = &f;
    for (size_t i = 0; i + 6 <= size; i += 6) {
        const uint8_t *e = data + i;
        ALLEGRO_EVENT ev{};
        // now and then a report from the far ends of what it can hold, as a
        // broken or hostile peer may send
        static const int kFar[] = {INT_MIN, -INT_MAX, INT_MAX, -(1 << 20), 1 << 20};
        const bool far = (e[0] >> 4) == 0xF;
        const int x = far ? kFar[e[1] % 5] : e[1] * 330 / 255 - 5, y = far ? kFar[e[2] % 5] : e[2] * 250 / 255 - 5;
        bool switched_out = false;
        switch (e[0] % 16) {
        case 0:
        case 1:
            ev.type = ALLEGRO_EVENT_MOUSE_AXES;
            ev.mouse.dz = (e[0] % 2) ? (far ? kFar[e[4] % 5] : static_cast<int8_t>(e[4]) % 4) : 0;
            ev.mouse.dw = (e[3] & 1) ? (far ? kFar[e[5] % 5] : static_cast<int8_t>(e[5]) % 3) : 0;
            break;
        case 2:
        case 3: ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN; break;
        case 4:
        case 5: ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_UP; break;
        case 6:  // a key character: an editing key or any code, with modifiers
        case 15: {
            const int key = (e[3] & 0x80) ? kEditKeys[e[4] % (sizeof kEditKeys / sizeof kEditKeys[0])]
                                          : e[4] % ALLEGRO_KEY_MAX;
            send_key(f, ALLEGRO_EVENT_KEY_CHAR, key, unichar_of(e[5], e[1]), modifiers_of(e[3] >> 1), e[3] & 0x40);
            goto drawn;
        }
        case 7:
            ev.type = ALLEGRO_EVENT_DISPLAY_SWITCH_OUT;
            switched_out = true;
            break;
        case 8: now_s += e[3] / 100.0; continue;
        case 9: {  // a key pressed, and released or held
            const int key = kEditKeys[e[4] % (sizeof kEditKeys / sizeof kEditKeys[0])];
            send_key(f, ALLEGRO_EVENT_KEY_DOWN, key, 0, modifiers_of(e[3]), false);
            if (e[3] & 0x10) send_key(f, ALLEGRO_EVENT_KEY_UP, key, 0, modifiers_of(e[3] >> 4), false);
            goto drawn;
        }
        case 10:  // Tab, Shift+Tab, Ctrl+Tab
            send_key(f, ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_TAB, '\t', modifiers_of(e[3] & 3), false);
            goto drawn;
        case 11: {  // Ctrl+A, C, X, V as the keyboard sends them: key down, then the character
            static const int keys[] = {ALLEGRO_KEY_A, ALLEGRO_KEY_C, ALLEGRO_KEY_X, ALLEGRO_KEY_V};
            const int key = keys[e[4] % 4];
            const unsigned mods = ALLEGRO_KEYMOD_CTRL | ((e[3] & 1) ? ALLEGRO_KEYMOD_SHIFT : 0);
            send_key(f, ALLEGRO_EVENT_KEY_DOWN, key, 0, mods, false);
            send_key(f, ALLEGRO_EVENT_KEY_CHAR, key, key - ALLEGRO_KEY_A + 1, mods, false);
            goto drawn;
        }
        case 12: {  // the next bytes pasted into the focused area, or set as an area's text
            const size_t n = std::min<size_t>(e[1] % 48, size - i - 6);
            const std::string text(reinterpret_cast<const char *>(e + 6), n);
            i += n;
            if (e[2] & 1) {
                n_gui_textarea_set_text(f.ctx, f.areas[e[3] % f.areas.size()], text.c_str());
            } else if (N_GUI_WIDGET *w = live_area(f)) {
                _textarea_paste_clip(w, static_cast<N_GUI_TEXTAREA_DATA *>(w->data), text.c_str());
                _suggest_refresh(f.ctx, w, 0);
            }
            check(f, false);
            goto drawn;
        }
        default:
            program_step(f, e);
            check(f, false);
            goto drawn;
        }
        if (ev.type >= ALLEGRO_EVENT_MOUSE_AXES && ev.type <= ALLEGRO_EVENT_MOUSE_BUTTON_UP) {
            ev.mouse.x = x;
            ev.mouse.y = y;
            ev.mouse.button = 1 + e[3] % 3;
        }
        n_gui_process_event(f.ctx, &ev);
        check(f, switched_out);
    drawn:
        if (e[5] % 32 == 0) {
            al_set_target_bitmap(target);
            n_gui_draw(f.ctx);
        }
    }
    the_form = nullptr;
    n_gui_destroy_ctx(&f.ctx);
    return 0;
}
