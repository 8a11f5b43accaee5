// Growable byte strings.
#include "n_str.h"

#include "n_hash.h"
#include "n_list.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// A record of `size` + 1 bytes; zeroed, or left for the caller to write whole.
static N_STR *nstr_alloc(size_t size, bool zeroed) {
    // The buffer takes size + 1 bytes for its terminator slot; at SIZE_MAX that sum would wrap to
    // 0, so the request is refused before anything is allocated.
    if (size == SIZE_MAX) {
        n_log(LOG_ERR, "new_nstr: size %zu would wrap the terminator allocation", size);
        return nullptr;
    }
    // The record is zero-filled, so on the size 0 path it comes back with a null data pointer and
    // both length and written at 0; code that reads data must allow for that record.
    N_STR *str = n_calloc(str, 1, N_STR);
    N_ASSERT(str, return nullptr);
    if (size == 0) return str;
    // length records size, not size + 1: the extra byte is a terminator slot past the reported
    // capacity. With zeroed false the bytes are left unset, so the caller must write each one it
    // later reads.
    str->data = zeroed ? n_calloc(str->data, size + 1, char) : n_malloc(str->data, size + 1, char);
    // Only the record was allocated at this point, so it alone is released before reporting
    // failure.
    N_ASSERT(str->data, {
        free(str);
        return nullptr;
    });
    str->length = size;
    return str;
}

// The buffer is zero-filled and written starts at 0, so the new string reads as empty; new_nstr(0)
// gives a record without buffer.
N_STR *new_nstr(size_t size) { return nstr_alloc(size, true); }

// Returns 0 through the assertion when either the handle or the record is null; otherwise frees
// buffer and record and nulls the caller's pointer so it cannot be freed twice.
int _free_nstr(N_STR **ptr) {
    N_ASSERT(ptr && (*ptr), return 0);
    free((*ptr)->data);
    free(*ptr);
    *ptr = nullptr;
    return 1;
}

// Unlike _free_nstr, an already null record counts as success and logs nothing; ptr itself is
// dereferenced unchecked, so it must point at a handle.
int free_nstr_nolog(N_STR **ptr) {
    if (!*ptr) return 1;
    free((*ptr)->data);
    free(*ptr);
    *ptr = nullptr;
    return 1;
}

// Adapter with the void * signature that list destructors take; scan_dir_ex hands it to list_push
// when it stores N_STR records.
void free_nstr_ptr(void *ptr) { free_nstr_ptr_nolog(static_cast<N_STR *>(ptr)); }

// The caller's pointer is left as it was, so the caller must drop it after this call.
void free_nstr_ptr_nolog(N_STR *ptr) {
    if (!ptr) return;
    free(ptr->data);
    free(ptr);
}

// Zeroes the first length bytes and resets written, keeping the buffer and its capacity for reuse.
// A record without buffer (from new_nstr(0)) fails here.
int empty_nstr(N_STR *nstr) {
    N_ASSERT(nstr, return 0);
    N_ASSERT(nstr->data, return 0);
    memset(nstr->data, 0, nstr->length);
    nstr->written = 0;
    return 1;
}

// Copies len bytes of src into a new record; the destination must be empty so an existing string
// is never overwritten or leaked.
int char_to_nstr_ex(const char *src, size_t len, N_STR **to) {
    N_ASSERT(to, return 0);
    if (*to) {
        n_log(LOG_ERR, "destination N_STR **str is not NULL (%p), it contain (%s). You must provide an empty destination.",
              (void *)*to, (*to)->data ? (*to)->data : "DATA_IS_NULL");
        // The source is binary and need not be terminated: print at most len bytes.
        int shown = len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
        // With a null src the precision 4 prints exactly the word NULL.
        n_log(LOG_ERR, "Data to copy: %.*s", src ? shown : 4, src ? src : "NULL");
        return 0;
    }
    N_ASSERT(src, return 0);
    // len + 1 wraps to 0 for the largest len, which gives a record without
    // buffer. Its len + 2 bytes are all written below: none is zeroed first.
    *to = nstr_alloc(len + 1, false);
    // From here *to owns a buffer of len + 2 bytes with length len + 1.
    N_ASSERT(to && (*to), return 0);
    // The null-buffer case only arises from the wrapped size; the bare record holds nothing else,
    // so freeing it alone is enough.
    N_ASSERT((*to)->data, {
        free(*to);
        *to = nullptr;
        return 0;
    });
    // Example: "abc" with len 3 asks nstr_alloc for 4, giving a 5-byte buffer of length 4; data[3]
    // and data[4] become zero and written is 3.
    if (len) memcpy((*to)->data, src, len);
    (*to)->data[len] = (*to)->data[len + 1] = '\0';
    (*to)->written = len;
    return 1;
}

// strlen stops at the first zero byte, so binary data with embedded zeros must go through
// char_to_nstr_ex.
N_STR *char_to_nstr(const char *src) {
    N_ASSERT(src, return nullptr);
    N_STR *to = nullptr;
    if (!char_to_nstr_ex(src, strlen(src), &to)) return nullptr;
    return to;
}

// The record adopts src without copying: freeing the N_STR frees src with free, so src must come
// from the C allocator and must not be freed separately.
N_STR *char_to_nstr_nocopy(char *src) {
    N_ASSERT(src, return nullptr);
    N_STR *to = n_calloc(to, 1, N_STR);
    N_ASSERT(to, return nullptr);
    // Example: "hi" gives written 2 and length 3, counting the terminator already in src.
    to->data = src;
    to->written = strlen(src);
    to->length = to->written + 1;
    return to;
}

// The copy gets the same length as the source, and new_nstr adds one zeroed byte past it, so the
// copied text is always terminated.
N_STR *nstrdup(N_STR *str) {
    N_ASSERT(str, return nullptr);
    N_ASSERT(str->data, return nullptr);
    N_STR *copy = new_nstr(str->length);
    // A source of length 0 yields a copy without buffer, which the next check turns into failure.
    if (!copy) {
        n_log(LOG_ERR, "Error duplicating N_STR %p", (void *)str);
        return nullptr;
    }
    // The copy is released here so a failed duplicate leaves nothing behind.
    if (!copy->data) {
        n_log(LOG_ERR, "Error duplicating N_STR %p -> data", (void *)str);
        free_nstr_nolog(&copy);
        return nullptr;
    }
    // A caller that shrank below `written` without repairing it must not make
    // us read past the source buffer.
    size_t n = str->written < str->length ? str->written : str->length;
    // Bytes between written and length stay zero in the copy, as new_nstr cleared them.
    memcpy(copy->data, str->data, n);
    copy->written = str->written;
    return copy;
}

