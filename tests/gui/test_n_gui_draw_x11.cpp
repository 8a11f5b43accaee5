// Every widget kind in each of its looks (at rest, under the pointer,
// pressed, focused, disabled), drawn on a real X display in both themes, at
// scale 1 and under a caller's 1.5 scale, photographed and held against
// reviewed golden images. This binary starts its own Xvfb once for its cases.
#include "gui_bench.h"
#include "gui_demo.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(false);

// The five looks are indexed alike in STATE_NAMES and STATE_BITS. The disabled column carries no
// bit because build_states_form gives it its look through n_gui_set_widget_enabled, not through
// the state field.
constexpr int STATES = 5;
const char *const STATE_NAMES[STATES] = {"at rest", "hovered", "pressed", "focused", "disabled"};
const int STATE_BITS[STATES] = {0, N_GUI_STATE_HOVER, N_GUI_STATE_PRESSED, N_GUI_STATE_FOCUSED, 0};

// One row of a form: a caption, then the same widget made once per look.
struct Row {
    // The caption drawn in the left column of the row, vertically centred against the row's
    // height.
    const char *name;
    // Row height in form units. It is passed to make as the cell height and, with ROW_GAP, moves
    // the next row down.
    float h;
    // makes the widget(s) of one cell; returns their ids
    std::function<std::vector<int>(N_GUI_CTX *, int win, float x, float y, float h, int state)> make;
};

// Column layout in form units: column s starts at MARGIN + CAPTION_W + s * (CELL_W + CELL_GAP).
// The last column (s = 4) starts at 12 + 112 + 4 * 136 = 668 and ends at 796, which leaves 20
// inside FORM_W.
constexpr float FORM_W = 816, CAPTION_W = 112, CELL_W = 128, CELL_GAP = 8, MARGIN = 12, ROW_GAP = 6;

// A form of ROWS in five columns of looks. The looks are given as the
// pointer and the keyboard would leave them (state bits, a disabled widget),
// several widgets focused at once only because each column shows one look.
int build_states_form(N_GUI_CTX *ctx, const char *title, const std::vector<Row> &rows, float form_h) {
    // The window sits at the origin and takes form_h as its height, so it fills the display that
    // the caller sized from the same height.
    const int win = n_gui_add_window(ctx, title, 0, 0, FORM_W, form_h);
    n_gui_window_set_flags(ctx, win, N_GUI_WIN_BTN_MINIMISE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_CLOSE);
    // The column headers sit at y 6, 4 left of each column start, the same inset the row captions
    // and the label-based cells use.
    for (int s = 0; s < STATES; s++)
        n_gui_add_label(ctx, win, STATE_NAMES[s], N_GUI_ALIGN_LEFT, MARGIN + CAPTION_W + s * (CELL_W + CELL_GAP) - 4, 6,
                        CELL_W, 20);
    // The first row starts at 32, below the 20-high header labels placed at 6.
    float y = 32;
    for (const Row &r : rows) {
        // Centres the 20-high caption in the row. For a 30-high row it lands at y + 5, and for a
        // 12-high row at y - 4.
        n_gui_add_label(ctx, win, r.name, N_GUI_ALIGN_LEFT, MARGIN - 4, y + (r.h - 20) / 2, CAPTION_W - 4, 20);
        for (int s = 0; s < STATES; s++) {
            const float x = MARGIN + CAPTION_W + s * (CELL_W + CELL_GAP);
            // Every id a cell returns gets that column's look. The first four columns overwrite
            // the whole state field with one bit (or 0), replacing whatever bits the widget held.
            // The last column is disabled instead.
            for (int id : r.make(ctx, win, x, y, r.h, s)) {
                if (s == STATES - 1) n_gui_set_widget_enabled(ctx, id, 0);
                else n_gui_get_widget(ctx, id)->state = STATE_BITS[s];
            }
        }
        y += r.h + ROW_GAP;
    }
    return win;
}

