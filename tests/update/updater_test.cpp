/*
 * Runs the update path from end to end against local servers: the channel tool publishes a signed
 * build, check_for_update turns the manifest into an offer, and download_and_install puts it in
 * place of an old launcher. Stage owns the keys and the folders for building, serving and
 * installing, and Recorded collects the progress events. A server is started before publishing,
 * because its address goes into the manifest. Refusal tests spoil one thing between the check and
 * the install, then require an error and an untouched installation.
 */
#include "update/signing.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

#include "support/channel.hpp"
#include "support/nginx.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace gl::test {
namespace {

// Older than the 0.5.0 and 0.6.0 that the tests publish, so a published update for this platform
// is offered.
constexpr const char* kCurrent = "0.4.4";

// Single quotes keep spaces and other special characters from the shell; the path itself must not
// contain a single quote.
std::string shell_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A runnable "launcher": a script that names its version, padded so the
// download takes many chunks.
std::string launcher_script(const std::string& version) {
    // The padding sits in a comment after `exit 0`, so it adds size without changing what the
    // script does. For version 0.5.0 the file has 3145728 bytes of padding and 40 of script,
    // 3145768 in all.
    return "#!/bin/sh\necho launcher " + version + "\nexit 0\n# " + std::string(3 * 1024 * 1024, 'x') + "\n";
}

// Returns the status from std::system, where 0 means success. Input comes from /dev/null, so a
// command that asks for something meets the end of its input instead of waiting.
int run_quiet(const std::string& command) {
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str());
}

// Output of a command's standard output.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    // No output on failure, which then fails the caller's comparison.
    if (!p) return out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The exit status is dropped, so callers judge a command by its output alone.
    pclose(p);
    return out;
}

// Files in a folder, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to be compared with a
    // literal list. Hidden files are included, which is how a temporary file left by an install
    // would show.
    std::sort(names.begin(), names.end());
    return names;
}

// Member order matters: keys must exist before the two key pairs are made in it, and installed
// before target is formed from it. The key pairs are also numbered in this order in a recorded
// run.
struct Stage {
    TempDir keys;
    SigningKey key = make_signing_key(keys.path, "launcher");
    SigningKey other = make_signing_key(keys.path, "other");
    TempDir served;
    TempDir build;      // where new launcher builds are made and signed
    TempDir installed;  // the running launcher's folder
    fs::path target = installed / "gearloft";
    std::string old_content = launcher_script("old");

    Stage() {
        write_text(target, old_content);
        // Mode 0750 has to be set explicitly, so that a replacement file that merely got default
        // permissions can be told from one that took over the old file's.
        fs::permissions(target, fs::perms(0750), fs::perm_options::replace);
    }

    // The whole key file in Base64, comment line included, which is the form download_and_install
    // takes.
    std::string pubkey_setting(const SigningKey& k) const { return base64(read_text(k.pub)); }

    // Builds version `version`, signs it and publishes it on `server`.
    fs::path publish(const ChannelServer& server, const std::string& version, bool legacy = false,
                     const std::string& extra = "") {
        // `extra` is added to the command as it stands, so it must start with a space and be
        // quoted already.
        return publish_at(server.base_url, version, legacy, extra);
    }
    // The same for a channel at `base_url` that serves the folder `served`.
    fs::path publish_at(const std::string& base_url, const std::string& version, bool legacy = false,
                        const std::string& extra = "") {
        fs::path exe = build / ("gearloft-" + version);
        write_text(exe, launcher_script(version));
        // The signature binds the version and the platform it is published for.
        std::string platform = "linux-x86_64";
        // Skips the 9 characters of "--target " and takes all that follows, so that option must
        // come last in `extra`. In " --target windows-x86_64" the option is found at 1 and the
        // platform starts at 10.
        if (auto at = extra.find("--target "); at != std::string::npos) platform = extra.substr(at + 9);
        // The fixed 1 keeps the comment equal from run to run. A replayed signature is accepted
        // only for the same bytes, form and comment, so a current time here would never match.
        sign_file(key, exe, legacy, update::trusted_comment_for(1, "gearloft-" + version, version, platform));
        fs::path sig = exe;
        // Rebuilds the name under which sign_file has just left the signature; the suffixes must
        // stay the same as there.
        sig += legacy ? ".legacy.minisig" : ".minisig";
        std::string cmd = std::string(GEARLOFT_CHANNEL_BIN) + " publish-update --dir " + shell_quote(served.path) +
                          " --exe " + shell_quote(exe) + " --version " + version + " --signature " +
                          shell_quote(sig) + " --base-url " + base_url + " --notes 'Faster start'" + extra;
        // An ASSERT cannot be used in a function that returns a value, so a failed publish is
        // reported here and the test runs on.
        EXPECT_EQ(run_quiet(cmd), 0) << cmd;
        return exe;
    }

