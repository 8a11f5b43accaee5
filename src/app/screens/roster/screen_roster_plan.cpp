// The instance view's arithmetic: see screen_roster_plan.h.
#include "screen_roster_plan.h"

#include "client_instbar.h"
#include "quorvane_bundle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr size_t INSTANCES_MAX = QV_INSTDIR_ENTRIES_MAX;

size_t channels_of(const quorvane_instdir_entry &e) {
    return e.conversation_count < QV_INSTDIR_CONVS_MAX ? e.conversation_count : QV_INSTDIR_CONVS_MAX;
}

// The bar library's view of the records: ids and their channel lists.
size_t as_recs(const quorvane_instdir_entry *insts, size_t n, quorvane_instance_rec *recs) {
    n = n < INSTANCES_MAX ? n : INSTANCES_MAX;
    for (size_t i = 0; i < n; i++) {
        std::memcpy(recs[i].id, insts[i].instance_id, 16);
        recs[i].conv_count = channels_of(insts[i]);
        recs[i].convs = insts[i].conversation_id;
    }
    return n;
}

}  // namespace

// The record names a category by its index value, not by its place.
uint8_t roster_category_slot(const quorvane_instdir_entry *e, uint8_t index) {
    const size_t n = std::min(e->category_count, QV_INSTDIR_CATEGORIES_MAX);
    for (size_t k = 0; k < n; k++)
        if (e->category_index[k] == index) return static_cast<uint8_t>(k);
    return ROSTER_NO_CATEGORY;
}

int64_t roster_inst_of_conv(const quorvane_instdir_entry *insts, size_t n, const uint8_t conv[16]) {
    quorvane_instance_rec recs[INSTANCES_MAX];
    n = insts ? as_recs(insts, n, recs) : 0;
    return quorvane_instbar_find_conv(recs, n, conv);
}

size_t roster_plan(const quorvane_instdir_entry *inst, roster_plan_row *rows, size_t cap) {
    if (!inst || !rows || !cap) return 0;
    quorvane_instbar_layout layout{};
    const size_t n = channels_of(*inst);
    layout.instance_count = n;
    layout.category_count = inst->category_count < QV_INSTDIR_CATEGORIES_MAX ? inst->category_count : QV_INSTDIR_CATEGORIES_MAX;
    for (size_t i = 0; i < n; i++) {
        layout.category[i] = roster_category_slot(inst, inst->conversation_category[i]);
        layout.position[i] = inst->conversation_position[i];
    }
    quorvane_instbar_item items[ROSTER_PLAN_MAX];
    const size_t got = quorvane_instbar_plan(&layout, items, cap < ROSTER_PLAN_MAX ? cap : ROSTER_PLAN_MAX);
    for (size_t i = 0; i < got; i++) {
        rows[i].header = items[i].kind == QV_INSTBAR_ROW_CAT ? 1 : 0;
        rows[i].category = static_cast<uint8_t>(items[i].category);
        rows[i].channel = static_cast<uint16_t>(rows[i].header ? 0 : items[i].instance);
    }
    return got;
}

size_t roster_drop_inst_convs(const quorvane_instdir_entry *insts, size_t n, uint8_t (*ids)[16], size_t count) {
    if (!insts || !ids) return ids ? count : 0;
    // a sorted set of the instances' channels: a rebuild of thousands of
    // rows does not walk every instance for every conversation
    using key = std::array<uint8_t, 16>;
    std::vector<key> channels;
    for (size_t i = 0; i < std::min(n, INSTANCES_MAX); i++)
        for (size_t c = 0; c < channels_of(insts[i]); c++) {
            key k;
            std::memcpy(k.data(), insts[i].conversation_id[c], 16);
            channels.push_back(k);
        }
    std::sort(channels.begin(), channels.end());
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        key k;
        std::memcpy(k.data(), ids[i], 16);
        if (std::binary_search(channels.begin(), channels.end(), k)) continue;
        if (kept != i) std::memcpy(ids[kept], ids[i], 16);
        kept++;
    }
    return kept;
}

void roster_inst_badges(const quorvane_instdir_entry *insts, size_t n, const quorvane_unread *unread, size_t unread_count,
                        const uint8_t (*muted)[16], size_t muted_count, uint64_t *totals, uint8_t *mention, uint8_t *dot) {
    quorvane_instance_rec recs[INSTANCES_MAX];
    n = insts ? as_recs(insts, n, recs) : 0;
    quorvane_unread_aggregate(unread, unread ? std::min(unread_count, ROSTER_UNREAD_MAX) : 0, recs, n, muted, muted_count,
                              totals, mention, dot);
}

size_t roster_mute_load(const char *path, uint8_t (*ids)[16], size_t cap) { return quorvane_instmute_load(path, ids, cap); }

int roster_mute_save(const char *path, const uint8_t (*ids)[16], size_t count) { return quorvane_instmute_save(path, ids, count); }
