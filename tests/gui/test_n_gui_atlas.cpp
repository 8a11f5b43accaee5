// The image atlas without a display: pages encoded by ImageMagick in PNG,
// JPEG, WebP and GIF, cell rectangles, cells drawn into a memory bitmap and read
// back pixel by pixel, the size limit, and image headers read before any
// decoding so that a file declaring a huge size is refused without the
// decoder (or its allocation) ever running.
#include "gui_bench.h"
#include "n_gui_atlas.h"
#include "n_gui_gif.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

using Bytes = std::vector<uint8_t>;

struct AtlasFree {
    void operator()(N_ATLAS *a) const { n_atlas_destroy(&a); }
};
using AtlasPtr = std::unique_ptr<N_ATLAS, AtlasFree>;

// Cell c of a generated page is one solid colour, different for every cell.
Rgba cell_colour(int c) { return Rgba{(c * 29 + 40) % 256, 255 - (c * 7) % 256, (c * 71 + 13) % 256, 255}; }

// A W x H page of COLS x ROWS cells written as PPM, then encoded by
// ImageMagick with ARGS into the format of EXT; the encoded bytes.
Bytes make_page(const qvtest::TempDir &dir, int w, int h, int cols, int rows, const std::string &ext,
                const std::string &args = "") {
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const Rgba c = cell_colour((y * rows / h) * cols + x * cols / w);
            ppm += static_cast<char>(c.r), ppm += static_cast<char>(c.g), ppm += static_cast<char>(c.b);
        }
    const std::string in = dir.file("page.ppm"), out = dir.file("page" + ext);
    qvtest::write_file(in, ppm);
    std::string said;
    // For a GIF, "-dither None -colors 256" spares ImageMagick's writer the
    // clearing of its quantizer's dithering cache (about a CPU second a
    // file), and the pages' few colours come out byte for byte the same.
    const std::string gif = ext == ".gif" ? "-dither None -colors 256 " : "";
    const int rc = qvtest::run_command("convert '" + in + "' " + gif + args + " '" + out + "' 2>&1", &said);
    EXPECT_EQ(rc, 0) << said;
    return qvtest::file_bytes(out);
}

int near(const Rgba &a, const Rgba &b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b), std::abs(a.a - b.a)});
}

struct Atlas : ::testing::Test {
    AllegroScope al;
    qvtest::TempDir dir;
    void SetUp() override { ASSERT_TRUE(al.ok); }
};

/* ---- pages in every format, cells and their pixels ---- */

struct Format {
    const char *name, *ext, *args;
    int tolerance;  // lossy encodings move a solid cell's colour a little
};
const Format kFormats[] = {
    {"PNG", ".png", "", 0},
    {"JPEG", ".jpg", "-quality 95", 10},
    {"progressive JPEG", ".jpeg", "-quality 95 -interlace JPEG", 10},
    {"WebP lossless", ".webp", "-define webp:lossless=true", 0},
    {"WebP lossy", ".webp", "-quality 95", 12},
    {"GIF", ".gif", "", 0},  // 32 colours: no palette reduction
    {"interlaced GIF", ".GIF", "-interlace GIF", 0},
};

