// E-mail addresses and password resets by e-mail.
//
// An address is set with the password and verified with a six-digit code
// mailed to it. Before sign-in, a verified address is looked up for the name
// it belongs to (signing in with the address instead of the name), and a
// reset is asked for by name, its code mailed to the verified address, and
// the code works only a day later
// (the account's devices see the reset pending in their e-mail information
// and can cancel it meanwhile). The redeemed code gives a 10-byte reset code
// that a registration of the account's name carries: the account then starts
// over with the registering device's new identity, its old devices revoked.
//
// Codes are kept hashed; each code takes 5 guesses, and an account is mailed
// at most 5 codes a day. A reset request by a name nobody has is answered
// as one that went out. A look-up must tell the name, so it is bounded per
// network address instead: QVS_LOOKUPS_PER_WINDOW an hour.
//
// qvs_mail is the one place a message leaves: through the operator's
// sendmail-compatible command (--mail-cmd), or, without one, nowhere, and
// the server answers "this server sends no e-mail" (1). A test build may
// append each message to a file instead.
#include "server_backup.h"

#include "n_log.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_handshake.h"
#include "server_frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using records = qvs_records;

constexpr size_t MAIL_TEXT_MAX = 1024;  // a message's bytes beside its two addresses

bool mail_on(const qvs_ctx *ctx) {
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.mail_file) return true;
#endif
    return !ctx->mail_cmd.empty();
}

// The message as the mail command reads it: headers, a blank line, the text.
// Its room is taken once, before the code goes in: a string that grew after
// would leave copies of the code in memory it freed, out of the wipe's reach.
void mail_message(const qvs_ctx *ctx, const std::string &to, const char *what, const char code[7], std::string *m) {
    const bool reset = !std::strcmp(what, "reset");
    m->clear();
    m->reserve(to.size() + ctx->mail_from.size() + MAIL_TEXT_MAX);
    m->append("To: ").append(to).append("\r\n");
    if (!ctx->mail_from.empty()) m->append("From: ").append(ctx->mail_from).append("\r\n");
    m->append("Subject: ").append(reset ? "Your account reset code" : "Your address confirmation code").append("\r\n");
    m->append("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
    m->append("Your code: ").append(code).append("\r\n\r\n");
    m->append(reset ? "Someone asked to reset your account by email. The code works 24 hours from now. If it was not you,\r\n"
                      "open the program: it shows the reset, and you can cancel it there.\r\n"
                    : "Type it in the program to confirm this address for your account.\r\n");
}

// Runs the operator's mail command with MESSAGE on its input. The command
// is not waited for on the event loop (a slow mail server would hold every
// client): a thread of its own reaps it and logs its exit status.
bool mail_run(const std::vector<std::string> &cmd, const std::string &message) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<char *> argv;
    for (const std::string &w : cmd) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        n_log(LOG_ERR, "mail: could not start %s: %s", argv[0], std::strerror(rc));
        return false;
    }
    // a message is far smaller than a pipe holds: the write does not wait for the command
    size_t off = 0;
    while (off < message.size()) {
        const ssize_t n = write(in[1], message.data() + off, message.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(in[1]);
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            n_log(LOG_INFO, "mail: handed over");
        else if (WIFEXITED(status))
            n_log(LOG_ERR, "mail: the mail command exited with status %d", WEXITSTATUS(status));
        else
            n_log(LOG_ERR, "mail: the mail command ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }).detach();
    return off == message.size();
}

// The one place mail leaves: false when it could not.
bool qvs_mail(const qvs_ctx *ctx, const std::string &to, const char *what, const char code[7]) {
#ifdef QV_SERVER_TEST_KNOBS
    if (FILE *f = ctx->knobs.mail_file ? std::fopen(ctx->knobs.mail_file, "a") : nullptr) {
        const bool ok = std::fprintf(f, "%s %s %s\n", to.c_str(), what, code) > 0;
        return std::fclose(f) == 0 && ok;
    }
#endif
    // the address was checked when it was set; a line end in it would start a header of its own
    if (ctx->mail_cmd.empty() || to.find_first_of("\r\n") != std::string::npos) return false;
    std::string message;
    mail_message(ctx, to, what, code, &message);
    const bool ok = mail_run(ctx->mail_cmd, message);
    quorvane_cleanse(message.data(), message.size());
    return ok;
}

// A fresh code of six digits, uniform.
bool new_code(char out[7]) {
    uint32_t v = 0;
    do {
        if (quorvane_random(reinterpret_cast<uint8_t *>(&v), sizeof v) != 0) return false;
    } while (v >= 4294000000u);  // a multiple of 10^6: no digit more likely than another
    std::snprintf(out, 7, "%06u", v % 1000000u);
    return true;
}

bool code_hash(const uint8_t user_id[16], const uint8_t *code, uint8_t out[32]) {
    uint8_t padded[32] = {};
    std::memcpy(padded, code, 6);
    return qvs_auth_hash(user_id, padded, out) == 0;
}

bool code_matches(const uint8_t user_id[16], const uint8_t *code, const uint8_t hash[32]) {
    uint8_t h[32];
    const bool ok = code_hash(user_id, code, h) && quorvane_ct_eq(h, hash, 32);
    quorvane_cleanse(h, sizeof h);
    return ok;
}

bool address_ok(const uint8_t *p, size_t n) {
    size_t at = 0, ats = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] <= 0x20 || p[i] >= 0x7f) return false;
        if (p[i] == '@') at = i, ats++;
    }
    return ats == 1 && at > 0 && at + 1 < n;
}

