// The worker's public functions for channels, instances, invites, retention,
// automatic roles and administration, and the connected run's instance work:
// avatars fetched one at a time and kept only when their digest matches,
// the default channels of a newly joined instance, and the scan that asks
// each channel we manage for its join requests.
#include "worker_internal.h"

#include "client_caps.h"
#include "engine_clock.h"
#include "n_digest.h"
#include "n_files.h"
#include "quorvane_bundle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// 600000 ms is ten minutes: a full join-request scan restarts at most this often, unless the joins
// epoch changes or no scan has run yet.
constexpr uint64_t JOINSCAN_EVERY_MS  = 600000;
constexpr uint64_t JOINSCAN_WAIT_MS   = 5000;    // a channel that does not answer is passed by after this
constexpr uint64_t AVATAR_WAIT_MS     = 30000;   // an avatar request the server leaves unanswered is dropped
// The same cap applies to a received image in avatar_digest and to the stored file read in
// avatar_current, so the two digests cover the same bytes.
constexpr size_t   AVATAR_HASHED_MAX  = 65536;   // the digest covers at most this much of a stored file
// Only a result of 0 that carries an id starts the default-channel join in inst_on_result.
constexpr uint8_t  INST_RESULT_OK     = 0;
// This is the system message that quorvane_worker_channel_approve sends into the channel after
// queueing the member's addition.
constexpr const char *MEMBER_JOINED   = "A member joined.";

// A command on one id (conversation, channel or instance), with an optional
// user id, flag byte and values.
int queue_cmd(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t *conv, const uint8_t *user = nullptr, uint8_t flag = 0,
              uint64_t value = 0, uint32_t value32 = 0) {
    // conv may be null for commands that name no conversation, such as the channel list and admin
    // commands; if allocation fails, -1 is returned before any field is set.
    quorvane_wcmd *c = wcmd_new(kind, conv);
    if (!c) return -1;
    // The user id goes into the command's own 16-byte id field; without a user, that field keeps
    // whatever wcmd_new gave it.
    if (user) std::memcpy(c->id, user, 16);
    c->flag = flag;
    c->value = value;
    c->value32 = value32;
    return cmd_enqueue(w, c);
}

// An instance command that first clears the instance-result copy.
int queue_inst(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t *conv, const uint8_t *user = nullptr, uint8_t flag = 0) {
    // The old instance result is cleared before queueing, so quorvane_worker_take_instance_result
    // cannot hand back an earlier answer as this command's. The clear happens even if queueing
    // then fails.
    if (!w || !conv) return -1;
    answer_clear(w, w->inst_result);
    return queue_cmd(w, kind, conv, user, flag);
}

// Admin commands carry no conversation id; user is null for the two list commands.
int queue_admin(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t *user, uint8_t flag) {
    if (!w) return -1;
    answer_clear(w, w->admin);
    return queue_cmd(w, kind, nullptr, user, flag);
}

// min(count, n) records of a list the run keeps, none while it is not ready.
template <class E, size_t N> size_t copy_when_ready(quorvane_worker *w, const qv_answer<qv_list<E, N>> &a, E *dst, size_t n) {
    // Both ready and count are read inside one worker_read, so they agree. For example, count 5
    // and n 3 copy 3 records; a cleared answer copies 0 bytes.
    if (!w || !dst) return 0;
    return worker_read(w, [&] {
        const size_t k = a.ready ? std::min(n, a.value.count) : 0;
        std::memcpy(dst, a.value.items, k * sizeof *dst);
        return k;
    });
}

// The digest is BLAKE2b-512 over at most the first 64 KiB, truncated to QV_INSTDIR_AVATAR_LEN
// bytes. On failure, false is returned and out is left untouched.
bool avatar_digest(const uint8_t *data, size_t len, uint8_t out[QV_INSTDIR_AVATAR_LEN]) {
    uint8_t full[N_DIGEST_BLAKE2B512_LEN];
    if (n_digest_blake2b512(data, std::min(len, AVATAR_HASHED_MAX), full) != 0) return false;
    std::memcpy(out, full, QV_INSTDIR_AVATAR_LEN);
    return true;
}

