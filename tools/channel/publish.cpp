// `publish`: turns zip packages and a short description of each tool into
// catalog entries in the served folder, copying the packages there.
//
// Description file (JSON):
//   {"generated": "2026-08-01T00:00:00Z",          optional, default: now
//    "tools": [{"package": "build/fabricor.zip",   relative to this file
//               "id": "fabricor", "name": "Fabricor", "version": "1.0.0",
//               "exe": "Fabricor.exe", ...any other catalog entry key}]}
// `sha256`, `downloadSize`, `size` and `file` are computed from the package,
// which is refused when a launcher would not install it.
// A tool whose status is not "available" may come without a package (an
// announcement); its entry is published as described.
#include "commands.hpp"

#include "catalog/catalog.hpp"
#include "core/json.hpp"
#include "core/util.hpp"
#include "install/install.hpp"
#include "platform/common/owned.hpp"
#include "platform/platform.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <expected>
#include <fstream>
#include <memory>

namespace gl::channel {

namespace {

// What is measured from a package file; run_publish copies these values over the ones in the
// tool's description.
struct PackageFacts {
    std::string sha256;
    std::uint64_t download_size = 0;
    std::uint64_t unpacked_size = 0;
};

std::expected<std::string, std::string> sha256_file(const fs::path& path, std::uint64_t& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + core::path_text(path));
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("cannot start SHA-256"));
    char buffer[64 * 1024];
    bytes = 0;
    while (in) {
        in.read(buffer, sizeof buffer);
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
        bytes += static_cast<std::uint64_t>(n);
    }
    if (in.bad()) return std::unexpected("cannot read " + core::path_text(path));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return core::hex_lower(digest, len);
}

// A folder of the user alone in the temporary folder, for the copy a
// package is checked in.
std::expected<fs::path, std::string> make_check_folder() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("cannot find the temporary folder: " + core::os_error_text(ec));
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char bytes[8];
        if (auto drawn = platform::random_bytes(bytes, sizeof bytes); !drawn) return std::unexpected(drawn.error());
        const fs::path folder = base / ("gearloft-publish-" + core::hex_lower(bytes, sizeof bytes));
        auto made = platform::create_private_dir(folder);
        if (!made) return std::unexpected("cannot create " + core::path_text(folder) + ": " + made.error());
        if (*made) return folder;
    }
    return std::unexpected("cannot create a folder of its own in " + core::path_text(base));
}

// The package as launchers see it: unpacked into a scratch folder by the
// launcher's own unpacking, which refuses what no launcher would install
// (every entry's CRC checked on the way) and leaves the files an install
// would have, whose size is the entry's `size`.
std::expected<PackageFacts, std::string> package_facts(const fs::path& path, const catalog::CatalogTool& tool) {
    PackageFacts f;
    auto digest = sha256_file(path, f.download_size);
    if (!digest) return std::unexpected(digest.error());
    f.sha256 = *digest;
    auto folder = make_check_folder();
    if (!folder) return std::unexpected(folder.error());
    auto unpacked = install::unpack_package(path, *folder, tool.exe);
    if (unpacked) f.unpacked_size = install::folder_size(*folder);
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec)
        std::fprintf(stderr, "gearloft-channel publish: cannot remove %s: %s\n", core::path_text(*folder).c_str(),
                     core::os_error_text(ec).c_str());
    if (!unpacked)
        return std::unexpected("tool \"" + tool.id + "\" would not install from " + core::path_text(path) + ": " +
                               unpacked.error());
    return f;
}

// Replaces the entry with the same id in place, or appends.
void upsert(catalog::Catalog& catalog, const catalog::CatalogTool& tool) {
    // Assigning in place keeps the tool's position in the catalog, so publishing a new version
    // does not reorder the list.
    for (auto& existing : catalog.tools) {
        if (existing.id == tool.id) {
            existing = tool;
            return;
        }
    }
    catalog.tools.push_back(tool);
}

int publish_fail(const std::string& message) {
    std::fprintf(stderr, "gearloft-channel publish: %s\n", message.c_str());
    return 1;
}

}  // namespace

