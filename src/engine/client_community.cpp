/*
 * Builds and sends the community requests of a signed-in session (instances, channels, invites,
 * join requests, retention, roles, moderation, administration, back-fill) and reads the server's
 * answers into the answer slots of cs->community. Each request checks sign-in, clears or
 * un-readies the slot its answer will fill, and sends one TLV body through send_frame. The frame
 * table maps each answer frame type to a parser that fills that slot, or to a handler that bumps
 * an epoch counter. The getters then copy or take what a slot holds, most of them only once it is
 * ready. Back-fill keeps its in-flight state in cs->deliver, so one back-fill at a time can be
 * open until its end frame closes it.
 */
#include "client_community.h"

#include "client_session.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_frames.h"
#include "quorvane_proto.h"
#include "quorvane_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {


// TLV tags of the community frames, both the ones written into requests and the ones read back
// from answers; TAG_KEY is the only one below ten.
constexpr uint8_t TAG_NAME = 1, TAG_USER_ID = 14, TAG_ROLE = 15, TAG_CONV = 17, TAG_MEMBER = 19, TAG_POSITION = 21,
                  TAG_DATA = 25, TAG_CH_ROLE = 28, TAG_STATUS = 34, TAG_SECOND = 35, TAG_MOD = 36, TAG_MOD_ALL = 37,
                  TAG_COUNT = 40, TAG_PURGE = 42, TAG_RETENTION = 43, TAG_AUTO_ROLES = 44, TAG_INSTANCE = 56,
                  TAG_META = 61, TAG_CODE = 63, TAG_INVITE_U64 = 64, TAG_INVITE_U32 = 65, TAG_INVITE_U32B = 66,
                  TAG_TOKEN = 67, TAG_INST_STATUS = 68, TAG_GROUP = 69, TAG_KICK = 70, TAG_INST_MEMBER = 72,
                  TAG_INST_SECOND = 73, TAG_LIMIT = 74, TAG_FLAG = 75, TAG_REJOIN = 92, TAG_LISTING = 99, TAG_KEY = 4;

// Conversation, channel, instance, user and invite-code identifiers are all 16 bytes on the wire.
constexpr size_t ID = 16;
constexpr size_t HEAD = QV_TLV_HEAD_LEN;

// Every request starts with this check, so a null session and a session that is not signed in both
// give -1 before any state is touched.
bool signed_in(const quorvane_cs *cs) { return cs && cs->state == QV_CS_SIGNED_IN; }

// A small body built on the stack; `send` finishes it and hands it to the connection.
template <size_t N>
struct body {
    // Sized by each caller from HEAD and the value lengths it will put, so a body holds exactly
    // the records that caller writes.
    uint8_t buf[N];
    quorvane_tlv_writer w;
    body() { quorvane_tlv_writer_init(&w, buf, N); }
    // The buffer may hold keys, tokens or identifiers, so it is wiped however the body goes out of
    // scope, sent or not.
    ~body() { quorvane_cleanse(buf, N); }
    // The return of each put is dropped so calls can chain; send gives -1 only when finish or
    // send_frame fails.
    body &put(uint8_t tag, const void *v, size_t n) { (void)quorvane_tlv_put(&w, tag, v, n); return *this; }
    body &u8(uint8_t tag, uint8_t v) { (void)quorvane_tlv_put_u8(&w, tag, v); return *this; }
    body &u32(uint8_t tag, uint32_t v) { (void)quorvane_tlv_put_u32(&w, tag, v); return *this; }
    body &u64(uint8_t tag, uint64_t v) { (void)quorvane_tlv_put_u64(&w, tag, v); return *this; }
    int send(quorvane_cs *cs, uint8_t type) {
        size_t n = 0;
        if (quorvane_tlv_writer_finish(&w, &n) != 0) return -1;
        // Any nonzero result of send_frame is folded to -1, matching the request convention of 0
        // queued or -1.
        return send_frame(cs, type, buf, n) == 0 ? 0 : -1;
    }
};

// A frame with no body at all, used by the list requests that take no argument.
int send_empty(quorvane_cs *cs, uint8_t type) { return send_frame(cs, type, nullptr, 0) == 0 ? 0 : -1; }

int send_id(quorvane_cs *cs, uint8_t type, uint8_t tag, const uint8_t id[16]) {
    // One record: TAG plus a 16-byte id, which is exactly HEAD + ID bytes.
    return body<HEAD + ID>().put(tag, id, ID).send(cs, type);
}

// Instance operations on one user (kick, role): instance id, user id and a one-byte value in that
// order, after the pending instance result is cleared so a later take sees only this request's
// answer.
int send_inst_user_op(quorvane_cs *cs, uint8_t type, const uint8_t inst[16], const uint8_t user[16], uint8_t tag, uint8_t v) {
    if (!signed_in(cs) || !inst || !user) return -1;
    cs->community.inst_result.clear();
    return body<3 * HEAD + 2 * ID + 1>().put(TAG_INSTANCE, inst, ID).put(TAG_USER_ID, user, ID).u8(tag, v).send(cs, type);
}

// An empty request for a list: the held list is cleared first.
template <class T> int list_request(quorvane_cs *cs, qv_answer<T> cs_community_state::*list, uint8_t type) {
    // The list slot is named by a member pointer, so one template serves the instance,
    // channel-directory and admin lists alike.
    if (!signed_in(cs)) return -1;
    (cs->community.*list).clear();
    return send_empty(cs, type);
}

// Request carrying only an instance id under TAG_INSTANCE.
int send_iid_frame(quorvane_cs *cs, uint8_t type, const uint8_t inst[16]) {
    if (!signed_in(cs) || !inst) return -1;
    return send_id(cs, type, TAG_INSTANCE, inst);
}

// Channel operations on one member: the conversation id under TAG_CONV, the user under TAG_MEMBER,
// then the value; the body leaves room for a value of up to 8 bytes, the longest any caller
// passes.
int send_conv_user_op(quorvane_cs *cs, uint8_t type, const uint8_t conv[16], const uint8_t user[16], uint8_t tag, const uint8_t *v,
                      size_t vlen) {
    if (!signed_in(cs) || !conv || !user) return -1;
    return body<3 * HEAD + 2 * ID + 8>().put(TAG_CONV, conv, ID).put(TAG_MEMBER, user, ID).put(tag, v, vlen).send(cs, type);
}

