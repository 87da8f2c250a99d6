/*
 * Turns JSON-RPC lines into HTTP requests to one agent server on loopback and sends back the
 * answers. The reading thread answers initialize and ping itself and gives each tools request a
 * detached thread, so a long call does not hold up later lines. A tool call runs from handle_line
 * through start_request and tools_call to post_call, while relay_ passes on its progress. mutex_
 * guards the in-flight table, the learnt tool names and the counts of running requests and posts;
 * a per-call abandon flag tells a call's thread to give up. finish() comes last, as it abandons
 * the calls still in flight.
 */
#include "bridge.hpp"

#include "agent/loopback.hpp"
#include "core/config.hpp"
#include "output.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

namespace gl::mcp_bridge {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls this bridge posts at once (the server runs up to eight).
constexpr std::size_t kMaxPosting = 6;
// How long a read-only call is tried again while the server says "busy".
constexpr auto kBusyRetryFor = 5s;
constexpr auto kConnectLimit = 2s;
constexpr auto kDescribeLimit = 10s;
constexpr auto kCancelLimit = 5s;
// How long an answer waits for its call's last progress on the stream.
constexpr auto kSettleLimit = 250ms;
// The gap kept between a call's last progress line and its answer; tools_call explains why.
constexpr auto kAfterProgress = 5ms;

// Sleeps up to `d`; false when `abandon` was set meanwhile.
bool pause_unless(const std::atomic<bool>& abandon, std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (abandon.load()) return false;
        // Sleeps in slices of at most 20 ms so that a cancellation is noticed soon. The cast
        // rounds down, so with 0.4 ms left it gives 0; the added 1 ms keeps the loop from
        // spinning.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            20ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms));
    }
    return !abandon.load();
}

// The error object of an agent answer, when it is one: {code, retryable}.
struct AnswerError {
    std::string code;
    bool retryable = false;
};
// Empty unless "ok" is the boolean false. A failed answer without a usable error object still
// counts as an error, with an empty code and retryable false, so it never matches "busy" or
// "not_found".
std::optional<AnswerError> answer_error(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto ok = answer.find("ok");
    if (ok == answer.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
    AnswerError e;
    const auto err = answer.find("error");
    if (err != answer.end() && err->is_object()) {
        const auto c = err->find("code");
        if (c != err->end() && c->is_string()) e.code = c->get<std::string>();
        const auto r = err->find("retryable");
        e.retryable = r != err->end() && r->is_boolean() && r->get<bool>();
    }
    return e;
}

}  // namespace

Bridge::Bridge(Options o) : target_(std::move(o)) {}

void Bridge::handle_line(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = core::parse_json(line);
    // No id can be read from a broken line, so the error carries a null id.
    if (!parsed) return fail(nullptr, kJsonRpcParseError, "Parse error: " + parsed.error());
    const Json& msg = *parsed;
    if (!msg.is_object()) return fail(nullptr, kInvalidRequest, "Invalid Request: send one JSON-RPC object per line.");
    const auto id_it = msg.find("id");
    const bool has_id = id_it != msg.end();
    Json id = has_id ? *id_it : Json();
    // An explicit null id is refused here as well, and so is 1.5; only a missing id makes the
    // message a notification.
    if (has_id && !id.is_string() && !id.is_number_integer())
        return fail(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or an integer.");
    const auto method_it = msg.find("method");
    if (method_it == msg.end()) {
        // A response to a request of ours; the bridge sends none, so it is dropped.
        if (has_id && (msg.contains("result") || msg.contains("error"))) return;
        return fail(id, kInvalidRequest, "Invalid Request: the message has no method.");
    }
    if (!method_it->is_string()) return fail(id, kInvalidRequest, "Invalid Request: the method must be a string.");
    const std::string method = method_it->get<std::string>();
    const auto params_it = msg.find("params");
    const Json params = params_it != msg.end() ? *params_it : Json::object();
    // Must come before the params check and the method dispatch: a notification gets no answer,
    // not even an error.
    if (!has_id) return notification(method, params);
    // Arrays pass here although the message asks for an object: initialize ignores their content
    // and tools_call refuses them as invalid params. An explicit null is refused.
    if (!params.is_object() && !params.is_array())
        return fail(id, kInvalidRequest, "Invalid Request: params must be an object.");

    if (method == "initialize") return answer(id, initialize(params));
    if (method == "ping") return answer(id, Json::object());
    if (method == "tools/list" || method == "tools/call") return start_request(id, method, params);
    fail(id, kMethodNotFound, "Method not found: " + method);
}

void Bridge::start_request(const Json& id, const std::string& method, const Json& params) {
    if (method == "tools/call") {
        // Recorded here, on the reading thread, so that a cancellation read
        // right after the request always finds it.
        std::lock_guard lock(mutex_);
        // The dumped JSON is the key, so the number 7 and the string "7" are different requests.
        // The cancellation lookup and the erase must build the key the same way.
        const std::string key = id.dump();
        if (in_flight_.contains(key))
            return fail(id, kInvalidRequest, "Invalid Request: request id " + key + " is already in use.");
        in_flight_[key] = InFlight{fresh_call_id()};
    }
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists, so finish() cannot see zero while a request is about
        // to start. tools/list is counted too, though it has no in-flight entry of its own.
        ++active_;
    }
    // Copies the request, because the thread outlives this function's arguments. The bridge itself
    // is captured by pointer and must live until the thread has lowered active_.
    auto body = [this, id, method, params] {
        std::optional<Json> reply;
        // An exception leaving a detached thread would end the whole process, so it becomes an
        // error answer for this request instead.
        try {
            if (method == "tools/list") reply = tools_list(id);
            else reply = tools_call(id, params);
        } catch (const std::exception& e) {
            reply = error_message(id, kInternalError, std::string("Internal error: ") + e.what());
        }
        {
            // The id is free again before the answer goes out: a client may
            // reuse it as soon as it has the answer.
            std::lock_guard lock(mutex_);
            in_flight_.erase(id.dump());
        }
        // An empty reply means the call was abandoned. The count drops only after sending, so
        // finish() also waits for the answer to go out.
        if (reply) send(*reply);
        std::lock_guard done(mutex_);
        --active_;
        idle_.notify_all();
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        // The body never ran, so its clean-up is done here. Otherwise the id would stay in use and
        // finish() would wait its full grace for a thread that does not exist.
        std::lock_guard lock(mutex_);
        in_flight_.erase(id.dump());
        --active_;
        fail(id, kInternalError, "Internal error: no thread to answer this request; try again.");
    }
}