// Exact growth by design: the buffer is sized to the content plus terminator.
// On a failed reallocation the destination keeps its old buffer and content:
// the caller's data is never lost to an append that could not happen.
N_STR *nstrcat_ex(N_STR **dest, const void *src, size_t size, int grow) {
    N_ASSERT(dest, return nullptr);
    N_ASSERT(src, return nullptr);
    // Keeping size at most SIZE_MAX - 2 stops size + 1 here and the terminator sums below from
    // wrapping.
    if (size > SIZE_MAX - 2) {
        n_log(LOG_ERR, "size too large in nstrcat_ex: %zu", size);
        return nullptr;
    }
    // A null destination is created only when growing is allowed; it gets exactly size + 1 bytes
    // of length, so the append below needs no reallocation.
    if (!*dest) {
        if (!grow) {
            n_log(LOG_ERR, "%p to %p: not enough space. Resize forbidden. %zu needed, destination is NULL", src,
                  (void *)nullptr, size + 1);
            return nullptr;
        }
        *dest = new_nstr(size + 1);
        if (!*dest) {
            n_log(LOG_ERR, "could not allocate new N_STR of size %zu", size + 1);
            return nullptr;
        }
    }
    N_STR *s = *dest;
    // Guards written + size + 1 against wrapping before it is computed.
    if (s->written > SIZE_MAX - 1 - size) {
        n_log(LOG_ERR, "integer overflow in nstrcat_ex size calculation");
        return nullptr;
    }
    // Example: written 5 and size 3 give needed 9: eight content bytes plus the terminator.
    size_t needed = s->written + size + 1;
    // Without grow the existing buffer must already hold the content and terminator; nothing is
    // changed on refusal.
    if (!grow && s->length < needed) {
        n_log(LOG_ERR, "%p to %p: not enough space. Resize forbidden. %zu needed, %zu available", src, (void *)s, needed,
              s->length);
        return nullptr;
    }
    const char *from = static_cast<const char *>(src);
    // Only growth moves the buffer; otherwise the write goes into the current one.
    if (s->length < needed) {
        // Appending a piece of the string to itself: the source moves with the buffer.
        uintptr_t a = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(s->data);
        // Membership is tested against the old buffer bounds, before realloc can free or move it.
        bool inside = s->data && a >= b && a < b + s->length;
        size_t offset = inside ? a - b : 0;
        char *grown = n_realloc((*dest)->data, s->data, needed);
        if (!grown) return nullptr;
        // New bytes from written to needed are cleared so no stale or uninitialised memory follows
        // the content.
        memset(grown + s->written, 0, needed - s->written);
        s->data = grown;
        s->length = needed;
        if (inside) from = grown + offset;
    }
    // memmove, not memcpy, because src may overlap the destination buffer even without growth.
    if (size) memmove(s->data + s->written, from, size);
    s->written += size;
    // needed counted this byte, so the terminator always lies inside the buffer.
    s->data[s->written] = '\0';
    return s;
}

// Unlike nstrcat_ex, a zero size is refused here, and the destination is always allowed to grow.
N_STR *nstrcat_bytes_ex(N_STR **dest, const void *src, size_t size) {
    N_ASSERT(dest, return nullptr);
    if (size == 0) {
        n_log(LOG_ERR, "Could not copy 0 or less (%zu) octet!", size);
        return nullptr;
    }
    return nstrcat_ex(dest, src, size, 1);
}

// Sets the buffer to exactly size bytes, with no extra terminator slot as new_nstr gives; written
// is never changed, so shrinking can leave it beyond length.
int resize_nstr(N_STR *nstr, size_t size) {
    N_ASSERT(nstr, return 0);
    // Size 0 releases the buffer and resets the record to the same state as new_nstr(0).
    if (size == 0) {
        if (nstr->data) free(nstr->data);
        else n_log_free_null("nstr->data");
        nstr->data = nullptr;
        nstr->length = 0;
        nstr->written = 0;
        return 1;
    }
    if (nstr->data) {
        char *grown = n_realloc(nstr->data, nstr->data, size);
        if (!grown) return 0;
        // Grown bytes are zeroed so any content shorter than the buffer stays terminated.
        if (size > nstr->length) memset(grown + nstr->length, 0, size - nstr->length);
        nstr->data = grown;
    } else {
        // A record without buffer gets a zero-filled one of the full size.
        nstr->data = n_calloc(nstr->data, size, char);
        N_ASSERT(nstr->data, return 0);
    }
    nstr->length = size;
    return 1;
}

// Replaces the content with the formatted text, growing the record when needed, or creates it when
// *str is null; returns the record or null.
N_STR *nstrprintf_ex(N_STR **str, const char *format, ...) {
    N_ASSERT(str, return nullptr);
    N_ASSERT(format, return nullptr);
    va_list args;
    va_start(args, format);
    // Measures the formatted length first, so the buffer can be sized exactly before writing.
    int measured = _vscprintf_so(format, args);
    N_STR *result = nullptr;
    if (measured < 0) {
        n_log(LOG_ERR, "there was an error while computing the new size according to format \"%s\" for N_STR %p", format,
              (void *)*str);
    } else {
        size_t n = (size_t)measured;
        if (!*str) {
            *str = new_nstr(n + 1);
            if (!*str || !(*str)->data) {
                n_log(LOG_ERR, "could not allocate N_STR of size %zu", n + 1);
                goto done;
            }
        } else if ((*str)->length < n + 1 && !resize_nstr(*str, n + 1)) {
            n_log(LOG_ERR, "could not resize N_STR %p to size %zu", (void *)*str, n + 1);
            goto done;
        }
        // Writes from offset 0, so earlier content is overwritten, not appended to; at most n + 1
        // bytes including the terminator.
        vsnprintf((*str)->data, n + 1, format, args);
        // Old content behind the new text is cleared, not left readable.
        memset((*str)->data + n, 0, (*str)->length - n);
        (*str)->written = n;
        result = *str;
    }
done:
    va_end(args);
    return result;
}

// Appends the formatted text after written, creating the record when *str is null; returns it or
// null.
N_STR *nstrprintf_cat_ex(N_STR **str, const char *format, ...) {
    N_ASSERT(str, return nullptr);
    N_ASSERT(format, return nullptr);
    va_list args;
    va_start(args, format);
    int measured = _vscprintf_so(format, args);
    N_STR *result = nullptr;
    if (measured < 0) {
        n_log(LOG_ERR, "vsnprintf size estimation failed for format \"%s\"", format);
    } else {
        size_t n = (size_t)measured;
        // A failed creation returns null without a log of its own.
        if (!*str && !(*str = new_nstr(n + 1))) goto done;
        N_STR *s = *str;
        // Guards written + n + 1 against wrapping.
        if (s->written > SIZE_MAX - 1 - n) {
            n_log(LOG_ERR, "integer overflow computing total_needed in nstrprintf_cat_ex");
            goto done;
        }
        // Example: written 3 and a measured 4 need 8 bytes: seven of text and the terminator.
        size_t total = s->written + n + 1;
        if (s->length < total && !resize_nstr(s, total)) {
            n_log(LOG_ERR, "could not resize N_STR %p to size %zu", (void *)s, total);
            goto done;
        }
        // The write starts at the end of the current content and is bounded to the measured length
        // plus terminator.
        int put = vsnprintf(s->data + s->written, n + 1, format, args);
        if (put < 0) {
            n_log(LOG_ERR, "vsnprintf failed while writing at offset %zu in N_STR %p", s->written, (void *)s);
            goto done;
        }
        // Advances by what vsnprintf reports, not by the measure, and terminates there.
        s->written += (size_t)put;
        s->data[s->written] = '\0';
        result = s;
    }
done:
    va_end(args);
    return result;
}

