// Theme files: the default theme's 13 keys and the style's 65, in the order
// the file keeps, and the reading and atomic writing both kinds of file share.
#include "n_gui_theme.h"
#include "n_files.h"
#include "n_gui_internal.h"
#include "n_gui_rowcolor.h"
#include "n_log.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- files ---- */

cJSON *_n_gui_json_read_file(const char *filepath, size_t cap, int *missing) {
    if (missing) *missing = 0;
    if (!filepath) return nullptr;
    // The flag is cleared first, so a caller sees 1 only when the open failed with ENOENT; every
    // other failure (a non-regular file, a bad size, a short read, a parse error) returns null
    // with the flag left at 0.
    const int fd = open(filepath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (missing) *missing = errno == ENOENT;
        return nullptr;
    }
    struct stat st;
    // the size decides before a byte is read: a huge or endless file (a
    // device, a pipe) never reaches the parser
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > cap) {
        close(fd);
        return nullptr;
    }
    // The cast is exact here: the check above has just proved the size positive and no larger than
    // CAP. For example, with a CAP of 4096, a 5000-byte file or an empty one never gets this far.
    const size_t size = static_cast<size_t>(st.st_size);
    char *buf = n_calloc(buf, size + 1, char);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    // The loop is needed because read may return fewer bytes than asked for, and EINTR retries. An
    // error, or an end of file before SIZE (the file shrank after fstat), leaves GOT short, and
    // then nothing is parsed and null is returned.
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    cJSON *root = got == size ? cJSON_ParseWithLength(buf, size) : nullptr;
    free(buf);
    return root;
}

// Returns 0 once the text is written, and -1 on a null argument, a failed print or allocation, or
// a failed atomic write.
int _n_gui_json_write_file(const cJSON *root, const char *filepath) {
    if (!root || !filepath) return -1;
    char *text = cJSON_Print(root);
    if (!text) return -1;
    const size_t len = strlen(text);
    // the text and its newline in one buffer, written through one temporary
    char *out = n_calloc(out, len + 2, char);
    int rc = -1;
    if (out) {
        memcpy(out, text, len);
        out[len] = '\n';
        // The mode gives the owner read and write only. If cJSON_Print gives 120 characters, 121
        // bytes go out; the 122nd byte stays the zero from calloc and is never written.
        rc = n_file_write_atomic(filepath, out, len + 1, 0600) ? 0 : -1;
        free(out);
    }
    cJSON_free(text);
    return rc;
}

// On false, *OUT is left untouched, so callers keep whatever value they had. NaN, infinities and
// values that would overflow a float are refused: 1e39 fails, while 3e38 passes.
bool _n_gui_json_float(const cJSON *object, const char *name, float *out) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || std::fabs(v->valuedouble) > FLT_MAX) return false;
    *out = static_cast<float>(v->valuedouble);
    return true;
}

// The value is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. A value such as 3e9 lies
// past INT_MAX and is refused, and *OUT only changes on success.
bool _n_gui_json_int(const cJSON *object, const char *name, int *out) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(v)) return false;
    const double t = std::trunc(v->valuedouble);  // NaN fails both tests below
    if (!(t >= static_cast<double>(INT_MIN) && t <= static_cast<double>(INT_MAX))) return false;
    *out = static_cast<int>(t);
    return true;
}

/* ---- keys ---- */

