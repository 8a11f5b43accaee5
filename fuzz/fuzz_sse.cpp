// The SSE byte feeder over any body: the first byte picks the framing
// (plain, Content-Length, chunked), a small data cap and a piece size; the
// rest is fed whole and in pieces. The events must not depend on how the
// bytes were cut, and none may pass its caps.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_socket_feed.h"
#include "n_log.h"
#include "n_sse.h"

namespace {

struct Run {
    std::vector<std::string> events;
    size_t data_max = 0;
};

void collect(N_SSE_EVENT *e, N_SSE_CONN *, void *user) {
    auto *run = static_cast<Run *>(user);
    fuzz_check(e->data != nullptr && e->data->written <= run->data_max && e->data->data[e->data->written] == '\0');
    std::string one;
    for (const N_STR *s : {e->event, e->data, e->id}) {
        if (s) {
            // A name or id is one line's value; data joins lines up to its own cap.
            fuzz_check((s == e->data || s->written <= N_SSE_LINE_MAX) && s->data[s->written] == '\0');
            one.append(s->data, s->written);
        }
        one += '\x01';
    }
    one += std::to_string(e->retry);
    run->events.push_back(one);
}

int feed(const uint8_t *data, size_t size, int chunked, int64_t length, size_t data_max, size_t step, Run *run) {
    N_SSE_PARSER p;
    n_sse_parser_init(&p, chunked, length);
    p.data_max = data_max;
    run->data_max = data_max;
    N_SSE_CONN conn{};
    conn.on_event = collect;
    conn.user_data = run;
    int r = N_SSE_FEED_MORE;
    for (size_t i = 0; i < size && r == N_SSE_FEED_MORE; i += step) {
        size_t n = size - i < step ? size - i : step;
        r = n_sse_parser_feed(&p, reinterpret_cast<const char *>(data) + i, n, &conn);
        fuzz_check(p.line_len <= N_SSE_LINE_MAX);
    }
    n_sse_parser_clean(&p);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        set_log_level(LOG_EMERG);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    data++, size--;
    const int chunked = (mode & 3) == 2;
    const int64_t length = (mode & 3) == 1 ? (int64_t)(size / 2) : -1;
    const size_t data_max = (mode & 4) ? 64 : N_SSE_DATA_MAX;
    const size_t step = 1 + (mode >> 3);
    Run whole, pieces;
    int a = feed(data, size, chunked, length, data_max, size ? size : 1, &whole);
    int b = feed(data, size, chunked, length, data_max, step, &pieces);
    fuzz_check(a == b && whole.events == pieces.events);
    return 0;
}
