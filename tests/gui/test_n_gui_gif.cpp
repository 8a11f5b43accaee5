// The toolkit's GIF loader without a display. Images encoded by ImageMagick
// (static, transparent, interlaced, animated, 1 x 1) decode pixel for pixel to
// the colours written; files assembled here byte by byte give what the
// encoder will not write: a first frame with its own colour map, frames
// reaching past or lying outside their screen, screens and frames of lying
// sizes, missing colour maps, bad LZW data and cut files. Refusals fail
// cleanly (the sanitizers watch for overreads and leaks), and sizes are
// refused before Allegro is asked for anything of their size.
#include "gui_bench.h"
#include "n_gui_atlas.h"
#include "n_gui_gif.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

using Bytes = std::vector<uint8_t>;
struct Rgb {
    uint8_t r, g, b;
};
const Rgba kClear{0, 0, 0, 0};
Rgba opaque(const Rgb &c) { return Rgba{c.r, c.g, c.b, 255}; }

// Colours of the pictures given to the encoder: few enough that it keeps
// every one exactly.
const Rgb kInk[] = {{255, 0, 0}, {0, 128, 255}, {20, 200, 60}, {250, 240, 10}, {128, 0, 128}, {0, 0, 0}, {255, 255, 255}};
constexpr int kInks = sizeof kInk / sizeof kInk[0];

// The picture every encoded file starts from: no two neighbours alike, and
// (when SEED differs) frames of an animation differ everywhere.
Rgb ink(int x, int y, int seed = 0) { return kInk[(x * 3 + y * 5 + seed) % kInks]; }
// Pixels the transparent pictures leave out.
bool hole(int x, int y) { return (x + 2 * y) % 5 == 0; }

// A W x H picture written as NAME.pam, with alpha when HOLES; the encoder's input.
void picture(const qvtest::TempDir &dir, int w, int h, bool holes, int seed, const std::string &name) {
    std::string pam = "P7\nWIDTH ";
    pam.append(std::to_string(w)).append("\nHEIGHT ").append(std::to_string(h));
    pam.append(holes ? "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" : "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const Rgb c = ink(x, y, seed);
            pam += static_cast<char>(c.r), pam += static_cast<char>(c.g), pam += static_cast<char>(c.b);
            if (holes) pam += static_cast<char>(hole(x, y) ? 0 : 255);
        }
    qvtest::write_file(dir.file(name + ".pam"), pam);
}

std::string quoted(const std::string &path) {
    std::string q = "'";
    return q.append(path).append("'");
}

// INPUTS encoded by ImageMagick with ARGS as out.gif; its bytes.
// "-dither None -colors 256": without both, ImageMagick's writer first
// clears a dithering cache of its quantizer, about a CPU second for each of
// these tiny files, and then writes byte for byte the same GIF, since the
// pictures hold fewer than 256 colours (checked for plain, transparent,
// interlaced and animated inputs).
Bytes convert(const qvtest::TempDir &dir, const std::string &inputs, const std::string &args) {
    const std::string out = dir.file("out.gif");
    std::string said;
    const int rc = qvtest::run_command("convert " + inputs + " -dither None -colors 256 " + args + " '" + out + "' 2>&1", &said);
    EXPECT_EQ(rc, 0) << said;
    return qvtest::file_bytes(out);
}

BitmapPtr decode(const Bytes &b) {
    ALLEGRO_FILE *f = al_open_memfile(const_cast<uint8_t *>(b.data()), static_cast<int64_t>(b.size()), "r");
    if (!f) return nullptr;
    BitmapPtr bmp(al_load_bitmap_f(f, ".gif"));
    al_fclose(f);
    return bmp;
}

// Every pixel of BMP against WANT(x, y); the first few that differ are named.
void expect_pixels(ALLEGRO_BITMAP *bmp, int w, int h, const std::function<Rgba(int, int)> &want) {
    ASSERT_NE(bmp, nullptr);
    ASSERT_EQ(al_get_bitmap_width(bmp), w);
    ASSERT_EQ(al_get_bitmap_height(bmp), h);
    int wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const Rgba got = rgba(al_get_pixel(bmp, x, y)), exp = want(x, y);
            if (!(got == exp) && ++wrong <= 5) ADD_FAILURE() << "at " << x << "," << y << ": " << got << " want " << exp;
        }
    EXPECT_EQ(wrong, 0);
}

