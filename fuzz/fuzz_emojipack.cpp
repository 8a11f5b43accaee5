// Emoji-pack parser over arbitrary text: an accepted pack keeps every rule
// (counts within their limits, names and keywords of allowed characters and
// terminated, entries pointing at real pages and cells, names unique), and
// each visible entry is found by its name.
#include "quorvane_emojipack.h"

#include <cstring>
#include <set>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A field counts as terminated only with a zero byte inside its first cap bytes, which keeps the
// later strlen and strspn inside the field.
bool terminated(const char *s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorvane_emojipack *p = quorvane_emojipack_parse(reinterpret_cast<const char *>(data), size);
    if (!p) return 0;
    // Acceptance implies the text was non-empty and at most QV_EMOJIPACK_TEXT_MAX bytes.
    check(size > 0 && size <= QV_EMOJIPACK_TEXT_MAX);
    const uint32_t cell = quorvane_emojipack_cell(p);
    check(cell >= 1 && cell <= QV_EMOJI_CELL_MAX);
    const size_t pages = quorvane_emojipack_page_count(p), entries = quorvane_emojipack_entry_count(p);
    check(pages <= QV_EMOJIPACK_PAGES_MAX && entries <= QV_EMOJIPACK_ENTRIES_MAX);
    for (size_t i = 0; i < pages; i++) {
        const quorvane_emoji_page *pg = quorvane_emojipack_page(p, i);
        check(pg && terminated(pg->name, sizeof pg->name) && pg->name[0]);
        // strspn equal to strlen means every character of the name is in the allowed set.
        check(strspn(pg->name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._") ==
              strlen(pg->name));
        // Each page edge in pixels must fit: with cell 16 and 4 columns, 64 must not exceed
        // QV_EMOJI_PAGE_EDGE_MAX.
        check(pg->columns >= 1 && pg->rows >= 1 && pg->columns * cell <= QV_EMOJI_PAGE_EDGE_MAX &&
              pg->rows * cell <= QV_EMOJI_PAGE_EDGE_MAX);
    }
    // The index one past the last page must return null.
    check(!quorvane_emojipack_page(p, pages));
    std::set<std::string> names;
    for (size_t i = 0; i < entries; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(p, i);
        check(e && terminated(e->name, sizeof e->name) && e->keywords &&
              terminated(e->keywords, QV_EMOJI_KEYWORDS_MAX + 1));
        check(e->name[0] && strspn(e->name, "abcdefghijklmnopqrstuvwxyz0123456789_") == strlen(e->name));
        check(strspn(e->keywords, "abcdefghijklmnopqrstuvwxyz0123456789_,") == strlen(e->keywords));
        check(e->page < pages);
        const quorvane_emoji_page *pg = quorvane_emojipack_page(p, e->page);
        // The unsigned cast makes a negative slot fail too; 3 columns by 2 rows allow slots 0 to
        // 5.
        check(uint32_t(e->slot) < uint32_t(pg->columns) * pg->rows);
        // insert returns false for a repeated name, which traps.
        check(names.insert(e->name).second);
        const quorvane_emoji_entry *found = quorvane_emojipack_lookup(p, e->name);
        // Lookup must miss hidden entries and return this very entry for visible ones.
        check(e->hidden ? found == nullptr : found == e);
    }
    // The index one past the last entry must return null.
    check(!quorvane_emojipack_entry(p, entries));
    quorvane_emojipack_free(p);
    return 0;
}
