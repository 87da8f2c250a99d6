#pragma once
// Every call into the operating system that the launcher's modules need, as
// free functions. linux/ holds the implementation built here; a windows/
// folder provides the same functions on that system.
#include <filesystem>
#include <optional>
#include <string>

namespace gl::platform {

// Name of the running system as it appears in messages ("Linux").
const char* system_name();

// Full path of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_path();

// The user's home folder ($HOME, else the password database).
std::optional<std::filesystem::path> home_dir();

// Suffix of executable files on this system ("" here, ".exe" on Windows).
const char* exe_suffix();

}  // namespace gl::platform
