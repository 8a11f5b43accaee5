// The golden checks' own count against ImageMagick's: every pair below goes
// through `compare -metric AE -fuzz 2%` and through png_pixels_apart, and
// the two must agree on the count and, through compare's mask, on each
// pixel. The pairs are small, so that the proof costs a fraction of the
// compare processes it replaced: each golden image's busiest part in the
// golden's own PNG form (colour type, palette, transparency and colour
// chunks, cut from its undecoded rows; goldens of one form stacked in one
// file) against a copy in the form the bench writes new images in, changed
// just under and just over the fuzz in each channel, in alpha, and by
// random small amounts; made-up pairs for the forms and orders no golden
// has yet; and pairs of different sizes.
#include "golden_png.h"
#include "gui_bench.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qvgui::PngImage;

constexpr int EXCERPT_W = 64, EXCERPT_H = 48;  // big enough for text edges, small enough that compare starts fast
static_assert(EXCERPT_W % 8 == 0 && EXCERPT_H % 8 == 0, "the busiest window is found in blocks of 8");
constexpr int NOISE_PIXELS = 300;              // random changes around the fuzz per excerpt

/* ---- PNG files in any form ---- */

// A PNG as its file holds it: undecoded samples (below 8 bits, one sample a
// byte) and the chunks that say how to read them.
struct RawPng {
    png_uint_32 w = 0, h = 0;
    int depth = 8, type = PNG_COLOR_TYPE_RGB;
    std::vector<png_color> plte;
    std::vector<png_byte> trns;  // palette alphas
    bool has_trns_color = false;
    png_color_16 trns_color{};
    bool has_gama = false, has_chrm = false, has_bkgd = false;
    png_fixed_point gama = 0, chrm[8] = {};
    png_color_16 bkgd{};
    std::vector<png_byte> rows;  // h rows of row_bytes()
    size_t pixel_bytes() const {
        const int ch = type == PNG_COLOR_TYPE_RGB ? 3 : type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
        return static_cast<size_t>(ch) * (depth == 16 ? 2 : 1);
    }
    size_t row_bytes() const { return pixel_bytes() * w; }
};

static bool raw_read(const std::string &path, RawPng *out) {
    qvgui::PngFile in(path, false);
    png_structp png = in.png;
    png_infop info = in.info;
    RawPng r;
    std::vector<png_bytep> rows;
    volatile bool ok = false;  // read after libpng's longjmp
    if (in.ready() && setjmp(png_jmpbuf(png)) == 0) {
        png_read_info(png, info);
        png_set_packing(png);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        r.w = png_get_image_width(png, info);
        r.h = png_get_image_height(png, info);
        r.depth = png_get_bit_depth(png, info);
        r.type = png_get_color_type(png, info);
        png_colorp pal = nullptr;
        int npal = 0;
        if (png_get_PLTE(png, info, &pal, &npal)) r.plte.assign(pal, pal + npal);
        png_bytep ta = nullptr;
        int nt = 0;
        png_color_16p tc = nullptr;
        if (png_get_tRNS(png, info, &ta, &nt, &tc)) {
            if (r.type == PNG_COLOR_TYPE_PALETTE) r.trns.assign(ta, ta + nt);
            else if (tc) r.has_trns_color = true, r.trns_color = *tc;
        }
        r.has_gama = png_get_gAMA_fixed(png, info, &r.gama) != 0;
        r.has_chrm = png_get_cHRM_fixed(png, info, &r.chrm[0], &r.chrm[1], &r.chrm[2], &r.chrm[3], &r.chrm[4], &r.chrm[5],
                                        &r.chrm[6], &r.chrm[7]) != 0;
        png_color_16p bk = nullptr;
        if (png_get_bKGD(png, info, &bk)) r.has_bkgd = true, r.bkgd = *bk;
        if (r.depth < 8) r.depth = 8;  // packing gave one byte a sample; written back as 8-bit samples
        r.rows.resize(r.row_bytes() * r.h);
        rows.resize(r.h);
        for (png_uint_32 y = 0; y < r.h; y++) rows[y] = r.rows.data() + r.row_bytes() * y;
        png_read_image(png, rows.data());
        ok = true;
    }
    if (ok) *out = std::move(r);
    return ok;
}