// The path is "<dir>/<32 hex digits>.png". Each snprintf writes two digits plus a terminator, so
// the 33-byte hex buffer holds all 16 bytes. The result is false with no avatar directory, or when
// the path would be truncated (n >= size).
bool avatar_file(const quorvane_worker *w, const uint8_t id[16], char *buf, size_t size) {
    if (!w->instavatar_dir) return false;
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", id[i]);
    const int n = snprintf(buf, size, "%s/%s.png", w->instavatar_dir, hex);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

// A cache: synced before it takes its name, its directory not. An avatar a
// power cut takes is fetched again, as one that no longer matches its
// announced digest is.
bool worker_keep_avatar(const char *path, const uint8_t *img, size_t len) {
    // Success is anything n_file_put reports other than N_FILE_FAILED; the file is created with
    // mode 0600.
    return n_file_put(path, img, len, 0600, N_FILE_CACHE) != N_FILE_FAILED;
}

namespace {

// Whether the stored file already is the announced avatar.
bool avatar_current(const quorvane_worker *w, const uint8_t id[16], const uint8_t digest[QV_INSTDIR_AVATAR_LEN]) {
    // The extra 64 bytes leave room for the slash, the 32 hex digits and ".png" after a directory
    // of up to QV_W_PATH_MAX.
    char path[QV_W_PATH_MAX + 64];
    if (!avatar_file(w, id, path, sizeof path)) return false;
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    // At most AVATAR_HASHED_MAX bytes are read, exactly what avatar_digest would hash. If malloc
    // fails, n stays 0 and the check below fails.
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(AVATAR_HASHED_MAX));
    const size_t n = buf ? std::fread(buf, 1, AVATAR_HASHED_MAX, f) : 0;
    std::fclose(f);
    uint8_t d[QV_INSTDIR_AVATAR_LEN];
    // A missing file, a failed allocation, a failed digest and a mismatch all count as not
    // current, so inst_on_list queues that instance's avatar for fetching.
    const bool same = buf && avatar_digest(buf, n, d) && std::memcmp(d, digest, sizeof d) == 0;
    std::free(buf);
    return same;
}

// This is a linear scan of the store's conversations. inst_on_list uses it to skip default
// channels the store already has.
bool conv_known(const quorvane_msgstore *ms, const uint8_t id[16]) {
    const size_t n = quorvane_msgstore_conv_count(ms);
    for (size_t i = 0; i < n; i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i);
        if (c && std::memcmp(c->id, id, 16) == 0) return true;
    }
    return false;
}

// A conversation whose join requests we may see: we hold channel role 1 or
// 2 in it, or we are a server admin and it has more than two members.
bool joinscan_wanted(const quorvane_worker *w, const uint8_t conv[16]) {
    // A server admin qualifies without a membership check, but only for conversations of more than
    // two members. Otherwise the first member record with our own id decides; if we are not a
    // member, the answer is false.
    const size_t n = quorvane_msgstore_member_count(w->ms, conv);
    if (w->status.role == 1 && n > 2) return true;
    for (size_t i = 0; i < n; i++) {
        uint8_t user[16], role = 0;
        if (quorvane_msgstore_member_at(w->ms, conv, i, user, nullptr, nullptr, &role) == 0 &&
            std::memcmp(user, w->status.user_id, 16) == 0)
            return role == 1 || role == 2;
    }
    return false;
}

// The channel's members with their roles (17-byte records) and the plan from
// the mask and the server users; -1 without a store, with no members or more than 64.
int autoroles_plan_now(quorvane_worker *w, const uint8_t conv[16], uint32_t mask, const uint8_t *users, size_t user_count,
                       quorvane_autorole_plan *plan) {
    // Each record is a 16-byte user id followed by the role byte at offset 16. The member count is
    // checked against QV_MS_MEMBER_MAX below so the records fit this array.
    uint8_t holders[QV_MS_MEMBER_MAX * QV_AUTOROLE_REC_LEN];
    size_t n = 0;
    uint8_t self[16];
    int rc = 0;
    // Members and our own id are gathered inside with_store; the plan is built after it returns,
    // from these local copies only.
    with_store(w, [&](quorvane_msgstore *ms) {
        const size_t count = ms ? quorvane_msgstore_member_count(ms, conv) : 0;
        if (count == 0 || count > QV_MS_MEMBER_MAX) {
            rc = -1;
            return;
        }
        // n counts the records read so far. A single failed read aborts the whole plan rather than
        // planning from a partial member list.
        for (; n < count; n++) {
            uint8_t *rec = holders + n * QV_AUTOROLE_REC_LEN;
            if (quorvane_msgstore_member_at(ms, conv, n, rec, nullptr, nullptr, rec + 16) != 0) {
                rc = -1;
                return;
            }
        }
        std::memcpy(self, w->status.user_id, 16);
    });
    if (rc != 0) return -1;
    return quorvane_autoroles_build_plan(mask, users, user_count, holders, n, self, plan);
}

}  // namespace

