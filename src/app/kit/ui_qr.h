// Invite links drawn as QR codes for another device to scan: the text is
// encoded by the QR Code generator library at medium error correction in
// versions 1 to 10 and drawn black on a white rounded square, with a quiet
// zone of four modules on every side, whatever the theme. Result 1 drawn,
// 0 nothing drawn. UI thread only (it draws to the current target).
#pragma once

constexpr int UI_QR_VERSION_MAX = 10;  // 57 modules a side: still scans from a phone held at a screen
constexpr int UI_QR_QUIET = 4;         // modules of white around the code

[[nodiscard]] int ui_qr_draw(const char *text, float x, float y, float size);  // 0: null, empty or too long, or a box that is no drawable square
