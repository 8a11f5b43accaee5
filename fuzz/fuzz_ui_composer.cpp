// The composer and a text field driven by random operations and pasted
// bytes, with the main font measuring. After every step: the length within
// its bound, the text terminated with nothing behind it, the caret within
// the text and on a character boundary, and the text well-formed UTF-8,
// whatever bytes came in (set, pasted or completed). A cut removes exactly
// what the clipboard took, and nothing when it refused.
#include "n_gui_text.h"
#include "ui_composer.h"
#include "ui_textfield.h"

#include "fuzz_text_support.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Loaded once in LLVMFuzzerInitialize and used by every measuring and drawing step (cases 13, 14
// and 23).
ALLEGRO_FONT *g_font;
// A memory bitmap set as the drawing target, so the draw calls render without any display.
ALLEGRO_BITMAP *g_target;

// No input runs more steps than this, so that an input's cost stays bounded
// while each step may wrap 4 KiB again.
constexpr size_t MAX_STEPS = 256;

// True at either end of the text or where the byte at `at` is not a continuation byte (10xxxxxx).
// For "é" (C3 A9), at 1 hits A9, whose top bits are 10, so it is false. `at` must lie in 0..size;
// callers check the caret range first.
bool boundary(std::string_view s, int32_t at) {
    return at == 0 || at == static_cast<int32_t>(s.size()) || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// The text as C code sees it: what set_text, paste and the name arguments read.
std::string c_string(const std::string &s) { return s.substr(0, strlen(s.c_str())); }

// The range checks come first because a failed check traps, so the string_view below never reaches
// past `length`. Every byte from `length` to the end of the array must be zero, and there must be
// no zero inside the text.
void check_composer(const ui_composer &c) {
    check(c.length >= 0 && c.length <= UI_COMPOSER_MAX);
    check(c.caret >= 0 && c.caret <= c.length);
    for (size_t i = static_cast<size_t>(c.length); i < sizeof c.text; i++) check(c.text[i] == 0);
    const std::string_view t(c.text, static_cast<size_t>(c.length));
    check(t.find('\0') == std::string_view::npos);
    check(valid_utf8(t) && boundary(t, c.caret));
}

// Holds the same rules as check_composer and also refuses control bytes below 32 and 127. Bytes of
// 128 and up pass, so multibyte UTF-8 characters are allowed.
void check_field(const ui_textfield &f) {
    check(f.length >= 0 && f.length <= UI_TEXTFIELD_MAX);
    check(f.caret >= 0 && f.caret <= f.length);
    for (int i = f.length; i < UI_TEXTFIELD_SIZE; i++) check(f.text[i] == 0);
    const std::string_view t(f.text, static_cast<size_t>(f.length));
    check(t.find('\0') == std::string_view::npos);
    for (char ch : t) check(static_cast<unsigned char>(ch) >= 32 && ch != 127);
    check(valid_utf8(t) && boundary(t, f.caret));
}

// A clipboard that refuses (returns 0) any text longer than `room` and otherwise keeps a copy.
// `called` shows whether the composer reached the clipboard at all.
struct Clip {
    size_t room;
    std::string got;
    bool called = false;
    static int write(void *user, const char *text) {
        auto *self = static_cast<Clip *>(user);
        self->called = true;
        if (strlen(text) > self->room) return 0;
        self->got = text;
        return 1;
    }
};

// Works out the expected range on its own: the whole text, unless a selection is active and the
// clamped anchor differs from the caret. For example, with length 10, anchor 12, caret 4 and
// selecting, a is 10, so the range is 4..10, six bytes. With room 5, done must be 0 and the text
// must stay unchanged.
void cut_or_copy(ui_composer &c, Reader &in, bool cut) {
    Clip clip{in.u16() % 4200, {}, false};
    const std::string before(c.text, static_cast<size_t>(c.length));
    int32_t lo = 0, hi = c.length;
    const int32_t a = c.anchor < 0 ? 0 : c.anchor > c.length ? c.length : c.anchor;
    if (c.selecting && a != c.caret) lo = a < c.caret ? a : c.caret, hi = a < c.caret ? c.caret : a;
    const int done = cut ? ui_composer_cut(&c, Clip::write, &clip) : ui_composer_copy(&c, Clip::write, &clip);
    const std::string after(c.text, static_cast<size_t>(c.length));
    // An empty text must neither succeed nor touch the clipboard.
    if (before.empty()) {
        check(!done && !clip.called);
        return;
    }
    // Success must come exactly when the selected bytes fit in the clipboard's room.
    check(done == (static_cast<size_t>(hi - lo) <= clip.room ? 1 : 0));
    if (done) check(clip.got == before.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
    if (!cut || !done)
        check(after == before);
    else
        check(after == before.substr(0, static_cast<size_t>(lo)) + before.substr(static_cast<size_t>(hi)));
}

}  // namespace

// Runs once before any input. A missing TTF file falls back to the built-in font, and a missing
// bitmap or font traps.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
        !al_init_primitives_addon())
        __builtin_trap();
    // Must come before al_create_bitmap so that the target is created as a memory bitmap.
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    g_target = al_create_bitmap(320, 160);
    g_font = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 16, 0);
    if (!g_font) g_font = al_create_builtin_font();
    if (!g_target || !g_font) __builtin_trap();
    al_set_target_bitmap(g_target);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    static ui_composer c;
    static ui_textfield f;
    ui_composer_init(&c);
    // The composer and the field are static but set up again here, so each input starts fresh. The
    // first byte's low bit is init's second argument.
    ui_textfield_init(&f, in.byte() & 1);
    // Stops when the input runs out or after MAX_STEPS operations.
    for (size_t steps = 0; in.n && steps < MAX_STEPS; steps++) {
        const uint8_t op = in.byte();
        // op % 25 picks the case, and in several cases op's 0x80 or 0x40 bit picks a variant.
        switch (op % 25) {
        case 0: ui_composer_insert(&c, in.byte()); break;
        case 1: ui_composer_insert(&c, static_cast<uint32_t>(in.byte()) << 24 | in.byte() << 16 | in.u16()); break;
        // u16 plus five more bits gives values up to 0x1FFFFF, which covers every Unicode code
        // point and some values above 0x10FFFF.
        case 2: ui_composer_insert(&c, in.u16() | (static_cast<uint32_t>(in.byte() & 0x1F) << 16)); break;
        case 3: ui_composer_backspace(&c); break;
        case 4: ui_composer_delete(&c); break;
        case 5: ui_composer_delete_selection(&c); break;
        case 6: ui_composer_select_all(&c); break;
        case 7: {
            const uint8_t k = in.byte();
            ui_composer_move(&c, k % 8, k >> 7);
            break;
        }
        case 8: (op & 0x80) ? ui_composer_left(&c) : ui_composer_right(&c); break;
        case 9: {
            // A signed 16-bit value divided by 4 gives coordinates from -8192 to 8191.75 in
            // quarter-pixel steps.
            const float x = static_cast<float>(static_cast<int16_t>(in.u16())) / 4;
            const float y = static_cast<float>(static_cast<int16_t>(in.u16())) / 4;
            const uint8_t k = in.byte() % 4;
            if (k == 0) ui_composer_press(&c, op >> 7, x, y);
            if (k == 1) ui_composer_drag(&c, x, y);
            if (k == 2) ui_composer_release(&c);
            if (k == 3) check(ui_composer_hit(&c, x, y) >= 0 && ui_composer_hit(&c, x, y) <= c.length);
            break;
        }
        // bytes() gives up to 4399 bytes, and c_str ends them at the first zero byte.
        case 10: ui_composer_paste(&c, in.bytes().c_str()); break;  // pasted bytes need not be well-formed
        case 11: {
            const std::string s = in.bytes();
            const int whole = ui_composer_set_text(&c, s.c_str());
            if (whole) check(std::string(c.text, static_cast<size_t>(c.length)) == c_string(s));
            break;
        }
        case 12: {
            // `at` comes from int16 and `typed` from int8, so both can be negative.
            const int at = static_cast<int16_t>(in.u16()), typed = static_cast<int8_t>(in.byte());
            const std::string name = in.bytes().substr(0, 64);
            const int before = c.length;
            const int done = (op & 0x80) ? ui_composer_complete_shortcode(&c, at, typed, name.c_str())
                                         : ui_composer_complete_mention(&c, at, typed, name.c_str());
            // On success the text grows by the name's length plus one, minus `typed`. For example,
            // length 10, name "smile" (5) and typed 3 give 13.
            if (done) check(c.length == before + static_cast<int>(strlen(name.c_str())) + 1 - typed);
            break;
        }
        case 13: {
            const float width = static_cast<float>(in.u16() % 700);
            // The height must stay within the given bounds: 40 and 16 + 5 * 19 = 111.
            const float h = ui_composer_measure(&c, g_font, width, 40, 16 + 5 * 19);
            check(h >= 40 && h <= 16 + 5 * 19);
            break;
        }
        case 14:
            c.focused = op >> 7;
            ui_composer_draw(&c, g_font, "Message", static_cast<float>(in.byte() % 40), 4,
                             static_cast<float>(in.u16() % 500), 40, 16 + 5 * 19, in.byte() / 10.0);
            break;
        case 15: cut_or_copy(c, in, op & 0x80); break;
        case 16: ui_composer_clear(&c); break;
        case 17: {
            char buf[64];
            // The capacity is 1..64, within buf. The result must be below 64 and match strlen, so
            // buf is terminated.
            const int n = ui_composer_selection(&c, buf, 1 + in.byte() % 64);
            check(n >= 0 && n < 64 && static_cast<int>(strlen(buf)) == n);
            break;
        }
        // the text field
        case 18: ui_textfield_insert(&f, in.u16() | (static_cast<uint32_t>(in.byte() & 0x1F) << 16)); break;
        case 19: {
            // At most 400 bytes, and the result must be a plain 0 or 1.
            const std::string s = in.bytes().substr(0, 400);
            const int whole = ui_textfield_set_utf8(&f, s.c_str());
            check(whole == 0 || whole == 1);
            break;
        }
        case 20: ui_textfield_backspace(&f); break;
        case 21: (op & 0x80) ? ui_textfield_caret_left(&f) : ui_textfield_caret_right(&f); break;
        case 22: (op & 0x80) ? ui_textfield_home(&f) : ui_textfield_end(&f); break;
        case 23:
            f.focused = op >> 7;
            ui_textfield_draw(&f, g_font, "Password", 2, 2, 200, 36, in.byte() / 10.0);
            if (f.masked) check(ui_textfield_shown_width(&f, g_font, f.length) >= 0);
            if (op & 0x40) ui_textfield_clear(&f);
            break;
        case 24:  // a caret the screen set itself, anywhere, then an edit
            // Carets from int16 may be negative or past the text. The edit that follows, and the
            // checks after it, must cope with them.
            c.caret = static_cast<int16_t>(in.u16());
            f.caret = static_cast<int16_t>(in.u16());
            (op & 0x80) ? ui_composer_backspace(&c) : (void)ui_composer_insert(&c, 'x');
            (op & 0x80) ? ui_textfield_backspace(&f) : (void)ui_textfield_insert(&f, 'x');
            break;
        }
        // The checks run after every step, so a trap points at the operation that broke the rule.
        check_composer(c);
        check_field(f);
    }
    return 0;
}
