// Screen 10, new channel: a name and public or private, handed to
// quorvane_app_newchannel_create. A toolkit form built on the first draw;
// entering it empties the name, makes it private and refills the form.
// UI thread only.
#pragma once

#include "screen_newgroup.h"  // the group limits

#include <cstdint>

struct quorvane_app;

// Toolkit ids, -1 while absent: title, Cancel, the two labels, the name
// area, Public, Private, the description, Create channel and the status.
struct newchannel_ids {
    int32_t win, title, cancel, name_label, area, vis_label, pub, priv, desc, create, status;
};

struct newchannel_screen : newchannel_ids {
    char nc_name[QV_GROUP_NAME_MAX + 2];
    int32_t nc_listed, nc_rebuild;
};

void ui_newchannel_enter(quorvane_app *app, int from);
void ui_newchannel_draw(quorvane_app *app);
void ui_newchannel_gui_layout(quorvane_app *app);
void ui_newchannel_gui_submit(quorvane_app *app);  // Enter in the name and "Create channel"
void ui_newchannel_escape(quorvane_app *app);      // "Cancel": back to the directory
