// Texts built to attack a parser or a view, shared by the hostile suites.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace hostile {

// S, N times over.
inline std::string repeat(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}
// The pieces one after another (g++ 12 warns wrongly on chains of string +).
inline std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto &p : parts) out.append(p);
    return out;
}

}  // namespace hostile
