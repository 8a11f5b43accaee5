// Screen 9, the channel directory: the server's listed channels (with an
// instance selected in the bar, only that instance's), each with its member
// count and our standing (joined, requested, neither), and "Open", "Join" or
// "Requested". The directory is copied once per answer and the joined set
// once per store stamp, over every conversation the store holds; a frame
// asks the worker only for what its visible rows show. UI thread only.
#pragma once

#include "client_caps.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr size_t QV_CHANNELS_REQUESTED_MAX = 64;  // joins asked for from this screen, kept until joined
constexpr size_t QV_CHANNELS_ROWS_MAX = 128;      // the directory the worker keeps
constexpr size_t QV_CHANNELS_JOINED_MAX = 4096;   // conversations the store holds

struct channels_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, refresh, newch;
};

struct channels_screen : channels_ids {
    float hb;                             // the header's bottom, where the divider lies
    uint8_t requested[QV_CHANNELS_REQUESTED_MAX][16];
    uint32_t requested_count;
    int32_t dir_copied;                   // the directory's answer is in `dir`
    uint32_t dir_count;
    quorvane_channel_dir_rec dir[QV_CHANNELS_ROWS_MAX];
    uint8_t joined[QV_CHANNELS_JOINED_MAX][16];
    uint32_t joined_count;
    uint64_t joined_stamp;                // the store stamp the joined set was read at
    int32_t rows_valid;
    uint32_t row_count;
    int32_t rows_inst;                    // the selection the rows were built for (-1 Home)
    uint32_t rows_inst_epoch;
    quorvane_channel_entry rows[QV_CHANNELS_ROWS_MAX];
    // what the last frame asked of the worker: calls, and display names among them
    uint32_t frame_calls, frame_names;
};

void ui_channels_enter(quorvane_app *app, int from);   // the status clears and the directory is asked for
void ui_channels_draw(quorvane_app *app);
void ui_channels_gui_layout(quorvane_app *app);
void ui_channels_escape(quorvane_app *app);            // "Back": to the conversation list
void ui_channels_release(quorvane_app *app);           // at sign-out: the copies and the requested list go
// Whether "New channel" is offered: in the selected instance by its
// capability 0, without one to a server admin (capability 10).
bool ui_channels_may_create(const quorvane_app *app);
