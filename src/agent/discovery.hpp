#pragma once
// The discovery file through which an agent server is found: one record per
// server in <agent dir>/<tool folder name>.json, written privately by the
// server that owns it and read strictly by everyone else. The launcher's
// server, its tool handshake, gearloft-mcp and suite tools all go through
// here, so they share one format and one rule for when a record is stale.
#include "core/json.hpp"
#include "core/util.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gl::agent {

// One server's record, in the order its members are written.
struct DiscoveryRecord {
    std::uint32_t schema = 1;
    std::uint32_t protocol = 1;
    std::string tool;
    std::string version;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string token;
    std::string started;
};
GL_JSON_WRITER(DiscoveryRecord, schema, protocol, tool, version, pid, port, token, started)

// A discovery file is a few hundred bytes; anything over this is not one.
inline constexpr std::size_t kDiscoveryMaxBytes = 65536;

// <agent dir>/<tool_folder_name(name)>.json
fs::path discovery_file(const fs::path& agent_dir, std::string_view name);

// The record as compact JSON: schema, protocol, tool, version, pid, port,
// token, started, in that order, no line break.
std::string discovery_json(const DiscoveryRecord& record);

// Reads a record from its JSON text: an object without repeated keys whose
// `tool` is a string, `token` a non-empty string of visible ASCII characters
// (it goes into a request header), `pid` a whole number that fits 32 bits and
// `port` one from 1 to 65535; `schema` and `protocol` default to 1 and must be
// 32-bit whole numbers when present; `version` and `started` default to ""
// and must be strings when present. Other members are ignored. The error
// says what is wrong.
std::expected<DiscoveryRecord, std::string> parse_discovery(std::string_view text);

// Reads and parses `file`, which must be a regular file (links followed) of
// at most kDiscoveryMaxBytes; a FIFO or a device is refused without waiting
// on it. The error names the file.
std::expected<DiscoveryRecord, std::string> read_discovery(const fs::path& file);

// Writes the record of `record.tool` into `agent_dir`: the folder's parents
// are created as needed, the folder itself readable by the user alone, and
// the file is written to a temporary name with user-only access from its
// creation, then renamed into place, so a reader sees a whole record or the
// previous one. Answers the file's path.
std::expected<fs::path, std::string> write_discovery(const fs::path& agent_dir, const DiscoveryRecord& record);

// A record is stale when its pid is 0 or names no running process (gone or
// a zombie). Nothing else makes it stale: a server that is busy, slow,
// refusing connections or answering errors may be in the middle of starting
// or under load, and its record is still how clients find it.
bool discovery_is_stale(const DiscoveryRecord& record);

// The record of `name` when its process runs. A file that cannot be read or
// parsed is left alone and gives nothing; a stale one is deleted (as by
// remove_stale_discovery) and gives nothing.
std::optional<DiscoveryRecord> find_live(const fs::path& agent_dir, std::string_view name);

// Deletes the discovery file of `name` when `seen` is stale and the file
// still holds that record (same pid and token, read back just before the
// removal), so that a server which replaced the record after `seen` was read
// keeps its file. Answers whether the file was deleted.
bool remove_stale_discovery(const fs::path& agent_dir, std::string_view name, const DiscoveryRecord& seen);

// Deletes the discovery file of `name` only while it names `pid` and
// `token`: what a server does with its own record when it stops, leaving
// the record of another server that took the name in the meantime. Answers
// whether the file was deleted.
bool remove_own_discovery(const fs::path& agent_dir, std::string_view name, std::uint32_t pid,
                          std::string_view token);

}  // namespace gl::agent