// A 512x256 page of 8 x 4 cells in each format: the cells' rectangles, and
// each cell drawn into a square shows that cell's colour and no other.
TEST_F(Atlas, PagesInEveryFormatGiveTheirCells) {
    for (const Format &f : kFormats) {
        SCOPED_TRACE(f.name);
        const Bytes page = make_page(dir, 512, 256, 8, 4, f.ext, f.args);
        ASSERT_FALSE(page.empty());
        AtlasPtr atlas(new_n_atlas(2));
        ASSERT_TRUE(atlas);
        EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 0);
        ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, page.data(), page.size(), f.ext, 8, 4), 1);
        EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 1);
        EXPECT_EQ(n_atlas_page_ready(atlas.get(), 1), 0);

        float x = -1, y = -1, w = -1, h = -1;
        ASSERT_EQ(n_atlas_cell_rect(atlas.get(), 0, 9, &x, &y, &w, &h), 1);
        EXPECT_FLOAT_EQ(x, 64);
        EXPECT_FLOAT_EQ(y, 64);
        EXPECT_FLOAT_EQ(w, 64);
        EXPECT_FLOAT_EQ(h, 64);
        EXPECT_EQ(n_atlas_cell_rect(atlas.get(), 0, 31, &x, &y, nullptr, nullptr), 1);
        EXPECT_FLOAT_EQ(x, 448);
        EXPECT_FLOAT_EQ(y, 192);
        EXPECT_EQ(n_atlas_cell_rect(atlas.get(), 0, 32, &x, &y, &w, &h), 0) << "past the last row";

        // every cell drawn at 40 pixels into its own place of an 8 x 4 board
        BitmapPtr target = memory_bitmap(8 * 48, 4 * 48);
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        for (int c = 0; c < 32; c++)
            ASSERT_EQ(n_atlas_draw_cell(atlas.get(), 0, c, static_cast<float>((c % 8) * 48), static_cast<float>((c / 8) * 48), 40), 1);
        for (int c = 0; c < 32; c++) {
            const int x0 = (c % 8) * 48, y0 = (c / 8) * 48;
            // the middle and the corners of the square, kept off its edges where lossy codecs bleed
            for (const auto &p : {std::pair{20, 20}, std::pair{6, 6}, std::pair{33, 6}, std::pair{6, 33}, std::pair{33, 33}}) {
                const Rgba got = rgba(al_get_pixel(target.get(), x0 + p.first, y0 + p.second));
                EXPECT_LE(near(got, cell_colour(c)), f.tolerance) << "cell " << c << " at +" << p.first << ",+" << p.second << ": " << got << " want " << cell_colour(c);
            }
            EXPECT_EQ(rgba(al_get_pixel(target.get(), x0 + 44, y0 + 20)), (Rgba{0, 0, 0, 255})) << "the square ends at 40";
        }

        // a dropped page is empty again, draws nothing, and takes its bytes anew
        n_atlas_drop_page(atlas.get(), 0);
        n_atlas_drop_page(atlas.get(), 1);  // never set
        n_atlas_drop_page(atlas.get(), 2);  // past the last page
        EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 0);
        EXPECT_EQ(atlas->pages[0].bitmap, nullptr);
        EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 9, 0, 0, 40), 0);
        ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, page.data(), page.size(), f.ext, 8, 4), 1);
        EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 9, 0, 0, 40), 1);
    }
}

// Cells are fractions, not rounded: 100 pixels in three columns.
TEST_F(Atlas, CellSizesAreNotRounded) {
    const Bytes page = make_page(dir, 100, 100, 3, 2, ".png");
    AtlasPtr atlas(new_n_atlas(1));
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, page.data(), page.size(), ".png", 3, 2), 1);
    const struct {
        size_t cell;
        float x, y, w, h;
    } cases[] = {{0, 0, 0, 100.0f / 3, 50}, {2, 200.0f / 3, 0, 100.0f / 3, 50}, {4, 100.0f / 3, 50, 100.0f / 3, 50}};
    for (const auto &k : cases) {
        float x, y, w, h;
        ASSERT_EQ(n_atlas_cell_rect(atlas.get(), 0, k.cell, &x, &y, &w, &h), 1) << k.cell;
        EXPECT_FLOAT_EQ(x, k.x) << k.cell;
        EXPECT_FLOAT_EQ(y, k.y) << k.cell;
        EXPECT_FLOAT_EQ(w, k.w) << k.cell;
        EXPECT_FLOAT_EQ(h, k.h) << k.cell;
    }
    EXPECT_EQ(n_atlas_cell_rect(atlas.get(), 0, 6, nullptr, nullptr, nullptr, nullptr), 0);
}