// Appends count bytes to a plain heap buffer tracked by *size and *written, reserving extra spare
// bytes whenever it grows; returns 1 or 0.
int write_and_fit_ex(char **dest, size_t *size, size_t *written, const char *src, size_t count, size_t extra) {
    N_ASSERT(dest && size && written, return 0);
    // Zero bytes succeed at once, before src or the buffer are examined.
    if (count == 0) return 1;
    N_ASSERT(src, return 0);
    // A null buffer means a fresh start, whatever the counters held.
    if (!*dest) {
        *written = 0;
        *size = 0;
    }
    size_t pos = *written;
    // Each test keeps the next partial sum of extra + pos + count + 1 from wrapping.
    if (count > SIZE_MAX - 1 || pos > SIZE_MAX - 1 - count || extra > SIZE_MAX - 1 - count - pos) return 0;
    size_t needed = extra + pos + count + 1;
    // Grows when the text plus terminator would reach the end. Example: pos 10, count 5, size 16:
    // 16 >= 16, so it grows to extra + 16, which is 24 with extra 8.
    if (!*dest || pos + count + 1 >= *size) {
        char *grown = n_realloc((*dest), *dest, needed);
        if (!grown) {
            n_log(LOG_ERR, "reallocation error !!!!");
            return 0;
        }
        // New tail bytes are cleared so the buffer past the content reads as zeros.
        if (needed > *size) memset(grown + *size, 0, needed - *size);
        *dest = grown;
        *size = needed;
    }
    memcpy(*dest + pos, src, count);
    *written = pos + count;
    (*dest)[*written] = '\0';
    return 1;
}

// Text up to its first zero byte, appended with a spare of 8 bytes on each growth.
int write_and_fit(char **dest, size_t *size, size_t *written, const char *src) {
    N_ASSERT(src, return 0);
    return write_and_fit_ex(dest, size, written, src, strlen(src), 8);
}

using file_ptr = std::unique_ptr<FILE, decltype(&fclose)>;

// The whole file or nothing: st_size is only a hint for files such as those
// of sysfs, so a read that ends before it fails rather than returning a tail
// of zeros as content.
N_STR *file_to_nstr(const char *filename) {
    N_ASSERT(filename, {
        n_log(LOG_ERR, "Unable to make a string from NULL filename");
        return nullptr;
    });
    // The descriptor is opened first so fstat sizes the same file that is then read, not a path
    // that could change between calls.
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        n_log(LOG_ERR, "Unable to open %s for reading. Errno: %s", filename, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (errno == EOVERFLOW) n_log(LOG_ERR, "%s size is too big ,EOVERFLOW)", filename);
        else n_log(LOG_ERR, "Couldn't stat %s. Errno: %s", filename, strerror(errno));
        close(fd);
        return nullptr;
    }
    long long size = (long long)st.st_size;
    // Files at or above N_STR_FILE_MAX are refused before any buffer is allocated.
    if (size >= N_STR_FILE_MAX) {
        n_log(LOG_ERR, "file size >= 4GB is not possible yet. %s is %lld oct", filename, size);
        close(fd);
        return nullptr;
    }
    n_log(LOG_DEBUG, "%s file size is: %lld", filename, size);
    // From here the stream owns fd, and fclose through file_ptr closes it on every later return.
    file_ptr in{fdopen(fd, "rb"), fclose};
    if (!in) {
        n_log(LOG_ERR, "fdopen failed on %s (fd=%d)", filename, fd);
        // fdopen failed, so the descriptor is still the caller's and is closed by hand.
        close(fd);
        return nullptr;
    }
    N_STR *tmpstr = new_nstr((size_t)size + 1);
    N_ASSERT(tmpstr, {
        n_log(LOG_ERR, "Unable to get a new nstr of %lld octets", size + 1);
        return nullptr;
    });
    // A file whose stat size is 0 is returned empty, with written 0, without reading from the
    // stream.
    if (size == 0) return tmpstr;

    size_t want = (size_t)size, got = 0;
    // fread may return fewer bytes than asked, so it is repeated until the size is reached or it
    // yields nothing; reads never go past the stat size.
    while (got < want) {
        size_t n = fread(tmpstr->data + got, 1, want - got, in.get());
        if (n == 0) break;
        got += n;
    }
    if (got == want) {
        tmpstr->written = want;
        return tmpstr;
    }
    if (got == 0) n_log(LOG_ERR, "Couldn't read %s, fread return 0", filename);
    if (ferror(in.get())) n_log(LOG_ERR, "There were some errors when reading %s", filename);
    else if (got > 0) n_log(LOG_ERR, "Short read of %s: %zu of %lld octets before end of file", filename, got, size);
    // Any short or failed read discards the partly filled record.
    free_nstr_nolog(&tmpstr);
    return nullptr;
}

// With lock 1 the flush happens inside the locked section: the stream's
// buffer is part of the write that the lock must cover, and a flush failure
// is a write failure. Without the lock nothing is flushed here.
int nstr_to_fd(N_STR *str, FILE *out, int lock) {
    N_ASSERT(out, return 0);
    N_ASSERT(str, return 0);
    int fd = fileno(out);
    // l_start 0 with l_len 0 locks from the start of the file to its end however far it grows.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    bool locked = false;
    if (lock == 1) {
        int rc;
        // F_SETLKW waits for the lock, and a signal interrupting the wait only restarts it.
        do rc = fcntl(fd, F_SETLKW, &fl);
        while (rc == -1 && errno == EINTR);
        if (rc == 0) locked = true;
        else n_log(LOG_ERR, "Error %s while write locking fd %d, writing without the lock", strerror(errno), fd);
    }
    int ret = 1;
    // A record without buffer writes nothing and counts as success.
    size_t want = str->data ? str->written : 0;
    size_t put = want ? fwrite(str->data, 1, want, out) : 0;
    if (put != want) {
        n_log(LOG_ERR, "Couldn't write file, fwrite %zu of %zu octets", put, str->written);
        ret = 0;
    }
    // ferror also reports errors left on the stream by earlier writes.
    if (ferror(out)) {
        n_log(LOG_ERR, "There were some errors when writing to %d", fd);
        ret = 0;
    }
    if (lock == 1 && fflush(out) != 0) {
        n_log(LOG_ERR, "Couldn't flush %d before unlocking. Errno: %s", fd, strerror(errno));
        ret = 0;
    }
    // These are advisory fcntl locks: they exclude only other processes that lock too. The unlock
    // result is not checked.
    if (locked) {
        fl.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &fl);
    }
    return ret;
}

