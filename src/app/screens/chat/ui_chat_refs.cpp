#include "ui_chat_refs.h"

#include "app.h"
#include "ui_link.h"
#include "ui_textfield.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

namespace {

bool same_folded(const char *a, size_t alen, const char *b) {
    if (std::strlen(b) != alen) return false;
    for (size_t i = 0; i < alen; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

void refill(quorvane_app *app) {
    chat_refs &r = app->refs;
    r.count = 0;
    r.filled = 1;
    r.filled_at = app->now;
    quorvane_worker *w = app->worker;
    for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n && r.count < QV_REF_CONVS; i++) {
        uint8_t id[16];
        if (quorvane_worker_conv_at(w, i, id) != 0 || quorvane_worker_conv_kind(w, id) < 0) continue;
        chat_ref_entry &e = r.entry[r.count];
        if (quorvane_worker_conv_display(w, id, e.name, sizeof e.name) != 0 || !e.name[0]) continue;
        int at = std::snprintf(e.link, sizeof e.link, "%s", QV_CONV_LINK_PREFIX);
        for (int k = 0; k < 16; k++) at += std::snprintf(e.link + at, sizeof e.link - static_cast<size_t>(at), "%02x", id[k]);
        r.count++;
    }
}

}  // namespace

const char *quorvane_app_md_ref(void *user, char sigil, const char *name, size_t len, int *kind) {
    if (kind) *kind = 0;
    auto *app = static_cast<quorvane_app *>(user);
    if (!app || !name || !kind) return nullptr;
    if (sigil == '@') {
        for (size_t i = 0; i < len; i++)
            if (static_cast<unsigned char>(name[i]) > 127) return nullptr;
        if (same_folded(name, len, ui_textfield_text(&app->login.f_user))) *kind = 3;
        else if (len >= QV_REF_MENTION_MIN && len <= QV_REF_MENTION_MAX) *kind = 2;
        return nullptr;
    }
    if (!app->worker) return nullptr;
    // a clock that went back refills too
    if (!app->refs.filled || !(app->now - app->refs.filled_at < QV_REF_REFILL_S) || app->now < app->refs.filled_at) refill(app);
    for (int i = 0; i < app->refs.count; i++)
        if (same_folded(name, len, app->refs.entry[i].name)) {
            *kind = 1;
            return app->refs.entry[i].link;
        }
    return nullptr;
}