/* ---- channels and the directory ---- */

int quorvane_worker_channel_list(quorvane_worker *w) {
    // Clearing the directory first makes quorvane_worker_channel_dir_ready read 0 until the new
    // list has arrived.
    if (!w) return -1;
    answer_clear(w, w->dir);
    return queue_cmd(w, QV_WCMD_CHANNEL_LIST, nullptr);
}

int quorvane_worker_channel_dir_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->dir) : 0;
}

size_t quorvane_worker_channel_dir_copy(quorvane_worker *w, quorvane_channel_dir_entry *dst, size_t n) {
    return w ? copy_when_ready(w, w->dir, dst, n) : 0;
}

// The ready check sits in the loop condition, so a cleared directory reports every channel as
// unlisted.
int quorvane_worker_channel_is_listed(quorvane_worker *w, const uint8_t channel_id[16]) {
    if (!w || !channel_id) return 0;
    return worker_read(w, [&] {
        for (size_t i = 0; w->dir.ready && i < w->dir.value.count; i++)
            if (std::memcmp(w->dir.value.items[i].channel_id, channel_id, 16) == 0) return 1;
        return 0;
    });
}

int quorvane_worker_channel_set_listing(quorvane_worker *w, const uint8_t channel_id[16], const char *name) {
    if (!w || !channel_id) return -1;
    // A null or empty name queues the command with no text. A non-empty name must pass
    // quorvane_listing_name_valid, or nothing is queued and -1 is returned.
    if (name && *name && !quorvane_listing_name_valid(name, std::strlen(name))) return -1;
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_CHANNEL_SET_LISTING, channel_id), name && *name ? name : nullptr);
}

int quorvane_worker_channel_join(quorvane_worker *w, const uint8_t channel_id[16]) {
    return w && channel_id ? queue_cmd(w, QV_WCMD_CHANNEL_JOIN, channel_id) : -1;
}

int quorvane_worker_channel_join_list(quorvane_worker *w, const uint8_t channel_id[16]) {
    // The view is emptied, opened and pointed at this channel under mu before the command is
    // queued, so the worker cannot see the command while the view still names an earlier channel.
    if (!w || !channel_id) return -1;
    pthread_mutex_lock(&w->mu);
    w->joinview.clear();
    w->joinview_open = 1;
    std::memcpy(w->joinview_conv, channel_id, 16);
    pthread_mutex_unlock(&w->mu);
    return queue_cmd(w, QV_WCMD_CHANNEL_JOIN_LIST, channel_id);
}

int quorvane_worker_channel_join_reqs_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->joinview) : 0;
}

uint32_t quorvane_worker_channel_join_reqs_answers(quorvane_worker *w) {
    // The revision is read without waiting for ready; a caller compares it with its last value to
    // notice new answers.
    return w ? worker_read(w, [&] { return w->joinview.revision; }) : 0;
}

// At most min(n, count) requesters are copied; nothing is copied while the view is not ready.
size_t quorvane_worker_channel_join_reqs_copy(quorvane_worker *w, quorvane_member *dst, size_t n) {
    if (!w || !dst) return 0;
    return worker_read(w, [&] {
        const qv_join_reqs_copy &j = w->joinview.value;
        const size_t k = w->joinview.ready ? std::min(n, j.count) : 0;
        std::memcpy(dst, j.peers, k * sizeof *dst);
        return k;
    });
}

int quorvane_worker_channel_join_is_rejoin(quorvane_worker *w, const uint8_t user_id[16]) {
    if (!w || !user_id) return 0;
    return worker_read(w, [&] {
        const qv_join_reqs_copy &j = w->joinview.value;
        // rejoin is indexed in parallel with peers, so the flag at i belongs to peers[i]. A user
        // is reported as a rejoin only while the view is ready.
        for (size_t i = 0; w->joinview.ready && i < j.count; i++)
            if (j.rejoin[i] && std::memcmp(j.peers[i].user_id, user_id, 16) == 0) return 1;
        return 0;
    });
}

