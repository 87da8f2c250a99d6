// The catalog from a channel hosted as static files are hosted: nginx on
// loopback that redirects /catalog to another path or origin.
#include "catalog/catalog.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// nginx is a Linux program, which a Windows program cannot start under wine.
TEST(HostedCatalog, ARedirectIsFollowedAndAnUnsafeOneMeansOffline) {
    GTEST_SKIP() << "nginx runs beside the Linux build only";
}
#else
#include "support/nginx.hpp"

namespace gl::catalog {
namespace {

using test::RedirectSite;
using test::TempDir;

// The key handed to get_catalog and expected back in the site's log. It differs from "-", which
// the log shows when no key came.
const std::string kKey(40, 'c');

// Used on both sides: written to the site as catalog.json, and compared whole with what
// get_catalog parsed from it.
Catalog hosted_catalog() {
    Catalog c;
    c.generated = "2026-09-01T00:00:00Z";
    CatalogTool t;
    t.id = "liverant";
    t.name = "Liverant";
    t.version = "2.0.0";
    t.file = "liverant-2.0.0.zip";
    c.tools = {t};
    return c;
}

TEST(HostedCatalog, ARedirectIsFollowedAndAnUnsafeOneMeansOffline) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    TempDir tmp;
    RedirectSite site(tmp / "site");
    ASSERT_TRUE(site.running()) << site.nginx->errors();
    test::write_text(site.files / "catalog.json", write_catalog(hosted_catalog()));
    struct Case {
        std::string name;
        std::string base;
        bool online;
    };
    // The limit lies between five and six redirects. A refused redirect counts as offline, like a
    // loop, and so does a step from https down to http.
    const std::vector<Case> cases = {
        {"another path", site.channel_base("same"), true},
        {"another origin", site.channel_base("other"), true},
        {"over https", site.secure_base("same"), true},
        {"301", site.channel_base("s301"), true},
        {"303", site.channel_base("s303"), true},
        {"307", site.channel_base("s307"), true},
        {"308", site.channel_base("s308"), true},
        {"five redirects", site.channel_base("n5"), true},
        {"six redirects", site.channel_base("n6"), false},
        {"a loop", site.channel_base("loop"), false},
        {"https to http", site.secure_base("down"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own empty cache, so a catalog stored by an earlier case can't answer
        // for a later one, and an offline case has only the seed catalog to fall back on.
        core::DataPaths paths{tmp / c.name, tmp / c.name / "tools", tmp / c.name / "cache",
                              tmp / c.name / "cache" / "downloads"};
        // The site and its log serve all cases; hits from this index on belong to this one.
        const std::size_t before = site.hits().size();
        CatalogAnswer a = get_catalog(paths, true, core::ChannelConfig{c.base, kKey, site.ca_file()});
        EXPECT_EQ(a.offline, !c.online);
        EXPECT_EQ(a.catalog, c.online ? hosted_catalog() : seed_catalog());
        EXPECT_EQ(load_cache(paths).has_value(), c.online);
        // nginx logs a request after answering it, so the entry may come later than the catalog.
        ASSERT_TRUE(test::eventually([&] { return site.hits().size() > before; }));
        for (std::size_t i = before; i < site.hits().size(); ++i) {
            const auto hit = site.hits()[i];
            // The key may reach the channel's own two ports only; a redirect to another origin
            // must arrive without it.
            EXPECT_EQ(hit.key, hit.port == site.channel || hit.port == site.secure ? kKey : "-") << hit.uri;
        }
    }
}

}  // namespace
}  // namespace gl::catalog
#endif
