// Golden-image checks inside the test process: see golden_png.h.
#include "golden_png.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>

namespace qvgui {

std::string PixelBox::text() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(left) + "+" + std::to_string(top);
}

// libpng reports an error by longjmp after calling this; the text is kept
// for the caller's message.
static void png_error_to(png_structp png, png_const_charp msg) {
    auto *why = static_cast<std::string *>(png_get_error_ptr(png));
    if (why) *why = msg;
    png_longjmp(png, 1);
}

static void png_warning_ignored(png_structp, png_const_charp) {}

PngFile::PngFile(const std::string &path, bool write) : writing(write) {
    file.reset(fopen(path.c_str(), write ? "wb" : "rb"));
    if (!file) return;
    png = write ? png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_error_to, png_warning_ignored)
                : png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_error_to, png_warning_ignored);
    info = png ? png_create_info_struct(png) : nullptr;
    if (info) png_init_io(png, file.get());
}

PngFile::~PngFile() {
    if (!png) return;
    if (writing) png_destroy_write_struct(&png, info ? &info : nullptr);
    else png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
}

// Every colour type and bit depth ends as 16-bit RGBA in host order: a
// palette and a transparent colour become RGBA, grey becomes three equal
// channels, 8-bit samples v become v * 257 (as ImageMagick's 16-bit
// quantum holds them). Gamma and colour chunks leave the samples as they
// are, as they do for ImageMagick.
bool png_load(const std::string &path, PngImage *out, std::string *why) {
    PngFile in(path, false);
    if (!in.file) {
        *why = "cannot open " + path;
        return false;
    }
    png_structp png = in.png;
    png_infop info = in.info;
    PngImage img;
    std::vector<png_bytep> rows;
    volatile bool ok = false;  // read after libpng's longjmp
    if (in.ready() && setjmp(png_jmpbuf(png)) == 0) {
        png_read_info(png, info);
        const int type = png_get_color_type(png, info);
        img.alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        png_set_expand(png);
        png_set_expand_16(png);
        png_set_gray_to_rgb(png);
        if (!img.alpha) png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
        png_set_swap(png);  // big-endian samples to host order
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        img.w = static_cast<int>(png_get_image_width(png, info));
        img.h = static_cast<int>(png_get_image_height(png, info));
        const size_t row = static_cast<size_t>(img.w) * 4;
        if (png_get_rowbytes(png, info) != row * 2) png_error(png, "unexpected row size after expansion");
        img.px.resize(row * static_cast<size_t>(img.h));
        rows.resize(static_cast<size_t>(img.h));
        for (int y = 0; y < img.h; y++) rows[static_cast<size_t>(y)] = reinterpret_cast<png_bytep>(img.px.data() + row * static_cast<size_t>(y));
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        ok = true;
    }
    if (!ok) {
        *why = path + ": " + (in.error.empty() ? "not a PNG libpng can read" : in.error);
        return false;
    }
    *out = std::move(img);
    return true;
}

// Found by experiment with compare, one pixel at a time and over thousands
// of random pairs near the limit: a pixel differs when one of R, G, B
// differs by the fuzz or more (2 % of the range: 5 levels of 8 bits pass, 6
// fail), an equal colour never; the alpha channel is never compared as a
// channel of its own. When the golden image (compare's first) has alpha,
// each image's colour is weighed by its own alpha first (an image without
// alpha counts as opaque), so clear pixels match whatever their colour;
// when the golden image has none, the other image's alpha is ignored.
// Images of different sizes are compared over the larger width and the
// larger height, each image's edge pixels repeated beyond it.
bool png_pixel_apart(const PngImage &golden, const PngImage &other, int x, int y, double fuzz) {
    auto at = [x, y](const PngImage &m) {
        const size_t cx = static_cast<size_t>(std::min(x, m.w - 1)), cy = static_cast<size_t>(std::min(y, m.h - 1));
        return &m.px[(cy * static_cast<size_t>(m.w) + cx) * 4];
    };
    const uint16_t *p = at(golden), *q = at(other);
    const double limit = fuzz * 65535.0;
    const double sa = golden.alpha ? p[3] / 65535.0 : 1.0, da = golden.alpha && other.alpha ? q[3] / 65535.0 : 1.0;
    for (int c = 0; c < 3; c++) {
        const double d = std::fabs(sa * p[c] - da * q[c]);
        if (d >= limit && d > 0) return true;
    }
    return false;
}

long png_pixels_apart(const PngImage &golden, const PngImage &other, double fuzz, PixelBox *where) {
    if (golden.w <= 0 || golden.h <= 0 || other.w <= 0 || other.h <= 0) return -1;
    const int w = std::max(golden.w, other.w), h = std::max(golden.h, other.h);
    long n = 0;
    int x0 = w, y0 = h, x1 = -1, y1 = -1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (!png_pixel_apart(golden, other, x, y, fuzz)) continue;
            n++;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    if (where) *where = n ? PixelBox{x1 - x0 + 1, y1 - y0 + 1, x0, y0} : PixelBox{};
    return n;
}

}  // namespace qvgui