/* ---- files assembled byte by byte ---- */

void le16(Bytes &b, int v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// The colour-table size field for N colours: tables hold 2^(field + 1).
int table_bits(size_t n) {
    int bits = 0;
    while ((size_t{2} << bits) < n) bits++;
    return bits;
}
void put_table(Bytes &b, const std::vector<Rgb> &t) {
    const size_t n = size_t{2} << table_bits(t.size());
    for (size_t i = 0; i < n; i++) {
        const Rgb c = i < t.size() ? t[i] : Rgb{0, 0, 0};
        b.insert(b.end(), {c.r, c.g, c.b});
    }
}

// LZW codes of WIDTH bits packed from the low bit up, in sub-blocks of at
// most 255 bytes, then the empty block that ends the data.
struct CodeWriter {
    Bytes packed;
    uint32_t acc = 0;
    int nbits = 0;
    void put(int code, int width) {
        acc |= static_cast<uint32_t>(code) << nbits;
        nbits += width;
        while (nbits >= 8) {
            packed.push_back(static_cast<uint8_t>(acc & 0xFF));
            acc >>= 8;
            nbits -= 8;
        }
    }
    void blocks(Bytes &out) {
        if (nbits > 0) packed.push_back(static_cast<uint8_t>(acc & 0xFF));
        for (size_t i = 0; i < packed.size(); i += 255) {
            const size_t n = std::min<size_t>(255, packed.size() - i);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), packed.begin() + static_cast<long>(i), packed.begin() + static_cast<long>(i + n));
        }
        out.push_back(0);
    }
};

struct Frame {
    int left = 0, top = 0, w = 0, h = 0;
    bool interlaced = false;
    std::vector<Rgb> local;      // none: the global map serves
    std::vector<uint8_t> index;  // w x h in the order the file stores them
    int min_code = 0;            // the LZW code size; 0: enough for the largest index (at least 2)
    int code_size_byte = -1;     // written instead of min_code when >= 0
};
struct Gif {
    int sw = 0, sh = 0;
    std::vector<Rgb> global;
    int transparent = -1;  // a graphic control extension with this index when >= 0
    bool comment_between = false;
    Frame frame;
};

// The image data as literal codes only: a clear code before the table
// would grow to the next code width, so every code has the first width.
void put_lzw(Bytes &b, const Frame &f) {
    int m = f.min_code;
    if (!m) {
        m = 2;
        for (uint8_t i : f.index)
            while ((1 << m) <= i) m++;
    }
    b.push_back(static_cast<uint8_t>(f.code_size_byte >= 0 ? f.code_size_byte : m));
    const int clear = 1 << m, width = m + 1;
    const int run = std::max(1, (1 << width) - clear - 3);
    CodeWriter w;
    for (size_t i = 0; i < f.index.size(); i++) {
        if (i % static_cast<size_t>(run) == 0) w.put(clear, width);
        w.put(f.index[i], width);
    }
    w.put(clear + 1, width);
    w.blocks(b);
}

Bytes assemble(const Gif &g) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    le16(b, g.sw);
    le16(b, g.sh);
    b.push_back(static_cast<uint8_t>(g.global.empty() ? 0 : 0x80 | 0x70 | table_bits(g.global.size())));
    b.insert(b.end(), {0, 0});
    if (!g.global.empty()) put_table(b, g.global);
    if (g.transparent >= 0) b.insert(b.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<uint8_t>(g.transparent), 0});
    if (g.comment_between) b.insert(b.end(), {0x21, 0xFE, 3, 'h', 'i', '!', 0});
    const Frame &f = g.frame;
    b.push_back(0x2C);
    le16(b, f.left);
    le16(b, f.top);
    le16(b, f.w);
    le16(b, f.h);
    b.push_back(static_cast<uint8_t>((f.local.empty() ? 0 : 0x80 | table_bits(f.local.size())) | (f.interlaced ? 0x40 : 0)));
    if (!f.local.empty()) put_table(b, f.local);
    put_lzw(b, f);
    b.push_back(0x3B);
    return b;
}

// A W x H frame whose pixel (x, y) has index (x + y) % N, stored in file order.
Frame counting_frame(int w, int h, int n) {
    Frame f;
    f.w = w, f.h = h;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) f.index.push_back(static_cast<uint8_t>((x + y) % n));
    return f;
}

