// Text and name helpers.
#include "quorvane_text.h"

#include "quorvane_md.h"
#include "quorvane_msg.h"
#include "n_markdown.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// U+00C0..U+017F: base letters without their diacritics, lower case.
constexpr const char *kTranslit[192] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // U+00C0
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",  // U+00D0; U+00D7 is a sign
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // U+00E0
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y",   // U+00F0; U+00F7 is a sign
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",    // U+0100
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",    // U+0110
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",    // U+0120
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",  // U+0130
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",    // U+0140
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",  // U+0150
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",    // U+0160
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",    // U+0170
};

// Clears the first byte so that every writer returning 0 after this call leaves an empty string; a
// null buffer or a size of 0 gives false, and the caller then writes nothing at all.
bool writable(char *buf, size_t size) {
    if (!buf || size == 0) return false;
    buf[0] = '\0';
    return true;
}

// The bytes a folded user name may hold; upper-case letters fail here, so names are lower-cased
// before this test.
bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Marks that may sit inside a name but not end it; suggestions and numbered variants strip them
// from the end.
bool trailing_mark(char c) { return c == '.' || c == '_' || c == '-'; }

// Length of the well-formed UTF-8 sequence at s (strict: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_seq(const unsigned char *s, size_t left) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    // Only the second byte has a narrowed range: E0 needs A0 or more (no overlong form), ED at
    // most 9F (no surrogate), F0 at least 90, F4 at most 8F (nothing past U+10FFFF); C0, C1 and F5
    // or above match no branch and give 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    // Later bytes only need the 10xxxxxx form; E0 80 80, for example, fails here because 0x80 is
    // below lo 0xA0.
    if (left < n || s[1] < lo || s[1] > hi) return 0;
    for (size_t k = 2; k < n; k++)
        if ((s[k] & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

const char *quorvane_translit(uint32_t cp) {
    // U+00C0 maps to entry 0 and U+017F to entry 191; null outside lets a caller tell "no table
    // entry" from an entry that is "".
    return cp >= 0xC0 && cp <= 0x17F ? kTranslit[cp - 0xC0] : nullptr;
}

// Bytes of a control character of the C1 set (U+0080..U+009F) or of a
// direction mark or override at P, else 0: a peer's "photo<U+202E>gpj.exe"
// reads as "photoexe.jpg" in a file manager that follows them.
static size_t unseen_control(const unsigned char *p) {
    // The conditions are joined by &&, so p[1] and p[2] are read only after the bytes before them
    // matched.
    if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
    if (p[0] == 0xD8 && p[1] == 0x9C) return 2;  // U+061C
    if (p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xAA && p[2] <= 0xAE))) return 3;
    if (p[0] == 0xE2 && p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9) return 3;
    return 0;
}

size_t quorvane_copy_text(char *buf, size_t size, const char *text, size_t len) {
    if (!buf || size == 0) return 0;
    if (!text) len = 0;
    // When the text is cut (n < len), step back over continuation bytes: "a" C3 A9 "b" into size 3
    // gives n = 2, text[2] = A9 is a continuation, so n = 1 and only "a" is kept.
    size_t n = std::min(len, size - 1);
    if (n < len)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    if (n) memcpy(buf, text, n);
    // Zeroes from n to the end, which also writes the terminator.
    memset(buf + n, 0, size - n);
    return n;
}

size_t quorvane_copy_cstr(char *buf, size_t size, const char *text) {
    // no need to read past what could be kept, and one byte to see a cut
    return quorvane_copy_text(buf, size, text, text ? strnlen(text, size) : 0);
}

// The sounder of the two readings of "base name": besides directory parts,
// control characters and direction marks go too (a peer chooses this name
// and it reaches file dialogs, logs and the file system), and a cut never
// splits a character or leaves "." or "..".
void quorvane_safe_basename(const char *path, char *buf, size_t size) {
    if (!writable(buf, size)) return;
    std::string name;
    if (path) {
        const char *p = path;
        // p ends just after the last '/' or '\\', so both separators count: "a/b\\c.txt" gives
        // "c.txt".
        for (const char *q = path; *q; q++)
            if (*q == '/' || *q == '\\') p = q + 1;
        while (*p) {
            // the checks read at most three bytes and stop at the NUL
            if (const size_t skip = unseen_control(reinterpret_cast<const unsigned char *>(p))) {
                p += skip;
                continue;
            }
            // Other bytes below 0x20 and 0x7F are dropped; bytes of 0x80 or more are kept as they
            // are.
            if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) name += *p;
            p++;
        }
    }
    size_t n = std::min(name.size(), size - 1);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
    name.resize(n);
    // A cut can produce "." (".x" into size 2), and a path such as "dir/.." leaves ".."; either
    // becomes the fallback, which copy_text may still cut in a small buffer.
    if (name.empty() || name == "." || name == "..") name = QV_SAFE_NAME_FALLBACK;
    quorvane_copy_text(buf, size, name.data(), name.size());
}

