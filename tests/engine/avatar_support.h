// Instance pictures for the tests: a PNG's signature with filler after it
// (the server looks at no more), and the digest an instance list announces
// for a picture as Python's hashlib computes it: the first 32 bytes of its
// BLAKE2b-512 digest, in hex.
#pragma once

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

inline std::vector<uint8_t> test_picture(size_t n, uint8_t fill) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> p(n, fill);
    for (size_t i = 0; i < n && i < sizeof signature; i++) p[i] = signature[i];
    return p;
}

inline std::string py_digest_of_file(const std::string &path) {
    std::string out;
    EXPECT_EQ(run_command(std::string(QV_PYTHON) +
                              " -c 'import hashlib,sys; print(hashlib.blake2b(open(sys.argv[1],\"rb\").read()).hexdigest()[:64], end=\"\")' '" +
                              path + "'",
                          &out),
              0);
    return out;
}

inline std::string py_digest_of(const std::vector<uint8_t> &img) {
    TempDir d;
    put_file(d.file("picture"), img);
    return py_digest_of_file(d.file("picture"));
}

}  // namespace qvtest