// Replaces the file's content with the record's written bytes; the 0600 mode applies only when
// open creates the file.
int nstr_to_file(N_STR *str, const char *filename) {
    N_ASSERT(str, return 0);
    N_ASSERT(filename, return 0);
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        n_log(LOG_ERR, "Couldn't open %s for writing (0600). Errno: %s", filename, strerror(errno));
        return 0;
    }
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        n_log(LOG_ERR, "fdopen failed for %s (fd=%d). Errno: %s", filename, fd, strerror(errno));
        close(fd);
        return 0;
    }
    // The write happens under the lock, and the flush inside nstr_to_fd completes before
    // unlocking.
    int ret = nstr_to_fd(str, out, 1);
    // A delayed write error (full disk) surfaces only at close.
    if (fclose(out) != 0) {
        n_log(LOG_ERR, "Couldn't close %s after writing. Errno: %s", filename, strerror(errno));
        ret = 0;
    }
    // The size is logged whether or not the write succeeded.
    n_log(LOG_DEBUG, "%s file size is: %lld", filename, (long long)str->written);
    return ret;
}

// strlen stops at the first zero byte; binary input goes through n_str_url_encode_ex.
N_STR *n_str_url_encode(const char *str) {
    if (!str) return nullptr;
    return n_str_url_encode_ex(str, strlen(str));
}

// Percent-encodes every byte outside the letters, digits and -._~ as %XX with upper-case hex;
// returns a new record or null.
N_STR *n_str_url_encode_ex(const char *str, size_t len) {
    // Keeps 3 * len + 1 from wrapping.
    if (!str || len > SIZE_MAX / 3 - 1) return nullptr;
    // Each input byte becomes at most three output bytes. Example: "a b" becomes "a%20b", five
    // bytes in a buffer sized for ten.
    N_STR *out = new_nstr(3 * len + 1);
    if (!out) return nullptr;
    static constexpr char upper_hex[] = "0123456789ABCDEF";
    // The buffer is sized for the worst case, so every byte goes straight in.
    char *w = out->data;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)str[i];
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            *w++ = (char)c;
        } else {
            *w++ = '%';
            *w++ = upper_hex[c >> 4];
            *w++ = upper_hex[c & 0x0F];
        }
    }
    // written is the number of bytes produced, always at most 3 * len.
    out->written = (size_t)(w - out->data);
    *w = '\0';
    return out;
}

/* ---- string utilities over plain texts ---- */

namespace {

// The C locale's classes, fixed here so that a caller's locale cannot change
// how a text is cut or matched.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII digits only, whatever the locale.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only a to z change; bytes at or above 0x80 pass through unchanged.
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }
// Only A to Z change, mirroring upper.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

}  // namespace

// Trims in place by writing a terminator after the last non-space byte; the result points into s,
// so only s, not the result, may be freed.
char *trim_nocopy(char *s) {
    N_ASSERT(s, return nullptr);
    // An empty string is returned as it is.
    if (!*s) return s;
    char *start = s;
    while (*start && is_space((unsigned char)*start)) start++;
    // A text of only spaces leaves end at start, giving an empty result.
    char *end = start + strlen(start);
    while (end > start && is_space((unsigned char)end[-1])) end--;
    *end = '\0';
    return start;
}

// Returns a fresh copy that the caller frees, unlike trim_nocopy. Example: "  ab \n" gives "ab".
char *trim(const char *s) {
    N_ASSERT(s, return nullptr);
    char *copy = strdup(s);
    N_ASSERT(copy, return nullptr);
    // The result is copied again so it starts at its own allocation and can be freed; the working
    // copy is then released.
    char *out = strdup(trim_nocopy(copy));
    free(copy);
    return out;
}

char *nfgets(char *buffer, size_t size, FILE *stream) {
    N_ASSERT(buffer, return nullptr);
    N_ASSERT(stream, return nullptr);
    // fgets takes an int size, so larger buffers are refused rather than truncated.
    if (size > (size_t)INT32_MAX - 1) {
        n_log(LOG_ERR, "size of %zu too big, >INT_MAX for buffer %p", size, (void *)buffer);
        return nullptr;
    }
    if (size == 0) return nullptr;  // fgets cannot even terminate an empty buffer
    return fgets(buffer, (int)size, stream);
}

namespace {

// The slice [start, end) of s in a zero-filled scratch text with room to
// spare. The slice is cut at the text's terminator: a slice that names bytes
// past the end of s must not make us read them.
char *slice_copy(const char *s, size_t start, size_t end) {
    // Callers check end >= start before calling. The 12 spare zero bytes keep the copied slice
    // terminated.
    char *tmpstr = n_calloc(tmpstr, end - start + 12, char);
    N_ASSERT(tmpstr, {
        n_log(LOG_ERR, "Unable to Malloc( tmpstr , char ,  sizeof( int ) + %zu - %zu )", end, start);
        return nullptr;
    });
    // Example: s "12345", start 1, end 3: strnlen gives 3 and "23" is copied. With s "1" and end 5
    // only one byte lies in the text.
    const size_t len = strnlen(s, end);
    if (start < len) memcpy(tmpstr, s + start, len - start);
    return tmpstr;
}

// strtol or strtoll with errno cleared first. An unsupported base gives what
// the C library documents (0, EINVAL, nothing read) without calling it, since
// the end pointer is then left unset and some interposed versions of the
// call write a wrong one.
template <class T> T convert(const char *text, char **endp, int base, T (*fn)(const char *, char **, int)) {
    *endp = const_cast<char *>(text);
    // Base 0 lets strtol detect the prefix; 2 to 36 are the only other bases it accepts.
    if (base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return 0;
    }
    // errno is cleared so a range error seen afterwards comes from this call and not an earlier
    // one.
    errno = 0;
    return fn(text, endp, base);
}

// One body for str_to_int_ex and str_to_int_nolog: with `infos` the reason
// for a failure replaces its content instead of being logged.
int to_int(const char *s, size_t start, size_t end, int *i, int base, N_STR **infos, bool log) {
    N_ASSERT(s, return 0);
    // A reversed slice fails at once, without any log or infos message.
    if (end < start) return 0;
    char *tmpstr = slice_copy(s, start, end);
    if (!tmpstr) return 0;
    char *endp = tmpstr;
    const long v = convert<long>(tmpstr, &endp, base, strtol);
    const char *why = nullptr;
    // The range is checked against the 32-bit int limits on the long result rather than through
    // errno.
    if (v > INT32_MAX) why = "OVERFLOW reached when converting %s to int";
    else if (v < INT32_MIN) why = "UNDERFLOW reached when converting %s to int";
    else if (*endp != '\0' && *endp != '\n') why = "Impossible conversion for %s";
    if (why) {
        // When logging, infos is left untouched; otherwise its content is replaced by the message.
        if (log) n_log(LOG_ERR, why, tmpstr);
        else if (infos) nstrprintf_ex(infos, why, tmpstr);
    } else {
        *i = (int)v;
    }
    free(tmpstr);
    // 1 on success, 0 on any failure.
    return why ? 0 : 1;
}

}  // namespace

// The messages are chosen at run time from a fixed set; each takes one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int str_to_int_ex(const char *s, size_t start, size_t end, int *i, int base) {
    // Logs each failure instead of returning its reason.
    N_ASSERT(i, return 0);
    return to_int(s, start, end, i, base, nullptr, true);
}

// Silent variant: the reason for a failure goes into *infos when infos is given.
int str_to_int_nolog(const char *s, size_t start, size_t end, int *i, int base, N_STR **infos) {
    N_ASSERT(i, return 0);
    return to_int(s, start, end, i, base, infos, false);
}

#pragma GCC diagnostic pop

