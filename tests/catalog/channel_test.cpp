// The fallback chain of get_catalog against gearloft-channel on loopback.
#include "catalog/catalog.hpp"
#include "core/config.hpp"
#include "support/channel.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/windows/trust.hpp"

#include <memory>
#endif

#include <chrono>

namespace gl::catalog {
namespace {

using test::ChannelOptions;
using test::ChannelServer;
using test::TempDir;

// The catalog the test server hands out. It differs from cached_catalog in date, id, name and
// version, so comparing an answer with either one shows which source it came from.
Catalog channel_catalog() {
    Catalog c;
    c.generated = "2026-08-01T00:00:00Z";
    CatalogTool t;
    t.id = "fabricor";
    t.name = "Fabricor";
    t.version = "1.2.0";
    t.file = "fabricor-1.2.0.zip";
    c.tools = {t};
    return c;
}

// The counterpart written into the cache by hand. It must stay different from channel_catalog and
// from the seed, or the fallback checks could pass on the wrong source.
Catalog cached_catalog() {
    Catalog c;
    c.generated = "2026-07-30T00:00:00Z";
    CatalogTool t;
    t.id = "liverant";
    t.name = "Liverant";
    t.version = "0.9.0";
    c.tools = {t};
    return c;
}

// A data directory and a served folder, side by side.
struct Fixture {
    TempDir data_root;
    TempDir served;
    core::DataPaths paths;
    Fixture() {
        fs::path d = data_root.path;
        paths = {d, d / "tools", d / "cache", d / "cache" / "downloads"};
        fs::create_directories(paths.downloads);
    }
    // The body goes out as raw text, not as a Catalog, so a test can serve HTML, broken entries or
    // bytes in another charset.
    void serve(const std::string& body) const { test::write_text(served / "catalog.json", body); }
    // Ages the cache through the file's modification time. A positive age lies in the past; -3600
    // s gives now + 3600 s, an hour ahead. The time is set after the write, because writing the
    // file would stamp it with the present again.
    void cache(const Catalog& c, std::chrono::seconds age) const {
        fs::path file = catalog_cache_path(paths);
        test::write_text(file, write_catalog(c));
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    }
    std::string cache_text() const { return test::read_text(catalog_cache_path(paths)); }
};

TEST(GetCatalog, FreshCacheAnsweredWithoutAskingTheChannel) {
    Fixture f;
    f.serve(write_catalog(channel_catalog()));
    ChannelServer server({.folder = f.served.path});
    f.cache(cached_catalog(), std::chrono::seconds(100));

    // The clock is read on both sides of the call, so the bounds below hold however long the call
    // takes.
    std::uint64_t before = core::now_unix_seconds();
    CatalogAnswer a = get_catalog(f.paths, false, server.config());
    std::uint64_t after = core::now_unix_seconds();
    EXPECT_EQ(a.catalog, cached_catalog());
    EXPECT_FALSE(a.offline);
    // The cache's age, not the time of this call.
    EXPECT_GE(a.fetchedAt, before - 101);
    // Whole seconds can round by one either way, hence 99 and 101 around the age of 100. With
    // before and after both at 1000, the accepted range is 899 to 901.
    EXPECT_LE(a.fetchedAt, after - 99);
    EXPECT_EQ(server.request_count(), 0);
    // An answer from a fresh cache still counts as the channel's: the source turns to "cache" or
    // "seed" when the answer is offline.
    EXPECT_EQ(catalog_source(a, f.paths), "channel");
}

TEST(GetCatalog, AsksTheChannelForStaleFutureOrForcedCaches) {
    struct Case {
        const char* label;
        std::chrono::seconds age;  // negative: modified in the future
        bool force;
    };
    // Together with the 100-second test above, the first row brackets the freshness limit. The
    // second would be fresh without the force flag. The third guards against a negative age
    // passing as a very young cache.
    const Case cases[] = {
        {"400 seconds old", std::chrono::seconds(400), false},
        {"10 seconds old, forced", std::chrono::seconds(10), true},
        {"modified an hour from now", std::chrono::seconds(-3600), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.serve(write_catalog(channel_catalog()));
        ChannelServer server({.folder = f.served.path});
        f.cache(cached_catalog(), c.age);

        std::uint64_t before = core::now_unix_seconds();
        CatalogAnswer a = get_catalog(f.paths, c.force, server.config());
        EXPECT_EQ(a.catalog, channel_catalog());
        EXPECT_FALSE(a.offline);
        EXPECT_GE(a.fetchedAt, before);
        // Comparing the whole list also proves that one request was enough and that its path was
        // right.
        EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /catalog 200"});
        // The cache now holds the channel's catalog in the written form.
        EXPECT_EQ(f.cache_text(), write_catalog(channel_catalog()));
        auto cached = load_cache(f.paths);
        ASSERT_TRUE(cached);
        // The fetch must leave a cache young enough for the next unforced call, or that call would
        // ask the channel again.
        EXPECT_LT(cached->age, kCacheFreshSeconds);
    }
}

TEST(GetCatalog, FailingChannelFallsBackToCacheOrSeed) {
    struct Case {
        const char* label;
        ChannelOptions options;
        std::string body;
    };
    // Served in the status and key rows, so that what fails there is the status or the key and not
    // the body.
    const std::string good = write_catalog(channel_catalog());
    const Case cases[] = {
        {"status 503", {.status = 503}, good},
        {"status 404", {.status = 404}, good},
        {"wrong access key", {.key = "another-key"}, good},
        {"body is not a catalog", {}, "<html>maintenance</html>"},
        {"entry lacks its version", {}, R"({"tools":[{"id":"a","name":"A"}]})"},
        {"catalog file missing", {}, ""},
    };
    for (const auto& c : cases) {
        // Each failure runs twice, since the cache comes before the seed in the chain and the seed
        // is reached only without a cache.
        for (bool with_cache : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (with_cache ? ", with a cache" : ", without a cache"));
            Fixture f;
            // An empty body leaves catalog.json unwritten, which is how the last row gets its
            // missing file.
            if (!c.body.empty()) f.serve(c.body);
            ChannelOptions options = c.options;
            options.folder = f.served.path;
            // In the access key row the table's key ends up on the client's side: "another-key" is
            // kept here, the server starts with "the-server-key", and the config then gets
            // "another-key" back, so the two disagree. An empty key leaves the config as the
            // server made it.
            std::string right_key = options.key;
            if (std::string(c.label) == "wrong access key") options.key = "the-server-key";
            ChannelServer server(options);
            core::ChannelConfig cfg = server.config();
            if (!right_key.empty()) cfg.access_key = right_key;
            if (with_cache) f.cache(cached_catalog(), std::chrono::seconds(5000));
            const std::string before = with_cache ? f.cache_text() : "";

            CatalogAnswer a = get_catalog(f.paths, true, cfg);
            EXPECT_TRUE(a.offline);
            EXPECT_EQ(a.catalog, with_cache ? cached_catalog() : seed_catalog());
            EXPECT_EQ(catalog_source(a, f.paths), with_cache ? "cache" : "seed");
            EXPECT_EQ(server.request_count(), 1);
            if (with_cache) {
                // A failed fetch must not touch the cache, which is the last good copy. Without
                // one, the seed must not be stored either, or a later offline answer would name
                // the cache as its source.
                EXPECT_EQ(f.cache_text(), before);
            }
            else EXPECT_FALSE(fs::exists(catalog_cache_path(f.paths)));
        }
    }
}

TEST(GetCatalog, EmptyToolListReplacesTheCache) {
    Fixture f;
    f.serve(R"({"tools": []})");
    // At 400 seconds the cache is stale, so the unforced call below does ask the channel.
    f.cache(cached_catalog(), std::chrono::seconds(400));
    {
        ChannelServer server({.folder = f.served.path});
        CatalogAnswer a = get_catalog(f.paths, false, server.config());
        EXPECT_FALSE(a.offline);
        EXPECT_TRUE(a.catalog.tools.empty());
    }
    // The channel is gone now: the empty cached list wins over the seed.
    ChannelServer down({.folder = f.served.path, .status = 503});
    // Forced, because the cache written a moment ago is fresh and would be answered without trying
    // the channel.
    CatalogAnswer offline = get_catalog(f.paths, true, down.config());
    EXPECT_TRUE(offline.offline);
    EXPECT_TRUE(offline.catalog.tools.empty());
    EXPECT_EQ(catalog_source(offline, f.paths), "cache");
    EXPECT_EQ(catalog_summary(offline, "cache"), "Catalog (undated) from cache, 0 tools.");
}

TEST(GetCatalog, CorruptCacheCountsAsNoneButStillNamesTheCache) {
    Fixture f;
    test::write_text(catalog_cache_path(f.paths), "{\"tools\":[");
    EXPECT_FALSE(load_cache(f.paths));
    ChannelServer down({.folder = f.served.path, .status = 500});
    // Not forced: an unreadable cache has to send the call to the channel by itself, however new
    // the file is.
    CatalogAnswer a = get_catalog(f.paths, false, down.config());
    EXPECT_TRUE(a.offline);
    EXPECT_EQ(a.catalog, seed_catalog());
    EXPECT_EQ(catalog_source(a, f.paths), "cache");
    EXPECT_EQ(down.request_count(), 1);
}

TEST(GetCatalog, HostileJsonFromTheChannelOrTheCacheIsRefusedWithoutCrashing) {
    for (const auto& c : test::hostile_json_values(1)) {
        const bool readable = c.accepted && !c.repeats_keys;
        Fixture f;
        // The hostile value sits in a member the catalog does not need, and the rest is a valid
        // empty catalog. Whether the text is accepted therefore depends on that value alone.
        const std::string text = R"({"junk":)" + c.value + R"(,"generated":"hostile","tools":[]})";
        f.serve(text);
        ChannelServer server({.folder = f.served.path});
        // Asked directly first, since get_catalog would hide a refusal behind the seed. This call
        // gets no data paths, so the cache is still missing when get_catalog runs.
        auto fetched = fetch_from_channel(server.config());
        EXPECT_EQ(fetched.has_value(), readable) << c.name;
        CatalogAnswer a = get_catalog(f.paths, true, server.config());
        EXPECT_EQ(a.offline, !readable) << c.name;
        EXPECT_EQ(a.catalog.generated, readable ? "hostile" : seed_catalog().generated) << c.name;

        // Puts the raw text over whatever get_catalog cached, so the cache reader meets the same
        // bytes as the channel reader.
        test::write_text(catalog_cache_path(f.paths), text);
        EXPECT_EQ(load_cache(f.paths).has_value(), readable) << c.name;
    }
}

TEST(GetCatalog, StalledChannelIsAnsweredOffline) {
    Fixture f;
    f.serve(write_catalog(channel_catalog()));
    // The delay must stay longer than the client is willing to wait, or the answer would arrive
    // and the test would fail.
    ChannelServer slow({.folder = f.served.path, .delay_ms = 9000});
    CatalogAnswer a = get_catalog(f.paths, true, slow.config());
    EXPECT_TRUE(a.offline);
    EXPECT_EQ(a.catalog, seed_catalog());
    EXPECT_EQ(slow.request_count(), 1);
}

TEST(GetCatalog, NoChannelConfiguredAnswersFromSeed) {
    Fixture f;
    CatalogAnswer a = get_catalog(f.paths, true, core::ChannelConfig{});
    EXPECT_TRUE(a.offline);
    EXPECT_EQ(a.catalog, seed_catalog());
    std::string source = catalog_source(a, f.paths);
    EXPECT_EQ(source, "seed");
    // The seed's date and number of tools are spelled out here, so a changed seed needs this line
    // changed too.
    EXPECT_EQ(catalog_summary(a, source), "Catalog 2026-07-26T00:00:00Z from seed, 4 tools.");
}

TEST(GetCatalog, ReadsBodiesOfEveryShape) {
    struct Case {
        const char* label;
        ChannelOptions options;
        std::string body;
        std::string tagline;
    };
    // Taglines are expected in UTF-8 whatever came in: the ISO-8859-1 byte E9 becomes C3 A9 and B5
    // becomes C2 B5. Without that charset a lone E9 is invalid and becomes EF BF BD, the
    // replacement character. The last two rows expect an empty tagline because channel_catalog
    // sets none.
    const Case cases[] = {
        {"charset ISO-8859-1", {.charset = "ISO-8859-1"},
         "{\"tools\":[{\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"tagline\":\"Caf\xE9 \xB5\"}]}",
         "Caf\xC3\xA9 \xC2\xB5"},
        {"no charset, UTF-8", {}, "{\"tools\":[{\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"tagline\":\"Caf\xC3\xA9\"}]}",
         "Caf\xC3\xA9"},
        {"invalid UTF-8 replaced", {},
         "{\"tools\":[{\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"tagline\":\"Caf\xE9\"}]}", "Caf\xEF\xBF\xBD"},
        {"chunked body", {.no_length = "chunked"}, write_catalog(channel_catalog()), ""},
        {"body ended by closing", {.no_length = "close"}, write_catalog(channel_catalog()), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.serve(c.body);
        ChannelOptions options = c.options;
        options.folder = f.served.path;
        ChannelServer server(options);
        auto fetched = fetch_from_channel(server.config());
        ASSERT_TRUE(fetched) << fetched.error();
        ASSERT_EQ(fetched->tools.size(), 1u);
        EXPECT_EQ(fetched->tools[0].tagline, c.tagline);
    }
}

TEST(GetCatalog, HttpsWithATestCertificate) {
    Fixture f;
    TempDir certs;
    auto cert = test::make_test_certificate(certs.path);
    f.serve(write_catalog(channel_catalog()));
    ChannelServer server({.folder = f.served.path, .cert = cert.cert, .cert_key = cert.key});
    // A starts-with test. Over plain HTTP the first half would pass without checking any
    // certificate.
    ASSERT_EQ(server.base_url.rfind("https://", 0), 0u);
    core::ChannelConfig trusted_config = server.config();
#ifdef _WIN32
    // Windows' HTTP stack trusts what the system's store holds, no CA file:
    // the certificate is added for the first half only, and the address
    // names the host (wine matches no certificate's IP-address name).
    trusted_config.base_url = "https://localhost:" + std::to_string(server.port);
    // Held by pointer so that it can be taken out of the store halfway through the test, not at
    // its end.
    auto trusted = std::make_unique<test::TrustedCertificate>(cert.cert);
#endif

    CatalogAnswer a = get_catalog(f.paths, true, trusted_config);
    EXPECT_FALSE(a.offline);
    EXPECT_EQ(a.catalog, channel_catalog());

    // Without the certificate among the trusted ones the exchange is refused.
    core::ChannelConfig untrusted = trusted_config;
    untrusted.ca_file.clear();
#ifdef _WIN32
    // Out of the store again, and another server: the system's HTTP stack
    // would reuse a connection the first half left open.
    trusted.reset();
    ChannelServer second({.folder = f.served.path, .cert = cert.cert, .cert_key = cert.key});
    untrusted.base_url = "https://localhost:" + std::to_string(second.port);
#endif
    auto refused = fetch_from_channel(untrusted);
    EXPECT_FALSE(refused);
    // The catalog is the same as in the first half, so it is the offline flag that shows the
    // exchange was refused.
    CatalogAnswer b = get_catalog(f.paths, true, untrusted);
    EXPECT_TRUE(b.offline);
    EXPECT_EQ(b.catalog, channel_catalog());  // from the cache written above
}

TEST(GetCatalog, SendsTheUserAgentToTheCatalogAddress) {
    Fixture f;
    f.serve(write_catalog(channel_catalog()));
    ChannelServer server({.folder = f.served.path});
    core::ChannelConfig cfg = server.config();
    cfg.base_url += "/";  // a trailing slash does not double
    auto fetched = fetch_from_channel(cfg);
    ASSERT_TRUE(fetched) << fetched.error();
    // With the slash doubled, the path logged here would be "//catalog".
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /catalog 200"});
    EXPECT_EQ(server.user_agents(), std::vector<std::string>{std::string("Gearloft/") + config::kVersion});
}

}  // namespace
}  // namespace gl::catalog
