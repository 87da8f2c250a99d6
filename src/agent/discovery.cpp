#include "agent/discovery.hpp"

#include "core/json.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <limits>
#include <system_error>

namespace gl::agent {

namespace {

bool visible_ascii(std::string_view text) {
    for (char ch : text)
        if (ch < 0x21 || ch > 0x7e) return false;
    return true;
}

// Deletes `file` when it still parses as a record naming `pid` and `token`.
// The read-back and the removal are as close together as the file system
// allows: a record put in place between them is the only one that can be lost,
// and only by a writer racing a removal of the very same name.
bool remove_if_holds(const fs::path& file, std::uint32_t pid, std::string_view token) {
    auto current = read_discovery(file);
    if (!current || current->pid != pid || current->token != token) return false;
    std::error_code ec;
    return fs::remove(file, ec) && !ec;
}

}  // namespace

fs::path discovery_file(const fs::path& agent_dir, std::string_view name) {
    return agent_dir / (core::tool_folder_name(name) + ".json");
}

std::string discovery_json(const DiscoveryRecord& r) { return core::dump_compact(Json(r)); }

std::expected<DiscoveryRecord, std::string> parse_discovery(std::string_view text) {
    auto parsed = core::parse_json_unique(text);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error());
    // The words of each problem are the ones this record has always been
    // refused with: "<member> is missing or not <kind>" for what it must
    // hold, "<member> is not <kind>" for what it may.
    core::JsonReader j(*parsed);
    DiscoveryRecord r;
    r.tool = j.required<std::string>("tool");
    r.token = j.required<std::string>("token", "a string of visible ASCII characters",
                                      [](const std::string& t) { return !t.empty() && visible_ascii(t); });
    j.optional("version", r.version);
    j.optional("started", r.started);
    r.pid = j.required<std::uint32_t>("pid", "a process id");
    r.port = j.required_in<std::uint16_t>("port", 1, 65535, "a port number from 1 to 65535");
    j.optional("schema", r.schema, "a whole number");
    j.optional("protocol", r.protocol, "a whole number");
    if (const auto& e = j.error()) {
        if (e->member.empty()) return std::unexpected(std::string("a discovery record must be a JSON object"));
        return std::unexpected(e->member + (e->required ? " is missing or not " : " is not ") + e->expected);
    }
    return r;
}

std::expected<DiscoveryRecord, std::string> read_discovery(const fs::path& file) {
    auto text = platform::read_regular_file(file, kDiscoveryMaxBytes);
    if (!text) return std::unexpected("Could not read " + core::path_text(file) + ": " + text.error().message);
    auto record = parse_discovery(*text);
    if (!record) return std::unexpected(core::path_text(file) + " is not a discovery record: " + record.error());
    return record;
}

std::expected<fs::path, std::string> write_discovery(const fs::path& agent_dir, const DiscoveryRecord& record) {
    if (agent_dir.has_parent_path())
        if (auto made = platform::create_dirs_with_mode(agent_dir.parent_path(), 0755); !made)
            return std::unexpected("Could not create " + core::path_text(agent_dir) + ": " + made.error());
    if (auto made = platform::create_private_dir(agent_dir); !made)
        return std::unexpected("Could not create " + core::path_text(agent_dir) + ": " + made.error());
    const fs::path final_path = discovery_file(agent_dir, record.tool);
    // The writer's pid and a count in the temporary name keep two writers of
    // one name apart, also two servers of one process.
    static std::atomic<unsigned> count{0};
    fs::path tmp = final_path;
    tmp.replace_extension(std::to_string(record.pid) + "-" + std::to_string(count.fetch_add(1)) + ".tmp");
    if (auto w = platform::write_private_file(tmp, discovery_json(record)); !w) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected("Could not write " + core::path_text(tmp) + ": " + w.error());
    }
    std::error_code ec;
    fs::rename(tmp, final_path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected("Could not move " + core::path_text(tmp) + " into place: " + core::os_error_text(ec));
    }
    return final_path;
}

bool discovery_is_stale(const DiscoveryRecord& record) {
    // No system hands out a pid above INT_MAX; the platform layer takes an int.
    if (record.pid == 0 || record.pid > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return true;
    return platform::wait_process_end(static_cast<int>(record.pid), 0);
}

std::optional<DiscoveryRecord> find_live(const fs::path& agent_dir, std::string_view name) {
    auto record = read_discovery(discovery_file(agent_dir, name));
    if (!record) return std::nullopt;
    if (!discovery_is_stale(*record)) return *record;
    remove_stale_discovery(agent_dir, name, *record);
    return std::nullopt;
}

bool remove_stale_discovery(const fs::path& agent_dir, std::string_view name, const DiscoveryRecord& seen) {
    if (!discovery_is_stale(seen)) return false;
    return remove_if_holds(discovery_file(agent_dir, name), seen.pid, seen.token);
}

bool remove_own_discovery(const fs::path& agent_dir, std::string_view name, std::uint32_t pid,
                          std::string_view token) {
    return remove_if_holds(discovery_file(agent_dir, name), pid, token);
}

}  // namespace gl::agent