static bool raw_write(const std::string &path, const RawPng &r) {
    qvgui::PngFile to(path, true);
    png_structp png = to.png;
    png_infop info = to.info;
    volatile bool ok = false;  // read after libpng's longjmp
    if (to.ready() && setjmp(png_jmpbuf(png)) == 0) {
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, r.w, r.h, r.depth, r.type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!r.plte.empty()) png_set_PLTE(png, info, r.plte.data(), static_cast<int>(r.plte.size()));
        if (!r.trns.empty()) png_set_tRNS(png, info, r.trns.data(), static_cast<int>(r.trns.size()), nullptr);
        if (r.has_trns_color) png_set_tRNS(png, info, nullptr, 0, &r.trns_color);
        if (r.has_gama) png_set_gAMA_fixed(png, info, r.gama);
        if (r.has_chrm) png_set_cHRM_fixed(png, info, r.chrm[0], r.chrm[1], r.chrm[2], r.chrm[3], r.chrm[4], r.chrm[5], r.chrm[6], r.chrm[7]);
        if (r.has_bkgd) png_set_bKGD(png, info, &r.bkgd);
        png_write_info(png, info);
        for (png_uint_32 y = 0; y < r.h; y++) png_write_row(png, r.rows.data() + r.row_bytes() * y);
        png_write_end(png, nullptr);
        ok = true;
    }
    return ok;
}

// The W x H part of R at (X, Y), in R's own form.
static RawPng raw_crop(const RawPng &r, png_uint_32 x, png_uint_32 y, png_uint_32 w, png_uint_32 h) {
    RawPng c = r;
    c.w = w;
    c.h = h;
    c.rows.resize(c.row_bytes() * h);
    for (png_uint_32 j = 0; j < h; j++)
        std::copy_n(r.rows.data() + r.row_bytes() * (y + j) + r.pixel_bytes() * x, c.row_bytes(), c.rows.data() + c.row_bytes() * j);
    return c;
}

// The W x H part of M at (X, Y).
static PngImage crop(const PngImage &m, int x, int y, int w, int h) {
    PngImage c;
    c.w = w;
    c.h = h;
    c.alpha = m.alpha;
    for (int j = 0; j < h; j++) {
        const uint16_t *row = &m.px[(static_cast<size_t>(y + j) * static_cast<size_t>(m.w) + static_cast<size_t>(x)) * 4];
        c.px.insert(c.px.end(), row, row + static_cast<size_t>(w) * 4);
    }
    return c;
}

// IMG as an 8-bit RGB or RGBA file (the two forms the bench writes new
// images in), or 16-bit when SIXTEEN.
static RawPng raw_from(const PngImage &img, bool alpha, bool sixteen = false) {
    RawPng r;
    r.w = static_cast<png_uint_32>(img.w);
    r.h = static_cast<png_uint_32>(img.h);
    r.depth = sixteen ? 16 : 8;
    r.type = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    r.rows.resize(r.row_bytes() * r.h);
    png_byte *o = r.rows.data();
    for (size_t i = 0; i < img.px.size(); i++) {
        if (!alpha && i % 4 == 3) continue;
        const uint16_t v = img.px[i];
        if (sixteen) {
            *o++ = static_cast<png_byte>(v >> 8);
            *o++ = static_cast<png_byte>(v & 0xff);
        } else {
            *o++ = static_cast<png_byte>(v / 257);
        }
    }
    return r;
}

/* ---- ImageMagick's answer ---- */

struct Verdict {
    bool ran = false;   // compare gave a count
    long count = -1;
    PngImage mask;      // white where compare finds the pixels apart
    std::string said;
};

static Verdict im_compare(const qvtest::TempDir &dir, const std::string &a, const std::string &b) {
    Verdict v;
    const std::string mask = dir.file("mask.png");
    unlink(mask.c_str());
    qvtest::run_command("compare -metric AE -fuzz 2% -compose src -highlight-color white -lowlight-color black '" + a + "' '" + b +
                            "' '" + mask + "' 2>&1",
                        &v.said);
    char *end = nullptr;
    const double n = strtod(v.said.c_str(), &end);
    std::string why;
    if (end == v.said.c_str() || !qvgui::png_load(mask, &v.mask, &why)) return v;
    v.ran = true;
    v.count = std::lround(n);
    return v;
}