void Bridge::finish() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, call] : in_flight_) {
            // Only raises the flag; each call's own thread sees it, posts /cancel if needed and
            // removes its entry.
            call.abandon->store(true);
            relay_.unwatch(call.call_id);
        }
    }
    {
        // Abandoned calls post their cancellation and end; others may still
        // answer within this grace.
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, 5s, [this] { return active_ == 0; });
    }
    // Stopped after the wait, so calls that finish within the grace can still use the relay.
    relay_.stop();
}

Json Bridge::initialize(const Json& params) const {
    Json result = Json::object();
    Json requested;
    if (params.is_object()) {
        const auto v = params.find("protocolVersion");
        if (v != params.end()) requested = *v;
    }
    // Stays null when the client names no version or sends no params object;
    // choose_protocol_version then has to pick without a request.
    result["protocolVersion"] = choose_protocol_version(requested);
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", "gearloft-mcp"}, {"version", config::kVersion}};
    const auto& t = target_.options().target;
    result["instructions"] =
        t == core::kProgramName
            ? "These tools drive the Gearloft launcher: list the catalog, install, update, launch and quit its "
              "tools, and check their status. Long calls report progress; a \"busy\" error means retry shortly."
            : "These tools drive " + t + " through its own agent server, started by Gearloft with agent access.";
    return result;
}

void Bridge::notification(const std::string& method, const Json& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    const auto request = params.find("requestId");
    if (request == params.end() || (!request->is_string() && !request->is_number_integer())) return;
    std::lock_guard lock(mutex_);
    // An id that is not found belongs to a call already answered or never made, and the
    // cancellation is dropped. The entry stays in the table until the call's thread erases it.
    auto it = in_flight_.find(request->dump());
    if (it == in_flight_.end()) return;
    // The call's own thread posts /cancel; from now on nothing is sent for it.
    it->second.abandon->store(true);
    relay_.unwatch(it->second.call_id);
}

std::expected<Bridge::Described, std::string> Bridge::describe() {
    auto ep = target_.record();
    if (!ep) return std::unexpected(ep.error());
    const std::string& who = target_.options().target;
    auto reply = agent::loopback_request(ep->port, ep->token, "GET", "/describe", std::nullopt, kConnectLimit,
                                         kDescribeLimit);
    if (!reply) {
        // Drops the remembered record, so that a later request does not keep to a server that
        // failed to answer.
        target_.forget();
        return std::unexpected("The agent server of " + who + " did not answer: " + reply.error());
    }
    auto parsed = core::parse_json(reply->body);
    if (reply->status != 200 || !parsed || !parsed->is_object())
        return std::unexpected("The agent server of " + who + " answered /describe with HTTP " +
                               std::to_string(reply->status) + ".");
    const auto tools_it = parsed->find("tools");
    if (tools_it == parsed->end() || !tools_it->is_array())
        return std::unexpected("The agent server of " + who + " answered /describe without a tool list.");
    Described d;
    d.tools = *tools_it;
    std::vector<std::string> names;
    std::set<std::string> read_only;
    for (const auto& t : d.tools) {
        // Entries without a string name are skipped here and in tools_list alike. The two filters
        // must agree, because tools_list looks up each name it keeps with at(), which throws for a
        // missing one.
        if (!t.is_object()) continue;
        const auto name = t.find("name");
        if (name == t.end() || !name->is_string()) continue;
        names.push_back(name->get<std::string>());
        const auto hints = t.find("annotations");
        if (hints != t.end() && hints->is_object()) {
            const auto ro = hints->find("readOnlyHint");
            if (ro != hints->end() && ro->is_boolean() && ro->get<bool>()) read_only.insert(names.back());
        }
    }
    d.names = build_name_table(names);
    // Locked only now, so the HTTP request above does not block other threads. Both tables are
    // replaced under one lock and therefore always come from the same /describe answer.
    std::lock_guard lock(mutex_);
    names_ = d.names;
    read_only_ = std::move(read_only);
    return d;
}

