// Packages from a channel hosted as static files and CDNs host them: nginx
// on loopback that redirects the package to another path or origin, and
// answers that do not fit what was asked.
#include "install/install.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
// nginx is a Linux program, which a Windows program cannot start under wine.
TEST(HostedPackage, RunOnLinuxOnly) { GTEST_SKIP() << "nginx runs beside the Linux build only"; }
#else
#include "core/json.hpp"
#include "support/data_folder.hpp"
#include "support/nginx.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <fstream>

namespace gl::install::hosting_tests {
namespace {

using test::RedirectSite;
using test::TempDir;
using test::ZipEntry;

const std::string kKey(40, 'h');
const std::string kTool = "hosted";
const std::string kFile = "hosted.zip";

// A data folder, and the site with one package of about 4 MB (stored, so
// that its bytes are the noise itself): large enough that a download
// cancelled after its first flush always keeps a part short of the whole.
struct Hosted {
    TempDir tmp;
    RedirectSite site{tmp / "site"};
    core::DataPaths paths = test::make_data_folder(tmp / "data");
    std::string payload = test::random_bytes(4 * 1024 * 1024, 11);
    catalog::CatalogTool tool;
    Hosted() {
        test::write_zip(site.files / kFile, {{"bin/", "", ZipEntry::Dir},
                                             {"bin/tool", "#!/bin/sh\necho hosted\n"},
                                             {"data/blob", payload}});
        tool.id = kTool;
        tool.name = kTool;
        tool.version = "1.0.0";
        tool.file = kFile;
        tool.exe = "bin/tool";
        tool.sha256 = test::file_sha256(site.files / kFile);
        tool.downloadSize = fs::file_size(site.files / kFile);
    }
    std::uint64_t size() const { return fs::file_size(site.files / kFile); }
    core::ChannelConfig channel(const std::string& base) const { return {base, kKey, site.ca_file()}; }
    fs::path part() const { return paths.downloads / (kTool + ".part"); }
    fs::path note() const { return paths.downloads / (kTool + ".part.json"); }
    void expect_installed() const {
        EXPECT_EQ(test::read_text(paths.tools / kTool / "data" / "blob"), payload);
        EXPECT_EQ(core::load_registry(paths.data).tools.count(kTool), 1u);
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(note()));
    }
    void expect_nothing_installed() const {
        EXPECT_FALSE(fs::exists(paths.tools / kTool));
        EXPECT_TRUE(core::load_registry(paths.data).tools.empty());
    }
    // The requests answered from the `first`th on, once `count` of them are logged.
    std::vector<RedirectSite::Hit> hits_from(std::size_t first, std::size_t count) const {
        EXPECT_TRUE(test::eventually([&] { return site.hits().size() >= first + count; }));
        auto all = site.hits();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
    }
};

TEST(HostedPackage, ARedirectedPackageInstallsAndOnlyTheChannelSeesTheKey) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    Hosted h;
    ASSERT_TRUE(h.site.running()) << h.site.nginx->errors();
    struct Case {
        std::string name;
        std::string base;
        int files_port;
    };
    for (const Case& c : std::vector<Case>{{"another path", h.site.channel_base("same"), h.site.channel},
                                           {"another origin", h.site.channel_base("other"), h.site.other},
                                           {"https to another https origin", h.site.secure_base("other"),
                                            h.site.secure_other}}) {
        SCOPED_TRACE(c.name);
        const std::size_t before = h.site.hits().size();
        auto r = run_install(h.paths, h.tool, h.channel(c.base));
        ASSERT_TRUE(r.has_value()) << r.error();
        h.expect_installed();
        auto hits = h.hits_from(before, 2);
        ASSERT_EQ(hits.size(), 2u);
        EXPECT_EQ(hits[0].status, "302");
        EXPECT_EQ(hits[0].key, kKey);
        EXPECT_EQ(hits[1].port, c.files_port);
        EXPECT_EQ(hits[1].uri, "/files/download/" + kFile);
        EXPECT_EQ(hits[1].status, "200");
        EXPECT_EQ(hits[1].bytes, h.size());
        EXPECT_EQ(hits[1].key, c.files_port == hits[0].port ? kKey : "-");
    }
}

TEST(HostedPackage, ACancelledRedirectedDownloadGoesOnFromItsPart) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    Hosted h;
    ASSERT_TRUE(h.site.running()) << h.site.nginx->errors();
    const auto channel = h.channel(h.site.channel_base("other"));

    // Cancelled once the part holds bytes (the first flush of the file).
    InstallControl control;
    control.cancelled = [&] {
        std::error_code ec;
        return fs::file_size(h.part(), ec) > 0 && !ec;
    };
    auto first = run_install(h.paths, h.tool, channel, control);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), kInstallCancelled);
    const std::uint64_t kept = fs::file_size(h.part());
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, h.size());
    // The note names the address asked for, not the one redirected to: the
    // next try asks the channel again and follows wherever it leads then.
    auto note = core::parse_json(test::read_text(h.note()));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ((*note)["url"], channel.base_url + "/download/" + kFile);

    // nginx logs the cut answer when it notices the closed connection, which
    // may be after the cancel returned: the second try counts from there.
    ASSERT_TRUE(test::eventually([&] { return h.site.hits().size() >= 2; }));
    const std::size_t before = h.site.hits().size();
    auto second = run_install(h.paths, h.tool, channel);
    ASSERT_TRUE(second.has_value()) << second.error();
    h.expect_installed();
    auto hits = h.hits_from(before, 2);
    ASSERT_EQ(hits.size(), 2u);
    const std::string range = "bytes=" + std::to_string(kept) + "-";
    EXPECT_EQ(hits[0].status, "302");
    EXPECT_EQ(hits[0].range, range);
    EXPECT_EQ(hits[1].port, h.site.other);
    EXPECT_EQ(hits[1].range, range);
    EXPECT_EQ(hits[1].status, "206");
    EXPECT_EQ(hits[1].bytes, h.size() - kept);
    EXPECT_EQ(hits[1].key, "-");
}

TEST(HostedPackage, APartAnsweredToAWholeRequestIsRefusedForWhatItIs) {
    if (!test::have_nginx()) GTEST_SKIP() << "nginx is not installed";
    struct Case {
        std::string name;
        bool kept_part;             // a part and its note are kept: the first request asks for a range
        std::vector<std::string> ranges;  // the Range of each request
    };
    for (const Case& c : std::vector<Case>{{"nothing kept", false, {"-"}},
                                           {"a kept part, then the whole", true, {"bytes=100-", "-"}}}) {
        SCOPED_TRACE(c.name);
        Hosted h;
        ASSERT_TRUE(h.site.running()) << h.site.nginx->errors();
        const auto channel = h.channel(h.site.channel_base("partial"));
        if (c.kept_part) {
            test::write_text(h.part(), test::read_text(h.site.files / kFile).substr(0, 100));
            Json note = {{"url", channel.base_url + "/download/" + kFile},
                         {"sha256", h.tool.sha256},
                         {"validator", "\"1-2\""},
                         {"total", h.size()}};
            test::write_text(h.note(), note.dump());
        }
        auto r = run_install(h.paths, h.tool, channel);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Download failed: the channel answered part of the package to a request for all of it");
        h.expect_nothing_installed();
        auto hits = h.hits_from(0, c.ranges.size());
        ASSERT_EQ(hits.size(), c.ranges.size());
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].status, "206");
            EXPECT_EQ(hits[i].range, c.ranges[i]);
        }
    }
}

}  // namespace
}  // namespace gl::install::hosting_tests
#endif
