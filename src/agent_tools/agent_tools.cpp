#include "agent_tools/agent_tools.hpp"

#include "agent/server.hpp"
#include "agent_tools/handshake.hpp"
#include "catalog/catalog.hpp"
#include "core/events.hpp"
#include "install/install.hpp"
#include "launch/launch.hpp"
#include "mcp/agent_state.hpp"
#include "mcp/clients.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

namespace gl::agent_tools {

using agent::CallContext;
using agent::CallResult;
using agent::error_result;
using agent::text_result;
namespace code = agent::code;

namespace {

using Env = ToolEnvironment;

// An empty `error` says the registrations were handled without trouble; otherwise it carries the
// reason they were not. The callback is optional, so handlers go through here instead of calling
// it directly.
void registration_changed(const Env& env, const std::string& error) {
    if (env.registration_changed) env.registration_changed(error);
}

// The refusal of tool.install, tool.update and tool.launch when the environment has no main
// window. They check this before they change anything.
const char* const kNoWindow = "The launcher is not running, so that call cannot be carried out.";

// ---- arguments ---------------------------------------------------------------

const Json* member(const Json& args, const char* key) {
    // Arguments that are not an object are treated as having no members, so handlers need not
    // check the shape themselves. The pointer leads into `args` and is good only as long as that
    // is.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// The trimmed text of a string argument; nothing when missing, not a string
// or empty after trimming.
std::optional<std::string> id_arg(const Json& args, const char* key = "id") {
    const Json* v = member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    const char* ws = " \t\n\r\f\v";
    auto first = s.find_first_not_of(ws);
    if (first == std::string::npos) return std::nullopt;
    // The last character outside the whitespace set must exist here, because a first one was
    // found. For two spaces, "abc" and a space, first is 2 and last is 4, so three characters are
    // taken from position 2.
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Only a JSON true counts.
bool flag_arg(const Json& args, const char* key) {
    // The string "true" and the number 1 count as false. For `confirm` and `force` this means that
    // a malformed value leads to the milder behaviour.
    const Json* v = member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

CallResult needs_id() { return error_result(code::kBadArgs, "This call needs a id.", false); }

CallResult not_in_catalog(const std::string& id) {
    return error_result(code::kNotFound, "The catalog has no tool called " + id + ".", false);
}

CallResult not_installed(const std::string& id) {
    return error_result(code::kNotFound, id + " is not installed. Install it first with tool.install.", false);
}

// The installed tool an agent names by id, with the data paths it was read
// from; the call's refusal when the id is missing or not installed.
struct NamedTool {
    // The paths travel with the record so that a handler works on the same data folder the record
    // was read from, without asking the environment a second time.
    core::DataPaths paths;
    std::string id;
    core::InstalledTool record;
};
std::expected<NamedTool, CallResult> installed_arg(const Env& env, const Json& args) {
    auto id = id_arg(args);
    if (!id) return std::unexpected(needs_id());
    auto paths = env.data_paths();
    auto reg = core::load_registry(paths.data);
    auto it = reg.tools.find(*id);
    if (it == reg.tools.end()) return std::unexpected(not_installed(*id));
    // The registry is local to this function, so the record is copied out of it rather than
    // pointed to.
    return NamedTool{std::move(paths), *id, it->second};
}

bool stopped(const CallContext& ctx) { return agent::call_stopped(ctx); }

void progress(const CallContext& ctx, std::uint8_t pct, const std::string& message) {
    agent::emit_call_progress(ctx, pct, message);
}

Json text_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& s : items) list.push_back(s);
    return list;
}

// The pointer leads into `c.tools`, so callers keep the catalog answer in a local for as long as
// they use the entry. With duplicate ids the first one wins.
const catalog::CatalogTool* find_entry(const catalog::Catalog& c, const std::string& id) {
    for (const auto& t : c.tools)
        if (t.id == id) return &t;
    return nullptr;
}

fs::path exe_of(const core::InstalledTool& t) { return launch::exe_path(t); }

// The first live instance of the record's executable.
std::optional<int> running_pid(const core::InstalledTool& t) {
    // A process query that fails reads the same as no instance found. An empty result therefore
    // means that none was seen, not that none can be running.
    auto found = platform::processes_running(exe_of(t));
    if (!found || found->empty()) return std::nullopt;
    return found->front().pid;
}

// ---- install with its progress relay -------------------------------------------

// The install of one catalog entry for a call. The call's cancel (or time
// limit) stops the install up to its swap; there the call is held, so a
// cancel that comes later is too late and the install (and the caller's
// steps after it) run to their end. A stopped install fails with
// install::kInstallCancelled and has changed nothing.
std::expected<core::InstalledTool, std::string> install_relayed(const Env& env, const core::DataPaths& paths,
                                                                const catalog::CatalogTool& tool,
                                                                const CallContext& ctx) {
    // The listener may run on any install's thread: it holds copies only.
    // The phases after the download carry no sizes (0 %); the call's
    // percentage holds the highest value reached, so it never goes back, and
    // the "done" phase counts as 100. Nothing is relayed once the call has
    // stopped.
    auto high = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Listening starts before run_install is called, so its first events are not missed. The copy
    // of `ctx` in the listener shares ownership of the hub and the state byte, which keeps both
    // alive for a listener that is still running.
    int sub = core::events::listen(
        core::events::kInstallProgress,
        [id = tool.id, ctx, high](const Json& payload) {
            if (!ctx.hub || !payload.is_object()) return;
            auto pid = payload.find("id");
            // Listeners are registered by event name alone, so this one must sort out the events
            // of other tools' installs by id.
            if (pid == payload.end() || !pid->is_string() || pid->get_ref<const std::string&>() != id) return;
            auto msg = payload.find("message");
            std::string message =
                msg != payload.end() && msg->is_string() ? msg->get<std::string>() : std::string("Working");
            // The pipeline reports its download at most every 120 ms, so a
            // quick download may never report its last bytes; the end of the
            // install is the whole of it.
            auto phase = payload.find("phase");
            const bool done = phase != payload.end() && phase->is_string() && *phase == "done";
            // The "done" phase counts as 100 whatever sizes it carries; for other phases the sizes
            // decide, and no usable sizes give 0.
            std::uint8_t pct = done ? 100 : progress_percent(payload);
            // Raises the shared maximum without a lock. With 40 stored and 55 arriving, the
            // exchange stores 55 and the event says 55. If a later phase then arrives with 0, the
            // loop does not run and max(0, 55) repeats 55. When another thread stores a higher
            // value in between, the failed exchange loads it into `seen`, which ends the loop and
            // is what gets sent.
            std::uint8_t seen = high->load();
            while (pct > seen && !high->compare_exchange_weak(seen, pct)) {
            }
            agent::emit_call_progress(ctx, std::max(pct, seen), message);
        });
    // Removes the listener on every way out of the function, an exception included. Without it,
    // each install would leave a listener behind that goes on relaying to a call that has ended.
    struct Unlisten {
        int id;
        ~Unlisten() { core::events::unlisten(id); }
    } unlisten{sub};
    // Optional because the environment may come without `install_stops`. It is declared in the
    // function's scope so that it lives until run_install has returned; control.cancelled asks the
    // same object under the same id.
    std::optional<install::InstallStops::Running> running;
    if (env.install_stops) running.emplace(*env.install_stops, tool.id);
    install::InstallControl control;
    // Two sources can stop the install: the call's own state and a request made through
    // `install_stops`. The second does not touch the state byte, so the callers see a failed
    // install on a call that is still running and answer with the install's error, not with a
    // cancelled result.
    control.cancelled = [ctx, stops = env.install_stops, id = tool.id] {
        return agent::call_stopped(ctx) || (stops && stops->requested(id));
    };
    // Taking the hold decides the race with a cancel in one atomic step: either the stop came
    // first and this answers false, or the hold is on and the stop is merely noted. The hold is
    // not released in this function. tool_install writes its keys under it, and tool_update ends
    // it before the next tool.
    control.commit = [ctx] { return agent::hold_call(ctx); };
    return install::run_install(paths, tool, env.channel, control);
}

CallResult cancelled_result(const std::string& message) { return error_result(code::kCancelled, message, false); }

// ---- the handlers --------------------------------------------------------------------

CallResult catalog_list(const Env& env, const Json& args, const CallContext&) {
    auto paths = env.data_paths();
    auto answer = catalog::get_catalog(paths, false, env.channel);
    const bool all = flag_arg(args, "includeComingSoon");
    Json tools = Json::array();
    for (const auto& t : answer.catalog.tools) {
        if (!all && t.status != "available") continue;
        Json e = Json::object();
        e["id"] = t.id;
        e["name"] = t.name;
        e["version"] = t.version;
        e["status"] = t.status;
        e["category"] = t.category;
        e["size"] = t.size;
        tools.push_back(std::move(e));
    }
    Json s = Json::object();
    const auto count = tools.size();
    s["tools"] = std::move(tools);
    s["offline"] = answer.offline;
    s["fetchedAt"] = answer.fetchedAt;
    return text_result(std::to_string(count) + " tools in the catalog.", std::move(s));
}

CallResult catalog_refresh(const Env& env, const Json&, const CallContext&) {
    auto paths = env.data_paths();
    auto answer = catalog::get_catalog(paths, true, env.channel);
    auto source = catalog::catalog_source(answer, paths);
    Json s = Json::object();
    s["version"] = answer.catalog.generated;
    s["schema"] = answer.catalog.schema;
    s["source"] = source;
    s["tools"] = answer.catalog.tools.size();
    return text_result(catalog::catalog_summary(answer, source), std::move(s));
}

// The process and the agent port are looked up separately, so a tool that is open without agent
// access shows a pid together with `agentReachable` false and a null port.
Json status_entry(const fs::path& agent_dir, const core::InstalledTool& t) {
    Json e = Json::object();
    e["id"] = t.id;
    e["installed"] = true;
    e["version"] = t.version;
    e["path"] = core::path_text(exe_of(t));
    e["external"] = t.external;
    auto pid = running_pid(t);
    e["runningPid"] = pid ? Json(*pid) : Json(nullptr);
    auto live = live_handshake(agent_dir, t.id);
    e["agentReachable"] = live.has_value();
    e["agentPort"] = live ? Json(live->port) : Json(nullptr);
    return e;
}

CallResult tool_status(const Env& env, const Json& args, const CallContext&) {
    auto paths = env.data_paths();
    const fs::path dir = env.agent_dir(paths);
    auto reg = core::load_registry(paths.data);
    auto id = id_arg(args);
    Json tools = Json::array();
    if (!id) {
        for (const auto& [key, t] : reg.tools) tools.push_back(status_entry(dir, t));
        const auto n = tools.size();
        return text_result(std::to_string(n) + " tools installed.", Json{{"tools", std::move(tools)}});
    }
    if (auto it = reg.tools.find(*id); it != reg.tools.end()) {
        tools.push_back(status_entry(dir, it->second));
        // A connected copy whose version could not be read has none.
        const std::string& v = it->second.version;
        return text_result(*id + (v.empty() ? "" : " " + v) + " is installed.", Json{{"tools", std::move(tools)}});
    }
    auto answer = catalog::get_catalog(paths, false, env.channel);
    const auto* entry = find_entry(answer.catalog, *id);
    if (!entry) return not_in_catalog(*id);
    Json e = Json::object();
    e["id"] = *id;
    e["installed"] = false;
    e["catalogVersion"] = entry->version;
    e["status"] = entry->status;
    tools.push_back(std::move(e));
    return text_result(*id + " is not installed.", Json{{"tools", std::move(tools)}});
}

// The MCP keys of a freshly installed tool, as reported in `clients`.
Json register_clients(const Env& env, const core::DataPaths& paths, const std::string& id) {
    // Answers in one of three shapes: `registered` false with a reason, a lone `error`, or
    // `registered` true with the keys and files. None of them fails the install, because the tool
    // is already on disk by then; the caller puts the answer into its result as it is.
    Json c = Json::object();
    // With agent access off no keys are written, so the callback is not told of any change either.
    if (!core::load_settings(paths.data).agentServer) {
        c["registered"] = false;
        c["reason"] = "agent access is off";
        return c;
    }
    auto failed = [&](const std::string& error) {
        registration_changed(env, error);
        return Json{{"error", error}};
    };
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) return failed(mcp_paths.error());
    auto bridge = mcp::find_bridge_exe(env.bridge);
    if (!bridge) return failed(bridge.error());
    auto update = mcp::register_tool_keys(*mcp_paths, *bridge, id);
    if (!update) return failed(update.error());
    registration_changed(env, {});
    c["registered"] = true;
    c["added"] = text_list(update->added);
    c["files"] = text_list(update->files);
    return c;
}

CallResult tool_install(const Env& env, const Json& args, const CallContext& ctx) {
    auto id = id_arg(args);
    if (!id) return needs_id();
    // Checked before the catalog is asked and before anything is downloaded, so a refused call
    // leaves no trace.
    if (!env.main_window()) return error_result(code::kInternal, kNoWindow, false);
    auto paths = env.data_paths();
    auto answer = catalog::get_catalog(paths, false, env.channel);
    const auto* entry = find_entry(answer.catalog, *id);
    if (!entry) return not_in_catalog(*id);
    auto installed = install_relayed(env, paths, *entry, ctx);
    // The state byte decides between cancelled and failed. Once the swap has taken the hold, a
    // noted cancel leaves 0x81, which does not read as stopped, so a failure from that point on is
    // reported with its own error and not with the claim that nothing was changed.
    if (!installed && stopped(ctx))
        return cancelled_result("Cancelled the install of " + *id + ". Nothing was changed.");
    if (!installed) return error_result(code::kToolFailed, installed.error(), false);
    // The call is held from the swap on: it cannot stop before its keys are
    // written, so a cancelled install never leaves keys behind and a
    // finished one never lacks them.
    Json s = Json::object();
    s["id"] = *id;
    s["version"] = installed->version;
    s["path"] = installed->path;
    s["clients"] = register_clients(env, paths, *id);
    return text_result("Installed " + *id + " " + installed->version + ".", std::move(s));
}

CallResult tool_update(const Env& env, const Json& args, const CallContext& ctx) {
    auto id = id_arg(args);
    const bool all = flag_arg(args, "all");
    // Equality covers both refused cases at once: an id together with `all` (true and true) and
    // neither of them (false and false).
    if (id.has_value() == all)
        return error_result(code::kBadArgs, "Name one id, or pass all: true. Not both and not neither.", false);
    if (!env.main_window()) return error_result(code::kInternal, kNoWindow, false);
    auto paths = env.data_paths();
    // Passes true like catalog_refresh, unlike tool.install, because the comparison with the
    // installed versions below rests on this answer.
    auto answer = catalog::get_catalog(paths, true, env.channel);
    auto reg = core::load_registry(paths.data);

    std::vector<core::InstalledTool> targets;
    if (id) {
        auto it = reg.tools.find(*id);
        if (it == reg.tools.end()) return not_installed(*id);
        targets.push_back(it->second);
    } else {
        for (const auto& [key, t] : reg.tools) targets.push_back(t);
    }

    // Sorts the targets before any work starts. The missing entry must be tested first, since the
    // last test reads `entry`. An external copy is skipped even when it was named by id. "Already
    // current" applies only with `all`, so naming one tool by id runs its install again even at
    // the same version.
    Json skipped = Json::array();
    std::vector<std::pair<core::InstalledTool, catalog::CatalogTool>> todo;
    for (const auto& t : targets) {
        const auto* entry = find_entry(answer.catalog, t.id);
        const char* reason = nullptr;
        if (!entry) reason = "not in the catalog";
        else if (t.external) reason = "your own copy";
        else if (all && entry->version == t.version) reason = "already current";
        if (reason) skipped.push_back(Json{{"id", t.id}, {"reason", reason}});
        else todo.emplace_back(t, *entry);
    }

    Json updated = Json::array();
    Json failed = Json::array();
    std::string updated_text;  // "a 2.0, b 1.1" for a cancel's message
    std::string interrupted;   // the tool and version whose update the cancel stopped
    for (const auto& [t, entry] : todo) {
        // Each update holds the call from its swap on; between two tools a
        // cancel noted meanwhile takes effect.
        if (!agent::release_call(ctx) || stopped(ctx)) break;
        // At this point the call is not held, so a cancel can stop this tool's install until its
        // own swap takes the hold again.
        auto done = install_relayed(env, paths, entry, ctx);
        if (done) {
            updated.push_back(Json{{"id", t.id}, {"before", t.version}, {"after", done->version}});
            updated_text += (updated_text.empty() ? "" : ", ") + t.id + " " + done->version;
        } else if (stopped(ctx)) {
            // Names the version from the registry record, since that is the one that stays in
            // place.
            interrupted = t.id + " " + t.version;
            break;
        } else {
            // One tool's failure is recorded and the loop goes on with the next.
            failed.push_back(Json{{"id", t.id}, {"error", done.error()}});
        }
    }
    // After a successful last update the hold is still on, so a cancel noted during its swap does
    // not read as stopped and the ordinary summary is answered. If a tool was still to come,
    // release_call would have let that cancel take effect and led here.
    if (stopped(ctx)) {
        std::string message = "Cancelled the update.";
        if (!interrupted.empty()) message += " " + interrupted + " stays installed as it was.";
        if (!updated_text.empty()) message += " Updated before the cancel: " + updated_text + ".";
        return cancelled_result(message);
    }

    // Built before the arrays are moved into the answer, because it needs their sizes.
    std::string summary = std::to_string(updated.size()) + " updated, " + std::to_string(skipped.size()) +
                          " skipped, " + std::to_string(failed.size()) + " failed.";
    // An error only when something failed and nothing was updated. One updated and two failed is a
    // normal answer that lists the failures; so is nothing updated with three skipped and none
    // failed.
    if (updated.empty() && !failed.empty()) return error_result(code::kToolFailed, summary, false);
    Json s = Json::object();
    s["updated"] = std::move(updated);
    s["skipped"] = std::move(skipped);
    s["failed"] = std::move(failed);
    return text_result(summary, std::move(s));
}

CallResult tool_uninstall(const Env& env, const Json& args, const CallContext&) {
    auto found = installed_arg(env, args);
    if (!found) return found.error();
    const auto& [paths, id, rec] = *found;
    const std::string target = rec.external
                                   ? "the registry entry for " + id + " (your own copy at " + rec.path + " stays)"
                                   : rec.path;
    if (!flag_arg(args, "confirm"))
        return error_result(code::kBadArgs, "Pass confirm: true to remove " + target + ".", false);
    if (auto removed = launch::remove_tool(paths, id, catalog::tool_display_name(paths, id)); !removed)
        return error_result(code::kToolFailed, removed.error(), false);

    Json clients;
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) {
        clients = Json{{"error", mcp_paths.error()}};
    } else if (auto update = mcp::unregister_tool_key(*mcp_paths, id); !update) {
        clients = Json{{"error", update.error()}};
    } else {
        clients = Json::object();
        clients["removed"] = text_list(update->removed);
        clients["files"] = text_list(update->files);
    }
    registration_changed(env, clients.contains("error") ? clients["error"].get<std::string>() : std::string());
    Json s = Json::object();
    s["removed"] = target;
    s["clients"] = std::move(clients);
    return text_result("Removed " + target + ".", std::move(s));
}

// Without an agent mode this starts the tool and answers at once. With one it first looks for an
// instance to attach to, and otherwise starts the tool and polls until its agent port is live, the
// time runs out or the call is stopped.
CallResult tool_launch(const Env& env, const Json& args, const CallContext& ctx) {
    auto found = installed_arg(env, args);
    if (!found) return found.error();
    const auto& [paths, id, rec] = *found;
    if (!env.main_window()) return error_result(code::kInternal, kNoWindow, false);

    const bool background = flag_arg(args, "background");
    // `background` is tested first, so it implies agent mode and wins when both flags are given.
    const auto mode = background                 ? launch::AgentMode::AgentBackground
                      : flag_arg(args, "agent") ? launch::AgentMode::Agent
                                                 : launch::AgentMode::None;
    const fs::path dir = env.agent_dir(paths);

    if (mode != launch::AgentMode::None) {
        // The handshake must be looked up before the process: an instance with a live port is also
        // a running process, and the pid check below would refuse it.
        if (auto live = live_handshake(dir, id)) {
            Json s = Json::object();
            s["pid"] = live->pid;
            s["port"] = live->port;
            s["started"] = false;
            s["attached"] = true;
            // Reports false even when a background start was asked for, since this call started
            // nothing.
            s["background"] = false;
            return text_result(id + " was already open, so the agent is driving that window on port " +
                                   std::to_string(live->port) + ".",
                               std::move(s));
        }
        if (auto pid = running_pid(rec))
            return error_result(code::kAppNotRunning,
                                id + " is open as pid " + std::to_string(*pid) +
                                    " but without agent access, so it has no port to drive. Close it, or turn on "
                                    "agent access in Gearloft and start it again.",
                                false);
    }

    auto started = launch::start_tool(paths.data, id, false, mode);
    if (!started) return error_result(code::kToolFailed, started.error(), false);
    if (mode == launch::AgentMode::None) {
        Json s = Json::object();
        s["pid"] = *started;
        s["started"] = true;
        s["background"] = false;
        s["attached"] = false;
        return text_result("Started " + id + ".", std::move(s));
    }

    const std::string in_background = background ? " in the background" : "";
    progress(ctx, 10, "Waiting for " + id + " to open its agent port" + in_background);
    // The steady clock keeps the limit at its real length when the system time is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(env.launch_wait_seconds);
    // Looks about four times a second. The time limit is tested before the handshake, so a
    // `launch_wait_seconds` of 0 times out without looking once.
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return error_result(code::kTimeout,
                                id + " started as pid " + std::to_string(*started) +
                                    " but did not open an agent port within " +
                                    std::to_string(env.launch_wait_seconds) + " seconds.",
                                true);
        // Stopping the call ends only the waiting. The process started above is left running,
        // which is why the message says it may still be starting.
        if (stopped(ctx))
            return error_result(code::kCancelled, "Stopped waiting for " + id + "; it may still be starting.", false);
        if (auto live = live_handshake(dir, id)) {
            progress(ctx, 100, "Agent port is live");
            Json s = Json::object();
            // Pid and port both come from the same handshake record, so they describe the same
            // instance.
            s["pid"] = live->pid;
            s["port"] = live->port;
            s["started"] = true;
            s["attached"] = false;
            s["background"] = background;
            return text_result("Started " + id + in_background + " with its agent server on port " +
                                   std::to_string(live->port) + ".",
                               std::move(s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// How long tool.quit waits for the closed instance to end before it leaves
// its discovery record to the instance itself (or to the next reader).
constexpr int kQuitRecordWaitMs = 3000;

CallResult tool_quit(const Env& env, const Json& args, const CallContext&) {
    auto id = id_arg(args);
    if (!id) return needs_id();
    const bool force = flag_arg(args, "force");
    auto paths = env.data_paths();
    const fs::path dir = env.agent_dir(paths);
    auto record = agent::read_discovery(agent::discovery_file(dir, *id));
    auto quit = launch::quit_tool(paths.data, *id, force);
    if (!quit) return error_result(code::kToolFailed, quit.error(), false);
    // The closed instance's record goes once its process has ended (a tool
    // usually removes it itself on the way out); a record written by another
    // instance meanwhile, or one whose process is still running, stays.
    if (record) {
        if (record->pid != 0 && record->pid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
            platform::wait_process_end(static_cast<int>(record->pid), kQuitRecordWaitMs);
        agent::remove_stale_discovery(dir, *id, *record);
    }
    Json s = Json::object();
    s["closed"] = quit->image;
    s["forced"] = quit->forced;
    return text_result("Closed " + quit->image + ".", std::move(s));
}

CallResult agent_enable(const Env& env, const Json& args, const CallContext&) {
    const Json* v = member(args, "enabled");
    if (!v || !v->is_boolean())
        return error_result(code::kBadArgs, "This call needs enabled: true or enabled: false.", false);
    const bool enabled = v->get<bool>();
    auto mcp_paths = mcp::resolve_mcp_paths();
    if (!mcp_paths) {
        registration_changed(env, mcp_paths.error());
        return error_result(code::kInternal, mcp_paths.error(), false);
    }
    auto paths = env.data_paths();
    auto update = mcp::set_agent_access(paths.data, *mcp_paths, enabled, env.bridge);
    // The page follows the switch and the registrations, whoever moved them.
    registration_changed(env, update ? std::string() : update.error());
    if (!update) return error_result(code::kToolFailed, update.error(), false);
    return text_result(std::string("Agent access ") + (enabled ? "on" : "off") + ": " +
                           std::to_string(update->added.size()) + " keys written, " +
                           std::to_string(update->removed.size()) + " removed, " +
                           std::to_string(update->files.size()) + " files changed.",
                       Json(*update));
}

CallResult agent_status(const Env& env, const Json&, const CallContext&) {
    auto paths = env.data_paths();
    const bool enabled = core::load_settings(paths.data).agentServer;
    const std::string consent = agent::start_reason_text(mcp::agent_consent(enabled, env.args, *env.handed_consent));
    Json clients;
    if (auto mcp_paths = mcp::resolve_mcp_paths(); !mcp_paths)
        clients = Json{{"error", mcp_paths.error()}};
    else
        clients = mcp::mcp_status_to_json(mcp::read_mcp_status(*mcp_paths, env.bridge));
    const fs::path dir = env.agent_dir(paths);
    Json handshakes = Json::array();
    handshakes.push_back(handshake_entry(dir, core::kProgramName));
    for (const auto& [id, t] : core::load_registry(paths.data).tools) handshakes.push_back(handshake_entry(dir, id));
    Json running = nullptr;
    if (auto server = agent::current_agent_server()) running = Json{{"port", server->port}, {"pid", server->pid}};
    Json s = Json::object();
    s["enabled"] = enabled;
    s["consent"] = consent;
    s["protocol"] = 1;
    s["running"] = std::move(running);
    s["clients"] = std::move(clients);
    s["handshakes"] = std::move(handshakes);
    return text_result(std::string("Agent access is ") + (enabled ? "on" : "off") + ", consent from " + consent + ".",
                       std::move(s));
}

}  // namespace

std::string agent_enable_description() {
    return "Writes or removes Gearloft's MCP server keys in " + mcp::coding_client_names() +
           ", and records the consent that lets the agent servers run at all.";
}

// Works in whole numbers and rounds down: 50 of 200 gives 5000 / 200 = 25. A payload that is not
// an object, or a total that is missing, unusable or zero, gives 0, which also avoids dividing by
// zero. A missing `received` counts as 0.
std::uint8_t progress_percent(const Json& payload) {
    if (!payload.is_object()) return 0;
    auto uint_of = [&](const char* key) -> std::optional<std::uint64_t> {
        auto it = payload.find(key);
        if (it == payload.end()) return std::nullopt;
        // The JSON library stores an integer as signed or unsigned depending on how it was made,
        // so both kinds are accepted. Negative numbers, fractions and other types read as missing.
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return std::nullopt;
    };
    const std::uint64_t received = uint_of("received").value_or(0);
    const auto total = uint_of("total");
    if (!total || *total == 0) return 0;
    std::uint64_t product = 0;
    // Multiplying before dividing keeps the precision but can exceed 64 bits for huge sizes. The
    // product then stays at the maximum instead of wrapping round to an unrelated small number.
    if (__builtin_mul_overflow(received, std::uint64_t{100}, &product))
        product = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t pct = product / *total;
    // Caps a `received` that is larger than the total, so 300 of 200 gives 100 rather than 150,
    // and the value always fits the narrow type.
    return static_cast<std::uint8_t>(pct > 100 ? 100 : pct);
}

namespace {
// The rows' handlers all take the environment first; a row gets its handler
// bound to the one environment the table shares.
using Handler = CallResult (*)(const Env&, const Json&, const CallContext&);
}  // namespace

std::vector<agent::ToolDef> launcher_tools(const ToolEnvironment& environment) {
    auto env = std::make_shared<const Env>(environment);
    auto bind = [&env](Handler run) -> agent::ToolHandler {
        return [env, run](const Json& args, const CallContext& ctx) { return run(*env, args, ctx); };
    };
    std::vector<agent::ToolDef> table;
    table.push_back({
        .name = "catalog.list",
        .title = "List the catalog",
        .description = "Lists every tool the suite offers, with its version, category and install size. Coming "
                       "soon entries are left out unless you ask for them.",
        .input_schema =
            R"({"type":"object","properties":{"includeComingSoon":{"type":"boolean","description":"Include tools that are announced but not released yet."}},"required":[]})",
        .output_schema = R"({"type":"object","properties":{"tools":{"type":"array"},"offline":{"type":"boolean"}}})",
        .read_only = true,
        .idempotent = true,
        .handler = bind(catalog_list),
    });
    table.push_back({
        .name = "catalog.refresh",
        .title = "Refresh the catalog",
        .description = "Re-asks the update channel what the suite contains and reports where the answer came from.",
        .input_schema = R"({"type":"object","properties":{},"required":[]})",
        .output_schema = R"({"type":"object","properties":{"version":{"type":"string"},"source":{"type":"string"}}})",
        .idempotent = true,
        .handler = bind(catalog_refresh),
    });
    table.push_back({
        .name = "tool.status",
        .title = "Tool status",
        .description = "Reports what is installed, where, whether it is running, and whether its agent server can be "
                       "reached. Without an id it reports every installed tool.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"A catalog id. Omit for every installed tool."}},"required":[]})",
        .output_schema = R"({"type":"object","properties":{"tools":{"type":"array"}}})",
        .read_only = true,
        .idempotent = true,
        .handler = bind(tool_status),
    });
    table.push_back({
        .name = "tool.install",
        .title = "Install a tool",
        .description = "Downloads and installs a catalog tool, then registers it with the MCP clients so it can be "
                       "driven. Reports progress while it runs.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"The catalog id to install."}},"required":["id"]})",
        .output_schema =
            R"({"type":"object","properties":{"id":{"type":"string"},"version":{"type":"string"},"path":{"type":"string"}}})",
        .idempotent = true,
        .handler = bind(tool_install),
    });
    table.push_back({
        .name = "tool.update",
        .title = "Update tools",
        .description = "Brings one tool, or every installed tool, to the catalog version. Reports the version before "
                       "and after for each one.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"The catalog id to update."},"all":{"type":"boolean","description":"Update every installed tool instead."}},"required":[]})",
        .output_schema = R"({"type":"object","properties":{"updated":{"type":"array"}}})",
        .idempotent = true,
        .handler = bind(tool_update),
    });
    table.push_back({
        .name = "tool.uninstall",
        .title = "Uninstall a tool",
        .description = "Removes an installed tool's folder and its MCP client keys. Needs confirm: true, and without "
                       "it reports exactly what it would remove.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to remove."},"confirm":{"type":"boolean","description":"Must be true. Without it nothing is removed."}},"required":["id","confirm"]})",
        .output_schema = R"({"type":"object","properties":{"removed":{"type":"string"}}})",
        .destructive = true,
        .idempotent = true,
        .handler = bind(tool_uninstall),
    });
    table.push_back({
        .name = "tool.launch",
        .title = "Launch a tool",
        .description = "Starts an installed tool. With agent: true it starts with agent consent and waits for its "
                       "agent port, which is what you need before you can drive it. With background: true it comes "
                       "up with no window, so the user keeps their screen.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to start."},"agent":{"type":"boolean","description":"Start it with its agent server on and return the port."},"background":{"type":"boolean","description":"Start it with no visible window and no taskbar entry. Implies agent. Ignored when the tool is already open, because one instance means one state."}},"required":["id"]})",
        .output_schema =
            R"({"type":"object","properties":{"pid":{"type":"integer"},"port":{"type":"integer"},"background":{"type":"boolean"},"attached":{"type":"boolean"}}})",
        .handler = bind(tool_launch),
    });
    table.push_back({
        .name = "tool.quit",
        .title = "Quit a tool",
        .description = "Asks a running tool to close. With force: true it is killed instead, which loses anything it "
                       "had not saved.",
        .input_schema =
            R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to close."},"force":{"type":"boolean","description":"Kill it rather than asking. Unsaved work is lost."}},"required":["id"]})",
        .output_schema = R"({"type":"object","properties":{"closed":{"type":"string"}}})",
        .destructive = true,
        .idempotent = true,
        .handler = bind(tool_quit),
    });
    table.push_back({
        .name = "agent.enable",
        .title = "Turn agent access on or off",
        .description = agent_enable_description(),
        .input_schema =
            R"({"type":"object","properties":{"enabled":{"type":"boolean","description":"True registers the whole set, false removes it."}},"required":["enabled"]})",
        .output_schema =
            R"({"type":"object","properties":{"added":{"type":"array"},"removed":{"type":"array"},"files":{"type":"array"}}})",
        .idempotent = true,
        .handler = bind(agent_enable),
    });
    table.push_back({
        .name = "agent.status",
        .title = "Agent access status",
        .description = "Reports whether agent access is on, which MCP clients carry which Gearloft keys, and which "
                       "tools have a live agent server right now.",
        .input_schema = R"({"type":"object","properties":{},"required":[]})",
        .output_schema =
            R"({"type":"object","properties":{"enabled":{"type":"boolean"},"clients":{"type":"object"},"handshakes":{"type":"array"}}})",
        .read_only = true,
        .idempotent = true,
        .handler = bind(agent_status),
    });
    return table;
}

}  // namespace gl::agent_tools