// The assets go unused here, but the parameter keeps this function the same type as view_rows, so
// both fit Form's rows pointer.
std::vector<Row> control_rows(const DemoAssets &a) {
    (void)a;
    return {
        {"Button", 30, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // Each maker draws at the cell's x and y with the row's height. Only the list box row
             // reads the state argument.
             return std::vector<int>{n_gui_add_button(c, w, "Send", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, x, y, 88, h)};
         }},
        {"Toggle, glyph", 30, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // Two widgets share one cell: the glyph button starts at x + 72, 8 past the 64-wide
             // toggle. Both ids are returned so both get the column's look.
             const int t = n_gui_add_toggle_button(c, w, "Bold", N_GUI_SHAPE_ROUNDED, 0, nullptr, nullptr, x, y, 64, h);
             const int g = n_gui_add_button(c, w, "", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, x + 72, y, 30, h);
             n_gui_button_set_glyph(c, g, 5);
             return std::vector<int>{t, g};
         }},
        {"Toggled", 30, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // The 1 argument creates it toggled, so each column shows the toggled form combined
             // with that look.
             return std::vector<int>{n_gui_add_toggle_button(c, w, "Mute", N_GUI_SHAPE_ROUNDED, 1, nullptr, nullptr, x, y, 72, h)};
         }},
        {"Check box", 22, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_checkbox(c, w, "Previews", 1, nullptr, nullptr, x, y, CELL_W, h)};
         }},
        {"Slider", 22, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_slider(c, w, N_GUI_SLIDER_PERCENT, nullptr, nullptr, 0, 100, 40, x, y, 84, h)};
         }},
        {"Scrollbar", 12, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // A scrollbar whose position is then set, so the thumb is drawn away from its start.
             const int b = n_gui_add_scrollbar(c, w, N_GUI_HORIZONTAL, 0, nullptr, nullptr, 1000, 250, x, y, CELL_W, h);
             n_gui_scrollbar_set_pos(c, b, 200);
             return std::vector<int>{b};
         }},
        {"Text area", 28, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int t = n_gui_add_textarea(c, w, 0, 64, nullptr, nullptr, x, y, CELL_W, h);
             n_gui_textarea_set_text(c, t, "Back at six");
             return std::vector<int>{t};
         }},
        {"Password", 28, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int t = n_gui_add_textarea(c, w, 0, 64, nullptr, nullptr, x, y, CELL_W, h);
             n_gui_textarea_set_text(c, t, "p\xC3\xA4ssw\xC3\xB6rd");
             // Sets a mask character, so the golden image holds the masked form of the text, not
             // its characters.
             n_gui_textarea_set_mask_char(c, t, 0x25CF);
             return std::vector<int>{t};
         }},
        {"Placeholder", 28, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int t = n_gui_add_textarea(c, w, 0, 64, nullptr, nullptr, x, y, CELL_W, h);
             // No text is set, so the area draws its placeholder.
             n_gui_textarea_set_placeholder(c, t, "Your name");
             return std::vector<int>{t};
         }},
        {"Combo box", 28, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int b = n_gui_add_combobox(c, w, nullptr, nullptr, x, y, CELL_W, h);
             for (const char *t : {"English", "Deutsch", "Fran\xC3\xA7" "ais"}) n_gui_combobox_add_item(c, b, t);
             // Selects the last of the three entries.
             n_gui_combobox_set_selected(c, b, 2);
             return std::vector<int>{b};
         }},
        {"Drop menu", 28, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_dropmenu(c, w, "Actions", nullptr, nullptr, x, y, 112, h)};
         }},
        {"Link", 22, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_label_link(c, w, "Help and privacy", "https://quorvane.example/help",
                                                          N_GUI_ALIGN_LEFT, nullptr, nullptr, x - 4, y, CELL_W, h)};
         }},
        {"Progress", 18, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // The bar's value and caption are written straight into its data record. The %% in
             // snprintf produces a single percent sign.
             const int p = n_gui_add_progressbar(c, w, x, y, CELL_W, h);
             auto *pd = static_cast<N_GUI_PROGRESSBAR_DATA *>(n_gui_get_widget(c, p)->data);
             pd->value = 0.6f;
             snprintf(pd->text, sizeof pd->text, "60%%");
             n_gui_set_widget_enabled(c, p, 1);  // made disabled: taking input here shows its looks
             return std::vector<int>{p};
         }},
    };
}