// Holds our count and our pixel verdicts to compare's for the pair (A, B).
// A disagreement names the pixel, and what ROW_OF says of its row (the
// golden image a stacked excerpt came from).
static void expect_same_as_compare(const qvtest::TempDir &dir, const std::string &a, const std::string &b, long *apart = nullptr,
                                   const std::function<std::string(int)> &row_of = nullptr) {
    PngImage ia, ib;
    std::string why;
    ASSERT_TRUE(qvgui::png_load(a, &ia, &why)) << why;
    ASSERT_TRUE(qvgui::png_load(b, &ib, &why)) << why;
    const long ours = qvgui::png_pixels_apart(ia, ib, qvgui::GOLDEN_FUZZ, nullptr);
    const Verdict im = im_compare(dir, a, b);
    if (apart) *apart = ours;
    ASSERT_TRUE(im.ran) << im.said;
    EXPECT_EQ(ours, im.count);
    // compare draws its mask at the first image's size; beyond it only the
    // counts can agree
    ASSERT_EQ(im.mask.w, ia.w);
    ASSERT_EQ(im.mask.h, ia.h);
    long disagree = 0;
    for (int y = 0; y < im.mask.h; y++)
        for (int x = 0; x < im.mask.w; x++) {
            const bool theirs = im.mask.px[(static_cast<size_t>(y) * static_cast<size_t>(im.mask.w) + static_cast<size_t>(x)) * 4] > 32768;
            if (theirs == qvgui::png_pixel_apart(ia, ib, x, y, qvgui::GOLDEN_FUZZ)) continue;
            if (++disagree <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << (row_of ? " (" + row_of(y) + ")" : std::string()) << ": compare says "
                              << (theirs ? "apart" : "alike");
        }
    EXPECT_EQ(disagree, 0);
}

/* ---- changes around the fuzz ---- */

// The 8-bit steps of one channel (or of alpha, against a colour of WEIGHT
// levels) whose weighted size first reaches the fuzz; one step fewer stays
// under it. 0 when no step reaches it.
static int first_step_over(double weight) {
    const double limit = qvgui::GOLDEN_FUZZ * 65535.0;
    for (int d = 1; d <= 255; d++)
        if (weight * d * 257.0 >= limit) return d;
    return 0;
}

// Moves sample V by D steps up, or down where up leaves the range; false
// when neither fits.
static bool nudge(uint16_t *v, int d) {
    const int x = *v / 257;
    if (x + d <= 255) *v = static_cast<uint16_t>((x + d) * 257);
    else if (x - d >= 0) *v = static_cast<uint16_t>((x - d) * 257);
    else return false;
    return true;
}

// Changes E's copy at pixels spread over it: in each of R, G, B one step
// under and one at the fuzz, in alpha (when the copy has it) the same
// against the pixel's brightest channel and a dark pixel made clear, then
// random changes of up to 9 steps in every channel.
static PngImage perturbed(const PngImage &e, bool alpha, unsigned seed) {
    PngImage p = e;
    p.alpha = alpha;
    const size_t n = static_cast<size_t>(e.w) * static_cast<size_t>(e.h);
    size_t next = 0;
    auto spot = [&] { return (next++ * 97 + 13) % n; };  // a stride prime to every excerpt's size
    for (int c = 0; c < 3; c++)
        for (int over = 0; over < 2; over++) {
            const size_t i = spot();
            const double w = e.alpha ? e.px[i * 4 + 3] / 65535.0 : 1.0;
            const int d = first_step_over(w);
            if (d > 0) nudge(&p.px[i * 4 + c], d - 1 + over);
        }
    if (alpha) {
        for (int over = 0; over < 2; over++) {
            const size_t i = spot();
            const uint16_t bright = std::max({e.px[i * 4], e.px[i * 4 + 1], e.px[i * 4 + 2]});
            const int d = first_step_over(bright / 65535.0);
            if (d > 0) nudge(&p.px[i * 4 + 3], d - 1 + over);
        }
        for (size_t k = 0; k < n; k++) {
            const size_t i = spot();
            if (std::max({e.px[i * 4], e.px[i * 4 + 1], e.px[i * 4 + 2]}) <= 5 * 257) {
                p.px[i * 4 + 3] = 0;
                break;
            }
        }
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-9, 9), at(0, static_cast<int>(n) - 1);
    for (int k = 0; k < NOISE_PIXELS; k++) {
        const size_t i = static_cast<size_t>(at(rng));
        for (int c = 0; c < (alpha ? 4 : 3); c++) {
            const int v = std::clamp(p.px[i * 4 + c] / 257 + step(rng), 0, 255);
            p.px[i * 4 + c] = static_cast<uint16_t>(v * 257);
        }
    }
    return p;
}

// The W x H window of R with the most colour edges (a pixel unlike its
// left neighbour, judged on the file's own samples), on a grid of 8: text
// and borders, where differences around the fuzz show. Edges are summed in
// blocks of 8 x 8 first: the sanitizer build runs this unoptimised over
// every golden.
static void busiest(const RawPng &r, int w, int h, int *bx, int *by) {
    constexpr int B = 8;
    const int bw = static_cast<int>(r.w) / B, bh = static_cast<int>(r.h) / B;
    const size_t pb = r.pixel_bytes(), rb = r.row_bytes();
    std::vector<long> blocks(static_cast<size_t>(bw) * static_cast<size_t>(bh), 0);
    for (int y = 0; y < bh * B; y++) {
        const png_byte *row = r.rows.data() + rb * static_cast<size_t>(y);
        long *brow = blocks.data() + static_cast<size_t>(y / B) * static_cast<size_t>(bw);
        for (size_t x = 1; x < static_cast<size_t>(bw * B); x++)
            if (memcmp(row + pb * x, row + pb * (x - 1), pb) != 0) brow[x / B]++;
    }
    long best = -1;
    *bx = *by = 0;
    for (int y = 0; y + h / B <= bh; y++)
        for (int x = 0; x + w / B <= bw; x++) {
            long e = 0;
            for (int j = 0; j < h / B; j++)
                for (int i = 0; i < w / B; i++) e += blocks[static_cast<size_t>(y + j) * static_cast<size_t>(bw) + static_cast<size_t>(x + i)];
            if (e > best) best = e, *bx = x * B, *by = y * B;
        }
}

static std::vector<std::string> golden_files() {
    std::vector<std::string> out;
    const std::string gui = qvgui::golden_dir();
    // the application's suites compare through the same bench
    for (const std::string &d : {gui, gui + "/../../app/golden"}) {
        std::unique_ptr<DIR, int (*)(DIR *)> dir{opendir(d.c_str()), closedir};
        if (!dir) continue;
        while (const dirent *e = readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) out.push_back(d + "/" + name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What decides how a file's samples read: goldens alike in it stack into one
// file, and one compare serves them all.
static std::string form_of(const RawPng &r) {
    std::string k = std::to_string(r.type) + "/" + std::to_string(r.depth);
    for (const png_color &c : r.plte) k += "," + std::to_string(c.red) + "." + std::to_string(c.green) + "." + std::to_string(c.blue);
    for (const png_byte t : r.trns) k += "t" + std::to_string(t);
    if (r.has_trns_color) k += "T" + std::to_string(r.trns_color.red) + "." + std::to_string(r.trns_color.green) + "." +
                               std::to_string(r.trns_color.blue) + "." + std::to_string(r.trns_color.gray);
    if (r.has_gama) k += "g" + std::to_string(r.gama);
    if (r.has_chrm)
        for (const png_fixed_point c : r.chrm) k += "c" + std::to_string(c);
    if (r.has_bkgd) k += "b" + std::to_string(r.bkgd.index) + "." + std::to_string(r.bkgd.red) + "." + std::to_string(r.bkgd.green) + "." +
                         std::to_string(r.bkgd.blue) + "." + std::to_string(r.bkgd.gray);
    return k;
}

// Each golden's busiest excerpt, in the golden's own form, against a copy
// changed around the fuzz; the excerpts of goldens of one form are stacked
// in one pair, so that the whole tree costs a compare per form.
TEST(GoldenCount, EveryGoldenExcerptAgainstItsChangedCopyCountsAsCompareDoes) {
    const std::vector<std::string> goldens = golden_files();
    ASSERT_GE(goldens.size(), 40u) << "the golden images were not found beside " << qvgui::golden_dir();
    std::map<std::string, std::vector<std::pair<std::string, RawPng>>> forms;
    for (const std::string &g : goldens) {
        SCOPED_TRACE(g);
        RawPng raw;
        ASSERT_TRUE(raw_read(g, &raw));
        ASSERT_TRUE(raw.w >= EXCERPT_W && raw.h >= EXCERPT_H);
        int x = 0, y = 0;
        busiest(raw, EXCERPT_W, EXCERPT_H, &x, &y);
        forms[form_of(raw)].emplace_back(g, raw_crop(raw, static_cast<png_uint_32>(x), static_cast<png_uint_32>(y), EXCERPT_W, EXCERPT_H));
    }
    qvtest::TempDir dir;
    unsigned seed = 1;
    for (const auto &entry : forms) {
        const std::string &form = entry.first;
        const auto &excerpts = entry.second;  // a lambda below names it, which a structured binding may not be
        SCOPED_TRACE("goldens of the form " + form.substr(0, 40) + ": " + std::to_string(excerpts.size()));
        RawPng stack = excerpts[0].second;
        stack.h = static_cast<png_uint_32>(EXCERPT_H * excerpts.size());
        stack.rows.clear();
        for (const auto &e : excerpts) stack.rows.insert(stack.rows.end(), e.second.rows.begin(), e.second.rows.end());
        const std::string e = dir.file("excerpts.png"), p = dir.file("changed.png");
        ASSERT_TRUE(raw_write(e, stack));
        PngImage ex, changed;
        std::string why;
        ASSERT_TRUE(qvgui::png_load(e, &ex, &why)) << why;
        // new images come as RGB (the X screenshots) or RGBA (Allegro's); the
        // golden with alpha was one of the latter
        changed = ex;
        const size_t tile = static_cast<size_t>(EXCERPT_W) * EXCERPT_H * 4;
        std::vector<long> apart_in(excerpts.size());
        for (size_t t = 0; t < excerpts.size(); t++) {
            PngImage one;
            one.w = EXCERPT_W;
            one.h = EXCERPT_H;
            one.alpha = ex.alpha;
            one.px.assign(ex.px.begin() + static_cast<ptrdiff_t>(t * tile), ex.px.begin() + static_cast<ptrdiff_t>((t + 1) * tile));
            const PngImage p1 = perturbed(one, ex.alpha, seed++);
            std::copy(p1.px.begin(), p1.px.end(), changed.px.begin() + static_cast<ptrdiff_t>(t * tile));
            apart_in[t] = qvgui::png_pixels_apart(one, p1, qvgui::GOLDEN_FUZZ, nullptr);
        }
        ASSERT_TRUE(raw_write(p, raw_from(changed, ex.alpha)));
        expect_same_as_compare(dir, e, p, nullptr, [&](int y) { return excerpts[static_cast<size_t>(y / EXCERPT_H)].first; });
        for (size_t t = 0; t < excerpts.size(); t++)
            EXPECT_GT(apart_in[t], 3) << excerpts[t].first << ": the changes over the fuzz were not counted";
    }
}

// Forms the goldens do not have yet, and what the goldens' forms meet in
// other orders: each pair is one row of pixels, every pixel a random colour
// and alpha (clear, faint, half, opaque or any) against a change of up to 9
// steps a channel and 14 of alpha, or in 16 bits up to 3 * 1311.
struct FormPair {
    const char *name;
    int type_a, type_b;  // PNG colour types; -1 for a palette with transparency
    bool sixteen;
};

constexpr FormPair kForms[] = {
    {"RGBA against RGBA", PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"RGBA against RGB", PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_RGB, false},
    {"RGB against RGBA", PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"grey against RGB", PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_RGB, false},
    {"grey and alpha against RGBA", PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"palette with transparency against RGB", -1, PNG_COLOR_TYPE_RGB, false},
    {"16-bit RGB against 16-bit RGBA", PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"16-bit RGBA against 16-bit RGBA", PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_RGB_ALPHA, true},
};

constexpr int FORM_PIXELS = 2000;

static int channels_of(int type) {
    return type == PNG_COLOR_TYPE_GRAY ? 1 : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : type == PNG_COLOR_TYPE_RGB ? 3 : 4;
}

// A row of pixels of FORM's first or second type from 16-bit samples (R, G,
// B, A each); a palette form takes its colours in order.
static RawPng form_image(int type, bool sixteen, const std::vector<uint16_t> &px) {
    RawPng r;
    r.w = static_cast<png_uint_32>(px.size() / 4);
    r.h = 1;
    r.depth = sixteen ? 16 : 8;
    r.type = type < 0 ? PNG_COLOR_TYPE_PALETTE : type;
    const int ch = type < 0 ? 1 : channels_of(type);
    for (size_t i = 0; i < r.w; i++) {
        const uint16_t *p = &px[i * 4];
        uint16_t s[4] = {p[0], p[1], p[2], p[3]};
        if (type < 0) {
            r.plte.push_back(png_color{static_cast<png_byte>(p[0] / 257), static_cast<png_byte>(p[1] / 257), static_cast<png_byte>(p[2] / 257)});
            r.trns.push_back(static_cast<png_byte>(p[3] / 257));
            s[0] = static_cast<uint16_t>(i * 257);
        } else if (ch <= 2) {
            s[1] = p[3];  // grey is R; alpha follows it
        }
        for (int c = 0; c < ch; c++) {
            if (sixteen) {
                r.rows.push_back(static_cast<png_byte>(s[c] >> 8));
                r.rows.push_back(static_cast<png_byte>(s[c] & 0xff));
            } else {
                r.rows.push_back(static_cast<png_byte>(s[c] / 257));
            }
        }
    }
    return r;
}

TEST(GoldenCount, OtherFormsAndOrdersCountAsCompareDoes) {
    qvtest::TempDir dir;
    std::mt19937 rng(24);
    for (const FormPair &f : kForms) {
        SCOPED_TRACE(f.name);
        // a palette holds 256 colours
        const int n = f.type_a < 0 ? 256 : FORM_PIXELS;
        std::vector<uint16_t> a(static_cast<size_t>(n) * 4), b(a.size());
        const int unit = f.sixteen ? 1 : 257, top = f.sixteen ? 65535 : 255;
        std::uniform_int_distribution<int> any(0, top), small(-9, 9), big(-3 * 1311, 3 * 1311), alpha_step(-14, 14), kind(0, 4);
        for (int i = 0; i < n; i++) {
            const int k = kind(rng);
            const int al = k == 0 ? 0 : k == 1 ? 1 : k == 2 ? top / 2 : k == 3 ? top : any(rng);
            uint16_t *p = &a[static_cast<size_t>(i) * 4], *q = &b[static_cast<size_t>(i) * 4];
            const int grey = any(rng);
            for (int c = 0; c < 3; c++) {
                // grey forms have three equal channels to begin with
                const int v = f.type_a == PNG_COLOR_TYPE_GRAY || f.type_a == PNG_COLOR_TYPE_GRAY_ALPHA ? grey : any(rng);
                p[c] = static_cast<uint16_t>(v * unit);
                q[c] = static_cast<uint16_t>(std::clamp(v + (f.sixteen ? big(rng) : small(rng)), 0, top) * unit);
            }
            p[3] = static_cast<uint16_t>(al * unit);
            q[3] = static_cast<uint16_t>(std::clamp(al + (f.sixteen ? big(rng) : alpha_step(rng)), 0, top) * unit);
        }
        const std::string pa = dir.file("a.png"), pb = dir.file("b.png");
        ASSERT_TRUE(raw_write(pa, form_image(f.type_a, f.sixteen, a)));
        ASSERT_TRUE(raw_write(pb, form_image(f.type_b, f.sixteen, b)));
        long apart = 0;
        expect_same_as_compare(dir, pa, pb, &apart);
        EXPECT_GT(apart, 0);
        EXPECT_LT(apart, n) << "every pixel apart: the changes do not straddle the fuzz";
    }
}

// Images of different sizes: compare goes over the larger width and height
// and repeats each image's edge beyond it, so that a window grown by the
// colour of its edge still counts as alike. Each pair is a golden's excerpt
// against a copy of it cut narrower, shorter, or both and then changed.
TEST(GoldenCount, DifferentSizesCountAsCompareDoes) {
    qvtest::TempDir dir;
    const std::string g = qvgui::golden_dir() + "/draw-controls-dark.png";
    PngImage whole;
    RawPng raw;
    std::string why;
    ASSERT_TRUE(qvgui::png_load(g, &whole, &why)) << why;
    ASSERT_TRUE(raw_read(g, &raw));
    int x = 0, y = 0;
    busiest(raw, EXCERPT_W, EXCERPT_H, &x, &y);
    const struct {
        int w, h;
    } kCuts[] = {{EXCERPT_W - 5, EXCERPT_H}, {EXCERPT_W, EXCERPT_H - 7}, {EXCERPT_W - 3, EXCERPT_H - 2}};
    unsigned seed = 100;
    for (const auto &cut : kCuts) {
        SCOPED_TRACE(std::to_string(cut.w) + "x" + std::to_string(cut.h));
        const PngImage small = crop(whole, x, y, cut.w, cut.h), big = crop(whole, x, y, EXCERPT_W, EXCERPT_H);
        ASSERT_TRUE(raw_write(dir.file("big.png"), raw_from(big, false)));
        ASSERT_TRUE(raw_write(dir.file("small.png"), raw_from(perturbed(small, false, seed++), false)));
        long apart = 0;
        expect_same_as_compare(dir, dir.file("big.png"), dir.file("small.png"), &apart);
        EXPECT_GT(apart, 0);
        expect_same_as_compare(dir, dir.file("small.png"), dir.file("big.png"));
    }
}

// The check itself: a shot of the golden's own pixels passes, one whose
// pixels differ beyond the limit fails, and one a column or a row smaller
// fails whatever the count says (its edge, repeated, makes up the rest).
TEST(GoldenCheck, AnotherSizeIsAnotherPicture) {
    qvtest::TempDir dir;
    PngImage whole;
    std::string why;
    ASSERT_TRUE(qvgui::png_load(qvgui::golden_dir() + "/draw-controls-dark.png", &whole, &why)) << why;
    // a flat corner, where a repeated edge looks like what it replaces
    const auto cut = [&](int w, int h) { return crop(whole, 0, 0, w, h); };
    const PngImage golden = cut(16, 8);
    ASSERT_TRUE(raw_write(dir.file("golden.png"), raw_from(golden, golden.alpha)));
    PngImage recoloured = golden;
    for (size_t i = 0; i < recoloured.px.size(); i += 4) recoloured.px[i] ^= 0x8000;
    const struct {
        const char *what;
        PngImage shot;
        long limit;
        bool passes;
    } kCases[] = {
        {"the same pixels", golden, 0, true},
        {"every pixel recoloured", recoloured, 10, false},
        {"a column narrower", cut(15, 8), 1000, false},
        {"a row shorter", cut(16, 7), 1000, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(raw_write(dir.file("shot.png"), raw_from(c.shot, c.shot.alpha)));
        const ::testing::AssertionResult r =
            qvgui::matches_golden_file(dir.file("golden.png"), dir.file("shot.png"), dir.file("diff.png"), c.limit);
        EXPECT_EQ(static_cast<bool>(r), c.passes) << r.message();
        if (!c.passes && c.shot.w * c.shot.h != golden.w * golden.h) {
            EXPECT_NE(std::string(r.message()).find("the golden image is 16x8"), std::string::npos) << r.message();
        }
    }
}

}  // namespace
