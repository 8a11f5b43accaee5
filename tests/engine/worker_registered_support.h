// People registered once per test stage through real workers, for cases
// that need them signed in and not the registering itself. Registering
// seals a key store and an escrow over fresh salts (scrypt, a tenth of a
// CPU second each, more under the sanitizers), which no memo can spare; a
// case instead copies the server's data into a server of its own before it
// starts, and each person's files to where the person's worker keeps them,
// and the workers only sign in (whose derivations the memo has).
#pragma once

#include "engine_support.h"
#include "worker_account.h"
#include "worker_support.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qvtest {

// The stage's directory holds "srv" (the server's data as its stop left it),
// "people/NAME" (what each person's worker left, named as a Cfg without a
// tag names it).
class Registered {
  public:
    // NAMES register in this order (the server's first account owns it) on
    // a test server with KNOBS.
    explicit Registered(std::vector<std::string> names, Knobs knobs = {}) : names_(std::move(names)), knobs_(std::move(knobs)) {}

    // Copies the server's data into SRV (not yet started) and starts it.
    // The people are registered first, once a stage.
    [[nodiscard]] bool start(ServerProc &srv) {
        if (!made()) return false;
        std::string why;
        return srv.start_from(dir_ + "/srv", &why) || fail(why);
    }

    // Copies the files CFG's person left when registered to where CFG keeps
    // its own (the key store and what sits beside it, the pin, the message
    // store), byte for byte; CFG then signs in. Nothing there names the
    // server's port (the configuration does), so nothing moves with it.
    [[nodiscard]] bool copy_to(Cfg &cfg) {
        if (!made()) return false;
        const std::filesystem::path from = dir_ + "/people/" + cfg.user;
        std::error_code ec;
        if (!std::filesystem::is_directory(from, ec)) return fail(cfg.user + " was not registered");
        for (const auto &e : std::filesystem::directory_iterator(from, ec)) {
            const std::string name = e.path().filename().string();
            if (name == "store.lock") continue;  // the registering run's hold on the account, not its state
            std::string to;
            // "keys", "keys.bk", "keys.pub", "pin", "pin.tls", "store", and "instavatars" beside the store
            if (name.rfind("keys", 0) == 0) to = cfg.keystore + name.substr(4);
            else if (name.rfind("pin", 0) == 0) to = cfg.pin + name.substr(3);
            else if (name == "store" && !cfg.msgstore.empty()) to = cfg.msgstore;
            else if (name == "instavatars" && cfg.msgstore.find('/') != std::string::npos)
                to = cfg.msgstore.substr(0, cfg.msgstore.rfind('/')) + "/instavatars";
            else return fail("no place in the configuration for " + name);
            if (!put(e.path(), to)) return fail("copy of " + name + " to " + to);
        }
        if (ec) return fail("listing " + from.string() + ": " + ec.message());
        cfg.c.register_ = 0;
        return true;
    }

  private:
    std::vector<std::string> names_;
    Knobs knobs_;
    std::string dir_;

    bool fail(const std::string &why) {
        ADD_FAILURE() << "registered people: " << why;
        return false;
    }

    // A file goes in under another name and is renamed over the target: a
    // pin several workers share is never seen half written.
    static bool put(const std::filesystem::path &from, const std::string &to) {
        std::error_code ec;
        if (std::filesystem::is_directory(from, ec))
            return std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, ec), !ec;
        const std::string tmp = to + ".copying";
        std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
        return !ec && std::rename(tmp.c_str(), to.c_str()) == 0;
    }

    bool made() {
        if (!dir_.empty()) return true;
        std::string key = "worker-registered\n" + ServerProc(knobs_).options_key();
        for (const std::string &n : names_) key += "name " + std::to_string(n.size()) + ":" + n + "\n";
        dir_ = run_shared_dir(key, [&](const std::string &out) { return register_all(out); });
        return !dir_.empty() || fail("registering " + key + " failed");
    }

    // Whether NAME's backup machine has settled: its recovery key opens the
    // escrow on the server and no key waits to be adopted (a copy taken
    // before would adopt that key anew at its next start, as a fresh one).
    static bool settled(quorvane_worker *w, const Cfg &c) {
        quorvane_worker_backup b{};
        std::error_code ec;
        return quorvane_worker_backup_get(w, &b) == 0 && b.key_opens_escrow && b.escrow_present && !b.busy &&
               !std::filesystem::exists(c.keystore + ".rkp", ec);
    }

    bool register_all(const std::string &out) {
        ServerProc server(knobs_);
        if (!server.start()) return fail("no server");
        std::error_code ec;
        std::filesystem::create_directory(out + "/people", ec);
        for (const std::string &name : names_) {
            TempDir d;
            Cfg c(d, server.port, name, d.file("pin"));
            c.c.register_ = 1;
            WorkerPtr w = c.start();
            if (!w || !wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) return fail(name + " did not register");
            if (!wait_until([&] { return settled(w.get(), c); }, 2 * kWaitMs)) return fail(name + ": the escrow never settled");
            w.reset();  // its files as a stop leaves them
            std::filesystem::copy(d.path, out + "/people/" + name, std::filesystem::copy_options::recursive, ec);
            if (ec) return fail("copy of " + name + ": " + ec.message());
        }
        // the server's files as a stop leaves them, copied while nothing writes them
        if (server.stop() != 0) return fail("server stop");
        std::filesystem::copy(server.data, out + "/srv", std::filesystem::copy_options::recursive, ec);
        if (ec) return fail("copy of the server's data: " + ec.message());
        return true;
    }
};

// The process's one Registered for NAMES and KNOBS: cases (and suites of
// the stage) that ask for the same people share their registering.
inline Registered &registered(const std::vector<std::string> &names, const Knobs &knobs = {}) {
    static std::mutex &lock = *new std::mutex;
    static auto &known = *new std::map<std::pair<std::vector<std::string>, Knobs>, std::unique_ptr<Registered>>;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<Registered> &r = known[{names, knobs}];
    if (!r) r = std::make_unique<Registered>(names, knobs);
    return *r;
}

}  // namespace qvtest
