// quorvane-packtool LIST OUTDIR: builds one emoji pack, in the layout the
// client installs and the server publishes ("pack" and "pages/"), from a
// list that tools/packs/emoji_extract.py wrote: "cell N", "source TEXT" and
// lines "NAME KEYWORDS PNG-PATH". Each picture is scaled into a square cell
// (area-averaged, centred), the cells are laid out row by row on pages of
// at most 8 x 8 cells, and the pack text names every page with its
// BLAKE2b-512; the version is drawn from that text, so a pack changes its
// version exactly when something in it changed. Before anything replaces
// OUTDIR, the text is parsed by the pack parser and every page checked
// against it, as the client's cache will. Exit status 0, or 1 with a reason.
//
// No signature is made here: the client seeds an installed pack without one
// (it trusts the files beside the program as it trusts the program), and a
// server signs the packs it publishes with its own static key at start.
#include "n_files.h"
#include "n_hex.h"
#include "quorvane_crypto.h"
#include "quorvane_emojipack.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// memory bitmaps whose colours are kept as the PNG file has them (not premultiplied)
constexpr int STRAIGHT_MEMORY_BITMAP = static_cast<int>(ALLEGRO_MEMORY_BITMAP) | static_cast<int>(ALLEGRO_NO_PREMULTIPLIED_ALPHA);
constexpr uint32_t PAGE_SIDE_CELLS = 8;  // cells a page spans either way

struct item {
    std::string name, keywords, path;
};

struct list {
    uint32_t cell = 0;
    std::string source;
    std::vector<item> items;
};

struct bitmap_free {
    void operator()(ALLEGRO_BITMAP *b) const { al_destroy_bitmap(b); }
};
using bitmap_ptr = std::unique_ptr<ALLEGRO_BITMAP, bitmap_free>;

int fail(const std::string &why) {
    std::fprintf(stderr, "quorvane-packtool: %s\n", why.c_str());
    return 1;
}

bool read_list(const char *path, list *out, std::string *why) {
    std::ifstream f(path);
    if (!f) return *why = std::string("cannot read ") + path, false;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        if (line.rfind("cell ", 0) == 0) {
            out->cell = static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
        } else if (line.rfind("source ", 0) == 0) {
            out->source = line.substr(7);
        } else {
            std::istringstream words(line);
            item it;
            if (!(words >> it.name >> it.keywords >> it.path)) return *why = "bad line: " + line, false;
            out->items.push_back(std::move(it));
        }
    }
    if (out->cell == 0 || out->cell > QV_EMOJI_CELL_MAX) return *why = "no usable cell size", false;
    if (out->items.empty() || out->items.size() > QV_EMOJIPACK_ENTRIES_MAX) return *why = "no entries, or too many", false;
    return true;
}