int quorvane_worker_channel_approve(quorvane_worker *w, const uint8_t channel_id[16], const quorvane_member *requester) {
    // Approval is a group addition followed by a system message. The message's result is ignored,
    // so 0 means only that the addition was queued.
    if (quorvane_worker_group_add(w, channel_id, requester) != 0) return -1;
    (void)quorvane_worker_send_system(w, channel_id, MEMBER_JOINED);
    return 0;
}

int quorvane_worker_channel_join_deny(quorvane_worker *w, const uint8_t channel_id[16], const uint8_t user_id[16]) {
    return w && channel_id && user_id ? queue_cmd(w, QV_WCMD_CHANNEL_JOIN_DENY, channel_id, user_id) : -1;
}

/* ---- instances and invites ---- */

int quorvane_worker_instance_meta_set(quorvane_worker *w, const uint8_t instance_id[16], const char *tags) {
    if (!w || !instance_id) return -1;
    // As in queue_inst, the instance-result copy is cleared so the result taken later belongs to
    // this command.
    answer_clear(w, w->inst_result);
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_INSTANCE_META_SET, instance_id), tags);
}

int quorvane_worker_channel_group_set(quorvane_worker *w, const uint8_t channel_id[16], uint8_t category, uint8_t second, uint8_t flags) {
    if (!w || !channel_id) return -1;
    answer_clear(w, w->inst_result);
    quorvane_wcmd *c = wcmd_new(QV_WCMD_CHANNEL_GROUP_SET, channel_id);
    if (!c) return -1;
    // The three settings travel in the first three bytes of ref; the rest of ref is not written
    // here.
    c->ref[0] = category;
    c->ref[1] = second;
    c->ref[2] = flags;
    return cmd_enqueue(w, c);
}

int quorvane_worker_instance_kick(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t value) {
    // A null user is rejected here; queue_inst checks w and the instance id. The value travels in
    // the flag byte.
    return user_id ? queue_inst(w, QV_WCMD_INSTANCE_KICK, instance_id, user_id, value) : -1;
}

int quorvane_worker_instance_role_set(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t role) {
    return user_id ? queue_inst(w, QV_WCMD_INSTANCE_ROLE_SET, instance_id, user_id, role) : -1;
}

// The invite code travels in the command's 16-byte conversation id, and the result arrives through
// the instance-result copy.
int quorvane_worker_instance_join(quorvane_worker *w, const uint8_t invite_code[16]) { return queue_inst(w, QV_WCMD_INSTANCE_JOIN, invite_code); }
int quorvane_worker_instance_leave(quorvane_worker *w, const uint8_t instance_id[16]) { return queue_inst(w, QV_WCMD_INSTANCE_LEAVE, instance_id); }

int quorvane_worker_invite_create(quorvane_worker *w, const uint8_t instance_id[16], uint64_t value64, uint32_t value32) {
    if (!w || !instance_id) return -1;
    answer_clear(w, w->inst_result);
    // value64 is carried in the command's value field and value32 in its value32 field.
    return queue_cmd(w, QV_WCMD_INVITE_CREATE, instance_id, nullptr, 0, value64, value32);
}

int quorvane_worker_invite_list(quorvane_worker *w, const uint8_t instance_id[16]) {
    if (!w || !instance_id) return -1;
    // the list before this request is not its answer: a screen polling the ready flag waits for the new one
    answer_clear(w, w->invites);
    return queue_cmd(w, QV_WCMD_INVITE_LIST, instance_id);
}

int quorvane_worker_invite_revoke(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t token[32]) {
    if (!w || !instance_id || !token) return -1;
    answer_clear(w, w->inst_result);
    quorvane_wcmd *c = wcmd_new(QV_WCMD_INVITE_REVOKE, instance_id);
    if (!c) return -1;
    // The 32-byte token fills ref from its start.
    std::memcpy(c->ref, token, 32);
    return cmd_enqueue(w, c);
}

