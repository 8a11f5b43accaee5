// Chat-view rules: mentions while typing and in texts, overlays, long-press
// routes, copy text of every body type (bodies made by the protocol encoders and
// kept as the session stores them) and the quick-reaction cycle.
#include "client_msgact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorvane_msg.h"

namespace {

// ---- mentions -----------------------------------------------------------------

TEST(Mentions, Typing) {
    // Each row gives a text, a cursor as a byte offset, the expected return, and where the
    // fragment lies. start is the offset of the "@", and len counts the bytes from just after it
    // up to the cursor. For "hi @al" with cursor 6 the "@" sits at offset 3, so len is 6 - 3 - 1 =
    // 2; cursor 4 gives 0 and cursor 5 gives 1.
    struct Case {
        const char *text;
        size_t      cursor;
        int         result;
        size_t      start, len;
    };
    // The rows show the rules. The "@" must open the text or follow a blank, and tabs and control
    // bytes count as blanks. A blank between the "@" and the cursor ends the search, and an "@"
    // directly after another one does not count. A cursor at 0 or an empty text finds nothing. In
    // the UTF-8 row the "@" is at offset 2, so cursor 6 gives len 6 - 2 - 1 = 3, which takes in
    // every byte after it.
    const Case cases[] = {
        {"hi @al", 6, 1, 3, 2},        // the Part's example
        {"hi @al", 4, 1, 3, 0},        // right after the "@"
        {"hi @al", 100, 1, 3, 2},      // a cursor past the end counts to the end
        {"hi @al", 5, 1, 3, 1},
        {"hi @al", 3, 0, 0, 0},        // the space before it
        {"mail@al", 7, 0, 0, 0},       // "@" after a visible byte
        {"@al", 3, 1, 0, 2},           // at the start of the text
        {"a\t@b\xc3\xa9", 6, 1, 2, 3}, // after a tab; UTF-8 bytes belong to the fragment
        {"a @b c", 6, 0, 0, 0},        // a blank met first
        {"x @@b", 5, 0, 0, 0},         // the nearest "@" follows another
        {"@", 1, 1, 0, 0},
        {"", 0, 0, 0, 0},
        {"@al", 0, 0, 0, 0},
        {"a\x01@b", 4, 1, 2, 1},       // control bytes are blanks
    };
    // SCOPED_TRACE tags each failure with the row's text and cursor, so the failing row can be
    // found in the table.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" cursor " << c.cursor);
        // 99 is a sentinel that no row expects. A row that finds nothing must leave both outputs
        // as they were, and the two checks below confirm this.
        size_t start = 99, len = 99;
        EXPECT_EQ(quorvane_mention_typing(c.text, c.cursor, &start, &len), c.result);
        // On a match, start and len must equal the row's values; on no match, they must still hold
        // the sentinel.
        EXPECT_EQ(start, c.result ? c.start : 99u);
        EXPECT_EQ(len, c.result ? c.len : 99u);
    }
    // Null output pointers are accepted, and only the return value reports the match.
    EXPECT_EQ(quorvane_mention_typing("hi @al", 6, nullptr, nullptr), 1);
    // A null text gives 0.
    EXPECT_EQ(quorvane_mention_typing(nullptr, 6, nullptr, nullptr), 0);
}

TEST(Mentions, InText) {
    // Each row pairs a text with the name looked for and says whether the text counts as
    // mentioning it.
    struct Case {
        const char *text, *name;
        int         result;
    };
    // Case is ignored: "@Bob" matches "bob", and "BOB" matches "@bob". The name must end the text
    // or be followed by a byte that cannot continue it. Punctuation such as ".", ",", "_", "-" and
    // "~", a blank or a control byte ends the name, while a letter, a digit or a UTF-8 byte
    // continues it. The "@" must open the text or follow a blank. A visible byte, a UTF-8 byte or
    // another "@" just before it rules that "@" out, yet a later "@bob" in the same text still
    // counts. An empty name never matches.
    const Case cases[] = {
        {"@Bob, hi", "bob", 1},     {"@bobby", "bob", 0},     {"@bob.", "bob", 1},     {"@bob x", "bob", 1},
        {"x@bob", "bob", 0},        {"@bob", "bob", 1},       {"@bob", "BOB", 1},      {"hey\t@bob\n", "bob", 1},
        {"@bob\x01", "bob", 1},     {"@bob_x", "bob", 1},     {"@bob-x", "bob", 1},    {"@bob~", "bob", 1},
        {"@bob\xc3\xa9", "bob", 0}, {"@bob1", "bob", 0},      {"@bo", "bob", 0},       {"bob", "bob", 0},
        {"@bob", "", 0},            {"", "bob", 0},           {"x@bob @bob", "bob", 1}, {"\xc3\xa9@bob", "bob", 0},
        {"@@bob", "bob", 0},        {"@ab@bob", "bob", 0},    {"@anna-lee!", "anna-lee", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" / " << c.name);
        EXPECT_EQ(quorvane_text_mentions(c.text, c.name), c.result);
    }
    // Either argument being null gives 0.
    EXPECT_EQ(quorvane_text_mentions(nullptr, "bob"), 0);
    EXPECT_EQ(quorvane_text_mentions("@bob", nullptr), 0);
}

