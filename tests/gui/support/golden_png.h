// Golden-image checks inside the test process: a PNG of any colour type
// read as 16-bit RGBA, and the pixels of two such images that differ by a
// fuzz or more, counted by the rule of ImageMagick's
// `compare -metric AE -fuzz F GOLDEN NEW` (tests/gui/test_golden_png.cpp holds
// the two to the same count). Results are true/false or a count, -1 for an
// empty image; the caller owns every image.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qvgui {

// The fuzz of every golden check: antialiasing and font hinting may move a
// channel by a few levels between machines.
constexpr double GOLDEN_FUZZ = 0.02;

struct PngImage {
    int w = 0, h = 0;
    bool alpha = false;          // an alpha channel or a transparent colour in the file
    std::vector<uint16_t> px;    // R, G, B, A of each pixel in rows, 0..65535 (8-bit v as v * 257); A 65535 without alpha
};

// Where differing pixels lie: the smallest box holding all of them.
struct PixelBox {
    int w = 0, h = 0, left = 0, top = 0;
    std::string text() const;  // "WxH+L+T", as ImageMagick writes a geometry
};

// A PNG file with libpng's read or write structures over it: libpng ends an
// error in a longjmp to the caller's setjmp(png_jmpbuf(png)), with its text
// in `error`; warnings are dropped. Not ready when the file cannot be opened
// or the structures made.
struct PngFile {
    PngFile(const std::string &path, bool write);
    ~PngFile();
    PngFile(const PngFile &) = delete;
    PngFile &operator=(const PngFile &) = delete;
    bool ready() const { return info != nullptr; }
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    const bool writing;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
};

[[nodiscard]] bool png_load(const std::string &path, PngImage *out, std::string *why);  // any PNG; *why on failure
bool  png_pixel_apart(const PngImage &golden, const PngImage &other, int x, int y, double fuzz);   // neither empty
long  png_pixels_apart(const PngImage &golden, const PngImage &other, double fuzz, PixelBox *where);  // over both sizes

}  // namespace qvgui