// Walks the records of a list; false when the list is cut short or a record is truncated.
template <typename F>
bool walk(const uint8_t *p, size_t len, F &&fn) {
    // A reader over the whole payload; records are visited in the order they appear, so the
    // callers can pair a record with the one before it.
    quorvane_tlv_reader r;
    quorvane_tlv_reader_init(&r, p, len);
    uint8_t tag = 0;
    const uint8_t *v = nullptr;
    size_t vl = 0;
    for (;;) {
        const int rc = quorvane_tlv_next(&r, &tag, &v, &vl);
        // The reader's -5 is taken as the regular end of the records; any other nonzero code means
        // the list stopped on a bad record, and the records already handed to fn stay handed.
        if (rc == -5) return true;
        if (rc != 0) return false;
        fn(tag, v, vl);
    }
}

/* ---- answers ---- */

void on_admin_list(cs_community_state &c, const uint8_t *p, size_t len) {
    // even a malformed list answers the waiting caller
    c.admin.fill([&](cs_admin_list &l) {
        // The fill starts from a zeroed list, so entries and status left unset by the frame read
        // as zero.
        std::memset(&l, 0, sizeof l);
        const uint8_t *v = nullptr;
        size_t vl = 0;
        // The status record is looked up on its own, wherever it sits in the frame; an unreadable
        // value leaves status at zero.
        if (quorvane_tlv_find(p, len, TAG_STATUS, &v, &vl) == 0) (void)quorvane_tlv_get_u8(v, vl, &l.status);
        bool open = false;  // an entry of this list is being filled
        (void)walk(p, len, [&](uint8_t tag, const uint8_t *val, size_t n) {
            if (tag == TAG_USER_ID && n == ID) {
                // A user id opens a new entry; once the list is full open turns false, so the
                // name, role and second of every dropped user are ignored instead of landing on
                // the last kept entry.
                open = l.count < QV_CS_ADMIN_ENTRIES;
                if (open) std::memcpy(l.entries[l.count++].user_id, val, ID);
                return;
            }
            if (!open) return;
            // open is only true after an entry was added, so count is at least one here.
            quorvane_admin_entry &e = l.entries[l.count - 1];
            if (tag == TAG_NAME) quorvane_copy_text(e.name, sizeof e.name, val, n);
            else if (tag == TAG_ROLE && n == 1) e.role = val[0];
            else if (tag == TAG_SECOND && n == 1) e.second = val[0];
        });
    });
}

void on_channel_dir(cs_community_state &c, const uint8_t *p, size_t len) {
    // Entries are gathered in a heap array first, so a list that fails to parse leaves the held
    // directory and its ready flag untouched.
    auto dir = std::make_unique<quorvane_channel_dir_entry[]>(QV_CS_CHANNEL_DIR);
    size_t count = 0;
    const uint8_t *held = nullptr;
    bool open = false;
    const bool ok = walk(p, len, [&](uint8_t tag, const uint8_t *v, size_t n) {
        // A channel id is only held; the entry is made by the count that follows it, and a new id
        // closes any entry still open for names.
        if (tag == TAG_CONV && n == ID) {
            held = v;
            open = false;
        } else if (tag == TAG_COUNT && n == 4 && held) {
            // Example: CONV a, COUNT 3, LISTING x, CONV b, LISTING y, COUNT 5 gives entry a (3,
            // name x) and entry b (5, no name), since y came while no entry was open.
            open = count < QV_CS_CHANNEL_DIR;
            if (!open) return;
            std::memcpy(dir[count].channel_id, held, ID);
            dir[count].count = qv_bytes::get_be32(v);
            count++;
            // Clearing held makes a second count after one channel id count for nothing.
            held = nullptr;
        } else if (tag == TAG_LISTING && open && n < QV_CS_LISTING_LEN &&
                   quorvane_listing_name_valid(reinterpret_cast<const char *>(v), n) == 1) {
            // A listing name is taken only if shorter than QV_CS_LISTING_LEN and accepted by
            // quorvane_listing_name_valid, and it goes to the entry just made.
            quorvane_copy_text(dir[count - 1].name, sizeof dir[count - 1].name, v, n);
        }
    });
    // A truncated or cut-short directory answers nobody: the slot stays as the request left it.
    if (!ok) return;
    c.dir.fill([&](auto &l) {
        std::memcpy(l.items, dir.get(), count * sizeof *l.items);
        // Slots past count are zeroed so a copy never shows entries of an earlier answer.
        std::memset(l.items + count, 0, (QV_CS_CHANNEL_DIR - count) * sizeof *l.items);
        l.count = count;
    });
}

void on_join_reqs(cs_community_state &c, const uint8_t *p, size_t len) {
    struct lists {
        // User ids, their identity keys and rejoin ids are kept in separate arrays, each capped at
        // QV_CS_JOIN_REQS.
        uint8_t ids[QV_CS_JOIN_REQS][16], keys[QV_CS_JOIN_REQS][32], rejoin[QV_CS_JOIN_REQS][16], conv[16];
        size_t n = 0, rn = 0;
        int has_conv = 0;
    };
    auto l = std::make_unique<lists>();
    const uint8_t *held = nullptr;
    const bool ok = walk(p, len, [&](uint8_t tag, const uint8_t *v, size_t n) {
        // Only the first conversation id of the frame is kept; later ones are ignored.
        if (tag == TAG_CONV && n == ID && !l->has_conv) {
            std::memcpy(l->conv, v, ID);
            l->has_conv = 1;
        } else if (tag == TAG_USER_ID && n == ID) {
            held = v;
        } else if (tag == TAG_KEY && n == 32 && held) {
            if (l->n < QV_CS_JOIN_REQS) {
                std::memcpy(l->ids[l->n], held, ID);
                std::memcpy(l->keys[l->n], v, 32);
                l->n++;
            }
            held = nullptr;
        } else if (tag == TAG_REJOIN && n == ID && l->rn < QV_CS_JOIN_REQS) {
            std::memcpy(l->rejoin[l->rn++], v, ID);
        }
    });
    // As with the directory, a malformed list leaves the slot unfilled.
    if (!ok) return;
    c.joins.fill([&](cs_join_reqs &j) {
        std::memcpy(j.ids, l->ids, sizeof j.ids);
        std::memcpy(j.keys, l->keys, sizeof j.keys);
        std::memcpy(j.rejoin_ids, l->rejoin, sizeof j.rejoin_ids);
        std::memcpy(j.conv, l->conv, ID);
        j.has_conv = l->has_conv;
        j.count = l->n;
        j.rejoin_count = l->rn;
    });
}