// What follows an "@" names a display name of several words whole, as the
// mention completion writes it where it knows no username.
TEST(Mentions, AtANameOfSeveralWords) {
    // Each row gives the bytes that follow an "@", how many of them may be read, and whether they
    // name "Alice Liddell" whole.
    struct Case {
        const char *text;
        size_t      len;  // of the text read
        int         result;
    };
    // The comparison ignores case and must end at a byte that cannot continue the name. "Alice
    // Liddells" fails because the "s" continues it. A length of 12 stops inside the name, a lone
    // "Alice" is too short, and two spaces do not match the single one in the name. A comma, a
    // space or a line break after the name is accepted.
    const Case cases[] = {
        {"Alice Liddell hi", 16, 1}, {"alice liddell, hi", 17, 1}, {"Alice Liddell", 13, 1}, {"Alice Liddells", 14, 0},
        {"Alice Liddell", 12, 0},    {"Alice", 5, 0},               {"Alice Liddell\n", 14, 1}, {"Alice  Liddell", 14, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" of " << c.len);
        EXPECT_EQ(quorvane_mention_at(c.text, c.len, "Alice Liddell"), c.result);
    }
    // An empty display name and a null text both give 0.
    EXPECT_EQ(quorvane_mention_at("Alice Liddell", 13, ""), 0);
    EXPECT_EQ(quorvane_mention_at(nullptr, 0, "Alice Liddell"), 0);
}

// The worker's two readings: a text body's text, and a reply's text after its
// 25-byte reference.
TEST(Mentions, OnEncodedBodies) {
    // Real encoded bodies are used, so the mention check runs on the bytes the message decoders
    // hand back.
    const std::string text = "thanks @Carol!";
    uint8_t body[128];
    // The encoder returns the body's length and 0 on failure, hence the greater-than check.
    size_t n = quorvane_msg_text_encode(text.data(), text.size(), body, sizeof body);
    ASSERT_GT(n, 0u);
    const char *t = nullptr;
    size_t tl = 0;
    // Decoding yields a pointer into the body and a length, not a terminated string.
    ASSERT_EQ(quorvane_msg_text_decode(body, n, &t, &tl), 0);
    // quorvane_text_mentions takes a terminated string, so the decoded span is copied into a
    // std::string first.
    EXPECT_EQ(quorvane_text_mentions(std::string(t, tl).c_str(), "carol"), 1);
    // "caro" is followed by "l", a letter, so it is only the start of a longer name and not a
    // mention.
    EXPECT_EQ(quorvane_text_mentions(std::string(t, tl).c_str(), "caro"), 0);

    // Only the first of the 16 target bytes is set; the rest are zero.
    const uint8_t target[16] = {7};
    n = quorvane_msg_reply_encode(target, 42, text.data(), text.size(), body, sizeof body);
    // The reply body is exactly the 25-byte reference followed by the text bytes, so its length is
    // 25 plus the text's length.
    ASSERT_EQ(n, 25 + text.size());
    // The text is read straight out of the reply body at offset 25.
    EXPECT_EQ(quorvane_text_mentions(std::string(reinterpret_cast<char *>(body) + 25, n - 25).c_str(), "carol"), 1);
}

// ---- overlays -------------------------------------------------------------------