int ack(qvs_conn *c, uint8_t status) {
    qvs_frame_builder f(QV_FT_EMAIL_ACK);
    f.put(QVS_TAG_EMAIL_STATUS, &status, 1);
    c->replies.push_back(f.take());
    return 0;
}

// The password of a signed-in account, counted with the other password checks of the connection.
bool password_right(qvs_ctx *ctx, qvs_conn *c, const uint8_t auth[32]) {
    qvs_account a{};
    if (qvs_account_by_id(ctx->store, c->user_id, &a) != 1) return false;
    uint8_t h[32];
    const bool right = qvs_auth_hash(a.auth_salt, auth, h) == 0 && quorvane_ct_eq(h, a.auth_hash, 32);
    quorvane_cleanse(h, sizeof h);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (!right && ++c->pw_wrong >= QVS_PW_WRONG_MAX) c->phase = QVS_DONE;
    return right;
}

// Whether the account may be mailed one more code now (0 yes, 1 no, -1 failure).
int mail_room(qvs_ctx *ctx, const uint8_t user_id[16], uint64_t now) {
    uint64_t sent = 0;
    if (qvs_mail_since(ctx->store, user_id, now > QVS_MAIL_WINDOW_MS ? now - QVS_MAIL_WINDOW_MS : 0, &sent) != 0) return -1;
    return sent < QVS_MAIL_PER_WINDOW ? 0 : 1;
}

// A reset of the account asked for before sign-in: mailed, pending a day.
// Anyone may ask by the name, so asking again while one is pending mails a
// new code but keeps the first request's day's wait: each request starting
// it over let a stranger put the owner's reset off for ever. Its hold ends no
// sooner than a new request's would: every asker is told the code works a
// day later, and the owner asking again late in the hold would come back to
// a code expired. A reset redeemed (or the operator's) stands until its hold
// ends or the account's devices cancel it: a request then mails nothing.
void ask_reset(qvs_ctx *ctx, const uint8_t user_id[16], uint64_t now) {
    qvs_email e{};
    qvs_reset pending{};
    if (qvs_email_get(ctx->store, user_id, &e) != 1 || e.address.empty()) return;
    const int have = qvs_reset_get(ctx->store, user_id, &pending);
    const bool live = have == 1 && now <= pending.until_ms;
    if (have < 0 || (live && pending.redeemed) || mail_room(ctx, user_id, now) != 0) return;
    char code[7];
    qvs_reset r{};
    r.usable_ms = live ? pending.usable_ms : now + QVS_RESET_WAIT_MS;
    r.until_ms = live ? std::max(pending.until_ms, now + QVS_RESET_HOLD_MS) : now + QVS_RESET_HOLD_MS;
    if (!new_code(code) || !code_hash(user_id, reinterpret_cast<const uint8_t *>(code), r.code) || qvs_reset_put(ctx->store, user_id, &r) != 0 ||
        qvs_mail_note(ctx->store, user_id, now) != 0 || !qvs_mail(ctx, e.address, "reset", code))
        n_log(LOG_ERR, "server: a reset code could not be sent");
    quorvane_cleanse(code, sizeof code);
}