// A new page replaces the old; one that fails to load keeps it.
TEST_F(Atlas, ReplacedPageTakesOverAndAFailedOneKeepsTheOld) {
    const Bytes a = make_page(dir, 64, 32, 2, 1, ".png");
    const Bytes b = make_page(dir, 128, 32, 4, 1, ".png");
    AtlasPtr atlas(new_n_atlas(1));
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, a.data(), a.size(), ".png", 2, 1), 1);
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, b.data(), b.size(), ".png", 4, 1), 1);
    EXPECT_EQ(al_get_bitmap_width(atlas->pages[0].bitmap), 128);
    EXPECT_EQ(atlas->pages[0].cols, 4);
    ALLEGRO_BITMAP *kept = atlas->pages[0].bitmap;

    qvtest::LogCapture log;
    Bytes broken = b;
    broken.resize(broken.size() / 2);  // the header is whole, the image data is not
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, broken.data(), broken.size(), ".png", 2, 1), 0);
    EXPECT_TRUE(log.contains("could not decode a '.png' atlas page from " + std::to_string(broken.size()) + " bytes"))
        << log.text();
    const Bytes jpeg = make_page(dir, 64, 32, 2, 1, ".jpg");
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, jpeg.data(), jpeg.size(), ".png", 2, 1), 0) << "bytes of another format";
    const unsigned char text[] = "no image";
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, text, sizeof text, ".bmp", 1, 1), 0) << "a format whose size is not read";
    EXPECT_TRUE(log.contains("atlas page 0: '.bmp' is not a supported atlas page format; use PNG, JPEG, WebP or GIF")) << log.text();
    EXPECT_EQ(atlas->pages[0].bitmap, kept);
    EXPECT_EQ(atlas->pages[0].cols, 4);
    EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 1);
}

/* ---- the size limit ---- */

// Without a display the limit is 2048: a page 4096 wide is refused before
// it is decoded, and the page it would have replaced stays.
TEST_F(Atlas, PageOverTheLimitIsRefusedAndTheOldOneKept) {
    ASSERT_EQ(al_get_current_display(), nullptr);
    EXPECT_EQ(n_atlas_max_bitmap_size(), 2048);
    const Bytes small = make_page(dir, 64, 64, 1, 1, ".png");
    const Bytes at_limit = make_page(dir, 2048, 8, 1, 1, ".png");
    const Bytes wide = make_page(dir, 4096, 8, 1, 1, ".png");
    const Bytes tall = make_page(dir, 8, 4096, 1, 1, ".webp", "-define webp:lossless=true");
    AtlasPtr atlas(new_n_atlas(1));
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, small.data(), small.size(), ".png", 1, 1), 1);
    ALLEGRO_BITMAP *kept = atlas->pages[0].bitmap;
    qvtest::LogCapture log;
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, wide.data(), wide.size(), ".png", 2, 2), 0);
    EXPECT_TRUE(log.contains("atlas page 0 is 4096x8, over this display's 2048 limit")) << log.text();
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, tall.data(), tall.size(), ".webp", 2, 2), 0);
    EXPECT_TRUE(log.contains("atlas page 0 is 8x4096, over this display's 2048 limit")) << log.text();
    EXPECT_EQ(atlas->pages[0].bitmap, kept);
    EXPECT_EQ(atlas->pages[0].cols, 1);
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, at_limit.data(), at_limit.size(), ".png", 1, 1), 1) << "the limit itself is allowed";
}

/* ---- decompression bombs ---- */

void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void chunk(Bytes &png, const char *type, const Bytes &data) {
    put32(png, static_cast<uint32_t>(data.size()));
    const size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, static_cast<uint32_t>(crc32(0, png.data() + at, static_cast<uInt>(png.size() - at))));
}