    // Content, permissions and the folder listing together: a refused update may neither alter the
    // launcher nor leave a partial download beside it.
    void expect_untouched() const {
        EXPECT_EQ(read_text(target), old_content);
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
        EXPECT_EQ(names_in(installed.path), std::vector<std::string>{"gearloft"});
    }
};

struct Recorded {
    std::vector<Json> events;
    // The callback holds a pointer to this object, so the object must stay in place and outlive
    // the install that uses it.
    update::ProgressFn fn() {
        return [this](const Json& e) { events.push_back(e); };
    }
    // Adds up the chunk lengths of the Progress events only. After a full download the sum must
    // equal the file size, however the data was split.
    std::uint64_t progress_sum() const {
        std::uint64_t sum = 0;
        for (const auto& e : events)
            if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<std::uint64_t>();
        return sum;
    }
};

TEST(UpdaterChannelTest, OffersOnlyAVersionNewerThanTheLaunchers) {
    Stage s;
    ChannelServer server({.folder = s.served.path});
    s.publish(server, "0.5.0");
    struct Case {
        const char* current;
        bool offered;
    };
    // The published version itself is not offered again, nor is it offered to 0.5, so a shorter
    // number does not count as older. 0.4.99 still does, as the second part decides before the
    // third.
    const Case cases[] = {{"0.4.4", true}, {"0.4.99", true}, {"0.5.0", false}, {"0.5", false}, {"0.6.0", false},
                          {"1.0.0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        auto r = update::check_for_update(server.config(), c.current, 5000);
        ASSERT_TRUE(r) << r.error();
        // There are two layers: the outer result says whether the check worked, the inner optional
        // whether there is an update. Being up to date is a success with an empty optional.
        ASSERT_EQ(r->has_value(), c.offered);
        if (!c.offered) continue;
        EXPECT_EQ((*r)->version, "0.5.0");
        EXPECT_EQ((*r)->notes, "Faster start");
        EXPECT_FALSE((*r)->date.empty());
        EXPECT_EQ((*r)->url, server.base_url + "/download/gearloft-0.5.0");
    }
}

TEST(UpdaterChannelTest, ManifestForAnotherPlatformOnlyOffersNothing) {
    Stage s;
    ChannelServer server({.folder = s.served.path});
    // The manifest is there and readable but has no entry for this platform, which counts as no
    // update and not as an error.
    s.publish(server, "0.5.0", false, " --target windows-x86_64");
    auto r = update::check_for_update(server.config(), kCurrent, 5000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value());
}

TEST(UpdaterChannelTest, FailedChecksReportWhy) {
    Stage s;
    struct Case {
        const char* name;
        // Derives the configuration from the running server, whose address is known only once it
        // has started.
        std::function<core::ChannelConfig(const ChannelServer&)> config;
        bool publish;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"wrong access key",
         [](const ChannelServer& srv) {
             auto c = srv.config();
             c.access_key = std::string(40, 'z');
             return c;
         },
         true, "answered status 401"},
        {"no manifest published", [](const ChannelServer& srv) { return srv.config(); }, false,
         "answered status 404"},
        {"no channel configured",
         [](const ChannelServer& srv) {
             auto c = srv.config();
             c.base_url.clear();
             return c;
         },
         true, "No update channel is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir served;
        ChannelServer server({.folder = served.path});
        if (c.publish) {
            // publish writes into s.served, but this case's server serves another folder. The
            // paths are swapped for the call and swapped back afterwards, so each TempDir holds
            // its own folder again.
            s.served.path.swap(served.path);
            s.publish(server, "0.5.0");
            s.served.path.swap(served.path);
        }
        auto r = update::check_for_update(c.config(server), kCurrent, 5000);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}

TEST(UpdaterChannelTest, SlowChannelFailsTheCheckWithinItsTimeOut) {
    Stage s;
    ChannelServer server({.folder = s.served.path, .delay_ms = 30000});
    s.publish(server, "0.5.0");
    auto begun = std::chrono::steady_clock::now();
    // Gives up after 300 ms while the server holds its answer for 30000 ms, so a result can only
    // be a time-out.
    auto r = update::check_for_update(server.config(), kCurrent, 300);
    auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(r);
    // Only a hang check: the answer would have come after 30 s.
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(UpdaterInstallTest, SignedUpdateIsInstalledAndRuns) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        // A new Stage for each form, so the second install also starts from the old launcher and
        // not from the first one's result.
        Stage s;
        ChannelServer server({.folder = s.served.path});
        fs::path exe = s.publish(server, "0.5.0", legacy);
        auto offer = update::check_for_update(server.config(), kCurrent, 5000);
        ASSERT_TRUE(offer && offer->has_value());

        Recorded rec;
        // The first * unwraps the result of the check, the second the optional offer; the
        // assertion above has tested both.
        auto r = update::download_and_install(**offer, server.config(), s.pubkey_setting(s.key), s.target, rec.fn());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(s.target), read_text(exe));
        // The download must leave no temporary file behind once it has taken the launcher's place.
        EXPECT_EQ(names_in(s.installed.path), std::vector<std::string>{"gearloft"});
        // Keeps the old file's permissions, still executable by its owner.
        EXPECT_EQ(fs::status(s.target).permissions(), fs::perms(0750));
        EXPECT_EQ(output_of(shell_quote(s.target)), "launcher 0.5.0\n");

        // At least Started, one Progress and Finished. The loop below relies on this when it looks
        // at everything between the first and the last event.
        ASSERT_GE(rec.events.size(), 3u);
        EXPECT_EQ(rec.events.front(),
                  Json::parse(R"({"event":"Started","data":{"contentLength":)" +
                              std::to_string(fs::file_size(exe)) + "}}"));
        EXPECT_EQ(rec.events.back(), Json::parse(R"({"event":"Finished"})"));
        for (size_t i = 1; i + 1 < rec.events.size(); ++i) EXPECT_EQ(rec.events[i]["event"], "Progress");
        EXPECT_EQ(rec.progress_sum(), fs::file_size(exe));
    }
}