// The account's verified address is about to be removed or replaced: a
// reset mailed to it was that address's, and whoever holds the address now
// may not be the owner (the very reason to drop it). So a reset pending
// there goes with it, its code redeemed or not; the operator's (mailed to
// nobody, so usable from the start) stays. False when the store failed.
bool address_left(qvs_ctx *ctx, const qvs_conn *c, const qvs_email &e) {
    if (e.address.empty()) return true;
    qvs_reset r{};
    const int have = qvs_reset_get(ctx->store, c->user_id, &r);
    if (have < 0) return false;
    if (have == 0 || !r.usable_ms) return true;
    if (qvs_reset_drop(ctx->store, c->user_id) < 0) return false;
    n_log(LOG_INFO, "server: %s gave up its address: its pending reset by e-mail is cancelled", c->user.c_str());
    return true;
}

int preauth_answer(qvs_conn *c, uint8_t type, uint8_t status, const uint8_t *value, uint64_t at) {
    qvs_frame_builder f(type);
    f.put(QV_TAG_PREAUTH_STATUS, &status, 1);
    if (value) f.put(QV_TAG_REG_EXTRA, value, QV_RESET_CODE_LEN);
    if (at) f.put_u64(QV_TAG_PREAUTH_VALUE, at);
    c->replies.push_back(f.take());
    c->phase = QVS_DONE;
    return 0;
}

// The mailed code for the 10-byte reset code, which a registration of the name then carries.
int redeem(qvs_ctx *ctx, qvs_conn *c, const std::string &name, const uint8_t *code) {
    auto answer = [&](uint8_t s, const uint8_t *value = nullptr) { return preauth_answer(c, QV_FT_PREAUTH_CODE_STATUS, s, value, 0); };
    qvs_account a{};
    qvs_reset r{};
    const int found = qvs_account_find(ctx->store, name, &a);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (found < 0) return answer(QVS_MAIL_FAILED);
    const int pending = found == 1 ? qvs_reset_get(ctx->store, a.user_id, &r) : 0;
    if (pending < 0) return answer(QVS_MAIL_FAILED);
    if (pending == 0 || r.redeemed) return answer(QVS_MAIL_WRONG_CODE);
    if (r.tries >= QVS_MAIL_TRIES) return answer(QVS_MAIL_TOO_MANY);
    const uint64_t now = qvs_wall_ms(ctx);
    if (!code_matches(a.user_id, code, r.code)) {
        r.tries++;
        return answer(qvs_reset_put(ctx->store, a.user_id, &r) == 0 ? QVS_MAIL_WRONG_CODE : QVS_MAIL_FAILED);
    }
    if (now < r.usable_ms) return answer(QVS_MAIL_TOO_EARLY);
    if (now > r.until_ms) return answer(QVS_MAIL_EXPIRED);
    uint8_t reset[QV_RESET_CODE_LEN];
    r.redeemed = 1;
    const bool ok = quorvane_reset_code_generate(reset) == 0 && quorvane_reset_code_hash(reset, r.redeemed_hash) == 0 &&
                    qvs_reset_put(ctx->store, a.user_id, &r) == 0;
    const int rc = ok ? answer(QVS_MAIL_OK, reset) : answer(QVS_MAIL_FAILED);
    quorvane_cleanse(reset, sizeof reset);
    if (ok) n_log(LOG_INFO, "server: %s redeemed a reset code", name.c_str());
    return rc;
}

// Whether one more address look-up may come from the connection's network
// address now. Forgotten counts are dropped once the table grows, so a
// flood of addresses costs a bounded table.
bool lookup_allowed(qvs_ctx *ctx, const qvs_conn *c, uint64_t now) {
    std::vector<uint8_t> k = qvs_address_key(c->peer);
    const std::string key(k.begin(), k.end());
    if (ctx->lookups.size() >= QVS_LOOKUP_TABLE_MAX)
        for (auto it = ctx->lookups.begin(); it != ctx->lookups.end();)
            it = now - it->second.since_ms >= QVS_LOOKUP_WINDOW_MS ? ctx->lookups.erase(it) : std::next(it);
    if (ctx->lookups.size() >= QVS_LOOKUP_TABLE_MAX && !ctx->lookups.count(key)) return false;
    qvs_ctx::minute_count &m = ctx->lookups[key];
    if (now - m.since_ms >= QVS_LOOKUP_WINDOW_MS) m = {now, 0};
    return ++m.n <= QVS_LOOKUPS_PER_WINDOW;
}