// A well-formed PNG of W x H grey pixels whose image data holds its first
// ROWS rows: a few hundred bytes that ask a decoder
// for W x H x 4.
Bytes png_bomb(uint32_t w, uint32_t h, uint32_t rows = 4) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, deflate, no filter, not interlaced
    chunk(png, "IHDR", ihdr);
    Bytes raw(rows * (1 + static_cast<size_t>(w)), 0);
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(zlen);
    EXPECT_EQ(compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    z.resize(zlen);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// Counts the decoders Allegro runs while installed.
int g_decodes = 0;
ALLEGRO_BITMAP *counting_loader(ALLEGRO_FILE *, int) {
    g_decodes++;
    return nullptr;
}

ALLEGRO_BITMAP *decode_directly(const Bytes &b, const char *ext) {
    ALLEGRO_FILE *f = al_open_memfile(const_cast<uint8_t *>(b.data()), static_cast<int64_t>(b.size()), "r");
    if (!f) return nullptr;
    ALLEGRO_BITMAP *bmp = al_load_bitmap_f(f, ext);
    al_fclose(f);
    return bmp;
}

// The refusal comes before any decoder runs and before anything of the
// declared size is asked for. Allegro's memory interface records the largest
// request, and a counting loader then stands in for the PNG decoder. The
// decoder itself asks for the whole bitmap before reading a row (measured:
// 1.6 GB twice over for a 20000 x 20000 file of a few hundred bytes), which
// a whole 3000 x 3000 page of 9 KB shows here at a size the test can afford.
TEST_F(Atlas, DecompressionBombIsRefusedBeforeAnyDecoding) {
    AtlasPtr atlas(new_n_atlas(1));
    const Bytes fine = png_bomb(16, 4);
    for (const uint32_t side : {60000u, 20000u, 3000u}) {
        SCOPED_TRACE(side);
        const Bytes bomb = png_bomb(side, side, side == 3000 ? side : 4);
        ASSERT_LT(bomb.size(), 16384u) << "the bomb is small";
        int w = 0, h = 0;
        ASSERT_EQ(n_atlas_image_size(bomb.data(), bomb.size(), ".png", &w, &h), 1);
        EXPECT_EQ(w, static_cast<int>(side));
        EXPECT_EQ(h, static_cast<int>(side));
        qvtest::LogCapture log;
        int refused = -1;
        size_t largest_atlas = 0;
        {
            AllegroAllocations seen;
            refused = n_atlas_set_page(atlas.get(), 0, bomb.data(), bomb.size(), ".png", 8, 8);
            largest_atlas = seen.largest();
        }
        EXPECT_EQ(refused, 0);
        const std::string s = std::to_string(side);
        EXPECT_TRUE(log.contains("atlas page 0 is " + s + "x" + s + ", over this display's 2048 limit")) << log.text();
        EXPECT_LT(largest_atlas, size_t{1} << 20) << "nothing near the declared size was asked for";
    }
    {
        const Bytes whole = png_bomb(3000, 3000, 3000);
        ALLEGRO_BITMAP *direct = nullptr;
        size_t largest_direct = 0;
        {
            AllegroAllocations seen;
            direct = decode_directly(whole, ".png");
            largest_direct = seen.largest();
        }
        EXPECT_NE(direct, nullptr);
        if (direct) al_destroy_bitmap(direct);
        EXPECT_GE(largest_direct, size_t{3000} * 3000 * 4) << "the hook sees what a decoder asks for";
    }

    const Bytes bomb = png_bomb(60000, 60000);
    ASSERT_TRUE(al_register_bitmap_loader_f(".png", counting_loader));
    g_decodes = 0;
    (void)n_atlas_set_page(atlas.get(), 0, bomb.data(), bomb.size(), ".png", 8, 8);
    const int decodes_for_bomb = g_decodes;
    (void)n_atlas_set_page(atlas.get(), 0, fine.data(), fine.size(), ".png", 1, 1);
    const int decodes_for_fine = g_decodes;
    al_shutdown_image_addon();
    ASSERT_TRUE(n_gui_init_image_addon());
    EXPECT_EQ(decodes_for_bomb, 0) << "the decoder never saw the bomb";
    EXPECT_EQ(decodes_for_fine, 1) << "while a page within the limit reaches it";
    EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 0);
    // the real decoder is back, and the small page of the same make loads
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, fine.data(), fine.size(), ".png", 1, 1), 1);
}

/* ---- formats ---- */

