#include "core/data.hpp"

#include "platform/platform.hpp"

#include <mutex>

namespace gl::core {

namespace {

// How long a registry write waits for another process's: a cycle takes
// milliseconds, so a holder that keeps it this long is stuck.
constexpr int kRegistryLockWaitMs = 10000;

// Serialises read-modify-write cycles of installed.json within the process.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// The registry's turn: the mutex among this process's threads, then the lock
// file among processes.
struct RegistryTurn {
    std::unique_lock<std::mutex> within;
    platform::FileLock across;
};

std::expected<RegistryTurn, std::string> take_registry_turn(const fs::path& data_dir) {
    RegistryTurn turn{std::unique_lock(registry_mutex()), {}};
    auto held = platform::lock_file(data_dir / "installed.json.lock", kRegistryLockWaitMs);
    if (!held) {
        if (held.error().kind == platform::LockError::Kind::timed_out)
            return std::unexpected("The registry of installed tools is held by another process, so it was not changed (" +
                                   held.error().message + ")");
        return std::unexpected(held.error().message);  // the system's text, as a failed write gives it
    }
    turn.across = std::move(*held);
    return turn;
}

}  // namespace

DataPaths data_paths_in(const fs::path& data) {
    return DataPaths{data, data / "tools", data / "cache", data / "cache" / "downloads"};
}

DataPaths resolve_data_paths() {
    fs::path data;
    auto override_dir = env_var("GEARLOFT_DATA_DIR");
    if (override_dir && !override_dir->empty()) {
        data = path_from_text(*override_dir);
    } else {
        data = platform::data_base_dir() / "Gearloft";
    }
    DataPaths p = data_paths_in(data);
    (void)platform::create_dirs_with_mode(p.tools, 0755);
    (void)platform::create_dirs_with_mode(p.downloads, 0755);
    return p;
}

void to_json(Json& out, const Settings& s) {
    out = Json::object();
    for (const auto& field : kSettingFields) out[field.key] = s.*field.member;
}

Json settings_to_json(const Settings& s) { return s; }

std::expected<Settings, std::string> settings_from_json(const Json& v, const std::vector<DuplicateKey>& dups) {
    JsonReader r(v, {.duplicates = &dups});
    Settings s;
    for (const auto& field : kSettingFields) {
        if (field.required)
            s.*field.member = r.required<bool>(field.key);
        else
            r.optional(field.key, s.*field.member);
    }
    return r.result(s);
}

// A missing file, bad JSON and a single wrong field all end in the full defaults; valid fields are
// not picked out of a bad file.
Settings load_settings(const fs::path& data_dir) {
    auto text = platform::read_file(data_dir / "settings.json");
    if (!text) return {};
    std::vector<DuplicateKey> dups;
    auto parsed = parse_json(*text, &dups);
    if (!parsed) return {};
    auto s = settings_from_json(*parsed, dups);
    return s ? *s : Settings{};
}

std::expected<void, std::string> write_settings(const fs::path& data_dir, const Settings& s) {
    return platform::replace_file(data_dir / "settings.json", dump_indented(settings_to_json(s)));
}

Json installed_to_json(const InstalledTool& t) { return t; }

namespace {

// One record of installed.json; its optional members keep their defaults.
InstalledTool read_installed(JsonReader& r) {
    InstalledTool t;
    t.id = r.required<std::string>("id");
    t.version = r.required<std::string>("version");
    t.path = r.required<std::string>("path");
    t.exe = r.required<std::string>("exe");
    t.installedAt = r.required<std::uint64_t>("installedAt");
    r.optional("sizeOnDisk", t.sizeOnDisk);
    r.optional("args", t.args);
    r.optional("external", t.external);
    return t;
}

}  // namespace

std::expected<InstalledTool, std::string> installed_from_json(const Json& v) {
    JsonReader r(v);
    InstalledTool t = read_installed(r);
    return r.result(std::move(t));
}

namespace {

// Unreadable and Malformed are kept apart because write_registry_locked refuses to replace the
// first but goes ahead with the second.
enum class RegistryFile { Missing, Unreadable, Malformed, Good };

struct RegistryRead {
    RegistryFile state = RegistryFile::Missing;
    Registry registry;
    std::string error;  // why an existing file could not be read
};

RegistryRead read_registry_file(const fs::path& data_dir) {
    RegistryRead out;
    std::error_code ec;
    fs::path file = data_dir / "installed.json";
    auto st = fs::symlink_status(file, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && st.type() == fs::file_type::not_found)) return out;
    auto text = platform::read_file(file);
    if (!text) {
        out.state = RegistryFile::Unreadable;
        out.error = text.error();
        return out;
    }
    out.state = RegistryFile::Malformed;
    std::vector<DuplicateKey> dups;
    auto parsed = parse_json(*text, &dups);
    if (!parsed) return out;
    // Any problem, a repeated `tools` or a field repeated inside a record
    // among them, makes the whole file malformed.
    JsonReader root(*parsed, {.duplicates = &dups});
    Registry reg;
    if (auto tools = root.optional<JsonReader>("tools"))
        for (auto& [key, record] : tools->members()) reg.tools[key] = read_installed(record);
    if (!root.ok()) return out;
    out.state = RegistryFile::Good;
    out.registry = std::move(reg);
    return out;
}

Registry prune_missing(Registry reg) {
    for (auto it = reg.tools.begin(); it != reg.tools.end();) {
        std::error_code ec;
        fs::path exe = fs::path(it->second.path) / it->second.exe;
        (void)fs::status(exe, ec);
        // erase returns the next position, so the iterator advances by itself only when a record
        // stays.
        if (ec) it = reg.tools.erase(it);
        else ++it;
    }
    return reg;
}

// The caller must hold registry_mutex, so that the check of the current file and its replacement
// are not mixed with another writer's in this process.
std::expected<void, std::string> write_registry_locked(const fs::path& data_dir, const Registry& reg) {
    fs::path file = data_dir / "installed.json";
    // A file that exists but cannot be read may hold every record: it is never
    // written over. One that cannot be parsed is kept under a dated name so its
    // records can be recovered by hand before the new content replaces it.
    RegistryRead current = read_registry_file(data_dir);
    if (current.state == RegistryFile::Unreadable)
        return std::unexpected("The registry of installed tools cannot be read, so it was not changed: " +
                               current.error);
    if (current.state == RegistryFile::Malformed) {
        fs::path aside = data_dir / ("installed.json.unreadable-" + std::to_string(now_unix_seconds()));
        std::error_code ec;
        fs::rename(file, aside, ec);
    }
    Json tools = Json::object();
    for (const auto& [id, rec] : reg.tools) tools[id] = installed_to_json(rec);
    Json root = Json::object();
    root["tools"] = std::move(tools);
    return platform::replace_file(file, dump_indented(root));
}

}  // namespace

