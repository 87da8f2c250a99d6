// The launcher's agent tool definitions as published by /describe.
#include "agent/tools.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"

namespace gl::agent {

namespace {

// The three flags sit side by side as read_only, destructive and idempotent, and the compiler
// cannot notice two of them swapped. The handler stays empty, so all_handlers_present answers
// false for a table fresh from here. Both schemas are kept as plain text: a slip in a literal goes
// unnoticed until describe_tools parses it.
ToolDef def(const char* name, const char* title, bool read_only, bool destructive, bool idempotent,
            const char* description, const char* input, const char* output) {
    ToolDef d;
    d.name = name;
    d.title = title;
    d.description = description;
    d.input_schema = input;
    d.output_schema = std::string(output);
    d.read_only = read_only;
    d.destructive = destructive;
    d.idempotent = idempotent;
    return d;
}

}  // namespace

// The first stop wins. From kRunning the state becomes `why`; from kHeld it becomes kHeld | why,
// so 0x80 stopped with kTimedOut turns into 0x82. Any other value (0x01, 0x82) gives next == now
// and the function returns without writing, so a later stop never replaces the reason noted first.
void stop_call(std::atomic<std::uint8_t>& state, std::uint8_t why) {
    std::uint8_t now = state.load();
    for (;;) {
        std::uint8_t next = now == kRunning ? why : now == kHeld ? static_cast<std::uint8_t>(kHeld | why) : now;
        // A failed exchange puts the current state into `now`, so the loop chooses again from
        // fresh facts, for example when the handler took its hold between the load and the
        // exchange.
        if (next == now || state.compare_exchange_weak(now, next)) return;
    }
}

// A context without a state byte can never be stopped. With one, 0x01 answers true, while 0x81
// answers false because the held bit outweighs the noted stop.
bool call_stopped(const CallContext& ctx) {
    if (!ctx.state) return false;
    const std::uint8_t s = ctx.state->load();
    return (s & kHeld) == 0 && s != kRunning;
}

bool hold_call(const CallContext& ctx) {
    if (!ctx.state) return true;
    std::uint8_t now = kRunning;
    // There is no retry loop here, so the strong exchange is needed: a weak one may fail without
    // cause, leave `now` at kRunning and make a running call look stopped.
    if (ctx.state->compare_exchange_strong(now, kHeld)) return true;
    // After the failed exchange `now` is the state that was found: 0x80 or 0x81 means held already
    // and answers true, 0x01 means stopped and answers false.
    return (now & kHeld) != 0;
}

// Clears only the held bit: 0x80 goes back to kRunning and answers true, 0x82 becomes kTimedOut
// and answers false. On a call that is not held nothing is written, and the answer is just whether
// it still runs, so calling this before any hold was taken does no harm.
bool release_call(const CallContext& ctx) {
    if (!ctx.state) return true;
    std::uint8_t now = ctx.state->load();
    // When a stop is noted between the load and the exchange, the exchange fails and reloads
    // `now`. The next round then carries the stop over instead of overwriting it with kRunning.
    while ((now & kHeld) && !ctx.state->compare_exchange_weak(now, static_cast<std::uint8_t>(now & ~kHeld))) {
    }
    // A successful exchange leaves the old value in `now`, held bit included, hence the mask.
    return (now & ~kHeld) == kRunning;
}

void emit_call_progress(const CallContext& ctx, std::uint8_t pct, const std::string& message) {
    if (!ctx.hub) return;
    // The check travels along as a callable instead of being made here first, because a stop could
    // slip in between an early check and the sending. It refers to `ctx` and so must not be used
    // after this call's context is gone.
    emit_progress_if(*ctx.hub, ctx.call_id, pct, message, [&ctx] { return !call_stopped(ctx); });
}

// The names are the keys that attach_tool_handlers looks up, so a rename here needs the same
// rename there or the tool is left without a handler. Texts, hints and order all flow through
// describe_tools into schema_hash: changing a single title changes the published hash.
std::vector<ToolDef> launcher_tool_definitions() {
    std::vector<ToolDef> t;
    t.push_back(def(
        "catalog.list", "List the catalog", true, false, true,
        "Lists every tool the suite offers, with its version, category and install size. Coming soon entries are "
        "left out unless you ask for them.",
        R"({"type":"object","properties":{"includeComingSoon":{"type":"boolean","description":"Include tools that are announced but not released yet."}},"required":[]})",
        R"({"type":"object","properties":{"tools":{"type":"array"},"offline":{"type":"boolean"}}})"));
    t.push_back(def(
        "catalog.refresh", "Refresh the catalog", false, false, true,
        "Re-asks the update channel what the suite contains and reports where the answer came from.",
        R"({"type":"object","properties":{},"required":[]})",
        R"({"type":"object","properties":{"version":{"type":"string"},"source":{"type":"string"}}})"));
    t.push_back(def(
        "tool.status", "Tool status", true, false, true,
        "Reports what is installed, where, whether it is running, and whether its agent server can be reached. "
        "Without an id it reports every installed tool.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"A catalog id. Omit for every installed tool."}},"required":[]})",
        R"({"type":"object","properties":{"tools":{"type":"array"}}})"));
    t.push_back(def(
        "tool.install", "Install a tool", false, false, true,
        "Downloads and installs a catalog tool, then registers it with the MCP clients so it can be driven. Reports "
        "progress while it runs.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"The catalog id to install."}},"required":["id"]})",
        R"({"type":"object","properties":{"id":{"type":"string"},"version":{"type":"string"},"path":{"type":"string"}}})"));
    // The schema lists nothing as required because it does not express the real rule, which the
    // handler enforces: exactly one of `id` and `all: true`.
    t.push_back(def(
        "tool.update", "Update tools", false, false, true,
        "Brings one tool, or every installed tool, to the catalog version. Reports the version before and after for "
        "each one.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"The catalog id to update."},"all":{"type":"boolean","description":"Update every installed tool instead."}},"required":[]})",
        R"({"type":"object","properties":{"updated":{"type":"array"}}})"));
    t.push_back(def(
        "tool.uninstall", "Uninstall a tool", false, true, true,
        "Removes an installed tool's folder and its MCP client keys. Needs confirm: true, and without it reports "
        "exactly what it would remove.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to remove."},"confirm":{"type":"boolean","description":"Must be true. Without it nothing is removed."}},"required":["id","confirm"]})",
        R"({"type":"object","properties":{"removed":{"type":"string"}}})"));
    // The one definition here that is not idempotent: without `agent` or `background` the handler
    // goes straight to starting the tool, whether or not it is already open.
    t.push_back(def(
        "tool.launch", "Launch a tool", false, false, false,
        "Starts an installed tool. With agent: true it starts with agent consent and waits for its agent port, "
        "which is what you need before you can drive it. With background: true it comes up with no window, so the "
        "user keeps their screen.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to start."},"agent":{"type":"boolean","description":"Start it with its agent server on and return the port."},"background":{"type":"boolean","description":"Start it with no visible window and no taskbar entry. Implies agent. Ignored when the tool is already open, because one instance means one state."}},"required":["id"]})",
        R"({"type":"object","properties":{"pid":{"type":"integer"},"port":{"type":"integer"},"background":{"type":"boolean"},"attached":{"type":"boolean"}}})"));
    t.push_back(def(
        "tool.quit", "Quit a tool", false, true, true,
        "Asks a running tool to close. With force: true it is killed instead, which loses anything it had not "
        "saved.",
        R"({"type":"object","properties":{"id":{"type":"string","description":"The installed tool to close."},"force":{"type":"boolean","description":"Kill it rather than asking. Unsaved work is lost."}},"required":["id"]})",
        R"({"type":"object","properties":{"closed":{"type":"string"}}})"));
    t.push_back(def(
        "agent.enable", "Turn agent access on or off", false, false, true,
        "Writes or removes Gearloft's MCP server keys in Claude Code and Codex, and records the consent that lets "
        "the agent servers run at all.",
        R"({"type":"object","properties":{"enabled":{"type":"boolean","description":"True registers the whole set, false removes it."}},"required":["enabled"]})",
        R"({"type":"object","properties":{"added":{"type":"array"},"removed":{"type":"array"},"files":{"type":"array"}}})"));
    t.push_back(def(
        "agent.status", "Agent access status", true, false, true,
        "Reports whether agent access is on, which MCP clients carry which Gearloft keys, and which tools have a "
        "live agent server right now.",
        R"({"type":"object","properties":{},"required":[]})",
        R"({"type":"object","properties":{"enabled":{"type":"boolean"},"clients":{"type":"object"},"handshakes":{"type":"array"}}})"));
    return t;
}