TEST(UpdaterInstallTest, DownloadWithoutLengthStillAddsUp) {
    Stage s;
    ChannelServer server({.folder = s.served.path, .no_length = "chunked"});
    fs::path exe = s.publish(server, "0.5.0");
    auto offer = update::check_for_update(server.config(), kCurrent, 5000);
    ASSERT_TRUE(offer && offer->has_value());
    Recorded rec;
    auto r = update::download_and_install(**offer, server.config(), s.pubkey_setting(s.key), s.target, rec.fn());
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(rec.events.empty());
    // Without a length from the server, contentLength is left out rather than sent as 0, so a
    // listener must cope with its absence. The sizes of the chunks still add up to the whole file.
    EXPECT_EQ(rec.events.front(), Json::parse(R"({"event":"Started","data":{}})"));
    EXPECT_EQ(rec.progress_sum(), fs::file_size(exe));
    EXPECT_EQ(read_text(s.target), read_text(exe));
}

TEST(UpdaterInstallTest, InstallsOverHttpsWithTheTrustedCertificate) {
    Stage s;
    TempDir certs;
    auto cert = make_test_certificate(certs.path);
    ChannelServer server({.folder = s.served.path, .cert = cert.cert, .cert_key = cert.key});
    fs::path exe = s.publish(server, "0.5.0");
    auto offer = update::check_for_update(server.config(), kCurrent, 5000);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    // No progress callback is given, so the install must also work without one.
    auto r = update::download_and_install(**offer, server.config(), s.pubkey_setting(s.key), s.target, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(s.target), read_text(exe));
}

