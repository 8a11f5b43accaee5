// Section list: headers and members placed by one relayout pass.
#include "n_gui_sections.h"
#include "n_gui_rowcolor.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Rejects a null list and any section index outside 0..count-1; every setter and getter here that
// takes a section index checks it first, so a bad index changes nothing and reads as 0.
static bool valid(const N_GUI_SECTIONLIST *l, int s) { return l && s >= 0 && s < l->count; }

// A header of the list, or a member of any of its sections. As a member a
// second time it would be placed and shown by two entries that disagree (a
// hidden member shown again by its twin, a folded section's member shown by
// another's); a header as a member would hide with a fold and could never
// be clicked to unfold.
static bool placed_by(const N_GUI_SECTIONLIST *l, int widget_id) {
    for (int i = 0; i < l->count; i++) {
        const N_GUI_SECTION &s = l->sections[i];
        if (s.header_id == widget_id) return true;
        for (int m = 0; m < s.member_count; m++)
            if (s.members[m] == widget_id) return true;
    }
    return false;
}

static void set_header_label(N_GUI_SECTIONLIST *l, const N_GUI_SECTION &s) {
    // The label is the fold marker and the title, so a folded "Audio" reads "+ Audio" and an open
    // one "- Audio"; snprintf cuts off a title too long for the 80-byte buffer.
    char text[80];
    snprintf(text, sizeof text, "%s %s", s.folded ? "+" : "-", s.title);
    n_gui_button_set_label(l->ctx, s.header_id, text);
}

N_GUI_SECTIONLIST *n_gui_sectionlist_create(N_GUI_CTX *ctx, int window_id, N_GUI_SECTION_TOGGLE_CB on_toggle,
                                            void *user_data, float x, float y, float header_w, float header_h,
                                            float spacing) {
    if (!ctx) return nullptr;
    // Count, first_inset and the per-section arrays are not set below, so they depend on this
    // allocation starting zeroed.
    N_GUI_SECTIONLIST *sl = n_calloc(sl, 1, N_GUI_SECTIONLIST);
    if (!sl) return nullptr;
    sl->ctx = ctx;
    sl->window_id = window_id;
    sl->on_toggle = on_toggle;
    sl->user_data = user_data;
    sl->x = x;
    sl->y = y;
    sl->header_w = header_w;
    sl->header_h = header_h;
    sl->spacing = spacing;
    return sl;
}

int n_gui_sectionlist_add_section(N_GUI_SECTIONLIST *list, const char *title, int folded, float y) {
    if (!list || !title || list->count >= N_GUI_SECTIONS_MAX) return -1;
    N_GUI_SECTION &s = list->sections[list->count];
    // Clears the slot because a failed earlier attempt can leave data in it: when the button
    // cannot be made, count is not raised and the next call reuses the same slot.
    memset(&s, 0, sizeof s);
    n_gui_copy_text(s.title, sizeof s.title, title, 0);
    s.folded = folded != 0;
    // The header's click handler gets the list itself as its user data, which is why freeing the
    // list must unhook these buttons first. The y given here only holds until the next relayout
    // moves the header.
    s.header_id = n_gui_add_button(list->ctx, list->window_id, "", 1, _n_gui_sectionlist_header_clicked, list, list->x,
                                   y, list->header_w, list->header_h);
    if (s.header_id < 0) return -1;
    set_header_label(list, s);
    // A new section always goes to the end of the display order, even after set_order.
    list->order[list->count] = list->count;
    list->hidden[list->count] = 0;
    return list->count++;
}

int n_gui_sectionlist_add_widget(N_GUI_SECTIONLIST *list, int section, int widget_id) {
    if (!valid(list, section)) return -1;
    N_GUI_SECTION &s = list->sections[section];
    const N_GUI_WIDGET *w = n_gui_get_widget(list->ctx, widget_id);
    const N_GUI_WIDGET *header = n_gui_get_widget(list->ctx, s.header_id);
    if (!w || !header || placed_by(list, widget_id)) return -1;
    if (s.member_count >= N_GUI_SECTION_MEMBERS_MAX) {
        _n_log(LOG_ERR, __FILE__, __func__, __LINE__, "section %s is full (%d members), widget %d not added", s.title,
               N_GUI_SECTION_MEMBERS_MAX, widget_id);
        return -1;
    }
    // The offset is taken from where the widget sits now, measured from the first point below the
    // header. With the header at y 100, height 20 and spacing 4, a widget at y 130 gets offset 6.
    // Place the widget under its header before adding it.
    const float offset = w->y - (header->y + header->h + list->spacing);
    s.members[s.member_count] = widget_id;
    s.offsets[s.member_count] = offset;
    s.member_hidden[s.member_count] = 0;
    s.member_count++;
    // Offset 6 and height 30 give 36. Relayout computes this again from the members that are
    // shown.
    s.content_h = std::max(s.content_h, offset + w->h);
    return 0;
}