// The name whose verified address this is (frame 184), or a status: none
// has it (QVS_MAIL_NOTHING) or too many look-ups came from here.
int lookup(qvs_ctx *ctx, qvs_conn *c, const std::string &address) {
    if (!lookup_allowed(ctx, c, qvs_wall_ms(ctx))) {
        qvs_log_capped(&ctx->log_caps, QVS_LOG_LOOKUP_LIMITED, qvs_mono_ms(), "server: address look-ups from %s refused: %llu in an hour",
                       c->peer.c_str(), static_cast<unsigned long long>(QVS_LOOKUPS_PER_WINDOW));
        return preauth_answer(c, QV_FT_EMAIL_ACK, QVS_MAIL_TOO_MANY, nullptr, 0);
    }
    uint8_t user_id[16];
    qvs_account a{};
    const int found = qvs_email_owner(ctx->store, address, user_id);
    const int named = found == 1 ? qvs_account_by_id(ctx->store, user_id, &a) : found;
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (named != 1) return preauth_answer(c, QV_FT_EMAIL_ACK, named < 0 ? QVS_MAIL_FAILED : QVS_MAIL_NOTHING, nullptr, 0);
    qvs_frame_builder f(QV_FT_PREAUTH_TEXT);
    f.put(QV_TAG_USER, a.name.data(), a.name.size());
    c->replies.push_back(f.take());
    c->phase = QVS_DONE;
    return 0;
}

}  // namespace

static int qvs_on_preauth(qvs_ctx *ctx, qvs_conn *c, uint8_t type, const qvs_records &rec) {
    const uint8_t *v = nullptr, *code = nullptr;
    size_t n = 0;
    if (type == QV_FT_PREAUTH_EMAIL) {
        if (!rec.bytes(QV_TAG_ADDRESS, 1, QVS_MAIL_ADDRESS_MAX, &v, &n)) return -1;
    } else if (!rec.bytes(QV_TAG_USER, 1, QV_ESCROW_USER_MAX, &v, &n) ||
               (type == QV_FT_PREAUTH_CODE && !rec.fixed(QV_TAG_CODE, 6, &code))) {
        return -1;
    }
    const uint8_t answer_type = type == QV_FT_PREAUTH_CODE ? QV_FT_PREAUTH_CODE_STATUS : QV_FT_EMAIL_ACK;
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return preauth_answer(c, answer_type, ctx->knobs.refuse, nullptr, 0);
#endif
    const std::string text(reinterpret_cast<const char *>(v), n);
    // signing in by address needs no mail now: the address was verified when mail went out
    if (type == QV_FT_PREAUTH_EMAIL) return lookup(ctx, c, text);
    if (!mail_on(ctx)) return preauth_answer(c, answer_type, QVS_MAIL_NONE, nullptr, 0);
    if (type == QV_FT_PREAUTH_CODE) return redeem(ctx, c, text, code);
    const uint64_t now = qvs_wall_ms(ctx);
    qvs_account a{};
    const int found = qvs_account_find(ctx->store, text, &a);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (found < 0) return preauth_answer(c, answer_type, QVS_MAIL_FAILED, nullptr, 0);
    if (found == 1) ask_reset(ctx, a.user_id, now);
    return preauth_answer(c, answer_type, QVS_MAIL_OK, nullptr, now + QVS_RESET_WAIT_MS);
}

int qvs_reset_code_issue(qvs_store *st, const std::string &name, uint64_t now, char text[20]) {
    if (!st || !text) return -1;
    text[0] = '\0';
    qvs_account a{};
    const int found = qvs_account_find(st, name, &a);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (found != 1) return found == 0 ? 1 : -1;
    // redeemed from the start: no mail, no day's wait, nothing for the devices to be warned of
    qvs_reset r{};
    r.until_ms = now + QVS_RESET_HOLD_MS;
    r.redeemed = 1;
    uint8_t code[QV_RESET_CODE_LEN];
    const bool ok = quorvane_reset_code_generate(code) == 0 && quorvane_reset_code_hash(code, r.redeemed_hash) == 0 &&
                    quorvane_reset_code_encode(code, text) == 0 && qvs_reset_put(st, a.user_id, &r) == 0 && qvs_store_commit(st) == 0;
    quorvane_cleanse(code, sizeof code);
    if (!ok) quorvane_cleanse(text, 20);
    return ok ? 0 : -1;
}