// Each case spoils one part of a published update; the install must refuse
// it and leave the old launcher exactly as it was.
TEST(UpdaterInstallTest, BadUpdatesAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        // Runs after publishing; may change the served files, the offer or the key.
        std::function<void(Stage&, const ChannelServer&, update::UpdateOffer&, std::string& pubkey)> spoil;
        // Expected part of the message. It ties the refusal to the part that was spoiled, so a
        // case cannot pass by failing for some other reason.
        const char* error;
    };
    const std::vector<Case> cases = {
        {"served file modified after signing",
         [](Stage& s, const ChannelServer&, update::UpdateOffer&, std::string&) {
             // Only the served copy changes; the manifest keeps the signature of the original
             // build.
             write_text(s.served / "gearloft-0.5.0", launcher_script("0.5.0") + "tampered");
         },
         "signature does not match the file"},
        {"signed by another key",
         [](Stage& s, const ChannelServer&, update::UpdateOffer& offer, std::string&) {
             offer.signature = base64(sign_file(s.other, s.build / "gearloft-0.5.0", false));
         },
         "signed with another key"},
        {"launcher trusts another key",
         [](Stage& s, const ChannelServer&, update::UpdateOffer&, std::string& pubkey) {
             pubkey = s.pubkey_setting(s.other);
         },
         "signed with another key"},
        {"trusted comment changed",
         [](Stage& s, const ChannelServer&, update::UpdateOffer& offer, std::string&) {
             std::string sig = *update::decode_base64(offer.signature);
             // The search starts with a newline because the first line, "untrusted comment: ",
             // contains the same words. The pattern is 18 characters long, so `at` is the first
             // character of the comment's text.
             size_t at = sig.find("\ntrusted comment: ") + 18;
             sig.insert(at, "x");
             offer.signature = base64(sig);
         },
         "trusted comment has an invalid signature"},
        {"malformed signature",
         [](Stage&, const ChannelServer&, update::UpdateOffer& offer, std::string&) {
             offer.signature = offer.signature.substr(0, offer.signature.size() / 2);
         },
         "signature is malformed"},
        {"malformed public key",
         [](Stage&, const ChannelServer&, update::UpdateOffer&, std::string& pubkey) {
             // The key line is valid Base64 but holds only 2 bytes, far short of the 42 of a key.
             pubkey = base64("untrusted comment: minisign public key\nRWQ=\n");
         },
         "public key is malformed"},
        {"no public key configured",
         [](Stage&, const ChannelServer&, update::UpdateOffer&, std::string& pubkey) { pubkey.clear(); },
         "No updater public key is configured"},
        {"file missing on the channel",
         [](Stage& s, const ChannelServer&, update::UpdateOffer&, std::string&) {
             fs::remove(s.served / "gearloft-0.5.0");
         },
         "answered status 404"},
        {"download address not http",
         [](Stage& s, const ChannelServer&, update::UpdateOffer& offer, std::string&) {
             // The address leads to the genuine, correctly signed build, so nothing but the scheme
             // can cause the refusal.
             offer.url = "file://" + (s.build / "gearloft-0.5.0").string();
         },
         "not an http or https URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        ChannelServer server({.folder = s.served.path});
        s.publish(server, "0.5.0");
        auto offer = update::check_for_update(server.config(), kCurrent, 5000);
        ASSERT_TRUE(offer && offer->has_value());
        update::UpdateOffer spoiled = **offer;
        std::string pubkey = s.pubkey_setting(s.key);
        // Spoiling comes after a successful check, so the error must come from
        // download_and_install.
        c.spoil(s, server, spoiled, pubkey);
        auto r = update::download_and_install(spoiled, server.config(), pubkey, s.target, {});
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        s.expect_untouched();
    }
}