void on_retention(cs_community_state &c, const uint8_t *p, size_t len) {
    const uint8_t *v = nullptr, *id = nullptr;
    size_t vl = 0;
    uint32_t value = 0;
    // Without a readable 32-bit retention value the frame fills nothing, and a caller waiting on
    // retention keeps seeing it not ready.
    if (quorvane_tlv_find(p, len, TAG_RETENTION, &v, &vl) != 0 || quorvane_tlv_get_u32(v, vl, &value) != 0) return;
    c.retention.fill([&](cs_retention &r) {
        // The conversation id is optional; without it has_id is false and conv is zeroed, which
        // the caller reads as a setting that is not tied to one conversation.
        r.has_id = quorvane_tlv_find_fixed(p, len, TAG_CONV, ID, &id) == 0;
        if (r.has_id) std::memcpy(r.conv, id, ID);
        else std::memset(r.conv, 0, ID);
        r.value = value;
    });
}

void on_auto_roles(cs_community_state &c, const uint8_t *p, size_t len) {
    const uint8_t *v = nullptr, *id = nullptr;
    size_t vl = 0;
    uint32_t mask = 0;
    // Same shape as retention: the mask is required, the conversation id optional.
    if (quorvane_tlv_find(p, len, TAG_AUTO_ROLES, &v, &vl) != 0 || quorvane_tlv_get_u32(v, vl, &mask) != 0) return;
    c.auto_roles.fill([&](cs_auto_roles &a) {
        // Here no flag records whether the id came, so an absent id reads as sixteen zero bytes.
        if (quorvane_tlv_find_fixed(p, len, TAG_CONV, ID, &id) == 0) std::memcpy(a.conv, id, ID);
        else std::memset(a.conv, 0, ID);
        a.mask = mask;
    });
}

void on_instances(cs_community_state &c, const uint8_t *p, size_t len) {
    c.instances.fill([&](auto &l) {
        size_t cursor = 0, n = 0;
        while (n < QV_CS_INSTANCES && quorvane_instdir_next(p, len, &cursor, &l.items[n]) == 0) n++;
        // The rest of the array is zeroed so entries of an older answer do not show through.
        for (size_t i = n; i < QV_CS_INSTANCES; i++) std::memset(&l.items[i], 0, sizeof l.items[i]);
        l.count = n;
    });
}

void on_invites(cs_community_state &c, const uint8_t *p, size_t len) {
    // even a malformed list answers the waiting caller
    c.invites.fill([&](auto &l) {
        // Zeroed first so an invite reads zero in every field the frame leaves out.
        std::memset(&l, 0, sizeof l);
        bool open = false;
        (void)walk(p, len, [&](uint8_t tag, const uint8_t *v, size_t n) {
            // Each 32-byte token opens an invite; the records after it fill that invite until the
            // next token, and the fields of tokens beyond QV_CS_INVITES are dropped.
            if (tag == TAG_TOKEN && n == 32) {
                open = l.count < QV_CS_INVITES;
                if (open) std::memcpy(l.items[l.count++].token, v, 32);
                return;
            }
            if (!open) return;
            quorvane_invite &e = l.items[l.count - 1];
            if (tag == TAG_INVITE_U64 && n == 8) e.value64 = qv_bytes::get_be64(v);
            else if (tag == TAG_INVITE_U32 && n == 4) e.value65 = qv_bytes::get_be32(v);
            else if (tag == TAG_INVITE_U32B && n == 4) e.value66 = qv_bytes::get_be32(v);
            else if (tag == TAG_USER_ID && n == ID) std::memcpy(e.user_id, v, ID);
        });
    });
}

void on_instance_result(cs_community_state &c, const uint8_t *p, size_t len) {
    // Clearing before filling means the answer always replaces whatever result was still untaken.
    c.inst_result.clear();
    c.inst_result.fill([&](cs_inst_result &r) {
        const uint8_t *v = nullptr;
        size_t vl = 0;
        // A result of 1 is used when the status record is absent or unreadable, so a reply with no
        // status is never read as the value 0.
        r.result = 1;
        if (quorvane_tlv_find(p, len, TAG_INST_STATUS, &v, &vl) == 0 && quorvane_tlv_get_u8(v, vl, &r.result) != 0) r.result = 1;
        // The instance id and the second id (the TAG_CODE record) are each copied only when
        // present with exactly 16 bytes, and their flags say which came.
        if (quorvane_tlv_find_fixed(p, len, TAG_INSTANCE, ID, &v) == 0) {
            r.has_id = 1;
            std::memcpy(r.id, v, ID);
        }
        if (quorvane_tlv_find_fixed(p, len, TAG_CODE, ID, &v) == 0) {
            r.has_second = 1;
            std::memcpy(r.second, v, ID);
        }
    });
}

void on_avatar(cs_community_state &c, const uint8_t *p, size_t len) {
    c.avatar.clear();
    const uint8_t *id = nullptr, *img = nullptr;
    size_t il = 0;
    // An avatar frame without an instance id fills nothing, leaving the slot cleared.
    if (quorvane_tlv_find_fixed(p, len, TAG_INSTANCE, ID, &id) != 0) return;
    c.avatar.fill([&](cs_inst_avatar &a) {
        std::memcpy(a.instance, id, ID);
        // The image is copied only when TAG_DATA holds between 1 and QV_CS_AVATAR_MAX bytes;
        // otherwise the answer names the instance with no image bytes.
        if (quorvane_tlv_find_bytes(p, len, TAG_DATA, 1, QV_CS_AVATAR_MAX, &img, &il) == 0) {
            std::memcpy(a.image, img, il);
            a.len = il;
        }
    });
}