Json Bridge::tools_list(const Json& id) {
    auto described = describe();
    if (!described) return error_message(id, kInternalError, described.error());
    Json list = Json::array();
    for (const auto& t : described->tools) {
        if (!t.is_object()) continue;
        const auto name = t.find("name");
        if (name == t.end() || !name->is_string()) continue;
        list.push_back(list_entry(t, described->names.to_client.at(name->get<std::string>())));
    }
    return result_message(id, Json{{"tools", std::move(list)}});
}

std::optional<std::string> Bridge::agent_name(const std::string& client_name) {
    std::lock_guard lock(mutex_);
    // Empty until the first successful describe(), which tools_call takes as a reason to ask the
    // server.
    if (!names_) return std::nullopt;
    auto it = names_->to_agent.find(client_name);
    if (it == names_->to_agent.end()) return std::nullopt;
    return it->second;
}

// Takes the server's own tool name, not the client's. A tool that is unknown or lacks the hint
// counts as not read-only, so post_call does not repeat it after a busy error.
bool Bridge::read_only(const std::string& name) {
    std::lock_guard lock(mutex_);
    return read_only_.contains(name);
}

std::optional<Json> Bridge::tools_call(const Json& id, const Json& params) {
    InFlight call;
    {
        std::lock_guard lock(mutex_);
        auto it = in_flight_.find(id.dump());
        if (it == in_flight_.end()) return std::nullopt;
        // The copy shares its abandon flag with the table entry, so a cancellation still reaches
        // this thread after the lock is released.
        call = it->second;
    }
    if (!params.is_object()) return error_message(id, kInvalidParams, "Invalid params: tools/call needs a tool name.");
    const auto name_it = params.find("name");
    if (name_it == params.end() || !name_it->is_string())
        return error_message(id, kInvalidParams, "Invalid params: tools/call needs a tool name.");
    const std::string name = name_it->get<std::string>();
    Json arguments = Json::object();
    if (const auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
    if (!arguments.is_object()) return error_message(id, kInvalidParams, "Invalid params: arguments must be an object.");
    Json progress_token;
    if (const auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        const auto t = meta->find("progressToken");
        if (t != meta->end() && (t->is_string() || t->is_number_integer())) progress_token = *t;
    }

    // A name missing from a table already learnt also leads to a new /describe, so a tool the
    // server added later is found on its first call.
    auto tool = agent_name(name);
    if (!tool) {
        // The names are learnt from /describe; a client may call before listing.
        auto described = describe();
        if (call.abandon->load()) return std::nullopt;
        // Trouble with the server is reported as a failed tool result, while a malformed request
        // or an unknown tool gets a JSON-RPC error.
        if (!described) return result_message(id, error_call_result(described.error()));
        tool = agent_name(name);
    }
    if (!tool) return error_message(id, kInvalidParams, "Unknown tool: " + name);

    auto ep = target_.record();
    if (call.abandon->load()) return std::nullopt;  // a cancelled request gets no answer
    if (!ep) return result_message(id, error_call_result(ep.error()));

    // Watching starts before the post, so that progress sent early in the call is not missed.
    if (!progress_token.is_null()) relay_.watch(*ep, call.call_id, progress_token);
    auto posted = post_call(*ep, call.call_id, *tool, arguments, call);
    // The answer names the last event of its call; waiting for that event lets progress still on
    // the stream go out first. Zero means there is none to wait for.
    if (posted && posted->last_event != 0 && !progress_token.is_null()) relay_.settle(posted->last_event, kSettleLimit);
    const auto last_progress = relay_.unwatch(call.call_id);
    // Checked once more after settling, since a cancellation may have arrived during that wait.
    if (!posted || call.abandon->load()) return std::nullopt;
    // Some clients run notification handlers a turn after they handle an
    // answer read in the same piece of input; a progress line right before
    // the answer would reach them after it. A moment between the two keeps
    // them apart.
    if (last_progress) std::this_thread::sleep_until(*last_progress + kAfterProgress);
    return result_message(id, std::move(posted->result));
}

std::optional<Bridge::Posted> Bridge::post_call(const DiscoveryRecord& ep, const std::string& call_id, const std::string& tool,
                                      const Json& arguments, const InFlight& call) {
    Json body = Json::object();
    body["id"] = call_id;
    body["tool"] = tool;
    body["args"] = arguments;
    const std::string text = core::dump_compact(body);
    const std::string& who = target_.options().target;
    // Taken before the wait for a slot, so queueing time uses up part of the retry time as well.
    const auto started = Clock::now();
    auto pause = 50ms;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            while (posting_ >= kMaxPosting) {
                // Raising the abandon flag does not signal slot_free_, so the wait ends every 50
                // ms to look at it.
                slot_free_.wait_for(lock, 50ms);
                if (call.abandon->load()) return std::nullopt;
            }
            if (call.abandon->load()) return std::nullopt;
            ++posting_;
        }
        // The slot is held only for the request itself, not for the pause between tries. The flag
        // is passed along so that a cancellation can reach a request under way.
        auto reply = agent::loopback_request(ep.port, ep.token, "POST", "/call", text, kConnectLimit, 0ms,
                                             call.abandon.get());
        {
            std::lock_guard lock(mutex_);
            --posting_;
        }
        slot_free_.notify_one();
        // Looked at before the reply, because a cancelled call gets no answer even when one has
        // come in. The server may be running the call by now, so it is told to stop.
        if (call.abandon->load()) {
            post_cancel(ep, call_id);
            return std::nullopt;
        }
        // Without an answer it is unknown whether the tool ran, so the call is not posted again.
        if (!reply) {
            target_.forget();
            return Posted{error_call_result("The agent server of " + who + " did not answer the call: " + reply.error())};
        }
        auto parsed = core::parse_json(reply->body);
        const bool has_answer = parsed && parsed->is_object() && parsed->contains("ok");
        // A 503 without an answer is the server's connection limit: the call
        // never started, so it is tried again whatever the tool.
        const bool refused = reply->status == 503 && !has_answer;
        const auto err = has_answer ? answer_error(*parsed) : std::nullopt;
        // A "busy" error inside an answer is retried only for a read-only tool; for others it goes
        // to the client as the call's result.
        const bool busy = refused || (err && err->code == "busy" && err->retryable && read_only(tool));
        // The time is checked before the pause, so a busy answer at 4.9 s still leads to one more
        // try.
        if (busy && Clock::now() - started < kBusyRetryFor) {
            if (!pause_unless(*call.abandon, pause)) {
                post_cancel(ep, call_id);
                return std::nullopt;
            }
            // Pauses run 50, 100, 200 and then 400 ms, which stays the longest.
            pause = std::min<std::chrono::milliseconds>(pause * 2, 400ms);
            continue;
        }
        if (refused)
            return Posted{error_call_result("busy: The agent server of " + who +
                                            " is handling too many requests; try again shortly.")};
        if (!has_answer)
            return Posted{error_call_result("The agent server of " + who + " answered HTTP " +
                                            std::to_string(reply->status) + " without a JSON answer.")};
        return Posted{call_result(*parsed), reply->last_event};
    }
}

