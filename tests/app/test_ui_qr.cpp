// QR drawing: invite links drawn into memory bitmaps, saved as PNG and read
// back by zbarimg (a real scanner, not our code) to the same text; every
// module's pixels against the encoder's own grid; the quiet zone of four
// modules on every side for whole and fractional module sizes; texts that
// are empty or too long for version 10 draw nothing.
#include "client_instbar.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "ui_kit_support.h"
#include "ui_qr.h"

#include <qrcodegen.h>

#include <cmath>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

const Rgba kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255}, kBack{0x16, 0x18, 0x1E, 255};

struct Qr : ::testing::Test {
    AllegroScope al;
    qvapp::KitScope kit;
    void SetUp() override { ASSERT_TRUE(al.ok); }

    // The text drawn at (pad, pad) on a dark theme's window colour.
    BitmapPtr draw(const std::string &text, float size, float pad, int *drawn) {
        const int edge = static_cast<int>(std::ceil(size + 2 * pad));
        BitmapPtr bmp = memory_bitmap(edge, edge);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(kBack.r, kBack.g, kBack.b));
        *drawn = ui_qr_draw(text.c_str(), pad, pad, size);
        return bmp;
    }
};

std::string invite(const char *host, const char *port, uint8_t fill) {
    uint8_t token[16];
    for (int i = 0; i < 16; i++) token[i] = static_cast<uint8_t>(fill + 17 * i);
    char link[200];
    EXPECT_EQ(quorvane_invite_uri_format(host, port, token, link, sizeof link), 0);
    return link;
}

