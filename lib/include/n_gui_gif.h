// GIF decoding for the image add-on, which decodes no GIF of its own. The
// first frame of a GIF87a or GIF89a image is composited onto a transparent
// canvas of the file's logical screen and made a bitmap of the current
// new-bitmap flags and format; later frames are not read. Registered under
// ".gif" (a loader for names, one for open files, and an identifier) by
// n_gui_init_image_addon, the toolkit's one start of the image add-on.
// Loaders give a bitmap the caller destroys, or null with the reason logged
// at ERR; the rest 1 or 0 (true or false for Allegro's identifier).
#pragma once

#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include <allegro5/allegro.h>

// Starts the image add-on and registers the GIF loaders and identifier over
// whatever ".gif" held; again after al_shutdown_image_addon, too.
[[nodiscard]] int n_gui_init_image_addon();

// Screen and first frame are each held to n_atlas_size_allowed before any
// pixel is allocated; a frame reaching past its screen is clipped to it.
// Missing colour maps, cut data and bad LZW data are failures; a pixel index
// past its colour map is left transparent. FLAGS are Allegro's loader flags:
// every pixel is opaque or fully transparent, so premultiplying changes
// nothing, and no indexed bitmap is made.
ALLEGRO_BITMAP *n_gui_gif_load_f(ALLEGRO_FILE *f, int flags);
ALLEGRO_BITMAP *n_gui_gif_load(const char *filename, int flags);
bool n_gui_gif_signature(const unsigned char *p, size_t n);  // "GIF87a" or "GIF89a" starts the N bytes at P
bool n_gui_gif_identify(ALLEGRO_FILE *f);  // "GIF87a" or "GIF89a" at the file's position; reads 6 bytes