namespace {
enum Kind { F, D, I, C };
struct Key {
    const char *name;
    size_t offset;
    Kind kind;
};

// #name turns the member's name into the JSON key, so each key always equals its field's name. If
// a member is renamed, older files still hold the old key; load passes over it, and that field
// keeps its current value.
#define TK(name, kind) {#name, offsetof(N_GUI_THEME, name), kind}
const Key theme_keys[] = {
    TK(bg_normal, C),     TK(bg_hover, C),        TK(bg_active, C),        TK(border_normal, C),
    TK(border_hover, C),  TK(border_active, C),   TK(text_normal, C),      TK(text_hover, C),
    TK(text_active, C),   TK(selection_color, C), TK(border_thickness, F), TK(corner_rx, F),
    TK(corner_ry, F),
};
#undef TK

#define SK(name, kind) {#name, offsetof(N_GUI_STYLE, name), kind}
const Key style_keys[] = {
    SK(titlebar_h, F), SK(min_win_w, F), SK(min_win_h, F), SK(title_padding, F), SK(title_max_w_reserve, F),
    SK(tb_btn_size, F), SK(tb_btn_spacing, F), SK(tb_btn_right_margin, F), SK(tb_btn_glyph_thickness, F),
    SK(scrollbar_size, F), SK(scrollbar_thumb_min, F), SK(scrollbar_thumb_padding, F), SK(scrollbar_thumb_corner_r, F),
    SK(scrollbar_track_color, C), SK(scrollbar_thumb_color, C),
    SK(global_scrollbar_size, F), SK(global_scrollbar_thumb_min, F), SK(global_scrollbar_thumb_padding, F),
    SK(global_scrollbar_thumb_corner_r, F), SK(global_scrollbar_border_thickness, F),
    SK(global_scrollbar_track_color, C), SK(global_scrollbar_thumb_color, C), SK(global_scrollbar_thumb_border_color, C),
    SK(grip_size, F), SK(grip_line_thickness, F), SK(grip_color, C),
    SK(slider_track_size, F), SK(slider_track_corner_r, F), SK(slider_track_border_thickness, F),
    SK(slider_handle_min_r, F), SK(slider_handle_edge_offset, F), SK(slider_handle_border_thickness, F),
    SK(slider_value_label_offset, F),
    SK(textarea_padding, F), SK(textarea_cursor_width, F), SK(textarea_cursor_blink_period, D),
    SK(checkbox_max_size, F), SK(checkbox_mark_margin, F), SK(checkbox_mark_thickness, F), SK(checkbox_label_gap, F),
    SK(checkbox_label_offset, F),
    SK(radio_circle_min_r, F), SK(radio_circle_border_thickness, F), SK(radio_inner_offset, F), SK(radio_label_gap, F),
    SK(listbox_default_item_height, F), SK(radiolist_default_item_height, F),
    SK(combobox_max_visible, I), SK(dropmenu_max_visible, I), SK(shape_mode, I),
    SK(item_text_padding, F), SK(item_selection_inset, F), SK(item_height_pad, F),
    SK(dropdown_arrow_reserve, F), SK(dropdown_arrow_thickness, F), SK(dropdown_arrow_half_h, F),
    SK(dropdown_arrow_half_w, F), SK(dropdown_border_thickness, F),
    SK(label_padding, F), SK(link_underline_thickness, F),
    SK(link_color_normal, C), SK(link_color_hover, C),
    SK(scroll_step, F), SK(global_scroll_step, F), SK(combobox_max_dropdown_width, F),
};
#undef SK
// These asserts pin the table lengths, so adding or removing a key fails to compile until the
// count here is changed too.
static_assert(sizeof theme_keys / sizeof theme_keys[0] == 13);
static_assert(sizeof style_keys / sizeof style_keys[0] == 65);

// Keys are written in table order. The function returns false at the first key that could not be
// added, leaving the object partly filled for the caller to discard.
template <size_t N> bool write_keys(cJSON *object, const void *record, const Key (&keys)[N]) {
    const char *base = static_cast<const char *>(record);
    for (const Key &k : keys) {
        const char *field = base + k.offset;
        switch (k.kind) {
        case C: {
            // _json_add_color gives nothing to test, so success is judged by the object's member
            // count growing by exactly one.
            const int before = cJSON_GetArraySize(object);
            _json_add_color(object, k.name, *reinterpret_cast<const ALLEGRO_COLOR *>(field));
            if (cJSON_GetArraySize(object) != before + 1) return false;
            break;
        }
        case F:
            if (!cJSON_AddNumberToObject(object, k.name, *reinterpret_cast<const float *>(field))) return false;
            break;
        case D:
            if (!cJSON_AddNumberToObject(object, k.name, *reinterpret_cast<const double *>(field))) return false;
            break;
        case I:
            if (!cJSON_AddNumberToObject(object, k.name, *reinterpret_cast<const int *>(field))) return false;
            break;
        }
    }
    return true;
}

// This checks only the end of the name: "corner_rx" and "scrollbar_thumb_corner_r" match, while
// "titlebar_h" and "radio_inner_offset" do not.
bool is_radius(const char *name) {
    const size_t n = strlen(name);
    auto ends = [&](const char *tail) { return n >= strlen(tail) && strcmp(name + n - strlen(tail), tail) == 0; };
    return ends("_rx") || ends("_ry") || ends("_r");
}

// A field changes only when its key is present and passes the checks; an absent or refused key
// keeps the record's current value, so a partial file changes only what it names.
template <size_t N> void read_keys(const cJSON *object, void *record, const Key (&keys)[N]) {
    char *base = static_cast<char *>(record);
    for (const Key &k : keys) {
        char *field = base + k.offset;
        switch (k.kind) {
        case C: {
            auto *c = reinterpret_cast<ALLEGRO_COLOR *>(field);
            *c = _json_get_color(object, k.name, *c);
            break;
        }
        case F: {
            // A hand-edited file reaches the drawing code through these: a
            // size past the drawing range overflows its pixel conversion, and
            // a negative radius stops the program in the primitives library.
            float v = 0;
            // For example, -2 for "corner_rx" is refused as a negative radius, while -2 for
            // "slider_handle_edge_offset" is taken, provided it lies within NGUI_COORD_MAX.
            if (_n_gui_json_float(object, k.name, &v) && std::fabs(v) <= NGUI_COORD_MAX && !(v < 0 && is_radius(k.name)))
                *reinterpret_cast<float *>(field) = v;
            break;
        }
        case D: {  // kept as a double: read as one, so a saved value comes back exactly
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(object, k.name);
            if (cJSON_IsNumber(v) && std::isfinite(v->valuedouble)) *reinterpret_cast<double *>(field) = v->valuedouble;
            break;
        }
        case I:
            (void)_n_gui_json_int(object, k.name, reinterpret_cast<int *>(field));
            break;
        }
    }
}
}  // namespace

