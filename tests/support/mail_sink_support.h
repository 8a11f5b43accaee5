// Mail that leaves the project's server for real: a receiver of our own on
// loopback (tests/scripts/smtp_sink.py, on Debian's aiosmtpd) and the
// sendmail-compatible command the server is given for it (Debian's msmtp,
// told that receiver's port in a configuration file of its own). What the
// tests read is the mail the receiver took, never the server's files.
#pragma once

#include "qv_test_support.h"

#include <dirent.h>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qvtest {

struct MailSink {
    TempDir dir;
    std::unique_ptr<ChildProcess> child;
    int port = 0;

    bool start() {
        const std::string out = dir.file("inbox");
        if (mkdir(out.c_str(), 0700) != 0) return false;
        port = start_listening(
            [&](int p) {
                return std::vector<std::string>{"/usr/bin/python3", std::string(source_dir()) + "/tests/scripts/smtp_sink.py",
                                                std::to_string(p), out};
            },
            dir.file("sink.log"), &child);
        if (!port) return false;
        write_file(dir.file("msmtprc"), "account default\nhost 127.0.0.1\nport " + std::to_string(port) +
                                            "\nfrom server@quorvane.test\nauth off\ntls off\n");
        return chmod(dir.file("msmtprc").c_str(), 0600) == 0;
    }
    // The server's --mail-cmd for this receiver.
    std::string command() const { return "/usr/bin/msmtp -C " + dir.file("msmtprc") + " -t -i"; }
    // Every message received so far, in the order they came.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (int i = 1;; i++) {
            const std::string p = dir.file("inbox/mail-" + std::to_string(i) + ".eml");
            struct stat st;
            if (stat(p.c_str(), &st) != 0) break;
            out.push_back(read_file(p));
        }
        return out;
    }
    // The six-digit code of the last message to TO, waited for; "" when none came.
    std::string last_code(const std::string &to, size_t after = 0) const {
        std::string code;
        wait_until(
            [&] {
                const std::vector<std::string> m = messages();
                for (size_t i = m.size(); i > after; i--) {
                    std::smatch hit;
                    if (m[i - 1].find("To: " + to + "\r\n") == std::string::npos) continue;
                    if (std::regex_search(m[i - 1], hit, std::regex("Your code: ([0-9]{6})"))) return code = hit[1], true;
                }
                return false;
            },
            kWaitMs);
        return code;
    }
};

}  // namespace qvtest