void on_inst_members(cs_community_state &c, const uint8_t *p, size_t len) {
    struct lists {
        // Member ids with their roles, and the second list, kept apart with caps
        // QV_CS_INST_MEMBERS and QV_CS_INST_SECOND.
        uint8_t ids[QV_CS_INST_MEMBERS][16], roles[QV_CS_INST_MEMBERS], second[QV_CS_INST_SECOND][16];
        size_t n = 0, sn = 0;
    };
    auto l = std::make_unique<lists>();
    const bool ok = walk(p, len, [&](uint8_t tag, const uint8_t *v, size_t n) {
        // A member record is the 16-byte id followed by one role byte, so its length must be
        // exactly 17.
        if (tag == TAG_INST_MEMBER && n == ID + 1 && l->n < QV_CS_INST_MEMBERS) {
            std::memcpy(l->ids[l->n], v, ID);
            // A role above QV_INSTDIR_ROLE_MAX is stored as 0 rather than passed on.
            l->roles[l->n++] = v[ID] > QV_INSTDIR_ROLE_MAX ? 0 : v[ID];
        } else if (tag == TAG_INST_SECOND && n == ID && l->sn < QV_CS_INST_SECOND) {
            std::memcpy(l->second[l->sn++], v, ID);
        }
    });
    // A malformed member list leaves the slot as it was, so the list held before the request is
    // still what a copy returns.
    if (!ok) return;
    c.members.fill([&](cs_inst_members &m) {
        std::memcpy(m.ids, l->ids, sizeof m.ids);
        std::memcpy(m.roles, l->roles, sizeof m.roles);
        std::memcpy(m.second_ids, l->second, sizeof m.second_ids);
        m.count = l->n;
        m.second_count = l->sn;
    });
}

void on_backfill_done(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_deliver_state &d = cs->deliver;
    // Only an answer to a back-fill this session started is taken; otherwise the frame is ignored
    // and nothing changes.
    if (!d.backfill_inflight) return;  // nobody asked: an old or forged answer
    cs_community_state &c = cs->community;
    const uint8_t *v = nullptr;
    size_t vl = 0;
    uint64_t cursor = 0;
    uint8_t flag = 0;
    // A missing or unreadable cursor or flag reads as 0 instead of failing the answer.
    if (quorvane_tlv_find(p, len, TAG_POSITION, &v, &vl) == 0 && quorvane_tlv_get_u64(v, vl, &cursor) != 0) cursor = 0;
    if (quorvane_tlv_find(p, len, TAG_FLAG, &v, &vl) == 0 && quorvane_tlv_get_u8(v, vl, &flag) != 0) flag = 0;
    c.backfill.fill([&](cs_backfill_result &r) {
        // The conversation and count come from what the session recorded for the back-fill, not
        // from the frame.
        std::memcpy(r.conv, d.backfill_conv, ID);
        r.count = d.backfill_count;
        r.cursor = cursor;
        r.flag = flag ? 1 : 0;
    });
    // Clearing the sink and the in-flight flag is what lets backfill_start accept the next
    // back-fill.
    d.backfill_sink = nullptr;
    d.backfill_ctx = nullptr;
    d.backfill_inflight = 0;
}

}  // namespace

namespace {

// A reply whose handler keeps it in the family's state alone.
template <void (*F)(cs_community_state &, const uint8_t *, size_t)> void kept(quorvane_cs *cs, const uint8_t *p, size_t len) {
    // Adapter that fits a handler which needs only the community state to the frame-handler
    // signature taking the whole session.
    F(cs->community, p, len);
}
// These frames carry no list: the counter is bumped so a caller that compares epochs knows to ask
// again.
void roles_changed(quorvane_cs *cs, const uint8_t *, size_t) { cs->community.roles_epoch++; }
void joins_changed(quorvane_cs *cs, const uint8_t *, size_t) { cs->community.joins_epoch++; }
void instances_changed(quorvane_cs *cs, const uint8_t *, size_t) { cs->community.instances_epoch++; }

// Frame types of this family and their handlers; each answer type has one entry here.
constexpr cs_frame_handler COMMUNITY_FRAMES[] = {
    {QV_FT_ADMIN_ANSWER, kept<on_admin_list>},
    {QV_FT_CHANNEL_DIR, kept<on_channel_dir>},
    {QV_FT_JOIN_REQUESTS, kept<on_join_reqs>},
    {QV_FT_RETENTION, kept<on_retention>},
    {QV_FT_AUTO_ROLES, kept<on_auto_roles>},
    {QV_FT_ROLES_CHANGED, roles_changed},
    {QV_FT_JOINS_CHANGED, joins_changed},
    {QV_FT_INSTANCES, kept<on_instances>},
    {QV_FT_INSTANCES_CHANGED, instances_changed},
    {QV_FT_INVITES, kept<on_invites>},
    {QV_FT_INSTANCE_RESULT, kept<on_instance_result>},
    {QV_FT_INSTANCE_AVATAR, kept<on_avatar>},
    {QV_FT_INSTANCE_MEMBERS, kept<on_inst_members>},
    {QV_FT_BACKFILL_END, on_backfill_done},
};

}  // namespace

// The table as exported for the session's frame dispatch.
const std::span<const cs_frame_handler> CS_COMMUNITY_FRAMES{COMMUNITY_FRAMES};

/* ---- back-fill ---- */

int backfill_start(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t before, uint32_t limit, quorvane_cs_backfill_sink sink,
                   void *ctx) {
    // Back-fill needs a message store, since the history floor below is read from it.
    if (!signed_in(cs) || !conv_id || !cs->cfg.store) return -1;
    cs_deliver_state &d = cs->deliver;
    // Only one back-fill may be open per session; a second gives -1 until the first ends.
    if (d.backfill_inflight) return -1;
    const uint64_t floor = quorvane_msgstore_history_floor(cs->cfg.store, conv_id);
    // Example: with a floor of 100, before 101 gives -1 because nothing lies between, while before
    // 102 goes out; a floor of 0 skips this check.
    if (floor != 0 && floor + 1 >= before) return -1;  // nothing older is left
    cs->community.backfill.clear();
    body<3 * HEAD + ID + 8 + 4> b;
    b.put(TAG_CONV, conv_id, ID).u64(TAG_POSITION, before);
    // A limit of 0 sends no limit record at all.
    if (limit) b.u32(TAG_LIMIT, limit);
    if (b.send(cs, QV_FT_BACKFILL) != 0) {
        // On a failed send nothing of the new request is recorded and backfill_inflight stays 0.
        d.backfill_sink = nullptr;
        d.backfill_ctx = nullptr;
        return -1;
    }
    std::memcpy(d.backfill_conv, conv_id, ID);
    d.backfill_count = 0;
    d.backfill_sink = sink;
    // The context is kept only with a sink, so a plain back-fill never holds a stray pointer.
    d.backfill_ctx = sink ? ctx : nullptr;
    d.backfill_inflight = 1;
    return 0;
}

