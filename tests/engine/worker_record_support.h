// A worker record put together by hand, as start leaves it once connected,
// without its thread: the queue, the transfer slot and the readers can be
// driven directly from a test.
#pragma once

#include <gtest/gtest.h>

#include "client_search.h"
#include "signed_in_support.h"
#include "worker_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace qvtest {

inline bool zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// A message the store takes as received; its counter doubles as its time.
inline void add_text(quorvane_msgstore *ms, const bytes &conv, const bytes &author, uint64_t id, uint64_t position,
                     const std::string &text, uint8_t type = QV_MSG_TEXT, uint8_t send_status = 0) {
    quorvane_ms_msgrec m{};
    std::memcpy(m.conv_id, conv.data(), 16);
    std::memcpy(m.author, author.data(), 16);
    m.msg_id = id;
    m.time = id;
    m.position = position;
    m.type = type;
    m.send_status = send_status;
    m.text_len = text.size();
    std::memcpy(m.text, text.data(), text.size());
    ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
}

// A blob sealed as the worker seals it, with its descriptor; stored under
// `storage` when one is given.
struct Sealed {
    quorvane_file_meta meta{};
    bytes sealed;
    explicit Sealed(const bytes &plain, const bytes &storage = {}) {
        uint8_t *p = nullptr;
        size_t n = 0;
        EXPECT_EQ(worker_seal_blob(plain.data(), plain.size(), &p, &n, &meta.blob), 0);
        sealed.assign(p, p + n);
        std::free(p);
        if (storage.size() == 16) std::memcpy(meta.blob.storage_id, storage.data(), 16);
    }
};

struct Wk {
    quorvane_worker *w;
    Wk(quorvane_msgstore *ms, const quorvane_device_keys *keys) {
        w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
        pthread_mutex_init(&w->mu, nullptr);
        pthread_mutex_init(&w->store_mu, nullptr);
        (void)worker_put_store(w, ms);
        if (keys) {
            w->keys = *keys;
            w->keys_loaded = 1;
        }
        w->status.code = QV_WS_CONNECTED;
        std::memcpy(w->status.user_id, OWN.data(), 16);
        w->own_bundle_known = 1;  // signed in a while ago: the account's device list came, naming none but this one
    }
    ~Wk() {
        cmd_queue_flush(w);
        xfer_free_all(w);
        std::free(w->blob_dir);
        if (w->pending_new_password) std::free(w->pending_new_password);
        if (w->deep) {
            quorvane_deep_clear(w->deep);
            std::free(w->deep);
        }
        quorvane_cleanse(&w->keys, sizeof w->keys);
        pthread_mutex_destroy(&w->store_mu);
        pthread_mutex_destroy(&w->mu);
        std::free(w);
    }
    void apply(quorvane_cs *cs) {
        worker_derive_step(w, cs);  // as the run does between passes
        pthread_mutex_lock(&w->mu);
        apply_commands(w, cs);
        w->send_shown = w->send_count;  // no store: the run shows results at the pass's end
        pthread_mutex_unlock(&w->mu);
    }
    // one step of the transfer slot, as the connected run takes it
    void xfer(quorvane_cs *cs) {
        pthread_mutex_lock(&w->mu);
        xfer_local_step(w);
        xfer_pump(w, cs);
        pthread_mutex_unlock(&w->mu);
    }
    // the step the worker's thread takes without a connection: the blob cache
    void local() {
        pthread_mutex_lock(&w->mu);
        xfer_local_step(w);
        pthread_mutex_unlock(&w->mu);
    }
    // a blob cache the downloads use (the worker's is beside its store)
    void cache(const std::string &dir, uint64_t limit = kCacheLimit) {
        std::free(w->blob_dir);
        w->blob_dir = strdup(dir.c_str());
        w->blob_cache_limit = limit;
    }
    size_t queued() {
        pthread_mutex_lock(&w->mu);
        const size_t n = w->cmd_count;
        pthread_mutex_unlock(&w->mu);
        return n;
    }
    quorvane_wcmd *tail() { return w->cmd_tail; }
    static constexpr uint64_t kCacheLimit = 1u << 30;
};

}  // namespace qvtest