TEST(Overlays, NoteHitMergeAndClear) {
    // Value-initialized, so the count starts at 0 and no rectangle is held.
    quorvane_overlays o{};
    // Sixteen 10 by 10 rectangles along y = 0, at x = 0, 100, ..., 1500, which fills every slot.
    for (int i = 0; i < 16; i++) quorvane_overlays_note(&o, 100.0f * i, 0, 10, 10);
    EXPECT_EQ(o.count, 16);
    // (1500, 10) is a corner of the last rectangle, so the search reaches all sixteen.
    EXPECT_EQ(quorvane_overlays_hit(&o, 1500, 10), 1);  // 16th, corner
    EXPECT_EQ(quorvane_overlays_hit(&o, 0, 0), 1);      // edges included
    EXPECT_EQ(quorvane_overlays_hit(&o, 10, 10), 1);
    // x = 11 is one past the first rectangle's right edge at 10 and still short of the second
    // rectangle at 100.
    EXPECT_EQ(quorvane_overlays_hit(&o, 11, 10), 0);
    EXPECT_EQ(quorvane_overlays_hit(&o, 5, 2000), 0);
    // y = 1000 and y = 2000 lie beyond every rectangle, each of which spans only y 0 to 10.
    EXPECT_EQ(quorvane_overlays_hit(&o, 5, 1000), 0);
    // The 17th merges into the 16th: its bounding box.
    quorvane_overlays_note(&o, 1600, 990, 20, 20);
    // With every slot taken, no slot is added: the count stays 16 and slot 15 grows instead.
    EXPECT_EQ(o.count, 16);
    EXPECT_EQ(quorvane_overlays_hit(&o, 1610, 1000), 1);
    EXPECT_EQ(quorvane_overlays_hit(&o, 1550, 500), 1);  // inside the box, in neither rectangle
    EXPECT_EQ(quorvane_overlays_hit(&o, 1499, 500), 0);
    EXPECT_FLOAT_EQ(o.rect[15].x, 1500);
    EXPECT_FLOAT_EQ(o.rect[15].y, 0);
    EXPECT_FLOAT_EQ(o.rect[15].w, 120);
    // Worked numbers: the 16th rectangle spans x 1500..1510 and y 0..10, and the new one spans x
    // 1600..1620 and y 990..1010. Their union starts at (1500, 0), with width 1620 - 1500 = 120
    // and height 1010 - 0 = 1010.
    EXPECT_FLOAT_EQ(o.rect[15].h, 1010);
    EXPECT_FLOAT_EQ(o.rect[14].x, 1400);  // the others stay

    // A negative count: the next rectangle is the only one.
    o.count = -1;
    // A negative count is read as empty, so no point hits.
    EXPECT_EQ(quorvane_overlays_hit(&o, 5, 5), 0);
    quorvane_overlays_note(&o, 50, 50, 5, 5);
    // Noting into a negative count starts afresh at slot 0 and sets the count to 1.
    EXPECT_EQ(o.count, 1);
    // The rectangle still stored at (0, 0) is no longer consulted.
    EXPECT_EQ(quorvane_overlays_hit(&o, 5, 5), 0);
    EXPECT_EQ(quorvane_overlays_hit(&o, 55, 55), 1);
    // A count past 16 looks at 16 only.
    o.count = 1000;
    // Only the first 16 slots are searched, and the merged box in slot 15 is still found there.
    EXPECT_EQ(quorvane_overlays_hit(&o, 1550, 500), 1);
    quorvane_overlays_clear(&o);
    EXPECT_EQ(o.count, 0);
    // Clearing sets the count to 0, after which no point hits.
    EXPECT_EQ(quorvane_overlays_hit(&o, 55, 55), 0);
    // A null overlay set is ignored by note and clear, and hit reports a miss for it.
    quorvane_overlays_note(nullptr, 0, 0, 1, 1);
    quorvane_overlays_clear(nullptr);
    EXPECT_EQ(quorvane_overlays_hit(nullptr, 0, 0), 0);
}

// ---- long press -----------------------------------------------------------------

