// QR drawing over the installed encoder.
#include "ui_qr.h"

#include "n_gui.h"
#include "ui_draw.h"

#include <allegro5/allegro_primitives.h>
#include <qrcodegen.h>

#include <cstdint>

int ui_qr_draw(const char *text, float x, float y, float size) {
    if (!text || !*text || !(size > 0) || !ui_box_ok(x, y, size, size)) return 0;
    uint8_t temp[qrcodegen_BUFFER_LEN_FOR_VERSION(UI_QR_VERSION_MAX)];
    uint8_t code[qrcodegen_BUFFER_LEN_FOR_VERSION(UI_QR_VERSION_MAX)];
    if (!qrcodegen_encodeText(text, temp, code, qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN, UI_QR_VERSION_MAX,
                              qrcodegen_Mask_AUTO, true))
        return 0;
    const int n = qrcodegen_getSize(code);
    const float m = size / static_cast<float>(n + 2 * UI_QR_QUIET), origin_x = x + UI_QR_QUIET * m,
                origin_y = y + UI_QR_QUIET * m;
    al_draw_filled_rounded_rectangle(x, y, x + size, y + size, 2 * m, 2 * m, al_map_rgb(255, 255, 255));
    const ALLEGRO_COLOR black = al_map_rgb(0, 0, 0);
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++)
            if (qrcodegen_getModule(code, c, r))
                al_draw_filled_rectangle(origin_x + static_cast<float>(c) * m, origin_y + static_cast<float>(r) * m,
                                         origin_x + static_cast<float>(c + 1) * m,
                                         origin_y + static_cast<float>(r + 1) * m, black);
    return 1;
}
