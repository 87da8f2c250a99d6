// Getting the catalog: the channel request, the cache file and the fallback
// chain that always ends in some catalog.
#include "catalog/catalog.hpp"
#include "catalog/charset.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <limits>
#include <system_error>

namespace gl::catalog {

namespace {

// A catalog larger than this is refused rather than held in memory.
constexpr std::size_t kCatalogLimit = 64u << 20;

}  // namespace

Json catalog_answer_to_json(const CatalogAnswer& a) {
    Json j = Json::object();
    j["catalog"] = catalog_to_json(a.catalog);
    j["offline"] = a.offline;
    j["fetchedAt"] = a.fetchedAt;
    return j;
}

fs::path catalog_cache_path(const core::DataPaths& paths) { return paths.cache / "catalog.json"; }

// An unreadable or unparsable file gives nullopt, which get_catalog treats like having no cache.
// The age comes from the file's modification time, not from anything inside the catalog.
std::optional<CachedCatalog> load_cache(const core::DataPaths& paths) {
    const fs::path file = catalog_cache_path(paths);
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    // The maximum stands for an unknown age. It stays when the time cannot be read or lies in the
    // future, so the freshness test in get_catalog fails while the content remains usable as the
    // offline fallback.
    std::uint64_t age = std::numeric_limits<std::uint64_t>::max();
    std::error_code ec;
    auto mtime = fs::last_write_time(file, ec);
    if (!ec) {
        auto modified = std::chrono::file_clock::to_sys(mtime);
        auto now = std::chrono::system_clock::now();
        if (modified <= now)
            age = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    }
    auto catalog = parse_catalog(*text);
    if (!catalog) return std::nullopt;
    return CachedCatalog{std::move(*catalog), age};
}

std::expected<Catalog, std::string> fetch_from_channel(const core::ChannelConfig& channel) {
    // Allows 3 seconds to connect and 6 for the whole exchange; the 0 sets no separate read limit.
    auto request = http::channel_request(channel, "/catalog", http::Timeouts{3000, 6000, 0});
    if (!request) return std::unexpected(request.error());
    auto answer = http::get_text(*request, kCatalogLimit);
    if (!answer) {
        const http::Failure& f = answer.error();
        if (f.kind == http::Failure::Kind::Status)
            return std::unexpected("The channel answered status " + std::to_string(f.head.status));
        if (f.kind == http::Failure::Kind::TooLarge) return std::unexpected(std::string("The channel's catalog is too large"));
        return std::unexpected(f.text);
    }
    // The body must become UTF-8 by its declared charset before parsing.
    std::string text = decode_text(answer->body, answer->head.content_type);
    auto catalog = parse_catalog(text);
    if (!catalog) return std::unexpected("The channel's catalog is not valid: " + catalog.error());
    return catalog;
}

// `force` skips only the fresh-cache shortcut: if the channel then fails, the cache is still read,
// whatever its age, and the seed comes last.
CatalogAnswer get_catalog(const core::DataPaths& paths, bool force, const core::ChannelConfig& channel) {
    if (!force) {
        if (auto cached = load_cache(paths); cached && cached->age < kCacheFreshSeconds) {
            std::uint64_t now = core::now_unix_seconds();
            // Turns the age back into a fetch time: at now = 1000 with an age of 300 the answer
            // says 700. The comparison keeps the unsigned subtraction from wrapping.
            return {std::move(cached->catalog), false, now >= cached->age ? now - cached->age : 0};
        }
    }
    if (auto fetched = fetch_from_channel(channel)) {
        (void)platform::create_dirs_with_mode(paths.cache, 0755);
        // A cache that cannot be written is not an error: the answer stands.
        (void)platform::replace_file(catalog_cache_path(paths), write_catalog(*fetched));
        // The catalog is moved out only after write_catalog has read it for the cache.
        return {std::move(*fetched), false, core::now_unix_seconds()};
    }
    Catalog catalog;
    if (auto cached = load_cache(paths)) catalog = std::move(cached->catalog);
    else catalog = seed_catalog();
    // Here fetchedAt is the moment of this answer, not when the cached catalog was obtained.
    return {std::move(catalog), true, core::now_unix_seconds()};
}

// The cached catalog is searched before the seed. An empty name counts as no match, so the seed
// can still supply one before the bare id is used.
std::string tool_display_name(const core::DataPaths& paths, const std::string& id) {
    auto cached = load_cache(paths);
    for (const Catalog& catalog : {cached ? cached->catalog : Catalog{}, seed_catalog()})
        for (const auto& tool : catalog.tools)
            if (tool.id == id && !tool.name.empty()) return tool.name;
    return id;
}

std::string catalog_source(const CatalogAnswer& answer, const core::DataPaths& paths) {
    // A fresh cache hit also has offline false, so it is reported as "channel" too.
    if (!answer.offline) return "channel";
    std::error_code ec;
    auto st = fs::status(catalog_cache_path(paths), ec);
    return ec || !fs::exists(st) ? "seed" : "cache";
}

std::string catalog_summary(const CatalogAnswer& answer, const std::string& source) {
    const std::string& when = answer.catalog.generated;
    return "Catalog " + (when.empty() ? std::string("(undated)") : when) + " from " + source + ", " +
           std::to_string(answer.catalog.tools.size()) + " tools.";
}

}  // namespace gl::catalog