// Converts the whole string; fails on null.
int str_to_int(const char *s, int *i, int base) {
    if (!s) return 0;
    return str_to_int_ex(s, 0, strlen(s), i, base);
}

namespace {

// What strtol or strtoll made of a slice, in the order the checks are made.
enum class wide { no_digits, underflow, overflow, bad_base, valid_all, valid_rest, unspecified, valid_silent };

// The shared body of str_to_long_ex and str_to_long_long_ex; `say` logs
// each outcome in the function's own words. Trailing characters do not fail.
template <class T>
int to_wide(const char *s, size_t start, size_t end, T *i, int base, T (*fn)(const char *, char **, int),
            void (*say)(wide, T, const char *)) {
    N_ASSERT(s, return 0);
    N_ASSERT(i, return 0);
    if (end < start) return 0;
    char *tmpstr = slice_copy(s, start, end);
    if (!tmpstr) return 0;
    char *endp = tmpstr;
    const T v = convert<T>(tmpstr, &endp, base, fn);
    // errno is saved before free, which may change it.
    const int err = errno;
    // all_read means nothing followed the number; none_read means no digit was taken.
    const bool all_read = *endp == '\0', none_read = endp == tmpstr;
    free(tmpstr);
    wide w;
    // none_read is tested first, so a base that convert refuses reports no_digits, since it leaves
    // endp at the start.
    if (none_read) w = wide::no_digits;
    else if (err == ERANGE && v == std::numeric_limits<T>::min()) w = wide::underflow;
    else if (err == ERANGE && v == std::numeric_limits<T>::max()) w = wide::overflow;
    else if (err == EINVAL) w = wide::bad_base;
    else if (err == 0) w = all_read ? wide::valid_all : wide::valid_rest;
    else if (v == 0) w = wide::unspecified;
    else w = wide::valid_silent;
    // The log messages are given the whole input s, not the slice.
    say(w, v, s);
    // Trailing characters still succeed. Example: "12abc" stores 12 and returns 1.
    const bool ok = w == wide::valid_all || w == wide::valid_rest || w == wide::valid_silent;
    if (ok) *i = v;
    return ok;
}

// Messages quote the converted value; the source text argument is not used.
void say_long(wide w, long v, const char *) {
    switch (w) {
        case wide::no_digits: n_log(LOG_ERR, " number : %ld  invalid  (no digits found, 0 returned)", v); break;
        case wide::underflow: n_log(LOG_ERR, " number : %ld  invalid  (underflow occurred)", v); break;
        case wide::overflow: n_log(LOG_ERR, " number : %ld  invalid  (overflow occurred)", v); break;
        case wide::bad_base: n_log(LOG_ERR, " number : %ld  invalid  (base contains unsupported value)", v); break;
        case wide::valid_all: n_log(LOG_DEBUG, " number : %ld    valid  (and represents all characters read)", v); break;
        case wide::valid_rest: n_log(LOG_DEBUG, " number : %ld    valid  (but additional characters remain", v); break;
        case wide::unspecified: n_log(LOG_ERR, " number : %ld  invalid  (unspecified error occurred)", v); break;
        case wide::valid_silent: break;
    }
}

// Failure messages quote the whole source text; the valid cases print the value.
void say_long_long(wide w, long long v, const char *s) {
    switch (w) {
        case wide::no_digits: n_log(LOG_ERR, "number: '%s' invalid (no digits found, 0 returned)", s); break;
        case wide::underflow: n_log(LOG_ERR, "number: '%s' invalid (underflow occurred)", s); break;
        case wide::overflow: n_log(LOG_ERR, "number: '%s' invalid (overflow occurred)", s); break;
        case wide::bad_base: n_log(LOG_ERR, "number: '%s' invalid (base contains unsupported value)", s); break;
        case wide::valid_all:
            n_log(LOG_DEBUG, "number : '%llu' valid (and represents all characters read)", (unsigned long long)v);
            break;
        case wide::valid_rest:
            n_log(LOG_DEBUG, " number : '%llu' valid (remaining characters: '%s')", (unsigned long long)v, s);
            break;
        case wide::unspecified: n_log(LOG_ERR, "number: '%s' invalid (unspecified error occurred)", s); break;
        case wide::valid_silent: break;
    }
}

}  // namespace

// Converts s[start, end) to long; succeeds even when characters follow the number.
int str_to_long_ex(const char *s, size_t start, size_t end, long *i, int base) {
    return to_wide<long>(s, start, end, i, base, strtol, say_long);
}

// Converts the whole string; fails on null.
int str_to_long(const char *s, long *i, int base) {
    if (!s) return 0;
    return str_to_long_ex(s, 0, strlen(s), i, base);
}

// Converts s[start, end) to long long; succeeds even when characters follow the number.
int str_to_long_long_ex(const char *s, size_t start, size_t end, long long *i, int base) {
    return to_wide<long long>(s, start, end, i, base, strtoll, say_long_long);
}

// Converts the whole string; fails on null.
int str_to_long_long(const char *s, long long *i, int base) {
    if (!s) return 0;
    return str_to_long_long_ex(s, 0, strlen(s), i, base);
}

namespace {

// skipw and skipu differ only in which characters call for a move. The
// terminator never is ch nor a space, so a forward skipw always stops there.
int skip(const char *string, char ch, size_t *it, int step, bool while_ch) {
    const size_t len = strlen(string);
    auto moves = [&](size_t i) {
        // With ch a space, any of the six whitespace bytes counts as ch. The terminator index
        // counts as not ch.
        const bool is_ch = i < len && (ch == ' ' ? is_space((unsigned char)string[i]) : string[i] == ch);
        return is_ch == while_ch;
    };
    // Returns 1 with *it on the first position that does not move, 0 when the walk passes either
    // end of the text.
    size_t i = *it;
    // A cursor beyond the terminator fails without moving.
    if (i > len) return 0;
    // A cursor already on a stopping character succeeds unchanged.
    if (!moves(i)) return 1;
    if (step > 0) {
        for (;;) {
            // *it follows every step, so on failure it is left past len. Example: skipw("aa b",
            // 'a', &it, 1) from 0 stops at 2 and returns 1.
            i += (size_t)step;
            *it = i;
            if (i > len) return 0;
            if (!moves(i)) return 1;
        }
    }
    // Negating through int64_t keeps INT_MIN from overflowing.
    const size_t back = (size_t)(-(int64_t)step);
    for (;;) {
        // Already at 0 and still moving: there is nowhere left to go.
        if (i == 0) return 0;
        // A step that would pass the start lands on 0, which succeeds only if that byte stops the
        // walk.
        if (i < back) {
            *it = 0;
            return moves(0) ? 0 : 1;
        }
        i -= back;
        *it = i;
        if (!moves(i)) return 1;
    }
}

}  // namespace

// Moves while the character is ch, so it stops on the first other one.
int skipw(const char *string, char ch, size_t *it, int step) {
    N_ASSERT(string, return 0);
    N_ASSERT(it, return 0);
    N_ASSERT(step != 0, return 0);  // a zero step would never leave the character
    return skip(string, ch, it, step, true);
}

