// GIF decoding over giflib's record-by-record interface: only the records up
// to the first image are read, so an animation's later frames cost nothing,
// and every size is checked before anything of that size is allocated (the
// whole-file interface would allocate each frame's raster as declared).
#include "n_gui_gif.h"
#include "n_gui_atlas.h"
#include "n_log.h"

#include <allegro5/allegro_image.h>

#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

/* ---- reading from an Allegro file ---- */

static int read_file(GifFileType *gif, GifByteType *buf, int len) {
    if (len <= 0) return 0;
    return static_cast<int>(al_fread(static_cast<ALLEGRO_FILE *>(gif->UserData), buf, static_cast<size_t>(len)));
}

bool n_gui_gif_signature(const unsigned char *p, size_t n) {
    return p && n >= 6 && (memcmp(p, "GIF87a", 6) == 0 || memcmp(p, "GIF89a", 6) == 0);
}

bool n_gui_gif_identify(ALLEGRO_FILE *f) {
    unsigned char sig[6];
    return f && al_fread(f, sig, sizeof sig) == sizeof sig && n_gui_gif_signature(sig, sizeof sig);
}

/* ---- the first frame ---- */

struct Frame {
    int left, top, w, h;
    bool interlaced;
    const ColorMapObject *map;  // the frame's own, else the file's
    int transparent;            // the index left transparent, or -1
};

// The transparent index of a graphic control extension, or -1; KEEP when the
// extension is not one.
static int control_transparency(int code, const GifByteType *block, int keep) {
    if (code != GRAPHICS_EXT_FUNC_CODE || !block) return keep;
    GraphicsControlBlock gcb{};
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) != GIF_OK) return keep;
    return gcb.TransparentColor;  // NO_TRANSPARENT_COLOR is -1
}

// Reads records up to the first image descriptor and describes that frame.
// Only the control extension just before the image counts; the others are
// skipped block by block.
static const char *first_frame(GifFileType *gif, Frame *fr) {
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK)
            return gif->Error == D_GIF_ERR_WRONG_RECORD ? "an unknown record comes before the first image"
                                                        : "the data ends before the first image";
        if (type == TERMINATE_RECORD_TYPE) return "the file holds no image";
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) return "an extension is cut short";
            transparent = control_transparency(code, block, transparent);
            while (block)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK) return "an extension is cut short";
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) return "an unknown record comes before the first image";  // giflib refuses it first
        if (DGifGetImageDesc(gif) != GIF_OK) return "the first image's descriptor or its LZW code size is broken";
        const GifImageDesc &d = gif->Image;
        fr->left = d.Left;
        fr->top = d.Top;
        fr->w = d.Width;
        fr->h = d.Height;
        fr->interlaced = d.Interlace;
        fr->map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        fr->transparent = transparent;
        if (!fr->map || !fr->map->Colors || fr->map->ColorCount <= 0) return "the first image has no colour map";
        return nullptr;
    }
}

// The canvas row frame row R lands on: interlaced frames store rows 0, 8,
// 16.. then 4, 12.. then 2, 6.. then the odd ones.
static int frame_row(int r, int h, bool interlaced) {
    if (!interlaced) return r;
    static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++) {
        const int rows = h > start[pass] ? (h - start[pass] + step[pass] - 1) / step[pass] : 0;
        if (r < rows) return start[pass] + r * step[pass];
        r -= rows;
    }
    return -1;
}