int quorvane_cs_backfill(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t before, uint32_t limit) {
    // Plain back-fill: the answer arrives only as the result taken with
    // quorvane_cs_backfill_result.
    return backfill_start(cs, conv_id, before, limit, nullptr, nullptr);
}

int quorvane_cs_backfill_search(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t before, uint32_t limit,
                                quorvane_cs_backfill_sink cb, void *user) {
    // A search without a callback is refused rather than run as a plain back-fill.
    if (!cb) return -1;
    return backfill_start(cs, conv_id, before, limit, cb, user);
}

/* ---- conversations, channels, instances and invites ---- */

int quorvane_cs_create_channel(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t key[32], uint8_t kind,
                               const quorvane_member *members, size_t n, const uint8_t *instance_id) {
    // The optional tail is one instance-id record, exactly HEAD + ID bytes, built only when an
    // instance id is given.
    uint8_t tail[HEAD + ID];
    if (instance_id) {
        quorvane_tlv_writer w;
        quorvane_tlv_writer_init(&w, tail, sizeof tail);
        quorvane_tlv_put(&w, TAG_INSTANCE, instance_id, ID);
    }
    // All other checks and the body itself are left to cs_create_conv_request.
    return cs_create_conv_request(cs, QV_FT_CREATE_CHANNEL, conv_id, key, members, n, kind, instance_id ? tail : nullptr, sizeof tail);
}

int quorvane_cs_instance_meta_set(quorvane_cs *cs, const uint8_t instance_id[16], const char (*tags)[QV_CS_META_TAG_LEN], size_t n) {
    // Up to QV_CS_META_TAGS tags; a null tags pointer is only allowed with n of 0.
    if (!signed_in(cs) || !instance_id || (n && !tags) || n > QV_CS_META_TAGS) return -1;
    cs->community.inst_result.clear();
    body<HEAD + ID + QV_CS_META_TAGS * (HEAD + QV_CS_META_TAG_LEN)> b;  // 880 bytes
    b.put(TAG_INSTANCE, instance_id, ID);
    for (size_t i = 0; i < n; i++) {
        // Each tag is cut to QV_CS_META_TAG_LEN - 1 bytes, so with the index byte in front it fits
        // in v.
        const size_t tl = std::min(strnlen(tags[i], QV_CS_META_TAG_LEN), QV_CS_META_TAG_LEN - 1);
        // Empty tags are skipped, but each record keeps its position i: tags "" and "ab" send the
        // single record 1,'a','b'.
        if (tl == 0) continue;
        uint8_t v[QV_CS_META_TAG_LEN];
        v[0] = static_cast<uint8_t>(i);
        std::memcpy(v + 1, tags[i], tl);
        b.put(TAG_META, v, tl + 1);
    }
    return b.send(cs, QV_FT_INSTANCE_META);
}

int quorvane_cs_channel_group_set(quorvane_cs *cs, const uint8_t channel_id[16], uint8_t category, uint8_t second, uint8_t flags) {
    if (!signed_in(cs) || !channel_id) return -1;
    cs->community.inst_result.clear();
    // Category, second and flags travel as one three-byte TAG_GROUP value.
    const uint8_t g[3] = {category, second, flags};
    return body<2 * HEAD + ID + 3>().put(TAG_CONV, channel_id, ID).put(TAG_GROUP, g, 3).send(cs, QV_FT_CHANNEL_GROUP);
}

int quorvane_cs_instance_kick(quorvane_cs *cs, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t value) {
    return send_inst_user_op(cs, QV_FT_INSTANCE_KICK, instance_id, user_id, TAG_KICK, value);
}

int quorvane_cs_instance_role_set(quorvane_cs *cs, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t role) {
    return send_inst_user_op(cs, QV_FT_INSTANCE_ROLE, instance_id, user_id, TAG_ROLE, role);
}

int quorvane_cs_instance_list(quorvane_cs *cs) {
    return list_request(cs, &cs_community_state::instances, QV_FT_INSTANCE_LIST);
}

int quorvane_cs_instance_join(quorvane_cs *cs, const uint8_t invite_code[16]) {
    if (!signed_in(cs) || !invite_code) return -1;
    cs->community.inst_result.clear();
    // The invite code goes under TAG_CODE, and the join's outcome arrives as the instance result
    // cleared just before.
    return send_id(cs, QV_FT_INSTANCE_JOIN, TAG_CODE, invite_code);
}

int quorvane_cs_instance_leave(quorvane_cs *cs, const uint8_t instance_id[16]) {
    if (!signed_in(cs) || !instance_id) return -1;
    cs->community.inst_result.clear();
    return send_iid_frame(cs, QV_FT_INSTANCE_LEAVE, instance_id);
}

int quorvane_cs_invite_create(quorvane_cs *cs, const uint8_t instance_id[16], uint64_t value64, uint32_t value32) {
    if (!signed_in(cs) || !instance_id) return -1;
    cs->community.inst_result.clear();
    body<3 * HEAD + ID + 8 + 4> b;
    b.put(TAG_INSTANCE, instance_id, ID);
    // A zero value64 or value32 is left out of the request instead of being sent as 0.
    if (value64) b.u64(TAG_INVITE_U64, value64);
    if (value32) b.u32(TAG_INVITE_U32, value32);
    return b.send(cs, QV_FT_INVITE_CREATE);
}

