// quorvane-server [--data DIR] [--listen HOST:PORT] [--registrations-per-address N] [--blob-quota-mib N] [--blob-keep-days N]
//                 [--stored-quota-mib N] [--min-free-mib N] [--require-approval] [--mail-cmd CMD] [--mail-from ADDRESS]
// quorvane-server [--data DIR] --reset-code NAME
#include "n_log.h"
#include "quorvane_crypto.h"
#include "server_backup.h"
#include "server_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Split into words at the end of option parsing when /usr/sbin/sendmail is executable and no
// --mail-cmd was given; usage also prints it as the default.
constexpr char QVS_SENDMAIL[] = "/usr/sbin/sendmail -t -i";

// The data folder is $XDG_DATA_HOME/quorvane-server when that variable is set and non-empty,
// otherwise under $HOME, falling back to the current folder when HOME is unset or empty; e.g.
// HOME=/home/a gives /home/a/.local/share/quorvane-server.
std::string default_data_dir() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/quorvane-server";
    const char *home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/quorvane-server";
}

void usage(FILE *to) {
    // The defaults shown come from the same constants that seed qvs_server_options, with byte
    // quotas shifted down by 20 to print MiB; the data folder is computed at each call, so it
    // reflects the current environment.
    std::fprintf(to, "usage: quorvane-server [--data DIR] [--listen HOST:PORT] [--registrations-per-address N]\n"
                     "                       [--blob-quota-mib N] [--blob-keep-days N] [--stored-quota-mib N]\n"
                     "                       [--min-free-mib N] [--require-approval] [--mail-cmd CMD]\n"
                     "                       [--mail-from ADDRESS]\n"
                     "  --data DIR          keys and database (default: %s)\n"
                     "  --listen HOST:PORT  address to listen on (default: 127.0.0.1:7420)\n"
                     "  --registrations-per-address N\n"
                     "                      new accounts one address (IPv6: one /64) may make a day\n"
                     "                      (default: %llu; 0: no bound)\n"
                     "  --blob-quota-mib N  MiB of uploaded files one account may keep (default: %llu; 0: no bound)\n"
                     "  --blob-keep-days N  days an uploaded file nobody fetches is kept (default: %llu; 0: for ever)\n"
                     "  --stored-quota-mib N  MiB of messages one account may keep stored (default: %llu; 0: no bound)\n"
                     "  --min-free-mib N    MiB of free room below which writes are refused (default: %llu; 0: no floor)\n"
                     "  --require-approval  new accounts (all but the first) wait until an admin approves them\n"
                     "  --mail-cmd CMD      a sendmail-compatible command, with its arguments, that takes a\n"
                     "                      message with its headers on its input (default: %s when\n"
                     "                      it is there; \"\": the server sends no mail)\n"
                     "  --mail-from ADDRESS the From of the mail it sends (default: the command's own)\n"
                     "  --reset-code NAME   prints a reset code for the account NAME and exits: its owner, who lost\n"
                     "                      password and recovery key, types it within three days to start the\n"
                     "                      account over under its name (the server may run meanwhile)\n"
                     "SIGTERM or SIGINT stops it; SIGUSR1 logs the commits made so far.\n",
                 default_data_dir().c_str(), static_cast<unsigned long long>(QVS_REGISTRATIONS_PER_ADDRESS),
                 static_cast<unsigned long long>(QVS_BLOB_QUOTA >> 20), static_cast<unsigned long long>(QVS_BLOB_KEEP_DAYS),
                 static_cast<unsigned long long>(QVS_STORED_QUOTA >> 20), static_cast<unsigned long long>(QVS_DISK_FREE_MIN >> 20), QVS_SENDMAIL);
}