// A GIF page loads through the toolkit's GIF loader like any other format,
// by its name in any case and in either version; bytes of one format named
// as another are refused by the header check. A format whose header is not
// read is refused by name before any decoder runs (a counting loader stands
// in for one), and a refused page keeps what the page held.
TEST_F(Atlas, GifPagesLoadAndOtherFormatsAreRefusedByName) {
    const Bytes png = make_page(dir, 64, 32, 2, 1, ".png");
    const Bytes gif = make_page(dir, 64, 32, 2, 1, ".gif");
    const Bytes bmp = make_page(dir, 64, 32, 2, 1, ".bmp");
    Bytes gif87 = gif;
    ASSERT_GT(gif87.size(), 6u);
    ASSERT_EQ(memcmp(gif87.data(), "GIF89a", 6), 0);
    gif87[4] = '7';
    const struct Load {
        const char *name;
        const Bytes &bytes;
        const char *ext;
    } loads[] = {{"GIF named .gif", gif, ".gif"}, {"GIF named .GIF", gif, ".GIF"}, {"GIF87a", gif87, ".gif"}};
    AtlasPtr atlas(new_n_atlas(1));
    for (const Load &k : loads) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, png.data(), png.size(), ".png", 1, 1), 1);
        ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, k.bytes.data(), k.bytes.size(), k.ext, 2, 1), 1);
        EXPECT_EQ(al_get_bitmap_width(atlas->pages[0].bitmap), 64);
        EXPECT_EQ(al_get_bitmap_height(atlas->pages[0].bitmap), 32);
        EXPECT_EQ(rgba(al_get_pixel(atlas->pages[0].bitmap, 10, 10)), cell_colour(0));
        EXPECT_EQ(rgba(al_get_pixel(atlas->pages[0].bitmap, 50, 20)), cell_colour(1));
    }

    const std::string other = "' is not a supported atlas page format; use PNG, JPEG, WebP or GIF";
    const struct Case {
        const char *name;
        const Bytes &bytes;
        const char *ext;
        std::string said;
    } cases[] = {
        {"GIF named .png", gif, ".png", "could not decode a '.png' atlas page"},
        {"GIF named .webp", gif, ".webp", "could not decode a '.webp' atlas page"},
        {"PNG named .gif", png, ".gif", "could not decode a '.gif' atlas page"},
        {"BMP named .bmp", bmp, ".bmp", "atlas page 0: '.bmp" + other},
        {"PNG named png", png, "png", "atlas page 0: 'png" + other},
    };
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, png.data(), png.size(), ".png", 2, 1), 1);
    ALLEGRO_BITMAP *kept = atlas->pages[0].bitmap;
    for (const char *ext : {".gif", ".png", ".webp", ".bmp"}) ASSERT_TRUE(al_register_bitmap_loader_f(ext, counting_loader));
    g_decodes = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        qvtest::LogCapture log;
        EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, k.bytes.data(), k.bytes.size(), k.ext, 4, 4), 0);
        EXPECT_TRUE(log.contains(k.said)) << log.text();
        EXPECT_EQ(atlas->pages[0].bitmap, kept);
        EXPECT_EQ(atlas->pages[0].cols, 2);
    }
    EXPECT_EQ(g_decodes, 0) << "no decoder was asked";
    al_shutdown_image_addon();
    ASSERT_TRUE(n_gui_init_image_addon());
    EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 1);
}