// The file is built as an object holding "theme" (13 keys from ctx->default_theme) and "style" (65
// keys from ctx->style); the result is 0 or -1.
int n_gui_save_theme_json(N_GUI_CTX *ctx, const char *filepath) {
    N_ASSERT(ctx, return -1);
    N_ASSERT(filepath, return -1);
    cJSON *root = cJSON_CreateObject();
    if (!root) return -1;
    cJSON *theme = cJSON_CreateObject(), *style = cJSON_CreateObject();
    // The && chain stops at the first failure. Once an object is added to ROOT, ROOT owns it.
    const bool ok = theme && style && cJSON_AddItemToObject(root, "theme", theme) &&
                    cJSON_AddItemToObject(root, "style", style) && write_keys(theme, &ctx->default_theme, theme_keys) &&
                    write_keys(style, &ctx->style, style_keys);
    // Checking ROOT for each key tells whether that object was ever attached. So each object is
    // freed exactly once, either here or through cJSON_Delete(root), even when the chain stopped
    // early.
    if (!cJSON_GetObjectItemCaseSensitive(root, "theme")) cJSON_Delete(theme);
    if (!cJSON_GetObjectItemCaseSensitive(root, "style")) cJSON_Delete(style);
    const int rc = ok ? _n_gui_json_write_file(root, filepath) : -1;
    cJSON_Delete(root);
    return rc;
}

// The result is -1 when the file is missing, too large or not JSON. Otherwise it is 0, even when
// neither section is present.
int n_gui_load_theme_json(N_GUI_CTX *ctx, const char *filepath) {
    N_ASSERT(ctx, return -1);
    N_ASSERT(filepath, return -1);
    cJSON *root = _n_gui_json_read_file(filepath, N_GUI_THEME_FILE_MAX, nullptr);
    if (!root) return -1;
    const cJSON *theme = cJSON_GetObjectItemCaseSensitive(root, "theme");
    if (cJSON_IsObject(theme)) {
        read_keys(theme, &ctx->default_theme, theme_keys);
        // Windows and widgets hold their own copies of the theme, so without this loop only ones
        // created later would see the new default. It also overwrites any theme that was set on
        // one of them before the load.
        for (LIST_NODE *n = ctx->windows ? ctx->windows->start : nullptr; n; n = n->next) {
            auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
            if (!win) continue;
            win->theme = ctx->default_theme;
            for (LIST_NODE *m = win->widgets ? win->widgets->start : nullptr; m; m = m->next)
                if (auto *w = static_cast<N_GUI_WIDGET *>(m->ptr)) w->theme = ctx->default_theme;
        }
    }
    const cJSON *style = cJSON_GetObjectItemCaseSensitive(root, "style");
    // The style has a single record in the context, so reading into it is enough; no window or
    // widget needs updating.
    if (cJSON_IsObject(style)) read_keys(style, &ctx->style, style_keys);
    cJSON_Delete(root);
    return 0;
}
