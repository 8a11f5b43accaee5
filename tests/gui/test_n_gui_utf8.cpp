// Malformed UTF-8 from a peer against the toolkit's text paths. Allegro's
// glyph lookup never returns for some malformed sequences and stops at the
// others, so every measure, wrap, shortening and drawing must hand it each
// malformed piece as U+FFFD. The checks run in a child process that reports
// each step; one that makes no progress for a minute is stopped, so that a
// regression fails instead of hanging the suite. The real DejaVu font and
// the built-in one, in memory bitmaps.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "qv_test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

#define R "\xEF\xBF\xBD"  // U+FFFD

// A malformed form and what Allegro must be given instead: one U+FFFD per
// piece (the longest start of a character that could still have been well
// formed, else one byte).
struct Bad {
    const char *name, *bytes, *shown;
};
const Bad BAD[] = {
    {"past U+10FFFF, first", "\xF4\x90\x80\x80", R R R R},
    {"past U+10FFFF, last", "\xF4\xBF\xBF\xBF", R R R R},
    {"lead F5", "\xF5\x80\x80\x80", R R R R},
    {"lead F7", "\xF7\xBF\xBF\xBF", R R R R},
    {"five-byte form", "\xF8\x88\x80\x80\x80", R R R R R},
    {"FE", "\xFE", R},
    {"FF", "\xFF", R},
    {"high surrogate", "\xED\xA0\x80", R R R},
    {"low surrogate", "\xED\xBF\xBF", R R R},
    {"overlong C0", "\xC0\x80", R R},
    {"overlong C1", "\xC1\xBF", R R},
    {"overlong three bytes", "\xE0\x80\x80", R R R},
    {"overlong three bytes, highest", "\xE0\x9F\xBF", R R R},
    {"overlong four bytes", "\xF0\x80\x80\x80", R R R R},
    {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF", R R R R},
    {"lone continuation 80", "\x80", R},
    {"lone continuation BF", "\xBF", R},
    {"two-byte cut short", "\xC3", R},
    {"three-byte cut short", "\xE2\x82", R},
    {"four-byte cut short", "\xF0\x9F\x91", R},
    {"four-byte cut after its lead", "\xF4", R},
    {"continuations past a whole character", "\xE2\x82\xAC\x80\x80", "\xE2\x82\xAC" R R},
};

int report_fd = -1;  // the child's end of the pipe

void write_all(int fd, const std::string &s) {
    for (size_t off = 0; off < s.size();) {
        const ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// Called by the child before each step, so that a hang names its step.
void starting(const std::string &step) { write_all(report_fd, "\n" + step); }

// Runs FN in a child process with Allegro started; its return is the list
// of faults, empty when there are none.
std::string in_child(const std::function<std::string()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(fds[0]);
        report_fd = fds[1];
        std::string faults;
        {
            AllegroScope al;
            faults = al.ok ? fn() : "Allegro did not start";
        }
        write_all(report_fd, "\n=" + faults);
        _exit(0);
    }
    close(fds[1]);
    // The child reports every step, each a small part of a second: a minute
    // without a report is far past what a loaded machine takes, and a hang
    // inside the font library never reports again.
    const auto limit = std::chrono::seconds(60);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    bool ended = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            deadline = std::chrono::steady_clock::now() + limit;
        } else {
            ended = true;
        }
    }
    close(fds[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t mark = got.rfind("\n=");
    if (ended && mark != std::string::npos) return got.substr(mark + 2);
    const size_t last = got.rfind('\n');
    const std::string step = last == std::string::npos ? got : got.substr(last + 1);
    return (ended ? "the check died, in: " : "no progress for 60 s, in: ") + step;
}

std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) snprintf(b, sizeof b, "%02X ", c), out += b;
    return out;
}

// The bytes Allegro is handed for TEXT.
std::string handed(const std::string &text) {
    N_GUI_SAFE_TEXT st;
    const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, text.data(), text.size());
    std::string out(al_cstr(u), al_ustr_size(u));
    n_gui_safe_done(&st);
    return out;
}

// True when AT is where a character or malformed piece of TEXT starts (or its end).
bool on_boundary(const std::string &text, size_t at) {
    size_t i = 0;
    while (i < at) i += n_gui_utf8_char(text.data() + i, text.size() - i);
    return i == at;
}

