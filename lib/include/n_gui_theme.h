// Theme and layout files: the context's default theme and style, and the
// arrangement of its windows and persistent widgets, as JSON text files.
// Saving replaces the file atomically ("<path>.tmp", synced, mode 0600,
// renamed over it), so a crash or a full disk leaves the old file whole.
// Loading refuses a file over its size limit before reading it, and applies
// only the keys it finds with usable values. Results: 0 success, -1 failure.
#pragma once

#include "n_gui.h"

#include <cJSON.h>

constexpr size_t N_GUI_THEME_FILE_MAX = 1048576;   // 1 MiB
constexpr size_t N_GUI_LAYOUT_FILE_MAX = 4194304;  // 4 MiB

int n_gui_save_theme_json(N_GUI_CTX *ctx, const char *filepath);
int n_gui_load_theme_json(N_GUI_CTX *ctx, const char *filepath);
int n_gui_save_layout_json(N_GUI_CTX *ctx, const char *filepath);
int n_gui_load_layout_json(N_GUI_CTX *ctx, const char *filepath);

// Shared by both kinds of file.
// The whole file parsed, or none: missing (*missing set), not a regular
// file, empty, over CAP (refused from its size, before any read), or not JSON.
cJSON *_n_gui_json_read_file(const char *filepath, size_t cap, int *missing);
// Prints ROOT pretty with one newline after it and replaces the file; 0 or -1.
int    _n_gui_json_write_file(const cJSON *root, const char *filepath);
// A JSON number that a float holds (finite); an integer that an int holds
// after truncation toward zero. False leaves *out as it was.
bool   _n_gui_json_float(const cJSON *object, const char *name, float *out);
bool   _n_gui_json_int(const cJSON *object, const char *name, int *out);
