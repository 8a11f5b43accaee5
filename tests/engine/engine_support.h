// Helpers of the engine and server tests: the real server binary started on a
// free loopback port with a scratch data directory, and a scripted TLS 1.3
// peer on loopback for what the real server must never do (a changed key,
// answers in odd record shapes, frames it never sends).
#pragma once

#include "qv_test_support.h"

#include <functional>
#include <map>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qvtest {

// A directory where a store writes its next copy of `path`: the write fails until it goes.
struct Blocker {
    std::string tmp;
    explicit Blocker(const std::string &path) : tmp(path + ".tmp") {
        EXPECT_EQ(mkdir(tmp.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((tmp + "/x").c_str(), 0700), 0);
    }
    ~Blocker() {
        rmdir((tmp + "/x").c_str());
        rmdir(tmp.c_str());
    }
};

// The server program: the test build (with knobs from `env`) or the product build.
using Knobs = std::map<std::string, std::string>;

struct ServerProc {
    TempDir dir;
    std::string port;
    std::string data;
    std::map<std::string, std::string> env;
    bool product = false;
    // New accounts one address may make a day: the tests register many from
    // loopback, so the operator's bound is raised unless a test sets it
    // (negative: the option is not given, and the server's default holds).
    int64_t registrations_per_address = 100000;
    std::vector<std::string> args;  // more of the operator's options
    std::unique_ptr<ChildProcess> proc;
    explicit ServerProc(std::map<std::string, std::string> knobs = {}, bool product_binary = false);
    ~ServerProc();
    bool start(bool same_port = false);  // waits until it accepts connections; a restart may keep the port
    // Starts on a copy of FROM, the data folder of a server that stopped
    // (people registered once and kept for many cases). WHY says what failed.
    bool start_from(const std::string &from, std::string *why);
    // What this server would start with (binary, options, knobs), as text:
    // part of the key of a directory made on such a server and shared.
    std::string options_key() const;
    int stop();       // SIGTERM; the wait status
    std::string pin_path() const { return dir.file("pin"); }
};

// Bytes the kernel holds received and not yet read on the server's side of
// the connections to loopback port PORT, from its table (a stopped server
// reads nothing, and what its clients send piles up there); -1 without it.
long received_unread(const std::string &port);

// Arms the test server's store faults (env QVS_TEST_STORE_FAULTS names the
// file): `faults` holds lines "operation passes fails". Written whole under
// another name first: the server reads it at any moment.
void arm_store_faults(ServerProc &srv, const std::string &faults);

// One accepted, TLS-established connection of the scripted peer.
struct PeerConn {
    SSL *ssl = nullptr;
    int fd = -1;
    bool read_frame(std::vector<uint8_t> *frame);     // false on close, or nothing for kWaitMs
    bool write_record(const std::vector<uint8_t> &bytes);  // one TLS record
    bool write_split(const std::vector<uint8_t> &bytes);   // one record per byte
    void reset();                                          // RST instead of a close
};

// Listens on a free loopback port with a fresh self-signed certificate, takes
// one connection, completes TLS and runs the script on it in its own thread.
// Its close waits for the client's: close the client before join().
struct TlsPeer {
    TempDir dir;
    std::string port;
    std::function<void(PeerConn &)> script;
    explicit TlsPeer(std::function<void(PeerConn &)> fn, const std::string &cert_dir = "");
    ~TlsPeer();
    void join();
  private:
    std::thread thr_;
    void *listener_ = nullptr;
    SSL_CTX *ctx_ = nullptr;
};

std::vector<uint8_t> frame_of(uint8_t type, const std::vector<uint8_t> &payload);
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t> &value);
std::vector<uint8_t> tlv_text(uint8_t tag, const std::string &value);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);

}  // namespace qvtest
