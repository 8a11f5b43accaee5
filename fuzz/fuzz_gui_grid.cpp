// What a theme or layout file feeds the toolkit: colour members read from
// JSON, and saved widget states applied through persist keys.
//
// Input: two bytes give the length of a JSON document that follows; every
// member of it (and of its objects) is read as a colour, which must come out
// in range, equal the colour in force unless the member is an array of four
// or more, and survive being written and read again. The bytes after the
// document describe a grid's column count, up to four saved states (window,
// key, kind, column count, order, visible flags and widths taken from the
// bytes, cycled) and some rows: after each persist-key call the display
// order is still a permutation of the columns, every width a usable number
// of at least 16 and every visible flag 0 or 1, and a split pane's ratio
// within its limits; sorting the rows by a column keeps every cell.
#include "n_gui.h"
#include "n_gui_grid.h"
#include "n_gui_kinds.h"
#include "n_gui_rowcolor.h"

#include <allegro5/allegro_font.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The bytes after the JSON document, read over and over; none: zeros.
struct Bytes {
    const uint8_t *p;
    size_t n, at = 0;
    uint8_t u8() { return n ? p[at++ % n] : 0; }
    int s8() { return static_cast<int8_t>(u8()); }
    float f32() {
        uint8_t b[4] = {u8(), u8(), u8(), u8()};
        float f;
        memcpy(&f, b, sizeof f);
        return f;
    }
};

bool same(ALLEGRO_COLOR a, ALLEGRO_COLOR b) { return memcmp(&a, &b, sizeof a) == 0; }

bool in_range(ALLEGRO_COLOR c) {
    for (float v : {c.r, c.g, c.b, c.a})
        if (!(v >= 0 && v <= 1)) return false;
    return true;
}

void check_colours(const cJSON *object, int depth) {
    const ALLEGRO_COLOR fallback = al_map_rgba(11, 22, 33, 44);
    for (const cJSON *m = object ? object->child : nullptr; m; m = m->next) {
        if (!m->string) continue;
        const ALLEGRO_COLOR c = _json_get_color(object, m->string, fallback);
        if (!in_range(c)) __builtin_trap();
        // the first member of that name is the one read
        const cJSON *first = cJSON_GetObjectItemCaseSensitive(object, m->string);
        if (!(cJSON_IsArray(first) && cJSON_GetArraySize(first) >= 4) && !same(c, fallback)) __builtin_trap();
        cJSON *again = cJSON_CreateObject();
        _json_add_color(again, "c", c);
        if (again && !same(_json_get_color(again, "c", fallback), c)) __builtin_trap();
        cJSON_Delete(again);
        if (cJSON_IsObject(m) && depth < 4) check_colours(m, depth + 1);
    }
}

