// The syntax view in every mode and the hex view on a real X display: a
// form of one view per mode, with texts that show each mode's rules, and a
// hex view of 17 bytes, photographed in the dark and the light theme and
// held against reviewed golden images; then a selection made by dragging
// with xdotool across accented and Cyrillic letters, which starts and ends
// on the character boundaries nearest the pointer and reaches another
// program through PRIMARY. This binary starts its own Xvfb (with openbox).
#include "gui_bench.h"
#include "gui_demo.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"
#include "qv_test_support.h"

#include <clocale>
#include <cmath>
#include <string>

using namespace qvgui;

namespace {

// Set up at namespace scope, so the X server is arranged before any test body runs; SetUp then
// asks QV_NEED_X whether a display is there.
XServer *const x_server = use_x_server(true);

// One cell of the form: the caption goes in a label above the view, mode picks the syntax rules,
// and text is loaded into the view unchanged.
struct Sample {
    const char *caption;
    int mode;
    const char *text;
};

// Seven samples, filled two to a row: index i goes to column i % 2 and row i / 2, so rows 0 to 2
// are full and row 3 holds only the last sample on the left.
const Sample kSamples[] = {
    {"Headers", N_GUI_SYNTAX_HEADERS,
     "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: application/json; charset=utf-8\r\n"
     "Cache-Control: no-store\r\n\r\nbody: {\"ok\": true}"},
    {"JSON", N_GUI_SYNTAX_JSON,
     "{\n  \"name\": \"Zo\xc3\xab M\xc3\xbcller\",\n  \"scale\": -1.5e3, \"rev\": 12,\n"
     "  \"tags\": [\"a\", \"b\"], \"ok\": true,\n  \"avatar\": null\n}"},
    {"XML", N_GUI_SYNTAX_XML,
     "<?xml version=\"1.0\"?>\n<!-- the dark look -->\n<theme name=\"dark\" rev='2'>\n"
     "  <color slot=\"text\">#E6E6E6</color>\n</theme>"},
    {"YAML", N_GUI_SYNTAX_YAML,
     "# where to connect\nserver:\n  port: 7420\n  hosts:\n    - \"chat.example\": main # first\n    - backup"},
    {"JavaScript", N_GUI_SYNTAX_JS,
     "// a regular expression, then divisions\nconst re = /ab+c/gi;\nlet q = a / b / c;\n"
     "function f(s) { return /^\\d+$/.test(s); }\nconst t = `x`, u = 'it\\'s'; /* done */"},
    {"Unified diff", N_GUI_SYNTAX_DIFF,
     "--- a/conf.yaml\n+++ b/conf.yaml\n@@ -1,3 +1,3 @@\n server:\n-  port: 7000\n+  port: 7420"},
    {"Plain", N_GUI_SYNTAX_PLAIN,
     "Plain text keeps one colour: {\"a\": 1} /re/ <b>\nna\xc3\xafve caf\xc3\xa9 \xe2\x80\x94 \xd0\x96\xcf\x89\n"
     "a line long enough to need the bar along the bottom of the view"},
};

// Window size for the golden images. A change here changes every photographed pixel and needs new
// goldens.
constexpr int DW = 900, DH = 690;
// Each row is an 18-pixel caption, a 110-pixel view and a 12-pixel gap, so 140 in all. Four rows
// end at 8 + 560 = 568, where the hex view's label starts.
constexpr float COL_W = 430, VIEW_H = 110, ROW_H = 18 + VIEW_H + 12;

struct SyntaxOnX : ::testing::Test {
    AllegroScope al;
    ALLEGRO_DISPLAY *display = nullptr;
    void SetUp() override {
        // Checked first, so a missing UTF-8 locale fails the test instead of silently reading the
        // multibyte samples byte by byte.
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
    }
    void TearDown() override {
        // Only a display still open here is destroyed. The golden test closes its own and sets the
        // pointer to null, so none is freed twice.
        if (display) al_destroy_display(display);
    }
    // The title is reset after creation so later displays do not inherit it. The wait lasts until
    // a window with this title is viewable, because the screenshot and xdotool both find the
    // window by its name.
    void open(const char *title, int w, int h) {
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        al_set_new_window_title(title);
        display = al_create_display(w, h);
        al_set_new_window_title("");
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(x_wait([&] { return x_viewable(title); }, 60000)) << x_window_info(title);
    }
};

TEST_F(SyntaxOnX, EveryModeAndTheHexViewMatchTheirGoldenImages) {
    // Each palette gets its own window, fonts, context and golden image, so nothing drawn in the
    // dark pass can show in the light one.
    for (const Palette &p : {dark_palette(), light_palette()}) {
        // One name serves as the window title, the trace label and the golden file's stem.
        const std::string shot = std::string("syntax-views-") + p.name;
        SCOPED_TRACE(shot);
        open(shot.c_str(), DW, DH);
        FontPtr font = dejavu("DejaVuSans.ttf", 14), mono = dejavu("DejaVuSansMono.ttf", 13);
        ASSERT_TRUE(font && mono);
        CtxPtr ctx = demo_ctx(display, font.get(), DW, DH, p.theme);
        ASSERT_TRUE(ctx);
        N_GUI_CTX *c = ctx.get();
        const int win = n_gui_add_window(c, shot.c_str(), 0, 0, DW, DH);
        int i = 0;
        for (const Sample &s : kSamples) {
            // Two columns 442 pixels apart. For example, i = 5 gives x = 12 + 442 = 454 and y = 8
            // + 2 * 140 = 288.
            const float x = 12 + static_cast<float>(i % 2) * (COL_W + 12), y = 8 + static_cast<float>(i / 2) * ROW_H;
            n_gui_add_label(c, win, s.caption, N_GUI_ALIGN_LEFT, x - 4, y, COL_W, 18);
            const int v = n_gui_add_syntaxview(c, win, s.mode, x, y + 18, COL_W, VIEW_H);
            // The monospaced font is set on the widget after it is added, before any text is laid
            // out or drawn.
            n_gui_get_widget(c, v)->font = mono.get();
            n_gui_syntaxview_set_text(c, v, s.text);
            // The first JavaScript line plus its newline is 40 bytes and the second ends with a
            // newline at 60. So offset 50 falls inside the second line and 70 inside the third.
            if (s.mode == N_GUI_SYNTAX_JS) n_gui_syntaxview_set_selection(c, v, 50, 70);  // across two lines
            i++;
        }
        // 17 bytes at 16 a row: the second row pads fifteen missing bytes; 0x7F and 0x1F show as dots
        const float hy = 8 + 4 * ROW_H;
        n_gui_add_label(c, win, "Hex view, 17 bytes, editing the low half of byte 4", N_GUI_ALIGN_LEFT, 8, hy, 600, 18);
        // The hex view spans the window less 12 pixels each side, 876 pixels, and is 50 pixels
        // high. It ends at 636, inside the 690-pixel window.
        const int hex = n_gui_add_hexview(c, win, 12, hy + 18, DW - 24, 50);
        n_gui_get_widget(c, hex)->font = mono.get();
        const unsigned char bytes[17] = {0x51, 0x56, 0x01, 0x00, 0x7F, 0x1F, 'h', 'e', 'l', 'l', 'o', ' ', '~', 0xFF, 0x80, '!', '?'};
        n_gui_hexview_set_data(c, hex, bytes, sizeof bytes);
        n_gui_hexview_set_editable(c, hex, 1);
        n_gui_hexview_set_cursor(c, hex, 4);
        // The nibble flag is written straight into the widget's data so that the golden shows the
        // cursor on the second hex digit of byte 4, as the label says.
        static_cast<N_GUI_HEXVIEW_DATA *>(n_gui_get_widget(c, hex)->data)->low_nibble = 1;
        // Exactly one frame is drawn before the window is compared, so the image holds the state
        // set above and nothing else.
        draw_frame(display, c, p.clear);
        EXPECT_TRUE(window_matches_golden(shot, shot + ".png"));
        // The context goes first, while the display it draws on still exists. The display pointer
        // is then cleared so the next palette and TearDown start from none.
        ctx.reset();
        al_destroy_display(display);
        display = nullptr;
    }
}

TEST_F(SyntaxOnX, ADragSelectsWholeCharactersAndPrimaryOffersThem) {
    open("Syntax pointer", 640, 240);
    // One queue carries both the xdotool input and the display's events. The context reads from it
    // once set below.
    ALLEGRO_EVENT_QUEUE *queue = x_input_open();
    ASSERT_NE(queue, nullptr);
    al_register_event_source(queue, al_get_display_event_source(display));
    FontPtr font = dejavu("DejaVuSans.ttf", 22);
    ASSERT_TRUE(font);
    CtxPtr ctx = demo_ctx(display, font.get(), 640, 240, dark_palette().theme);
    ASSERT_TRUE(ctx);
    N_GUI_CTX *c = ctx.get();
    n_gui_set_event_queue(c, queue);
    const int win = n_gui_add_window(c, "Select", 0, 0, 640, 240);
    const int v = n_gui_add_syntaxview(c, win, N_GUI_SYNTAX_PLAIN, 10, 10, 600, 150);
    const std::string line = "na\xc3\xafve caf\xc3\xa9 \xe2\x80\x94 \xd0\x96\xcf\x89 end";  // naïve café — Жω end
    const std::string text = "first line\n" + line + "\nlast";
    n_gui_syntaxview_set_text(c, v, text.c_str());
    // Activating with --sync before any pointer move makes the later button presses go to this
    // window.
    const unsigned long xid = x_window_by_name("Syntax pointer");
    ASSERT_NE(xid, 0u);
    const std::string wid = std::to_string(xid);
    ASSERT_EQ(x_run("xdotool windowactivate --sync " + wid), 0);
    // The loop handles at most one event per 50 ms wait and redraws only once the queue is empty
    // and the context asks for it. It gives up after 60 seconds of Allegro time and then returns
    // false.
    auto pump_until = [&](auto done) {
        const double until = al_get_time() + 60;
        while (al_get_time() < until) {
            ALLEGRO_EVENT ev;
            if (al_wait_for_event_timed(queue, &ev, 0.05f)) n_gui_process_event(c, &ev);
            if (al_is_event_queue_empty(queue) && n_gui_needs_redraw(c)) draw_frame(display, c, dark_palette().clear);
            if (done()) return true;
        }
        return false;
    };
    // One frame is drawn before measuring so the view is on screen when the pointer reaches it.
    draw_frame(display, c, dark_palette().clear);

    // Where Allegro itself puts a character of the second line: the pointer
    // goes 30 % into one (its start is nearest) and 70 % into another (its end).
    float X, Y, bw, bh;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, v, &X, &Y, &bw, &bh));
    // The pitch is the font's line height plus 2, the row spacing these pointer positions assume
    // for the view's lines.
    const float pad = c->style.textarea_padding, pitch = static_cast<float>(al_get_font_line_height(font.get())) + 2;
    // Measures the first n bytes of the line in place, through a reference buffer, with the same
    // font the view draws with.
    auto width_of = [&](size_t n) {
        ALLEGRO_USTR_INFO info;
        return static_cast<float>(al_get_ustr_width(font.get(), al_ref_buffer(&info, line.data(), n)));
    };
    // Gives the screen x a fraction part of the way from the start of byte start to the start of
    // byte end. For example, 0.3 lands nearer the character's start and 0.7 nearer its end.
    auto into = [&](size_t start, size_t end, float part) {
        return static_cast<int>(lroundf(X + pad + width_of(start) + part * (width_of(end) - width_of(start))));
    };
    // v_at is 4, after "na" and the two bytes before the v. zhe is 17, counting the 2-byte, 3-byte
    // and space bytes before the Cyrillic letter.
    const size_t v_at = line.find('v'), zhe = line.find("\xd0\x96");
    // Halfway down the second line of text, one and a half pitches below the inner top edge.
    const int y = static_cast<int>(Y + pad + pitch * 1.5f);
    // After xdotool moves the pointer, the pump waits until the context has seen that exact
    // position, so each step is handled before the next one starts.
    auto move = [&](int px, int py) {
        return x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(px) + " " + std::to_string(py)) == 0 &&
               pump_until([&] { return c->mouse_x == px && c->mouse_y == py; });
    };
    ASSERT_TRUE(move(into(v_at, v_at + 1, 0.3f), y));
    ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
    auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(n_gui_get_widget(c, v)->data);
    // The press must have reached the view, and made it the owner of the selection, before the
    // drag begins.
    ASSERT_TRUE(pump_until([&] { return c->selection_owner == v; }));
    ASSERT_TRUE(move(into(zhe, zhe + 2, 0.5f), y + 1));
    // At 70 % into the two-byte letter its end is nearest, so the selection ends after both bytes.
    ASSERT_TRUE(move(into(zhe, zhe + 2, 0.7f), y));
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    ASSERT_TRUE(move(300, 200));  // an event after the release: the release was handled
    // The line follows "first line\n", so base is 11. The selection is then expected at 15 to 30.
    const size_t base = text.find(line);
    EXPECT_EQ(yd->sel_start, static_cast<int>(base + v_at)) << "before the v, after the two bytes of the i with diaeresis";
    EXPECT_EQ(yd->sel_end, static_cast<int>(base + zhe + 2)) << "after the two bytes of the Cyrillic letter";
    char *selected = n_gui_syntaxview_get_selected_text(c, v);
    ASSERT_NE(selected, nullptr);
    // From the v up to and including the Cyrillic letter: 19 − 4 = 15 bytes.
    const std::string want = line.substr(v_at, zhe + 2 - v_at);
    EXPECT_EQ(std::string(selected), want);
    // The returned copy belongs to the caller and is released with free.
    free(selected);
    std::string primary;
    // xclip runs as a separate X client and reads PRIMARY. It is retried until its output equals
    // the selection or the 60000 wait runs out.
    EXPECT_TRUE(x_wait(
        [&] { return x_run("timeout 60 xclip -o -selection primary 2>/dev/null", &primary) == 0 && primary == want; }, 60000))
        << "another program reads: " << primary;

    // a press below the last line selects from the text's end; one left of a line, from its start
    ASSERT_TRUE(move(200, static_cast<int>(Y + bh - 4)));
    // A click is a press and a release. At the bottom of the view the selection starts at the
    // text's end, byte 41 (11 + 25 + 1 + 4).
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    EXPECT_TRUE(pump_until([&] { return yd->sel_start == static_cast<int>(text.size()); })) << yd->sel_start;
    // Two pixels inside the view's left edge on the second line, so the selection should start at
    // that line's first byte, base.
    ASSERT_TRUE(move(static_cast<int>(X + 2), y));
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    EXPECT_TRUE(pump_until([&] { return yd->sel_start == static_cast<int>(base); })) << yd->sel_start;
    // The context is freed before the queue it reads from is closed.
    ctx.reset();
    x_input_close(&queue);
}

}  // namespace
