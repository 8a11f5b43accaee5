#include "server_log_cap.h"

#include "n_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

struct kind_text {
    int level;
    const char *many;  // the summary's words for the events
};

// A stranger's doing is not the server's error: told at INFO, or at NOTICE
// when an operator may want to act on it (an address that keeps making
// accounts). A TLS failure of this end's own stays an error.
constexpr kind_text kKinds[QVS_LOG_KINDS] = {
    {LOG_INFO, "failed TLS handshakes"},
    {LOG_INFO, "connections whose peer broke their TLS"},
    {LOG_ERR, "TLS failures of the server's own"},
    {LOG_NOTICE, "registrations refused at their address's bound"},
    {LOG_INFO, "registrations under taken names that added nothing"},
    {LOG_NOTICE, "address look-ups refused at their address's bound"},
};

void summary(qvs_log_caps *caps, qvs_log_kind kind, uint64_t now_ms) {
    qvs_log_cap &c = caps->kind[kind];
    if (c.untold) {
        const uint64_t ms = std::min(now_ms - c.since_ms, caps->interval_ms);
        n_log(kKinds[kind].level, "server: %llu more %s within %llu s were not logged one by one", static_cast<unsigned long long>(c.untold),
              kKinds[kind].many, static_cast<unsigned long long>((ms + 999) / 1000));
    }
    c = qvs_log_cap{};
}

}  // namespace

uint64_t qvs_mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void qvs_log_capped_at(qvs_log_caps *caps, qvs_log_kind kind, uint64_t now_ms, const char *file, const char *func, int line,
                       const char *format, ...) {
    qvs_log_cap &c = caps->kind[kind];
    if (c.open && now_ms - c.since_ms >= caps->interval_ms) summary(caps, kind, now_ms);
    if (!c.open) {
        c.open = true;
        c.since_ms = now_ms;
    }
    if (c.told >= QVS_LOG_CAP_FULL) {
        c.untold++;
        return;
    }
    c.told++;
    char text[512];  // the peer's reason is short; a longer line is cut, not dropped
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    _n_log(kKinds[kind].level, file, func, line, "%s", text);
}

void qvs_log_caps_tick(qvs_log_caps *caps, uint64_t now_ms, bool stopping) {
    for (int k = 0; k < QVS_LOG_KINDS; k++) {
        const qvs_log_cap &c = caps->kind[k];
        if (c.open && (stopping || now_ms - c.since_ms >= caps->interval_ms)) summary(caps, static_cast<qvs_log_kind>(k), now_ms);
    }
}
