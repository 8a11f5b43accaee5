/*
 * Answers the markdown drawer's "@" and "#" questions from a table in the record, which refresh
 * brings up to date before each lookup. A full refill reads every conversation's display name,
 * with a link made of the prefix and the 16-byte id in lowercase hex, and then the people. When
 * only the open conversation has changed, just the people are read again. Names are compared with
 * ASCII-only case folding.
 */
#include "ui_chat_refs.h"

#include "app.h"
#include "client_msgact.h"
#include "quorvane_msg.h"
#include "quorvane_text.h"
#include "ui_link.h"
#include "ui_textfield.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

namespace {

// Equal when B has exactly ALEN bytes and each byte matches after folding A–Z to lowercase; bytes
// above 127 are compared unchanged.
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

// A mention completed where no username was known is "@" and the display
// name (see the chat composer); one of several words is read here.
void add_person(chat_refs &r, const char *name, bool me) {
    // One-word names are left to quorvane_app_md_ref; once the table is full, further names are
    // dropped.
    if (r.people_count >= QV_REF_PEOPLE || !std::strchr(name, ' ')) return;
    chat_ref_person &p = r.people[r.people_count++];
    std::snprintf(p.name, sizeof p.name, "%s", name);
    p.me = me ? 1 : 0;
}

void refill_people(quorvane_app *app) {
    chat_refs &r = app->refs;
    quorvane_worker *w = app->worker;
    r.people_count = 0;
    std::memcpy(r.people_conv, app->conv_id, 16);
    char name[QV_REF_NAME + 1], about[QV_MSG_PROFILE_ABOUT_MAX + 1], username[QV_USERNAME_MAX + 1];
    if (quorvane_worker_self_profile(w, name, sizeof name, about, sizeof about) == 0) add_person(r, name, true);
    for (size_t i = 0, n = quorvane_worker_conv_member_count(w, app->conv_id); i < n; i++) {
        uint8_t user[16];
        // Members equal to self_id are skipped, since the own name was added first.
        if (quorvane_worker_conv_member_at(w, app->conv_id, i, user, nullptr, nullptr, nullptr) != 0 ||
            !std::memcmp(user, app->self_id, 16))
            continue;
        if (quorvane_worker_person_names(w, app->conv_id, user, name, sizeof name, username, sizeof username) == 1)
            add_person(r, name, false);
    }
}

void refill(quorvane_app *app) {
    chat_refs &r = app->refs;
    r.count = 0;
    r.filled = 1;
    r.filled_at = app->now;
    quorvane_worker *w = app->worker;
    refill_people(app);
    for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n && r.count < QV_REF_CONVS; i++) {
        uint8_t id[16];
        if (quorvane_worker_conv_at(w, i, id) != 0 || quorvane_worker_conv_kind(w, id) < 0) continue;
        // The slot is written in place and count moves only on success, so a conversation without
        // a display name leaves its slot for the next one.
        chat_ref_entry &e = r.entry[r.count];
        if (quorvane_worker_conv_display(w, id, e.name, sizeof e.name) != 0 || !e.name[0]) continue;
        int at = std::snprintf(e.link, sizeof e.link, "%s", QV_CONV_LINK_PREFIX);
        // Each byte adds two hex digits at the running offset, giving 32 digits after the prefix.
        for (int k = 0; k < 16; k++) at += std::snprintf(e.link + at, sizeof e.link - static_cast<size_t>(at), "%02x", id[k]);
        r.count++;
    }
}

// A clock that went back refills too; another conversation open reads its people.
void refresh(quorvane_app *app) {
    const chat_refs &r = app->refs;
    // Example: filled at 10.0, a clock of 10.4 keeps the table; 11.0, or 9.5 after the clock went
    // back, refills it.
    if (!r.filled || !(app->now - r.filled_at < QV_REF_REFILL_S) || app->now < r.filled_at) refill(app);
    else if (std::memcmp(r.people_conv, app->conv_id, 16)) refill_people(app);
}

}  // namespace

size_t quorvane_app_md_ref_words(void *user, const char *text, size_t avail, int *kind) {
    if (kind) *kind = 0;
    auto *app = static_cast<quorvane_app *>(user);
    if (!app || !app->worker || !text || !kind) return 0;
    refresh(app);
    size_t best = 0;
    for (int i = 0; i < app->refs.people_count; i++) {
        const chat_ref_person &p = app->refs.people[i];
        const size_t n = std::strlen(p.name);
        // Only a strictly longer name replaces the best, so among names of equal length the first
        // one found sets the kind.
        if (n <= best || !quorvane_mention_at(text, avail, p.name)) continue;
        best = n;
        *kind = p.me ? 3 : 2;
    }
    return best;
}

const char *quorvane_app_md_ref(void *user, char sigil, const char *name, size_t len, int *kind) {
    if (kind) *kind = 0;
    auto *app = static_cast<quorvane_app *>(user);
    if (!app || !name || !kind) return nullptr;
    // For "@" nothing is returned: a non-ASCII name gets kind 0, the login username in any ASCII
    // case gets 3, and any other name of 3 to 32 bytes gets 2.
    if (sigil == '@') {
        for (size_t i = 0; i < len; i++)
            if (static_cast<unsigned char>(name[i]) > 127) return nullptr;
        if (same_folded(name, len, ui_textfield_text(&app->login.f_user))) *kind = 3;
        else if (len >= QV_REF_MENTION_MIN && len <= QV_REF_MENTION_MAX) *kind = 2;
        return nullptr;
    }
    if (!app->worker) return nullptr;
    refresh(app);
    // The link returned points into the table and stays valid until the next refill.
    for (int i = 0; i < app->refs.count; i++)
        if (same_folded(name, len, app->refs.entry[i].name)) {
            *kind = 1;
            return app->refs.entry[i].link;
        }
    return nullptr;
}