Registry load_registry(const fs::path& data_dir) { return prune_missing(read_registry_file(data_dir).registry); }

// Missing, unreadable and malformed files all give an empty registry here; registry_write_problem
// tells the unreadable case apart.
Registry load_registry_as_written(const fs::path& data_dir) { return read_registry_file(data_dir).registry; }

// Gives the same refusal text as the writer without attempting a write. A malformed file is no
// problem here, because the writer does not refuse it. No lock is taken, so the state may change
// before a later write.
std::optional<std::string> registry_write_problem(const fs::path& data_dir) {
    RegistryRead current = read_registry_file(data_dir);
    if (current.state != RegistryFile::Unreadable) return std::nullopt;
    return "The registry of installed tools cannot be read, so it was not changed: " + current.error;
}

std::expected<void, std::string> write_registry(const fs::path& data_dir, const Registry& reg) {
    auto turn = take_registry_turn(data_dir);
    if (!turn) return std::unexpected(turn.error());
    return write_registry_locked(data_dir, reg);
}

// Records left out of load_registry stay: a tool whose folder an install
// has moved aside for its swap, here or in another launcher, keeps its record
// through every write made meanwhile.
std::expected<void, std::string> put_installed(const fs::path& data_dir, const InstalledTool& tool) {
    auto turn = take_registry_turn(data_dir);
    if (!turn) return std::unexpected(turn.error());
    Registry reg = load_registry_as_written(data_dir);
    reg.tools[tool.id] = tool;
    return write_registry_locked(data_dir, reg);
}

std::expected<void, std::string> remove_installed(const fs::path& data_dir, const std::string& id) {
    auto turn = take_registry_turn(data_dir);
    if (!turn) return std::unexpected(turn.error());
    Registry reg = load_registry_as_written(data_dir);
    reg.tools.erase(id);
    return write_registry_locked(data_dir, reg);
}

}  // namespace gl::core
