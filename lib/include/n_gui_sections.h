// Section list: up to 16 titled, foldable sections stacked in one window.
// Each has a header button and up to 128 member widgets kept at their offset
// below it; folding, hiding and reordering move the members up or down.
#pragma once

#include "n_gui.h"

constexpr int N_GUI_SECTIONS_MAX = 16;
constexpr int N_GUI_SECTION_MEMBERS_MAX = 128;
constexpr size_t N_GUI_SECTION_TITLE_MAX = 64;

using N_GUI_SECTION_TOGGLE_CB = void (*)(int section, int folded, void *user_data);

// One section: a header button and its member widgets, each kept at an offset below the section's
// content top. content_h holds only what the last relayout found, so it can be stale after later
// changes until relayout runs again.
struct N_GUI_SECTION {
    char title[N_GUI_SECTION_TITLE_MAX];
    int header_id;
    int members[N_GUI_SECTION_MEMBERS_MAX];
    // offsets and member_hidden run parallel to members, index by index; only the first
    // member_count entries of the three arrays are in use.
    float offsets[N_GUI_SECTION_MEMBERS_MAX];  // below the section's content top
    int member_hidden[N_GUI_SECTION_MEMBERS_MAX];
    int member_count;
    int folded;
    float content_h;  // as of the last relayout
};

struct N_GUI_SECTIONLIST {
    N_GUI_CTX *ctx;
    int window_id;
    float x, y, header_w, header_h, spacing;
    N_GUI_SECTION sections[N_GUI_SECTIONS_MAX];
    int count;
    float first_inset;  // never negative
    // order is the stack read by position: n_gui_sectionlist_get_order takes a position and gives
    // the section found there, and set_order fills it from an index array.
    int order[N_GUI_SECTIONS_MAX];
    int hidden[N_GUI_SECTIONS_MAX];
    N_GUI_SECTION_TOGGLE_CB on_toggle;
    void *user_data;
};

// The list keeps ctx and window_id only as ids; the header buttons and member widgets stay the
// window's.
[[nodiscard]] N_GUI_SECTIONLIST *n_gui_sectionlist_create(N_GUI_CTX *ctx, int window_id,
                                                          N_GUI_SECTION_TOGGLE_CB on_toggle, void *user_data, float x,
                                                          float y, float header_w, float header_h, float spacing);
int   n_gui_sectionlist_add_section(N_GUI_SECTIONLIST *list, const char *title, int folded, float y);  // index, -1
int   n_gui_sectionlist_add_widget(N_GUI_SECTIONLIST *list, int section, int widget_id);              // 0, -1
void  n_gui_sectionlist_set_widget_offset(N_GUI_SECTIONLIST *list, int section, int widget_id, float offset);
void  n_gui_sectionlist_set_widget_hidden(N_GUI_SECTIONLIST *list, int section, int widget_id, int flag);
void  n_gui_sectionlist_set_geometry(N_GUI_SECTIONLIST *list, float x, float y, float header_w, float header_h,
                                     float spacing);
void  n_gui_sectionlist_set_first_inset(N_GUI_SECTIONLIST *list, float inset);
void  n_gui_sectionlist_relayout(N_GUI_SECTIONLIST *list);
void  n_gui_sectionlist_set_order(N_GUI_SECTIONLIST *list, const int *indices, int count);
int   n_gui_sectionlist_get_order(N_GUI_SECTIONLIST *list, int position);
void  n_gui_sectionlist_set_section_hidden(N_GUI_SECTIONLIST *list, int section, int flag);
int   n_gui_sectionlist_is_section_hidden(N_GUI_SECTIONLIST *list, int section);
void  n_gui_sectionlist_set_folded(N_GUI_SECTIONLIST *list, int section, int flag);
int   n_gui_sectionlist_is_folded(N_GUI_SECTIONLIST *list, int section);
float n_gui_sectionlist_content_height(N_GUI_SECTIONLIST *list);
int   n_gui_sectionlist_get_count(N_GUI_SECTIONLIST *list);
void  n_gui_sectionlist_free(N_GUI_SECTIONLIST **list);
// Has the shape of a button click callback and gets the list as its user data, so the widget_id
// tells it whose header was clicked.
void  _n_gui_sectionlist_header_clicked(int widget_id, void *list);