// Only the stored offset changes, and it takes effect at the next relayout. A widget that is not a
// member of this section is ignored.
void n_gui_sectionlist_set_widget_offset(N_GUI_SECTIONLIST *list, int section, int widget_id, float offset) {
    if (!valid(list, section)) return;
    N_GUI_SECTION &s = list->sections[section];
    for (int i = 0; i < s.member_count; i++)
        if (s.members[i] == widget_id) {
            s.offsets[i] = offset;
            return;
        }
}

void n_gui_sectionlist_set_widget_hidden(N_GUI_SECTIONLIST *list, int section, int widget_id, int flag) {
    if (!valid(list, section)) return;
    N_GUI_SECTION &s = list->sections[section];
    for (int i = 0; i < s.member_count; i++)
        if (s.members[i] == widget_id) {
            s.member_hidden[i] = flag != 0;
            // Hiding happens at once, but clearing the flag shows nothing until the next relayout.
            // That relayout shows the widget only if its section is not folded.
            if (flag) n_gui_set_widget_visible(list->ctx, widget_id, 0);
            return;
        }
}

void n_gui_sectionlist_set_geometry(N_GUI_SECTIONLIST *list, float x, float y, float header_w, float header_h,
                                    float spacing) {
    if (!list) return;
    list->x = x;
    list->y = y;
    // A zero or negative width or height, or a negative spacing, keeps the old value, while x and
    // y are always replaced. Nothing is moved until relayout runs.
    if (header_w > 0) list->header_w = header_w;
    if (header_h > 0) list->header_h = header_h;
    if (spacing >= 0) list->spacing = spacing;
}

void n_gui_sectionlist_set_first_inset(N_GUI_SECTIONLIST *list, float inset) {
    // Negative insets become 0.
    if (list) list->first_inset = inset > 0 ? inset : 0;
}

void n_gui_sectionlist_relayout(N_GUI_SECTIONLIST *list) {
    if (!list) return;
    N_GUI_CTX *ctx = list->ctx;
    float cursor = list->y;
    int shown = 0;
    for (int pos = 0; pos < list->count; pos++) {
        const int idx = list->order[pos];
        // Skips display-order entries that do not name an existing section.
        if (idx < 0 || idx >= list->count) continue;
        N_GUI_SECTION &s = list->sections[idx];
        if (list->hidden[idx]) {
            n_gui_set_widget_visible(ctx, s.header_id, 0);
            for (int i = 0; i < s.member_count; i++) n_gui_set_widget_visible(ctx, s.members[i], 0);
            continue;
        }
        // The inset goes to the first section that is shown, not the first in the order. It shifts
        // the header right and narrows it by the same amount, so the right edge stays put: x 10,
        // width 200 and inset 16 give x 26 and width 184.
        const float e = shown++ == 0 ? list->first_inset : 0;
        n_gui_set_widget_visible(ctx, s.header_id, 1);
        _n_gui_place(ctx, list->window_id, s.header_id, list->x + e, cursor, list->header_w - e, list->header_h);
        cursor += list->header_h + list->spacing;
        // Recomputed from shown members only, so hidden members take no space. It is also computed
        // for folded sections, because content_height reads it.
        s.content_h = 0;
        for (int i = 0; i < s.member_count; i++) {
            const N_GUI_WIDGET *w = n_gui_get_widget(ctx, s.members[i]);
            if (w && !s.member_hidden[i]) s.content_h = std::max(s.content_h, s.offsets[i] + w->h);
        }
        for (int i = 0; i < s.member_count; i++) {
            const N_GUI_WIDGET *w = n_gui_get_widget(ctx, s.members[i]);
            if (!w) continue;
            if (s.folded || s.member_hidden[i]) {
                n_gui_set_widget_visible(ctx, s.members[i], 0);
                continue;
            }
            n_gui_set_widget_visible(ctx, s.members[i], 1);
            // Only y is set here; the member keeps the x, width and height it already has.
            _n_gui_place(ctx, list->window_id, s.members[i], w->x, cursor + s.offsets[i], w->w, w->h);
        }
        set_header_label(list, s);
        // A folded section takes only header_h plus spacing. An open one with header 20, spacing 4
        // and content 36 takes 20+4+36+4 = 64.
        if (!s.folded) cursor += s.content_h + list->spacing;
    }
    n_gui_mark_dirty(ctx);
}