TEST(LongPress, RouteTable) {
    struct Case {
        // field, message and alternate are the inputs to quorvane_longpress_route. route is its
        // expected result, and on_hold is what quorvane_longpress_on_hold gives for that route.
        int field, message, alternate, route, on_hold;
    };
    // A non-zero field wins with route 1, whatever the other two say. Otherwise, message 0 gives
    // route 0, and a non-zero message gives 2 with alternate 0 or 3 with a non-zero alternate.
    // Only routes 2 and 3 have on_hold 1.
    const Case cases[] = {
        {0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 1, 0, 2, 1}, {0, 1, 1, 3, 1},
        {1, 0, 0, 1, 0}, {1, 0, 1, 1, 0}, {1, 1, 0, 1, 0}, {1, 1, 1, 1, 0},
        {7, -1, 5, 1, 0}, {0, -1, 5, 3, 1},  // any non-zero flag counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << c.message << c.alternate);
        const int r = quorvane_longpress_route(c.field, c.message, c.alternate);
        EXPECT_EQ(r, c.route);
        // on_hold is asked about the route actually returned, so the two functions are checked
        // together.
        EXPECT_EQ(quorvane_longpress_on_hold(r), c.on_hold);
    }
    // Route numbers outside those the function returns give 0.
    EXPECT_EQ(quorvane_longpress_on_hold(4), 0);
    EXPECT_EQ(quorvane_longpress_on_hold(-1), 0);
}

// ---- copy text --------------------------------------------------------------------

struct Rec {
    // A zeroed message record with the given type, holding the body bytes in its text field and
    // their count in text_len.
    quorvane_ms_msgrec r;
    Rec(uint8_t type, const void *body, size_t n) {
        // Zeroing first means every field the tests do not set, and every byte after the body, is
        // 0.
        std::memset(&r, 0, sizeof r);
        r.type = type;
        std::memcpy(r.text, body, n);
        r.text_len = n;
    }
    // Takes the body from a string's bytes, without a terminator.
    Rec(uint8_t type, const std::string &s) : Rec(type, s.data(), s.size()) {}
};

// Calls quorvane_msg_copy_text with an output capacity of cap and returns what it wrote as a
// string; result receives the call's return value.
std::string copied(const Rec &m, size_t cap, int *result) {
    // The buffer is 8 bytes longer than cap and filled with '#', so bytes the call did not write
    // stay '#'.
    std::vector<char> out(cap + 8, '#');
    *result = quorvane_msg_copy_text(&m.r, out.data(), cap);
    // With cap 0 nothing may be written, so the first byte is returned as it stands rather than
    // read as a terminated string.
    if (cap == 0) return std::string(out.data(), 1);
    // The copy must end with a terminator within the first cap bytes.
    EXPECT_LT(std::strlen(out.data()), cap);
    return out.data();
}

// A file description of one 5-byte chunk, with a filled key, a PDF mime type, the given name and
// an optional 64 by 64 thumbnail.
quorvane_file_meta file_meta(const std::string &name, bool thumb) {
    quorvane_file_meta f;
    std::memset(&f, 0, sizeof f);
    f.blob.chunk_count = 1;
    f.blob.size = 5;
    std::memset(f.blob.key, 0x42, sizeof f.blob.key);
    std::strcpy(f.mime, "application/pdf");
    std::memcpy(f.name, name.data(), name.size());
    f.has_thumb = thumb;
    f.thumb_width = f.thumb_height = 64;
    return f;
}

// Encodes the description into a 1024-byte buffer and shrinks it to the returned length. A
// returned 0 leaves it empty, which the check reports.
std::vector<uint8_t> file_body(const std::string &name, bool thumb = false) {
    const quorvane_file_meta f = file_meta(name, thumb);
    std::vector<uint8_t> b(1024);
    b.resize(quorvane_msg_file_encode(&f, b.data(), b.size()));
    EXPECT_FALSE(b.empty());
    return b;
}

// A reply to the fixed target {1, 2, 3} with value 9; the 64 spare bytes cover the reference in
// front of the text.
std::vector<uint8_t> reply_body(const std::string &text) {
    const uint8_t target[16] = {1, 2, 3};
    std::vector<uint8_t> b(text.size() + 64);
    b.resize(quorvane_msg_reply_encode(target, 9, text.data(), text.size(), b.data(), b.size()));
    EXPECT_FALSE(b.empty());
    return b;
}

