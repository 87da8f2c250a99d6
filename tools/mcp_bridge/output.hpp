#pragma once
// The bridge's two outputs: JSON-RPC messages on stdout, one per line, and
// log lines on stderr.
#include "core/json.hpp"

#include <string>

namespace gl::mcp_bridge {

// JSON-RPC error codes the bridge answers with.
inline constexpr int kJsonRpcParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

void log(const std::string& line);

// A JSON-RPC answer or error for request `id`.
Json result_message(const Json& id, Json result);
Json error_message(const Json& id, int code, const std::string& message);

// Writes one message as a line; whole lines only, whichever thread sends.
void send(const Json& message);
void answer(const Json& id, Json result);
void fail(const Json& id, int code, const std::string& message);

}  // namespace gl::mcp_bridge
