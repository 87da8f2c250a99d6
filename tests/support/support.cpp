/*
 * Gives tests scoped resources, whole-file text helpers and a table of awkward JSON. TempDir and
 * ScopedEnv make their change in the constructor and undo it in the destructor. The JSON values
 * are generated from a depth or a count, so that each sits at, just past or far beyond a reader's
 * limit.
 */
#include "support/support.hpp"

#include "platform/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace gl::test {

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path p = fs::temp_directory_path() /
                     ("gearloft-test-" + std::to_string(platform::current_pid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // False without an error means the name was taken, so the loop tries another number. Only
        // a folder created here is kept, as the destructor deletes it with all its contents.
        if (fs::create_directory(p, ec)) {
            path = p;
            return;
        }
    }
    throw std::runtime_error("could not make a temporary folder");
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

namespace {

// Sets or unsets a variable where the system's own calls and started
// children see it (on Windows the process's UTF-16 environment, which the
// C library's narrow copy does not change).
void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    auto wide_name = platform::path_from_utf8(name);
    auto wide_value = value ? platform::path_from_utf8(*value) : std::nullopt;
    // Checked before the variable is touched, so a bad name or value leaves the environment
    // unchanged.
    if (!wide_name || (value && !wide_value)) throw std::runtime_error("not UTF-8: " + name);
    SetEnvironmentVariableW(wide_name->c_str(), value ? wide_value->c_str() : nullptr);
#else
    // An empty string sets the variable to empty; only nullopt removes it.
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
}

}  // namespace

// Members are initialized in declaration order, name before old, so env_value reads the member
// already filled from `n`. The old value is saved before set_env replaces it.
ScopedEnv::ScopedEnv(std::string n, std::optional<std::string> value)
    : name(std::move(n)), old(platform::env_value(name)) {
    set_env(name, value);
}

// Overlapping overrides of one variable must end in reverse order, or an older value comes back
// too late.
ScopedEnv::~ScopedEnv() { set_env(name, old); }

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps Windows from turning "\n" into "\r\n", so the bytes on disk match `text`.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":0}}: the innermost value is a number, so it adds no level.
std::string nested_objects(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += "{\"a\":";
    out += "0";
    out += std::string(depth, '}');
    return out;
}

std::string many_keys(int count) {
    std::string out = "{";
    for (int i = 0; i < count; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return out + "}";
}

}  // namespace

std::vector<HostileJson> hostile_json_values(int wrapper_depth) {
    // The shared reader accepts 64 levels of lists and objects in all.
    const int limit = 64 - wrapper_depth;
    // With wrapper_depth 1 the limit is 63: 63 levels plus the wrapper make 64 and pass, while 64
    // plus the wrapper make 65 and fail.
    return {
        {"lists at the nesting limit", nested_lists(limit), true, false},
        {"objects at the nesting limit", nested_objects(limit), true, false},
        {"lists one level past the limit", nested_lists(limit + 1), false, false},
        {"100000 nested lists", nested_lists(100000), false, false},
        {"100000 nested objects", nested_objects(100000), false, false},
        {"160000 keys in one object", many_keys(160000), true, false},
        {"160000 keys repeating one key", "{" + [] {
             // Builds "k":0,"k":1 and so on, with the comma left out before the first member.
             std::string s;
             for (int i = 0; i < 160000; ++i) s += (i ? ",\"k\":" : "\"k\":") + std::to_string(i);
             return s;
         }() + "}",
         true, true},
    };
}

}  // namespace gl::test
