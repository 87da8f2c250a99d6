/*
 * Translates between the agent server's JSON and what an MCP client accepts, without I/O or shared
 * state. Tool names go through a two-way table, so a name the client sends back can be traced to
 * the agent's own. Missing or mistyped fields are left out or given defaults instead of raising
 * errors.
 */
#include "rules.hpp"

#include <set>

namespace gl::mcp_bridge {

std::string choose_protocol_version(const Json& requested) {
    if (requested.is_string()) {
        const auto& v = requested.get_ref<const std::string&>();
        for (const auto& known : kProtocolVersions)
            if (v == known) return v;
    }
    // Also reached when the requested version is missing or not a string.
    return kProtocolVersions.front();
}

std::string client_tool_name(std::string_view agent_name) {
    std::string out;
    for (char c : agent_name) {
        // Works on bytes, so a two-byte UTF-8 letter becomes two underscores.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        out += keep ? c : '_';
        if (out.size() == kMaxToolName) break;
    }
    if (out.empty()) out = "tool";
    return out;
}

NameTable build_name_table(const std::vector<std::string>& agent_names) {
    NameTable table;
    std::set<std::string> taken;
    for (const auto& name : agent_names) {
        // A repeated agent name keeps its first entry; a second one would leave two client names
        // for one tool.
        if (table.to_client.contains(name)) continue;
        std::string base = client_tool_name(name);
        std::string candidate = base;
        // "a.b" and "a_b" both give "a_b", so the later one becomes "a_b_2"; the outcome depends
        // on the order of the input.
        for (int n = 2; taken.contains(candidate); ++n) {
            const std::string suffix = "_" + std::to_string(n);
            // The base gives way to the suffix: a 64-byte base is cut to 62 bytes before "_2",
            // which keeps the total at 64.
            candidate = base.substr(0, std::min(base.size(), kMaxToolName - suffix.size())) + suffix;
        }
        taken.insert(candidate);
        table.to_agent[candidate] = name;
        table.to_client[name] = candidate;
    }
    return table;
}

Json list_entry(const Json& described, const std::string& client_name) {
    Json entry = Json::object();
    entry["name"] = client_name;
    if (described.contains("title") && described["title"].is_string()) entry["title"] = described["title"];
    if (described.contains("description") && described["description"].is_string())
        entry["description"] = described["description"];
    // Clients require an object schema for the arguments.
    Json input = described.value("inputSchema", Json());
    if (!input.is_object()) input = Json{{"type", "object"}};
    entry["inputSchema"] = input;
    if (described.contains("outputSchema") && described["outputSchema"].is_object())
        entry["outputSchema"] = described["outputSchema"];
    if (described.contains("annotations") && described["annotations"].is_object())
        entry["annotations"] = described["annotations"];
    return entry;
}

Json error_call_result(const std::string& text) {
    Json r = Json::object();
    r["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
    r["isError"] = true;
    return r;
}

Json call_result(const Json& answer) {
    if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean())
        return error_call_result("The agent server sent an answer without \"ok\": " + core::dump_compact(answer));
    Json r = Json::object();
    Json content = Json::array();
    if (answer.contains("content") && answer["content"].is_array()) content = answer["content"];
    const bool ok = answer["ok"].get<bool>();
    if (!ok) {
        // Defaults that are replaced one by one, so a failure without error details still reads
        // "error: The call failed."
        std::string code = "error", message = "The call failed.";
        if (answer.contains("error") && answer["error"].is_object()) {
            const Json& e = answer["error"];
            if (e.contains("code") && e["code"].is_string()) code = e["code"].get<std::string>();
            if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
        }
        // Added after the content the agent sent, which is kept.
        content.push_back(Json{{"type", "text"}, {"text", code + ": " + message}});
    }
    r["content"] = content;
    if (answer.contains("structured") && !answer["structured"].is_null()) {
        // Clients read structuredContent as an object; other values are wrapped.
        const Json& s = answer["structured"];
        // For example, 5 becomes {"value": 5}, while an object passes unchanged.
        r["structuredContent"] = s.is_object() ? s : Json{{"value", s}};
    }
    if (!ok) r["isError"] = true;
    return r;
}

}  // namespace gl::mcp_bridge
