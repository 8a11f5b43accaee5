// A recorder of the emoji the drawing kit asks to draw: each call with its
// entry's name, place and size, painted as a square so that pixels show it.
#pragma once

#include "ui_draw.h"

#include <allegro5/allegro_primitives.h>

#include <string>
#include <vector>

struct EmojiLog {
    struct Call {
        std::string name;
        float x, y, size;
    };
    std::vector<Call> calls;
    ALLEGRO_COLOR paint = al_map_rgb(230, 160, 0);
    static void draw(ui_emoji *emoji, const quorvane_emoji_entry *entry, float x, float y, float size) {
        auto *log = reinterpret_cast<EmojiLog *>(emoji);
        log->calls.push_back({entry->name, x, y, size});
        al_draw_filled_rounded_rectangle(x + 1, y + 1, x + size - 1, y + size - 1, 3, 3, log->paint);
    }
    ui_emoji_renderer renderer() { return {reinterpret_cast<ui_emoji *>(this), &EmojiLog::draw}; }
};
