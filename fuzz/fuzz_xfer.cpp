// The client's side of blob transfers against hostile server replies, on a
// session put straight into the signed-in state. One source, two targets
// (FUZZ_XFER):
// - download: a download of a known sealed blob (two chunks) runs while the
//   input's frames 10 and 141 arrive (each chunk record prefixed with the
//   blob's id); whatever the session calls a success is opened and
//   delivered, to a file and to memory, and what is delivered must be the
//   blob's plaintext, byte for byte; what is not delivered leaves no file.
// - states: the first byte puts the transfer in one of its states (idle,
//   upload before its start went out, started, accepted and half sent, all
//   sent with its end, download asked, download finished); then frames 10,
//   140 and 141 arrive, and after each the state must stay consistent.
// The frames: records of a selector byte, a 16-bit length and the payload
// (fuzz_session.h), after the states target's first byte.
#include "client_session.h"
#include "client_store.h"
#include "client_transfer.h"
#include "fuzz_scratch.h"
#include "fuzz_session.h"
#include "quorvane_blob.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "worker_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#define FUZZ_XFER_download 1
#define FUZZ_XFER_states 2
#define FUZZ_XFER_PICK2(x) FUZZ_XFER_##x
#define FUZZ_XFER_PICK(x) FUZZ_XFER_PICK2(x)

namespace {

const uint8_t kOwn[16] = {0xA1, 0xA1, 0xA1, 0xA1};
const uint8_t kStorage[16] = {0xB1, 0xB1, 0xB1, 0xB1, 0xB1};

struct Fixture {
    quorvane_device_keys keys{};
    std::string pin, dest;
    std::vector<uint8_t> plain;
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    quorvane_file_meta meta{};
    std::vector<uint8_t> id_prefix;  // a chunk's first record: the blob's id
};

Fixture *fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture;
        uint8_t seed[32] = {9, 9, 9};
        if (quorvane_client_store_build(seed, &x->keys) != 0) __builtin_trap();
        x->pin = fuzz_scratch_file("pin");
        x->dest = fuzz_scratch_file("delivered");
        // fixed key, salt and id, so the seeds can carry the blob's true chunks
        x->plain.resize(65536 + 1000);
        for (size_t i = 0; i < x->plain.size(); i++) x->plain[i] = static_cast<uint8_t>(i * 7 + 3);
        quorvane_blob_ref &r = x->meta.blob;
        for (uint8_t i = 0; i < 32; i++) r.key[i] = i;
        for (uint8_t i = 0; i < 16; i++) r.salt[i] = static_cast<uint8_t>(0x40 + i), r.blob_id[i] = static_cast<uint8_t>(0x60 + i);
        std::memcpy(r.storage_id, kStorage, 16);
        r.size = x->plain.size();
        x->sealed_len = quorvane_blob_sealed_len(r.size);
        x->sealed = static_cast<uint8_t *>(std::malloc(x->sealed_len));
        size_t written = 0;
        if (!x->sealed || quorvane_blob_stream_seal(r.key, r.salt, r.blob_id, x->plain.data(), x->plain.size(), x->sealed, x->sealed_len,
                                                    &written, &r.chunk_count, r.hash) != 0)
            __builtin_trap();
        x->id_prefix = {23, 0, 0, 0, 16};
        x->id_prefix.insert(x->id_prefix.end(), kStorage, kStorage + 16);
        return x;
    }();
    return f;
}

const std::vector<uint8_t> *chunk_prefix(uint8_t type) { return type == 10 ? &fixture()->id_prefix : nullptr; }

#if FUZZ_XFER_PICK(FUZZ_XFER) == FUZZ_XFER_download

const uint8_t kTypes[] = {10, 141};

// What was delivered must be the plaintext; a refusal leaves no file.
void check_delivery(const Fixture &f, const uint8_t *buf, size_t len) {
    unlink(f.dest.c_str());
    const int r = xfer_deliver(2, &f.meta, f.dest.c_str(), buf, len, nullptr, nullptr);
    std::ifstream in(f.dest, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    if (r == 0 && got != f.plain) __builtin_trap();
    if (r == -1 && in.is_open()) __builtin_trap();
    unlink(f.dest.c_str());
    uint8_t *mem = nullptr;
    size_t mem_len = 0;
    if (xfer_deliver(3, &f.meta, nullptr, buf, len, &mem, &mem_len) == 0 &&
        (mem_len != f.plain.size() || std::memcmp(mem, f.plain.data(), mem_len) != 0))
        __builtin_trap();
    std::free(mem);
}

void run(quorvane_cs *cs, const uint8_t *data, size_t size) {
    Fixture &f = *fixture();
    std::vector<uint8_t> buf(f.sealed_len);
    if (quorvane_cs_blob_download(cs, kStorage, buf.data(), buf.size()) != 0) __builtin_trap();
    fuzz_frames(cs, kTypes, data, size, chunk_prefix);
    int finished = 0, success = 0;
    uint64_t progress = 0;
    if (quorvane_cs_blob_poll(cs, &finished, &success, nullptr, &progress) != 1 || progress > buf.size()) __builtin_trap();
    // the worker hands over only what the session calls a success, at its length
    if (finished && success) check_delivery(f, buf.data(), static_cast<size_t>(progress));
}

#else

const uint8_t kTypes[] = {10, 140, 141};

void run(quorvane_cs *cs, const uint8_t *data, size_t size) {
    if (size < 1) return;
    Fixture &f = *fixture();
    const int state = data[0] % 7;
    std::vector<uint8_t> buf(f.sealed_len);
    cs_blob_state &b = cs->transfer.blob;
    if (state >= 1 && state <= 4 && quorvane_cs_blob_upload(cs, f.sealed, f.sealed_len, state == 2 ? kStorage : nullptr) != 0) __builtin_trap();
    if (state >= 5 && quorvane_cs_blob_download(cs, kStorage, buf.data(), buf.size()) != 0) __builtin_trap();
    switch (state) {
    case 2: b.begin_sent = 1; break;
    case 3: b.begin_sent = b.accepted = 1; b.sent = f.sealed_len / 2; break;
    case 4: b.begin_sent = b.accepted = b.end_sent = 1; b.sent = f.sealed_len; break;
    case 5: b.in_flight = 1; break;
    case 6: b.finished = 1; break;
    default: break;
    }
    const cs_blob_state before = b;
    fuzz_frames(cs, kTypes, data + 1, size - 1, chunk_prefix);
    if (b.sent > b.total || b.received > b.capacity || (b.success && !b.finished)) __builtin_trap();
    if (b.mode == QV_BLOB_DOWNLOAD && b.success && (b.received != b.dl_total || b.dl_total == 0)) __builtin_trap();
    if (b.mode == QV_BLOB_UPLOAD && b.success && (!b.accepted || !b.end_sent)) __builtin_trap();
    if (state == 0 && b.mode != QV_BLOB_IDLE) __builtin_trap();
    if (state == 1 && b.accepted) __builtin_trap();  // nothing can answer a start that never went out
    if (before.finished && (b.success != before.success || b.received != before.received || b.sent != before.sent)) __builtin_trap();
}

#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Fixture &f = *fixture();
    quorvane_cs *cs = fuzz_signed_in(&f.keys, nullptr, f.pin.c_str(), kOwn);
    if (!cs) return 0;
    run(cs, data, size);
    quorvane_cs_free(cs);
    return 0;
}