// Moves until the character is ch; without ch in the way the forward walk passes the terminator
// and returns 0.
int skipu(const char *string, char ch, size_t *it, int step) {
    N_ASSERT(string, return 0);
    N_ASSERT(it, return 0);
    N_ASSERT(step != 0, return 0);
    return skip(string, ch, it, step, false);
}

namespace {

// dest must hold strlen(string) + 1 bytes. f is the C library toupper or tolower, so the result
// follows the current locale, unlike the upper and lower helpers above.
int map_bytes(const char *string, char *dest, int (*f)(int)) {
    size_t i = 0;
    for (; string[i]; i++) dest[i] = (char)f((unsigned char)string[i]);
    dest[i] = '\0';
    return 1;
}

}  // namespace

// string and dest may be the same buffer, since each byte is read before it is written at the same
// index.
int strup(const char *string, char *dest) {
    N_ASSERT(string, return 0);
    N_ASSERT(dest, return 0);
    return map_bytes(string, dest, toupper);
}

// Same as strup with tolower; in-place use works the same way.
int strlo(const char *string, char *dest) {
    N_ASSERT(string, return 0);
    N_ASSERT(dest, return 0);
    return map_bytes(string, dest, tolower);
}

// Copies from from[*it] up to stop or the end of the text; *it is left on the stop character, not
// past it.
int strcpy_u(const char *from, char *to, size_t size, char stop, size_t *it) {
    N_ASSERT(from, return 0);
    N_ASSERT(to, return 0);
    N_ASSERT(it, return 0);
    N_ASSERT(size >= 1, return 0);
    N_ASSERT(*it <= strlen(from), return 0);  // a cursor past the text would read beyond it
    size_t count = 0;
    while (from[*it] != stop && from[*it] != '\0') {
        to[count++] = from[(*it)++];
        // size counts the terminator. Example: size 4 and "abcd;" copy "abcd", then the fourth
        // byte is overwritten, giving "abc", return 0 and *it at 4.
        if (count == size) {
            to[size - 1] = '\0';
            n_log(LOG_DEBUG, "strcpy_u: not enough space to write %zu octet to dest (%zu max) , %s: %d", count, size,
                  __FILE__, __LINE__);
            return 0;
        }
    }
    // Example: size 4 and "abc;" give "abc", return 1, *it on ';'.
    to[count] = '\0';
    // A stop of '\0' succeeds at the end of the text.
    if (from[*it] == stop) return 1;
    n_log(LOG_DEBUG, "strcpy_u: delim value not found, written %zu octet to dest (%zu max) , %s: %d", count, size,
          __FILE__, __LINE__);
    return 0;
}

// Frees each entry up to the null terminator, then the array, and nulls the caller's pointer.
int free_split_result(char ***tab) {
    if (!tab || !*tab) return 0;
    for (char **e = *tab; *e; e++) free(*e);
    free(*tab);
    *tab = nullptr;
    return 1;
}

// Cuts str at each non-overlapping occurrence of delim, left to right, into a null-terminated
// array of fresh strings; free it with free_split_result.
char **split(const char *str, const char *delim, int keep_empty) {
    N_ASSERT(str, return nullptr);
    N_ASSERT(delim, return nullptr);
    N_ASSERT(*delim, return nullptr);  // an empty delimiter would match everywhere
    const size_t dlen = strlen(delim);
    size_t sizeTab = 0;
    // The array starts as a single null slot, so input with no kept piece returns an empty list,
    // not null.
    char **tab = static_cast<char **>(calloc(1, sizeof(char *)));
    N_ASSERT(tab, return nullptr);
    // Adds [p, p + len) as an entry; false (everything freed) on failure.
    auto add = [&](const char *p, size_t len) {
        // sizeTab + 2 slots hold the new entry plus the null terminator.
        char **tmp = static_cast<char **>(realloc(tab, (sizeTab + 2) * sizeof(char *)));
        N_ASSERT(tmp, {
            free_split_result(&tab);
            return false;
        });
        tab = tmp;
        sizeTab++;
        tab[sizeTab] = nullptr;
        tab[sizeTab - 1] = n_calloc(tab[sizeTab - 1], len + 1, char);
        if (!tab[sizeTab - 1]) {
            free_split_result(&tab);
            return false;
        }
        memcpy(tab[sizeTab - 1], p, len);
        return true;
    };
    const char *pos = str;
    for (;;) {
        const char *found = strstr(pos, delim);
        const size_t len = found ? (size_t)(found - pos) : strlen(pos);
        // Empty pieces are kept only when keep_empty is exactly 1. Example: "a,,b" with "," gives
        // a and b, or a, an empty entry and b.
        if ((len > 0 || keep_empty == 1) && !add(pos, len)) return nullptr;
        if (!found) break;
        pos = found + dlen;
    }
    return tab;
}

// Returns -1 for a null or empty list, otherwise the number of entries before the null.
int split_count(char **split_result) {
    N_ASSERT(split_result, return -1);
    N_ASSERT(split_result[0], return -1);
    int n = 0;
    while (split_result[n]) n++;
    return n;
}

// Two passes: the first sums the lengths with overflow checks, the second copies. A null delim
// joins with nothing between entries.
char *join(char **split_result, const char *delim) {
    N_ASSERT(split_result, return nullptr);
    const size_t dlen = delim ? strlen(delim) : 0;
    size_t total = 0;
    for (int k = 0; split_result[k]; k++) {
        if (__builtin_add_overflow(total, strlen(split_result[k]), &total)) {
            n_log(LOG_ERR, "join: total_length overflow accumulating entry %d", k);
            return nullptr;
        }
        // A delimiter is counted only between entries. Example: a, b, c with "--" total 7, giving
        // "a--b--c".
        if (split_result[k + 1] && __builtin_add_overflow(total, dlen, &total)) {
            n_log(LOG_ERR, "join: total_length overflow accumulating delimiter at entry %d", k);
            return nullptr;
        }
    }
    // A total of SIZE_MAX would make total + 1 wrap to 0.
    if (total == SIZE_MAX) {
        n_log(LOG_ERR, "join: total_length overflow accumulating delimiter at entry %d", 0);
        return nullptr;
    }
    // An empty list gives a freshly allocated empty string.
    char *result = n_calloc(result, total + 1, char);
    N_ASSERT(result, return nullptr);
    char *w = result;
    for (int k = 0; split_result[k]; k++) {
        const size_t n = strlen(split_result[k]);
        memcpy(w, split_result[k], n);
        w += n;
        if (split_result[k + 1] && dlen) {
            memcpy(w, delim, dlen);
            w += dlen;
        }
    }
    *w = '\0';
    return result;
}

