#pragma once
// The catalog: the list of the suite's tools, as it comes from the channel,
// the cache or the built-in seed.
#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gl {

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

Json catalog_tool_to_json(const CatalogTool& tool);
Json catalog_to_json(const Catalog& catalog);
// Compact text, every key in its fixed order; parses back to the same value.
std::string write_catalog(const Catalog& catalog);

// The catalog built into the program; the empty catalog if it fails to parse.
Catalog seed_catalog();

}  // namespace gl