// The view rows capture fonts and the picture from the assets, so the assets must outlive every
// call to make.
std::vector<Row> view_rows(const DemoAssets &a) {
    return {
        {"Label", 22, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_label(c, w, "Zo\xC3\xAB M\xC3\xBCller", N_GUI_ALIGN_LEFT, x - 4, y, CELL_W, h)};
         }},
        {"Several lines", 44, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int t = n_gui_add_textarea(c, w, 1, 0, nullptr, nullptr, x, y, CELL_W, h);
             n_gui_textarea_set_text(c, t, "Call me if the parcel arrives before six.");
             n_gui_textarea_set_selection(c, t, 8, 18);
             return std::vector<int>{t};
         }},
        {"List box", 48, [](N_GUI_CTX *c, int w, float x, float y, float h, int s) {
             const int l = n_gui_add_listbox(c, w, N_GUI_SELECT_SINGLE, nullptr, nullptr, x, y, CELL_W, h);
             for (const char *t : {"Alice Martin", "Bob's workshop", "Family", "Hiking club"}) n_gui_listbox_add_item(c, l, t);
             // Selects the first item.
             n_gui_listbox_set_selected(c, l, 0, 1);
             // the row under the pointer is the list's own record
             if (s == 1) static_cast<N_GUI_LISTBOX_DATA *>(n_gui_get_widget(c, l)->data)->hovered = 1;
             return std::vector<int>{l};
         }},
        {"Radio list", 48, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int r = n_gui_add_radiolist(c, w, nullptr, nullptr, x, y, CELL_W, h);
             for (const char *t : {"Everyone", "Contacts", "Nobody"}) n_gui_radiolist_add_item(c, r, t);
             n_gui_radiolist_set_selected(c, r, 1);
             return std::vector<int>{r};
         }},
        {"Data grid", 64, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int g = n_gui_add_datagrid(c, w, nullptr, nullptr, x, y, CELL_W, h);
             fill_members(c, g);
             return std::vector<int>{g};
         }},
        {"Hex view", 36, [a = a.mono](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int v = n_gui_add_hexview(c, w, x, y, CELL_W, h);
             n_gui_get_widget(c, v)->font = a;
             const unsigned char bytes[] = {0x51, 0x56, 0x01, 0x00, 'h', 'i'};
             n_gui_hexview_set_data(c, v, bytes, sizeof bytes);
             return std::vector<int>{v};
         }},
        {"Syntax view", 44, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             const int v = n_gui_add_syntaxview(c, w, N_GUI_SYNTAX_JSON, x, y, CELL_W, h);
             n_gui_syntaxview_set_text(c, v, "{\n  \"scale\": 1.5\n}");
             return std::vector<int>{v};
         }},
        {"Markdown view", 32, [f = a.font](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // The markdown font set is zero-initialised, and only its regular face is given.
             N_GUI_MD fonts{};
             fonts.regular = f;
             return std::vector<int>{n_gui_add_markdownview(c, w, &fonts, x, y, CELL_W, h)};
         }},
        {"Image, custom", 40, [p = a.picture.get()](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             // An image 52 wide with a square custom widget (h by h) 12 past its end. Both ids get
             // the column's look.
             return std::vector<int>{n_gui_add_image(c, w, p, N_GUI_IMAGE_FIT, x, y, 52, h),
                                     n_gui_add_custom(c, w, draw_avatar, nullptr, x + 64, y, h, h)};
         }},
        {"Split pane", 26, [](N_GUI_CTX *c, int w, float x, float y, float h, int) {
             return std::vector<int>{n_gui_add_splitpane(c, w, N_GUI_HORIZONTAL, nullptr, nullptr, x, y, CELL_W, h, 0.5f)};
         }},
    };
}

// Height of a form: 32 above the first row, the title bar, a bottom margin, and each row with its
// gap. For the control rows, the heights sum to 326, plus 13 gaps of 6, plus 44, giving 448 +
// titlebar_h.
float form_height(const std::vector<Row> &rows) {
    float h = 32 + n_gui_default_style().titlebar_h + MARGIN;
    for (const Row &r : rows) h += r.h + ROW_GAP;
    return h;
}

struct OnX : ::testing::Test {
    // The fixture owns the Allegro scope, which the tests check through al.ok.
    AllegroScope al;
    // Every display opened is recorded here, so TearDown destroys each one even when an ASSERT
    // ends the test early.
    std::vector<ALLEGRO_DISPLAY *> displays;
    void SetUp() override {
        // Text handling needs a UTF-8 character type; the test stops here if the C.UTF-8 locale is
        // missing.
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
    }
    void TearDown() override {
        for (ALLEGRO_DISPLAY *d : displays) al_destroy_display(d);
    }
    // The window title is set before creation so the X window can be found by that title later. It
    // is reset to empty so later displays do not inherit it. A display that failed to open is not
    // recorded and is returned as null.
    ALLEGRO_DISPLAY *open_display(const char *title, int w, int h) {
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        al_set_new_window_title(title);
        ALLEGRO_DISPLAY *d = al_create_display(w, h);
        al_set_new_window_title("");
        if (d) displays.push_back(d);
        return d;
    }
};

