// The screens' questions about conversations, their members and their
// messages, answered from the open message store under the worker's locks.
// Each copies out one answer: nothing here copies the whole store, and only
// a person's name that the conversation asked about lacks is looked for in
// the others.
#include "worker_internal.h"

#include "quorvane_text.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Our role in the conversation, or -1 when we are not one of its members.
int self_role(const quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t own[16]) {
    // Members are scanned one by one; an index whose lookup fails is skipped rather than ending
    // the scan.
    const size_t n = quorvane_msgstore_member_count(ms, conv_id);
    for (size_t i = 0; i < n; i++) {
        uint8_t user[16], role = 0;
        if (quorvane_msgstore_member_at(ms, conv_id, i, user, nullptr, nullptr, &role) == 0 && std::memcmp(user, own, 16) == 0)
            return role;
    }
    // Also reached when the member count is zero.
    return -1;
}

// USER's display name from the other conversations, through the worker's
// small memo of them. Both locks held.
void known_name(quorvane_worker *w, const quorvane_msgstore *ms, const uint8_t user[16], char *buf, size_t size) {
    // A memo entry is reused only while its stamp equals the store's current stamp, so entries
    // stamped against another store state are treated as misses.
    const uint64_t stamp = worker_store_stamp(w, ms);
    for (const auto &k : w->known_names)
        if (k.stamp == stamp && std::memcmp(k.user, user, 16) == 0) {
            std::snprintf(buf, size, "%s", k.name);
            return;
        }
    // On a miss the slot is picked round robin: with four slots and known_next at 5, slot 1 is
    // overwritten and known_next becomes 6.
    auto &k = w->known_names[w->known_next++ % std::size(w->known_names)];
    (void)quorvane_msgstore_known_name(ms, user, k.name, sizeof k.name);
    // The store lookup's result is ignored, so whatever it left in k.name is memoised and stamped
    // like a found name.
    std::memcpy(k.user, user, 16);
    k.stamp = stamp;
    // snprintf cuts the copy to the caller's size and always terminates it.
    std::snprintf(buf, size, "%s", k.name);
}

// What the store knows USER by (see quorvane_worker_person_names). Both locks held.
bool person_names(quorvane_worker *w, const quorvane_msgstore *ms, const uint8_t *conv_id, const uint8_t user[16], char *display,
                  size_t dsize, char *username, size_t usize) {
    // The display name comes from this conversation's own member name only when conv_id is given
    // and that lookup returns exactly 1; a null conv_id or any other result falls back to the
    // memoised name from the other conversations.
    if (!(conv_id && quorvane_msgstore_member_name(ms, conv_id, user, display, dsize) == 1)) known_name(w, ms, user, display, dsize);
    // Any result other than 1 tries the fallback below.
    if (quorvane_msgstore_username(ms, user, username, usize) != 1) {
        // a direct chat started by name was labelled with it before names were kept
        char label[QV_MS_LABEL_MAX + 1], folded[QV_USERNAME_MAX + 1];
        uint8_t dm[16];
        // Cleared first so that a failed fallback leaves an empty username.
        username[0] = 0;
        // The label of the direct chat with USER is taken as a username only if folding leaves it
        // unchanged; a label such as "Alice" that folds to "alice" is rejected.
        if (quorvane_msgstore_find_dm(ms, user, dm) == 1 && quorvane_msgstore_get_label(ms, dm, label, sizeof label) == 0 &&
            quorvane_username_fold(label, folded, sizeof folded) == 1 && std::strcmp(label, folded) == 0)
            std::snprintf(username, usize, "%s", folded);
    }
    // True when either name was found.
    return display[0] || username[0];
}

}  // namespace

/* ---- conversations ---- */

size_t quorvane_worker_conv_count(quorvane_worker *w) {
    if (!w) return 0;
    // The explicit size_t{0} gives the default the same type as the count the lambda returns.
    return store_read(w, size_t{0}, [](quorvane_msgstore *ms) { return quorvane_msgstore_conv_count(ms); });
}

// The index runs over every conversation, hidden ones included, unlike quorvane_worker_conv_list.
int quorvane_worker_conv_at(quorvane_worker *w, size_t index, uint8_t out_id[16]) {
    if (!w || !out_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, index);
        if (!c) return -1;
        std::memcpy(out_id, c->id, 16);
        return 0;
    });
}

// Returns the number of visible conversations even past max and copies only the first max ids;
// with 5 visible and max 3, three ids are written and 5 is returned, so a call with max 0 and null
// out sizes the buffer.
size_t quorvane_worker_conv_list(quorvane_worker *w, uint8_t (*out)[16], size_t max, uint64_t *stamp) {
    // Zeroed first so that an early return leaves no stale stamp.
    if (stamp) *stamp = 0;
    // A null out is accepted only when max is 0.
    if (!w || (!out && max)) return 0;
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) {
        size_t shown = 0;
        const size_t n = quorvane_msgstore_conv_count(ms);
        for (size_t i = 0; i < n; i++) {
            const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i);
            // Null and hidden conversations are neither copied nor counted.
            if (!c || c->hidden) continue;
            if (shown < max) std::memcpy(out[shown], c->id, 16);
            shown++;
        }
        // Taken inside the same read as the list, so the stamp describes exactly the list
        // returned.
        if (stamp) *stamp = worker_store_stamp(w, ms);
        return shown;
    });
}

int quorvane_worker_conv_group_name(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size) {
    if (!w || !conv_id || !buf || size == 0) return -1;
    // Cleared before the read so that a failure leaves an empty string.
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_group_name(ms, conv_id, buf, size); });
}