// An empty table answers true, since nothing in it lacks a handler. The question makes sense only
// after the handlers have been attached.
bool all_handlers_present(const std::vector<ToolDef>& tools) {
    for (const auto& t : tools)
        if (!t.handler) return false;
    return true;
}

Json describe_tools(const std::vector<ToolDef>& tools) {
    auto schema = [](const std::string& text) -> Json {
        auto parsed = core::parse_json(text);
        // Publishing null for one unreadable schema keeps the rest of the table available instead
        // of failing the whole description.
        return parsed ? *parsed : Json(nullptr);
    };
    Json arr = Json::array();
    for (const auto& t : tools) {
        Json j = Json::object();
        j["name"] = t.name;
        j["title"] = t.title;
        j["description"] = t.description;
        j["inputSchema"] = schema(t.input_schema);
        // A definition without an output schema gets no `outputSchema` key at all, which a reader
        // can tell apart from the null of a text that did not parse.
        if (t.output_schema) j["outputSchema"] = schema(*t.output_schema);
        Json hints = Json::object();
        hints["readOnlyHint"] = t.read_only;
        hints["destructiveHint"] = t.destructive;
        hints["idempotentHint"] = t.idempotent;
        j["annotations"] = std::move(hints);
        arr.push_back(std::move(j));
    }
    return arr;
}

// The hash covers the serialized text, so it depends on the order of the array. It matches what
// clients see only when it is given the same array that is published. The result is 71 characters
// long: the 7 of the prefix and 64 hex digits.
std::expected<std::string, std::string> schema_hash(const Json& tools_array) {
    auto digest = platform::sha256(core::dump_compact(tools_array));
    if (!digest) return std::unexpected("Could not hash the tool table: " + digest.error());
    return "sha256:" + core::hex_lower(digest->data(), digest->size());
}

}  // namespace gl::agent