int run_publish(const Args& args) {
    std::string dir_text, describe_text, generated;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (take_option(args, i, "--dir", dir_text)) continue;
        if (take_option(args, i, "--describe", describe_text)) continue;
        if (take_option(args, i, "--generated", generated)) continue;
        return publish_fail("unknown option " + args[i]);
    }
    if (dir_text.empty() || describe_text.empty()) return publish_fail("--dir and --describe are required");
    const fs::path dir = core::path_from_text(dir_text), describe = core::path_from_text(describe_text);
    std::error_code ec;
    fs::create_directories(dir, ec);

    auto text = platform::read_file(describe);
    if (!text) return publish_fail(core::path_text(describe) + ": " + text.error());
    auto desc = core::parse_json_unique(*text);
    if (!desc) return publish_fail(core::path_text(describe) + ": " + desc.error());
    if (!desc->is_object() || !desc->contains("tools") || !(*desc)["tools"].is_array())
        return publish_fail(core::path_text(describe) + ": expected an object with a \"tools\" list");
    if (generated.empty()) {
        auto it = desc->find("generated");
        if (it != desc->end() && it->is_string()) generated = it->get<std::string>();
        else generated = core::utc_now_text();
    }

    // Entries already published stay unless a package replaces them.
    catalog::Catalog catalog;
    const fs::path catalog_file = dir / "catalog.json";
    if (fs::exists(catalog_file, ec)) {
        auto old_text = platform::read_file(catalog_file);
        if (!old_text) return publish_fail(core::path_text(catalog_file) + ": " + old_text.error());
        auto old = catalog::parse_catalog(*old_text);
        if (!old) return publish_fail(core::path_text(catalog_file) + " is not a valid catalog: " + old.error());
        catalog = std::move(*old);
    }

    for (const Json& item : (*desc)["tools"]) {
        if (!item.is_object()) return publish_fail("every tool must be an object");
        auto tool = catalog::catalog_tool_from_json(item);
        if (!tool) return publish_fail(tool.error());
        auto package_it = item.find("package");
        if (package_it == item.end() && tool->status != "available") {
            // An announced tool without a package yet: published as described.
            upsert(catalog, *tool);
            std::printf("%s %s: announced, no package\n", tool->id.c_str(), tool->version.c_str());
            continue;
        }
        if (package_it == item.end() || !package_it->is_string())
            return publish_fail("tool \"" + tool->id + "\" needs a \"package\" path (only a tool whose status is "
                        "not \"available\" may go without)");
        // The entry checks of an install, with the launcher's messages.
        if (tool->status == "available" && tool->exe.empty())
            return publish_fail("tool \"" + tool->id + "\" would not install: Catalog entry has no package or exe");
        if (auto problem = install::exe_path_problem(tool->exe))
            return publish_fail("tool \"" + tool->id + "\" would not install: " + *problem);
        fs::path package = core::path_from_text(package_it->get<std::string>());
        if (package.is_relative()) package = describe.parent_path() / package;
        auto facts = package_facts(package, *tool);
        if (!facts) return publish_fail(facts.error());
        tool->sha256 = facts->sha256;
        tool->downloadSize = facts->download_size;
        tool->size = facts->unpacked_size;
        tool->file = core::path_text(package.filename());

        fs::path target = dir / package.filename();
        if (!fs::exists(target, ec) || !fs::equivalent(package, target, ec)) {
            fs::copy_file(package, target, fs::copy_options::overwrite_existing, ec);
            if (ec) return publish_fail("cannot copy " + core::path_text(package) + ": " + core::os_error_text(ec));
        }
        upsert(catalog, *tool);
        std::printf("%s %s: %s (%llu bytes, %llu unpacked)\n", tool->id.c_str(), tool->version.c_str(),
                    tool->file.c_str(), static_cast<unsigned long long>(tool->downloadSize),
                    static_cast<unsigned long long>(tool->size));
    }
    catalog.generated = generated;
    auto written = platform::replace_file(catalog_file, core::dump_indented(catalog::catalog_to_json(catalog)));
    if (!written) return publish_fail(core::path_text(catalog_file) + ": " + written.error());
    return 0;
}

}  // namespace gl::channel
