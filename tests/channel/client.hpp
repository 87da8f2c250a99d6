#pragma once
// How gearloft-channel's tests talk to it: raw requests to a running server,
// and runs of the program to its end.
#include "support/channel.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace gl::test::channel_client {

namespace fs = std::filesystem;

struct Answer {
    long status = 0;
    std::string body;
    std::string headers;
    bool has_header(const std::string& name) const {
        std::string lower;
        for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("\n" + name + ":") != std::string::npos;
    }
};

// One raw request; `key` null sends no key header. The path goes out as
// written. A broken answer (a body cut short) has status 0 and the body
// received up to the break.
Answer request(const ChannelServer& server, const std::string& path, const char* key, const char* method = "GET",
               const std::vector<std::string>& extra = {});

// The value of header `name` (lower case) in a raw head, "" when absent.
std::string header_value(const Answer& a, const std::string& name);

// Runs a program (looked up on PATH) to its end; answers its exit code (-1
// when it could not start). `out` receives its standard error, then its
// standard output, with lines ending in a line feed on every system.
int run(const std::vector<std::string>& argv, const fs::path& out);

}  // namespace gl::test::channel_client
