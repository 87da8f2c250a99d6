#pragma once
// The data directory: where it is, the settings file and the registry of
// installed tools.
#include "core/json.hpp"
#include "core/util.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gl::core {



struct DataPaths {
    fs::path data;
    fs::path tools;
    fs::path cache;
    fs::path downloads;
};

// GEARLOFT_DATA_DIR when set and not empty; else <base>/Gearloft where base is
// LOCALAPPDATA when set, else the XDG data home, else the executable's folder,
// else ".". Creates the tools and downloads folders (errors ignored).
DataPaths resolve_data_paths();
// The paths of the data folder `data`, laid out as resolve_data_paths lays
// them out; creates nothing.
DataPaths data_paths_in(const fs::path& data);

struct Settings {
    bool updateLauncherOnStart = true;
    bool updateToolsOnStart = true;
    bool closeOnLaunch = false;
    bool agentServer = false;
    bool operator==(const Settings&) const = default;
};
// One row per setting, in the order settings.json holds them: its key, its
// member, and whether a settings file must have it (agentServer came later,
// so files from before it still load). The writer and the reader both walk
// these rows.
struct SettingField {
    const char* key;
    bool Settings::*member;
    bool required;
};
inline constexpr SettingField kSettingFields[] = {
    {.key = "updateLauncherOnStart", .member = &Settings::updateLauncherOnStart, .required = true},
    {.key = "updateToolsOnStart", .member = &Settings::updateToolsOnStart, .required = true},
    {.key = "closeOnLaunch", .member = &Settings::closeOnLaunch, .required = true},
    {.key = "agentServer", .member = &Settings::agentServer, .required = false},
};
// Written as one member per row of kSettingFields, in their order; read only
// through settings_from_json.
void to_json(Json& out, const Settings& s);

Json settings_to_json(const Settings& s);
// Strict reading by the rows of kSettingFields: each key must be a boolean
// and occur once, a required one must be there; other keys are skipped.
std::expected<Settings, std::string> settings_from_json(const Json& value,
                                                        const std::vector<DuplicateKey>& dups = {});

Settings load_settings(const fs::path& data_dir);
std::expected<void, std::string> write_settings(const fs::path& data_dir, const Settings& s);

struct InstalledTool {
    std::string id;
    std::string version;
    std::string path;
    std::string exe;
    std::uint64_t installedAt = 0;
    std::uint64_t sizeOnDisk = 0;
    std::vector<std::string> args;
    bool external = false;
    bool operator==(const InstalledTool&) const = default;
};
// Written with the members in this order; read only through installed_from_json.
GL_JSON_WRITER(InstalledTool, id, version, path, exe, installedAt, sizeOnDisk, args, external)

Json installed_to_json(const InstalledTool& t);
std::expected<InstalledTool, std::string> installed_from_json(const Json& value);

struct Registry {
    std::map<std::string, InstalledTool> tools;  // ordered by id, byte-wise
};

// What the library and the agents see: empty on any problem, and records
// whose executable cannot be found are left out. Leaving a record out is for
// showing only; the file keeps it (its folder may be aside for a moment while
// an install swaps it, or on a drive that is not plugged in).
Registry load_registry(const fs::path& data_dir);
// The registry as written in installed.json, records whose executable is gone
// included; empty on any problem.
Registry load_registry_as_written(const fs::path& data_dir);
// Refuses (with the system's reason) to replace an installed.json that exists
// but cannot be read: it may hold records this process never saw.
std::expected<void, std::string> write_registry(const fs::path& data_dir, const Registry& reg);
// The refusal write_registry would give now, if any; lets a caller fail
// before it changes anything else.
std::optional<std::string> registry_write_problem(const fs::path& data_dir);
// Read-modify-write of the registry as written: every record read is written
// back but the one changed, whether its executable is there or not. Each
// cycle holds the registry's turn, within the process and across the
// processes that share the data folder (installed.json.lock beside the
// file), so that no cycle writes over another's change.
std::expected<void, std::string> put_installed(const fs::path& data_dir, const InstalledTool& tool);
std::expected<void, std::string> remove_installed(const fs::path& data_dir, const std::string& id);

}  // namespace gl::core
