// What strangers can make the server write to its log. Every connection
// that sends garbage used to cost one ERR line, so a hostile client filled
// the operator's log and disk at its own pace. Against the real server
// program on loopback, each kind of garbage, many times over, leaves at most
// a few lines in full and one summary that counts the rest, none of them an
// error; what a stranger cannot get logged at all stays unlogged. The cap
// itself is checked on its own clock: intervals end by the clock and by the
// next event, and the server's stop tells what is still untold.
#include "relay_support.h"

#include "server_handlers.h"
#include "server_log_cap.h"

#include <regex>
#include <sstream>

using namespace qvrelay;

namespace {

constexpr int kTimes = 40;  // of each kind: far more lines than the cap lets through

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

size_t count_with(const std::vector<std::string> &lines, const std::string &needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; }));
}

// The counts the summary lines of `words` carry.
std::vector<uint64_t> summaries(const std::vector<std::string> &lines, const std::string &words) {
    std::vector<uint64_t> out;
    const std::regex re("server: ([0-9]+) more " + words + " within [0-9]+ s were not logged one by one");
    std::smatch m;
    for (const std::string &l : lines)
        if (std::regex_search(l, m, re)) out.push_back(std::stoull(m[1].str()));
    return out;
}

// Reads and drops what comes until the server closes; false when it does not within kWaitMs.
bool closed_by_server(int fd) {
    char b[512];
    for (;;) {
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;  // the receive time-out Client::open_tcp set
    }
}

// A connection of its own whose first bytes are `bytes`, not TLS.
bool raw_then_closed(ServerProc &srv, const bytes &first) {
    Client c;
    return c.open_tcp(srv.port) && ::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size()) &&
           closed_by_server(c.fd);
}

// A connection past the server's hello that then does `what` on its socket.
bool greeted_then_closed(ServerProc &srv, const std::function<bool(Client &)> &what) {
    Client c;
    return c.connect_to(srv.port) && what(c) && closed_by_server(c.fd);
}

// The start of a TLS ClientHello, cut off inside its first record.
const bytes kHelloStart = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};

struct Kind {
    const char *name;
    std::function<bool(ServerProc &, int i)> once;  // one stranger's try; false when it did not go as planned
    const char *full;   // in each line told in full; null: nothing is told of it at all
    const char *words;  // the summary's words for them
    int honest = 0;  // of the tries, the first ones that were no stranger's (the account the others aim at)
    int64_t registrations_per_address = -2;  // -2: the tests' usual bound
};

}  // namespace

TEST(ServerHostileLog, EachKindOfGarbageLeavesABoundedLogAndNoError) {
    SSL_CTX *old_tls = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(old_tls, nullptr);
    ASSERT_EQ(SSL_CTX_set_max_proto_version(old_tls, TLS1_2_VERSION), 1);
    // a device whose identity no account has: its registrations under a taken name add nothing
    const Device other;
    const Kind kinds[] = {
        {"bytes that are no TLS", [](ServerProc &s, int) { return raw_then_closed(s, {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}); },
         "TLS handshake failed for 127.0.0.1:", "failed TLS handshakes"},
        {"a handshake cut off by the client's close",
         [](ServerProc &s, int) {
             Client c;
             return c.open_tcp(s.port) && ::send(c.fd, kHelloStart.data(), kHelloStart.size(), MSG_NOSIGNAL) > 0 &&
                    shutdown(c.fd, SHUT_WR) == 0 && closed_by_server(c.fd);
         },
         "TLS handshake failed for 127.0.0.1:", "failed TLS handshakes"},
        {"a TLS version the server does not speak",
         [&](ServerProc &s, int) {
             Client c;
             if (!c.open_tcp(s.port)) return false;
             SSL *ssl = SSL_new(old_tls);
             SSL_set_fd(ssl, c.fd);
             const bool refused = SSL_connect(ssl) != 1;
             SSL_free(ssl);
             return refused && closed_by_server(c.fd);
         },
         "TLS handshake failed for 127.0.0.1:", "failed TLS handshakes"},
        {"a record that is no record after the handshake",
         [](ServerProc &s, int) {
             return greeted_then_closed(s, [](Client &c) {
                 bytes rec = {0x17, 0x03, 0x03, 0x00, 0x20};
                 rec.resize(rec.size() + 0x20, 'A');
                 return ::send(c.fd, rec.data(), rec.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rec.size());
             });
         },
         "SSL_read_once error", "connections whose peer broke their TLS"},
        {"a frame that is no frame",
         [](ServerProc &s, int) { return greeted_then_closed(s, [](Client &c) { return SSL_write(c.ssl, "XXXXXXXX", 8) == 8; }); },
         nullptr, nullptr},
        {"a frame too large for a stranger",
         [](ServerProc &s, int) {
             return greeted_then_closed(s, [](Client &c) {
                 const uint8_t head[] = {'H', 'R', 1, 2, 0x01, 0x00, 0x00, 0x00};
                 return SSL_write(c.ssl, head, sizeof head) == sizeof head;
             });
         },
         nullptr, nullptr},
        {"a close right after the hello", [](ServerProc &s, int) { return greeted_then_closed(s, [](Client &c) { return shutdown(c.fd, SHUT_WR) == 0; }); },
         nullptr, nullptr},
        {"registrations past the address's bound",
         [](ServerProc &s, int i) {
             const Account a("past" + std::to_string(i), bytes(32, 0x31));
             return reg(s, a, a.first, a.auth) == (i == 0 ? QVS_REG_OK : QVS_REG_ADDRESS_LIMITED);
         },
         "refused: 127.0.0.1 made 1 new accounts in a day", "registrations refused at their address's bound", 1, 1},
        {"registrations under a taken name",
         [&](ServerProc &s, int i) {
             const Account a("taken", bytes(32, 0x32));
             const int r = reg(s, a, i == 0 ? a.first : other, a.auth);
             return r == (i == 0 ? QVS_REG_OK : QVS_REG_TAKEN);
         },
         "registration of the taken name taken added nothing", "registrations under taken names that added nothing", 1},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // one interval holds the whole case however slow the machine is
        ServerProc srv(Knobs{{"QVS_TEST_LOG_INTERVAL_MS", "36000000"}});
        if (k.registrations_per_address != -2) srv.registrations_per_address = k.registrations_per_address;
        ASSERT_TRUE(srv.start());
        for (int i = 0; i < kTimes; i++) ASSERT_TRUE(k.once(srv, i)) << "try " << i;
        // each try was answered or closed by the server: all were seen before it stops
        ASSERT_EQ(srv.stop(), 0);
        const std::vector<std::string> lines = lines_of(read_file(srv.dir.file("server.log")));
        std::string all;
        for (const std::string &l : lines) all += l + "\n";
        EXPECT_EQ(count_with(lines, "ERR:"), 0u) << all;
        // its start, its stop, an account made: never more than these whatever came
        const size_t own = count_with(lines, "server: made a new") + count_with(lines, "server: listening on") +
                           count_with(lines, "server: stopping after") + count_with(lines, "server: registered ");
        if (!k.full) {
            EXPECT_EQ(lines.size(), own) << all;
            continue;
        }
        const size_t tries = static_cast<size_t>(kTimes - k.honest);
        EXPECT_EQ(count_with(lines, k.full), QVS_LOG_CAP_FULL) << all;
        const std::vector<uint64_t> counts = summaries(lines, k.words);
        ASSERT_EQ(counts.size(), 1u) << all;
        EXPECT_EQ(counts[0], tries - QVS_LOG_CAP_FULL) << all;
        EXPECT_EQ(lines.size(), own + QVS_LOG_CAP_FULL + 1) << all;
    }
    SSL_CTX_free(old_tls);
}

