/*
 * Builds call results and turns them and events into JSON text. The to_json overloads assemble a
 * tree in which an unset optional leaves its key out. The serialize functions dump that tree and
 * answer an exception with a fixed body.
 */
#include "agent/protocol.hpp"

namespace gl::agent {

CallResult error_result(std::string code, std::string message, bool retryable) {
    CallResult r;
    r.ok = false;
    r.error = AgentError{std::move(code), std::move(message), retryable};
    return r;
}

CallResult text_result(std::string text, Json structured) {
    CallResult r;
    r.ok = true;
    ContentItem item;
    item.type = "text";
    item.text = std::move(text);
    r.content = std::vector<ContentItem>{std::move(item)};
    // A null Json still sets the optional, so the answer then carries "structured":null instead of
    // lacking the key.
    r.structured = std::move(structured);
    return r;
}

Json to_json(const ContentItem& c) {
    Json j = Json::object();
    j["type"] = c.type;
    if (c.text) j["text"] = *c.text;
    if (c.mimeType) j["mimeType"] = *c.mimeType;
    if (c.data) j["data"] = *c.data;
    return j;
}

Json to_json(const CallResult& r) {
    Json j = Json::object();
    j["ok"] = r.ok;
    // An empty list is still written, as "content":[].
    if (r.content) {
        Json items = Json::array();
        for (const auto& c : *r.content) items.push_back(to_json(c));
        j["content"] = std::move(items);
    }
    if (r.structured) j["structured"] = *r.structured;
    if (r.error) j["error"] = *r.error;
    return j;
}

std::string serialize_result(const CallResult& r) {
    // The tree is built inside the try too, so a throw from to_json also ends in the fallback.
    try {
        return to_json(r).dump();
    } catch (const std::exception&) {
        return std::string(kUnserializableBody);
    }
}

Json to_json(const AgentEvent& e) {
    Json j = Json::object();
    j["seq"] = e.seq;
    j["kind"] = e.kind;
    if (e.callId) j["callId"] = *e.callId;
    // Presence is tested, not the value, so a pct of 0 is written.
    if (e.pct) j["pct"] = *e.pct;
    if (e.level) j["level"] = *e.level;
    j["message"] = e.message;
    return j;
}

std::string serialize_event(const AgentEvent& e) {
    try {
        return to_json(e).dump();
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace gl::agent