// The picture at PATH scaled to fit a CELL x CELL square, centred, into
// PAGE (straight RGBA rows of STRIDE bytes) at (X0, Y0). Each target pixel
// averages the source area it covers, colour weighted by alpha, so edges
// neither darken nor fringe.
bool put_cell(const std::string &path, uint32_t cell, uint8_t *page, size_t stride, uint32_t x0, uint32_t y0) {
    al_set_new_bitmap_flags(STRAIGHT_MEMORY_BITMAP);
    bitmap_ptr src{al_load_bitmap(path.c_str())};
    if (!src) return false;
    const int w = al_get_bitmap_width(src.get()), h = al_get_bitmap_height(src.get());
    ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(src.get(), ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_READONLY);
    if (!lr || w <= 0 || h <= 0) return false;
    const double scale = static_cast<double>(cell) / std::max(w, h);
    const uint32_t dw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(w * scale)));
    const uint32_t dh = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(h * scale)));
    const uint32_t ox = x0 + (cell - std::min(dw, cell)) / 2, oy = y0 + (cell - std::min(dh, cell)) / 2;
    for (uint32_t dy = 0; dy < std::min(dh, cell); dy++) {
        const double sy0 = dy / scale, sy1 = std::min<double>(h, (dy + 1) / scale);
        for (uint32_t dx = 0; dx < std::min(dw, cell); dx++) {
            const double sx0 = dx / scale, sx1 = std::min<double>(w, (dx + 1) / scale);
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (int sy = static_cast<int>(sy0); sy < sy1; sy++) {
                const double wy = std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0);
                const auto *row = static_cast<const uint8_t *>(lr->data) + static_cast<ptrdiff_t>(sy) * lr->pitch;
                for (int sx = static_cast<int>(sx0); sx < sx1; sx++) {
                    const double wgt = wy * (std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0));
                    const uint8_t *p = row + 4 * sx;
                    const double a = p[3] * wgt;
                    acc[0] += p[0] * a, acc[1] += p[1] * a, acc[2] += p[2] * a, acc[3] += a;
                    area += wgt;
                }
            }
            uint8_t *q = page + (oy + dy) * stride + 4 * static_cast<size_t>(ox + dx);
            if (acc[3] <= 0 || area <= 0) continue;  // transparent stays zero
            for (int c = 0; c < 3; c++) q[c] = static_cast<uint8_t>(std::lround(std::min(255.0, acc[c] / acc[3])));
            q[3] = static_cast<uint8_t>(std::lround(std::min(255.0, acc[3] / area)));
        }
    }
    al_unlock_bitmap(src.get());
    return true;
}

// Writes the straight RGBA rows as a PNG file.
bool save_png(const std::string &path, const std::vector<uint8_t> &rgba, uint32_t w, uint32_t h) {
    al_set_new_bitmap_flags(STRAIGHT_MEMORY_BITMAP);
    al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE);
    bitmap_ptr b{al_create_bitmap(static_cast<int>(w), static_cast<int>(h))};
    if (!b) return false;
    ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(b.get(), ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY);
    if (!lr) return false;
    for (uint32_t y = 0; y < h; y++)
        std::memcpy(static_cast<uint8_t *>(lr->data) + static_cast<ptrdiff_t>(y) * lr->pitch, rgba.data() + y * 4 * w,
                    4 * w);
    al_unlock_bitmap(b.get());
    return al_save_bitmap(path.c_str(), b.get());
}

std::string hex_hash(const std::string &bytes) {
    uint8_t h[QV_EMOJI_HASH_LEN];
    char hex[2 * QV_EMOJI_HASH_LEN + 1];
    if (quorvane_blake2b(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), h) != 0 ||
        n_hex_encode_to(hex, sizeof hex, h, sizeof h) != 2 * QV_EMOJI_HASH_LEN)
        return {};
    return hex;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return f ? s.str() : std::string();
}

// Everything the client's cache would check: the text parses, every entry
// is there, every page file matches its hash.
bool check(const std::string &dir, const std::string &text, size_t entries, std::string *why) {
    std::unique_ptr<quorvane_emojipack, decltype(&quorvane_emojipack_free)> pack{
        quorvane_emojipack_parse(text.data(), text.size()), quorvane_emojipack_free};
    if (!pack) return *why = "the pack text does not parse", false;
    if (quorvane_emojipack_entry_count(pack.get()) != entries) return *why = "entries were lost", false;
    for (size_t i = 0; i < quorvane_emojipack_page_count(pack.get()); i++) {
        const quorvane_emoji_page *p = quorvane_emojipack_page(pack.get(), i);
        const std::string bytes = slurp(dir + "/pages/" + p->name);
        if (quorvane_emojipack_verify_page(p, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) != 1)
            return *why = std::string("page ") + p->name + " does not match its hash", false;
    }
    return true;
}

