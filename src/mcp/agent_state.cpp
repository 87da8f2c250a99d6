/*
 * Works out whether agents may drive the launcher, composes the snapshot sent to the page, and
 * carries out the switch that changes both setting and registrations. A snapshot starts from the
 * setting on disk, passes it through agent_consent, then adds the given server and what the
 * clients' files hold. It is rebuilt for each emit, so nothing here caches it. The switch neither
 * emits a snapshot nor records its failure: its caller has both to do. The only state kept is
 * AgentProblems, whose two texts share one mutex.
 */
#include "mcp/agent_state.hpp"

#include "core/events.hpp"
#include "core/util.hpp"
#include "mcp/clients.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace gl::mcp {

agent::AgentStartReason agent_consent(bool agent_server_setting, const std::vector<std::string>& args,
                                      const HandedConsent& handed) {
    // A handed-over variable wins over this process's own, whatever value that one has.
    const auto env = handed.env.load() ? std::optional<std::string>("1") : core::env_var("GEARLOFT_AGENT");
    const auto reason = agent::agent_start_reason(agent_server_setting, env, args);
    // The handed flag is consulted only when nothing else gives consent, so a reason already found
    // keeps its own name in the state.
    if (reason == agent::AgentStartReason::Off && handed.flag.load()) return agent::AgentStartReason::Flag;
    return reason;
}

void AgentProblems::server(const std::string& error) {
    std::lock_guard lock(mutex_);
    server_ = error;
}

void AgentProblems::registration(const std::string& error) {
    std::lock_guard lock(mutex_);
    registration_ = error;
}

std::string AgentProblems::text() const {
    // Held across both reads, so that the joined text never mixes a failure with one already
    // cleared.
    std::lock_guard lock(mutex_);
    if (server_.empty()) return registration_;
    if (registration_.empty()) return server_;
    return server_ + " " + registration_;
}

// Works on the text of the paths alone: the file need not exist and links are not followed. With
// the home /home/u, /home/u/.codex/config.toml becomes ~/.codex/config.toml.
std::string home_relative(const fs::path& path) {
    auto home = platform::home_dir();
    if (home && !home->empty()) {
        const fs::path base = home->lexically_normal();
        const fs::path rel = path.lexically_normal().lexically_relative(base);
        // An empty result means that no relative path exists, and a leading ".." means the path
        // lies outside: /home/v seen from /home/u is ../v. Whole components are compared, so a
        // folder named "..x" inside the home still counts as below it.
        if (!rel.empty() && *rel.begin() != "..") {
            if (rel == ".") return "~";
            return "~" + std::string(1, fs::path::preferred_separator) + core::path_text(rel);
        }
    }
    return core::path_text(path);
}

AgentState build_agent_state(const fs::path& data_dir, const std::vector<std::string>& args,
                             const HandedConsent& handed, const std::optional<AgentServerInfo>& server,
                             const std::string& last_error) {
    AgentState state;
    state.enabled = core::load_settings(data_dir).agentServer;
    state.consent = agent::start_reason_text(agent_consent(state.enabled, args, handed));
    if (server) {
        state.running = true;
        state.port = server->port;
        state.tools = server->tools;
    }
    // Without resolved paths both client lists stay empty, and the rest of the state is still
    // reported.
    if (auto paths = resolve_mcp_paths()) {
        const McpStatus status = read_mcp_status(*paths, {});
        const auto clients = coding_clients();
        // One index picks the client, its status and its place, so all three lists must keep the
        // order of coding_clients().
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string name(clients[i].display_name);
            if (!status.clients.at(i).keys.empty()) state.clients.push_back(name);
            state.clientFiles.push_back({name, home_relative(paths->places.at(i).file)});
        }
    }
    state.lastError = last_error;
    return state;
}

void emit_agent_state(const fs::path& data_dir, const std::vector<std::string>& args, const HandedConsent& handed,
                      const std::optional<AgentServerInfo>& server, const std::string& last_error) {
    core::events::emit(core::events::kAgentState,
                       Json(build_agent_state(data_dir, args, handed, server, last_error)));
}

std::expected<McpUpdate, std::string> set_agent_access(const fs::path& data_dir, const McpPaths& paths, bool enabled,
                                                       const BridgeSearch& search) {
    core::Settings settings = core::load_settings(data_dir);
    // An unchanged setting skips only the write. The registrations below are still updated, so
    // repeating the switch brings them in line with newly installed tools.
    if (settings.agentServer != enabled) {
        settings.agentServer = enabled;
        // A failed write returns before any client's file is touched.
        if (auto written = core::write_settings(data_dir, settings); !written) return std::unexpected(written.error());
    }
    // Turning access off needs no bridge, so it is handled before the search and works even when
    // the bridge is gone.
    if (!enabled) return update_mcp_clients(paths, {}, {}, {}, true);
    auto bridge = find_bridge_exe(search);
    if (!bridge) return std::unexpected(bridge.error());
    // The launcher's own key is in the list before the loop, so a tool whose key equals it adds no
    // second one.
    std::vector<std::string> keys{core::kProgramName};
    // The registry is ordered by id: ascending, connected copies included.
    // Two ids may share a folder name; such a key is written once.
    for (const auto& [id, tool] : core::load_registry(data_dir).tools)
        if (std::find(keys.begin(), keys.end(), tool_key(id)) == keys.end()) keys.push_back(tool_key(id));
    return update_mcp_clients(paths, *bridge, keys, {}, true);
}

}  // namespace gl::mcp