struct Gifs : ::testing::Test {
    AllegroScope al;
    qvtest::TempDir dir;
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    }
};

/* ---- files ImageMagick wrote ---- */

// Each kind of file the encoder writes, decoded to the exact colours and
// holes of the picture it was given; an animation gives its first frame.
TEST_F(Gifs, EncodedFilesDecodeToThePicturesGiven) {
    struct Case {
        const char *name;
        int w, h;
        bool holes;
        const char *args;
        bool animated;
    };
    const Case cases[] = {
        {"static", 37, 21, false, "", false},
        {"transparent", 33, 17, true, "", false},
        {"interlaced", 29, 19, false, "-interlace GIF", false},
        {"interlaced and transparent", 16, 40, true, "-interlace GIF", false},
        {"1 x 1", 1, 1, false, "", false},
        {"animated", 24, 12, false, "", true},
        {"animated with holes", 24, 12, true, "", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        picture(dir, k.w, k.h, k.holes, 0, "f0");
        std::string inputs = quoted(dir.file("f0.pam"));
        if (k.animated) {
            picture(dir, k.w, k.h, false, 1, "f1");
            picture(dir, k.w, k.h, k.holes, 2, "f2");
            inputs = "-delay 10 " + inputs + " " + quoted(dir.file("f1.pam")) + " " + quoted(dir.file("f2.pam"));
        }
        const Bytes gif = convert(dir, inputs, k.args);
        ASSERT_GT(gif.size(), 13u);
        if (k.animated) {
            std::string frames;
            ASSERT_EQ(qvtest::run_command("identify " + quoted(dir.file("out.gif")) + " | wc -l", &frames), 0);
            EXPECT_EQ(std::stoi(frames), 3) << "the encoder kept every frame";
        }
        BitmapPtr bmp = decode(gif);
        expect_pixels(bmp.get(), k.w, k.h, [&](int x, int y) { return k.holes && hole(x, y) ? kClear : opaque(ink(x, y)); });
    }
}

// The same picture interlaced and not: the encoder really wrote the rows out
// of order in the one (the image descriptor's flag), and both decode alike.
TEST_F(Gifs, InterlacedRowsLandWhereTheyBelong) {
    picture(dir, 7, 23, false, 0, "p");
    const std::string in = quoted(dir.file("p.pam"));
    const Bytes plain = convert(dir, in, "-interlace none");
    const Bytes laced = convert(dir, in, "-interlace GIF");
    // the descriptor follows the header, the global table and any extensions
    auto descriptor_flags = [](const Bytes &b) {
        size_t i = 13 + ((b[10] & 0x80) ? 3u * (2u << (b[10] & 7)) : 0u);
        while (i < b.size() && b[i] == 0x21) {
            i += 2;
            while (i < b.size() && b[i]) i += 1 + b[i];
            i++;
        }
        return i + 9 < b.size() && b[i] == 0x2C ? b[i + 9] : -1;
    };
    EXPECT_EQ(descriptor_flags(plain) & 0x40, 0);
    EXPECT_EQ(descriptor_flags(laced) & 0x40, 0x40);
    BitmapPtr a = decode(plain), b = decode(laced);
    expect_pixels(a.get(), 7, 23, [](int x, int y) { return opaque(ink(x, y)); });
    expect_pixels(b.get(), 7, 23, [](int x, int y) { return opaque(ink(x, y)); });
}

/* ---- files assembled here ---- */

const std::vector<Rgb> kFour = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {90, 90, 90}};

