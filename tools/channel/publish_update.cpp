// `publish-update`: puts a new launcher executable into the served folder and
// writes updater/latest.json announcing it, with its minisign signature.
//
//   gearloft-channel publish-update --dir FOLDER --exe FILE --version 0.5.0
//       (--secret-key FILE.key | --signature FILE.minisig) --base-url http://127.0.0.1:PORT
//       [--notes TEXT] [--pub-date TEXT] [--target linux-x86_64] [--file NAME]
//
// With --secret-key (an unencrypted minisign key) the executable is signed
// here, by the minisign program, with the trusted comment
// "timestamp:<s>\tfile:<NAME>\tversion:<V>\tplatform:<TARGET>" that binds the
// file to its version and platform. A signature made elsewhere must carry
// the same version and platform fields, or it is refused.
// The executable is served as /download/<NAME> (default: its own file name).
// Entries of other targets stay when the manifest already announces the same
// version; a different version replaces the manifest.
#include "commands.hpp"

#include "core/json.hpp"
#include "core/util.hpp"
#include "platform/platform.hpp"

#include <openssl/evp.h>

#include "update/updater.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

namespace gl::channel {

namespace {

int update_fail(const std::string& message) {
    std::fprintf(stderr, "gearloft-channel publish-update: %s\n", message.c_str());
    return 1;
}


std::string base64_of(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The four lines of a minisign signature file, by their comment lines.
bool looks_like_signature(const std::string& text) {
    std::size_t second = text.find('\n');
    if (second == std::string::npos) return false;
    std::size_t third = text.find('\n', second + 1);
    return text.rfind("untrusted comment:", 0) == 0 && third != std::string::npos &&
           text.compare(third + 1, 17, "trusted comment: ") == 0;
}

bool plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// The third line of a signature file without its "trusted comment: " label.
std::string trusted_comment_of(const std::string& text) {
    std::size_t third = text.find('\n', text.find('\n') + 1);
    std::size_t start = third + 1 + 17;
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Signs `exe` into `sig` with the minisign program (found on PATH, its
// input the null device); answers an error text.
std::optional<std::string> sign_with_minisign(const fs::path& key, const fs::path& exe, const fs::path& sig,
                                              const std::string& comment) {
    platform::StartRequest request;
    request.program = "minisign";
    request.search_path = true;
    request.null_input = true;
    request.args = {"-S", "-s", core::path_text(key), "-m", core::path_text(exe), "-x", core::path_text(sig),
                    "-t", comment};
    auto started = platform::start_child(request);
    if (!started) return "cannot run minisign: " + started.error();
    platform::wait_child_exit(*started->exit);
    if (started->exit->code != 0) return std::string("minisign could not sign the executable");
    return std::nullopt;
}

}  // namespace

int run_publish_update(const Args& args) {
    std::string dir_text, exe_text, version, sig_text, key_text, base_url, notes, pub_date, file_name;
    std::string target = "linux-x86_64";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (take_option(args, i, "--dir", dir_text)) continue;
        if (take_option(args, i, "--exe", exe_text)) continue;
        if (take_option(args, i, "--version", version)) continue;
        if (take_option(args, i, "--signature", sig_text)) continue;
        if (take_option(args, i, "--secret-key", key_text)) continue;
        if (take_option(args, i, "--base-url", base_url)) continue;
        if (take_option(args, i, "--notes", notes)) continue;
        if (take_option(args, i, "--pub-date", pub_date)) continue;
        if (take_option(args, i, "--target", target)) continue;
        if (take_option(args, i, "--file", file_name)) continue;
        return update_fail("unknown option " + args[i]);
    }
    if (dir_text.empty() || exe_text.empty() || version.empty() || base_url.empty() ||
        sig_text.empty() == key_text.empty())
        return update_fail("--dir, --exe, --version, --base-url and one of --signature and --secret-key are required");
    if (base_url.rfind("http://", 0) != 0 && base_url.rfind("https://", 0) != 0)
        return update_fail("--base-url must start with http:// or https://");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    const fs::path dir = core::path_from_text(dir_text), exe = core::path_from_text(exe_text);
    if (file_name.empty()) file_name = core::path_text(exe.filename());
    if (!plain_file_name(file_name))
        return update_fail("\"" + file_name + "\" cannot be served as a download name (use --file)");
    if (pub_date.empty()) pub_date = core::utc_now_text();

    std::error_code ec;
    if (!fs::is_regular_file(exe, ec)) return update_fail(core::path_text(exe) + " is not a file");
    if (!key_text.empty()) {
        fs::create_directories(dir / "updater", ec);
        sig_text = core::path_text(dir / "updater" / ("." + file_name + ".minisig"));
        auto comment = update::trusted_comment_for(core::now_unix_seconds(), file_name, version, target);
        if (auto failed = sign_with_minisign(core::path_from_text(key_text), exe, core::path_from_text(sig_text),
                                             comment))
            return update_fail(*failed);
    }
    auto signature = platform::read_file(core::path_from_text(sig_text));
    if (!key_text.empty()) fs::remove(core::path_from_text(sig_text), ec);
    if (!signature) return update_fail(sig_text + ": " + signature.error());
    if (!looks_like_signature(*signature)) return update_fail(sig_text + " is not a minisign signature file");
    if (auto problem = update::trusted_comment_problem(trusted_comment_of(*signature), version, target))
        return update_fail(sig_text + ": " + *problem + " (sign with -t \"" +
                           update::trusted_comment_for(core::now_unix_seconds(), file_name, version, target) + "\")");

    fs::create_directories(dir / "updater", ec);
    if (ec) return update_fail("cannot create " + core::path_text(dir / "updater") + ": " + core::os_error_text(ec));

    // The executable goes in under a temporary name first, so a download in
    // progress never sees half a file.
    const fs::path served = dir / file_name;
    if (!fs::exists(served, ec) || !fs::equivalent(exe, served, ec)) {
        fs::path part = dir / ("." + file_name + ".part");
        fs::copy_file(exe, part, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::rename(part, served, ec);
        if (ec) {
            fs::remove(part, ec);
            return update_fail("cannot copy " + core::path_text(exe) + " into " + core::path_text(dir));
        }
    }

    const fs::path manifest_file = dir / "updater" / "latest.json";
    Json platforms = Json::object();
    if (fs::exists(manifest_file, ec)) {
        auto old_text = platform::read_file(manifest_file);
        std::expected<Json, std::string> old = std::unexpected(std::string());
        if (old_text) old = core::parse_json(*old_text);
        if (old && old->is_object() && old->value("version", Json()) == Json(version) && old->contains("platforms") &&
            (*old)["platforms"].is_object())
            platforms = (*old)["platforms"];
    }
    platforms[target] = Json{{"url", base_url + "/download/" + core::percent_encode_path(file_name)}, {"signature", base64_of(*signature)}};
    Json manifest{{"version", version}, {"notes", notes}, {"pub_date", pub_date}, {"platforms", platforms}};
    if (auto w = platform::replace_file(manifest_file, core::dump_indented(manifest) + "\n"); !w)
        return update_fail("cannot write " + core::path_text(manifest_file) + ": " + w.error());
    std::printf("published launcher %s for %s as %s\n", version.c_str(), target.c_str(), file_name.c_str());
    return 0;
}

}  // namespace gl::channel
