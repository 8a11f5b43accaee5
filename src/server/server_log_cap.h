// Log lines a stranger brings about at a pace of its own choosing (a failed
// TLS handshake, a broken record, a refused registration): each would be
// one line per connection or request, and a hostile client opening
// connections that send garbage would fill the operator's log and disk as
// fast as it liked. So each kind has a budget per interval: the first
// QVS_LOG_CAP_FULL events of an interval are told in full (with who and
// why), the rest only counted, and one summary line per interval tells how
// many went untold. The log then grows by at most QVS_LOG_CAP_FULL + 1
// lines per kind and interval, whatever anyone sends.
#pragma once

#include <cstdint>

constexpr uint64_t QVS_LOG_CAP_INTERVAL_MS = 60000;
constexpr uint32_t QVS_LOG_CAP_FULL = 5;

enum qvs_log_kind : uint8_t {
    QVS_LOG_HANDSHAKE,    // a TLS handshake the peer failed
    QVS_LOG_TLS_BROKEN,   // a connection whose peer broke its TLS after the handshake
    QVS_LOG_TLS_FAULT,    // a TLS step that failed by this end's own fault: an error
    QVS_LOG_REG_LIMITED,  // a registration refused: its address made as many accounts as it may
    QVS_LOG_REG_TAKEN,    // a registration under a taken name that added nothing
    QVS_LOG_LOOKUP_LIMITED,  // an address look-up refused: its address asked as many as it may in an hour
    QVS_LOG_KINDS
};

struct qvs_log_cap {
    bool open = false;    // an interval is under way: it began with its first event
    uint64_t since_ms = 0;
    uint32_t told = 0;    // events of the interval told in full
    uint64_t untold = 0;  // and only counted
};

struct qvs_log_caps {
    qvs_log_cap kind[QVS_LOG_KINDS];
    uint64_t interval_ms = QVS_LOG_CAP_INTERVAL_MS;
};

uint64_t qvs_mono_ms();  // a clock for the intervals that no change of the wall clock moves

// One event of `kind` at `now_ms`: told in full (at the kind's level) while
// its interval has room, else counted for the interval's summary.
#define qvs_log_capped(CAPS, KIND, NOW, ...) qvs_log_capped_at((CAPS), (KIND), (NOW), __FILE__, __func__, __LINE__, __VA_ARGS__)
void qvs_log_capped_at(qvs_log_caps *caps, qvs_log_kind kind, uint64_t now_ms, const char *file, const char *func, int line,
                       const char *format, ...) __attribute__((format(printf, 7, 8)));

// Ends the intervals that are over by `now_ms`, or all of them when the
// server stops, each with its summary line when it left events untold.
void qvs_log_caps_tick(qvs_log_caps *caps, uint64_t now_ms, bool stopping);