int quorvane_worker_conv_label(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size) {
    if (!w || !conv_id || !buf || size == 0) return -1;
    // Cleared before the read so that a failure leaves an empty string.
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_label(ms, conv_id, buf, size); });
}

int quorvane_worker_find_dm(quorvane_worker *w, const uint8_t peer_id[16], uint8_t out_conv[16]) {
    if (!w || !peer_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_find_dm(ms, peer_id, out_conv); });
}

int quorvane_worker_conv_kind(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_kind(ms, conv_id); });
}

uint32_t quorvane_worker_conv_revision(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // 0 stands both for bad arguments and for whatever revision the store reports.
    return store_read(w, uint32_t{0}, [&](quorvane_msgstore *ms) { return quorvane_msgstore_conv_revision(ms, conv_id); });
}

int quorvane_worker_conv_locked(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // Bad arguments read as not locked.
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_conv_locked(ms, conv_id); });
}

int quorvane_worker_conv_hidden(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // Bad arguments read as not hidden.
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_conv_hidden(ms, conv_id); });
}

/* ---- members ---- */

size_t quorvane_worker_conv_member_count(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // Bad arguments read as no members.
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) { return quorvane_msgstore_member_count(ms, conv_id); });
}

int quorvane_worker_conv_member_at(quorvane_worker *w, const uint8_t conv_id[16], size_t index, uint8_t user[16],
                                   uint8_t identity_key[32], uint8_t second_key[32], uint8_t *role) {
    if (!w || !conv_id) return -1;
    // The output pointers go to the store unchecked.
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        return quorvane_msgstore_member_at(ms, conv_id, index, user, identity_key, second_key, role);
    });
}

int quorvane_worker_conv_member_muted(quorvane_worker *w, const uint8_t conv_id[16], size_t index) {
    if (!w || !conv_id) return 0;
    // Bad arguments read as not muted.
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_member_muted(ms, conv_id, index); });
}

int quorvane_worker_conv_member_name(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user[16], char *buf, size_t size) {
    if (!w || !conv_id || !user || !buf || size == 0) return -1;
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        // Probed with no buffer; a negative result means USER is not found there, and -1 is
        // returned before any names are looked up.
        if (quorvane_msgstore_member_name(ms, conv_id, user, nullptr, 0) < 0) return -1;
        char username[QV_USERNAME_MAX + 1];
        // 0 when neither a display name nor a username is known.
        if (!person_names(w, ms, conv_id, user, buf, size, username, sizeof username)) return 0;
        // With no display name the username is shown instead.
        if (!buf[0]) std::snprintf(buf, size, "%s", username);
        return 1;
    });
}

int quorvane_worker_person_names(quorvane_worker *w, const uint8_t *conv_id, const uint8_t user[16], char *display, size_t display_size,
                                 char *username, size_t username_size) {
    // conv_id is not required: when it is null the display name comes only from the other
    // conversations.
    if (!w || !user || !display || !username || display_size == 0 || username_size == 0) return -1;
    // Both cleared so that a failure leaves empty strings.
    display[0] = username[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        return person_names(w, ms, conv_id, user, display, display_size, username, username_size) ? 1 : 0;
    });
}

int quorvane_worker_username(quorvane_worker *w, const uint8_t user[16], char *buf, size_t size) {
    if (!w || !user || !buf || size == 0) return -1;
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_username(ms, user, buf, size); });
}

int quorvane_worker_conv_self_role(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    // Our own id is read from the worker's status inside the store read.
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return self_role(ms, conv_id, w->status.user_id); });
}

int quorvane_worker_conv_left(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    static const uint8_t unknown[16] = {};
    return store_read(w, 0, [&](quorvane_msgstore *ms) {
        // before the first sign-in tells us who we are, we are in no list
        if (!std::memcmp(w->status.user_id, unknown, 16)) return 0;
        // Left means the conversation has members and we are not one of them; an empty member list
        // never counts as left.
        return quorvane_msgstore_member_count(ms, conv_id) > 0 && self_role(ms, conv_id, w->status.user_id) < 0 ? 1 : 0;
    });
}

int quorvane_worker_conv_self_admin(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // Only role value 1 counts; not being a member gives -1 and so 0.
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return self_role(ms, conv_id, w->status.user_id) == 1 ? 1 : 0; });
}

/* ---- messages ---- */

size_t quorvane_worker_msg_count(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    // Bad arguments read as no messages.
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) { return quorvane_msgstore_msg_count(ms, conv_id); });
}

int quorvane_worker_msg_at(quorvane_worker *w, const uint8_t conv_id[16], size_t index, quorvane_ms_msgrec *out) {
    if (!w || !conv_id || !out) return -1;
    // The record is filled by index within the conversation's messages.
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_msg_at(ms, conv_id, index, out); });
}

int quorvane_worker_msg_by(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t counter,
                           quorvane_ms_msgrec *out) {
    if (!w || !conv_id || !author || !out) return -1;
    // A message is found by its author and that author's counter rather than by position.
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_find_msg(ms, conv_id, author, counter, out); });
}

// Bad arguments read as not allowed.
int quorvane_worker_can_delete(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_ms_msgrec *msg) {
    if (!w || !conv_id || !msg) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) {
        // a server administrator may delete anyone's message in a group or a channel
        return quorvane_msgstore_may_delete(ms, conv_id, w->status.user_id, msg->author, w->status.role);
    });
}
