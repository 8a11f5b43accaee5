// The instance view's arithmetic over the worker's instance records: the
// channel plan of one instance (uncategorised channels first, then each
// category that has channels, under its header), the conversations no
// instance lists, and the unread badges per instance. Pure
// functions on the caller's arrays.
#pragma once

#include "client_instbar.h"

#include <cstddef>
#include <cstdint>

struct quorvane_instdir_entry;

constexpr size_t  ROSTER_PLAN_MAX = 144;        // rows of one instance's plan: 128 channels and 16 headers
constexpr size_t  ROSTER_UNREAD_MAX = 96;       // unread entries the badges count (the application keeps as many)
constexpr uint8_t ROSTER_NO_CATEGORY = 255;

struct roster_plan_row {
    uint8_t  header;    // 1: a category header, 0: a channel
    uint8_t  category;  // index into the record's category names, 255 none
    uint16_t channel;   // index of the channel in the record (0 for a header)
};

size_t  roster_plan(const quorvane_instdir_entry *inst, roster_plan_row *rows, size_t cap);       // rows written
uint8_t roster_category_slot(const quorvane_instdir_entry *inst, uint8_t index);  // the place of category INDEX among the names, or 255
int64_t roster_inst_of_conv(const quorvane_instdir_entry *insts, size_t n, const uint8_t conv[16]);  // the first instance listing CONV, or -1
// Leaves out of IDS (kept in order, in place) every conversation an instance
// lists: the home view's rows while the bar shows. Returns how many stay.
size_t  roster_drop_inst_convs(const quorvane_instdir_entry *insts, size_t n, uint8_t (*ids)[16], size_t count);
// totals, mention and dot are arrays of n + 1: [0] Home, [i + 1] instance i;
// a muted instance counts nowhere; an entry's `second` is a group's dot.
void    roster_inst_badges(const quorvane_instdir_entry *insts, size_t n, const quorvane_unread *unread, size_t unread_count,
                           const uint8_t (*muted)[16], size_t muted_count, uint64_t *totals, uint8_t *mention, uint8_t *dot);
// The muted-instance file ("%s/instmute"), through the bar library.
size_t  roster_mute_load(const char *path, uint8_t (*ids)[16], size_t cap);                 // ids read; 0 when missing
[[nodiscard]] int roster_mute_save(const char *path, const uint8_t (*ids)[16], size_t count);  // 0, or -1
