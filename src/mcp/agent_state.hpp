#pragma once
// The agent state the page shows (the consent that AI agents may drive the
// launcher, its server and its registration in the MCP clients), the
// failures kept for it, and the switch that changes the setting and the
// registrations.
#include "agent/server.hpp"
#include "core/data.hpp"
#include "mcp/mcp.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gl::mcp {

// What the agent state needs to know of a running agent server.
struct AgentServerInfo {
    std::uint16_t port = 0;
    std::size_t tools = 0;  // entries of its tool table
};

// "--agent" and GEARLOFT_AGENT=1 that later starts on the same data folder
// handed to this launcher: from then on each counts as if this launcher had
// been started with it. Set and read from any thread.
struct HandedConsent {
    std::atomic<bool> flag{false};
    std::atomic<bool> env{false};
};

// The consent under which the agent server may run now: agent_start_reason
// with GEARLOFT_AGENT read from this process's environment, and what was
// handed over. Its text (agent::start_reason_text) is the state's "consent".
agent::AgentStartReason agent_consent(bool agent_server_setting, const std::vector<std::string>& args,
                                      const HandedConsent& handed);

// A client's configuration file as the page names it.
struct NamedClientFile {
    std::string client;  // the client's display name
    std::string file;    // the path, the home folder written as "~"
};
GL_JSON_WRITER(NamedClientFile, client, file)

struct AgentState {
    bool enabled = false;
    bool running = false;
    std::uint16_t port = 0;
    std::string consent = "off";
    int protocol = 1;
    std::size_t tools = 0;
    std::vector<std::string> clients;  // display names of the clients holding a key
    std::string lastError;
    // Every client's file, whether it holds a key or not; empty when the
    // paths cannot be resolved.
    std::vector<NamedClientFile> clientFiles;
};
GL_JSON_WRITER(AgentState, enabled, running, port, consent, protocol, tools, clients, lastError, clientFiles)

// The last failures of agent access, each kept until a later success of its
// kind: starting the agent server, and writing the clients' registrations.
// Whoever changes agent access (the switch, start-up, installs, the agent
// tools) reports here, so that the page sees a failure whenever it asks.
class AgentProblems {
public:
    // An empty text is a success, which clears the kept failure.
    void server(const std::string& error);
    void registration(const std::string& error);
    // The kept failures, the server's first, joined by a space; empty when none.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string server_;
    std::string registration_;
};

// `path` with the user's home folder written as "~" when it lies below it.
std::string home_relative(const fs::path& path);

// The state now: the setting from disk, the consent, the given server and the
// clients that hold at least one launcher key. Never fails.
AgentState build_agent_state(const fs::path& data_dir, const std::vector<std::string>& args,
                             const HandedConsent& handed, const std::optional<AgentServerInfo>& server,
                             const std::string& last_error);

// Sends build_agent_state's object to the page as "agent-state".
void emit_agent_state(const fs::path& data_dir, const std::vector<std::string>& args, const HandedConsent& handed,
                      const std::optional<AgentServerInfo>& server, const std::string& last_error);

// Stores `enabled` as the agentServer setting when it differs, then registers
// the bridge for the launcher and every installed tool (pruning other
// launcher keys), or removes every launcher key. A bridge that cannot be found
// fails after the setting is stored.
std::expected<McpUpdate, std::string> set_agent_access(const fs::path& data_dir, const McpPaths& paths, bool enabled,
                                                       const BridgeSearch& search);

}  // namespace gl::mcp
