#include "core/data.hpp"

#include "platform/platform.hpp"

#include <array>
#include <iterator>
#include <mutex>

namespace gl::core {

namespace {

// The keys of kSettingFields, in their order.
constexpr auto kSettingsKeys = [] {
    std::array<const char*, std::size(kSettingFields)> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kSettingFields[i].key;
    return keys;
}();

// Serialises read-modify-write cycles of installed.json within the process.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

DataPaths resolve_data_paths() {
    fs::path data;
    auto override_dir = env_var("GEARLOFT_DATA_DIR");
    if (override_dir && !override_dir->empty()) {
        data = path_from_text(*override_dir);
    } else {
        data = platform::data_base_dir() / "Gearloft";
    }
    DataPaths p{data, data / "tools", data / "cache", data / "cache" / "downloads"};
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
    if (!v.is_object()) return std::unexpected("expected an object, found " + json_type_name(v));
    for (const auto& d : dups) {
        if (d.depth != 1) continue;
        for (const char* k : kSettingsKeys)
            if (d.key == k) return std::unexpected("duplicate field `" + d.key + "`");
    }
    bool values[4] = {true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        auto it = v.find(kSettingsKeys[i]);
        if (it == v.end()) {
            if (i < 3) return std::unexpected(std::string("missing field `") + kSettingsKeys[i] + "`");
            continue;
        }
        if (!it->is_boolean())
            return std::unexpected(std::string("field `") + kSettingsKeys[i] + "` must be a boolean, found " +
                                   json_type_name(*it));
        values[i] = it->get<bool>();
    }
    return Settings{values[0], values[1], values[2], values[3]};
}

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

std::expected<InstalledTool, std::string> installed_from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected("expected an object, found " + json_type_name(v));
    InstalledTool t;
    auto text_field = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return std::unexpected(std::string("field `") + key + "` must be a string, found " + json_type_name(*it));
        out = it->get<std::string>();
        return {};
    };
    for (auto [key, out] : {std::pair{"id", &t.id}, {"version", &t.version}, {"path", &t.path}, {"exe", &t.exe}}) {
        if (auto r = text_field(key, *out); !r) return std::unexpected(r.error());
    }
    auto at = v.find("installedAt");
    if (at == v.end()) return std::unexpected("missing field `installedAt`");
    if (!is_u64(*at)) return std::unexpected("field `installedAt` must be an unsigned integer");
    t.installedAt = at->get<std::uint64_t>();
    if (auto it = v.find("sizeOnDisk"); it != v.end()) {
        if (!is_u64(*it)) return std::unexpected("field `sizeOnDisk` must be an unsigned integer");
        t.sizeOnDisk = it->get<std::uint64_t>();
    }
    if (auto it = v.find("args"); it != v.end()) {
        if (!it->is_array()) return std::unexpected("field `args` must be a list of strings");
        for (const auto& a : *it) {
            if (!a.is_string()) return std::unexpected("field `args` must be a list of strings");
            t.args.push_back(a.get<std::string>());
        }
    }
    if (auto it = v.find("external"); it != v.end()) {
        if (!it->is_boolean()) return std::unexpected("field `external` must be a boolean");
        t.external = it->get<bool>();
    }
    return t;
}

namespace {

enum class RegistryFile { Missing, Unreadable, Malformed, Good };

struct RegistryRead {
    RegistryFile state = RegistryFile::Missing;
    Registry registry;
    std::string error;  // why an existing file could not be read
};

const char* const kRecordKeys[] = {"id", "version", "path", "exe", "installedAt", "sizeOnDisk", "args", "external"};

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
    if (!parsed || !parsed->is_object()) return out;
    // A repeated field inside a record (or a repeated `tools`) makes the file malformed.
    for (const auto& d : dups) {
        if (d.depth == 1 && d.key == "tools") return out;
        if (d.depth == 3)
            for (const char* k : kRecordKeys)
                if (d.key == k) return out;
    }
    Registry reg;
    if (auto tools = parsed->find("tools"); tools != parsed->end()) {
        if (!tools->is_object()) return out;
        for (const auto& [key, value] : tools->items()) {
            auto rec = installed_from_json(value);
            if (!rec) return out;
            reg.tools[key] = std::move(*rec);
        }
    }
    out.state = RegistryFile::Good;
    out.registry = std::move(reg);
    return out;
}

Registry prune_missing(Registry reg) {
    for (auto it = reg.tools.begin(); it != reg.tools.end();) {
        std::error_code ec;
        fs::path exe = fs::path(it->second.path) / it->second.exe;
        (void)fs::status(exe, ec);
        if (ec) it = reg.tools.erase(it);
        else ++it;
    }
    return reg;
}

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

Registry load_registry_as_written(const fs::path& data_dir) { return read_registry_file(data_dir).registry; }

std::optional<std::string> registry_write_problem(const fs::path& data_dir) {
    RegistryRead current = read_registry_file(data_dir);
    if (current.state != RegistryFile::Unreadable) return std::nullopt;
    return "The registry of installed tools cannot be read, so it was not changed: " + current.error;
}

std::expected<void, std::string> write_registry(const fs::path& data_dir, const Registry& reg) {
    std::lock_guard lock(registry_mutex());
    return write_registry_locked(data_dir, reg);
}

std::expected<void, std::string> put_installed(const fs::path& data_dir, const InstalledTool& tool) {
    std::lock_guard lock(registry_mutex());
    Registry reg = load_registry(data_dir);
    reg.tools[tool.id] = tool;
    return write_registry_locked(data_dir, reg);
}

std::expected<void, std::string> remove_installed(const fs::path& data_dir, const std::string& id) {
    std::lock_guard lock(registry_mutex());
    Registry reg = load_registry(data_dir);
    reg.tools.erase(id);
    return write_registry_locked(data_dir, reg);
}

}  // namespace gl::core