// The text zbarimg reads from the PNG, without the trailing newline.
std::string scan(const std::string &png) {
    std::string out;
    // standard error carries the tool's complaints about the session bus
    if (const int rc = qvtest::run_command("zbarimg -q --raw '" + png + "' 2>/dev/null", &out); rc != 0) {
        qvtest::run_command("zbarimg --raw '" + png + "' 2>&1", &out);
        return "zbarimg exit " + std::to_string(rc) + ": " + out;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The encoder's modules for the text, as ui_qr_draw asks for them.
std::vector<std::vector<bool>> modules(const std::string &text) {
    uint8_t temp[qrcodegen_BUFFER_LEN_FOR_VERSION(10)], code[qrcodegen_BUFFER_LEN_FOR_VERSION(10)];
    std::vector<std::vector<bool>> grid;
    if (!qrcodegen_encodeText(text.c_str(), temp, code, qrcodegen_Ecc_MEDIUM, 1, 10, qrcodegen_Mask_AUTO, true))
        return grid;
    const int n = qrcodegen_getSize(code);
    grid.assign(n, std::vector<bool>(n));
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++) grid[r][c] = qrcodegen_getModule(code, c, r);
    return grid;
}

TEST_F(Qr, InviteLinksScanBackToTheSameText) {
    struct Case {
        const char *name;
        std::string text;
        float size;
    };
    std::string longest(213, 'x');  // byte mode at medium correction: version 10 holds 213 bytes
    for (size_t i = 0; i < longest.size(); i++) longest[i] = "quorvane-invite/"[i % 16];
    const Case kCases[] = {
        {"invite link, whole modules", invite("chat.example.org", "7443", 1), 0},
        {"invite link, fractional modules", invite("10.0.0.7", "443", 200), 301.5f},
        {"long host", invite("a-very-long-host-name.of-some-community.example.net", "65535", 9), 0},
        {"the longest text version 10 holds", longest, 0},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        const auto grid = modules(k.text);
        ASSERT_FALSE(grid.empty());
        const int n = static_cast<int>(grid.size());
        const float size = k.size > 0 ? k.size : static_cast<float>(5 * (n + 8));
        int drawn = 0;
        BitmapPtr bmp = draw(k.text, size, 20, &drawn);
        ASSERT_EQ(drawn, 1);
        const std::string png = std::string("qr-") + std::to_string(&k - kCases) + ".png";
        ASSERT_TRUE(save_png(bmp.get(), png));
        EXPECT_EQ(scan(shots_dir() + "/" + png), k.text);
        EXPECT_TRUE(k.text.size() < 200 || n == 57) << "the longest text needs version 10";
        // each module's centre has the encoder's colour
        const float m = size / static_cast<float>(n + 8);
        for (int r = 0; r < n; r++)
            for (int c = 0; c < n; c++) {
                const int px = static_cast<int>(20 + (4 + c + 0.5f) * m), py = static_cast<int>(20 + (4 + r + 0.5f) * m);
                ASSERT_EQ(rgba(al_get_pixel(bmp.get(), px, py)), grid[r][c] ? kBlack : kWhite) << c << "," << r;
            }
    }
}

TEST_F(Qr, QuietZoneIsFourModulesOnEverySide) {
    const std::string link = invite("chat.example.org", "7443", 77);
    const int n = static_cast<int>(modules(link).size());
    ASSERT_GT(n, 0);
    for (float size : {static_cast<float>(4 * (n + 8)), 250.0f, 333.3f, 517.0f}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        const float pad = 10, m = size / static_cast<float>(n + 8), quiet = 4 * m;
        int drawn = 0;
        BitmapPtr bmp = draw(link, size, pad, &drawn);
        ASSERT_EQ(drawn, 1);
        auto at = [&](float x, float y) { return rgba(al_get_pixel(bmp.get(), static_cast<int>(x), static_cast<int>(y))); };
        // the band between the square's edge and the code is white, apart
        // from the rounded corners and a pixel of rounding at its inner edge
        const int lo = static_cast<int>(pad), hi = static_cast<int>(pad + size) - 1;
        for (int y = lo; y <= hi; y++)
            for (int x = lo; x <= hi; x++) {
                const float dx = std::min(x - pad, pad + size - 1 - x), dy = std::min(y - pad, pad + size - 1 - y);
                if (std::min(dx, dy) >= quiet - 1) continue;  // inside the code
                if (dx < 2 * m + 1 && dy < 2 * m + 1) continue;  // a rounded corner
                ASSERT_EQ(at(static_cast<float>(x), static_cast<float>(y)), kWhite) << x << "," << y;
            }
        // the code reaches the band on all four sides: the finder patterns'
        // outer rings start right after four modules of white
        const float in = pad + quiet + m / 2, out = pad + size - quiet - m / 2;
        EXPECT_EQ(at(in, in), kBlack) << "top-left finder";
        EXPECT_EQ(at(out, in), kBlack) << "top-right finder";
        EXPECT_EQ(at(in, out), kBlack) << "bottom-left finder";
        EXPECT_EQ(at(pad + quiet - m / 2, in), kWhite);
        EXPECT_EQ(at(in, pad + quiet - m / 2), kWhite);
        EXPECT_EQ(at(pad + size - quiet + m / 2, in), kWhite);
        EXPECT_EQ(at(in, pad + size - quiet + m / 2), kWhite);
        // outside the square the background is untouched
        EXPECT_EQ(at(pad / 2, pad / 2), kBack);
        EXPECT_EQ(at(pad + size + 2, pad + size / 2), kBack);
    }
}

TEST_F(Qr, NothingIsDrawnForTextsOrSquaresItCannotShow) {
    std::string too_long(214, 'q');  // one byte past version 10 at medium correction
    std::string digits(513, '7'), too_many_digits(514, '7');  // numeric mode holds more
    const std::string link = invite("example.org", "443", 3);
    struct Case {
        const char *name;
        const char *text;
        int want;
        float x = 10, y = 10, size = 100;
    };
    // a square that cannot be drawn is no code on screen, whatever the text
    const Case kCases[] = {
        {"null", nullptr, 0},
        {"empty", "", 0},
        {"one byte past version 10", too_long.c_str(), 0},
        {"the most digits version 10 holds", digits.c_str(), 1},
        {"one digit more", too_many_digits.c_str(), 0},
        {"size 0", link.c_str(), 0, 10, 10, 0},
        {"negative size", link.c_str(), 0, 110, 110, -100},
        {"size not a number", link.c_str(), 0, 10, 10, NAN},
        {"infinite size", link.c_str(), 0, 10, 10, INFINITY},
        {"x not a number", link.c_str(), 0, NAN, 10, 100},
        {"y infinitely far", link.c_str(), 0, 10, -INFINITY, 100},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        BitmapPtr bmp = memory_bitmap(120, 120);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(kBack.r, kBack.g, kBack.b));
        EXPECT_EQ(ui_qr_draw(k.text, k.x, k.y, k.size), k.want);
        EXPECT_EQ(rgba(al_get_pixel(bmp.get(), 60, 12)) == kBack, k.want == 0) << "drawn only when encoded";
    }
}

}  // namespace