void n_gui_sectionlist_set_order(N_GUI_SECTIONLIST *list, const int *indices, int count) {
    if (!list) return;
    int taken[N_GUI_SECTIONS_MAX] = {};
    int n = 0;
    // Valid indices come first, in the order given, with repeats dropped. Every index left out is
    // then appended in ascending order, so order always holds each section exactly once. With
    // count 3, {2,2,7} gives {2,0,1}.
    for (int k = 0; indices && k < count && n < list->count; k++) {
        const int i = indices[k];
        if (i < 0 || i >= list->count || taken[i]) continue;
        taken[i] = 1;
        list->order[n++] = i;
    }
    for (int i = 0; i < list->count; i++)
        if (!taken[i]) list->order[n++] = i;
    n_gui_sectionlist_relayout(list);
}

// Maps a display position to a section index, or -1 when the position is out of range.
int n_gui_sectionlist_get_order(N_GUI_SECTIONLIST *list, int position) {
    return list && position >= 0 && position < list->count ? list->order[position] : -1;
}

void n_gui_sectionlist_set_section_hidden(N_GUI_SECTIONLIST *list, int section, int flag) {
    if (!valid(list, section)) return;
    // The hidden flag is kept per section index, not per display position.
    list->hidden[section] = flag != 0;
    n_gui_sectionlist_relayout(list);
}

int n_gui_sectionlist_is_section_hidden(N_GUI_SECTIONLIST *list, int section) {
    return valid(list, section) ? list->hidden[section] : 0;
}

void n_gui_sectionlist_set_folded(N_GUI_SECTIONLIST *list, int section, int flag) {
    if (!valid(list, section)) return;
    list->sections[section].folded = flag != 0;
    n_gui_sectionlist_relayout(list);
}

int n_gui_sectionlist_is_folded(N_GUI_SECTIONLIST *list, int section) {
    return valid(list, section) ? list->sections[section].folded : 0;
}

float n_gui_sectionlist_content_height(N_GUI_SECTIONLIST *list) {
    if (!list) return 0;
    // Starts from list->y, so the result is the bottom coordinate of the list rather than its
    // height. For y 10 and one open section (20, 4, 36) it is 74. It uses the content_h stored by
    // the last relayout or add.
    float h = list->y;
    for (int i = 0; i < list->count; i++) {
        if (list->hidden[i]) continue;
        h += list->header_h + list->spacing;
        if (!list->sections[i].folded) h += list->spacing + list->sections[i].content_h;
    }
    return h;
}

int n_gui_sectionlist_get_count(N_GUI_SECTIONLIST *list) { return list ? list->count : 0; }

void n_gui_sectionlist_free(N_GUI_SECTIONLIST **list) {
    if (!list || !*list) return;
    // Clears the callbacks of the header buttons that point at this list. The buttons stay in
    // their window, so without this a later click would pass the freed list back to the handler.
    for (int i = 0; i < (*list)->count; i++) _n_gui_unhook((*list)->ctx, (*list)->sections[i].header_id, *list);
    free(*list);
    *list = nullptr;
}

void _n_gui_sectionlist_header_clicked(int widget_id, void *user_data) {
    auto *list = static_cast<N_GUI_SECTIONLIST *>(user_data);
    if (!list) return;
    for (int i = 0; i < list->count; i++) {
        if (list->sections[i].header_id != widget_id) continue;
        // Folding flips, then the layout is redone before on_toggle runs, so the callback sees the
        // list already moved, with the section's index and its new fold state.
        list->sections[i].folded = !list->sections[i].folded;
        n_gui_sectionlist_relayout(list);
        if (list->on_toggle) list->on_toggle(i, list->sections[i].folded, list->user_data);
        return;
    }
}
