// gearloft-channel's `publish`: catalog entries from packages, refused as
// launchers refuse them.
#include "catalog/catalog.hpp"
#include "client.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "support/channel.hpp"
#include "support/package_cases.hpp"
#include "support/support.hpp"
#include "support/zip.hpp"

#include <gtest/gtest.h>

namespace gl::catalog {
namespace {

using test::ChannelServer;
using test::TempDir;
using test::channel_client::Answer;
using test::channel_client::request;
using test::channel_client::run;

// A path as the text inside a JSON string.
std::string in_json(const fs::path& path) {
    // dump() adds the quotes and escapes, so C:\a becomes "C:\\a" with quotes; cutting the first
    // and last character leaves text to paste between the quotes of a raw JSON literal.
    const std::string quoted = Json(core::path_text(path)).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// Packages from files of known sizes: made with the zip program, and the
// checksum taken by sha256sum, where those are at hand (not Windows: there
// libarchive writes them and the system's hashing sums them).
struct Packages {
    TempDir dir;
    // Every file is filled with the letter a to the given size, so the unpacked total is known
    // beforehand: 1000 and 234 bytes must appear as size 1234 in the catalog. `stored` packs
    // without compression.
    fs::path make(const std::string& name, const std::vector<std::pair<std::string, std::size_t>>& files,
                  bool stored = false) {
        fs::path zip = dir / (name + ".zip");
#ifdef _WIN32
        std::vector<test::ZipEntry> entries;
        for (const auto& [file, size] : files) entries.push_back({.name = file, .data = std::string(size, 'a')});
        test::write_zip(zip, entries, /*deflate=*/!stored);
#else
        // A source folder per package keeps the files of one out of another. The zip is written
        // beside it, not inside, so it can't pack itself.
        fs::path src = dir / (name + ".src");
        for (const auto& [file, size] : files) test::write_text(src / file, std::string(size, 'a'));
        // The cd makes entry names relative to the source folder, "data/readme.txt" rather than a
        // full path. Both paths stand in single quotes for the shell, so neither may contain one.
        std::vector<std::string> argv = {"sh", "-c", "cd '" + src.string() + "' && zip -q -r " + (stored ? "-0 '" : "'") + zip.string() + "' ."};
        EXPECT_EQ(run(argv, dir / "zip.log"), 0) << test::read_text(dir / "zip.log");
#endif
        return zip;
    }
};

std::string sha256sum(const fs::path& file, const fs::path& scratch) {
#ifdef _WIN32
    return test::file_sha256(file);
#else
    run({"sha256sum", file.string()}, scratch);
    // sha256sum prints 64 hex digits and then the file name. Should it fail, the file holds its
    // error message instead, and the caller's comparison fails.
    return test::read_text(scratch).substr(0, 64);
#endif
}

// Follows one channel folder through two publishes and a download. The first run starts without a
// catalog and covers a package given by absolute path, one given by relative path and an entry
// with no package; the second must change only the tool it names.
TEST(ChannelPublish, WritesEntriesFromPackages) {
    Packages p;
    fs::path a = p.make("alpha-1.0.0", {{"Alpha.exe", 1000}, {"data/readme.txt", 234}});
    fs::path b = p.make("beta-2.0.0", {{"Beta.exe", 5}});
    TempDir served;
    TempDir scratch;
    // The "sha256" given for alpha is bait: the published value must be computed from the package.
    // Alpha has no "status" either, to show the default.
    test::write_text(scratch / "describe.json", R"({"generated": "2026-08-01T00:00:00Z", "tools": [
        {"package": ")" + in_json(a) + R"(", "id": "alpha", "name": "Alpha", "version": "1.0.0",
         "exe": "Alpha.exe", "tagline": "First", "args": ["--x"], "sha256": "ignored"},
        {"package": ")" + in_json(b.filename()) + R"(", "id": "beta", "name": "Beta", "version": "2.0.0",
         "exe": "Beta.exe", "status": "coming-soon", "detect": {"registry": ["Beta"]}},
        {"id": "gamma", "name": "Gamma", "version": "0.0.0", "status": "coming-soon", "tagline": "Soon"}]})");
    // A relative package path is taken from the description file's folder.
    fs::copy_file(b, scratch / b.filename());
    ASSERT_EQ(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                   core::path_text(scratch / "describe.json")},
                  scratch / "log"),
              0)
        << test::read_text(scratch / "log");

    auto catalog = catalog::parse_catalog(test::read_text(served / "catalog.json"));
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->generated, "2026-08-01T00:00:00Z");
    ASSERT_EQ(catalog->tools.size(), 3u);
    const catalog::CatalogTool& gamma = catalog->tools[2];
    EXPECT_EQ(gamma.tagline, "Soon");
    // Without a package there is nothing to name or sum, so these fields stay empty; "coming-soon"
    // is what lets such an entry through.
    EXPECT_EQ(gamma.file, "");
    EXPECT_EQ(gamma.sha256, "");
    const catalog::CatalogTool& alpha = catalog->tools[0];
    EXPECT_EQ(alpha.id, "alpha");
    EXPECT_EQ(alpha.file, "alpha-1.0.0.zip");
    // size counts the unpacked files, 1000 + 234; downloadSize below is the zip itself.
    EXPECT_EQ(alpha.size, 1234u);
    EXPECT_EQ(alpha.downloadSize, fs::file_size(a));
    EXPECT_EQ(alpha.sha256, sha256sum(a, scratch / "sum"));
    EXPECT_EQ(alpha.args, std::vector<std::string>{"--x"});
    EXPECT_EQ(alpha.status, "available");
    EXPECT_EQ(test::read_text(served / "alpha-1.0.0.zip"), test::read_text(a));
    const catalog::CatalogTool& beta = catalog->tools[1];
    EXPECT_EQ(beta.size, 5u);
    EXPECT_EQ(beta.status, "coming-soon");
    ASSERT_TRUE(beta.detect);
    EXPECT_EQ(beta.detect->registry, std::vector<std::string>{"Beta"});

    // A new release of one tool replaces its entry in place; the other stays.
    fs::path a2 = p.make("alpha-1.1.0", {{"Alpha.exe", 2000}});
    test::write_text(scratch / "again.json", R"({"generated": "2026-08-02T00:00:00Z", "tools": [
        {"package": ")" + in_json(a2) + R"(", "id": "alpha", "name": "Alpha", "version": "1.1.0", "exe": "Alpha.exe"}]})");
    ASSERT_EQ(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                   core::path_text(scratch / "again.json")},
                  scratch / "log"),
              0);
    auto again = catalog::parse_catalog(test::read_text(served / "catalog.json"));
    ASSERT_TRUE(again);
    // Still three: alpha is replaced by its id, not appended, and gamma, absent from the second
    // description, is kept.
    ASSERT_EQ(again->tools.size(), 3u);
    EXPECT_EQ(again->tools[0].version, "1.1.0");
    EXPECT_EQ(again->tools[0].size, 2000u);
    // Compares the whole entry with the one from the first run, so a field lost when the old
    // catalog is read and written back shows up here.
    EXPECT_EQ(again->tools[1], beta);

    // What was published is served and checks out.
    ChannelServer server({.folder = served.path});
    // Reads the catalog back the way a launcher does, over HTTP with the key, so the server and
    // the publisher are checked against each other.
    auto fetched = catalog::fetch_from_channel(server.config());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, *again);
    Answer pkg = request(server, "/download/" + again->tools[0].file, server.options.key.c_str());
    EXPECT_EQ(pkg.body, test::read_text(a2));
}

