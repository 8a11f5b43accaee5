// Message text from a peer through the markdown pass and the one-line
// preview, with the main fonts measuring and random widths, points, indices
// and ranges: copies are well-formed UTF-8, terminated, within their
// capacity and always a prefix of the whole copy; words, indices and
// positions stay within the message; heights measured and drawn agree;
// previews stay within their width; and neither the preview's chunks nor the
// runs handed to the font library ever split a character or pass 1,023 bytes.
#include "n_gui_text.h"
#include "quorvane_emojipack.h"
#include "ui_md_internal.h"

#include "fuzz_text_support.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t HEADER = 24;  // parameter bytes before the text

ALLEGRO_BITMAP *g_target;
ui_md_fonts g_fonts;
quorvane_emoji_cache g_cache;
float g_table_offset;

ALLEGRO_FONT *font(const char *file, int px) {
    ALLEGRO_FONT *f = al_load_ttf_font((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), px, 0);
    return f ? f : al_create_builtin_font();
}

const char *refs(void *, char sigil, const char *name, size_t len, int *kind) {
    *kind = 0;
    if (sigil == '#' && len == 7 && memcmp(name, "general", 7) == 0) {
        *kind = 1;
        return "quorvane-conv:00112233445566778899aabbccddeeff";
    }
    if (sigil == '@') *kind = len == 2 && memcmp(name, "me", 2) == 0 ? 3 : name[0] == 'a' ? 2 : 0;
    return nullptr;
}

float table(void *, int, int, int, float, float, float, float, float, float) { return g_table_offset; }

// Whether `at` falls between the characters (or malformed pieces) the font
// library is handed, stepping from the start as it does.
bool boundary_of_pieces(const std::string &s, size_t at) {
    size_t i = 0;
    while (i < at) i += n_gui_utf8_char(s.data() + i, s.size() - i);
    return i == at;
}

struct Runs {
    std::string joined;
    static void add(void *user, const ui_md_atom *first, const char *text, size_t len, float) {
        auto *self = static_cast<Runs *>(user);
        if (!text) {
            check(first->emoji && len == 0);
            return;
        }
        check(len > 0 && len <= UI_MD_RUN_MAX && strlen(text) == len);
        check(valid_utf8(std::string_view(text, len)));
        self->joined.append(text, len);
    }
};