// Pixels of two bitmaps of one size differ somewhere.
bool differ(ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
    const int w = al_get_bitmap_width(a), h = al_get_bitmap_height(a);
    ALLEGRO_LOCKED_REGION *la = al_lock_bitmap(a, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
    ALLEGRO_LOCKED_REGION *lb = al_lock_bitmap(b, ALLEGRO_PIXEL_FORMAT_ABGR_8888, ALLEGRO_LOCK_READONLY);
    bool diff = !la || !lb;
    for (int y = 0; !diff && y < h; y++)
        diff = memcmp(static_cast<const char *>(la->data) + y * la->pitch,
                      static_cast<const char *>(lb->data) + y * lb->pitch, static_cast<size_t>(w) * 4) != 0;
    if (la) al_unlock_bitmap(a);
    if (lb) al_unlock_bitmap(b);
    return diff;
}

// A window of the widgets that show a peer's text (a wrapped label, a list
// row, a multi-line and a one-line text area), drawn with TEXT in each.
BitmapPtr widgets_with(ALLEGRO_FONT *font, const std::string &text) {
    BitmapPtr target = memory_bitmap(420, 300);
    CtxPtr ctx(n_gui_new_ctx(font));
    if (!target || !ctx) return nullptr;
    const int win = n_gui_add_window(ctx.get(), "peer", 0, 0, 420, 300);
    const int label = n_gui_add_label(ctx.get(), win, text.c_str(), N_GUI_ALIGN_LEFT, 0, 0, 200, 90);
    const int list = n_gui_add_listbox(ctx.get(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 210, 0, 200, 90);
    const int area = n_gui_add_textarea(ctx.get(), win, 1, 0, nullptr, nullptr, 0, 100, 200, 120);
    const int line = n_gui_add_textarea(ctx.get(), win, 0, 0, nullptr, nullptr, 210, 100, 200, 30);
    if (label < 0 || list < 0 || area < 0 || line < 0) return nullptr;
    n_gui_listbox_add_item(ctx.get(), list, text.c_str());
    n_gui_textarea_set_text(ctx.get(), area, text.c_str());
    n_gui_textarea_set_text(ctx.get(), line, text.c_str());
    al_set_target_bitmap(target.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    n_gui_draw(ctx.get());
    return target;
}

// Every text path against TEXT gives what it gives for SHOWN, the same text
// with U+FFFD in place of each malformed piece.
std::string same_as_shown(ALLEGRO_FONT *font, const std::string &name, const std::string &text, const std::string &shown) {
    std::string faults;
    auto fault = [&](const std::string &what) { faults += what + "; "; };

    starting(name + ": width");
    const float want = static_cast<float>(al_get_text_width(font, shown.c_str()));
    if (_text_w(font, text.c_str()) != want) fault("cached width");
    if (_text_w_nocache(font, text.data(), text.size()) != want) fault("uncached width");
    int wx, wy, ww, wh, x, y, w, h;
    al_get_text_dimensions(font, shown.c_str(), &wx, &wy, &ww, &wh);
    _text_dims(font, text.c_str(), &x, &y, &w, &h);
    if (x != wx || y != wy || w != ww || h != wh) fault("dimensions");
    n_gui_get_text_dims(font, text.c_str(), &x, &y, &w, &h);
    if (x != wx || y != wy || w != ww || h != wh) fault("dimensions, uncached");

    starting(name + ": wrapping");
    const std::string para = text + " " + text + "\n" + text + " word " + text;
    const std::string para_shown = shown + " " + shown + "\n" + shown + " word " + shown;
    for (float width : {40.0f, 90.0f, 400.0f})
        if (_label_content_height(para.c_str(), font, width) != _label_content_height(para_shown.c_str(), font, width))
            fault("wrapped height at " + std::to_string(width));

    starting(name + ": shortening");
    const std::string path = "/home/peer/" + text + "/" + text + "name" + text;
    const std::string path_shown = "/home/peer/" + shown + "/" + shown + "name" + shown;
    for (int mode : {N_GUI_SHORTEN_END, N_GUI_SHORTEN_START, N_GUI_SHORTEN_PATH})
        for (float max_w : {30.0f, 70.0f, 120.0f}) {
            char out[256], out_shown[256];
            const int r = n_gui_text_shorten(font, path.c_str(), mode, out, sizeof out, max_w);
            const int r_shown = n_gui_text_shorten(font, path_shown.c_str(), mode, out_shown, sizeof out_shown, max_w);
            const std::string at = " (mode " + std::to_string(mode) + ", " + std::to_string(max_w) + " px)";
            if (r != r_shown || handed(out) != out_shown) fault("shortened to " + hex(out).substr(0, 120) + at);
            // the kept bytes are the text's own, cut where a piece starts
            const std::string kept(out);
            if (mode == N_GUI_SHORTEN_END && kept.size() >= 3) {
                const size_t n = kept.size() - 3;
                if (path.compare(0, n, kept, 0, n) != 0 || !on_boundary(path, n)) fault("end cut" + at);
            }
            if (mode == N_GUI_SHORTEN_START && kept.size() > 3) {
                const size_t n = kept.size() - 3;
                if (path.compare(path.size() - n, n, kept, 3, n) != 0 || !on_boundary(path, path.size() - n))
                    fault("start cut" + at);
            }
        }

    starting(name + ": drawing");
    BitmapPtr a = memory_bitmap(200, 40), b = memory_bitmap(200, 40);
    if (!a || !b) return faults + "no bitmap";
    al_set_target_bitmap(a.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    n_gui_draw_text(font, al_map_rgb(255, 255, 255), 2, 2, 0, text.c_str());
    al_set_target_bitmap(b.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    al_draw_text(font, al_map_rgb(255, 255, 255), 2, 2, 0, shown.c_str());
    if (differ(a.get(), b.get())) fault("drawn text");

    starting(name + ": widgets");
    BitmapPtr wa = widgets_with(font, para), wb = widgets_with(font, para_shown);
    if (!wa || !wb) return faults + "no widgets";
    // a list row keeps its first N_GUI_ITEM_TEXT_MAX - 1 bytes: a longer text
    // keeps less of the original than of its longer shown form
    if (para_shown.size() < N_GUI_ITEM_TEXT_MAX && differ(wa.get(), wb.get())) fault("drawn widgets");
    return faults;
}

/* ---- pieces and cuts ---- */

TEST(GuiUtf8Pieces, MalformedBytesStepAsThePiecesShownAsReplacement) {
    struct Case {
        const char *name, *text;
        std::vector<size_t> pieces;
    } cases[] = {
        {"ASCII", "ab", {1, 1}},
        {"whole characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8D\xF4\x8F\xBF\xBF", {2, 3, 4, 4}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {1, 1, 1, 1}},
        {"surrogate", "\xED\xA0\x80" "a", {1, 1, 1, 1}},
        {"overlong", "\xE0\x80\xAF", {1, 1, 1}},
        {"cut short, then ASCII", "\xF0\x9F\x91" "a", {3, 1}},
        {"cut short by a lead", "\xE2\x82\xE2\x82\xAC", {2, 3}},
        {"lead F5 and up", "\xF5\xFF", {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t len = strlen(c.text);
        std::vector<size_t> got;
        for (size_t i = 0; i < len;) {
            const size_t n = n_gui_utf8_char(c.text + i, len - i);
            ASSERT_GE(n, 1u);
            got.push_back(n);
            i += n;
        }
        EXPECT_EQ(got, c.pieces);
        EXPECT_EQ(n_gui_utf8_char(c.text, 0), 0u);
    }
}

// A cut keeps the longest run of whole pieces that fits: never part of a
// character, and never less than the pieces before it.
TEST(GuiUtf8Pieces, CutsFallOnPieceBoundaries) {
    const char *texts[] = {
        ("a\xE2\x82\xAC" "b\xF0\x9F\x91\x8D"),
        "\xE2\x82\xAC\x80\x80\x80\x80",  // a character, then more continuations than any character has
        "\xF4\x90\x80\x80\xF4\x8F\xBF\xBF",
        "\xED\xA0\x80\xC3\xA9",
        "\xC3\xC3\xA9\x80",
    };
    for (const char *t : texts) {
        const std::string text(t);
        SCOPED_TRACE(hex(text));
        for (size_t max = 0; max <= text.size(); max++) {
            size_t want = 0;
            for (size_t i = 0; i <= max && i <= text.size(); i += n_gui_utf8_char(text.data() + i, text.size() - i)) {
                want = i;
                if (i == text.size()) break;
            }
            EXPECT_EQ(n_gui_utf8_cut(text.data(), text.size(), max), want) << "at most " << max;
            char buf[32];
            EXPECT_EQ(n_gui_copy_text(buf, max + 1, text.c_str(), 0), want) << "room for " << max;
        }
    }
}

/* ---- valid text is handed over as it is ---- */

TEST(GuiUtf8Valid, ValidTextIsMeasuredInPlaceAsAllegroMeasuresIt) {
    const std::string texts[] = {
        "Alice",
        "a longer line of plain ASCII, past the eight-byte steps of the check",
        "caf\xC3\xA9 \xE2\x82\xAC 5",
        "\xE4\xBD\xA0\xE5\xA5\xBD",
        "\xF0\x9F\x91\x8D \xF0\x9F\x8E\x89",
        "\xF4\x8F\xBF\xBF U+10FFFF",
        R " replacement",
        "\xED\x9F\xBF\xEE\x80\x80",  // around the surrogates
    };
    const std::string faults = in_child([&] {
        std::string f;
        FontPtr font = dejavu("DejaVuSans.ttf", 16);
        if (!font) return std::string("no DejaVu");
        for (const std::string &t : texts) {
            starting(t);
            if (n_gui_utf8_valid_prefix(t.data(), t.size()) != t.size()) f += "not valid: " + t + "; ";
            N_GUI_SAFE_TEXT st;
            const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, t.data(), t.size());
            if (al_cstr(u) != t.data() || st.used != 0) f += "copied: " + t + "; ";
            n_gui_safe_done(&st);
            if (_text_w(font.get(), t.c_str()) != static_cast<float>(al_get_text_width(font.get(), t.c_str())))
                f += "width: " + t + "; ";
        }
        return f;
    });
    EXPECT_EQ(faults, "");
}

// A text of nothing but invisible marks leaves an empty copy; one too long
// for the local room is on the heap all the same, and done releases it.
TEST(GuiUtf8Valid, AnInvisibleTextsCopyIsReleased) {
    for (const size_t marks : {size_t{3}, size_t{100}}) {
        SCOPED_TRACE(marks);
        std::string t;
        for (size_t i = 0; i < marks; i++) t += "\xE2\x80\x8B";  // zero width space
        N_GUI_SAFE_TEXT st;
        const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, t.data(), t.size());
        EXPECT_EQ(al_ustr_size(u), 0u);
        EXPECT_EQ(st.heap != nullptr, 3 * t.size() > sizeof st.local);
        n_gui_safe_done(&st);
        EXPECT_EQ(st.heap, nullptr) << "the copy was kept";
    }
}

/* ---- malformed text from a peer ---- */

// The built-in font hangs on the same bytes as DejaVu: the guard is the
// toolkit's, whatever the font.
TEST(GuiUtf8Malformed, EveryTextPathFinishesAndShowsReplacementCharacters) {
    const std::string faults = in_child([] {
        std::string f;
        FontPtr dv = dejavu("DejaVuSans.ttf", 16), builtin = builtin_font();
        if (!dv || !builtin) return std::string("no font");
        for (ALLEGRO_FONT *font : {dv.get(), builtin.get()})
            for (const Bad &b : BAD)
                for (const char *where : {"inside", "at the end", "long"}) {
                    // the built-in font only shows that the guard does not
                    // hang on the font; under the sanitizers' slowdown one
                    // position is enough for that
                    if (qvtest::kSanitized && font == builtin.get() && strcmp(where, "inside") != 0) continue;
                    const std::string name = std::string(font == dv.get() ? "DejaVu, " : "built-in, ") + b.name + ", " + where;
                    std::string text, shown;
                    if (!strcmp(where, "inside")) {
                        text = std::string("ab") + b.bytes + "cd", shown = std::string("ab") + b.shown + "cd";
                    } else if (!strcmp(where, "at the end")) {
                        text = std::string("ab") + b.bytes, shown = std::string("ab") + b.shown;
                    } else {  // past what the measure cache keeps, and past the copy's own buffer
                        for (int i = 0; i < 30; i++)
                            text += std::string("xy") + b.bytes, shown += std::string("xy") + b.shown;
                    }
                    const std::string got = same_as_shown(font, name, text, shown);
                    if (!got.empty()) f += name + ": " + got + "\n";
                }
        return f;
    });
    EXPECT_EQ(faults, "");
}

}  // namespace

/* ---- texts cut at every limit ---- */

namespace {

using GuiUtf8Limits = GuiForm;

// Well-formed UTF-8: every lead byte has all its continuation bytes.
bool whole_utf8(const char *s) {
    const size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t k = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (k == 0 || i + k > n) return false;
        for (size_t j = 1; j < k; j++)
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        i += k;
    }
    return true;
}

// Every setter that copies a text into a fixed buffer cuts it at the last
// whole character, whatever the character's length and wherever the limit
// falls within it (the text starts with 0..3 ASCII bytes so that the limit
// meets each byte of the character).
TEST_F(GuiUtf8Limits, EveryTextLimitCutsAtAWholeCharacter) {
    struct Setter {
        const char *name;
        std::function<const char *(const char *)> set;  // sets the text, returns what is kept
    };
    const int button = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 0, 0, 40, 20);
    const int check = n_gui_add_checkbox(c(), win, "c", 0, nullptr, nullptr, 0, 0, 40, 20);
    const int label = n_gui_add_label(c(), win, "l", N_GUI_ALIGN_LEFT, 0, 0, 40, 20);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 40, 20);
    const int combo = n_gui_add_combobox(c(), win, nullptr, nullptr, 0, 0, 40, 20);
    std::vector<int> areas;
    for (size_t max : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(127), size_t(4095)})
        areas.push_back(n_gui_add_textarea(c(), win, 1, max, nullptr, nullptr, 0, 0, 40, 20));
    std::vector<Setter> setters = {
        {"button label", [&](const char *t) { n_gui_button_set_label(c(), button, t); return n_gui_button_get_label(c(), button); }},
        {"check-box label", [&](const char *t) { n_gui_checkbox_set_label(c(), check, t); return n_gui_checkbox_get_label(c(), check); }},
        {"label", [&](const char *t) { n_gui_label_set_text(c(), label, t); return n_gui_label_get_text(c(), label); }},
        {"link", [&](const char *t) {
             n_gui_label_set_link(c(), label, t);
             return static_cast<const char *>(static_cast<N_GUI_LABEL_DATA *>(n_gui_get_widget(c(), label)->data)->link);
         }},
        {"list item", [&](const char *t) {
             n_gui_listbox_clear(c(), list);
             n_gui_listbox_add_item(c(), list, t);
             return n_gui_listbox_get_item_text(c(), list, 0);
         }},
        {"combo item", [&](const char *t) {
             n_gui_combobox_clear(c(), combo);
             n_gui_combobox_add_item(c(), combo, t);
             return n_gui_combobox_get_item_text(c(), combo, 0);
         }},
        {"caption", [&](const char *t) {
             n_gui_window_set_caption(c(), win, t);
             return static_cast<const char *>(n_gui_get_window(c(), win)->caption);
         }},
        {"persist key", [&](const char *t) {
             n_gui_widget_set_persist_key(c(), list, t);
             return n_gui_widget_get_persist_key(c(), list);
         }},
    };
    for (size_t i = 0; i < areas.size(); i++)
        setters.push_back({"text area", [&, i](const char *t) {
                               n_gui_textarea_set_text(c(), areas[i], t);
                               return n_gui_textarea_get_text(c(), areas[i]);
                           }});
    for (const char *ch : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
        for (int lead = 0; lead < 4; lead++) {
            std::string text(static_cast<size_t>(lead), 'a');
            while (text.size() < 2 * N_GUI_TEXT_MAX) text += ch;
            for (const Setter &s : setters) {
                SCOPED_TRACE(testing::Message() << s.name << ", " << strlen(ch) << "-byte characters after " << lead);
                const char *kept = s.set(text.c_str());
                ASSERT_NE(kept, nullptr);
                EXPECT_TRUE(whole_utf8(kept));
                EXPECT_EQ(strncmp(kept, text.c_str(), strlen(kept)), 0) << "a prefix of the text";
            }
        }
}

}  // namespace
