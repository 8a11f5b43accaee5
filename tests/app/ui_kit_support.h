// A kit context of the case's own (ui_kit.h), current while it lives: its
// theme, corner radius, list band and text batch start at the defaults and
// go with it, so no case leaves them to the next.
#pragma once

#include "ui_kit.h"
#include "ui_palette.h"

namespace qvapp {

struct KitScope {
    ui_kit *kit = ui_kit_new();
    explicit KitScope(int theme = UI_THEME_DEFAULT) {
        ui_kit_use(kit);
        ui_theme_set(static_cast<unsigned>(theme));
    }
    ~KitScope() { ui_kit_free(&kit); }
    KitScope(const KitScope &) = delete;
    KitScope &operator=(const KitScope &) = delete;
    void use() const { ui_kit_use(kit); }
};

}  // namespace qvapp
