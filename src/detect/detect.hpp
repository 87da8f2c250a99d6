#pragma once
// Finding copies of a tool installed by other means (desktop entries of
// installed programs, candidate paths, data folders) and adopting one as an
// external installed tool.
#include "catalog/catalog.hpp"
#include "core/command.hpp"
#include "core/data.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gl::detect {

struct Detection {
    std::optional<std::string> exe;
    std::optional<std::string> version;
    std::optional<std::string> dataDir;
    std::string source;  // "registry", "path" or "data"
    bool operator==(const Detection&) const = default;
};

// {"exe", "version", "dataDir", "source"} in that order, or null.
Json detection_to_json(const std::optional<Detection>& d);

// The last component of an `exe` text, or the whole text when it has none.
std::string exe_file_name(std::string_view exe);

// Replaces every %NAME% with the variable's value; nothing when a "%" is not
// closed or a variable is unset or not valid UTF-8.
std::optional<std::string> expand_env_refs(std::string_view text);

// Whether the lower-cased display name contains one of the lower-cased names.
bool display_name_matches(std::string_view display_name, const std::vector<std::string>& names);

// The executable a matching record points at: InstallLocation joined with the
// executable name when that exists, else DisplayIcon up to its first comma
// when it exists and ends in ".exe".
std::optional<fs::path> record_executable(const platform::UninstallRecord& record, const std::string& exe_name);

// Looks for an existing copy of the tool; nothing when none is found.
std::optional<Detection> detect_tool(const catalog::CatalogTool& tool);

// Records the file at `path` as an external installed copy of the tool, with
// `version`, else the file's own version, else an empty (unknown) version.
// Runs in the tool's turn (install::take_tool_turn, an adoption), after an
// install of the same tool that runs.
std::expected<core::InstalledTool, std::string> adopt_tool(const fs::path& data_dir, const catalog::CatalogTool& tool,
                                                     const std::string& path,
                                                     const std::optional<std::string>& version);

}  // namespace gl::detect