// The answer is read under worker_read, copied out, then cleared, so each answer is taken once. It
// returns 1 when one was taken and 0 when none was ready. The id and second id are written only
// when their has flags are set.
int quorvane_worker_take_instance_result(quorvane_worker *w, uint8_t *result, uint8_t id[16], int *has, uint8_t second[16], int *has_second) {
    if (!w) return 0;
    cs_inst_result r{};
    const int ready = worker_read(w, [&] { return w->inst_result.read(&r); });
    if (!ready) return 0;
    if (result) *result = r.result;
    if (has) *has = r.has_id;
    if (id && r.has_id) std::memcpy(id, r.id, 16);
    if (has_second) *has_second = r.has_second;
    if (second && r.has_second) std::memcpy(second, r.second, 16);
    answer_clear(w, w->inst_result);
    return 1;
}

int quorvane_worker_invites_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->invites) : 0;
}

size_t quorvane_worker_invites_copy(quorvane_worker *w, quorvane_invite *dst, size_t n) {
    return w ? copy_when_ready(w, w->invites, dst, n) : 0;
}

int quorvane_worker_instance_members_get(quorvane_worker *w, const uint8_t instance_id[16]) {
    if (!w || !instance_id) return -1;
    // The instance being asked about is recorded under mu before the old answer is cleared and the
    // command is queued.
    pthread_mutex_lock(&w->mu);
    std::memcpy(w->members_inst, instance_id, 16);
    pthread_mutex_unlock(&w->mu);
    answer_clear(w, w->members);  // as every request: the answer before is not this one's
    return queue_cmd(w, QV_WCMD_INSTANCE_MEMBERS_GET, instance_id);
}

int quorvane_worker_instance_members_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->members) : 0;
}

// The second id list is copied only when both second and second_count are given, capped by limit;
// second_count is 0 while the answer is not ready.
size_t quorvane_worker_instance_members_copy(quorvane_worker *w, uint8_t (*ids)[16], uint8_t *roles, size_t n, uint8_t (*second)[16],
                                             size_t *second_count, size_t limit) {
    if (!w) return 0;
    return worker_read(w, [&] {
        const cs_inst_members &m = w->members.value;
        const size_t k = w->members.ready ? std::min(n, m.count) : 0;
        if (ids) std::memcpy(ids, m.ids, k * 16);
        if (roles) std::memcpy(roles, m.roles, k);
        if (second && second_count) {
            *second_count = w->members.ready ? std::min(limit, m.second_count) : 0;
            std::memcpy(second, m.second_ids, *second_count * 16);
        }
        return k;
    });
}

uint32_t quorvane_worker_instances_epoch(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->instances_revision; }) : 0;
}

size_t quorvane_worker_instance_count(quorvane_worker *w) {
    // The count is 0 until an instance list has been received.
    return w ? worker_read(w, [&] { return w->instances ? w->instance_count : size_t{0}; }) : 0;
}

int quorvane_worker_instance_at(quorvane_worker *w, size_t index, quorvane_instdir_entry *out) {
    if (!w || !out) return -1;
    return worker_read(w, [&] {
        // An out-of-range index returns -1 and leaves out untouched; otherwise the whole entry is
        // copied by value.
        if (!w->instances || index >= w->instance_count) return -1;
        *out = w->instances[index];
        return 0;
    });
}

// inst_step raises this revision each time it stores a verified avatar, so a caller that sees it
// change reloads the images.
uint32_t quorvane_worker_avatar_epoch(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->avatar_revision; }) : 0;
}

int quorvane_worker_avatar_path(quorvane_worker *w, const uint8_t instance_id[16], char *buf, size_t size) {
    if (!w || !instance_id || !buf || !size) return -1;
    // The path is returned whether or not the file exists yet; -1 means only no avatar directory
    // or too small a buffer.
    return worker_read(w, [&] { return avatar_file(w, instance_id, buf, size) ? 0 : -1; });
}

/* ---- retention, automatic roles and administration ---- */

int quorvane_worker_retention_get(quorvane_worker *w, const uint8_t *conv_id) {
    // A null conv_id asks for the server-wide setting; the flag byte records whether a
    // conversation was given (1) or not (0).
    if (!w) return -1;
    answer_clear(w, w->retention);
    return queue_cmd(w, QV_WCMD_RETENTION_GET, conv_id, nullptr, conv_id ? 1 : 0);
}

int quorvane_worker_retention_set(quorvane_worker *w, const uint8_t *conv_id, uint32_t value) {
    if (!w) return -1;
    answer_clear(w, w->retention);
    // The new retention value travels in value32, with the same flag rule as the getter.
    return queue_cmd(w, QV_WCMD_RETENTION_SET, conv_id, nullptr, conv_id ? 1 : 0, 0, value);
}

