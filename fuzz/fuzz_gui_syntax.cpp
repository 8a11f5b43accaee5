// The syntax view over outside text: the first bytes pick the mode (the
// seven and an unknown one), where a callback stops a line, a pointer, the
// scroll offsets and the view's size; the rest is the text. Every line's
// tokens cover it exactly, in order, none empty, each with a known role, and
// a callback that asks to stop hears nothing more. The view (with a
// selection between two pointer offsets) is drawn into a memory bitmap; the
// offset under the pointer lies within the text on a character boundary, a
// point left of the text gives its line's start and a point below the last
// line the text's end.
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr size_t TEXT_MAX = 4096;  // the default input limit: a line of it crosses eight 511-byte pieces

struct Walk {
    size_t len, next = 0, calls = 0, stop_after;
    bool stopped = false;
};

int visit(void *user, size_t start, size_t len, int role) {
    auto *w = static_cast<Walk *>(user);
    check(!w->stopped);  // nothing after a stop
    check(start == w->next && len > 0 && start + len <= w->len);
    check(role >= N_GUI_TOKEN_TEXT && role <= N_GUI_TOKEN_REMOVED);
    w->next = start + len;
    if (++w->calls == w->stop_after) {
        w->stopped = true;
        return 0;
    }
    return 1;
}

struct View {
    N_GUI_CTX *ctx = nullptr;
    int win = -1, id = -1;
    ALLEGRO_BITMAP *target = nullptr;
    ALLEGRO_FONT *font = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static View v;
    if (!v.ctx) {
        unsetenv("DISPLAY");  // nothing here may reach the caller's screen
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_primitives_addon())
            return 0;
        v.font = al_create_builtin_font();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        v.target = al_create_bitmap(320, 240);
        v.ctx = v.font && v.target ? n_gui_new_ctx(v.font) : nullptr;
        if (!v.ctx) return 0;
        n_gui_set_display_size(v.ctx, 320, 240);
        v.win = n_gui_add_window(v.ctx, "syntax", 0, 0, 320, 240);
        v.id = n_gui_add_syntaxview(v.ctx, v.win, 0, 4, 4, 300, 200);
        if (v.id < 0) return 0;
    }
    if (size < 8) return 0;
    const int mode = data[0] % 9 - 1;  // -1 and 7: unknown modes, drawn plain
    const size_t stop_after = data[1] % 8;  // 0: never stop
    const float px = static_cast<float>(data[2]) * 2 - 40, py = static_cast<float>(data[3]) * 2 - 40;
    const int first_line = data[4];
    const float h_scroll = static_cast<float>(data[5]) * 8;
    const float w = static_cast<float>(data[6] % 64) * 6, h = static_cast<float>(data[7] % 64) * 5;
    const std::string raw(reinterpret_cast<const char *>(data + 8), std::min(size - 8, TEXT_MAX));

    // tokens, line by line, as the view cuts its lines (zero bytes included)
    int header_end = 0x7FFFFFFF, index = 0;
    for (size_t at = 0; at <= raw.size(); index++) {
        const size_t nl = raw.find('\n', at);
        size_t n = (nl == std::string::npos ? raw.size() : nl) - at;
        if (n > 0 && raw[at + n - 1] == '\r') n--;
        if (n == 0 && header_end == 0x7FFFFFFF) header_end = index;
        Walk all{n, 0, 0, 0};
        n_gui_syntax_tokens(mode, raw.data() + at, n, index, header_end, visit, &all);
        check(all.next == n);
        if (stop_after) {
            Walk part{n, 0, 0, stop_after};
            n_gui_syntax_tokens(mode, raw.data() + at, n, index, header_end, visit, &part);
            check(part.calls == (all.calls < stop_after ? all.calls : stop_after));
        }
        if (nl == std::string::npos) break;
        at = nl + 1;
    }

    // the view: a C string, so the text ends at its first zero byte
    N_GUI_WIDGET *wgt = n_gui_get_widget(v.ctx, v.id);
    wgt->w = w;
    wgt->h = h;
    n_gui_syntaxview_set_text(v.ctx, v.id, raw.c_str());
    n_gui_syntaxview_set_mode(v.ctx, v.id, mode);
    auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
    yd->scroll_offset = first_line;
    n_gui_syntaxview_set_h_scroll(v.ctx, v.id, h_scroll);
    const char *text = yd->text;
    const size_t len = yd->length;
    const float pad = v.ctx->style.textarea_padding;
    const int at = _syntaxview_offset_from_mouse(yd, v.font, px, py, 4, 4, pad);
    check(at >= 0 && static_cast<size_t>(at) <= len);
    if (text) check(n_gui_utf8_floor(text, len, static_cast<size_t>(at)) == static_cast<size_t>(at));
    const int from = _syntaxview_offset_from_mouse(yd, v.font, 4 + pad - yd->h_scroll - 1, py, 4, 4, pad);
    // left of the text: a line's start (the text's end below its last line)
    check(from == 0 || static_cast<size_t>(from) == len || (text && text[from - 1] == '\n'));
    check(_syntaxview_offset_from_mouse(yd, v.font, px, 4 + pad + 1e9f, 4, 4, pad) == static_cast<int>(len));
    n_gui_syntaxview_set_selection(v.ctx, v.id, from, at);
    al_set_target_bitmap(v.target);
    n_gui_draw(v.ctx);
    return 0;
}
