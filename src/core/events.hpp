#pragma once
// Events from native code: delivered to the page (through the sink the shell
// installs) and to in-process listeners of the same name.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace gl::core::events {

inline constexpr const char* kInstallProgress = "install-progress";
inline constexpr const char* kAgentState = "agent-state";
// The registry of installed tools (installed.json) holds other content than
// before, whoever wrote it; the payload is an empty object.
inline constexpr const char* kInstalledChanged = "installed-changed";

using PageSink = std::function<void(const std::string& name, const Json& payload)>;

// Installed once by the shell; without a sink, events reach listeners only.
void set_page_sink(PageSink sink);

// Sends an event to the page and calls every listener of `name` (on the
// calling thread).
void emit(const std::string& name, const Json& payload);

using Listener = std::function<void(const Json& payload)>;
// Returns an id for `unlisten`.
int listen(const std::string& name, Listener listener);
void unlisten(int id);

}  // namespace gl::core::events