// The cap on its own clock: an interval tells QVS_LOG_CAP_FULL events, ends
// by the clock (the loop's tick) or by the first event after it, and its
// summary counts exactly what it left untold; a quiet interval has none, and
// each kind has its own budget.
TEST(ServerHostileLog, TheCapTellsTheFirstOfEachIntervalAndCountsTheRest) {
    struct Step {
        const char *what;
        uint64_t at;
        int events;      // of QVS_LOG_HANDSHAKE at `at`; -1: a tick; -2: the stop
        int told_after;  // lines told in full so far
        std::vector<uint64_t> summaries_after;
    };
    const uint64_t T = 1000;
    const int F = static_cast<int>(QVS_LOG_CAP_FULL);
    const Step steps[] = {
        {"the first of an interval are told", 5000, F, F, {}},
        {"the rest only counted", 5000 + T / 2, 7, F, {}},
        {"a tick within the interval says nothing", 5000 + T - 1, -1, F, {}},
        {"the tick at its end sums it up", 5000 + T, -1, F, {7}},
        {"a new interval tells again", 9000, F + 2, 2 * F, {7}},
        {"the first event after it ends it", 9000 + T, 1, 2 * F + 1, {7, 2}},
        {"a quiet end has no summary", 9000 + 2 * T, -1, 2 * F + 1, {7, 2}},
        {"past the budget again", 20000, F + 3, 3 * F + 1, {7, 2}},
        {"the stop tells the interval under way", 20001, -2, 3 * F + 1, {7, 2, 3}},
    };
    LogCapture log;
    qvs_log_caps caps;
    caps.interval_ms = T;
    qvs_log_capped(&caps, QVS_LOG_REG_TAKEN, 5000, "server: another kind");  // its own budget, told and closed with no summary
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.events == -1 || s.events == -2) qvs_log_caps_tick(&caps, s.at, s.events == -2);
        for (int i = 0; i < s.events; i++) qvs_log_capped(&caps, QVS_LOG_HANDSHAKE, s.at, "server: handshake %d", i);
        const std::vector<std::string> lines = lines_of(log.text());
        EXPECT_EQ(static_cast<int>(count_with(lines, "server: handshake ")), s.told_after) << log.text();
        EXPECT_EQ(summaries(lines, "failed TLS handshakes"), s.summaries_after) << log.text();
        EXPECT_EQ(count_with(lines, "INFO:"), count_with(lines, "server:")) << "a stranger's doing is told at INFO: " << log.text();
    }
    EXPECT_EQ(count_with(lines_of(log.text()), "server: another kind"), 1u);
    EXPECT_EQ(count_with(lines_of(log.text()), "registrations under taken names"), 0u);
}
