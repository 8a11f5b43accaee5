/*
 * Encodes and decodes message bodies, each one type byte followed by that type's fixed layout.
 * Every encoder checks its arguments and the room in `out` before writing anything, and returns
 * the body length or 0. Every decoder opens a `cursor` past the type byte, reads each field
 * through it, and returns 0 or QV_MSG_BAD. Text, name and inner-body outputs are views into the
 * caller's body, valid only while that body is. File, voice and link records go through
 * `decode_record`, which zeroes the record and wipes it on refusal.
 */
#include "quorvane_msg.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"

using qv_bytes::put_be;

namespace {

using bytes = std::span<const uint8_t>;

// Every read of a body goes through take(), which tests the remaining length
// first: whatever a length byte claims, a decoder cannot read past the end.
// After the first short read the cursor stays failed and yields nothing.
struct cursor {
    // The unread part of the body, a view that shrinks from the front with each successful take.
    bytes rest;
    bool  ok = true;

    // Returns the next n bytes as a view into the body, not a copy. On a short read it returns an
    // empty span and leaves `rest` as it was. For example, with 3 bytes left, take(4) fails, and a
    // later take(1) fails as well because `ok` is already false.
    bytes take(size_t n)
    {
        if (!ok || n > rest.size()) {
            ok = false;
            return {};
        }
        bytes b = rest.first(n);
        rest = rest.subspan(n);
        return b;
    }
    uint64_t be(size_t n)  // big-endian unsigned of n bytes, 0 on a short read
    {
        // Bytes accumulate most significant first: 0x01 0x02 gives 0x0102, which is 258. Callers
        // here ask for 1, 2, 4 or 8 bytes.
        uint64_t v = 0;
        for (uint8_t c : take(n))
            v = (v << 8) | c;
        return v;
    }
    // Yields 0 on a short read, so a following take(c.u8()) becomes take(0) on a failed cursor,
    // which still fails.
    uint8_t u8() { return static_cast<uint8_t>(be(1)); }
    bool    done() const { return ok && rest.empty(); }  // for layouts that refuse trailing bytes
};

// A cursor past the type byte, failed unless the body is there and of that type.
cursor open_body(const uint8_t *body, size_t len, uint8_t type)
{
    // A missing, empty or mistyped body gives a failed cursor. Every later read then yields
    // nothing, and the decoder's final `ok` or `done()` test refuses it.
    if (!body || len < 1 || body[0] != type)
        return {{}, false};
    // A body of just the type byte leaves `rest` empty; the text decoders accept that as an empty
    // text.
    return {bytes(body + 1, len - 1)};
}

// memmove rather than memcpy: callers may build a body in the buffer that
// holds its text; and a null source is fine when nothing is moved.
void put(uint8_t *dst, const void *src, size_t n)
{
    if (n)
        std::memmove(dst, src, n);
}

bool name_char_ok(uint8_t c)
{
    // Only lowercase ASCII letters, digits and underscore. For example, "thumbs_up" passes while
    // "Thumbs" fails on its capital letter.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool name_ok(bytes name)
{
    // Names run from 1 to QV_MSG_NAME_MAX bytes; the same test guards both encoding and decoding
    // of reactions and stickers.
    if (name.empty() || name.size() > QV_MSG_NAME_MAX)
        return false;
    for (uint8_t c : name)
        if (!name_char_ok(c))
            return false;
    return true;
}

// Looks at no more than one byte past the limit, so a name missing its NUL is
// refused rather than followed through memory.
bytes name_of(const char *name)
{
    // A name of exactly QV_MSG_NAME_MAX bytes measures QV_MSG_NAME_MAX and passes `name_ok`. A
    // name one byte longer measures QV_MSG_NAME_MAX + 1 and is refused.
    return bytes(reinterpret_cast<const uint8_t *>(name), strnlen(name, QV_MSG_NAME_MAX + 1));
}

bool inner_type_ok(uint8_t type)
{
    // Only these three kinds may be wrapped for one device, and the encoder and decoder both apply
    // this test, so a wrapper of any other kind is refused at either end.
    return type == QV_MSG_DELETE || type == QV_MSG_REACTION || type == QV_MSG_EDIT;
}

// The 25-byte head shared by delete, reaction, reply and edit.
void put_target(uint8_t *out, uint8_t type, const uint8_t *sender_id, uint64_t counter)
{
    // Layout: the type byte, then the sender id of QV_MSG_ID_LEN bytes, then the counter as 8
    // big-endian bytes.
    out[0] = type;
    put(out + 1, sender_id, QV_MSG_ID_LEN);
    put_be(out + 1 + QV_MSG_ID_LEN, counter, 8);
}

bool take_target(cursor &c, bytes *sender_id, uint64_t *counter)
{
    *sender_id = c.take(QV_MSG_ID_LEN);
    *counter = c.be(8);
    // Reflects the whole cursor: a body already refused by `open_body` makes this false even
    // though the reads themselves were skipped.
    return c.ok;
}

void give_target(bytes sender_id, uint64_t counter, uint8_t *sender_id_out, uint64_t *counter_out)
{
    // Null outputs are skipped, so a caller asks only for the fields it needs; the id is copied
    // out of the body.
    if (sender_id_out)
        put(sender_id_out, sender_id.data(), QV_MSG_ID_LEN);
    if (counter_out)
        *counter_out = counter;
}

void give_text(bytes text, const char **text_out, size_t *text_len_out)
{
    // No NUL terminator is added: the returned length is the only end of the text.
    if (text_out)
        *text_out = reinterpret_cast<const char *>(text.data());
    if (text_len_out)
        *text_len_out = text.size();
}

size_t encode_text(uint8_t type, const char *text, size_t len, uint8_t *out, size_t cap)
{
    // `cap < 1` is tested first so that `cap - 1` cannot wrap. Comparing `len` with `cap - 1`,
    // rather than `len + 1` with `cap`, cannot overflow. For example, with cap 10, a len of 9
    // gives a 10-byte body, and a len of 10 returns 0.
    if (!out || (!text && len) || cap < 1 || len > cap - 1)
        return 0;
    put(out + 1, text, len);  // before the type byte: text may start at out
    out[0] = type;
    return len + 1;
}

int decode_text(uint8_t type, const uint8_t *body, size_t len, const char **text_out, size_t *text_len_out)
{
    // The text is everything after the type byte with no length field, so no trailing-byte test
    // applies.
    cursor c = open_body(body, len, type);
    if (!c.ok)
        return QV_MSG_BAD;
    give_text(c.rest, text_out, text_len_out);
    return 0;
}

size_t encode_target_text(uint8_t type, const uint8_t *sender_id, uint64_t counter, const char *text, size_t len,
                          uint8_t *out, size_t cap)
{
    // `cap` is checked against the head before `cap - QV_MSG_TARGET_LEN` is formed, so the
    // subtraction cannot wrap.
    if (!out || !sender_id || (!text && len) || cap < QV_MSG_TARGET_LEN || len > cap - QV_MSG_TARGET_LEN)
        return 0;
    uint8_t id[QV_MSG_ID_LEN];
    std::memcpy(id, sender_id, sizeof id);  // moving the text may overwrite an id that lies in out
    put(out + QV_MSG_TARGET_LEN, text, len);
    // The head is written only after the text has been moved, since the text may begin where the
    // head goes.
    put_target(out, type, id, counter);
    return QV_MSG_TARGET_LEN + len;
}

int decode_target_text(uint8_t type, const uint8_t *body, size_t len, uint8_t *sender_id_out, uint64_t *counter_out,
                       const char **text_out, size_t *text_len_out)
{
    cursor c = open_body(body, len, type);
    bytes id;
    uint64_t counter;
    // Whatever follows the head is the text, possibly empty; only a body too short for the head is
    // refused.
    if (!take_target(c, &id, &counter))
        return QV_MSG_BAD;
    give_target(id, counter, sender_id_out, counter_out);
    give_text(c.rest, text_out, text_len_out);
    return 0;
}

// Writes a body whose length the encoder has already checked against its room.
struct writer {
    // It has no bounds of its own: each caller computes the total and compares it with `cap`
    // before the first write.
    uint8_t *p;

    void u8(uint8_t v) { *p++ = v; }
    void be(uint64_t v, size_t n)
    {
        put_be(p, v, n);
        p += n;
    }
    void raw(const void *src, size_t n)
    {
        put(p, src, n);
        p += n;
    }
    void ref(const quorvane_blob_ref &r)
    {
        // This field order is the wire order, and `take_ref` reads the fields in the same order,
        // so the two must change together.
        raw(r.storage_id, sizeof r.storage_id);
        raw(r.blob_id, sizeof r.blob_id);
        raw(r.key, sizeof r.key);
        raw(r.salt, sizeof r.salt);
        be(r.chunk_count, 4);
        be(r.size, 8);
        raw(r.hash, sizeof r.hash);
    }
};

void take_raw(cursor &c, void *dst, size_t n)
{
    bytes b = c.take(n);
    // Copies only on success, so a short read leaves `dst` as `decode_record` zeroed it.
    if (c.ok)
        put(static_cast<uint8_t *>(dst), b.data(), n);
}

void take_ref(cursor &c, quorvane_blob_ref *r)
{
    take_raw(c, r->storage_id, sizeof r->storage_id);
    take_raw(c, r->blob_id, sizeof r->blob_id);
    take_raw(c, r->key, sizeof r->key);
    take_raw(c, r->salt, sizeof r->salt);
    // After a failed read these become 0 through `be`, and the raw fields stay zeroed.
    r->chunk_count = static_cast<uint32_t>(c.be(4));
    r->size = c.be(8);
    take_raw(c, r->hash, sizeof r->hash);
}

// A record decoder zeroes the record, fills it through parse and, when parse
// refuses the body, wipes it again: a refused body may have got as far as a blob key.
template <typename Rec, typename Parse> int decode_record(Rec *out, Parse parse)
{
    if (!out)
        return QV_MSG_BAD;
    std::memset(out, 0, sizeof *out);
    if (parse(out))
        return 0;
    quorvane_cleanse(out, sizeof *out);
    return QV_MSG_BAD;
}

size_t encode_file(uint8_t type, const quorvane_file_meta *meta, uint8_t *out, size_t cap)
{
    if (!meta || !out)
        return 0;
    // MIME type and name are cut at their maxima by `strnlen`, and each is sent with a one-byte
    // length.
    const size_t m = strnlen(meta->mime, QV_MSG_MIME_MAX);
    const size_t k = strnlen(meta->name, QV_MSG_FILE_NAME_MAX);
    // Only QV_MSG_FILE carries a thumbnail: for avatars `has_thumb` is ignored and nothing of the
    // thumbnail is written.
    const bool thumb = type == QV_MSG_FILE && meta->has_thumb;
    // 16 bits on the wire: a larger side would arrive as another number
    if (thumb && (meta->thumb_width > QV_MSG_THUMB_DIM_MAX || meta->thumb_height > QV_MSG_THUMB_DIM_MAX))
        return 0;
    const size_t total = QV_MSG_FILE_HDR + m + k + (thumb ? QV_MSG_THUMB_LEN : 0);
    if (cap < total)
        return 0;
    writer w{out};
    w.u8(type);
    w.ref(meta->blob);
    w.u8(static_cast<uint8_t>(m));
    w.raw(meta->mime, m);
    w.u8(static_cast<uint8_t>(k));
    w.raw(meta->name, k);
    if (thumb) {
        w.u8(1);
        w.ref(meta->thumb);
        w.be(meta->thumb_width, 2);
        w.be(meta->thumb_height, 2);
    }
    return total;
}

bool parse_file(uint8_t type, const uint8_t *body, size_t len, quorvane_file_meta *meta)
{
    cursor c = open_body(body, len, type);
    take_ref(c, &meta->blob);
    const size_t m = c.u8();
    // The MIME length is bounded before its bytes are taken, so a claimed length above
    // QV_MSG_MIME_MAX refuses the body even if the bytes are present.
    if (!c.ok || m > QV_MSG_MIME_MAX)
        return false;
    bytes mime = c.take(m);
    bytes name = c.take(c.u8());
    if (!c.ok)
        return false;
    quorvane_copy_text(meta->mime, sizeof meta->mime, mime.data(), mime.size());
    quorvane_copy_text(meta->name, sizeof meta->name, name.data(), name.size());
    // No bytes after the name means no thumbnail; `has_thumb` stays 0 from the zeroing in
    // `decode_record`.
    if (c.rest.empty())
        return true;
    // Trailing bytes are accepted only on a file body, only at exactly QV_MSG_THUMB_LEN, and only
    // with flag byte 1. Anything else refuses the whole body.
    if (type != QV_MSG_FILE || c.rest.size() != QV_MSG_THUMB_LEN || c.u8() != 1)
        return false;
    take_ref(c, &meta->thumb);
    meta->thumb_width = static_cast<uint32_t>(c.be(2));
    meta->thumb_height = static_cast<uint32_t>(c.be(2));
    meta->has_thumb = 1;
    // Width and height come from 2 bytes each, matching what the encoder allows for thumbnail
    // sides.
    return c.done();
}

int decode_file(uint8_t type, const uint8_t *body, size_t len, quorvane_file_meta *meta_out)
{
    return decode_record(meta_out, [&](quorvane_file_meta *m) { return parse_file(type, body, len, m); });
}

}  // namespace

size_t quorvane_msg_text_encode(const char *text, size_t len, uint8_t *out, size_t cap)
{
    return encode_text(QV_MSG_TEXT, text, len, out, cap);
}

size_t quorvane_msg_system_encode(const char *text, size_t len, uint8_t *out, size_t cap)
{
    return encode_text(QV_MSG_SYSTEM, text, len, out, cap);
}

int quorvane_msg_text_decode(const uint8_t *body, size_t len, const char **text_out, size_t *text_len_out)
{
    return decode_text(QV_MSG_TEXT, body, len, text_out, text_len_out);
}

int quorvane_msg_system_decode(const uint8_t *body, size_t len, const char **text_out, size_t *text_len_out)
{
    return decode_text(QV_MSG_SYSTEM, body, len, text_out, text_len_out);
}

size_t quorvane_msg_profile_encode(const char *name, size_t name_len, const char *about, size_t about_len,
                                   uint8_t *out, size_t cap)
{
    // Layout: type, name length byte, name, about length byte, about, so the size is 3 + name_len
    // + about_len. For example, a 5-byte name with no about takes 8 bytes.
    if (!out || (!name && name_len) || (!about && about_len) || name_len > QV_MSG_PROFILE_NAME_MAX ||
        about_len > QV_MSG_PROFILE_ABOUT_MAX || cap < 3 + name_len + about_len)
        return 0;
    out[0] = QV_MSG_PROFILE;
    out[1] = static_cast<uint8_t>(name_len);
    put(out + 2, name, name_len);
    out[2 + name_len] = static_cast<uint8_t>(about_len);
    put(out + 3 + name_len, about, about_len);
    return 3 + name_len + about_len;
}

int quorvane_msg_profile_decode(const uint8_t *body, size_t len, const char **name_out, size_t *name_len_out,
                                const char **about_out, size_t *about_len_out)
{
    cursor c = open_body(body, len, QV_MSG_PROFILE);
    size_t n = c.u8();
    // Lengths above the maxima are refused even when the bytes are present, so the decoder accepts
    // exactly what the encoder can produce.
    if (n > QV_MSG_PROFILE_NAME_MAX)
        return QV_MSG_BAD;
    bytes name = c.take(n);
    size_t m = c.u8();
    if (m > QV_MSG_PROFILE_ABOUT_MAX)
        return QV_MSG_BAD;
    bytes about = c.take(m);
    // `done()` refuses trailing bytes, and also a body cut short in either field.
    if (!c.done())
        return QV_MSG_BAD;
    give_text(name, name_out, name_len_out);
    give_text(about, about_out, about_len_out);
    return 0;
}

size_t quorvane_msg_group_encode(const char *name, size_t len, uint8_t *out, size_t cap)
{
    // Layout: type, one length byte, then the name, for 2 + len bytes.
    if (!out || (!name && len) || len > QV_MSG_GROUP_NAME_MAX || cap < 2 + len)
        return 0;
    out[0] = QV_MSG_GROUP;
    out[1] = static_cast<uint8_t>(len);
    put(out + 2, name, len);
    return 2 + len;
}

int quorvane_msg_group_decode(const uint8_t *body, size_t len, const char **name_out, size_t *len_out)
{
    cursor c = open_body(body, len, QV_MSG_GROUP);
    size_t n = c.u8();
    if (n > QV_MSG_GROUP_NAME_MAX)
        return QV_MSG_BAD;
    bytes name = c.take(n);
    if (!c.done())
        return QV_MSG_BAD;
    give_text(name, name_out, len_out);
    return 0;
}

size_t quorvane_msg_delete_encode(const uint8_t *sender_id, uint64_t counter, uint8_t *out, size_t cap)
{
    if (!out || !sender_id || cap < QV_MSG_DELETE_LEN)
        return 0;
    put_target(out, QV_MSG_DELETE, sender_id, counter);
    return QV_MSG_DELETE_LEN;
}

int quorvane_msg_delete_decode(const uint8_t *body, size_t len, uint8_t *sender_id_out, uint64_t *counter_out)
{
    cursor c = open_body(body, len, QV_MSG_DELETE);
    bytes id;
    uint64_t counter;
    // Unlike reply and edit, where the rest is text, a delete is the head alone, and any trailing
    // byte refuses it.
    if (!take_target(c, &id, &counter) || !c.done())
        return QV_MSG_BAD;
    give_target(id, counter, sender_id_out, counter_out);
    return 0;
}

size_t quorvane_msg_reaction_encode(const uint8_t *sender_id, uint64_t counter, int add, const char *name,
                                    uint8_t *out, size_t cap)
{
    if (!out || !sender_id || !name)
        return 0;
    bytes n = name_of(name);
    if (!name_ok(n) || cap < QV_MSG_REACTION_HDR + n.size())
        return 0;
    put_target(out, QV_MSG_REACTION, sender_id, counter);
    // Any non-zero `add` is sent as 1, because the decoder refuses values above 1.
    out[QV_MSG_TARGET_LEN] = add ? 1 : 0;
    out[QV_MSG_TARGET_LEN + 1] = static_cast<uint8_t>(n.size());
    put(out + QV_MSG_REACTION_HDR, n.data(), n.size());
    return QV_MSG_REACTION_HDR + n.size();
}

int quorvane_msg_reaction_decode(const uint8_t *body, size_t len, uint8_t *sender_id_out, uint64_t *counter_out,
                                 int *add_out, char *name_buf, size_t name_cap)
{
    cursor c = open_body(body, len, QV_MSG_REACTION);
    bytes id;
    uint64_t counter;
    // The result is not tested here: a failure stays in `c.ok` and is caught by `done()` below.
    take_target(c, &id, &counter);
    uint8_t add = c.u8();
    bytes name = c.take(c.u8());
    // `name_cap` must exceed the name length to leave room for the NUL; a 5-byte name needs
    // `name_cap` of at least 6. With a null `name_buf`, no capacity is checked.
    if (!c.done() || add > 1 || !name_ok(name) || (name_buf && name_cap <= name.size()))
        return QV_MSG_BAD;
    give_target(id, counter, sender_id_out, counter_out);
    if (add_out)
        *add_out = add;
    if (name_buf) {
        put(reinterpret_cast<uint8_t *>(name_buf), name.data(), name.size());
        name_buf[name.size()] = '\0';
    }
    return 0;
}

size_t quorvane_msg_reply_encode(const uint8_t *sender_id, uint64_t counter, const char *text, size_t len,
                                 uint8_t *out, size_t cap)
{
    return encode_target_text(QV_MSG_REPLY, sender_id, counter, text, len, out, cap);
}

size_t quorvane_msg_edit_encode(const uint8_t *sender_id, uint64_t counter, const char *text, size_t len,
                                uint8_t *out, size_t cap)
{
    return encode_target_text(QV_MSG_EDIT, sender_id, counter, text, len, out, cap);
}

int quorvane_msg_reply_decode(const uint8_t *body, size_t len, uint8_t *sender_id_out, uint64_t *counter_out,
                              const char **text_out, size_t *text_len_out)
{
    return decode_target_text(QV_MSG_REPLY, body, len, sender_id_out, counter_out, text_out, text_len_out);
}

int quorvane_msg_edit_decode(const uint8_t *body, size_t len, uint8_t *sender_id_out, uint64_t *counter_out,
                             const char **text_out, size_t *text_len_out)
{
    return decode_target_text(QV_MSG_EDIT, body, len, sender_id_out, counter_out, text_out, text_len_out);
}

size_t quorvane_msg_sticker_encode(const quorvane_sticker *sticker, uint8_t *out, size_t cap)
{
    if (!sticker || !out)
        return 0;
    bytes n = name_of(sticker->name);
    if (!name_ok(n) || cap < QV_MSG_STICKER_HDR + n.size())
        return 0;
    out[0] = QV_MSG_STICKER;
    // Layout: type, version as 4 big-endian bytes, one name length byte at offset 5, then the
    // name.
    put_be(out + 1, sticker->version, 4);
    out[5] = static_cast<uint8_t>(n.size());
    put(out + QV_MSG_STICKER_HDR, n.data(), n.size());
    return QV_MSG_STICKER_HDR + n.size();
}

int quorvane_msg_sticker_decode(const uint8_t *body, size_t len, quorvane_sticker *sticker_out)
{
    if (!sticker_out)
        return QV_MSG_BAD;
    cursor c = open_body(body, len, QV_MSG_STICKER);
    uint32_t version = static_cast<uint32_t>(c.be(4));
    bytes name = c.take(c.u8());
    // The name passes the same `name_ok` rule as on encoding, and `done()` refuses trailing bytes.
    if (!c.done() || !name_ok(name))
        return QV_MSG_BAD;
    sticker_out->version = version;
    // The name is copied with its NUL only after every check has passed, so a refused body leaves
    // `sticker_out` untouched.
    put(reinterpret_cast<uint8_t *>(sticker_out->name), name.data(), name.size());
    sticker_out->name[name.size()] = '\0';
    return 0;
}

size_t quorvane_msg_targetdev_encode(const uint8_t *device_key, const uint8_t *inner, size_t inner_len,
                                     uint8_t *out, size_t cap)
{
    // The inner body must be at least its type byte and of a wrappable kind. `cap` is checked
    // against the header before the subtraction, so the subtraction cannot wrap.
    if (!device_key || !inner || !out || inner_len < 1 || !inner_type_ok(inner[0]) || cap < QV_MSG_WRAP_HDR ||
        inner_len > cap - QV_MSG_WRAP_HDR)
        return 0;
    uint8_t key[QV_MSG_DEVKEY_LEN];
    std::memcpy(key, device_key, sizeof key);  // moving the inner body may overwrite a key that lies in out
    // The inner body is moved before the header is written, so a caller may pass an inner body
    // that already sits at `out`.
    put(out + QV_MSG_WRAP_HDR, inner, inner_len);
    out[0] = QV_MSG_TARGETDEV;
    put(out + 1, key, sizeof key);
    return QV_MSG_WRAP_HDR + inner_len;
}

int quorvane_msg_targetdev_decode(const uint8_t *body, size_t len, uint8_t *device_key_out,
                                  const uint8_t **inner_out, size_t *inner_len_out)
{
    cursor c = open_body(body, len, QV_MSG_TARGETDEV);
    bytes key = c.take(QV_MSG_DEVKEY_LEN);
    // Only the inner body's type byte is checked here; its own layout is left to the matching
    // decoder, which the caller runs on `inner_out`.
    if (!c.ok || c.rest.empty() || !inner_type_ok(c.rest[0]))
        return QV_MSG_BAD;
    if (device_key_out)
        put(device_key_out, key.data(), QV_MSG_DEVKEY_LEN);
    if (inner_out)
        *inner_out = c.rest.data();
    if (inner_len_out)
        *inner_len_out = c.rest.size();
    return 0;
}

size_t quorvane_msg_file_encode(const quorvane_file_meta *meta, uint8_t *out, size_t cap)
{
    return encode_file(QV_MSG_FILE, meta, out, cap);
}

size_t quorvane_msg_avatar_encode(const quorvane_file_meta *meta, uint8_t *out, size_t cap)
{
    return encode_file(QV_MSG_AVATAR, meta, out, cap);
}

size_t quorvane_msg_group_avatar_encode(const quorvane_file_meta *meta, uint8_t *out, size_t cap)
{
    return encode_file(QV_MSG_GROUP_AVATAR, meta, out, cap);
}

int quorvane_msg_file_decode(const uint8_t *body, size_t len, quorvane_file_meta *meta_out)
{
    return decode_file(QV_MSG_FILE, body, len, meta_out);
}

int quorvane_msg_avatar_decode(const uint8_t *body, size_t len, quorvane_file_meta *meta_out)
{
    return decode_file(QV_MSG_AVATAR, body, len, meta_out);
}

int quorvane_msg_group_avatar_decode(const uint8_t *body, size_t len, quorvane_file_meta *meta_out)
{
    return decode_file(QV_MSG_GROUP_AVATAR, body, len, meta_out);
}

size_t quorvane_msg_voice_encode(const quorvane_voice_meta *voice, uint8_t *out, size_t cap)
{
    // Layout: type, blob reference, duration and sample rate as 4 bytes each, a peak count byte,
    // then the peaks.
    if (!voice || !out || voice->peak_count > QV_MSG_VOICE_PEAKS_MAX || cap < QV_MSG_VOICE_HDR + voice->peak_count)
        return 0;
    writer w{out};
    w.u8(QV_MSG_VOICE);
    w.ref(voice->file.blob);
    w.be(voice->duration_ms, 4);
    w.be(voice->sample_rate, 4);
    w.u8(voice->peak_count);
    w.raw(voice->peaks, voice->peak_count);
    return QV_MSG_VOICE_HDR + voice->peak_count;
}

int quorvane_msg_voice_decode(const uint8_t *body, size_t len, quorvane_voice_meta *voice_out)
{
    return decode_record(voice_out, [&](quorvane_voice_meta *v) {
        cursor c = open_body(body, len, QV_MSG_VOICE);
        take_ref(c, &v->file.blob);
        v->duration_ms = static_cast<uint32_t>(c.be(4));
        v->sample_rate = static_cast<uint32_t>(c.be(4));
        const size_t p = c.u8();
        // The peak count is bounded before the peaks are taken, so `peaks` never receives more
        // than QV_MSG_VOICE_PEAKS_MAX bytes.
        if (!c.ok || p > QV_MSG_VOICE_PEAKS_MAX)
            return false;
        take_raw(c, v->peaks, p);
        if (!c.done())
            return false;
        // `peak_count` is set only once the whole body has been read; on refusal `decode_record`
        // wipes the record anyway.
        v->peak_count = static_cast<uint8_t>(p);
        // the body carries no MIME type: every voice note is in the one voice codec
        quorvane_copy_cstr(v->file.mime, sizeof v->file.mime, QV_MSG_VOICE_MIME);
        return true;
    });
}

size_t quorvane_msg_link_encode(const quorvane_link_meta *link, uint8_t *out, size_t cap)
{
    if (!link || !out)
        return 0;
    // Each text is cut at its maximum and sent with a 2-byte length, followed by an image flag
    // byte and, when it is set, a blob reference and 4-byte width and height.
    const size_t u = strnlen(link->url, QV_MSG_LINK_URL_MAX);
    const size_t t = strnlen(link->title, QV_MSG_LINK_TITLE_MAX);
    const size_t d = strnlen(link->description, QV_MSG_LINK_DESC_MAX);
    const bool image = link->has_image != 0;
    const size_t total = QV_MSG_LINK_HDR + u + t + d + (image ? QV_MSG_LINK_IMAGE_LEN : 0);
    if (cap < total)
        return 0;
    writer w{out};
    w.u8(QV_MSG_LINK);
    w.be(u, 2);
    w.raw(link->url, u);
    w.be(t, 2);
    w.raw(link->title, t);
    w.be(d, 2);
    w.raw(link->description, d);
    w.u8(image ? 1 : 0);
    if (image) {
        w.ref(link->image.blob);
        w.be(link->image_width, 4);
        w.be(link->image_height, 4);
    }
    return total;
}

int quorvane_msg_link_decode(const uint8_t *body, size_t len, quorvane_link_meta *link_out)
{
    return decode_record(link_out, [&](quorvane_link_meta *l) {
        cursor c = open_body(body, len, QV_MSG_LINK);
        // Read in the same order the encoder writes them. Each destination is given room for its
        // maximum plus the NUL.
        const struct { char *dst; size_t max; } texts[] = {
            {l->url, QV_MSG_LINK_URL_MAX}, {l->title, QV_MSG_LINK_TITLE_MAX}, {l->description, QV_MSG_LINK_DESC_MAX}};
        for (const auto &f : texts) {
            const size_t n = c.be(2);
            // A claimed length above the maximum refuses the body before any of its bytes are
            // taken.
            if (n > f.max)
                return false;
            bytes text = c.take(n);
            if (!c.ok)
                return false;
            quorvane_copy_text(f.dst, f.max + 1, text.data(), text.size());
        }
        const uint8_t flag = c.u8();
        // Any non-zero flag reads as an image, while the encoder writes only 0 or 1; `has_image`
        // is stored as 0 or 1 either way.
        if (flag) {
            take_ref(c, &l->image.blob);
            l->image_width = static_cast<uint32_t>(c.be(4));
            l->image_height = static_cast<uint32_t>(c.be(4));
        }
        // Refuses trailing bytes, or an image reference cut short, only after the optional image
        // fields have been read.
        if (!c.done())
            return false;
        l->has_image = flag ? 1 : 0;
        // the body carries no MIME type: a preview image is always sent as PNG
        quorvane_copy_cstr(l->image.mime, sizeof l->image.mime, QV_MSG_LINK_IMAGE_MIME);
        return true;
    });
}
