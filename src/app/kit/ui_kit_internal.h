// The kit context's record, for the kit's own sources (palette, drawing).
#pragma once

#include "ui_kit.h"
#include "ui_palette.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>

#include <cstddef>
#include <string>
#include <vector>

struct ui_queued_text {
    ALLEGRO_FONT *font;
    ALLEGRO_COLOR colour;
    float x, y;
    int flags;
    size_t at, len;
};

struct ui_text_batch {
    int depth = 0;
    bool held = false;  // the hold is the batch's own
    std::vector<ui_queued_text> q;
    std::string bytes;
    std::vector<ALLEGRO_FONT *> fonts;
};

struct ui_kit_mark {
    char label[64];
    float x, y, w, h;
};

struct ui_kit {
    int theme = UI_THEME_DEFAULT;
    float radius_scale = 1.0f;
    float band_top = 0, band_bot = 0;  // the list begun last: the main loop scrolls it with the wheel
    ui_text_batch batch;
    std::vector<ALLEGRO_VERTEX> shapes;  // ui_fill_round_rects' triangles, kept from frame to frame
    ui_kit_mark marks[UI_KIT_MARKS];
    int mark_count = 0;
};