TEST(ChannelPublish, RefusesBadInputAndKeepsTheCatalog) {
    Packages p;
    fs::path good = p.make("good", {{"Good.exe", 100}});
    // A package whose stored bytes were damaged after zipping (the middle
    // of the file is inside the one entry's data).
    fs::path damaged = p.make("damaged", {{"Big.exe", 4000}}, /*stored=*/true);
    std::string bytes = test::read_text(damaged);
    // XOR with 0x55 flips four bits, so the byte surely changes. As the data is stored
    // uncompressed, the zip's structure stays readable and only the entry's checksum no longer
    // fits.
    bytes[bytes.size() / 2] ^= 0x55;
    test::write_text(damaged, bytes);
    test::write_text(p.dir / "not-a-zip.zip", "plain text");

    TempDir served;
    // Compared as text after each run, so even a rewrite that means the same but is laid out
    // differently counts as a change.
    const std::string existing = R"({"schema":1,"generated":"x","tools":[]})";
    struct Case {
        const char* label;
        std::string description;
    };
    // Entries without a "status" count as available and therefore need both a package and an exe.
    // The last two descriptions fail earlier, on a wrong type and on text that isn't JSON.
    const Case cases[] = {
        {"damaged package", R"({"tools":[{"package":")" + in_json(damaged) + R"(","id":"d","name":"D","version":"1"}]})"},
        {"not a zip", R"({"tools":[{"package":")" + in_json((p.dir / "not-a-zip.zip")) + R"(","id":"n","name":"N","version":"1"}]})"},
        {"missing package", R"({"tools":[{"package":")" + in_json((p.dir / "nope.zip")) + R"(","id":"n","name":"N","version":"1"}]})"},
        {"entry without version", R"({"tools":[{"package":")" + in_json(good) + R"(","id":"g","name":"G"}]})"},
        {"available entry without package", R"({"tools":[{"id":"g","name":"G","version":"1"}]})"},
        {"available entry without exe", R"({"tools":[{"package":")" + in_json(good) + R"(","id":"g","name":"G","version":"1"}]})"},
        {"package path not a text", R"({"tools":[{"package":1,"id":"g","name":"G","version":"1"}]})"},
        {"not JSON", "tools: []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case, so a catalog changed by one case can't make the next fail
        // too.
        test::write_text(served / "catalog.json", existing);
        test::write_text(p.dir / "d.json", c.description);
        EXPECT_NE(run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                       core::path_text(p.dir / "d.json")},
                      p.dir / "log"),
                  0);
        EXPECT_EQ(test::read_text(served / "catalog.json"), existing);
    }
}

