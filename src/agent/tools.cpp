// A call's state as its handler sees it, and a tool table as /describe
// publishes it.
#include "agent/tools.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"

namespace gl::agent {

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
