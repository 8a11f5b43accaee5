// The emoji picker: the panel above the composer from which an emoji is
// inserted into the text, a reaction is given to a message or a sticker is
// sent. Its state is a plain record the application embeds; what the picker
// touches outside that record (the composer, two focus flags of the chat
// view, the packs and renderers, the worker's reaction and sticker requests)
// is named in a host record the application fills, so the panel runs the same
// in a test. Immediate mode: one draw call per frame lays out, handles the
// pointer and draws. UI thread only.
#pragma once

#include "client_emojicache.h"
#include "ui_composer.h"
#include "ui_draw.h"
#include "ui_emoji.h"
#include "ui_textfield.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t UI_PICKER_RECENTS_MAX = 12;
constexpr size_t  UI_PICKER_CODE_SIZE = QV_EMOJI_NAME_MAX + 1;  // a shortcode with its terminator
constexpr int32_t UI_PICKER_CELLS_KEPT = 48;                    // cell positions kept for the scripted pick test
constexpr int32_t UI_PICKER_CATEGORIES = 7;                     // 0 "All", then the six of the emoji cache
constexpr float   UI_PICKER_WHEEL_STEP = 34;                    // pixels per wheel notch

// The message a reaction goes to, as the chat view stores it.
struct ui_emoji_react_target {
    uint8_t  conv_id[16];
    uint8_t  author[16];
    uint8_t  origin[32];  // the sending device's key
    int32_t  has_origin;
    uint64_t value;       // the message's counter
};

struct ui_emoji_picker_cell {
    float x, y, size;
    char  code[UI_PICKER_CODE_SIZE];
};

struct ui_emoji_picker {
    int32_t open;
    int32_t sticker_tab;
    int32_t reacting;                  // opened to react to `target`
    ui_emoji_react_target target;
    ui_textfield search;
    int32_t search_focus;
    int32_t category;                  // 0 "All", 1-6
    float   scroll, scroll_max;
    int32_t dragging;                  // the scroll bar's thumb follows the pointer
    int32_t recent_count;              // live recents, most recent first
    int32_t recents_dirty;             // picked since they were last loaded or saved
    char    recents[UI_PICKER_RECENTS_MAX][UI_PICKER_CODE_SIZE];
    int32_t frozen_count;              // what the open picker shows
    char    frozen[UI_PICKER_RECENTS_MAX][UI_PICKER_CODE_SIZE];
    int32_t cell_count;                // cells drawn by the last frame, at most UI_PICKER_CELLS_KEPT kept
    ui_emoji_picker_cell cells[UI_PICKER_CELLS_KEPT];
};

// What the application lends the picker for one call. Absent pointers are
// allowed: a missing cache has no pack, a missing flag is not touched.
struct ui_emoji_picker_host {
    float          scale;
    ALLEGRO_FONT  *font;
    ui_mouse      *mouse;
    double         time;                // for the search field's caret
    ui_composer   *composer;
    int32_t       *composer_focused;
    int32_t       *chat_focus;          // the chat view's second focus flag, set on close...
    int32_t       *chat_focus_keep;     // ...unless this companion is set; opening clears it
    quorvane_emoji_cache *emoji_cache;  // primary, with its layers
    quorvane_emoji_cache *second_cache; // the second emoji set
    quorvane_emoji_cache *sticker_cache;
    ui_emoji      *emoji_renderer;
    ui_emoji      *sticker_renderer;
    int32_t        pack_order;          // 1: the second set's pack is listed first
    int32_t        conv_open;           // a sticker is sent only into an open conversation
    void          *user;
    int (*react)(void *user, const ui_emoji_react_target *target, const char *code);  // 0 queued
    int (*send_sticker)(void *user, const char *code);                                // 0 queued
    void (*composer_full)(void *user);  // a pick the composer had no room for (null: none told)
};

// The grid of one frame: where its cells and its scroll bar stand.
struct ui_emoji_picker_grid {
    float   cell, gap;                 // cell edge and the space after it
    float   left, top, width, height;  // the clipped rectangle cells are drawn in
    int32_t columns, rows;
    float   content, max_scroll;
    float   track_x, track_w, thumb_y, thumb_h;
};

/* ---- state ---- */
void  ui_emoji_picker_init(ui_emoji_picker *p);                      // closed, empty, no recents
int   ui_emoji_picker_is_open(const ui_emoji_picker *p);
void  ui_emoji_picker_toggle(ui_emoji_picker *p, const ui_emoji_picker_host *host);
void  ui_emoji_picker_close(ui_emoji_picker *p, const ui_emoji_picker_host *host);
void  ui_emoji_picker_freeze_recents(ui_emoji_picker *p);
void  ui_emoji_recent_push(ui_emoji_picker *p, const char *code);    // to the front; 12 kept

/* ---- the recents kept across runs ----
 * - A small text file in the account's folder: a first line naming the format,
 *   then one shortcode a line, most recent first, at most 12.
 * - Loading replaces the live recents; a file that is missing, too large or
 *   of another format gives none, and a line that is no shortcode is skipped.
 * - Saving replaces the file atomically (0600) and clears the dirty flag. */
constexpr size_t UI_PICKER_RECENTS_FILE_MAX = 1024;  // bytes: 12 codes and the first line fit well within
int   ui_emoji_recents_load(ui_emoji_picker *p, const char *path);                 // recents read
[[nodiscard]] int ui_emoji_recents_save(ui_emoji_picker *p, const char *path);     // 0 written, -1 not
float ui_emoji_picker_height(const ui_emoji_picker *p, float scale); // 320 x scale, 362 on the sticker tab
void  ui_emoji_picker_set_scroll(ui_emoji_picker *p, float offset);  // kept within [0, the last maximum]

/* ---- layout and drawing ---- */
void  ui_emoji_picker_grid_of(float x, float y, float w, float h, float scale, int sticker_tab, size_t count,
                              float scroll, ui_emoji_picker_grid *out);
void  ui_emoji_picker_draw(ui_emoji_picker *p, const ui_emoji_picker_host *host, float x, float y, float w, float h);