int quorvane_is_video_mime(const char *mime) { return mime && strncmp(mime, "video/", 6) == 0; }
int quorvane_is_image_mime(const char *mime) { return mime && strncmp(mime, "image/", 6) == 0; }
// A thumbnail gives a preview for any type; without one, only images get one.
int quorvane_file_shows_preview(const char *mime, int has_thumbnail) { return has_thumbnail || quorvane_is_image_mime(mime); }

int quorvane_fmt_last_seen(int64_t last_seen, int64_t now, char *buf, size_t size) {
    // A last_seen of 0 or a time after now shows nothing.
    if (!writable(buf, size) || last_seen == 0 || last_seen > now) return 0;
    // last_seen <= now here, so the unsigned difference is never negative.
    const uint64_t d = static_cast<uint64_t>(now) - static_cast<uint64_t>(last_seen);
    int n;
    // Bounds traced: 59 s gives "just now", 3599 gives "59m", 86399 gives "23h", and 2591999 /
    // 86400 = 29, so days stop at "29d".
    if (d < 60) n = snprintf(buf, size, "last seen just now");
    else if (d < 3600) n = snprintf(buf, size, "last seen %um ago", static_cast<unsigned>(d / 60));
    else if (d < 86400) n = snprintf(buf, size, "last seen %uh ago", static_cast<unsigned>(d / 3600));
    else if (d <= 2591999) n = snprintf(buf, size, "last seen %ud ago", static_cast<unsigned>(d / 86400));
    else n = snprintf(buf, size, "last seen a long time ago");
    // snprintf returns the length it wanted, so n >= size means the text was cut.
    if (n < 0 || static_cast<size_t>(n) >= size) {  // a cut text is no text
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

int quorvane_username_fold(const char *name, char *buf, size_t size) {
    if (!writable(buf, size) || !name) return 0;
    std::string_view s(name);
    // Only ASCII tab, newline, carriage return and space are trimmed from both ends.
    auto space = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    std::string f(s);
    // f.size() < size makes a name the buffer would cut count as invalid.
    bool ok = f.size() >= QV_USERNAME_MIN && f.size() <= QV_USERNAME_MAX && f.size() < size;
    for (char &c : f) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        ok = ok && name_byte(static_cast<unsigned char>(c));
    }
    // The folded text is written even when invalid: "  Al " yields "al" and 0, while "Ann.B"
    // yields "ann.b" and 1.
    quorvane_copy_text(buf, size, f.data(), f.size());
    return ok;
}

int quorvane_username_has_caps(const char *name) {
    for (; name && *name; name++)
        if (*name >= 'A' && *name <= 'Z') return 1;
    return 0;
}

int quorvane_username_suggest(const char *display_name, char *buf, size_t size) {
    // Four bytes leave room for the shortest valid name plus its NUL.
    if (!writable(buf, size) || size < 4 || !display_name) return 0;
    const size_t cap = std::min(QV_USERNAME_MAX, size - 1);
    size_t n = 0;
    bool brk = false, full = false;
    // Once a byte does not fit, full stops the main loop; the rest of the display name is ignored.
    auto put = [&](char c) {
        if (n >= cap) full = true;
        else buf[n++] = c;
    };
    auto emit = [&](std::string_view s) {
        if (s.empty()) return;
        // A pending break adds one '.' unless the last byte is already '_' or '-'; brk is set only
        // when n > 0, so buf[n - 1] exists.
        if (brk && !(buf[n - 1] == '_' || buf[n - 1] == '-')) put('.');
        brk = false;
        for (char c : s) put(c);
    };
    // Letters and digits are kept lower-cased, '_' and '-' only after something was kept, and
    // space, tab or '.' become a break; "Anna Maria" gives "anna.maria" and " _x" gives "x".
    auto ascii = [&](unsigned char c) {
        const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) emit(std::string_view(&l, 1));
        else if ((c == '_' || c == '-') && n > 0) emit(std::string_view(&l, 1));
        else if ((c == ' ' || c == '\t' || c == '.') && n > 0) brk = true;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(display_name);
    while (*p && !full) {
        const unsigned char c = *p;
        // A continuation byte as lead gets need 1 and is then skipped as not whole.
        size_t need = c >= 0xC0 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF7 ? 4 : 1;
        if (c < 0x80) {
            ascii(c);
            p++;
            continue;
        }
        bool whole = need > 1;
        for (size_t k = 1; whole && k < need; k++) whole = (p[k] & 0xC0) == 0x80;  // stops at the terminator
        if (!whole) {  // a stray continuation byte, an invalid lead, or a cut sequence
            p++;
            continue;
        }
        // Only two-byte characters are decoded, so three- and four-byte ones are dropped; C0/C1
        // overlong pairs fall back to ASCII, characters outside the table give null, and entries
        // of "" add nothing since emit ignores empty text. "Zoë" gives "zoe".
        if (need == 2) {
            const uint32_t v = (static_cast<uint32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
            if (v < 0x80) ascii(static_cast<unsigned char>(v));
            else if (const char *t = quorvane_translit(v)) emit(t);
        }
        p += need;
    }
    while (n > 0 && trailing_mark(buf[n - 1])) n--;
    buf[n] = '\0';
    if (n < QV_USERNAME_MIN) {
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

int quorvane_username_variant(const char *name, unsigned long number, char *buf, size_t size) {
    if (!writable(buf, size) || !name || number < 2) return 0;
    char digits[24];
    // snprintf also writes the NUL that the second memcpy copies with the dn + 1 bytes.
    const size_t dn = static_cast<size_t>(snprintf(digits, sizeof digits, "%lu", number));
    if (dn >= QV_USERNAME_MAX) return 0;
    std::string_view base(name);
    // The base is shortened so base plus digits stays within QV_USERNAME_MAX: a 32-byte name with
    // number 12 keeps 30 bytes and adds "12".
    base = base.substr(0, QV_USERNAME_MAX - dn);
    while (!base.empty() && trailing_mark(base.back())) base.remove_suffix(1);
    if (base.empty() || base.size() + dn < QV_USERNAME_MIN || base.size() + dn + 1 > size) return 0;
    memcpy(buf, base.data(), base.size());
    memcpy(buf + base.size(), digits, dn + 1);
    return 1;
}

// Reads each C2/C3 pair as one byte 0x80..0xFF: C3 83 C2 A9 gives C3 A9, so "Ã©" becomes "é".
int quorvane_utf8_undouble(const char *text, char *buf, size_t size) {
    if (!writable(buf, size) || !text) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    bool high = false;
    while (*p) {
        unsigned char v;
        if (*p < 0x80) {
            v = *p++;
        } else if ((*p == 0xC2 || *p == 0xC3) && (p[1] & 0xC0) == 0x80) {
            v = static_cast<unsigned char>(((*p & 0x03) << 6) | (p[1] & 0x3F));
            p += 2;
            high = true;
        } else {
            buf[0] = '\0';
            return 0;
        }
        // There must be room for this byte and the NUL; a result that does not fit is dropped
        // whole.
        if (n + 1 >= size) {
            buf[0] = '\0';
            return 0;
        }
        buf[n++] = static_cast<char>(v);
    }
    buf[n] = '\0';
    // Pure ASCII needs no repair and counts as not repaired.
    if (!high) {
        buf[0] = '\0';
        return 0;
    }
    // Strict UTF-8: a repair that yields overlong forms, surrogates or code
    // points past U+10FFFF was no double encoding.
    const unsigned char *u = reinterpret_cast<const unsigned char *>(buf);
    for (size_t i = 0; i < n;) {
        const size_t k = utf8_seq(u + i, n - i);
        if (!k) {
            buf[0] = '\0';
            return 0;
        }
        i += k;
    }
    return 1;
}

int quorvane_msg_uses_markdown(uint8_t type, const char *text, size_t len) {
    // Stickers, null text and empty text never use markdown.
    if (type == QV_MSG_STICKER || !text || len == 0) return 0;
    return n_markdown_has_markup_ex(text, len, QV_MD_FLAGS);
}

int quorvane_picker_action(int reacting, int sticker) {
    // Reacting takes precedence over a sticker click.
    if (reacting) return QV_PICKER_REACT;
    return sticker ? QV_PICKER_STICKER : QV_PICKER_INSERT;
}
