// People registered once per test stage, for cases that need them signed
// in and not the registering itself. Registering seals a key store and an
// escrow with fresh salts (scrypt, a tenth of a CPU second each, more under
// the sanitizers) and makes keys; the first process of the stage to ask
// registers them into a directory shared by the stage (qvtest::
// run_shared_dir), and each case starts from copies of the server's data
// and each person's, on a server of its own, where the people only sign in
// (which derives nothing the run's scrypt memo does not hold).
#pragma once

#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"

#include "client_datadir.h"
#include "client_loginprefs.h"
#include "quorvane_crypto.h"
#include "screen_rkshow.h"
#include "worker_account.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvapp {

class RegisteredOnce {
  public:
    // NAMES register in this order (the server's first account owns it).
    explicit RegisteredOnce(std::vector<std::string> names) : names_(std::move(names)) {}

    // Copies the server's data into SRV (not yet started) and each
    // person's into DATA (one data directory a name, in order), starts SRV,
    // and moves each person's key store, pin and remembered server to its
    // port. Registers the people first, once a stage. WHY says what failed.
    bool start_copies(qvtest::ServerProc &srv, const std::vector<std::string> &data, std::string *why) {
        if (!asked_) {
            asked_ = true;
            dir_ = qvtest::run_shared_dir(key(), [&](const std::string &d) { return register_all(d); });
            if (!dir_.empty()) port_ = qvtest::read_file(dir_ + "/port");
        }
        if (port_.empty()) return *why = "registering failed: " + status_, false;
        std::error_code ec;
        for (size_t i = 0; i < names_.size() && !ec; i++)
            std::filesystem::copy(person(dir_, i), data.at(i), std::filesystem::copy_options::recursive, ec);
        if (ec) return *why = "copy: " + ec.message(), false;
        if (!srv.start_from(dir_ + "/srv", why)) return false;
        // a person's key store and pin sit under the server's host and port
        for (const std::string &d : data) {
            char was[512], now[512];
            if (quorvane_datadir_server_dir(d.c_str(), "127.0.0.1", port_.c_str(), was, sizeof was) != 0 ||
                quorvane_datadir_server_dir(d.c_str(), "127.0.0.1", srv.port.c_str(), now, sizeof now) != 0 ||
                std::rename(was, now) != 0)
                return *why = "no folder for " + d, false;
            if (!move_prefs(d, port_, srv.port)) return *why = "login preferences of " + d, false;
        }
        return true;
    }

  private:
    std::vector<std::string> names_;
    // The stage's directory: "srv", "port" (where the people registered),
    // and one data directory a person, "person0" ...; "" until made.
    std::string dir_, port_, status_;
    bool asked_ = false;  // a failure is not tried again by the process's later cases

    static std::string person(const std::string &dir, size_t i) { return dir + "/person" + std::to_string(i); }

    // The login preferences of the data directory DATA name the server last
    // used, first among the recent ones: the new server at port NOW, as
    // registering there would have left them, not the one at WAS, which
    // another process's case may be running by now.
    static bool move_prefs(const std::string &data, const std::string &was, const std::string &now) {
        char path[512];
        if (quorvane_datadir_loginprefs_path(data.c_str(), path, sizeof path) != 0) return false;
        if (!std::filesystem::exists(path)) return true;
        const std::string from = "127.0.0.1:" + was, to = "127.0.0.1:" + now;
        quorvane_loginprefs p;
        if (quorvane_loginprefs_load(path, &p) != 0) return false;
        auto move = [&](char *server, size_t cap) {
            if (from == server) std::snprintf(server, cap, "%s", to.c_str());
        };
        move(p.server, sizeof p.server);
        for (int i = 0; i < p.recent_count; i++) move(p.recent[i], sizeof p.recent[i]);
        const bool ok = quorvane_loginprefs_save(path, &p) == 0;
        quorvane_cleanse(&p, sizeof p);
        return ok;
    }

    // The server the people register on; its options are part of the key.
    static std::unique_ptr<qvtest::ServerProc> registration_server() { return std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true); }

    // Everything the registered state depends on beside the build (the
    // stage's own): the names in order, the password they register with, and
    // the server register_all starts, with its options at registration.
    std::string key() const {
        std::string k = "qvapp::RegisteredOnce 2\npassword " + std::string(kPassword) + "\nserver " + registration_server()->options_key();
        // each name with its length: no two lists give the same text
        for (const std::string &n : names_) k += "name " + std::to_string(n.size()) + ":" + n + "\n";
        return k;
    }

    // Whether a recovery key sent to the server but not yet adopted waits
    // on disk in the data directory DIR (the key store's ".rkp").
    static bool pending_key_in(const std::string &dir) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".rkp") return true;
        return false;
    }

    // Registers the people on a server of its own and leaves its data,
    // theirs and its port in DIR.
    bool register_all(const std::string &dir) {
        // Signing up seeds the emoji packs installed under "DATA/" of the
        // working directory into the account: registered from a case that
        // installs them there, every copy the stage's other cases take would
        // carry them, and draw pictures where their screens show codes.
        const qvtest::InDir in_scratch(dir);
        const std::unique_ptr<qvtest::ServerProc> made = registration_server();
        qvtest::ServerProc &server = *made;
        if (!server.start()) return status_ = "no server", false;
        // a suite whose program brings Allegro up itself has it down until then
        std::optional<qvgui::AllegroScope> al;
        if (!al_is_system_installed()) al.emplace();
        for (size_t i = 0; i < names_.size(); i++) {
            const std::string data = person(dir, i);
            auto r = std::make_unique<quorvane_app>();
            make_headless(r.get(), data);
            create_account(r.get(), server.port, names_[i]);
            // signed in (registering offers the new recovery key over the list)
            bool in = tick_all_until({r.get()}, [&] { return r->signed_in && (r->screen == QV_SCR_ROSTER || r->screen == QV_SCR_RKSHOW); });
            // The recovery key's escrow answered and its pending copy gone: a
            // copy taken between the two would adopt that key anew at its
            // next start, as a fresh one, and back up at once.
            in = in && tick_all_until({r.get()}, [&] {
                     quorvane_worker_backup b{};
                     return quorvane_worker_backup_get(r->worker, &b) == 0 && b.key_opens_escrow && b.escrow_present && !b.busy &&
                            !pending_key_in(data);
                 });
            // and saved by these people then (not before the escrow answered,
            // which marks a key of its own making unsaved), so that no
            // sign-in of a case offers it again
            in = in && quorvane_worker_recovery_key_saved(r->worker) == 0;
            if (in && r->screen == QV_SCR_RKSHOW) ui_rkshow_close(r.get());
            status_ = r->status;
            app_shutdown(r.get());  // its worker stops
            if (!in) return false;
        }
        // the server's files as a stop leaves them, copied while nothing writes them
        std::error_code ec;
        if (server.stop() != 0) return status_ = "server stop", false;
        std::filesystem::copy(server.data, dir + "/srv", std::filesystem::copy_options::recursive, ec);
        if (ec) return status_ = "copy: " + ec.message(), false;
        qvtest::write_file(dir + "/port", server.port);
        return qvtest::read_file(dir + "/port") == server.port || (status_ = "port file", false);
    }
};

}  // namespace qvapp