// CMD's words, split at blanks (no shell reads it).
std::vector<std::string> split_words(const std::string &cmd) {
    std::vector<std::string> out;
    size_t i = 0;
    // Each pass skips blanks from i, then takes everything up to the next blank or the end; e.g. "
    // a  b" yields "a" and "b". An empty or all-blank string yields no words, which leaves
    // mail_cmd empty: no mail. There is no quoting, so no argument can contain a blank.
    while ((i = cmd.find_first_not_of(" \t", i)) != std::string::npos) {
        const size_t end = cmd.find_first_of(" \t", i);
        out.push_back(cmd.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end;
    }
    return out;
}

// A count of decimal digits only, within what the server keeps.
bool parse_count(const std::string &v, uint64_t *out) {
    // Nine digits at most keeps the value below 10^9, so strtoull cannot overflow and the later
    // shift by 20 (MiB to bytes) stays far inside 64 bits: 999999999 << 20 is under 2^50. Signs,
    // blanks and empty text are refused.
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::strtoull(v.c_str(), nullptr, 10);
    return true;
}

#ifdef QV_SERVER_TEST_KNOBS
int env_int(const char *name) {
    const char *v = std::getenv(name);
    // An unset variable gives 0; atoi also gives 0 for text that is not a number.
    return v ? std::atoi(v) : 0;
}
#endif

// Issues the operator's reset code for NAME in the store under the data
// folder and prints it: the process's exit status.
int reset_code(const qvs_server_options &opts, const std::string &name) {
    // The same database file the running server opens.
    qvs_store *st = qvs_store_open((opts.data_dir + "/quorvane.db").c_str());
    if (!st) return 1;
    // qvs_reset_code_issue writes the code here; it is cleansed after printing so it does not
    // linger on the stack.
    char text[20];
    uint64_t now = qvs_wall_ms(nullptr);
#ifdef QV_SERVER_TEST_KNOBS
    if (opts.knobs.clock_ms) now = opts.knobs.clock_ms;
#endif
    // 1 means no account has that name, which is reported; any other non-zero result exits 1 with
    // no message from this function.
    const int r = qvs_reset_code_issue(st, name, now, text);
    qvs_store_close(st);
    if (r == 1) std::fprintf(stderr, "quorvane-server: no account is named %s\n", name.c_str());
    if (r != 0) return 1;
    std::printf("%s\n", text);
    quorvane_cleanse(text, sizeof text);
    // A failed flush means the code may not have reached the operator, so the exit status reports
    // it.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    qvs_server_options opts;
    opts.data_dir = default_data_dir();
    // Records that --mail-cmd appeared at all, so --mail-cmd "" turns mail off instead of falling
    // back to sendmail.
    bool mail_given = false;
    std::string reset_name;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option missing its value fails this check and the later ones, and ends in the usage
        // error at the bottom.
        if (a == "--reset-code" && i + 1 < argc) {
            reset_name = argv[++i];
            continue;
        }
        // These five take a decimal count checked by parse_count; --data and --listen take their
        // value as text.
        const bool count = a == "--registrations-per-address" || a == "--blob-quota-mib" || a == "--blob-keep-days" ||
                           a == "--stored-quota-mib" || a == "--min-free-mib";
        if ((a == "--data" || a == "--listen" || count) && i + 1 < argc) {
            std::string v = argv[++i];
            uint64_t n = 0;
            if (count) {
                if (!parse_count(v, &n)) {
                    usage(stderr);
                    return 2;
                }
                // The three MiB options become bytes here; the other two stay plain counts. 0
                // passes through unchanged, keeping its meaning of no bound.
                if (a == "--registrations-per-address") opts.registrations_per_address = n;
                else if (a == "--blob-quota-mib") opts.blob_quota = n << 20;
                else if (a == "--stored-quota-mib") opts.stored_quota = n << 20;
                else if (a == "--min-free-mib") opts.disk_free_min = n << 20;
                else opts.blob_keep_days = n;
            } else if (a == "--data") {
                opts.data_dir = v;
            } else {
                // Split at the last colon so an IPv6 address keeps its own colons: "[::1]:7420"
                // gives host "[::1]", then "::1" once the brackets go, and port "7420". A missing
                // colon, an empty host or an empty port is a usage error.
                size_t colon = v.rfind(':');
                if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) {
                    usage(stderr);
                    return 2;
                }
                opts.host = v.substr(0, colon);
                opts.port = v.substr(colon + 1);
                // The size check leaves a bare "[]" as it is instead of making the host empty.
                if (opts.host.size() > 2 && opts.host.front() == '[' && opts.host.back() == ']')
                    opts.host = opts.host.substr(1, opts.host.size() - 2);
            }
        } else if ((a == "--mail-cmd" || a == "--mail-from") && i + 1 < argc) {
            const std::string v = argv[++i];
            // a header line cannot be ended inside the From
            if (a == "--mail-from" && v.find_first_of("\r\n") != std::string::npos) {
                usage(stderr);
                return 2;
            }
            // A later --mail-cmd replaces an earlier one.
            if (a == "--mail-cmd") mail_given = true, opts.mail_cmd = split_words(v);
            else opts.mail_from = v;
        } else if (a == "--require-approval") {
            opts.require_approval = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Runs after parsing, so an explicit --mail-cmd, even an empty one, always wins over the
    // default.
    if (!mail_given && access("/usr/sbin/sendmail", X_OK) == 0) opts.mail_cmd = split_words(QVS_SENDMAIL);
#ifdef QV_SERVER_TEST_KNOBS
    // Test builds only: each knob is read from an environment variable, and an unset variable
    // gives 0 or a null pointer.
    opts.knobs.refuse = static_cast<uint8_t>(env_int("QVS_TEST_REFUSE"));
    opts.knobs.silent = env_int("QVS_TEST_SILENT");
    opts.knobs.split = env_int("QVS_TEST_SPLIT");
    opts.knobs.send_buffer = env_int("QVS_TEST_SNDBUF");
    opts.knobs.reset = env_int("QVS_TEST_RESET");
    if (const char *clock = std::getenv("QVS_TEST_CLOCK_MS")) opts.knobs.clock_ms = std::strtoull(clock, nullptr, 10);
    if (const char *limit = std::getenv("QVS_TEST_HANDSHAKE_MS")) opts.knobs.handshake_limit_ms = std::strtoull(limit, nullptr, 10);
    opts.knobs.work_log = std::getenv("QVS_TEST_WORK_LOG");
    if (const char *hold = std::getenv("QVS_TEST_BLOB_HOLD")) opts.knobs.blob_hold_at = std::strtoull(hold, nullptr, 10);
    opts.knobs.store_faults = std::getenv("QVS_TEST_STORE_FAULTS");
    opts.knobs.escrow_hold = env_int("QVS_TEST_ESCROW_HOLD");
    opts.knobs.mail_file = std::getenv("QVS_TEST_MAIL_FILE");
    if (const char *cap = std::getenv("QVS_TEST_ENV_PER_SENDER")) opts.knobs.env_per_sender_max = std::strtoull(cap, nullptr, 10);
    if (const char *rk = std::getenv("QVS_TEST_REKEYS_PER_MINUTE")) opts.knobs.rekeys_per_minute = std::strtoull(rk, nullptr, 10);
    if (const char *hm = std::getenv("QVS_TEST_HELD_MAX")) opts.knobs.held_max = std::strtoull(hm, nullptr, 10);
    if (const char *sg = std::getenv("QVS_TEST_SILENT_GRACE_MS")) opts.knobs.silent_grace_ms = std::strtoull(sg, nullptr, 10);
    if (const char *th = std::getenv("QVS_TEST_TURN_HOLD_MS")) opts.knobs.turn_hold_ms = std::strtoull(th, nullptr, 10);
    if (const char *li = std::getenv("QVS_TEST_LOG_INTERVAL_MS")) opts.knobs.log_interval_ms = std::strtoull(li, nullptr, 10);
    if (const char *wr = std::getenv("QVS_TEST_WRITTEN_PER_S")) opts.knobs.written_per_s = std::strtoull(wr, nullptr, 10);
    opts.knobs.stop_after_upload = env_int("QVS_TEST_STOP_AFTER_UPLOAD");
    // Set only when the variable exists, so an unset one keeps the knob's default; the value is
    // masked to one byte.
    if (std::getenv("QVS_TEST_LOGIN_REFUSE")) opts.knobs.login_refuse = env_int("QVS_TEST_LOGIN_REFUSE") & 0xff;
#endif
    // Set before either path opens the database, so every file either creates has no group or
    // other permission bits.
    umask(077);  // the database holds the accounts: nobody else reads it
    // Reset-code mode prints its code and exits without starting the listener or setting the log
    // level.
    if (!reset_name.empty()) return reset_code(opts, reset_name);
    set_log_level(LOG_INFO);
    // Its result, 0 after a clean stop or 1 when it could not start, becomes the exit status;
    // usage errors above return 2.
    return qvs_server_run(opts);
}
