/*
 * Takes a call request from its JSON body to its result. The body handler checks it and run_call
 * admits it, giving each call its own detached worker and then blocking on a future. Workers line
 * up in the shared registry, whose mutex guards the queue, the map of calls in flight and the two
 * running counts. Stopping a call only marks its atomic state and wakes the workers; the worker
 * itself leaves the queue and the map, so an entry can outlive the answer its caller got.
 */
#include "agent/calls.hpp"

#include "core/util.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace gl::agent {

namespace {

using namespace std::chrono_literals;

// Expects a state that is no longer kRunning: whatever is not exactly kTimedOut is reported as a
// cancellation.
CallResult state_result(std::uint8_t state) {
    if (state == kTimedOut) return error_result(code::kTimeout, "That call ran out of time.", true);
    return error_result(code::kCancelled, "That call was cancelled.", false);
}

// The caller must hold the registry mutex. Entries are matched by pointer, and one that has
// already left the queue is simply not found.
void remove_from_queue(CallRegistry& r, const std::shared_ptr<CallEntry>& entry) {
    std::erase(r.queue, entry);
}

// The thread of one call: waits for its turn, runs the tool, and sends the outcome.
void serve_call(std::shared_ptr<CallRegistry> r, std::shared_ptr<CallEntry> entry, ToolHandler handler,
                Json args, CallContext context, std::promise<CallResult> result) {
    platform::set_thread_name("agent-call-" + entry->id);
    std::unique_lock lock(r->mutex);
    for (;;) {
        // The state is looked at before the turn, so a call stopped while queued leaves without
        // its handler ever running.
        std::uint8_t state = entry->state->load();
        if (state != kRunning) {
            remove_from_queue(*r, entry);
            r->calls.erase(entry->id);
            lock.unlock();
            r->wake.notify_all();
            result.set_value(state_result(state));
            return;
        }
        bool at_head = !r->queue.empty() && r->queue.front() == entry;
        // Read-only calls may overlap each other, while any other call runs alone. Since only the
        // head may start, order is kept: with read A running and write B queued before read C, C
        // waits behind B although it could run beside A.
        bool may_start = entry->read_only ? r->running_other == 0 : r->running_read_only + r->running_other == 0;
        if (at_head && may_start) {
            r->queue.pop_front();
            (entry->read_only ? r->running_read_only : r->running_other) += 1;
            // The handler runs without the lock, so other calls can be admitted, started and
            // cancelled meanwhile.
            lock.unlock();
            // The worker always gives its place back, also when the tool throws.
            std::optional<CallResult> produced;
            try {
                produced = handler(args, context);
            } catch (...) {
            }
            // Read once, when the handler is done: a stop that arrives after this no longer
            // changes what the worker sends.
            std::uint8_t after = entry->state->load();
            lock.lock();
            unsigned& count = entry->read_only ? r->running_read_only : r->running_other;
            if (count > 0) --count;
            r->calls.erase(entry->id);
            lock.unlock();
            r->wake.notify_all();
            // A stopped call answers its stop, in the handler's own words
            // when the handler noticed the cancel (they say what it left
            // behind); a call that ended held finished what it had begun.
            const bool handler_saw_cancel = after == kCancelled && produced && produced->error &&
                                            produced->error->code == code::kCancelled;
            if (after != kRunning && !(after & kHeld) && !handler_saw_cancel) result.set_value(state_result(after));
            else if (produced) result.set_value(std::move(*produced));
            // A handler that threw sends nothing: the promise breaks.
            return;
        }
        // The wait is bounded because not every change comes with a wake-up: starting a call pops
        // the queue without notifying, and a time-out is marked without the mutex, so its
        // notification can fall between the check above and this wait.
        r->wake.wait_for(lock, 250ms);
    }
}

// `ok` is what tells a failed parse from a body that is the literal null, since both give a null
// Json.
Json parse_body(std::string_view body, bool& ok) {
    // Large bodies are valid as a rule: they are parsed where they lie.
    auto parsed = core::utf8_valid(body) ? core::parse_json(body) : core::parse_json(core::utf8_sanitize(body));
    ok = parsed.has_value();
    return ok ? *parsed : Json();
}

// A missing key, a value that is not a string and an empty string all count as absent; blanks are
// not trimmed.
std::optional<std::string> nonempty_string(const Json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

RegistryLoad registry_load(CallRegistry& r) {
    std::lock_guard lock(r.mutex);
    return {r.running_read_only + r.running_other > 0, r.queue.size()};
}

// Blocks the calling thread until the result or the time limit. The worker gets its own copies of
// the handler and the registry pointer, because after a time-out it goes on running when this
// function has returned.
CallResult run_call(const std::shared_ptr<CallRegistry>& r, const ToolDef& tool, const std::string& id, Json args,
                    std::uint64_t timeout_ms) {
    auto entry = std::make_shared<CallEntry>();
    entry->id = id;
    entry->read_only = tool.read_only;
    {
        std::lock_guard lock(r->mutex);
        // Check and insertion share one lock, so two requests with the same id cannot both pass.
        // The id is free again once the worker has erased it, which after a time-out may be well
        // after the answer.
        if (r->calls.contains(id))
            return error_result(code::kBadArgs, "Call id " + id + " is already in flight.", false);
        // Queued and running calls count together: with 3 reads running and 5 calls queued the
        // next one is refused. A timed-out call keeps its place until its handler returns.
        if (r->queue.size() + r->running_read_only + r->running_other >= kMaxCallsInFlight)
            return error_result(code::kBusy,
                                "The launcher already has the maximum number of agent calls in flight; retry shortly.",
                                true);
        r->calls.emplace(id, entry);
        r->queue.push_back(entry);
    }
    std::promise<CallResult> promise;
    std::future<CallResult> future = promise.get_future();
    CallContext context{id, r->hub, entry->state};
    try {
        std::thread(serve_call, r, entry, tool.handler, std::move(args), std::move(context), std::move(promise))
            .detach();
    } catch (const std::system_error&) {
        {
            // Without this rollback an entry with no worker would reach the head of the queue and
            // hold up every call behind it.
            std::lock_guard lock(r->mutex);
            remove_from_queue(*r, entry);
            r->calls.erase(id);
        }
        r->wake.notify_all();
        return error_result(code::kInternal, "The launcher could not start a worker for that call; retry shortly.",
                            true);
    }

    // A limit too far away to be represented is no limit.
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    // Milliseconds left until the clock's largest time point. Adding a longer limit to `now` would
    // overflow, so such a call waits without a deadline.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count();
    bool ready = true;
    if (timeout_ms < static_cast<std::uint64_t>(room))
        ready = future.wait_until(now + std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    else
        future.wait();
    if (ready) {
        // When the handler threw, the worker destroyed its promise unset, and get() reports that
        // as a future_error.
        try {
            return future.get();
        } catch (const std::future_error&) {
            return error_result(code::kInternal, "That call ended without a result.", false);
        }
    }
    // The limit runs from admission, so time spent queued counts. A queued worker wakes and drops
    // out; a running handler learns of the stop only by looking at the state.
    stop_call(*entry->state, kTimedOut);
    r->wake.notify_all();
    return error_result(code::kTimeout, "That call did not finish within " + std::to_string(timeout_ms) + " ms.",
                        true);
}

// Success means the call was found and asked to stop, not that it has ended.
CallResult cancel_call(CallRegistry& r, const std::string& id) {
    {
        std::lock_guard lock(r.mutex);
        auto it = r.calls.find(id);
        if (it == r.calls.end()) return error_result(code::kNotFound, "No call " + id + " is in flight.", false);
        stop_call(*it->second->state, kCancelled);
    }
    r.wake.notify_all();
    CallResult ok;
    ok.ok = true;
    return ok;
}

// With a default of 300000, a timeoutMs of 5000 gives 5000, while 0, -5, 2.5 and "5000" all give
// 300000.
std::uint64_t call_timeout_ms(const Json& body, std::uint64_t default_timeout_ms) {
    if (!body.is_object()) return default_timeout_ms;
    auto it = body.find("timeoutMs");
    if (it != body.end() && it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > 0) return v;
    }
    return default_timeout_ms;
}

CallResult handle_call_body(const std::shared_ptr<CallRegistry>& registry, const std::vector<ToolDef>& tools,
                            std::string_view body, std::uint64_t default_timeout_ms, std::string* call_id) {
    bool ok = false;
    Json request = parse_body(body, ok);
    if (!ok) return error_result(code::kBadArgs, "The request body is not valid JSON.", false);
    auto id = nonempty_string(request, "id");
    if (!id) return error_result(code::kBadArgs, "Every call needs an id.", false);
    // Set before the tool is looked up, so the caller knows the id even when a later check fails;
    // it stays untouched when the body has no usable id.
    if (call_id) *call_id = *id;
    auto name = nonempty_string(request, "tool");
    if (!name) return error_result(code::kBadArgs, "Every call needs a tool name.", false);
    const ToolDef* tool = nullptr;
    for (const auto& t : tools)
        if (t.name == *name) { tool = &t; break; }
    if (!tool) return error_result(code::kNotFound, "This tool has no " + *name + ".", false);
    Json args = Json::object();
    // Missing or null args become an empty object; other values reach the handler unchecked. Only
    // this member is moved out, so timeoutMs can still be read from the request below.
    if (auto it = request.find("args"); it != request.end() && !it->is_null()) args = std::move(*it);
    return run_call(registry, *tool, *id, std::move(args), call_timeout_ms(request, default_timeout_ms));
}

// Broken JSON and a missing or empty id get the same answer.
CallResult handle_cancel_body(CallRegistry& registry, std::string_view body) {
    bool ok = false;
    Json request = parse_body(body, ok);
    auto id = ok ? nonempty_string(request, "id") : std::nullopt;
    if (!id) return error_result(code::kBadArgs, "Send the id of the call to cancel.", false);
    return cancel_call(registry, *id);
}

}  // namespace gl::agent