int quorvane_worker_retention_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->retention) : 0;
}

// Reading does not clear the answer, so repeated reads return the same value. The id is copied
// only when the answer names a conversation.
int quorvane_worker_retention_read(quorvane_worker *w, int *has, uint8_t id[16], uint32_t *value) {
    if (!w) return 0;
    cs_retention a{};
    if (!worker_read(w, [&] { return w->retention.read(&a); })) return 0;
    if (has) *has = a.has_id;
    if (id && a.has_id) std::memcpy(id, a.conv, 16);
    if (value) *value = a.value;
    return 1;
}

int quorvane_worker_auto_roles_get(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    answer_clear(w, w->auto_roles);
    return queue_cmd(w, QV_WCMD_AUTO_ROLES_GET, conv_id);
}

int quorvane_worker_auto_roles_set(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask) {
    // Unlike the getter, setting does not clear the auto_roles answer.
    return w && conv_id ? queue_cmd(w, QV_WCMD_AUTO_ROLES_SET, conv_id, nullptr, 0, 0, mask) : -1;
}

int quorvane_worker_auto_roles_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->auto_roles) : 0;
}

int quorvane_worker_auto_roles_read(quorvane_worker *w, uint8_t id[16], uint32_t *mask) {
    if (!w) return 0;
    cs_auto_roles a{};
    if (!worker_read(w, [&] { return w->auto_roles.read(&a); })) return 0;
    // The conversation id is copied whenever id is given; the answer has no has-id flag to check.
    if (id) std::memcpy(id, a.conv, 16);
    if (mask) *mask = a.mask;
    return 1;
}

uint32_t quorvane_worker_roles_epoch(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->roles_epoch; }) : 0;
}

uint32_t quorvane_worker_joins_epoch(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->joins_epoch; }) : 0;
}

// Each call queues at most one removal, the first in the plan, and returns 1 when it did, 0 when
// there is nothing to remove or the mask is 0, and -1 on failure. For example, a plan of 2 adds
// and 1 removal sets out_count to 3 and returns 1. The plan is rebuilt from the store on every
// call.
int quorvane_worker_autoroles_reconcile_step(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask, const uint8_t *users,
                                             size_t user_count, size_t *out_count) {
    if (out_count) *out_count = 0;
    if (!w || !conv_id) return -1;
    if (mask == 0) return 0;
    quorvane_autorole_plan plan{};
    if (autoroles_plan_now(w, conv_id, mask, users, user_count, &plan) != 0) return -1;
    if (out_count) *out_count = plan.add_count + plan.remove_count;
    if (plan.remove_count == 0) return 0;
    return quorvane_worker_group_remove(w, conv_id, plan.remove[0]) == 0 ? 1 : -1;
}

// This returns how many pending additions were copied, capped by n; a null dst copies none and
// returns 0.
int quorvane_worker_autoroles_pending_adds(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask, const uint8_t *users,
                                           size_t user_count, uint8_t (*dst)[16], size_t n) {
    if (!w || !conv_id) return -1;
    if (mask == 0) return 0;
    quorvane_autorole_plan plan{};
    if (autoroles_plan_now(w, conv_id, mask, users, user_count, &plan) != 0) return -1;
    const size_t k = dst ? std::min<size_t>(n, plan.add_count) : 0;
    if (k) std::memcpy(dst, plan.add, k * 16);
    return static_cast<int>(k);
}

int quorvane_worker_admin_list_pending(quorvane_worker *w) { return queue_admin(w, QV_WCMD_ADMIN_LIST_PENDING, nullptr, 0); }
int quorvane_worker_admin_list_users(quorvane_worker *w) { return queue_admin(w, QV_WCMD_ADMIN_LIST_USERS, nullptr, 0); }

int quorvane_worker_admin_approve(quorvane_worker *w, const uint8_t user_id[16], uint8_t value) {
    return user_id ? queue_admin(w, QV_WCMD_ADMIN_APPROVE, user_id, value) : -1;
}

int quorvane_worker_admin_set_role(quorvane_worker *w, const uint8_t user_id[16], uint8_t role) {
    return user_id ? queue_admin(w, QV_WCMD_ADMIN_SET_ROLE, user_id, role) : -1;
}