// A link preview with a fixed title and description and an optional 100 by 100 image, encoded into
// at most 4096 bytes.
std::vector<uint8_t> link_body(const std::string &url, bool image) {
    quorvane_link_meta l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.url, url.data(), url.size());
    std::strcpy(l.title, "A title");
    std::strcpy(l.description, "Words about it");
    l.has_image = image;
    l.image_width = l.image_height = 100;
    std::vector<uint8_t> b(4096);
    b.resize(quorvane_msg_link_encode(&l, b.data(), b.size()));
    EXPECT_FALSE(b.empty());
    return b;
}

TEST(CopyText, EveryBodyType) {
    const std::string text = "see you at 10";
    std::vector<uint8_t> text_wire(64);
    text_wire.resize(quorvane_msg_text_encode(text.data(), text.size(), text_wire.data(), text_wire.size()));
    // The encoded text body is the text plus one byte.
    ASSERT_EQ(text_wire.size(), text.size() + 1);

    // The voice, sticker and delete bodies below exist to show that their types copy nothing,
    // however their bytes look.
    quorvane_voice_meta voice;
    std::memset(&voice, 0, sizeof voice);
    voice.duration_ms = 1200;
    voice.peak_count = 3;
    std::vector<uint8_t> voice_body(512);
    voice_body.resize(quorvane_msg_voice_encode(&voice, voice_body.data(), voice_body.size()));
    ASSERT_FALSE(voice_body.empty());

    quorvane_sticker st{};
    st.version = 3;
    std::strcpy(st.name, "cat_wave");
    std::vector<uint8_t> sticker_body(64);
    sticker_body.resize(quorvane_msg_sticker_encode(&st, sticker_body.data(), sticker_body.size()));
    ASSERT_FALSE(sticker_body.empty());

    const uint8_t target[16] = {4};
    std::vector<uint8_t> delete_body(32);
    delete_body.resize(quorvane_msg_delete_encode(target, 5, delete_body.data(), delete_body.size()));
    // A delete body is exactly 25 bytes.
    ASSERT_EQ(delete_body.size(), 25u);

    const std::vector<uint8_t> file = file_body("report.pdf"), thumb = file_body("photo \xc3\xa9t\xc3\xa9.jpg", true);
    const std::vector<uint8_t> reply = reply_body("sure thing"), link = link_body("https://example.org/a?b=c", false);
    const std::vector<uint8_t> link_img = link_body("https://example.org/img", true);
    // The file body without its last byte, to show that a cut body copies nothing.
    std::vector<uint8_t> cut_file(file.begin(), file.end() - 1);

    // Each row names the case, gives the record as stored, and gives the expected return (1 when
    // something was copied) and the expected text.
    struct Case {
        const char *name;
        Rec         rec;
        int         result;
        std::string want;
    };
    // Only text, file, reply and link records copy anything. A text record gives its bytes up to
    // the first zero byte, a file record its file name, a reply the text after the reference, and
    // a link its URL. An empty result always comes with return 0, even for a text that starts with
    // a zero byte.
    const Case cases[] = {
        // Stored as the session stores them: plain text for 1 and 2, the sticker's
        // name for 16, the whole body for 4, 10, 12 and 13.
        {"text", Rec(QV_MSG_TEXT, text), 1, text},
        {"empty text", Rec(QV_MSG_TEXT, ""), 0, ""},
        {"system", Rec(QV_MSG_SYSTEM, "Alice joined"), 0, ""},
        {"file", Rec(QV_MSG_FILE, file.data(), file.size()), 1, "report.pdf"},
        {"file with thumbnail", Rec(QV_MSG_FILE, thumb.data(), thumb.size()), 1, "photo \xc3\xa9t\xc3\xa9.jpg"},
        {"file without a name", Rec(QV_MSG_FILE, file_body("").data(), 159), 0, ""},
        {"file body cut short", Rec(QV_MSG_FILE, cut_file.data(), cut_file.size()), 0, ""},
        {"text read as a file", Rec(QV_MSG_FILE, text_wire.data(), text_wire.size()), 0, ""},
        {"reply", Rec(QV_MSG_REPLY, reply.data(), reply.size()), 1, "sure thing"},
        {"reply without text", Rec(QV_MSG_REPLY, reply_body("").data(), 25), 0, ""},
        {"reply of one byte", Rec(QV_MSG_REPLY, reply_body("k").data(), 26), 1, "k"},
        {"link", Rec(QV_MSG_LINK, link.data(), link.size()), 1, "https://example.org/a?b=c"},
        {"link with image", Rec(QV_MSG_LINK, link_img.data(), link_img.size()), 1, "https://example.org/img"},
        {"link cut short", Rec(QV_MSG_LINK, link.data(), link.size() - 1), 0, ""},
        {"voice", Rec(QV_MSG_VOICE, voice_body.data(), voice_body.size()), 0, ""},
        {"sticker", Rec(QV_MSG_STICKER, std::string(st.name)), 0, ""},
        {"delete", Rec(QV_MSG_DELETE, delete_body.data(), delete_body.size()), 0, ""},
        {"type 0", Rec(0, "x"), 0, ""},
        {"text with a zero byte", Rec(QV_MSG_TEXT, std::string("ab\0cd", 5)), 1, "ab"},
        {"text starting with a zero byte", Rec(QV_MSG_TEXT, std::string("\0cd", 3)), 0, ""},
        {"reply text starting with a zero byte", Rec(QV_MSG_REPLY, reply_body(std::string("\0x", 2)).data(), 27), 0, ""},
    };
    // A capacity of 4097 fits any stored text plus its terminator.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int result = -1;
        EXPECT_EQ(copied(c.rec, 4097, &result), c.want);
        EXPECT_EQ(result, c.result);
    }
}

