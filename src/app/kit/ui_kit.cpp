#include "ui_kit_internal.h"

#include <new>

namespace {
thread_local ui_kit *current = nullptr;
}

ui_kit *ui_kit_new() { return new (std::nothrow) ui_kit; }

void ui_kit_free(ui_kit **kit) {
    if (!kit || !*kit) return;
    if (current == *kit) current = nullptr;
    delete *kit;
    *kit = nullptr;
}

void ui_kit_use(ui_kit *kit) { current = kit; }

ui_kit *ui_kit_current() { return current; }
