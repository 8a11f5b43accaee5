// The clipboard's reading of another owner's replies, which come from any X
// client on the display: the shape check of a reply property, then an
// incoming incremental transfer fed chunk by chunk.
//
// Input: a header of 5 bytes (what was asked, whether the type is INCR, the
// format, the item count's low byte, bytes left unread), the property's
// items, then chunks of [format selector, length (2 bytes), bytes]. A value
// accepted has the format asked for and exactly the bytes Xlib would hand
// back; a size record is one of format 32 with at most one item; the joined
// transfer is exactly the chunks taken, followed by a zero byte, or nothing.
#include "n_clipboard.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const int kFormats[] = {8, 16, 32, 0, 24};

size_t unit_of(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const int ask = data[0] % 4;  // 3 is no question of ours
    const int is_incr = data[1] & 1;
    const int format = kFormats[data[2] % 5];
    unsigned long nitems = data[3];
    const unsigned long after = data[4] % 3 == 0 ? data[4] : 0;
    data += 5;
    size -= 5;

    // The items as Xlib hands them back, in a buffer of exactly their size so
    // that a read past them is caught.
    const size_t unit = unit_of(format);
    if (nitems * unit > size) nitems = size / unit;
    std::vector<unsigned char> items(data, data + nitems * unit);
    data += nitems * unit;
    size -= nitems * unit;
    size_t bytes = 0;
    const int shape = n_clipboard_prop_check(ask, is_incr, format, items.data(), nitems, after, &bytes);
    check(shape == N_CLIPBOARD_PROP_REFUSED || shape == N_CLIPBOARD_PROP_VALUE || shape == N_CLIPBOARD_PROP_INCR);
    if (shape != N_CLIPBOARD_PROP_REFUSED) check(after == 0);
    if (shape == N_CLIPBOARD_PROP_VALUE) {
        check(!is_incr && bytes == items.size());
        check(ask != N_CLIPBOARD_ASK_TEXT || format == 8);
        check(ask != N_CLIPBOARD_ASK_TARGETS || format == 32);
        check(ask == N_CLIPBOARD_ASK_TEXT || ask == N_CLIPBOARD_ASK_TARGETS || ask == N_CLIPBOARD_ASK_DATA);
    }
    if (shape == N_CLIPBOARD_PROP_INCR) {
        check(is_incr && format == 32 && nitems <= 1);
        long announced = 0;
        if (nitems) memcpy(&announced, items.data(), sizeof announced);
        check(announced >= 0 && static_cast<size_t>(announced) <= N_CLIPBOARD_MAX_DATA);
    }

    N_CLIPBOARD_INCR_IN in{};
    std::string want;
    int st = N_CLIPBOARD_INCR_MORE;
    while (st == N_CLIPBOARD_INCR_MORE && size >= 3) {
        const int cformat = kFormats[data[0] % 5];
        size_t n = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
        data += 3;
        size -= 3;
        if (n > size) n = size;
        // the chunk in its own block, as Xlib would hand it over
        std::vector<unsigned char> chunk(data, data + n);
        data += n;
        size -= n;
        st = n_clipboard_incr_take(&in, cformat, n ? chunk.data() : nullptr, n);
        if (st == N_CLIPBOARD_INCR_MORE) {
            check(cformat == 8 && n > 0);
            want.append(chunk.begin(), chunk.end());
            check(in.size == want.size() && in.cap > in.size && memcmp(in.data, want.data(), want.size()) == 0);
        } else if (st == N_CLIPBOARD_INCR_DONE) {
            check(n == 0 && !want.empty() && in.size == want.size());
            check(memcmp(in.data, want.data(), want.size()) == 0 && in.data[in.size] == 0);
        } else {
            check(st == N_CLIPBOARD_INCR_FAILED && !in.data && in.size == 0 && in.cap == 0);
            check(n == 0 ? want.empty() : cformat != 8);
        }
    }
    n_clipboard_incr_free(&in);
    check(!in.data && in.size == 0 && in.cap == 0);
    return 0;
}