uint8_t qvs_register_reset(qvs_ctx *ctx, const qvs_account &have, const qvs_account &fresh, const uint8_t code[10], const qvs_device &dev) {
    qvs_reset r{};
    uint8_t h[32];
    if (qvs_reset_get(ctx->store, have.user_id, &r) != 1 || !r.redeemed || quorvane_reset_code_hash(code, h) != 0 ||
        !quorvane_ct_eq(h, r.redeemed_hash, 32))
        return QVS_REG_TAKEN;
    if (qvs_wall_ms(ctx) > r.until_ms) return QVS_REG_TAKEN;
    qvs_account a = fresh;
    std::memcpy(a.user_id, have.user_id, 16);
    std::vector<qvs_device> old;
    if (qvs_account_devices(ctx->store, have.user_id, &old) != 0 || qvs_account_reset(ctx->store, &a, &dev) != 0) return QVS_REG_FAILED;
    for (const qvs_device &d : old) ctx->revoked.push_back(d.row);  // their connections end with the commit
    n_log(LOG_INFO, "server: %s was reset to a new identity by e-mail", have.name.c_str());
    return QVS_REG_OK;
}

static int qvs_on_email_set(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *addr = nullptr, *auth = nullptr;
    size_t n = 0;
    if (!rec.bytes(QVS_TAG_EMAIL, 1, QVS_MAIL_ADDRESS_MAX, &addr, &n) || !rec.fixed(QVS_TAG_AUTH, 32, &auth)) return -1;
    if (!mail_on(ctx)) return ack(c, QVS_MAIL_NONE);
    if (!password_right(ctx, c, auth)) return ack(c, QVS_MAIL_WRONG_PASSWORD);
    if (!address_ok(addr, n)) return ack(c, QVS_MAIL_BAD_ADDRESS);
    const std::string address(reinterpret_cast<const char *>(addr), n);
    uint8_t owner[16];
    const int taken = qvs_email_owner(ctx->store, address, owner);
    if (taken < 0) return ack(c, QVS_MAIL_FAILED);
    if (taken == 1 && std::memcmp(owner, c->user_id, 16) != 0) return ack(c, QVS_MAIL_TAKEN);
    const uint64_t now = qvs_wall_ms(ctx);
    const int room = mail_room(ctx, c->user_id, now);
    if (room != 0) return ack(c, room < 0 ? QVS_MAIL_FAILED : QVS_MAIL_TOO_MANY);
    qvs_email e{};
    char code[7];
    if (qvs_email_get(ctx->store, c->user_id, &e) < 0 || !new_code(code)) return ack(c, QVS_MAIL_FAILED);
    e.pending = address;
    e.has_code = code_hash(c->user_id, reinterpret_cast<const uint8_t *>(code), e.code);
    e.code_until = now + QVS_MAIL_CODE_MS;
    e.tries = 0;
    const bool ok = e.has_code && qvs_email_put(ctx->store, c->user_id, &e) == 0 && qvs_mail_note(ctx->store, c->user_id, now) == 0 &&
                    qvs_mail(ctx, address, "verify", code);
    quorvane_cleanse(code, sizeof code);
    return ack(c, ok ? QVS_MAIL_OK : QVS_MAIL_FAILED);
}