namespace {

// One pattern element that consumes exactly one text character: "?", a
// class, an escaped character or a plain one. `next` is where the pattern
// goes on after it.
struct element {
    // Where matching continues in the pattern after this element.
    const unsigned char *next;
    // Set for "?", which takes any character.
    bool any;
    const unsigned char *set, *set_end;  // class members, when a class
    // Set when the class starts with "^".
    bool negated;
    // The pattern byte itself, or the escaped one after a backslash.
    unsigned char literal;
};

// A class ends at the first "]" that is not its first member; null when the
// pattern ends first.
const unsigned char *class_end(const unsigned char *p) {
    // q starts after "[", and after "^" when present.
    const unsigned char *q = p + 1;
    if (*q == '^') q++;
    // Example: "[]a]" is one class with members "]" and "a".
    if (*q) q++;  // the first member may be "]"
    while (*q && *q != ']') q++;
    return *q ? q : nullptr;
}

element parse_element(const unsigned char *p) {
    // Defaults make the byte at p a plain literal of one position.
    element e{p + 1, false, nullptr, nullptr, false, *p};
    if (*p == '?') {
        e.any = true;
    } else if (*p == '\\') {
        // A trailing backslash stays a literal backslash.
        if (p[1]) {
            e.literal = p[1];
            e.next = p + 2;
        }
    } else if (*p == '[') {
        // An unclosed "[" is matched as a plain "[".
        if (const unsigned char *end = class_end(p)) {
            e.negated = p[1] == '^';
            e.set = p + 1 + (e.negated ? 1 : 0);
            e.set_end = end;
            e.next = end + 1;
        }
    }
    return e;
}

bool element_matches(const element &e, unsigned char c, bool fold) {
    // With fold both sides go through ASCII upper, so case is ignored for letters only.
    auto f = [fold](unsigned char x) { return fold ? upper(x) : x; };
    if (e.any) return true;
    if (!e.set) return f(c) == f(e.literal);
    bool in = false;
    for (const unsigned char *m = e.set; m < e.set_end; m++) {
        // A "-" that is the last member is plain: "[a-]" matches 'a' or '-', because m + 2 then
        // reaches set_end.
        if (m + 2 < e.set_end && m[1] == '-') {
            // A range: its ends are its only members when reversed (none).
            if (f(c) >= f(m[0]) && f(c) <= f(m[2])) in = true;
            m += 2;
        } else if (f(c) == f(*m)) {
            in = true;
        }
    }
    return in != e.negated;
}

// Iterative, with one backtracking point at the last star, so neither the
// stack nor the time can be blown up by a pattern of many stars. The result
// is the classic one: up to the first star a mismatch is 0 and running out
// of text is -2; once a star was reached every failure is -2, since no later
// start of the star's run can match either.
int match(const char *text_in, const char *pat_in, bool fold) {
    const auto *t = reinterpret_cast<const unsigned char *>(text_in);
    const auto *p = reinterpret_cast<const unsigned char *>(pat_in);
    const unsigned char *star_p = nullptr, *star_t = nullptr;
    for (;;) {
        // Runs of stars collapse into one; a trailing star matches whatever text remains.
        if (*p == '*') {
            while (*p == '*') p++;
            if (!*p) return 1;
            // The most recent star replaces any earlier backtracking point.
            star_p = p;
            star_t = t;
            continue;
        }
        // Text exhausted: a match only if the pattern is exhausted too.
        if (!*t) {
            if (!*p) return 1;
            return -2;
        }
        // Pattern exhausted with text left falls through to the backtracking step.
        if (*p) {
            const element e = parse_element(p);
            if (element_matches(e, *t, fold)) {
                p = e.next;
                t++;
                continue;
            }
        }
        if (!star_p) return 0;
        // Let the star take one more character and try the rest again.
        t = ++star_t;
        p = star_p;
    }
}

}  // namespace

// Returns 1 on a match, 0 or -2 otherwise; callers should test for 1.
int wildmat(const char *text, const char *p) {
    N_ASSERT(text, return 0);
    N_ASSERT(p, return 0);
    return match(text, p, false);
}

// As wildmat, with ASCII letters compared without regard to case.
int wildmatcase(const char *text, const char *p) {
    N_ASSERT(text, return 0);
    N_ASSERT(p, return 0);
    return match(text, p, true);
}

