// "@name" and "#name" in message text: a mention of someone or of the
// signed-in user, and a conversation named by what the list shows for it,
// which becomes an in-app link. The markdown drawer asks once per reference
// as it lays text out; the conversations' names are read from the worker
// into a table at most once a second, so a frame costs no worker call per
// reference. UI thread only; the table lives in the record.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr int    QV_REF_CONVS = 128;            // conversations a "#" reference can name
constexpr size_t QV_REF_NAME = 64;              // a display name, terminator included
constexpr size_t QV_REF_LINK = 48;              // "quorvane-conv:" and 32 hex digits, terminated
constexpr size_t QV_REF_MENTION_MIN = 3, QV_REF_MENTION_MAX = 32;  // what a username may be
constexpr double QV_REF_REFILL_S = 1.0;

struct chat_ref_entry {
    char name[QV_REF_NAME];
    char link[QV_REF_LINK];
};
// A display name of the open conversation's people that a mention may be
// completed to: its own one, and the members' as this device knows them.
constexpr int QV_REF_PEOPLE = 64;
struct chat_ref_person {
    char name[QV_REF_NAME + 1];  // up to 64 bytes, as a profile gives it
    uint8_t me;                  // the signed-in user's own
};
struct chat_refs {
    chat_ref_entry entry[QV_REF_CONVS];
    int32_t count;
    chat_ref_person people[QV_REF_PEOPLE];
    int32_t people_count;
    uint8_t people_conv[16];  // the conversation they were read for
    int32_t filled;       // the table was read at least once
    double filled_at;     // the record's clock then
};

// The markdown drawer's reference callback (ui_md_fonts::ref) with the record
// as USER: *kind 1 a conversation (the result is its link, kept until the
// next refill), 2 a mention of someone else, 3 of the signed-in user, 0 none.
const char *quorvane_app_md_ref(void *user, char sigil, const char *name, size_t len, int *kind);

// The markdown drawer's callback for "@" and a name of several words
// (ui_md_fonts::ref_words): a display name of the open conversation's people
// with a space in it, the longest that stands whole at TEXT; *kind 3 the
// signed-in user's own, else 2. A display name of one word is ref's.
size_t quorvane_app_md_ref_words(void *user, const char *text, size_t avail, int *kind);