int quorvane_cs_invite_list(quorvane_cs *cs, const uint8_t instance_id[16]) {
    if (!signed_in(cs) || !instance_id) return -1;
    // Invites are cleared rather than left stale, so quorvane_cs_invites_ready reads 0 until the
    // list for this instance arrives.
    cs->community.invites.clear();
    return send_iid_frame(cs, QV_FT_INVITE_LIST, instance_id);
}

int quorvane_cs_invite_revoke(quorvane_cs *cs, const uint8_t instance_id[16], const uint8_t token[32]) {
    if (!signed_in(cs) || !instance_id || !token) return -1;
    cs->community.inst_result.clear();
    return body<2 * HEAD + ID + 32>().put(TAG_INSTANCE, instance_id, ID).put(TAG_TOKEN, token, 32).send(cs, QV_FT_INVITE_REVOKE);
}

int quorvane_cs_instance_members_get(quorvane_cs *cs, const uint8_t instance_id[16]) {
    if (!signed_in(cs) || !instance_id) return -1;
    cs->community.members.ready = 0;  // the list held is copied, whether ready or not, until the answer replaces it
    return send_iid_frame(cs, QV_FT_INSTANCE_MEMBERS_GET, instance_id);
}

int quorvane_cs_instance_avatar_get(quorvane_cs *cs, const uint8_t instance_id[16]) {
    if (!signed_in(cs) || !instance_id) return -1;
    cs->community.avatar.clear();
    return send_iid_frame(cs, QV_FT_INSTANCE_AVATAR_GET, instance_id);
}

int quorvane_cs_channel_list(quorvane_cs *cs) {
    return list_request(cs, &cs_community_state::dir, QV_FT_CHANNEL_LIST);
}

int quorvane_cs_channel_join_request(quorvane_cs *cs, const uint8_t channel_id[16]) {
    if (!signed_in(cs) || !channel_id) return -1;
    return send_id(cs, QV_FT_JOIN_REQUEST, TAG_CONV, channel_id);
}

int quorvane_cs_delete_channel(quorvane_cs *cs, const uint8_t channel_id[16]) {
    if (!signed_in(cs) || !channel_id) return -1;
    // The local history of the channel is deleted before the request goes out, whether or not the
    // send then succeeds.
    if (cs->cfg.store) (void)quorvane_msgstore_delete_conv(cs->cfg.store, channel_id);
    return send_id(cs, QV_FT_DELETE_CHANNEL, TAG_CONV, channel_id);
}

int quorvane_cs_channel_set_listing(quorvane_cs *cs, const uint8_t channel_id[16], const char *name) {
    if (!signed_in(cs) || !channel_id) return -1;
    const size_t nl = name ? std::strlen(name) : 0;
    // A null or empty name sends the request without a listing record; a non-empty name must pass
    // quorvane_listing_name_valid.
    if (nl && quorvane_listing_name_valid(name, nl) != 1) return -1;
    body<2 * HEAD + ID + QV_CS_LISTING_LEN> b;
    b.put(TAG_CONV, channel_id, ID);
    if (nl) b.put(TAG_LISTING, name, nl);
    return b.send(cs, QV_FT_CHANNEL_LISTING);
}

int quorvane_cs_channel_join_list(quorvane_cs *cs, const uint8_t channel_id[16]) {
    if (!signed_in(cs) || !channel_id) return -1;
    // Clearing the held join requests keeps a reader from mixing the lists of two channels.
    cs->community.joins.clear();
    return send_id(cs, QV_FT_JOIN_LIST, TAG_CONV, channel_id);
}

int quorvane_cs_channel_join_deny(quorvane_cs *cs, const uint8_t channel_id[16], const uint8_t user_id[16]) {
    if (!signed_in(cs) || !channel_id || !user_id) return -1;
    // Denial clears no slot; its effect shows only in a later join list.
    return body<2 * HEAD + 2 * ID>().put(TAG_CONV, channel_id, ID).put(TAG_USER_ID, user_id, ID).send(cs, QV_FT_JOIN_DENY);
}

/* ---- retention, roles, moderation and administration ---- */

int quorvane_cs_retention_get(quorvane_cs *cs, const uint8_t *conv_id) {
    if (!signed_in(cs)) return -1;
    cs->community.retention.clear();
    body<HEAD + ID> b;
    // Without a conversation id the request body is empty.
    if (conv_id) b.put(TAG_CONV, conv_id, ID);
    return b.send(cs, QV_FT_RETENTION_GET);
}

int quorvane_cs_retention_set(quorvane_cs *cs, const uint8_t *conv_id, uint32_t value) {
    if (!signed_in(cs)) return -1;
    cs->community.retention.clear();
    body<2 * HEAD + ID + 4> b;
    if (conv_id) b.put(TAG_CONV, conv_id, ID);
    // The retention value is always sent; the conversation id only when given.
    return b.u32(TAG_RETENTION, value).send(cs, QV_FT_RETENTION_SET);
}

int quorvane_cs_auto_roles_get(quorvane_cs *cs, const uint8_t conv_id[16]) {
    if (!signed_in(cs) || !conv_id) return -1;
    cs->community.auto_roles.clear();
    return send_id(cs, QV_FT_AUTO_ROLES_GET, TAG_CONV, conv_id);
}

int quorvane_cs_auto_roles_set(quorvane_cs *cs, const uint8_t conv_id[16], uint32_t mask) {
    if (!signed_in(cs) || !conv_id) return -1;
    cs->community.auto_roles.clear();
    // The new mask comes back as the auto-roles answer, read with quorvane_cs_auto_roles_read.
    return body<2 * HEAD + ID + 4>().put(TAG_CONV, conv_id, ID).u32(TAG_AUTO_ROLES, mask).send(cs, QV_FT_AUTO_ROLES_SET);
}

int quorvane_cs_set_channel_role(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t role) {
    // The role travels as a one-byte TAG_CH_ROLE value.
    return send_conv_user_op(cs, QV_FT_SET_CHANNEL_ROLE, conv_id, user_id, TAG_CH_ROLE, &role, 1);
}

int quorvane_cs_mod_action(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t action) {
    return send_conv_user_op(cs, QV_FT_MOD_ACTION, conv_id, user_id, TAG_MOD, &action, 1);
}