TEST_F(OnX, EveryKindInEveryLookMatchesItsGoldenImage) {
    FakeClock clock(1000);  // the carets of the focused column are in their shown half
    struct Form {
        const char *name;
        std::vector<Row> (*rows)(const DemoAssets &);
    };
    // Each of the two forms is shot in two scales and two palettes, giving eight golden images.
    const Form forms[] = {{"draw-controls", control_rows}, {"draw-views", view_rows}};
    for (const Form &form : forms)
        for (float scale : {1.0f, 1.5f})
            for (const Palette &p : {dark_palette(), light_palette()}) {
                // The shot name, such as the dark palette at 1.5 with "-1.5x" appended, is also
                // the window title and the golden file's stem.
                const std::string shot = std::string(form.name) + "-" + p.name + (scale == 1 ? "" : "-1.5x");
                SCOPED_TRACE(shot);
                // Rows built from empty assets serve only to measure heights. form_height reads
                // r.h and never calls make, so the missing fonts and pictures are not touched.
                const float fh = form_height(form.rows(DemoAssets{}));
                // The display is sized at the scaled form size; for example, FORM_W 816 at 1.5
                // gives 1224 pixels wide.
                const int dw = static_cast<int>(FORM_W * scale), dh = static_cast<int>(fh * scale);
                ALLEGRO_DISPLAY *d = open_display(shot.c_str(), dw, dh);
                ASSERT_NE(d, nullptr);
                // glyph pages in video bitmaps of this display, as a user's are
                FontPtr font = dejavu("DejaVuSans.ttf", 14), mono = dejavu("DejaVuSansMono.ttf", 13);
                ASSERT_TRUE(font && mono);
                const DemoAssets assets{font.get(), mono.get(), BitmapPtr(make_picture()), BitmapPtr(make_icon())};
                CtxPtr ctx = demo_ctx(d, font.get(), dw, dh, p.theme);
                ASSERT_TRUE(ctx);
                // The form is laid out at its unscaled height. The 1.5 scale reaches it only
                // through the transform set before drawing.
                const int win = build_states_form(ctx.get(), shot.c_str(), form.rows(assets), fh);
                std::set<int> kinds;
                for (LIST_NODE *n = n_gui_get_window(ctx.get(), win)->widgets->start; n; n = n->next) {
                    auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
                    kinds.insert(wgt->kind);
                    // Stamps every text area's last edit at 1000, the time the fake clock reads,
                    // which fixes where the caret blink stands for the photograph.
                    if (wgt->kind == N_GUI_TYPE_TEXTAREA) static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data)->last_edit = 1000;
                }
                // At least eight distinct kinds must appear in one form, which guards against a
                // form that silently built little.
                EXPECT_GE(kinds.size(), 8u);
                // Waits until X reports the window titled with the shot name as viewable before
                // drawing, so the photograph is not taken of an unmapped window. On failure it
                // prints that window's details.
                ASSERT_TRUE(x_wait([&] { return x_viewable(shot); }, 60000)) << x_window_info(shot);
                // the caller's transform: n_gui_draw draws under whatever scale is current
                al_set_target_backbuffer(d);
                ALLEGRO_TRANSFORM t;
                al_identity_transform(&t);
                al_scale_transform(&t, scale, scale);
                al_use_transform(&t);
                draw_frame(d, ctx.get(), p.clear);
                // The identity transform is restored so that drawing after this shot is not
                // scaled.
                al_identity_transform(&t);
                al_use_transform(&t);
                EXPECT_TRUE(window_matches_golden(shot, shot + ".png"));
            }
}