int quorvane_worker_admin_set_mod_scope(quorvane_worker *w, const uint8_t user_id[16], int all, const uint8_t (*channel_ids)[16], size_t n) {
    // More than QV_W_MOD_SCOPE_MAX channels, or a non-zero n with no list, is rejected before
    // anything is cleared or queued.
    if (!w || !user_id || n > QV_W_MOD_SCOPE_MAX || (n && !channel_ids)) return -1;
    answer_clear(w, w->admin);
    quorvane_wcmd *c = wcmd_new(QV_WCMD_ADMIN_SET_MOD_SCOPE, nullptr);
    if (!c) return -1;
    std::memcpy(c->id, user_id, 16);
    // Any non-zero all is stored as 1.
    c->flag = all ? 1 : 0;
    if (n) {
        // The channel list is copied into memory owned by the command. If that allocation fails,
        // the command is freed and nothing is queued; with n of 0 no list is attached.
        c->list = static_cast<uint8_t(*)[16]>(std::malloc(n * 16));
        if (!c->list) {
            wcmd_free(c);
            return -1;
        }
        std::memcpy(c->list, channel_ids, n * 16);
        c->list_count = n;
    }
    return cmd_enqueue(w, c);
}

int quorvane_worker_admin_ready(quorvane_worker *w) {
    return w ? answer_ready(w, w->admin) : 0;
}

// The status is read on its own, with no check of the admin answer's ready flag.
uint8_t quorvane_worker_admin_status(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->admin_status; }) : 0;
}

size_t quorvane_worker_admin_pending_copy(quorvane_worker *w, quorvane_admin_entry *dst, size_t n) {
    return w ? copy_when_ready(w, w->admin, dst, n) : 0;
}

/* ---- the connected run's instance work (mu held) ---- */

void inst_on_list(quorvane_worker *w) {
    // The fetch queue is rebuilt on each new list. It takes up to QV_W_INST_AVATARS instances, in
    // list order, whose announced avatar is not already stored with a matching digest.
    w->inst_av_count = 0;
    for (size_t i = 0; i < w->instance_count && w->inst_av_count < QV_W_INST_AVATARS; i++) {
        const quorvane_instdir_entry &e = w->instances[i];
        if (!e.has_avatar || avatar_current(w, e.instance_id, e.avatar_digest)) continue;
        std::memcpy(w->inst_av[w->inst_av_count].id, e.instance_id, 16);
        std::memcpy(w->inst_av[w->inst_av_count].digest, e.avatar_digest, QV_INSTDIR_AVATAR_LEN);
        w->inst_av_count++;
    }
    // Automatic joining needs a successful instance join recorded by inst_on_result and an open
    // store.
    if (!w->autojoin_pending || !w->ms) return;
    for (size_t i = 0; i < w->instance_count; i++) {
        const quorvane_instdir_entry &e = w->instances[i];
        // Once the joined instance appears, pending is cleared and its default conversations not
        // yet in the store are queued, up to QV_INSTDIR_CONVS_MAX. If the instance is not in this
        // list, pending stays set for the next one.
        if (std::memcmp(e.instance_id, w->autojoin_inst, 16) != 0) continue;
        w->autojoin_pending = 0;
        for (size_t k = 0; k < e.conversation_count; k++)
            if ((e.conversation_flags[k] & QV_INSTDIR_CONV_DEFAULT) && !conv_known(w->ms, e.conversation_id[k]))
                if (w->autojoin_count < QV_INSTDIR_CONVS_MAX) std::memcpy(w->autojoin_ids[w->autojoin_count++], e.conversation_id[k], 16);
    }
}

void inst_on_result(quorvane_worker *w) {
    const cs_inst_result &r = w->inst_result.value;
    // The id of a successful result names the instance whose default channels the next list should
    // supply.
    if (r.result == INST_RESULT_OK && r.has_id) {
        w->autojoin_pending = 1;
        std::memcpy(w->autojoin_inst, r.id, 16);
    }
}

// The list is asked for on the server's push of a change, and behind every
// request of ours that may change it: the push reaches only connections
// whose sync has ended, and the program syncs every few seconds.
void inst_ask_list(quorvane_cs *cs) { (void)quorvane_cs_instance_list(cs); }

