// A fixed form under random event sequences: every six bytes are one event
// (pointer motion, presses and releases of the three buttons, wheel turns,
// keys, a switch-out of the display, the clock stepping on). After each
// event: at most one drop-down and one drop-menu panel are open and the
// context names them, the focus is a widget or -1, no window is still moving
// after a switch-out, and every text area's caret, anchor and end lie on
// character boundaries within its text. Every few events the form is drawn
// into a memory bitmap, overlays included.
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

double now_s = 1000;
double fake_now() { return now_s; }

struct Form {
    N_GUI_CTX *ctx = nullptr;
    std::vector<int> combos, menus, areas;
};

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
    n_gui_window_set_flags(c, a, N_GUI_WIN_BTN_CLOSE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_MINIMISE |
                                     N_GUI_WIN_RESIZABLE | N_GUI_WIN_CONTENT_SCROLL);
    const int b = n_gui_add_window(c, "b", 120, 80, 200, 160);
    n_gui_window_set_flags(c, b, N_GUI_WIN_NO_TITLEBAR);
    const int d = n_gui_add_window(c, "c", 60, 150, 180, 90);
    n_gui_window_set_flags(c, d, N_GUI_WIN_FIXED | N_GUI_WIN_BTN_CLOSE);

    n_gui_add_button(c, a, "ok", 0, noop_button, nullptr, 4, 4, 60, 20);
    const int t1 = n_gui_add_textarea(c, a, 0, 0, nullptr, nullptr, 4, 30, 150, 20);
    n_gui_textarea_set_text(c, t1, "h\xc3\xa9llo \xf0\x9f\x91\x8d ok");
    const int t2 = n_gui_add_textarea(c, a, 1, 64, nullptr, nullptr, 4, 56, 150, 60);
    n_gui_textarea_set_text(c, t2, "line one\n\xc3\xa9\xc3\xa9\xc3\xa9\nthree\nfour\nfive\nsix\nseven");
    const int pw = n_gui_add_textarea(c, a, 0, 0, nullptr, nullptr, 4, 120, 150, 20);
    n_gui_textarea_set_mask_char(c, pw, '*');
    n_gui_textarea_set_text(c, pw, "s\xc3\xa9" "cret");
    f.areas = {t1, t2, pw};
    const int cb = n_gui_add_combobox(c, a, nullptr, nullptr, 4, 150, 120, 20);
    for (int i = 0; i < 9; i++) n_gui_combobox_add_item(c, cb, i % 2 ? "even longer item" : "item");
    n_gui_combobox_set_flags(c, cb, N_GUI_COMBOBOX_WIDEN);
    f.combos.push_back(cb);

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

    const int sp = n_gui_add_splitpane(c, d, N_GUI_HORIZONTAL, nullptr, nullptr, 0, 0, 180, 60, 0.5f);
    n_gui_splitpane_set_limits(c, sp, 0.2f, 0.8f);
    n_gui_add_slider(c, d, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 10, 5, 4, 4, 80, 20);
    n_gui_add_checkbox(c, d, "check", 0, nullptr, nullptr, 90, 4, 80, 20);
    const int sb = n_gui_add_scrollbar(c, d, N_GUI_VERTICAL, 0, nullptr, nullptr, 500, 60, 168, 0, 12, 60);
    n_gui_window_set_wheel_scrollbar(c, d, sb);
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
    const int focus = n_gui_get_focus(c);
    if (focus != -1 && !n_gui_get_widget(c, focus)) __builtin_trap();
    if (switched_out)
        for (LIST_NODE *n = c->windows->start; n; n = n->next)
            if (static_cast<N_GUI_WINDOW *>(n->ptr)->state & N_GUI_WIN_STATE_MOVING) __builtin_trap();
    for (int id : f.areas) {
        const auto *td = static_cast<const N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(c, id)->data);
        for (size_t off : {td->cursor, td->sel_start, td->sel_end})
            if (!on_boundary(td->text, td->length, off)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *font = nullptr;
    static ALLEGRO_BITMAP *target = nullptr;
    if (!font) {
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_primitives_addon())
            return 0;
        font = al_create_builtin_font();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        target = al_create_bitmap(320, 240);
        if (!font || !target) return 0;
        n_gui_set_time_source(fake_now);
    }
    now_s = 1000;
    Form f = make_form(font);
    if (!f.ctx) return 0;
    for (size_t i = 0; i + 6 <= size; i += 6) {
        const uint8_t *e = data + i;
        ALLEGRO_EVENT ev{};
        const int x = e[1] * 330 / 255 - 5, y = e[2] * 250 / 255 - 5;
        bool switched_out = false;
        switch (e[0] % 9) {
        case 0:
        case 1:
            ev.type = ALLEGRO_EVENT_MOUSE_AXES;
            ev.mouse.dz = (e[0] % 2) ? static_cast<int8_t>(e[4]) % 4 : 0;
            ev.mouse.dw = (e[3] & 1) ? static_cast<int8_t>(e[5]) % 3 : 0;
            break;
        case 2:
        case 3: ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN; break;
        case 4:
        case 5: ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_UP; break;
        case 6:
            ev.type = (e[3] & 1) ? ALLEGRO_EVENT_KEY_CHAR : ALLEGRO_EVENT_KEY_DOWN;
            ev.keyboard.keycode = e[4] % ALLEGRO_KEY_MAX;
            ev.keyboard.unichar = e[5] < 32 ? e[5] : 'a' + e[5] % 26;
            ev.keyboard.modifiers = e[3] >> 1;
            break;
        case 7:
            ev.type = ALLEGRO_EVENT_DISPLAY_SWITCH_OUT;
            switched_out = true;
            break;
        default: now_s += e[3] / 100.0; continue;
        }
        if (ev.type >= ALLEGRO_EVENT_MOUSE_AXES && ev.type <= ALLEGRO_EVENT_MOUSE_BUTTON_UP) {
            ev.mouse.x = x;
            ev.mouse.y = y;
            ev.mouse.button = 1 + e[3] % 3;
        }
        n_gui_process_event(f.ctx, &ev);
        check(f, switched_out);
        if (e[5] % 32 == 0) {
            al_set_target_bitmap(target);
            n_gui_draw(f.ctx);
        }
    }
    n_gui_destroy_ctx(&f.ctx);
    return 0;
}