std::string copy(const char *text, int md, size_t a, size_t b, size_t cap) {
    std::vector<char> buf(cap + 1, '\x7f');
    const size_t n = ui_md_copy_range(&g_fonts, text, &g_cache, md, a, b, buf.data(), cap);
    check(n < cap && buf[n] == '\0' && strlen(buf.data()) == n);
    const std::string out(buf.data(), n);
    check(valid_utf8(out));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
        !al_init_primitives_addon())
        __builtin_trap();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    g_target = al_create_bitmap(320, 200);
    if (!g_target) __builtin_trap();
    al_set_target_bitmap(g_target);
    g_fonts.regular = font("DejaVuSans.ttf", 16);
    g_fonts.bold = font("DejaVuSans-Bold.ttf", 16);
    g_fonts.italic = font("DejaVuSans-Oblique.ttf", 16);
    g_fonts.mono = font("DejaVuSansMono.ttf", 15);  // no bold-italic: it falls back
    g_fonts.heading[0] = font("DejaVuSans-Bold.ttf", 26);
    g_fonts.heading[1] = font("DejaVuSans-Bold.ttf", 22);
    g_fonts.ref = refs;
    g_fonts.table = table;
    const std::string pack = std::string("quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a ") + std::string(128, '0') +
                             " 8 8\nentry grin 0 0 -\nentry smile 0 1 -\nentry a_1 0 2 -\n";
    g_cache.committed = quorvane_emojipack_parse(pack.data(), pack.size());
    if (!g_fonts.regular || !g_cache.committed) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size < HEADER ? size : HEADER};
    const std::string raw(reinterpret_cast<const char *>(data) + in.n, size - in.n);
    const std::string s = raw.substr(0, strlen(raw.c_str()));  // what C code sees
    const char *text = s.c_str();
    const uint8_t flags = in.byte();
    const int md = flags & 1;
    const float width = static_cast<float>(static_cast<int>(in.u16() % 1200) - 40);
    const float px = static_cast<float>(static_cast<int16_t>(in.u16())) / 4;
    const float py = static_cast<float>(static_cast<int16_t>(in.u16())) / 4;
    const size_t a = in.u16(), b = in.u16(), cap = 1 + in.u16() % 700, index = in.u16();
    const uint32_t off_bits = static_cast<uint32_t>(in.u16()) << 16 | in.u16();
    memcpy(&g_table_offset, &off_bits, sizeof g_table_offset);  // any float, not-a-number and infinities too
    const float max_w = static_cast<float>(static_cast<int>(in.u16() % 700) - 20);

    const size_t n = ui_md_atom_count(&g_fonts, text, &g_cache, md);
    check(n <= s.size());

    // copies: the whole range, then a random one at a random capacity, a prefix of its whole
    const std::string whole = copy(text, md, 0, n, s.size() * 4 + 64);
    const std::string ranged_whole = copy(text, md, a, b, s.size() * 4 + 64);
    const std::string ranged = copy(text, md, b, a, cap);
    check(ranged_whole.compare(0, ranged.size(), ranged) == 0);
    if (a == 0 && b >= n) check(ranged_whole == whole);

    size_t ws = 0, we = 0;
    if (ui_md_word_at(&g_fonts, text, &g_cache, md, index, &ws, &we)) check(ws < we && we <= n && ws <= index && index <= we);

    const size_t at = ui_md_index_at(&g_fonts, text, &g_cache, md, 3, 5, width, px, py);
    check(at <= n);
    float ox = 0, oy = 0;
    if (ui_md_index_pos(&g_fonts, text, &g_cache, md, index % (n + 2), &ox, 3, 5, width, &oy))
        check(index % (n + 2) <= n && std::isfinite(ox) && std::isfinite(oy));

    char link[96];
    int disguised = 0;
    if (ui_md_link_at(&g_fonts, text, &g_cache, link, 1 + flags % sizeof link, &disguised, 3, 5, width, px, py))
        check(strlen(link) < 1u + flags % sizeof link);

    const float h = md ? ui_md_height(&g_fonts, text, &g_cache, width) : ui_md_height_plain(&g_fonts, text, &g_cache, width);
    check(std::isfinite(h) && h >= 1);
    if (flags & 2) {
        const float drawn = md ? ui_md_draw(&g_fonts, text, &g_cache, 200, 210, 220, 3, 5, width, nullptr)
                               : ui_md_draw_plain(&g_fonts, text, &g_cache, 200, 210, 220, 3, 5, width, nullptr);
        check(drawn == h);
        ui_md_draw_selection(&g_fonts, text, &g_cache, md, a, b, 3, 5, width, al_map_rgb(40, 90, 200));
    }

    const float line = ui_md_draw_line(&g_fonts, 200, 210, 220, (flags & 4) ? "Bob: " : nullptr, text, 2, 2, max_w, md,
                                       &g_cache, nullptr);
    check(std::isfinite(line) && line >= 0);
    if (max_w > 0) check(line <= max_w);

    // the preview's chunks end between characters, and each is at most 512 bytes
    for (size_t pos = 0; pos < s.size();) {
        const size_t c = md_line_chunk(s.data() + pos, s.size() - pos);
        check(c > 0 && c <= UI_MD_CHUNK_MAX);
        pos += c;
        check(boundary_of_pieces(s, pos));
    }

    // the runs of a line of the whole text: every byte once, none split
    std::vector<ui_md_atom> atoms(s.size() + 1);
    md_seg seg{&g_fonts, &g_cache, g_fonts.regular, nullptr, 19, UI_MD_PLAIN, 0, 1, 1};
    const size_t count = md_build_seg(seg, s.data(), s.size(), atoms.data(), 0, atoms.size());
    Runs runs;
    md_line_runs(atoms.data(), 0, count, 0, Runs::add, &runs);
    std::string want;
    for (size_t i = 0; i < count; i++)
        if (!atoms[i].emoji && !(atoms[i].flags & UI_MD_NEWLINE)) want.append(atoms[i].text, atoms[i].bytes);
    check(runs.joined == want);
    return 0;
}