// Writes the frame's rows into the locked canvas of SW x SH, clipped to it.
// LINE holds one frame row.
static const char *draw_frame(GifFileType *gif, const Frame &fr, const ALLEGRO_LOCKED_REGION *lr, int sw, int sh,
                              GifPixelType *line) {
    const GifColorType *colors = fr.map->Colors;
    const int ncolors = fr.map->ColorCount;
    // the frame's columns that fall on the canvas: a frame may lie partly or wholly outside its screen
    const int cols = fr.left < sw ? std::min(fr.w, sw - fr.left) : 0;
    for (int r = 0; r < fr.h; r++) {
        if (DGifGetLine(gif, line, fr.w) != GIF_OK) return "the image data is cut short or broken";
        const int y = fr.top + frame_row(r, fr.h, fr.interlaced);
        if (y >= sh) continue;
        auto *px = static_cast<uint8_t *>(lr->data) + static_cast<ptrdiff_t>(y) * lr->pitch;
        for (int x = 0; x < cols; x++) {
            const int i = line[x];
            if (i == fr.transparent || i >= ncolors) continue;
            uint8_t *p = px + static_cast<ptrdiff_t>(fr.left + x) * 4;
            p[0] = colors[i].Red;
            p[1] = colors[i].Green;
            p[2] = colors[i].Blue;
            p[3] = 255;
        }
    }
    return nullptr;
}

/* ---- loading ---- */

ALLEGRO_BITMAP *n_gui_gif_load_f(ALLEGRO_FILE *f, int flags) {
    (void)flags;
    N_ASSERT(f, return nullptr);
    int err = 0;
    GifFileType *gif = DGifOpen(f, read_file, &err);
    if (!gif) {
        n_log(LOG_ERR, "could not decode a GIF: %s", GifErrorString(err) ? GifErrorString(err) : "no header");
        return nullptr;
    }
    ALLEGRO_BITMAP *bmp = nullptr;
    ALLEGRO_LOCKED_REGION *lr = nullptr;
    GifPixelType *line = nullptr;
    const char *why = nullptr;
    Frame fr{};
    const int sw = gif->SWidth, sh = gif->SHeight;
    // the sizes are refused before anything of them is allocated
    if (!n_atlas_size_allowed(sw, sh)) {
        n_log(LOG_ERR, "could not decode a GIF: its screen of %dx%d is not within 1..%d", sw, sh, n_atlas_max_bitmap_size());
        goto done;
    }
    if ((why = first_frame(gif, &fr)) != nullptr) goto fail;
    if (!n_atlas_size_allowed(fr.w, fr.h)) {
        n_log(LOG_ERR, "could not decode a GIF: its first image of %dx%d is not within 1..%d", fr.w, fr.h,
              n_atlas_max_bitmap_size());
        goto done;
    }
    line = static_cast<GifPixelType *>(al_malloc(static_cast<size_t>(fr.w)));
    bmp = line ? al_create_bitmap(sw, sh) : nullptr;
    lr = bmp ? al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY) : nullptr;
    if (!lr) {
        why = "no memory for its pixels";
        goto fail;
    }
    for (int y = 0; y < sh; y++)
        memset(static_cast<uint8_t *>(lr->data) + static_cast<ptrdiff_t>(y) * lr->pitch, 0, static_cast<size_t>(sw) * 4);
    why = draw_frame(gif, fr, lr, sw, sh, line);
    al_unlock_bitmap(bmp);
    if (!why) goto done;
fail:
    n_log(LOG_ERR, "could not decode a GIF of %dx%d: %s", sw, sh, why);
    if (bmp) al_destroy_bitmap(bmp);
    bmp = nullptr;
done:
    al_free(line);
    DGifCloseFile(gif, &err);
    return bmp;
}

ALLEGRO_BITMAP *n_gui_gif_load(const char *filename, int flags) {
    N_ASSERT(filename, return nullptr);
    ALLEGRO_FILE *f = al_fopen(filename, "rb");
    if (!f) {
        n_log(LOG_ERR, "could not open the GIF '%s'", filename);
        return nullptr;
    }
    ALLEGRO_BITMAP *bmp = n_gui_gif_load_f(f, flags);
    al_fclose(f);
    return bmp;
}

int n_gui_init_image_addon() {
    if (!al_init_image_addon()) {
        n_log(LOG_ERR, "could not start the image add-on");
        return 0;
    }
    if (!al_register_bitmap_loader(".gif", n_gui_gif_load) || !al_register_bitmap_loader_f(".gif", n_gui_gif_load_f) ||
        !al_register_bitmap_identifier(".gif", n_gui_gif_identify)) {
        n_log(LOG_ERR, "could not register the GIF loader");
        return 0;
    }
    return 1;
}
