/*
 * Turns clicks on links in chat bubbles into actions. The pointer handler hit-tests the bubble's
 * text twice, at the pointer and at the press point, and only a matching target counts as a click.
 * A link whose shown text differs from its target is remembered in the chat's pending_link, and
 * opens only when the same target is clicked again within the confirm gap. Whatever opens goes
 * through quorvane_app_open_url, which picks the action from the link's kind.
 */
#include "ui_chat_links.h"

#include "app.h"
#include "n_gui.h"
#include "n_url_safe.h"
#include "ui_link.h"
#include "ui_md.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

void quorvane_app_open_url(quorvane_app *app, const char *url) {
    if (!app || !url) return;
    uint8_t id[16];
    // For a conversation link, id holds the conversation that the link names.
    switch (quorvane_link_kind(url, id)) {
    case QV_LINK_CONV: {
        char name[64] = "";
        // Without a worker, or when the lookup leaves it untouched, the name stays empty.
        if (app->worker) (void)quorvane_worker_conv_display(app->worker, id, name, sizeof name);
        quorvane_app_open_conv(app, id, name);
        break;
    }
    case QV_LINK_WEB:
        if (quorvane_link_open_web(url) < 0) set_status(app, QV_ST_WARNING, "Could not open the link.");
        break;
    default: break;
    }
}

namespace {

// The link target under (px, py), and whether it is disguised; false for none.
bool link_under(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *emoji, int markdown, float x,
                float y, float width, float px, float py, char *buf, size_t cap, int *disguised) {
    *disguised = 0;
    // Only the markdown test can report a disguise, so links in plain text keep disguised at 0 and
    // open on the first click.
    if (markdown) return ui_md_link_at(fonts, text, emoji, buf, cap, disguised, x, y, width, px, py) == 1;
    return ui_md_link_at_plain(fonts, text, emoji, buf, cap, x, y, width, px, py) == 1;
}

}  // namespace

int chat_link_pointer(quorvane_app *app, const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *emoji,
                      int markdown, float x, float y, float width, float h) {
    if (!app || !fonts || !text || !ui_hit(app->mouse.x, app->mouse.y, x, y, width, h)) return 0;
    char target[QV_CHAT_LINK_MAX + 1];
    int disguised = 0;
    const float px = static_cast<float>(app->mouse.x), py = static_cast<float>(app->mouse.y);
    if (!link_under(fonts, text, emoji, markdown, x, y, width, px, py, target, sizeof target, &disguised)) return 0;
    if (!app->mouse.cursor) app->mouse.cursor = 1;
    if (app->mouse.right_clicked) {
        // The right-click is consumed here, so nothing else under the pointer acts on it.
        app->mouse.right_clicked = 0;
        if (ui_clip_write_display(app->display, target)) chat_toast(app, "Link copied", 1.5);
        return 1;
    }
    if (!app->mouse.clicked) return 0;
    // a drag that selected text from elsewhere and ended on the link is no click on it
    char pressed[QV_CHAT_LINK_MAX + 1];
    int pressed_disguised = 0;
    // The press point is hit-tested again. If it has no link, or a different target, the release
    // is left in mouse.clicked for others.
    if (!link_under(fonts, text, emoji, markdown, x, y, width, static_cast<float>(app->press_x), static_cast<float>(app->press_y),
                    pressed, sizeof pressed, &pressed_disguised) ||
        std::strcmp(pressed, target) != 0)
        return 0;
    app->mouse.clicked = 0;
    const double now = n_gui_get_time();
    quorvane_chat &c = app->chat;
    // Example: a disguised link first clicked at t=10 is stored. A second click at t=13 on the
    // same target opens it (3 < 5). A click at t=16 only restarts the wait.
    if (!disguised || (std::strcmp(c.pending_link, target) == 0 && now - c.pending_link_at < QV_LINK_CONFIRM_GAP)) {
        c.pending_link[0] = '\0';
        quorvane_app_open_url(app, target);
        return 1;
    }
    std::snprintf(c.pending_link, sizeof c.pending_link, "%s", target);
    c.pending_link_at = now;
    N_URL_SAFE u;
    char toast[QV_CHAT_TOAST_MAX + 1];
    if (n_url_safe_parse(target, std::strlen(target), &u) == 1)
        std::snprintf(toast, sizeof toast, "Link goes to %.100s - tap again to open", u.host);
    else
        std::snprintf(toast, sizeof toast, "Tap again to open the link");
    // The toast lasts as long as the second click is still allowed.
    chat_toast(app, toast, QV_LINK_CONFIRM_GAP);
    return 1;
}