void inst_step(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    // Every queued default channel gets one join request, and the queue is emptied whatever each
    // send returns.
    for (size_t i = 0; i < w->autojoin_count; i++) (void)quorvane_cs_channel_join_request(cs, w->autojoin_ids[i]);
    w->autojoin_count = 0;
    uint8_t id[16];

    // avatars: one request at a time
    uint8_t *img = nullptr;
    size_t len = 0;
    // An avatar answer is used only when a request is in flight and its id matches the head of the
    // queue; any other image is just freed.
    if (quorvane_cs_take_instance_avatar(cs, id, &img, &len)) {
        if (w->inst_av_inflight && w->inst_av_count && std::memcmp(id, w->inst_av[0].id, 16) == 0) {
            uint8_t d[QV_INSTDIR_AVATAR_LEN];
            char path[QV_W_PATH_MAX + 64];
            // The image is stored only if its digest matches the announced one, and the revision
            // is raised only when storing succeeds. The head is dropped either way, so a mismatch
            // waits for the next list to be queued again.
            if (img && avatar_digest(img, len, d) && std::memcmp(d, w->inst_av[0].digest, sizeof d) == 0 &&
                avatar_file(w, id, path, sizeof path) && worker_keep_avatar(path, img, len))
                w->avatar_revision++;
            // The queue shifts down by one; the count checked above guarantees at least one entry.
            std::memmove(w->inst_av, w->inst_av + 1, (w->inst_av_count - 1) * sizeof w->inst_av[0]);
            w->inst_av_count--;
            w->inst_av_inflight = 0;
        }
        std::free(img);
    }
    // An unanswered request is dropped after 30 s. For example, a request sent at 1000 ms is
    // dropped at 31000 ms.
    if (w->inst_av_inflight && now - w->inst_av_sent_ms >= AVATAR_WAIT_MS) {
        std::memmove(w->inst_av, w->inst_av + 1, (w->inst_av_count - 1) * sizeof w->inst_av[0]);
        w->inst_av_count--;
        w->inst_av_inflight = 0;
    }
    // A new request goes out only when none is in flight; if the send fails, it is tried again on
    // the next step.
    if (!w->inst_av_inflight && w->inst_av_count && quorvane_cs_instance_avatar_get(cs, w->inst_av[0].id) == 0) {
        w->inst_av_inflight = 1;
        w->inst_av_sent_ms = now;
    }

    // join-list scan, one channel at a time, after the first sync
    if (!w->ms || w->first_sync_pending || !w->last_sync) return;
    // A scan restarts from the first conversation on the first run, when the next scan time
    // arrives, or when the joins epoch moves. For example, a scan started at 0 ms restarts at
    // 600000 ms.
    if (!w->joinscan_ran || now >= w->next_joinscan_ms || w->joins_epoch != w->joinscan_epoch) {
        w->joinscan_ran = 1;
        w->joinscan_active = 1;
        w->joinscan_index = 0;
        w->joinscan_waiting = 0;
        w->joinscan_epoch = w->joins_epoch;
        w->next_joinscan_ms = now + JOINSCAN_EVERY_MS;
    }
    if (!w->joinscan_active) return;
    // After a request, the scan waits until the answer names this channel or 5 s pass; either way
    // it moves on.
    if (w->joinscan_waiting) {
        uint8_t answered[16];
        const bool got = quorvane_cs_join_reqs_ready(cs) && quorvane_cs_join_reqs_conv(cs, answered) &&
                         std::memcmp(answered, w->joinscan_conv, 16) == 0;
        if (!got && now - w->joinscan_sent_ms < JOINSCAN_WAIT_MS) return;
        w->joinscan_waiting = 0;
    }
    const size_t n = quorvane_msgstore_conv_count(w->ms);
    // The index persists across steps, so at most one channel's list is requested per step.
    for (; w->joinscan_index < n; w->joinscan_index++) {
        const quorvane_ms_conv *rec = quorvane_msgstore_conv_at(w->ms, w->joinscan_index);
        const uint8_t *conv = rec ? rec->id : nullptr;
        if (!conv || !joinscan_wanted(w, conv)) continue;
        if (quorvane_cs_channel_join_list(cs, conv) != 0) return;  // the send ring is full: again next pass
        std::memcpy(w->joinscan_conv, conv, 16);
        w->joinscan_waiting = 1;
        w->joinscan_sent_ms = now;
        // Advancing past this channel makes the next step continue with the following
        // conversation.
        w->joinscan_index++;
        return;
    }
    // Every conversation has been visited; no more requests go out until the next restart.
    w->joinscan_active = 0;
}
