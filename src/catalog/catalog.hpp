#pragma once
// The catalog: the list of the suite's tools, as it comes from the channel,
// the cache or the built-in seed.
#include "core/channel_config.hpp"
#include "core/data.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gl::catalog {

struct Detect {
    std::vector<std::string> registry;
    std::vector<std::string> paths;
    std::vector<std::string> dataDirs;
    bool operator==(const Detect&) const = default;
};

struct CatalogTool {
    std::string id;
    std::string name;
    std::string tagline;
    std::string description;
    std::string category;
    std::string version;
    std::string released;
    std::uint64_t size = 0;
    std::uint64_t downloadSize = 0;
    std::string sha256;
    std::string file;
    std::string exe;
    std::vector<std::string> args;
    std::string icon;
    std::string notes;
    std::string status = "available";
    std::optional<Detect> detect;
    bool operator==(const CatalogTool&) const = default;
};

struct Catalog {
    std::uint32_t schema = 1;
    std::string generated;
    std::vector<CatalogTool> tools;
    bool operator==(const Catalog&) const = default;
};

// Strict reading (duplicate keys, missing required keys, wrong types, null
// outside `detect`, trailing text all fail); unknown keys are skipped.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);
// Reading of one entry from an already parsed value (command arguments).
std::expected<CatalogTool, std::string> catalog_tool_from_json(const Json& value);
// The problem with a value given as a catalog entry, or nothing (ArgSpec shape).
std::optional<std::string> catalog_tool_shape(const Json& value);

Json catalog_tool_to_json(const CatalogTool& tool);
Json catalog_to_json(const Catalog& catalog);
// Compact text, every key in its fixed order; parses back to the same value.
std::string write_catalog(const Catalog& catalog);

// The catalog built into the program; the empty catalog if it fails to parse.
Catalog seed_catalog();
// The built-in text itself (indented JSON).
std::string seed_catalog_text();

// ---- the channel, the cache and the fallback chain ----

// What `get_catalog` answers.
struct CatalogAnswer {
    Catalog catalog;
    bool offline = false;
    std::uint64_t fetchedAt = 0;  // seconds since 1970-01-01 UTC
};

// {"catalog", "offline", "fetchedAt"} in that order.
Json catalog_answer_to_json(const CatalogAnswer& answer);

// A cache not older than this (seconds) is answered without asking the channel.
inline constexpr std::uint64_t kCacheFreshSeconds = 300;

struct CachedCatalog {
    Catalog catalog;
    std::uint64_t age = 0;  // seconds; the largest value when the time is unknown or in the future
};

// <cache>/catalog.json
fs::path catalog_cache_path(const core::DataPaths& paths);
// The cached catalog and its age; nothing when missing, unreadable or corrupt.
std::optional<CachedCatalog> load_cache(const core::DataPaths& paths);

// GET base + "/catalog" (connect 3 s, whole exchange 6 s); the body decoded
// by the charset its Content-Type names (UTF-8 otherwise) and parsed.
std::expected<Catalog, std::string> fetch_from_channel(const core::ChannelConfig& channel);

// Fresh cache (unless forced), then the channel (rewriting the cache), then
// the cache of any age, then the seed. Never fails.
CatalogAnswer get_catalog(const core::DataPaths& paths, bool force, const core::ChannelConfig& channel);

// The name people know the tool `id` by: the cached catalog's, else the
// built-in catalog's, else the id itself. Never asks the channel.
std::string tool_display_name(const core::DataPaths& paths, const std::string& id);

// "channel", "cache" or "seed": where an answer's catalog came from.
std::string catalog_source(const CatalogAnswer& answer, const core::DataPaths& paths);
// "Catalog <generated> from <source>, <n> tools."
std::string catalog_summary(const CatalogAnswer& answer, const std::string& source);

}  // namespace gl::catalog