// Text placed half a pixel off the grid, as centring in an odd gap places
// it, drawn from glyph pages in video bitmaps after some hundreds of glyphs
// are cached (so the string's glyphs sit deep in their pages), comes out as
// the same text drawn from memory pages does: no glyph raised, lowered or cut.
TEST_F(OnX, TextOffThePixelGridComesOutWholeFromVideoGlyphPages) {
    constexpr int TW = 420, TH = 60;
    ALLEGRO_DISPLAY *d = open_display("glyph-grid", TW, TH);
    ASSERT_NE(d, nullptr);
    al_set_target_backbuffer(d);
    // This font is loaded after the display exists and under the current bitmap flags, so its
    // glyph pages are video bitmaps. The flags are saved so they can be restored after the memory
    // font is loaded.
    FontPtr video = dejavu("DejaVuSans.ttf", 14);
    const int flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    FontPtr memory = dejavu("DejaVuSans.ttf", 14);
    al_set_new_bitmap_flags(flags);
    BitmapPtr mem = memory_bitmap(TW, TH);
    ASSERT_TRUE(video && memory && mem);
    ALLEGRO_BITMAP *screen = al_get_backbuffer(d);
    // The back buffer must be a video bitmap, or both sides of the comparison would be drawn from
    // memory.
    ASSERT_FALSE(al_get_bitmap_flags(screen) & ALLEGRO_MEMORY_BITMAP);

    std::string many;
    // Encodes the code points 0x21 through 0x17E, 350 characters, as UTF-8. al_utf8_encode returns
    // the byte count it wrote.
    for (int cp = 0x21; cp < 0x17f; cp++) {
        char b[4];
        many.append(b, al_utf8_encode(b, cp));
    }
    const ALLEGRO_COLOR white = al_map_rgb(255, 255, 255), black = al_map_rgb(0, 0, 0);
    // Draws the same 48-byte slices with both fonts so that their glyph caches fill in the same
    // order before the test string is drawn.
    for (size_t i = 0; i < many.size(); i += 48) {
        al_set_target_bitmap(screen);
        n_gui_draw_text(video.get(), white, 0, 0, 0, many.substr(i, 48).c_str());
        al_set_target_bitmap(mem.get());
        n_gui_draw_text(memory.get(), white, 0, 0, 0, many.substr(i, 48).c_str());
    }
    const char *text = "Drop menu Uploading 60% Everyone";
    struct Case {
        float dx, dy;
        int align;
    } cases[] = {{0, 0, ALLEGRO_ALIGN_LEFT},     {0.5f, 0, ALLEGRO_ALIGN_LEFT},      {0, 0.5f, ALLEGRO_ALIGN_LEFT},
                 {0.5f, 0.5f, ALLEGRO_ALIGN_LEFT}, {0.25f, 0.75f, ALLEGRO_ALIGN_LEFT}, {0.5f, 0.5f, ALLEGRO_ALIGN_CENTRE},
                 {0, 0.5f, ALLEGRO_ALIGN_RIGHT}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << k.dx << "," << k.dy << " align " << k.align);
        // The anchor is 10 from the left, the centre (210), or 10 from the right (410), plus the
        // sub-pixel offset. For example, the centred case draws at 210.5, 20.5.
        const float x = (k.align == ALLEGRO_ALIGN_LEFT ? 10 : k.align == ALLEGRO_ALIGN_CENTRE ? TW / 2 : TW - 10) + k.dx;
        for (ALLEGRO_BITMAP *b : {screen, mem.get()}) {
            al_set_target_bitmap(b);
            al_clear_to_color(black);
            n_gui_draw_text(b == screen ? video.get() : memory.get(), white, x, 20 + k.dy, k.align, text);
        }
        // A pixel differs when its red channels are more than 40 apart. Inked counts bright pixels
        // of the memory copy, and more than 300 of them shows the text was really drawn.
        long differing = 0, inked = 0;
        for (int y = 0; y < TH; y++)
            for (int px = 0; px < TW; px++) {
                const Rgba a = rgba(al_get_pixel(screen, px, y)), m = rgba(al_get_pixel(mem.get(), px, y));
                if (std::abs(a.r - m.r) > 40) differing++;
                if (m.r > 128) inked++;
            }
        EXPECT_GT(inked, 300) << "the text was not drawn";
        EXPECT_EQ(differing, 0);
    }
    // Clears the target so no bitmap of this test stays current after it.
    al_set_target_bitmap(nullptr);
}

// Together the two forms show every kind of widget.
TEST(DrawForms, CoverEveryKind) {
    // No display is opened; the forms are only built, never drawn, using the built-in font.
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr font = builtin_font();
    ASSERT_TRUE(font);
    const DemoAssets assets{font.get(), font.get(), BitmapPtr(make_picture()), BitmapPtr(make_icon())};
    CtxPtr ctx(n_gui_new_ctx(font.get()));
    ASSERT_TRUE(ctx);
    std::set<int> kinds;
    // Both forms are built into one context, and the kinds of all their widgets are pooled.
    for (const std::vector<Row> &rows : {control_rows(assets), view_rows(assets)}) {
        const int win = build_states_form(ctx.get(), "forms", rows, form_height(rows));
        for (LIST_NODE *n = n_gui_get_window(ctx.get(), win)->widgets->start; n; n = n->next)
            kinds.insert(static_cast<N_GUI_WIDGET *>(n->ptr)->kind);
    }
    std::set<int> every;
    // The expected set is every value from N_GUI_TYPE_BUTTON through N_GUI_TYPE_MARKDOWNVIEW.
    // Equality fails on a missing kind and on any kind outside that range.
    for (int k = N_GUI_TYPE_BUTTON; k <= N_GUI_TYPE_MARKDOWNVIEW; k++) every.insert(k);
    EXPECT_EQ(kinds, every);
}

}  // namespace