// Only text, file, reply and link records copy anything; every other type
// number gives nothing, whatever its body: here a body that would copy as text,
// and the real bodies of an edit, a reaction and an avatar.
TEST(CopyText, OtherTypesCopyNothing) {
    // Only the target's first byte is set, to 9; the edit and the reaction both refer to it with
    // value 3.
    const uint8_t target[16] = {9};
    std::vector<uint8_t> edit(64), reaction(64);
    edit.resize(quorvane_msg_edit_encode(target, 3, "new words", 9, edit.data(), edit.size()));
    reaction.resize(quorvane_msg_reaction_encode(target, 3, 1, "heart", reaction.data(), reaction.size()));
    quorvane_file_meta avatar = file_meta("me.png", false);
    std::vector<uint8_t> avatar_body(512);
    avatar_body.resize(quorvane_msg_avatar_encode(&avatar, avatar_body.data(), avatar_body.size()));
    // The test stops if any encoder returned 0, since an empty body would prove nothing.
    ASSERT_FALSE(edit.empty() || reaction.empty() || avatar_body.empty());
    // Every one of the 256 type numbers except the four that copy.
    for (int type = 0; type < 256; type++) {
        if (type == QV_MSG_TEXT || type == QV_MSG_FILE || type == QV_MSG_REPLY || type == QV_MSG_LINK) continue;
        SCOPED_TRACE(type);
        int result = -1;
        // A body that a text record would copy still gives nothing under any of these types.
        EXPECT_EQ(copied(Rec(uint8_t(type), "plain words"), 64, &result), "");
        EXPECT_EQ(result, 0);
        // The edit carries text and the reaction carries a name, yet neither is copied under these
        // types.
        for (const auto *b : {&edit, &reaction, &avatar_body}) {
            EXPECT_EQ(copied(Rec(uint8_t(type), b->data(), b->size()), 64, &result), "");
            EXPECT_EQ(result, 0);
        }
    }
}

TEST(CopyText, CutsOnCharacterBoundaries) {
    // cap counts the terminator, so at most cap - 1 bytes of text fit.
    struct Case {
        std::string text;
        size_t      cap;
        std::string want;
    };
    // The cut never splits a UTF-8 sequence. With cap 5 only four bytes fit, and the fourth is the
    // first byte of a two-byte sequence, so three remain. With cap 6 the whole sequence fits. For
    // two three-byte signs, cap 6 leaves room for five bytes, enough for one sign; cap 3 leaves
    // two bytes, too few for any; cap 7 fits both. Cap 1 leaves room for the terminator alone.
    const Case cases[] = {
        {"0123456789", 5, "0123"},                      // the Part's example
        {"012\xc3\xa9" "56789", 5, "012"},               // the fifth byte continues "é"
        {"012\xc3\xa9" "56789", 6, "012\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"}, // two euro signs, the second cut
        {"\xe2\x82\xac\xe2\x82\xac", 3, ""},
        {"\xe2\x82\xac\xe2\x82\xac", 7, "\xe2\x82\xac\xe2\x82\xac"},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345678"},
        {"0123456789", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " cap " << c.cap);
        int result = -1;
        EXPECT_EQ(copied(Rec(QV_MSG_TEXT, c.text), c.cap, &result), c.want);
        // The return is 1 exactly when a non-empty text came out.
        EXPECT_EQ(result, c.want.empty() ? 0 : 1);
    }
    // A reply and a file name are cut the same way.
    const std::vector<uint8_t> reply = reply_body("ab\xc3\xa9"), file = file_body("ab\xc3\xa9.txt");
    int result = -1;
    // Cap 4 leaves three bytes, which would end on the sequence's first byte, so only "ab" is
    // copied.
    EXPECT_EQ(copied(Rec(QV_MSG_REPLY, reply.data(), reply.size()), 4, &result), "ab");
    EXPECT_EQ(copied(Rec(QV_MSG_FILE, file.data(), file.size()), 4, &result), "ab");
    EXPECT_EQ(result, 1);
}