// Posts /cancel for a call this bridge may already have posted. The server
// may not have admitted the call yet when the cancellation arrives, so an
// answer of "not_found" is tried again for a moment.
void Bridge::post_cancel(const DiscoveryRecord& ep, const std::string& call_id) {
    const std::string body = core::dump_compact(Json{{"id", call_id}});
    // Up to five posts with 100 ms after each "not_found", so about half a second of pauses in
    // all.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto reply = agent::loopback_request(ep.port, ep.token, "POST", "/cancel", body, kConnectLimit, kCancelLimit);
        if (!reply) {
            log("could not cancel " + call_id + ": " + reply.error());
            return;
        }
        auto parsed = core::parse_json(reply->body);
        auto err = parsed ? answer_error(*parsed) : std::nullopt;
        // Success, any other error and an unreadable answer all end the attempts.
        if (!err || err->code != "not_found") return;
        std::this_thread::sleep_for(100ms);
    }
}

// Gives ids such as "mcp-4120-73105-1": process id, a random number below 1000000 fixed for the
// process, then a running count. The first two keep bridges on the same server apart.
// start_request calls this with mutex_ held.
std::string Bridge::fresh_call_id() {
    static const std::string prefix = [] {
        std::random_device rd;
        return "mcp-" + std::to_string(platform::current_pid()) + "-" + std::to_string(rd() % 1000000) + "-";
    }();
    return prefix + std::to_string(++next_call_);
}

}  // namespace gl::mcp_bridge
