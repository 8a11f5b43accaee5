// What a clicked link does: an in-app conversation link names a conversation
// to open, and a web link goes to the desktop's opener ("xdg-open") only when
// it is a strict http or https URL of printable ASCII; anything else (other
// schemes, option-like or control characters) never reaches a program. The
// spawn goes through a seam that tests and the fuzzer replace to record it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char QV_CONV_LINK_PREFIX[] = "quorvane-conv:";
constexpr size_t QV_CONV_LINK_HEX = 32;

enum : int { QV_LINK_NONE = 0, QV_LINK_CONV = 1, QV_LINK_WEB = 2 };

// QV_LINK_CONV with the id written (prefix, then exactly 32 lower-case hex
// digits), QV_LINK_WEB for a strict web URL, else QV_LINK_NONE.
int quorvane_link_kind(const char *url, uint8_t conv_id[16]);

// How a program is started detached: argv after the program's name, ending
// in null; 1 when it started. The default is n_spawn_detached.
using quorvane_spawn_fn = int (*)(const char *program, const char *const *args);
void quorvane_link_set_spawn(quorvane_spawn_fn fn);  // null restores the default

// Hands URL to "xdg-open" when it is a strict web URL: 1 started, 0 refused
// (nothing ran), -1 the start failed.
int quorvane_link_open_web(const char *url);