static int qvs_on_email_verify(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *code = nullptr;
    if (!rec.fixed(QVS_TAG_EMAIL_CODE, 6, &code)) return -1;
    qvs_email e{};
    const int found = qvs_email_get(ctx->store, c->user_id, &e);
    if (found < 0) return ack(c, QVS_MAIL_FAILED);
    if (found == 0 || e.pending.empty() || !e.has_code) return ack(c, QVS_MAIL_NOTHING);
    if (e.tries >= QVS_MAIL_TRIES) return ack(c, QVS_MAIL_TOO_MANY);
    if (!code_matches(c->user_id, code, e.code)) {
        e.tries++;
        return ack(c, qvs_email_put(ctx->store, c->user_id, &e) == 0 ? QVS_MAIL_WRONG_CODE : QVS_MAIL_FAILED);
    }
    if (qvs_wall_ms(ctx) > e.code_until) return ack(c, QVS_MAIL_EXPIRED);
    uint8_t owner[16];
    const int taken = qvs_email_owner(ctx->store, e.pending, owner);
    if (taken < 0) return ack(c, QVS_MAIL_FAILED);
    if (taken == 1 && std::memcmp(owner, c->user_id, 16) != 0) return ack(c, QVS_MAIL_TAKEN);
    if (e.address != e.pending && !address_left(ctx, c, e)) return ack(c, QVS_MAIL_FAILED);
    e.address = e.pending;
    e.pending.clear();
    e.has_code = 0;
    std::memset(e.code, 0, sizeof e.code);
    e.tries = 0;
    return ack(c, qvs_email_put(ctx->store, c->user_id, &e) == 0 ? QVS_MAIL_OK : QVS_MAIL_FAILED);
}

static int qvs_on_email_remove(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *auth = nullptr;
    if (!rec.fixed(QVS_TAG_AUTH, 32, &auth)) return -1;
    if (!password_right(ctx, c, auth)) return ack(c, QVS_MAIL_WRONG_PASSWORD);
    qvs_email e{};
    const int found = qvs_email_get(ctx->store, c->user_id, &e);
    if (found < 0) return ack(c, QVS_MAIL_FAILED);
    if (found == 0) return ack(c, QVS_MAIL_NOTHING);
    const qvs_email none{};
    return ack(c, address_left(ctx, c, e) && qvs_email_put(ctx->store, c->user_id, &none) == 0 ? QVS_MAIL_OK : QVS_MAIL_FAILED);
}

static int qvs_on_email_get(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    qvs_email e{};
    qvs_reset r{};
    if (qvs_email_get(ctx->store, c->user_id, &e) < 0 || qvs_reset_get(ctx->store, c->user_id, &r) < 0) return 0;
    qvs_frame_builder f(QV_FT_EMAIL_INFO);
    if (!e.address.empty()) f.put(QVS_TAG_EMAIL, e.address.data(), e.address.size());
    if (!e.pending.empty()) f.put(QVS_TAG_EMAIL_PENDING, e.pending.data(), e.pending.size());
    f.put_u64(QVS_TAG_RESET_AT, r.usable_ms);
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_reset_cancel(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    const int r = qvs_reset_drop(ctx->store, c->user_id);
    if (r == 0) n_log(LOG_INFO, "server: %s cancelled a reset by e-mail", c->user.c_str());
    return ack(c, r == 0 ? QVS_MAIL_OK : r == 1 ? QVS_MAIL_NOTHING : QVS_MAIL_FAILED);
}

/* ---- the frames this file serves ---- */

// Before sign-in (the connection then closes): a verified address is
// answered with its account's name (PREAUTH_TEXT) or a refusal (EMAIL_ACK),
// a name asks for a reset (EMAIL_ACK), and a name with the mailed code gets
// the reset code (PREAUTH_CODE_STATUS). Signed in, EMAIL_GET asks for
// EMAIL_INFO.
namespace {
constexpr qvs_frame_handler EMAIL_FRAMES[] = {
    {QV_FT_PREAUTH_EMAIL, QVS_WAIT_REQUEST, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_preauth(ctx, c, QV_FT_PREAUTH_EMAIL, rec); }},
    {QV_FT_PREAUTH_USER,  QVS_WAIT_REQUEST, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_preauth(ctx, c, QV_FT_PREAUTH_USER, rec); }},
    {QV_FT_PREAUTH_CODE,  QVS_WAIT_REQUEST, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_preauth(ctx, c, QV_FT_PREAUTH_CODE, rec); }},
    {QV_FT_EMAIL_SET,     QVS_SIGNED_IN, qvs_on_email_set},
    {QV_FT_EMAIL_VERIFY,  QVS_SIGNED_IN, qvs_on_email_verify},
    {QV_FT_EMAIL_REMOVE,  QVS_SIGNED_IN, qvs_on_email_remove},
    {QV_FT_EMAIL_GET,     QVS_SIGNED_IN, qvs_on_email_get},
    {QV_FT_RESET_CANCEL,  QVS_SIGNED_IN, qvs_on_reset_cancel},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_EMAIL_FRAMES{EMAIL_FRAMES};