// Returns a new string with every non-overlapping occurrence of substr replaced; the caller frees
// it.
char *str_replace(const char *string, const char *substr, const char *replacement) {
    if (!string) return nullptr;
    // Nothing to replace: a plain copy is returned.
    if (!substr || !*substr || !replacement) return strdup(string);
    const size_t len = strlen(string), flen = strlen(substr), rlen = strlen(replacement);
    size_t count = 0;
    for (const char *p = strstr(string, substr); p; p = strstr(p + flen, substr)) count++;
    size_t size = len + 1;
    // Example: "aXbX", "X" by "yy": count 2, size 5 + 2 = 7, giving "ayybyy".
    if (rlen >= flen) {
        size_t grow;
        if (__builtin_mul_overflow(count, rlen - flen, &grow) || __builtin_add_overflow(size, grow, &size)) {
            n_log(LOG_ERR, "str_replace: the result would be too large (%zu occurrences of %zu bytes)", count, rlen);
            return nullptr;
        }
    } else {
        // Each occurrence holds flen bytes of the text, so the shrink cannot exceed len.
        size -= count * (flen - rlen);
    }
    char *result = n_calloc(result, size, char);
    if (!result) {
        n_log(LOG_ERR, "str_replace: could not allocate %zu bytes", size);
        return nullptr;
    }
    char *w = result;
    const char *r = string;
    for (const char *p = strstr(r, substr); p; p = strstr(r, substr)) {
        memcpy(w, r, (size_t)(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        r = p + flen;
    }
    // Copies the tail after the last occurrence together with its terminator.
    memcpy(w, r, strlen(r) + 1);
    return result;
}

int str_natncasecmp(const char *a, size_t a_len, const char *b, size_t b_len) {
    // Null sorts before any text; two nulls are equal.
    if (!a || !b) return !a && !b ? 0 : (!a ? -1 : 1);
    // An empty text sorts before any non-empty one.
    if (!a_len || !b_len) return !a_len && !b_len ? 0 : (!a_len ? -1 : 1);
    const auto *ua = reinterpret_cast<const unsigned char *>(a);
    const auto *ub = reinterpret_cast<const unsigned char *>(b);
    size_t i = 0, j = 0;
    int tie = 0;  // the first pair of equal numbers written with different leading zeros
    while (i < a_len && j < b_len) {
        // Unless both sides are digits, bytes compare as ASCII lower case.
        if (!is_digit(ua[i]) || !is_digit(ub[j])) {
            const unsigned char ca = lower(ua[i]), cb = lower(ub[j]);
            if (ca != cb) return ca < cb ? -1 : 1;
            i++, j++;
            continue;
        }
        // Digit runs compare by value: leading zeros are skipped, then a longer run is larger.
        // Example: "file9" before "file10".
        size_t za = 0, zb = 0;
        while (i < a_len && ua[i] == '0') i++, za++;
        while (j < b_len && ub[j] == '0') j++, zb++;
        const size_t sa = i, sb = j;
        while (i < a_len && is_digit(ua[i])) i++;
        while (j < b_len && is_digit(ub[j])) j++;
        const size_t la = i - sa, lb = j - sb;
        if (la != lb) return la < lb ? -1 : 1;
        const int c = memcmp(ua + sa, ub + sb, la);
        if (c) return c < 0 ? -1 : 1;
        // Equal numbers with more leading zeros sort later: "a01" after "a1", unless something
        // else decides first.
        if (!tie && za != zb) tie = za < zb ? -1 : 1;
    }
    // A text that is a prefix of the other sorts first.
    if (i >= a_len && j < b_len) return -1;
    if (j >= b_len && i < a_len) return 1;
    if (tie) return tie;
    // Texts equal so far are ordered by raw bytes, so "A" sorts before "a" and only identical
    // texts return 0.
    const int c = memcmp(a, b, a_len < b_len ? a_len : b_len);
    if (c) return c < 0 ? -1 : 1;
    return a_len == b_len ? 0 : (a_len < b_len ? -1 : 1);
}

// Null texts pass with length 0, handled by the null checks in str_natncasecmp.
int str_natcasecmp(const char *a, const char *b) {
    return str_natncasecmp(a, a ? strlen(a) : 0, b, b ? strlen(b) : 0);
}

// Replaces in place each of the first string_len bytes that occurs in mask; the mask ends at
// masklen or its first zero byte. Example: "a/b:c" with mask "/:" and '_' gives "a_b_c".
int str_sanitize_ex(char *string, size_t string_len, const char *mask, size_t masklen, char replacement) {
    N_ASSERT(string, return 0);
    N_ASSERT(mask, return 0);
    const size_t mlen = strnlen(mask, masklen);
    // An empty mask changes nothing. A zero byte in string is never in the searched part of mask,
    // so it is never replaced.
    for (size_t i = 0; i < string_len && mlen; i++)
        if (memchr(mask, string[i], mlen)) string[i] = replacement;
    return 1;
}

// Both texts are taken up to their terminators.
int str_sanitize(char *string, const char *mask, char replacement) {
    N_ASSERT(string, return 0);
    N_ASSERT(mask, return 0);
    return str_sanitize_ex(string, strlen(string), mask, strlen(mask), replacement);
}

// Adds to result each regular file under dir whose full path "dir/name" matches pattern without
// regard to case; returns 1 when dir could be opened, even if a subdirectory failed.
int scan_dir_ex(const char *dir, const char *pattern, LIST *result, int recurse, int mode) {
    if (!result) return 0;
    N_ASSERT(dir, return 0);
    N_ASSERT(pattern, return 0);
    DIR *dp = opendir(dir);
    if (!dp) {
        n_log(LOG_ERR, "cannot open directory: %s", dir);
        return 0;
    }
    while (struct dirent *entry = readdir(dp)) {
        N_STR *newname = nullptr;
        nstrprintf_ex(&newname, "%s/%s", dir, entry->d_name);
        if (!newname) {
            n_log(LOG_ERR, "could not allocate newname for %s/%s", dir, entry->d_name);
            free_nstr(&newname);
            continue;
        }
        // Recursion is decided on the entry itself: a link to a directory
        // (a loop, or a way out of the tree) is never entered. A link to a
        // file is still listed as the file it leads to.
        struct stat lst, st;
        if (lstat(newname->data, &lst) != 0) {
            free_nstr_nolog(&newname);
            continue;
        }
        // "." and ".." are directories, so they are never listed, and they are never entered.
        if (S_ISDIR(lst.st_mode)) {
            if (recurse && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
                !scan_dir_ex(newname->data, pattern, result, recurse, mode))
                n_log(LOG_ERR, "scan_dir_ex( %s , %s , %p , %d , %d ) returned FALSE !", newname->data, pattern,
                      (void *)result, recurse, mode);
        } else if (stat(newname->data, &st) == 0 && S_ISREG(st.st_mode) && wildmatcase(newname->data, pattern) == 1) {
            // Mode 0 stores a plain copy of the path, freed with free.
            if (mode == 0) {
                char *copy = strdup(newname->data);
                if (!copy || !list_push(result, copy, free)) {
                    n_log(LOG_ERR, "Error adding %s/%s to list", dir, entry->d_name);
                    free(copy);
                }
            } else if (mode == 1) {
                // Mode 1 hands the record itself to the list; nulling newname keeps the free below
                // from releasing it. Other modes list nothing.
                if (list_push(result, newname, free_nstr_ptr)) newname = nullptr;
                else n_log(LOG_ERR, "Error adding %s/%s to list", dir, entry->d_name);
            }
        }
        free_nstr_nolog(&newname);
    }
    closedir(dp);
    return 1;
}

// Every regular file, stored as plain strings.
int scan_dir(const char *dir, LIST *result, int recurse) { return scan_dir_ex(dir, "*", result, recurse, 0); }

// Replaces each {{key}} with its string from table; unknown keys, a null table, keys over 255
// bytes and unclosed "{{" stay as written. Example: "Hi {{name}}!" with name Bob gives "Hi Bob!".
N_STR *n_str_template_expand(const char *tmpl, HASH_TABLE *table) {
    if (!tmpl) return nullptr;
    const size_t len = strlen(tmpl);
    // Starts with room for the template plus 256 bytes; the appends grow it as needed.
    N_STR *out = new_nstr(len + 256);
    N_ASSERT(out, return nullptr);
    // Literal text is appended in runs, not byte by byte.
    size_t i = 0, plain = 0;  // plain: start of the run of text not yet appended
    auto flush = [&](size_t upto) {
        if (upto > plain) nstrcat_ex(&out, tmpl + plain, upto - plain, 1);
    };
    while (i < len) {
        // i < len, so tmpl[i + 1] is at worst the terminator.
        if (tmpl[i] == '{' && tmpl[i + 1] == '{') {
            // The first "}}" after the opening ends the key, which may hold "{".
            const char *close = strstr(tmpl + i + 2, "}}");
            const size_t klen = close ? (size_t)(close - (tmpl + i + 2)) : 0;
            if (close && klen <= 255) {
                char key[256];
                memcpy(key, tmpl + i + 2, klen);
                key[klen] = '\0';
                char *value = nullptr;
                flush(i);
                if (table && ht_get_string(table, key, &value) == 1 && value)
                    nstrcat_ex(&out, value, strlen(value), 1);
                else
                    nstrprintf_cat_ex(&out, "{{%s}}", key);
                // Continue just past "}}", which also starts the next literal run.
                i = (size_t)(close - tmpl) + 2;
                plain = i;
                continue;
            }
        }
        i++;
    }
    flush(len);
    return out;
}

// Returns 1 when the bytes are well-formed UTF-8; zero bytes count as valid characters, and null
// data is valid only with len 0.
int n_str_utf8_valid(const void *data, size_t len) {
    if (!data) return len == 0;
    const auto *s = static_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < len) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t more;
        uint32_t v;
        // C0 and C1 are excluded as lead bytes, since they could only encode values below 0x80; F5
        // and above would exceed U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) more = 1, v = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) more = 2, v = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) more = 3, v = c & 0x07;
        else return 0;
        // The continuation bytes must lie inside the data.
        if (len - i - 1 < more) return 0;
        for (size_t k = 1; k <= more; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return 0;
            // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
            v = v << 6 | (s[i + k] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, surrogates (ED A0 80 gives 0xD800) and
        // values above 0x10FFFF.
        if ((more == 2 && v < 0x800) || (more == 3 && v < 0x10000) || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
            return 0;
        i += more + 1;
    }
    return 1;
}
