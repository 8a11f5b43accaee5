// One application record without a worker, drawing into a memory bitmap of
// the program's default size, as a GoogleTest fixture.
#pragma once

#include "app_support.h"
#include "gui_bench.h"

#include <gtest/gtest.h>

#include <memory>

namespace qvapp {

// SetUp makes the record with the builtin font; a fixture that wants
// another calls start(FONT) in its own SetUp (the record then owns FONT).
struct AppAlone : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    void SetUp() override { start(nullptr); }
    void start(ALLEGRO_FONT *font) {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        make_headless(app.get(), dir.file("data"), 0, font);
    }
    void TearDown() override { app_shutdown(app.get()); }
};

}  // namespace qvapp
