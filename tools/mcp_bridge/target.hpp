#pragma once
// The agent server the bridge forwards to: found through its discovery
// file, and with --autostart started first (the launcher, then the tool).
#include "agent_client.hpp"
#include "core/program.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace gl::mcp_bridge {

struct Options {
    std::string target = core::kProgramName;  // the launcher, or a tool's id
    bool autostart = false;
    bool background = false;
};

class Target {
public:
    explicit Target(Options options);

    const Options& options() const { return opts_; }

    // The target's discovery record while its file names it; with
    // --autostart, the launcher (and for a tool id, the tool) is started
    // first when none runs. Several bridges autostarting together start one
    // launcher: the start is serialised by a lock file in the agent folder.
    std::expected<DiscoveryRecord, std::string> record();

    // Forgets the record after a request to it failed at the transport.
    void forget();

private:
    std::optional<DiscoveryRecord> cached() ;
    std::expected<DiscoveryRecord, std::string> launcher_record();
    std::expected<DiscoveryRecord, std::string> start_launcher();
    std::expected<DiscoveryRecord, std::string> launch_tool(const DiscoveryRecord& launcher);
    std::string not_running_text() const;

    Options opts_;
    fs::path dir_;
    std::mutex mutex_;        // guards cached_ only; never held across waiting
    std::mutex start_mutex_;  // one discovery-or-start at a time in this bridge
    std::optional<DiscoveryRecord> cached_;
};

}  // namespace gl::mcp_bridge