int quorvane_cs_purge_messages(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t user_id[16], uint64_t value) {
    uint8_t v[8];
    // The purge value goes out as eight big-endian bytes.
    qv_bytes::put_be64(v, value);
    return send_conv_user_op(cs, QV_FT_PURGE, conv_id, user_id, TAG_PURGE, v, sizeof v);
}

namespace {
// Admin operations on one user clear the admin list, since its answer refills that same slot.
int admin_user_op(quorvane_cs *cs, uint8_t type, const uint8_t user_id[16], uint8_t tag, uint8_t v) {
    if (!signed_in(cs) || !user_id) return -1;
    cs->community.admin.clear();
    return body<2 * HEAD + ID + 1>().put(TAG_USER_ID, user_id, ID).u8(tag, v).send(cs, type);
}
}  // namespace

int quorvane_cs_admin_list_pending(quorvane_cs *cs) {
    // Pending users and all users share the admin slot, so the two lists cannot be held at once.
    return list_request(cs, &cs_community_state::admin, QV_FT_ADMIN_PENDING);
}
int quorvane_cs_admin_list_users(quorvane_cs *cs) {
    return list_request(cs, &cs_community_state::admin, QV_FT_ADMIN_USERS);
}

int quorvane_cs_admin_approve(quorvane_cs *cs, const uint8_t user_id[16], uint8_t value) {
    return admin_user_op(cs, QV_FT_ADMIN_APPROVE, user_id, TAG_SECOND, value);
}

int quorvane_cs_admin_set_role(quorvane_cs *cs, const uint8_t user_id[16], uint8_t role) {
    return admin_user_op(cs, QV_FT_ADMIN_ROLE, user_id, TAG_ROLE, role);
}

int quorvane_cs_admin_set_mod_scope(quorvane_cs *cs, const uint8_t user_id[16], int all, const uint8_t (*channel_ids)[16], size_t n) {
    if (!signed_in(cs) || !user_id) return -1;
    // With all set the channel list is ignored and not checked; otherwise it is capped at
    // QV_CS_MOD_SCOPE_MAX ids.
    if (!all && (n > QV_CS_MOD_SCOPE_MAX || (n && !channel_ids))) return -1;
    cs->community.admin.clear();
    body<QV_CS_FRAME_BUF> b;
    // TAG_MOD_ALL is always sent, as 1 or 0.
    b.put(TAG_USER_ID, user_id, ID).u8(TAG_MOD_ALL, all ? 1 : 0);
    if (!all)
        for (size_t i = 0; i < n; i++) b.put(TAG_CONV, channel_ids[i], ID);
    return b.send(cs, QV_FT_ADMIN_SCOPE);
}

/* ---- getters ---- */

namespace {
// Up to n entries of a list that is ready.
template <class E, size_t N> size_t copy_out(const qv_answer<qv_list<E, N>> &a, E *dst, size_t n) {
    if (!a.ready || !dst) return 0;
    // count is clamped to N as well, so a count above the array size can never copy past items.
    const size_t k = std::min({a.value.count, n, N});
    std::memcpy(dst, a.value.items, k * sizeof *dst);
    return k;
}
}  // namespace

// Each ready flag stays set until the slot is cleared by the next request of its kind or taken.
int quorvane_cs_instances_ready(const quorvane_cs *cs) { return cs ? cs->community.instances.ready : 0; }
int quorvane_cs_invites_ready(const quorvane_cs *cs) { return cs ? cs->community.invites.ready : 0; }
int quorvane_cs_instance_members_ready(const quorvane_cs *cs) { return cs ? cs->community.members.ready : 0; }
int quorvane_cs_channel_dir_ready(const quorvane_cs *cs) { return cs ? cs->community.dir.ready : 0; }
int quorvane_cs_join_reqs_ready(const quorvane_cs *cs) { return cs ? cs->community.joins.ready : 0; }
int quorvane_cs_retention_ready(const quorvane_cs *cs) { return cs ? cs->community.retention.ready : 0; }
int quorvane_cs_auto_roles_ready(const quorvane_cs *cs) { return cs ? cs->community.auto_roles.ready : 0; }
int quorvane_cs_admin_ready(const quorvane_cs *cs) { return cs ? cs->community.admin.ready : 0; }
int quorvane_cs_backfill_inflight(const quorvane_cs *cs) { return cs ? cs->deliver.backfill_inflight : 0; }
// 1 while a search back-fill's callback is still armed, that is, until its end frame is taken.
int quorvane_cs_backfill_sink_armed(const quorvane_cs *cs) { return cs && cs->deliver.backfill_sink ? 1 : 0; }

size_t quorvane_cs_instances_copy(const quorvane_cs *cs, quorvane_instdir_entry *dst, size_t n) {
    return cs ? copy_out(cs->community.instances, dst, n) : 0;
}

size_t quorvane_cs_invites_copy(const quorvane_cs *cs, quorvane_invite *dst, size_t n) {
    return cs ? copy_out(cs->community.invites, dst, n) : 0;
}

size_t quorvane_cs_instance_members_copy(const quorvane_cs *cs, uint8_t (*ids)[16], uint8_t *roles, size_t n, uint8_t (*second)[16],
                                         size_t *second_count, size_t limit) {
    // The held list is copied without checking ready, matching members_get, which only resets
    // ready and keeps the old list until the answer replaces it.
    if (!cs) return 0;
    const cs_inst_members &m = cs->community.members.value;
    const size_t k = std::min(m.count, n);
    if (ids) std::memcpy(ids, m.ids, k * ID);
    if (roles) std::memcpy(roles, m.roles, k);
    // The second list is copied only when both its buffer and its count pointer are given, capped
    // by limit.
    if (second && second_count) {
        const size_t s = std::min(m.second_count, limit);
        std::memcpy(second, m.second_ids, s * ID);
        *second_count = s;
    }
    return k;
}

int quorvane_cs_take_instance_avatar(quorvane_cs *cs, uint8_t instance_id[16], uint8_t **buf, size_t *len) {
    if (!cs || !cs->community.avatar.ready) return 0;
    const cs_inst_avatar &a = cs->community.avatar.value;
    // buf is set to null first, so an answer without image bytes hands back no buffer.
    if (buf) *buf = nullptr;
    if (len) *len = a.len;
    if (buf && a.len) {
        *buf = static_cast<uint8_t *>(std::malloc(a.len));
        // On a failed allocation the answer stays held and len has already been written.
        if (!*buf) return 0;  // kept for a later take
        std::memcpy(*buf, a.image, a.len);
    }
    if (instance_id) std::memcpy(instance_id, a.instance, ID);
    // The avatar is taken once: the slot is cleared after a successful hand-out.
    cs->community.avatar.clear();
    return 1;
}