// A PNG or WebP page cut short or with a damaged PNG chunk never reaches the
// decoder, which would keep the locked pixels of the bitmap it gave up on
// (the leak sanitizer saw it for every cut PNG and WebP); a counting loader
// stands in for the decoders to show it. Bytes after the end are no damage.
TEST_F(Atlas, PagesCutShortOrDamagedAreRefusedBeforeDecoding) {
    struct File {
        const char *name, *ext;
        Bytes bytes;
    };
    const File files[] = {
        {"PNG", ".png", make_page(dir, 64, 32, 2, 1, ".png")},
        {"WebP lossless", ".webp", make_page(dir, 64, 32, 2, 1, ".webp", "-define webp:lossless=true")},
        {"WebP lossy with alpha", ".webp",
         make_page(dir, 64, 32, 2, 1, ".webp", "-alpha set -channel A -evaluate set 50% +channel -define webp:lossless=false")},
    };
    AtlasPtr atlas(new_n_atlas(1));
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.bytes.size(), 40u);
        ASSERT_TRUE(al_register_bitmap_loader_f(f.ext, counting_loader));
        g_decodes = 0;
        qvtest::LogCapture log;
        for (size_t n = 1; n < f.bytes.size(); n++) {
            const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(n));
            ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, cut.data(), n, f.ext, 1, 1), 0) << n << " bytes";
        }
        EXPECT_EQ(g_decodes, 0) << "no cut file was decoded";
        EXPECT_TRUE(log.contains("could not decode a '" + std::string(f.ext) + "' atlas page from 33 bytes")) << log.text();
        Bytes longer = f.bytes;
        longer.insert(longer.end(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, longer.data(), longer.size(), f.ext, 1, 1), 0);
        EXPECT_EQ(g_decodes, 1) << "bytes after the end reach the decoder";
        al_shutdown_image_addon();
        ASSERT_TRUE(n_gui_init_image_addon());
        EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, longer.data(), longer.size(), f.ext, 1, 1), 1);
    }
    // one byte changed in any PNG chunk breaks its CRC: refused undecoded
    const Bytes &png = files[0].bytes;
    ASSERT_TRUE(al_register_bitmap_loader_f(".png", counting_loader));
    g_decodes = 0;
    for (size_t at = 8; at < png.size(); at += 7) {
        Bytes damaged = png;
        damaged[at] ^= 0x20;
        EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, damaged.data(), damaged.size(), ".png", 1, 1), 0) << "byte " << at;
    }
    EXPECT_EQ(g_decodes, 0);
    const Bytes no_end = [&] {
        Bytes b = png;
        b.resize(b.size() - 12);  // IEND is the last twelve bytes
        return b;
    }();
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 0, no_end.data(), no_end.size(), ".png", 1, 1), 0) << "no IEND";
    EXPECT_EQ(g_decodes, 0);
    al_shutdown_image_addon();
    ASSERT_TRUE(n_gui_init_image_addon());
}

/* ---- header reading ---- */