// The signatures here are made by the right key over the right bytes, so they verify; only what
// their trusted comment says can lead to a refusal. Without this rule an old signed build could be
// offered again under a newer version number.
TEST(UpdaterInstallTest, SignatureBoundToAnotherVersionOrPlatformIsRefused) {
    Stage s;
    ChannelServer server({.folder = s.served.path});
    fs::path exe = s.publish(server, "0.5.0");
    auto offer = update::check_for_update(server.config(), kCurrent, 5000);
    ASSERT_TRUE(offer && offer->has_value());
    const std::string platform = update::platform_target();
    struct Case {
        const char* name;
        std::string comment;
        std::string error;
    };
    // The comment is a row of tab-separated fields, and a name counts only at the start of a
    // field. In "file:version:0.5.0" the text version: belongs to the value of file, so the
    // version is still missing.
    const Case cases[] = {
        {"an old build offered as new", update::trusted_comment_for(1, "gearloft-0.3.0", "0.3.0", platform),
         "The update's signature is for version 0.3.0, not 0.5.0, so it is refused"},
        {"a build for another platform", update::trusted_comment_for(1, "g", "0.5.0", "windows-x86_64"),
         "The update's signature is for windows-x86_64, not " + platform + ", so it is refused"},
        {"no version field", "timestamp:1\tfile:gearloft-0.5.0", "does not name the version"},
        {"version only inside another field", "file:version:0.5.0\tplatform:" + platform, "does not name the version"},
        {"no platform field", "timestamp:1\tversion:0.5.0", "does not name the platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update::UpdateOffer bad = **offer;
        bad.signature = base64(sign_file(s.key, exe, false, c.comment));
        Recorded rec;
        auto r = update::download_and_install(bad, server.config(), s.pubkey_setting(s.key), s.target, rec.fn());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        // The cases share one installation, so this also makes sure that the next case starts from
        // the old launcher.
        s.expect_untouched();
    }
}

TEST(UpdaterPublishTest, SignsWithABindingCommentAndRefusesAnUnboundSignature) {
    Stage s;
    ChannelServer server({.folder = s.served.path});
    // The space in the name puts shell quoting, the encoded address and the file field of the
    // comment to the test at once.
    fs::path exe = s.build / "gearloft next";
    write_text(exe, launcher_script("0.6.0"));
    const std::string base = std::string(GEARLOFT_CHANNEL_BIN) + " publish-update --dir " + shell_quote(s.served.path) +
                             " --exe " + shell_quote(exe) + " --version 0.6.0 --base-url " + server.base_url;

    // A signature made elsewhere that does not bind the version is refused.
    sign_file(s.key, exe, false, "made by hand");
    fs::path sig = exe;
    sig += ".minisig";
    // The signature is valid, but its comment names neither version nor platform. The tool must
    // fail before it writes a manifest, or clients would be offered an update they then refuse.
    EXPECT_NE(run_quiet(base + " --signature " + shell_quote(sig)), 0);
    EXPECT_FALSE(fs::exists(s.served / "updater" / "latest.json"));

    // Signed here: the file name has a space, so the address is encoded.
    ASSERT_EQ(run_quiet(base + " --secret-key " + shell_quote(s.key.sec)), 0);
    Json manifest = Json::parse(read_text(s.served / "updater" / "latest.json"));
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server.base_url + "/download/gearloft%20next");
    auto parsed = update::parse_signature_base64(manifest["platforms"]["linux-x86_64"]["signature"].get<std::string>());
    ASSERT_TRUE(parsed);
    // The time of signing is not known in advance, so only its label is checked, and the remaining
    // fields are compared exactly, in their order.
    EXPECT_TRUE(parsed->trusted_comment.starts_with("timestamp:"));
    EXPECT_TRUE(parsed->trusted_comment.ends_with("\tfile:gearloft next\tversion:0.6.0\tplatform:linux-x86_64"))
        << parsed->trusted_comment;

    auto offer = update::check_for_update(server.config(), kCurrent, 5000);
    ASSERT_TRUE(offer && offer->has_value());
    Recorded rec;
    auto r = update::download_and_install(**offer, server.config(), s.pubkey_setting(s.key), s.target, rec.fn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(output_of(shell_quote(s.target)), "launcher 0.6.0\n");
}

TEST(UpdaterLeftovers, CutShortDownloadsBesideTheExecutableAreRemoved) {
    TempDir dir;
    write_text(dir / "gearloft", "exe");
    write_text(dir / ".gearloft.update-123-0", "partial");
    write_text(dir / ".gearloft.update-9", "partial");
    write_text(dir / ".gearloft.old-77-0", "an executable that stepped aside for an update");
    write_text(dir / ".other.update-1", "kept: another program's");
    write_text(dir / ".other.old-1", "kept: another program's");
    write_text(dir / "gearloft.update-1", "kept: not the hidden name");
    // Only hidden names built from this executable's own name go: .gearloft.update- and
    // .gearloft.old- with whatever follows. The visible gearloft.update-1 and the files of .other
    // must stay.
    update::remove_update_leftovers(dir / "gearloft");
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{".other.old-1", ".other.update-1", "gearloft", "gearloft.update-1"}));
}

