// The environment as the C library holds it.
#include "platform/platform.hpp"

#include <cstdlib>
#include <unistd.h>

namespace gl::platform {

std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied, since a later setenv may change the storage; a variable set to nothing gives an
    // empty string, not nullopt.
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Only the first '=' splits, so "A=b=c" gives "A" and "b=c"; an entry without one is
        // skipped.
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

}  // namespace gl::platform