// Sizes read from real files of each format, and refusals of broken ones;
// every prefix of every file is read without reading past it (the address
// sanitizer sees to that) and only the whole header gives a size.
TEST_F(Atlas, HeadersGiveTheSizeEveryEncoderWrote) {
    struct Case {
        const char *ext, *args, *as;
    };
    const Case cases[] = {
        {".png", "", ".png"},
        {".png", "-type Palette", ".PNG"},
        {".jpg", "", ".jpg"},
        {".jpg", "-interlace JPEG", ".jpeg"},
        {".webp", "-quality 80", ".webp"},
        {".webp", "-define webp:lossless=true", ".WebP"},
        {".webp", "-alpha set -channel A -evaluate set 50% +channel -define webp:lossless=false", ".webp"},
        {".gif", "", ".gif"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.ext) + " " + k.args);
        const Bytes img = make_page(dir, 37, 21, 1, 1, k.ext, k.args);
        ASSERT_GT(img.size(), 30u);
        int w = 0, h = 0;
        ASSERT_EQ(n_atlas_image_size(img.data(), img.size(), k.as, &w, &h), 1);
        EXPECT_EQ(w, 37);
        EXPECT_EQ(h, 21);
        size_t first_whole = 0;
        for (size_t n = 0; n < img.size(); n++) {
            Bytes prefix(img.begin(), img.begin() + static_cast<long>(n));  // its own allocation: overreads are caught
            int pw = 0, ph = 0;
            if (n_atlas_image_size(prefix.data(), n, k.as, &pw, &ph)) {
                if (!first_whole) first_whole = n;
                EXPECT_EQ(pw, 37);
                EXPECT_EQ(ph, 21);
            }
        }
        EXPECT_GT(first_whole, 9u) << "no size from a bare signature";
        EXPECT_EQ(n_atlas_image_size(img.data(), img.size(), ".bmp", &w, &h), 0);
    }
    const Bytes png = make_page(dir, 5, 3, 1, 1, ".png");
    const Bytes jpg = make_page(dir, 5, 3, 1, 1, ".jpg");
    struct Bad {
        const char *name;
        Bytes bytes;
        const char *ext;
    };
    auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    // offsets: PNG width at 16; JPEG's SOI at 0, its first marker at 2
    const Bad bad[] = {
        {"PNG of width 0", with(png, 16, {0, 0, 0, 0}), ".png"},
        {"PNG without IHDR first", with(png, 12, {'I', 'D', 'A', 'T'}), ".png"},
        {"PNG read as JPEG", png, ".jpg"},
        {"JPEG read as PNG", jpg, ".png"},
        {"JPEG with its scan first", with(jpg, 2, {0xFF, 0xDA}), ".jpg"},
        {"JPEG with a segment length below 2", with(jpg, 4, {0, 1}), ".jpg"},
        {"JPEG ended at once", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, ".jpg"},
        {"fill bytes only", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF}, ".jpg"},
        {"WebP of an unknown chunk",
         Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         ".webp"},
        {"GIF of height 0", Bytes{'G', 'I', 'F', '8', '9', 'a', 5, 0, 0, 0}, ".gif"},
    };
    for (const Bad &b : bad) {
        int w = 7, h = 7;
        EXPECT_EQ(n_atlas_image_size(b.bytes.data(), b.bytes.size(), b.ext, &w, &h), 0) << b.name;
        EXPECT_EQ(w + h, 14) << b.name << ": nothing written";
    }
    int w = 0, h = 0;
    EXPECT_EQ(n_atlas_image_size(nullptr, 10, ".png", &w, &h), 0);
    EXPECT_EQ(n_atlas_image_size(png.data(), png.size(), nullptr, &w, &h), 0);
    EXPECT_EQ(n_atlas_image_size(png.data(), png.size(), ".png", nullptr, &h), 0);
}

/* ---- refusals ---- */

TEST_F(Atlas, PreconditionsAreCheckedInOrderAndNamed) {
    const Bytes page = make_page(dir, 16, 16, 1, 1, ".png");
    AtlasPtr atlas(new_n_atlas(2));
    N_ATLAS empty{nullptr, 1};
    const unsigned char *b = page.data();
    const size_t n = page.size();
    struct Case {
        const char *expr;
        N_ATLAS *atlas;
        size_t page;
        const unsigned char *bytes;
        size_t len;
        const char *ext;
        int cols, rows;
    };
    const Case cases[] = {
        {"atlas", nullptr, 0, b, n, ".png", 1, 1},
        {"atlas->pages", &empty, 0, b, n, ".png", 1, 1},
        {"bytes", atlas.get(), 0, nullptr, n, ".png", 1, 1},
        {"ext", atlas.get(), 0, b, n, nullptr, 1, 1},
        {"page < atlas->npages", atlas.get(), 2, b, n, ".png", 1, 1},
        {"len > 0", atlas.get(), 0, b, 0, ".png", 1, 1},
        {"cols > 0", atlas.get(), 0, b, n, ".png", 0, 1},
        {"rows > 0", atlas.get(), 0, b, n, ".png", 1, -4},
        {"cols <= UINT16_MAX && rows <= UINT16_MAX", atlas.get(), 0, b, n, ".png", 65536, 1},
        // the first failing check is the one named
        {"atlas", nullptr, 9, nullptr, 0, nullptr, 0, 0},
        {"page < atlas->npages", atlas.get(), 5, b, 0, ".png", 0, 0},
    };
    for (const Case &k : cases) {
        qvtest::LogCapture log;
        EXPECT_EQ(n_atlas_set_page(k.atlas, k.page, k.bytes, k.len, k.ext, k.cols, k.rows), 0) << k.expr;
        EXPECT_TRUE(log.contains(std::string("if( !(") + k.expr + ") ) assert")) << k.expr << ": " << log.text();
        EXPECT_EQ(log.text().find("if( !(", log.text().find("if( !(") + 1), std::string::npos) << "one line: " << log.text();
    }
    EXPECT_EQ(n_atlas_set_page(atlas.get(), 1, b, n, ".png", 65535, 1), 1) << "the largest count kept";
    EXPECT_EQ(n_atlas_page_ready(atlas.get(), 0), 0);
    EXPECT_EQ(n_atlas_page_ready(nullptr, 0), 0);
    EXPECT_EQ(n_atlas_page_ready(atlas.get(), 2), 0);
}