int quorvane_cs_take_instance_result(quorvane_cs *cs, uint8_t *result, uint8_t id[16], int *has, uint8_t id2[16], int *has2) {
    cs_inst_result r{};
    // take_wiped hands the result over once and clears the slot, so a second call gives 0 until a
    // new answer.
    if (!cs || !cs->community.inst_result.take_wiped(&r)) return 0;
    if (result) *result = r.result;
    if (has) *has = r.has_id;
    // Ids are copied only when the answer carried them; otherwise the caller's buffers keep their
    // contents.
    if (id && r.has_id) std::memcpy(id, r.id, ID);
    if (has2) *has2 = r.has_second;
    if (id2 && r.has_second) std::memcpy(id2, r.second, ID);
    return 1;
}

size_t quorvane_cs_channel_dir_copy(const quorvane_cs *cs, quorvane_channel_dir_entry *dst, size_t n) {
    return cs ? copy_out(cs->community.dir, dst, n) : 0;
}

size_t quorvane_cs_join_reqs_copy(const quorvane_cs *cs, uint8_t (*dst)[16], size_t n) {
    if (!cs || !dst || !cs->community.joins.ready) return 0;
    const cs_join_reqs &j = cs->community.joins.value;
    const size_t k = std::min(j.count, n);
    // Only the user ids are copied here; their keys come with quorvane_cs_join_reqs_copy_peers.
    std::memcpy(dst, j.ids, k * ID);
    return k;
}

size_t quorvane_cs_join_reqs_copy_peers(const quorvane_cs *cs, quorvane_member *dst, size_t n) {
    if (!cs || !dst || !cs->community.joins.ready) return 0;
    const cs_join_reqs &j = cs->community.joins.value;
    const size_t k = std::min(j.count, n);
    for (size_t i = 0; i < k; i++) {
        // Each member is zeroed and then given only the user id and the identity key the request
        // carried.
        std::memset(&dst[i], 0, sizeof dst[i]);
        std::memcpy(dst[i].user_id, j.ids[i], ID);
        std::memcpy(dst[i].identity, j.keys[i], 32);
    }
    return k;
}

int quorvane_cs_join_reqs_conv(const quorvane_cs *cs, uint8_t out[16]) {
    // 0 when the list is not ready or the answer named no conversation.
    if (!cs || !out || !cs->community.joins.ready || !cs->community.joins.value.has_conv) return 0;
    std::memcpy(out, cs->community.joins.value.conv, ID);
    return 1;
}

int quorvane_cs_join_reqs_is_rejoin(const quorvane_cs *cs, const uint8_t user_id[16]) {
    if (!cs || !user_id || !cs->community.joins.ready) return 0;
    const cs_join_reqs &j = cs->community.joins.value;
    // Linear scan over the rejoin ids the list carried.
    for (size_t i = 0; i < j.rejoin_count; i++)
        if (std::memcmp(j.rejoin_ids[i], user_id, ID) == 0) return 1;
    return 0;
}

int quorvane_cs_retention_read(quorvane_cs *cs, int *has, uint8_t id[16], uint32_t *value) {
    cs_retention r{};
    // Retention is taken once, like the other read-and-take getters.
    if (!cs || !cs->community.retention.take(&r)) return 0;
    if (has) *has = r.has_id;
    if (id && r.has_id) std::memcpy(id, r.conv, ID);
    if (value) *value = r.value;
    return 1;
}

int quorvane_cs_auto_roles_read(quorvane_cs *cs, uint8_t id[16], uint32_t *mask) {
    cs_auto_roles a{};
    if (!cs || !cs->community.auto_roles.take(&a)) return 0;
    // The conversation id is always copied, reading zero bytes when the answer had none.
    if (id) std::memcpy(id, a.conv, ID);
    if (mask) *mask = a.mask;
    return 1;
}

// Epoch counters only grow with the matching change frames; callers compare them with a value they
// kept.
uint32_t quorvane_cs_instances_epoch(const quorvane_cs *cs) { return cs ? cs->community.instances_epoch : 0; }
uint32_t quorvane_cs_roles_epoch(const quorvane_cs *cs) { return cs ? cs->community.roles_epoch : 0; }
uint32_t quorvane_cs_joins_epoch(const quorvane_cs *cs) { return cs ? cs->community.joins_epoch : 0; }
// The status is read whether or not the admin list is ready.
uint8_t  quorvane_cs_admin_status(const quorvane_cs *cs) { return cs ? cs->community.admin.value.status : 0; }

void quorvane_cs_admin_consume(quorvane_cs *cs) {
    // Marks the admin list as consumed without clearing it, so copies give 0 until the next
    // answer.
    if (cs) cs->community.admin.ready = 0;
}

size_t quorvane_cs_pending_copy(const quorvane_cs *cs, quorvane_admin_entry *dst, size_t n) {
    if (!cs || !cs->community.admin.ready || !dst) return 0;
    const cs_admin_list &l = cs->community.admin.value;
    // Capped by the list's count, the caller's n and QV_CS_ADMIN_ENTRIES.
    const size_t k = std::min({l.count, n, QV_CS_ADMIN_ENTRIES});
    std::memcpy(dst, l.entries, k * sizeof *dst);
    return k;
}

int quorvane_cs_backfill_result(quorvane_cs *cs, uint8_t conv_id[16], uint64_t *count, uint64_t *cursor, uint8_t *flag) {
    cs_backfill_result r{};
    // The back-fill result is taken once; the conversation and count are those recorded when the
    // back-fill started, the cursor and flag those of its end frame.
    if (!cs || !cs->community.backfill.take(&r)) return 0;
    if (conv_id) std::memcpy(conv_id, r.conv, ID);
    if (count) *count = r.count;
    if (cursor) *cursor = r.cursor;
    if (flag) *flag = r.flag;
    return 1;
}