bool write_file(const std::string &path, const std::string &bytes) {
    return n_file_write_atomic(path.c_str(), bytes.data(), bytes.size(), 0644);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return fail("usage: quorvane-packtool LIST OUTDIR");
    std::string why;
    list in;
    if (!read_list(argv[1], &in, &why)) return fail(why);
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_image_addon())
        return fail("Allegro or its image add-on did not start");

    const fs::path out = argv[2];
    const fs::path work = out.string() + ".new";
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!fs::create_directories(work / "pages", ec)) return fail("cannot make " + work.string());

    // The program decodes a page when one of its pictures is first drawn and
    // keeps it while they are drawn: small pages keep what it holds close to
    // what a chat shows (a page of 40-pixel cells, 400 KB decoded, where one
    // page of the whole set held 12 MB). 64 pages of 64 cells still hold the
    // 4,096 entries a pack may name.
    const uint32_t cell = in.cell, side = std::min<uint32_t>(PAGE_SIDE_CELLS, QV_EMOJI_PAGE_EDGE_MAX / cell);
    const uint32_t cols = side, rows_max = side;
    const size_t per_page = static_cast<size_t>(cols) * rows_max;
    const size_t pages = (in.items.size() + per_page - 1) / per_page;
    if (pages > QV_EMOJIPACK_PAGES_MAX) return fail("too many pictures for 64 pages");

    std::string body = "cell " + std::to_string(cell) + "\n", entries;
    for (size_t p = 0; p < pages; p++) {
        const size_t first = p * per_page, count = std::min(per_page, in.items.size() - first);
        const uint32_t rows = static_cast<uint32_t>((count + cols - 1) / cols);
        const uint32_t w = cols * cell, h = rows * cell;
        std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
        for (size_t i = 0; i < count; i++) {
            const item &it = in.items[first + i];
            const uint32_t slot = static_cast<uint32_t>(i);
            if (!put_cell(it.path, cell, rgba.data(), 4 * static_cast<size_t>(w), (slot % cols) * cell,
                          (slot / cols) * cell))
                return fail("cannot read the picture " + it.path);
            entries += "entry " + it.name + " " + std::to_string(p) + " " + std::to_string(slot) + " " + it.keywords + "\n";
        }
        const std::string name = "page" + std::to_string(p) + ".png";
        const std::string path = (work / "pages" / name).string();
        if (!save_png(path, rgba, w, h)) return fail("cannot write " + path);
        const std::string hash = hex_hash(slurp(path));
        if (hash.empty()) return fail("cannot hash " + path);
        body += "page " + name + " " + hash + " " + std::to_string(cols) + " " + std::to_string(rows) + "\n";
    }
    body += entries;

    // the version follows the content: any change of a picture, a name or the layout changes it
    uint8_t h[QV_EMOJI_HASH_LEN];
    if (quorvane_blake2b(reinterpret_cast<const uint8_t *>(body.data()), body.size(), h) != 0) return fail("hash failed");
    uint32_t version = (static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3]) & 0x7fffffffu;
    if (version == 0) version = 1;
    const std::string text = std::string(QV_EMOJIPACK_MAGIC) + "\nversion " + std::to_string(version) + "\n" + body;
    if (text.size() > QV_EMOJIPACK_TEXT_MAX) return fail("the pack text is over 1 MiB");
    if (!write_file((work / "pack").string(), text) ||
        !write_file((work / "SOURCE").string(), in.source + "\n"))
        return fail("cannot write the pack");
    if (!check(work.string(), text, in.items.size(), &why)) return fail(why);

    // the new pack replaces the old one whole
    const fs::path old = out.string() + ".old";
    fs::remove_all(old, ec);
    if (fs::exists(out)) fs::rename(out, old, ec);
    if (ec) return fail("cannot move " + out.string() + " aside: " + ec.message());
    fs::rename(work, out, ec);
    if (ec) return fail("cannot put " + out.string() + " in place: " + ec.message());
    fs::remove_all(old, ec);
    std::printf("%s: %zu emoji on %zu pages, version %u\n", out.c_str(), in.items.size(), pages, version);
    return 0;
}
