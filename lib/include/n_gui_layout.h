// Layout files: n_gui_save_layout_json and n_gui_load_layout_json are
// declared with the theme files in n_gui_theme.h, which they share.
#pragma once

#include "n_gui_theme.h"