void check_grid(N_GUI_CTX *ctx, int g) {
    const int n = n_gui_datagrid_get_column_count(ctx, g);
    std::vector<int> seen(static_cast<size_t>(n), 0);
    for (int pos = 0; pos < n; pos++) {
        const int c = n_gui_datagrid_display_to_physical(ctx, g, pos);
        if (c < 0 || c >= n || seen[static_cast<size_t>(c)]++) __builtin_trap();
        const float w = n_gui_datagrid_get_column_width(ctx, g, c);
        if (!(w >= 16 && w <= 1048576.0f)) __builtin_trap();
        const int v = n_gui_datagrid_get_column_visible(ctx, g, c);
        if (v != 0 && v != 1) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *font = nullptr;
    if (!font) {
        unsetenv("DISPLAY");  // no screen is reached
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon()) return 0;
        font = al_create_builtin_font();
        if (!font) return 0;
    }
    if (size < 2) return 0;
    const size_t json_len = std::min<size_t>(static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8, size - 2);
    cJSON *doc = cJSON_ParseWithLength(reinterpret_cast<const char *>(data + 2), json_len);
    check_colours(doc, 0);
    cJSON_Delete(doc);

    Bytes b{data + 2 + json_len, size - 2 - json_len};
    N_GUI_CTX *ctx = n_gui_new_ctx(font);
    if (!ctx) return 0;
    const int form = n_gui_add_window(ctx, "form", 0, 0, 400, 300);
    const int closed = n_gui_add_window(ctx, "closed", 0, 0, 400, 300);
    n_gui_close_window(ctx, closed);
    const int grid = n_gui_add_datagrid(ctx, form, nullptr, nullptr, 0, 0, 300, 200);
    const int hidden = n_gui_add_datagrid(ctx, closed, nullptr, nullptr, 0, 0, 300, 200);
    const int split = n_gui_add_splitpane(ctx, form, 0, nullptr, nullptr, 0, 0, 300, 200, 0.5f);
    n_gui_splitpane_set_limits(ctx, split, 0.2f, 0.8f);
    const int cols = b.u8() % 71;
    for (int c = 0; c < cols; c++) {
        n_gui_datagrid_add_column(ctx, grid, "c", b.f32());
        n_gui_datagrid_add_column(ctx, hidden, "c", 50);
    }
    const int count = 1 + b.u8() % 4;
    static const char *const titles[] = {"form", "closed", "other"};
    static const char *const keys[] = {"grid", "split", ""};
    static const int kinds[] = {N_GUI_TYPE_DATAGRID, N_GUI_TYPE_SPLITPANE, N_GUI_TYPE_LABEL};
    std::vector<N_GUI_PENDING_WIDGET> pending(static_cast<size_t>(count));
    for (N_GUI_PENDING_WIDGET &p : pending) {
        snprintf(p.window_title, sizeof p.window_title, "%s", titles[b.u8() % 3]);
        snprintf(p.key, sizeof p.key, "%s", keys[b.u8() % 3]);
        p.kind = kinds[b.u8() % 3];
        p.ratio = b.f32();
        p.ncols = b.u8() % 3 == 0 ? b.s8() : cols;
        for (int c = 0; c < N_GUI_PENDING_COLS; c++) {
            p.order[c] = b.u8() % 4 == 0 ? b.s8() : b.u8() % (cols > 0 ? cols : 1);
            p.visible[c] = b.s8();
            p.width[c] = b.u8() % 2 ? b.f32() : static_cast<float>(b.u8());
        }
        p.consumed = b.u8() % 8 == 0;
    }
    ctx->pending_widgets = pending.data();
    ctx->pending_widgets_count = count;
    for (int i = 0; i <= count; i++) {
        const uint8_t pick = b.u8();
        n_gui_widget_set_persist_key(ctx, pick % 3 == 0 ? split : (pick % 3 == 1 ? grid : hidden), keys[pick / 3 % 3]);
        check_grid(ctx, grid);
        check_grid(ctx, hidden);
        const float r = n_gui_splitpane_get_ratio(ctx, split);
        if (!(r >= 0.2f && r <= 0.8f)) __builtin_trap();
    }
    ctx->pending_widgets = nullptr;  // the vector's
    ctx->pending_widgets_count = 0;

    // rows of short texts from the bytes, sorted by one column: every cell stays
    std::vector<std::string> before;
    const int rows = cols ? b.u8() % 40 : 0;
    for (int r = 0; r < rows; r++) {
        std::vector<std::string> cells(static_cast<size_t>(cols));
        std::vector<const char *> ptrs;
        for (std::string &s : cells) {
            const int len = b.u8() % 5;
            for (int k = 0; k < len; k++) s += static_cast<char>(b.u8() % 3 ? '0' + b.u8() % 10 : 1 + b.u8() % 255);
            ptrs.push_back(s.c_str());
        }
        if (n_gui_datagrid_add_row(ctx, grid, ptrs.data()) < 0) continue;
        std::string joined;
        for (const std::string &s : cells) joined += s + '\n';
        before.push_back(joined);
    }
    n_gui_datagrid_sort(ctx, grid, cols ? b.u8() % cols : -1, b.s8());
    std::vector<std::string> after;
    for (int r = 0; r < n_gui_datagrid_get_row_count(ctx, grid); r++) {
        std::string joined;
        for (int c = 0; c < cols; c++) joined += std::string(n_gui_datagrid_get_cell(ctx, grid, r, c)) + '\n';
        after.push_back(joined);
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after) __builtin_trap();
    n_gui_destroy_ctx(&ctx);
    return 0;
}