TEST(CopyText, MissingAndOversizedArguments) {
    Rec m(QV_MSG_TEXT, "hello");
    char out[8] = "keep";
    // A capacity of 0 returns 0 without writing.
    EXPECT_EQ(quorvane_msg_copy_text(&m.r, out, 0), 0);
    EXPECT_STREQ(out, "keep");  // no room even for the terminator: untouched
    // A null output buffer gives 0.
    EXPECT_EQ(quorvane_msg_copy_text(&m.r, nullptr, 8), 0);
    // A null record gives 0 but still writes an empty string into a buffer that has room.
    EXPECT_EQ(quorvane_msg_copy_text(nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // A length beyond the store's 4096 bytes reads no further than them.
    Rec big(QV_MSG_TEXT, std::string(QV_MS_TEXT_MAX, 'x'));
    // The stored length claims 1u << 20 bytes, far past the text field.
    big.r.text_len = 1u << 20;
    int result = -1;
    // The capacity exceeds the field, so the whole field is copied and nothing beyond it.
    EXPECT_EQ(copied(big, 8192, &result), std::string(QV_MS_TEXT_MAX, 'x'));
    EXPECT_EQ(result, 1);
}

// ---- quick reactions -------------------------------------------------------------

TEST(QuickReact, CycleValidityAndLabels) {
    // The seven reaction names in cycle order, and the label each one shows.
    const char *cycle[] = {"thumbsup", "heart", "laugh", "wow", "fire", "party", "check"};
    const char *labels[] = {"thumbs up", "heart", "laugh", "wow", "fire", "party", "check"};
    for (size_t i = 0; i < 7; i++) {
        SCOPED_TRACE(cycle[i]);
        EXPECT_EQ(quorvane_quick_react_valid(cycle[i]), 1);
        // next moves one step along the cycle, wrapping from the last name, "check", back to
        // "thumbsup".
        EXPECT_STREQ(quorvane_quick_react_next(cycle[i]), cycle[(i + 1) % 7]);
        // Each label equals its name except "thumbsup", which reads "thumbs up".
        EXPECT_STREQ(quorvane_quick_react_label(cycle[i]), labels[i]);
    }
    // Matching is exact and case-sensitive, so a capital letter, a trailing space, the label form
    // or a prefix all fail.
    const char *others[] = {"smile", "", "Thumbsup", "thumbsup ", "thumbs up", "hear"};
    for (const char *o : others) {
        SCOPED_TRACE(o);
        EXPECT_EQ(quorvane_quick_react_valid(o), 0);
        // next of any unknown name restarts the cycle at "thumbsup".
        EXPECT_STREQ(quorvane_quick_react_next(o), "thumbsup");
        // The label of an unknown name is the name itself.
        EXPECT_STREQ(quorvane_quick_react_label(o), o);
    }
    EXPECT_EQ(quorvane_quick_react_valid(nullptr), 0);
    EXPECT_STREQ(quorvane_quick_react_next(nullptr), "thumbsup");
    // A null name has the empty label.
    EXPECT_STREQ(quorvane_quick_react_label(nullptr), "");
    // The default reaction is the one next gives for a null name.
    EXPECT_STREQ(QV_QUICK_REACT_DEFAULT, quorvane_quick_react_next(nullptr));
}

}  // namespace