// Colour maps, transparency and rows in interlaced order, as the file gives
// them: what the decoder must make of each.
TEST_F(Gifs, ColourMapsTransparencyAndInterlacingFromAssembledFiles) {
    struct Case {
        const char *name;
        Gif gif;
        std::function<Rgba(int, int)> want;
    };
    auto of = [](const std::vector<Rgb> &map) {
        return [map](int x, int y) { return opaque(map[static_cast<size_t>((x + y) % 4)]); };
    };
    Gif local;  // a global map of wrong colours, the frame's own right ones
    local.sw = 6, local.sh = 5;
    local.global = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    local.frame = counting_frame(6, 5, 4);
    local.frame.local = kFour;
    Gif local_only = local;
    local_only.global.clear();
    Gif transparent;
    transparent.sw = 6, transparent.sh = 5;
    transparent.global = kFour;
    transparent.transparent = 2;
    transparent.comment_between = true;  // the control extension still governs the next image
    transparent.frame = counting_frame(6, 5, 4);
    Gif interlaced;  // 11 rows: each of the four passes holds a different count
    interlaced.sw = 3, interlaced.sh = 11;
    interlaced.global = kFour;
    interlaced.frame.w = 3, interlaced.frame.h = 11, interlaced.frame.interlaced = true;
    const int rows_in_file_order[11] = {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9};
    for (int y : rows_in_file_order)
        for (int x = 0; x < 3; x++) interlaced.frame.index.push_back(static_cast<uint8_t>((x + y) % 4));
    Gif past_map;  // indices 0..3 with a map of two colours: the rest are no colour
    past_map.sw = 4, past_map.sh = 4;
    past_map.global = {{255, 0, 0}, {0, 0, 255}};
    past_map.frame = counting_frame(4, 4, 4);
    const Case cases[] = {
        {"local map over a global one", local, of(kFour)},
        {"local map alone", local_only, of(kFour)},
        {"transparent index 2", transparent,
         [](int x, int y) { return (x + y) % 4 == 2 ? kClear : opaque(kFour[static_cast<size_t>((x + y) % 4)]); }},
        {"interlaced, 11 rows", interlaced, of(kFour)},
        {"indices past the map", past_map,
         [](int x, int y) { return (x + y) % 4 == 0 ? Rgba{255, 0, 0, 255} : (x + y) % 4 == 1 ? Rgba{0, 0, 255, 255} : kClear; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        BitmapPtr bmp = decode(assemble(k.gif));
        expect_pixels(bmp.get(), k.gif.sw, k.gif.sh, k.want);
    }
}

// A frame reaching past its screen, or lying wholly outside it, is clipped
// to the screen: the canvas keeps the screen's size, and what falls outside
// is never written (the address sanitizer would see it).
TEST_F(Gifs, FramesPastTheirScreenAreClipped) {
    struct Case {
        const char *name;
        int sw, sh, left, top, w, h;
        bool interlaced;
    };
    const Case cases[] = {
        {"larger than its screen", 4, 3, 0, 0, 6, 5, false},
        {"past the right and bottom", 5, 5, 3, 2, 4, 4, false},
        {"interlaced, taller than its screen", 3, 5, 0, 1, 3, 11, true},
        {"right of the screen", 4, 4, 100, 0, 3, 3, false},
        {"below the screen", 4, 4, 0, 70, 3, 3, false},
        {"at the largest offsets", 4, 4, 65535, 65535, 3, 3, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Gif g;
        g.sw = k.sw, g.sh = k.sh;
        g.global = kFour;
        g.frame = counting_frame(k.w, k.h, 4);  // in file order, so interlaced rows land elsewhere
        g.frame.left = k.left, g.frame.top = k.top, g.frame.interlaced = k.interlaced;
        const int rows_in_file_order[11] = {0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9};
        auto stored = [&](int fx, int fy) {  // the index the file holds for frame pixel fx, fy
            if (!k.interlaced) return (fx + fy) % 4;
            for (int r = 0; r < 11; r++)
                if (rows_in_file_order[r] == fy) return (fx + r) % 4;
            return -1;
        };
        BitmapPtr bmp = decode(assemble(g));
        expect_pixels(bmp.get(), k.sw, k.sh, [&](int x, int y) {
            const int fx = x - k.left, fy = y - k.top;
            if (fx < 0 || fy < 0 || fx >= k.w || fy >= k.h) return kClear;
            return opaque(kFour[static_cast<size_t>(stored(fx, fy))]);
        });
    }
}

// A screen or a first frame of a size no bitmap here may have is refused as
// soon as the header or the image descriptor is read: a file of a few
// hundred bytes declaring 65535 x 65535 pixels never gets Allegro asked for
// anything of that size. The limit itself is allowed.
TEST_F(Gifs, LyingSizesAreRefusedBeforeAnythingIsAllocated) {
    ASSERT_EQ(al_get_current_display(), nullptr);
    ASSERT_EQ(n_atlas_max_bitmap_size(), 2048);
    auto gif = [](int sw, int sh, int fw, int fh) {
        Gif g;
        g.sw = sw, g.sh = sh;
        g.global = kFour;
        g.frame = counting_frame(2, 2, 4);  // the pixels stored, whatever the descriptor claims
        g.frame.w = fw, g.frame.h = fh;
        return assemble(g);
    };
    const struct Case {
        const char *name;
        Bytes bytes;
        std::string said;  // empty: decodes
    } cases[] = {
        {"screen of 65535 x 65535", gif(65535, 65535, 2, 2), "its screen of 65535x65535 is not within 1..2048"},
        {"screen over the limit in width", gif(2049, 4, 2, 2), "its screen of 2049x4 is not within 1..2048"},
        {"screen of no height", gif(4, 0, 2, 2), "its screen of 4x0 is not within 1..2048"},
        {"first frame of 65535 x 65535", gif(4, 4, 65535, 65535), "its first image of 65535x65535 is not within 1..2048"},
        {"first frame over the limit in height", gif(4, 4, 1, 2049), "its first image of 1x2049 is not within 1..2048"},
        {"first frame of no width", gif(4, 4, 0, 2), "its first image of 0x2 is not within 1..2048"},
        {"screen at the limit", gif(2048, 2, 2, 2), ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_LT(k.bytes.size(), 100u) << "a few bytes claim it";
        qvtest::LogCapture log;
        BitmapPtr bmp;
        size_t largest = 0;
        {
            AllegroAllocations seen;
            bmp = decode(k.bytes);
            largest = seen.largest();
        }
        if (k.said.empty()) {
            EXPECT_NE(bmp, nullptr) << log.text();
            EXPECT_GE(largest, size_t{2048} * 2 * 4) << "the hook sees the canvas";
            continue;
        }
        EXPECT_EQ(bmp, nullptr);
        EXPECT_TRUE(log.contains("could not decode a GIF: " + k.said)) << log.text();
        EXPECT_LT(largest, size_t{4096}) << "nothing of the declared size was asked for";
    }
}

// Broken files: each fails with its reason logged and nothing left behind
// (the leak sanitizer checks every path).
TEST_F(Gifs, BrokenFilesFailWithTheirReason) {
    Gif base;
    base.sw = 4, base.sh = 4;
    base.global = kFour;
    base.frame = counting_frame(4, 4, 4);
    auto with = [&](const std::function<void(Gif &)> &change) {
        Gif g = base;
        change(g);
        return assemble(g);
    };
    const Bytes good = assemble(base);
    auto replaced = [&](size_t at, std::initializer_list<uint8_t> v) {
        Bytes b(good.begin(), good.begin() + static_cast<long>(at));
        b.insert(b.end(), v);
        return b;
    };
    const size_t after_table = 13 + 3 * 4;  // where the first record starts
    const struct Case {
        const char *name;
        Bytes bytes;
        std::string said;
    } cases[] = {
        {"no colour map at all", with([](Gif &g) { g.global.clear(); }), "the first image has no colour map"},
        {"LZW code size 9", with([](Gif &g) { g.frame.code_size_byte = 9; }), "its LZW code size is broken"},
        {"LZW code size 12", with([](Gif &g) { g.frame.code_size_byte = 12; }), "its LZW code size is broken"},
        {"LZW code size 255", with([](Gif &g) { g.frame.code_size_byte = 255; }), "its LZW code size is broken"},
        {"a code past the table",
         with([](Gif &g) {
             g.frame.min_code = 2;
             g.frame.index[5] = 7;  // no code of 7 exists yet after a clear code
         }),
         "the image data is cut short or broken"},
        {"the image data ends early", with([](Gif &g) { g.frame.index.resize(9); }), "the image data is cut short or broken"},
        {"no image before the trailer", replaced(after_table, {0x3B}), "the file holds no image"},
        {"an unknown record", replaced(after_table, {0x99, 0, 0}), "an unknown record comes before the first image"},
        {"an extension without its end", replaced(after_table, {0x21, 0xFE, 5, 'a', 'b'}), "an extension is cut short"},
        {"a screen descriptor cut short", Bytes(good.begin(), good.begin() + 9), "could not decode a GIF: "},
        {"not a GIF", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0, 0}, "could not decode a GIF: "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        qvtest::LogCapture log;
        BitmapPtr bmp = decode(k.bytes);
        EXPECT_EQ(bmp, nullptr);
        EXPECT_TRUE(log.contains(k.said)) << log.text();
    }
    BitmapPtr fine = decode(good);
    EXPECT_NE(fine, nullptr) << "the file the broken ones were made from decodes";
}

// Every cut of a file fails cleanly until the first image's data is whole:
// a file without its trailer still gives its picture, and an animation cut
// inside a later frame still gives its first.
TEST_F(Gifs, CutFilesFailUntilTheFirstImageIsWhole) {
    picture(dir, 13, 9, true, 0, "t");
    const Bytes still = convert(dir, quoted(dir.file("t.pam")), "-interlace GIF");
    ASSERT_EQ(still.back(), 0x3B);
    qvtest::LogCapture log;
    for (size_t n = 1; n + 1 < still.size(); n++) {  // a memory file holds at least a byte
        const Bytes cut(still.begin(), still.begin() + static_cast<long>(n));  // its own allocation: overreads are caught
        ASSERT_EQ(decode(cut), nullptr) << n << " of " << still.size() << " bytes";
    }
    auto want = [](int x, int y) { return hole(x, y) ? kClear : opaque(ink(x, y)); };
    BitmapPtr no_trailer = decode(Bytes(still.begin(), still.end() - 1));
    expect_pixels(no_trailer.get(), 13, 9, want);

    picture(dir, 13, 9, false, 1, "u");
    const Bytes anim = convert(dir, "-delay 10 " + quoted(dir.file("t.pam")) + " " + quoted(dir.file("u.pam")), "");
    BitmapPtr first = decode(Bytes(anim.begin(), anim.end() - 8));
    expect_pixels(first.get(), 13, 9, want);
}

// The loader for names, the identifier and the loader flags: a GIF named
// without an extension is found by its signature; a new-bitmap format or
// flag in force is the one the picture gets, its pixels the same.
TEST_F(Gifs, FileLoaderIdentifierAndNewBitmapSettings) {
    picture(dir, 10, 6, true, 0, "p");
    const Bytes gif = convert(dir, quoted(dir.file("p.pam")), "");
    auto want = [](int x, int y) { return hole(x, y) ? kClear : opaque(ink(x, y)); };
    const std::string named = dir.file("picture.gif"), bare = dir.file("picture");
    qvtest::write_file(named, std::string(gif.begin(), gif.end()));
    qvtest::write_file(bare, std::string(gif.begin(), gif.end()));
    BitmapPtr a(al_load_bitmap(named.c_str()));
    expect_pixels(a.get(), 10, 6, want);
    EXPECT_STREQ(al_identify_bitmap(bare.c_str()), ".gif");
    BitmapPtr b(al_load_bitmap(bare.c_str()));
    expect_pixels(b.get(), 10, 6, want);
    qvtest::LogCapture log;
    EXPECT_EQ(n_gui_gif_load(dir.file("none.gif").c_str(), 0), nullptr);
    EXPECT_TRUE(log.contains("could not open the GIF '" + dir.file("none.gif") + "'")) << log.text();

    const struct {
        const char *sig;
        bool gif;
    } sigs[] = {{"GIF87a....", true}, {"GIF89a....", true}, {"GIF90a....", false}, {"GIF8", false}, {"\x89PNG\r\n", false}};
    for (const auto &k : sigs) {
        ALLEGRO_FILE *f = al_open_memfile(const_cast<char *>(k.sig), static_cast<int64_t>(strlen(k.sig)), "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(n_gui_gif_identify(f), k.gif) << k.sig;
        al_fclose(f);
    }

    const struct {
        int format, flags;
    } settings[] = {
        {ALLEGRO_PIXEL_FORMAT_ARGB_8888, ALLEGRO_MEMORY_BITMAP},
        {ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_MEMORY_BITMAP | ALLEGRO_MIN_LINEAR},
        {ALLEGRO_PIXEL_FORMAT_RGBA_8888, ALLEGRO_MEMORY_BITMAP | ALLEGRO_NO_PRESERVE_TEXTURE},
    };
    for (const auto &k : settings) {
        SCOPED_TRACE(k.format);
        al_set_new_bitmap_format(k.format);
        al_set_new_bitmap_flags(k.flags);
        BitmapPtr c = decode(gif);
        expect_pixels(c.get(), 10, 6, want);
        EXPECT_EQ(al_get_bitmap_format(c.get()), k.format);
        EXPECT_EQ(al_get_bitmap_flags(c.get()) & k.flags, k.flags);
    }
    al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ANY_WITH_ALPHA);
}

}  // namespace
