// Layout files: n_gui_save_layout_json and n_gui_load_layout_json are
// declared with the theme files in n_gui_theme.h, which they share.
#pragma once

#include "n_gui_theme.h"

// Widget states a loaded layout keeps waiting for their widgets; the rest of
// a file's widget objects are passed over. Far more persistent widgets than
// any arrangement of windows holds, and each record is about a kilobyte.
constexpr size_t N_GUI_PENDING_WIDGETS_MAX = 4096;