TEST_F(Atlas, CreationAndDestructionRefusalsAndAllocationFailures) {
    qvtest::LogCapture log;
    EXPECT_EQ(new_n_atlas(0), nullptr);
    EXPECT_TRUE(log.contains("if( !(npages > 0) ) assert")) << log.text();
    N_ATLAS *none = nullptr;
    n_atlas_destroy(&none);
    n_atlas_destroy(nullptr);
    EXPECT_TRUE(log.contains("if( !(atlas && (*atlas)) ) assert")) << log.text();
    const struct {
        long after;
        const char *form;
    } failures[] = {{0, "( atlas *)calloc( 1 , sizeof( N_ATLAS ) )"}, {1, "( atlas->pages *)calloc( 3 , sizeof( N_ATLAS_PAGE ) )"}};
    for (const auto &f : failures) {
        log.clear();
        // the address sanitizer reports a leaked first part
        qvtest::with_alloc_failure(f.after, [&] { EXPECT_EQ(new_n_atlas(3), nullptr) << f.form; });
        EXPECT_TRUE(log.contains(f.form)) << log.text();
    }
    N_ATLAS *a = new_n_atlas(3);
    ASSERT_NE(a, nullptr);
    n_atlas_destroy(&a);
    EXPECT_EQ(a, nullptr);
}

// Drawing refuses a size not above 0, a place or size that is not a number
// or infinite, and a page never loaded, and draws nothing for any of them.
TEST_F(Atlas, DrawingNothingIsRefused) {
    const Bytes page = make_page(dir, 32, 32, 2, 2, ".png");
    AtlasPtr atlas(new_n_atlas(2));
    ASSERT_EQ(n_atlas_set_page(atlas.get(), 0, page.data(), page.size(), ".png", 2, 2), 1);
    BitmapPtr target = memory_bitmap(40, 40);
    al_set_target_bitmap(target.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    qvtest::LogCapture log;
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(log.contains("if( !(size > 0.0) ) assert")) << log.text();
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 0, 0, 0, -8), 0);
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 1, 0, 0, 0, 40), 0) << "never loaded";
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 4, 0, 0, 40), 0) << "out of range";
    EXPECT_EQ(n_atlas_draw_cell(nullptr, 0, 0, 0, 0, 40), 0);
    // a square at no place, or of no size, is not drawn and not reported drawn
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        float x, y, size;
    } nowhere[] = {{nan, 0, 8}, {0, nan, 8}, {inf, 0, 8}, {0, -inf, 8}, {0, 0, inf}};
    for (const auto &k : nowhere) {
        log.clear();
        EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 0, k.x, k.y, k.size), 0) << k.x << "," << k.y << " size " << k.size;
        EXPECT_TRUE(log.contains("if( !(std::isfinite(x) && std::isfinite(y) && std::isfinite(size)) ) assert")) << log.text();
    }
    for (int y = 0; y < 40; y += 3)
        for (int x = 0; x < 40; x += 3) ASSERT_EQ(rgba(al_get_pixel(target.get(), x, y)), (Rgba{0, 0, 0, 255})) << x << "," << y;
    EXPECT_EQ(n_atlas_draw_cell(atlas.get(), 0, 3, 0, 0, 40), 1);
    EXPECT_EQ(rgba(al_get_pixel(target.get(), 20, 20)), cell_colour(3));
}

}  // namespace