// Publishing runs the launcher's own unpacking on every package: what a
// launcher refuses is refused with the launcher's message and the catalog
// stays as it was; what it installs is published with the size an install
// will find. The scratch copy goes.
TEST(ChannelPublish, RefusesWhatLaunchersRefuse) {
    TempDir served;
    TempDir scratch;
    TempDir temp;
    // Where the system's temporary folder is taken from.
#ifdef _WIN32
    test::ScopedEnv tmpdir("TMP", core::path_text(temp.path));
#else
    // Set before the first run, so publish unpacks into `temp`, a folder nothing else here writes
    // to; whatever is found there afterwards was left behind by publish.
    test::ScopedEnv tmpdir("TMPDIR", temp.path.string());
#endif
    const std::string existing = R"({"schema":1,"generated":"x","tools":[]})";
    int n = 0;
    for (const auto& c : test::package_cases()) {
        SCOPED_TRACE(c.what);
        const fs::path zip = scratch / ("odd-" + std::to_string(n++) + ".zip");
        // The entries go into the zip as the case lists them, without passing through files on
        // disk as Packages::make does.
        test::write_zip(zip, c.entries);
        // An accepted case leaves the tool "odd" in the catalog; without this reset a refused case
        // after it would not find `existing` again.
        test::write_text(served / "catalog.json", existing);
        test::write_text(scratch / "d.json", R"({"tools":[{"package":")" + in_json(zip) +
                                                 R"(","id":"odd","name":"Odd","version":"1","exe":")" + c.exe + R"("}]})");
        const int code = run({GEARLOFT_CHANNEL_BIN, "publish", "--dir", core::path_text(served.path), "--describe",
                              core::path_text(scratch / "d.json")},
                             scratch / "log");
        const std::string log = test::read_text(scratch / "log");
        // Checked ahead of the branch below, so the scratch copy must be gone after a refusal as
        // well as after a success.
        EXPECT_TRUE(fs::is_empty(temp.path));
        // An empty refusal marks a package that launchers install; its case carries the expected
        // unpacked size instead.
        if (c.refusal.empty()) {
            ASSERT_EQ(code, 0) << log;
            auto published = parse_catalog(test::read_text(served / "catalog.json"));
            ASSERT_TRUE(published) << published.error();
            ASSERT_EQ(published->tools.size(), 1u);
            EXPECT_EQ(published->tools[0].size, c.size);
            continue;
        }
        EXPECT_NE(code, 0);
        // Only the start and the end of the message are fixed; what stands between them is left
        // open. The final line feed shows that nothing is printed after the launcher's own
        // message.
        EXPECT_TRUE(log.starts_with("gearloft-channel publish: tool \"odd\" would not install")) << log;
        EXPECT_TRUE(log.ends_with(": " + c.refusal + "\n")) << log;
        EXPECT_EQ(test::read_text(served / "catalog.json"), existing);
    }
}

}  // namespace
}  // namespace gl::catalog