TEST(UpdaterInstallTest, AccessKeyIsNotSentToAnotherHost) {
    Stage s;
    ChannelServer channel({.folder = s.served.path});
    // A second server holding the file accepts the channel's key: it would
    // serve the file had the launcher sent the key to it.
    TempDir elsewhere;
    // Shares the channel's key but has its own address. Had the key been sent along, the download
    // would have succeeded with a valid signature, and the test would fail.
    ChannelServer other({.folder = elsewhere.path, .key = channel.config().access_key});
    fs::path exe = s.publish(channel, "0.5.0");
    fs::copy_file(exe, elsewhere / "gearloft-0.5.0");
    auto offer = update::check_for_update(channel.config(), kCurrent, 5000);
    ASSERT_TRUE(offer && offer->has_value());
    update::UpdateOffer moved = **offer;
    moved.url = other.base_url + "/download/gearloft-0.5.0";
    auto r = update::download_and_install(moved, channel.config(), s.pubkey_setting(s.key), s.target, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("status 401"), std::string::npos) << r.error();
    s.expect_untouched();
    // Exactly one request, answered 401: the client did reach the other server, and it did not try
    // again with the key.
    EXPECT_EQ(other.requests(), std::vector<std::string>{"GET /download/gearloft-0.5.0 401"});
}

// Hosted as static files are: the manifest and the download each redirected
// to another origin, the key sent to the channel's origin alone; a chain the
// client refuses fails the check with its reason.
TEST(UpdaterHostingTest, ManifestAndDownloadFollowRedirects) {
    if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
    const std::string key(40, 'u');
    struct Case {
        std::string name;
        // The first part of the path on the site, which selects how it redirects.
        std::string route;
        std::string error;  // empty: the update installs
    };
    for (const Case& c : std::vector<Case>{{"another origin", "other", ""},
                                           {"another path", "same", ""},
                                           {"six redirects", "n6", "The channel redirected more than 5 times"},
                                           {"plain http elsewhere", "away", "plain http off this computer"}}) {
        SCOPED_TRACE(c.name);
        Stage s;
        TempDir tmp;
        RedirectSite site(tmp / "site");
        ASSERT_TRUE(site.running()) << site.nginx->errors();
        const core::ChannelConfig channel{site.channel_base(c.route), key, ""};
        // The site is no ChannelServer, so the address is passed directly. The files are published
        // into s.served first and then copied to where the site serves them.
        fs::path exe = s.publish_at(channel.base_url, "0.5.0");
        fs::copy(s.served.path, site.files, fs::copy_options::recursive | fs::copy_options::overwrite_existing);

        auto offer = update::check_for_update(channel, kCurrent, 5000);
        if (!c.error.empty()) {
            ASSERT_FALSE(offer);
            EXPECT_NE(offer.error().find(c.error), std::string::npos) << offer.error();
            continue;
        }
        ASSERT_TRUE(offer) << offer.error();
        ASSERT_TRUE(offer->has_value());
        // The offer keeps the channel's own address and not the one redirected to, so the download
        // starts at the channel again and is redirected anew.
        EXPECT_EQ((*offer)->url, channel.base_url + "/download/gearloft-0.5.0");
        auto r = update::download_and_install(**offer, channel, s.pubkey_setting(s.key), s.target, {});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(s.target), read_text(exe));

        // The hits may show up a little after the answers, hence the wait. Four are expected: the
        // manifest and the download, each asked once at the channel and once where the redirect
        // leads.
        ASSERT_TRUE(eventually([&] { return site.hits().size() == 4; }));
        const auto hits = site.hits();
        const int files_port = c.route == "other" ? site.other : site.channel;
        const std::vector<std::string> asked = {"/" + c.route + "/updater/latest.json",
                                                "/files/updater/latest.json",
                                                "/" + c.route + "/download/gearloft-0.5.0",
                                                "/files/download/gearloft-0.5.0"};
        for (std::size_t i = 0; i < hits.size(); ++i) {
            SCOPED_TRACE(hits[i].uri);
            EXPECT_EQ(hits[i].uri, asked[i]);
            // Even hits are the redirects, odd ones the files they lead to.
            EXPECT_EQ(hits[i].status, i % 2 == 0 ? "302" : "200");
            const int port = i % 2 == 0 ? site.channel : files_port;
            EXPECT_EQ(hits[i].port, port);
            // The key depends on the port that was asked. On the route "other", hits 0 and 2 carry
            // it and hits 1 and 3 show "-", meaning none; on "same" all four stay on the channel's
            // port and carry it.
            EXPECT_EQ(hits[i].key, port == site.channel ? key : "-");
        }
    }
}

}  // namespace
}  // namespace gl::test
