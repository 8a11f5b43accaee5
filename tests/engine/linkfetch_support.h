// A private web for the link fetcher's tests and benchmark: this process (a
// forked child in the tests) gets network and mount namespaces of its own,
// addresses that look public and one that is private on its loopback device,
// an /etc/hosts of its own naming them, a test CA trusted through
// SSL_CERT_FILE, and nginx serving pages, redirects and TLS there.
#pragma once

#include "qv_test_support.h"
#include "test_ca.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace qvtest {

constexpr const char *kLfPub = "203.0.114.10";      // pub.test: pages, redirects, TLS
constexpr const char *kLfWrong = "203.0.114.11";    // wrong.test: a certificate for another name
constexpr const char *kLfPub6 = "2a01:4f8::10";     // an IPv6 address that looks public
constexpr const char *kLfPriv = "10.20.30.40";      // priv.test: must never be asked anything
constexpr const char *kLfRaw = "203.0.114.12";      // raw.test: the tests' own scripted peers

// Files for nginx in dir: the www tree (a page of `page_bytes` bytes as
// /big.html), certificates, and the configuration. "" or why not.
inline std::string linkfetch_prepare(const TempDir &dir, size_t page_bytes) {
    mkdir(dir.file("www").c_str(), 0755);
    mkdir(dir.file("tmp").c_str(), 0755);
    write_file(dir.file("www/page.html"), "<title>public page</title>");
    write_file(dir.file("www/secret.html"), "<title>private page</title>");
    write_file(dir.file("www/plain.html"), "0123456789" + std::string(990, 'p'));  // exactly 1000 bytes
    write_file(dir.file("www/big.html"), std::string(page_bytes, 'b'));
    write_file(dir.file("hosts"), std::string("127.0.0.1 localhost\n") + kLfPub + " pub.test\n" + kLfWrong + " wrong.test\n" + kLfPriv +
                                      " priv.test\n" + kLfRaw + " raw.test\n");
    if (!make_test_ca("Link Test CA", dir.file("ca.pem"), dir.file("ca.key")) ||
        !issue_test_cert("pub.test", std::string("DNS:pub.test,IP:") + kLfPub, dir.file("ca.pem"), dir.file("ca.key"), 2,
                         dir.file("pub.pem"), dir.file("pub.key")) ||
        !issue_test_cert("other.test", "DNS:other.test", dir.file("ca.pem"), dir.file("ca.key"), 2, dir.file("other.pem"),
                         dir.file("other.key")))
        return "could not make the test certificates";
    const std::string tmp = dir.file("tmp"), pub = kLfPub, priv = kLfPriv;
    const std::string common = "    root " + dir.file("www") + ";\n";
    // The chunked page: a substitution makes the length unknown in advance.
    const std::string locations =
        "    location = /chunked.html { alias " + dir.file("www/plain.html") + "; sub_filter 'p' 'q'; sub_filter_once off; "
        "sub_filter_types text/html; }\n"
        "    location = /to-private { return 302 http://" + priv + "/secret.html; }\n"
        "    location = /to-name-private { return 302 http://priv.test/secret.html; }\n"
        "    location = /to-mapped { return 302 http://[::ffff:" + priv + "]/secret.html; }\n"
        "    location = /to-6to4 { return 302 http://[2002:a14:1e28::1]/secret.html; }\n"
        "    location = /to-loopback { return 302 http://127.0.0.1/secret.html; }\n"
        "    location = /to-clear { return 302 http://pub.test/after-tls.html; }\n"
        "    location = /hop0 { return 302 /hop1; }\n    location = /hop1 { return 302 /hop2; }\n"
        "    location = /hop2 { return 302 /hop3; }\n    location = /hop3 { return 302 /page.html; }\n";
    write_file(dir.file("nginx.conf"),
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir.file("nginx.pid") + ";\nerror_log " +
                   dir.file("error.log") + ";\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format q '$server_addr $server_port $http_host $request_uri';\n  access_log " + dir.file("access.log") +
                   " q;\n  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp + "/proxy;\n  fastcgi_temp_path " +
                   tmp + "/fcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n  scgi_temp_path " + tmp + "/scgi;\n"
                   "  types { text/html html; }\n"
                   "  server {\n    listen " + pub + ":80;\n    listen " + pub + ":8080;\n    listen [" + kLfPub6 + "]:8080;\n"
                   "    listen " + priv + ":80;\n    listen " + pub + ":443 ssl;\n    ssl_certificate " + dir.file("pub.pem") +
                   ";\n    ssl_certificate_key " + dir.file("pub.key") + ";\n" + common + locations + "  }\n"
                   "  server {\n    listen " + std::string(kLfWrong) + ":443 ssl;\n    ssl_certificate " + dir.file("other.pem") +
                   ";\n    ssl_certificate_key " + dir.file("other.key") + ";\n" + common + "  }\n}\n");
    return "";
}

// Moves this process into namespaces of its own with the addresses above
// and dir/hosts as /etc/hosts, and trusts the test CA. "" or "SKIP why".
inline std::string linkfetch_enter(const TempDir &dir) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("SKIP unshare: ") + strerror(errno);
    if (std::string why = make_mounts_private(); !why.empty()) return "SKIP " + why;
    if (mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("SKIP binding /etc/hosts: ") + strerror(errno);
    std::string out;
    const std::string cmd = std::string("ip link set lo up && ip addr add ") + kLfPub + "/32 dev lo && ip addr add " + kLfWrong +
                            "/32 dev lo && ip addr add " + kLfPriv + "/32 dev lo && ip addr add " + kLfRaw +
                            "/32 dev lo && ip -6 addr add " + kLfPub6 + "/128 dev lo nodad 2>&1";
    if (run_command(cmd, &out) != 0) return "SKIP ip: " + out;
    setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.file("tmp").c_str(), 1);  // nothing there: only the test CA is trusted
    return "";
}

// nginx serving the pages above, handed over once it is seen listening on
// each of its ports (or has ended, or kWaitMs passed: dir/error.log says
// why), however long a loaded machine takes to start it.
inline std::unique_ptr<ChildProcess> linkfetch_nginx(const TempDir &dir) {
    auto nginx = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path, "-c", dir.file("nginx.conf"), "-e", dir.file("error.log")},
        dir.file("out.log"));
    const pid_t pid = nginx->pid;
    (void)wait_until([&] {
        return (child_listens(pid, 80) && child_listens(pid, 8080) && child_listens(pid, 443)) || !nginx->running();
    }, kWaitMs);
    return nginx;
}

}  // namespace qvtest
