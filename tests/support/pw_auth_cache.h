// The auth value of a password and user name, derived once per process.
// Each derivation is a scrypt (the costliest step of setting up an account
// under the sanitizers), and a test binary signs up the same few names with
// the same few passwords again and again; the value depends on nothing else.
// Safe from any thread; the returned bytes (32) stay in place until exit.
// Only for binaries that link the protocol library.
#pragma once

#include "quorvane_keyfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

inline const std::vector<uint8_t> &pw_auth_cached(const std::string &password, const std::string &user) {
    static std::mutex lock;
    static std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> made;
    std::lock_guard<std::mutex> hold(lock);
    auto [it, fresh] = made.try_emplace({password, user});
    if (fresh) {
        it->second.resize(32);
        EXPECT_EQ(quorvane_pw_auth(password.c_str(), user.c_str(), it->second.data()), 0) << user;
    }
    return it->second;
}

}  // namespace qvtest
