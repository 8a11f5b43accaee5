// People registered once per process, for cases that need them signed in
// and not the registering itself. Registering seals a key store and an
// escrow with fresh salts (scrypt, a tenth of a CPU second each, more under
// the sanitizers) and makes keys; a case starts from copies of the
// server's data and each person's, on a server of its own, and the people
// only sign in (which derives nothing this process has not derived).
#pragma once

#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"

#include "client_datadir.h"
#include "worker_account.h"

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
    // and moves each person's key store and pin to its port. Registers the
    // people first, once a process. WHY says what failed.
    bool start_copies(qvtest::ServerProc &srv, const std::vector<std::string> &data, std::string *why) {
        if (!made_) {
            made_ = true;
            ok_ = register_all();
        }
        if (!ok_) return *why = "registering failed: " + status_, false;
        std::error_code ec;
        std::filesystem::copy(dir_.file("srv"), srv.data, std::filesystem::copy_options::recursive, ec);
        for (size_t i = 0; i < names_.size() && !ec; i++)
            std::filesystem::copy(dir_.file(names_[i]), data.at(i), std::filesystem::copy_options::recursive, ec);
        if (ec) return *why = "copy: " + ec.message(), false;
        if (!srv.start()) return *why = "no server", false;
        // a person's key store and pin sit under the server's host and port
        for (const std::string &d : data) {
            char was[512], now[512];
            if (quorvane_datadir_server_dir(d.c_str(), "127.0.0.1", port_.c_str(), was, sizeof was) != 0 ||
                quorvane_datadir_server_dir(d.c_str(), "127.0.0.1", srv.port.c_str(), now, sizeof now) != 0 ||
                std::rename(was, now) != 0)
                return *why = "no folder for " + d, false;
        }
        return true;
    }

  private:
    std::vector<std::string> names_;
    qvtest::TempDir dir_;  // "srv" and one data directory a name
    std::string port_, status_;
    bool made_ = false, ok_ = false;

    // Whether a recovery key sent to the server but not yet adopted waits
    // on disk in the data directory DIR (the key store's ".rkp").
    static bool pending_key_in(const std::string &dir) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".rkp") return true;
        return false;
    }

    bool register_all() {
        qvtest::ServerProc server({}, true);
        if (!server.start()) return status_ = "no server", false;
        port_ = server.port;
        // a suite whose program brings Allegro up itself has it down until then
        std::optional<qvgui::AllegroScope> al;
        if (!al_is_system_installed()) al.emplace();
        for (const std::string &name : names_) {
            auto r = std::make_unique<quorvane_app>();
            make_headless(r.get(), dir_.file(name));
            create_account(r.get(), port_, name);
            bool in = tick_all_until({r.get()}, [&] { return r->screen == QV_SCR_ROSTER; });
            // The recovery key's escrow answered and its pending copy gone: a
            // copy taken between the two would adopt that key anew at its
            // next start, as a fresh one, and back up at once.
            in = in && tick_all_until({r.get()}, [&] {
                     quorvane_worker_backup b{};
                     return quorvane_worker_backup_get(r->worker, &b) == 0 && b.key_opens_escrow && b.escrow_present && !b.busy &&
                            !pending_key_in(dir_.file(name));
                 });
            status_ = r->status;
            app_shutdown(r.get());  // its worker stops
            if (!in) return false;
        }
        // the server's files as a stop leaves them, copied while nothing writes them
        std::error_code ec;
        if (server.stop() != 0) return status_ = "server stop", false;
        std::filesystem::copy(server.data, dir_.file("srv"), std::filesystem::copy_options::recursive, ec);
        return !ec;
    }
};

}  // namespace qvapp
