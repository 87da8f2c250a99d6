// The install pipeline against a real gearloft-channel on loopback, with zip
// packages written by libarchive in the test.
#include "install/install.hpp"
#include "install/places.hpp"

#include "core/events.hpp"
#include "core/util.hpp"
#include "http/http.hpp"
#include "platform/platform.hpp"
#include "support/channel.hpp"
#include "support/data_folder.hpp"
#include "support/package_cases.hpp"
#include "support/support.hpp"
#ifndef _WIN32
#include "support/xsession.hpp"
#endif
#include "support/zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Child hands it to posix_spawn, so a sample tool
// starts with the environment the test has at that moment: a DISPLAY taken away beforehand is gone
// for the tool as well.
extern char** environ;
#endif

namespace gl::install {
namespace {

using test::TempDir;
using test::read_text;
using test::write_text;
using test::ZipEntry;
using test::write_zip;
using test::file_sha256;
using test::random_bytes;
using test::eventually;
#ifndef _WIN32
using test::XSession;
#endif

// The round brackets matter: with braces the compiler would take 40 and 'k' as a list of
// characters and build the two-character string "(k" instead of forty k's.
const std::string kKey(40, 'k');

// ---- fixtures: test seams ---------------------------------------------------

// Sets one of the install pipeline's test seams and puts it back when it
// goes, also when a failed assertion leaves the test early.
class SeamSet {
public:
    // The setter runs twice with different arguments: here with the value wanted, and from the
    // destructor with the one that turns the seam off. The off value depends on the seam:
    // std::nullopt for the retry pauses and the free space, 0 for the number of readers, nullptr
    // for the stop hook. Both the setter and the off value are copied into reset_, so the caller's
    // arguments may be temporaries.
    template <class Set, class Value, class Off>
    SeamSet(Set set, Value value, Off off) : reset_([set, off] { set(off); }) {
        set(std::move(value));
    }
    // A copy would carry the same reset_, and the first of the two to go would turn the seam off
    // while the other still counts on it.
    SeamSet(const SeamSet&) = delete;
    SeamSet& operator=(const SeamSet&) = delete;
    ~SeamSet() { reset_(); }

private:
    // Filled before the constructor's body sets the value, so the way back exists before the seam
    // is changed.
    std::function<void()> reset_;
};

// ---- fixtures: zip packages ------------------------------------------------

// ---- fixtures: events -------------------------------------------------------

struct Seen {
    Json payload;
    // Read inside the listener, so it is the time the event was delivered. The throttle check in
    // EventsRecordAndFiles measures the gaps between these.
    std::chrono::steady_clock::time_point at;
};

// Collects the progress events of one tool from construction to destruction, so it has to be made
// before the install it watches. The listener holds `this`; the mutex member already keeps the
// object from being copied or moved, and the destructor takes the listener away before the members
// it writes to are gone.
struct EventLog {
    // Guards `seen`. Events arrive on the installing thread while a cancel check may read the list
    // from another one. The mutex is not recursive, so code that holds it must not call phases()
    // or folded(), which take it themselves.
    std::mutex mutex;
    std::vector<Seen> seen;
    std::string id;
    int handle = 0;
    explicit EventLog(std::string tool_id) : id(std::move(tool_id)) {
        handle = core::events::listen(core::events::kInstallProgress, [this](const Json& p) {
            // Listeners hear the progress of whatever tool is being installed, so events with
            // another id are dropped. An event with no id reads as an empty one and is dropped
            // too, as the ids used here are not empty.
            if (p.value("id", "") != id) return;
            std::lock_guard lock(mutex);
            seen.push_back({p, std::chrono::steady_clock::now()});
        });
    }
    ~EventLog() { core::events::unlisten(handle); }
    std::vector<std::string> phases() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& s : seen) out.push_back(s.payload["phase"]);
        return out;
    }
    // The last event reports the failure with `message`.
    void expect_ended_failed(const std::string& message) {
        // phases() locks and unlocks on its own, so it has to be finished before the lock below is
        // taken; the other order would deadlock. An empty log ends the function here, which keeps
        // back() from being called on an empty list.
        auto all = phases();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "failed");
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.back().payload["message"], message);
    }
    // Phases with consecutive repeats of "downloading" folded into one.
    std::vector<std::string> folded() {
        // For example queued, downloading, downloading, verifying becomes queued, downloading,
        // verifying. The number of progress events depends on timing, so it is folded away; a
        // repeat of another phase stays visible, because it would mean that a step ran twice.
        std::vector<std::string> out;
        for (auto& p : phases())
            if (out.empty() || p != "downloading" || out.back() != "downloading") out.push_back(p);
        return out;
    }
};

// A data folder and a channel folder side by side in one temporary folder. `tmp` is the first
// member and so the last to be destroyed. Tests declare their channel server after the sandbox,
// which means the server goes before the folder it serves from.
struct Sandbox {
    TempDir tmp;
    core::DataPaths paths;
    fs::path channel_dir;
    Sandbox() {
        paths = test::make_data_folder(tmp / "data");
        channel_dir = tmp / "channel";
        fs::create_directories(channel_dir);
    }
    // Writes a package onto the channel and answers a matching entry.
    catalog::CatalogTool publish(const std::string& id, const std::string& file, const std::vector<ZipEntry>& entries,
                        const std::string& exe) {
        // The hash and the size below are read back from the file just written, so the entry
        // matches the package until a test changes one of them on purpose. Publishing again under
        // the same file name replaces the package, and an entry answered earlier then no longer
        // fits it.
        write_zip(channel_dir / file, entries);
        catalog::CatalogTool t;
        t.id = id;
        t.name = id;
        t.version = "1.2.3";
        t.file = file;
        t.exe = exe;
        t.sha256 = file_sha256(channel_dir / file);
        t.downloadSize = fs::file_size(channel_dir / file);
        t.args = {"--flag"};
        return t;
    }
    // Lists whatever stands directly in the tools folder, hidden names and staging folders
    // included. Comparing the result with a single name therefore also proves that nothing was
    // left behind. It is sorted because a directory iterator promises no order.
    std::vector<std::string> tools_entries() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(paths.tools)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// With "Tool" as `top` the names become Tool/, Tool/bin/, Tool/bin/tool and Tool/data/readme.txt.
// The data folder has no entry of its own, so the unpacking has to make it for the file inside it.
// The two files hold 20 and 5 bytes.
std::vector<ZipEntry> simple_package(const std::string& top = "") {
    std::string p = top.empty() ? "" : top + "/";
    std::vector<ZipEntry> e;
    if (!top.empty()) e.push_back({top + "/", "", ZipEntry::Dir});
    e.push_back({p + "bin/", "", ZipEntry::Dir});
    e.push_back({p + "bin/tool", "#!/bin/sh\necho tool\n"});
    e.push_back({p + "data/readme.txt", "hello"});
    return e;
}

// ---- failures --------------------------------------------------------------

TEST(InstallFailures, MessagesAndLeftovers) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool good = s.publish("alpha", "alpha.zip", simple_package(), "bin/tool");

    // The three flags place a failure in the pipeline. An entry refused by its own checks is not
    // even queued; a missing channel is noticed after queuing but before a request; a 404 and a
    // wrong checksum come after the request and leave no part file; an exe the package lacks is
    // found after the checksum held, and there the part file stays.
    struct Case {
        std::string name;
        std::function<void(catalog::CatalogTool&, core::ChannelConfig&)> change;
        std::string message;
        bool queued;         // the entry passed its checks
        bool requested;      // a request reached the channel
        bool part_file;      // the part file is there afterwards
    };
    std::vector<Case> cases = {
        {"coming soon", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.status = "coming-soon"; },
         "This tool is not released yet", false, false, false},
        {"capital status", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.status = "Available"; },
         "This tool is not released yet", false, false, false},
        {"no file", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.file = ""; }, "Catalog entry has no package or exe", false,
         false, false},
        {"no exe", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.exe = ""; }, "Catalog entry has no package or exe", false,
         false, false},
        {"no channel", [](catalog::CatalogTool&, core::ChannelConfig& c) { c.base_url = ""; }, "No update channel is configured",
         true, false, false},
        {"missing package", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.file = "missing.zip"; },
         "Channel returned 404 Not Found for missing.zip", true, true, false},
        {"checksum", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.sha256 = std::string(64, 'a'); },
         "Package failed its checksum. Nothing was installed", true, true, false},
        {"short checksum", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.sha256 = t.sha256.substr(0, 63); },
         "Package failed its checksum. Nothing was installed", true, true, false},
        {"exe missing", [](catalog::CatalogTool& t, core::ChannelConfig&) { t.exe = "bin/other"; },
         "Package does not contain bin/other", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are fresh copies, so one case's change does not reach the next; `good` keeps
        // describing the package as it was published.
        catalog::CatalogTool tool = good;
        core::ChannelConfig cfg = channel.config();
        c.change(tool, cfg);
        // A part file kept by one case would be taken for the next one's, since they share the id,
        // so the folder starts empty for each.
        fs::remove_all(s.paths.downloads);
        fs::create_directories(s.paths.downloads);
        // The server is shared by the cases and its count keeps growing, so a request is told by
        // the difference.
        int before = channel.request_count();
        EventLog log(tool.id);

        auto r = run_install(s.paths, tool, cfg);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);

        log.expect_ended_failed(c.message);
        auto phases = log.phases();
        ASSERT_FALSE(phases.empty());
        // When the entry fails its checks, the first event is already something other than
        // "queued". The assertion before this line is what allows front() to be called.
        EXPECT_EQ(phases.front() == "queued", c.queued);
        EXPECT_EQ(channel.request_count() > before, c.requested);
        // The part file is named after the tool's id, not after the package, so the name holds for
        // the missing.zip case too.
        EXPECT_EQ(fs::exists(s.paths.downloads / "alpha.part"), c.part_file);
        EXPECT_TRUE(s.tools_entries().empty());  // no tool folder, no staging folder
        EXPECT_TRUE(core::load_registry(s.paths.data).tools.empty());
    }
}

// The server lives just long enough to be given a port and is gone before the install asks. The
// address it had is well formed and has nobody behind it, so the failure is one of reaching the
// channel, not one of an answer.
TEST(InstallFailures, UnreachableChannel) {
    Sandbox s;
    catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", simple_package(), "bin/tool");
    // A port that was just free: nothing listens there.
    std::string url;
    {
        test::ChannelServer gone({.folder = s.channel_dir, .key = kKey});
        url = gone.base_url;
    }
    // An empty list of pauses replaces the usual ones, so the test does not sit through them; the
    // seam is turned off again when the test ends.
    SeamSet no_retries(set_retry_pauses, std::vector<std::chrono::milliseconds>{}, std::nullopt);
    auto r = run_install(s.paths, tool, core::ChannelConfig{url, kKey, ""});
    ASSERT_FALSE(r.has_value());
    // The plain reason first, the HTTP client's detail in brackets; the page
    // tells an unreachable channel by the "Download failed: " at the start.
    EXPECT_TRUE(r.error().starts_with("Download failed: Could not reach the update channel (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
}

// A disk that refuses the package's bytes is a write failure of the download
// (the file cannot be made, a write fails, the last bytes cannot be written
// out), never a failed download or a refused answer, and installs nothing.
TEST(InstallFailures, ADiskThatRefusesTheBytesIsAWriteFailure) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: file size limits (RLIMIT_FSIZE, SIGXFSZ) are POSIX";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    // Larger than the download's write buffer, so that a write fails midway.
    std::vector<ZipEntry> big = simple_package();
    // Random bytes do not compress, so the package stays about as large as its blob: well past the
    // 128 KiB limit for this one, and past the 16 KiB limit for the small one.
    big.push_back({"data/blob", random_bytes(1024 * 1024, 7)});
    std::vector<ZipEntry> small = simple_package();
    small.push_back({"data/blob", random_bytes(64 * 1024, 8)});
    // Both packages carry the id "alpha", so each case writes to alpha.part, whichever package it
    // downloads. The file names differ so that both can lie on the channel at once.
    const catalog::CatalogTool big_tool = s.publish("alpha", "big.zip", big, "bin/tool");
    const catalog::CatalogTool small_tool = s.publish("alpha", "small.zip", small, "bin/tool");

    struct Case {
        const char* what;
        // A reference to one of the two entries above, which outlive the table.
        const catalog::CatalogTool& tool;
        rlim_t file_size_limit;  // RLIM_INFINITY: none
        bool folder_at_part;     // a folder with content where the part file goes
        std::string message;
    };
    // The three cases fail at different moments of the same download: when the file is opened,
    // when a full buffer is written, and when the rest is written out at the end. The small
    // package is for the last one: it is past its limit, yet none of its bytes meet the disk
    // before the finish.
    const Case cases[] = {
        {"a folder in the part file's place", small_tool, RLIM_INFINITY, true,
         "Cannot write download: Is a directory (os error 21)"},
        {"a write fails midway", big_tool, 128 * 1024, false, "Cannot write download: File too large (os error 27)"},
        {"the last bytes cannot be written out", small_tool, 16 * 1024, false,
         "Cannot finish download: File too large (os error 27)"},
    };
    // Past the limit a write fails with EFBIG instead of ending the process.
    struct sigaction ignore {}, saved_action {};
    // The default action of SIGXFSZ ends the process. Once it is ignored, the write call returns
    // with an error, and that error is what the pipeline has to report.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action), 0);
    // A destructor puts the old action back, because a failed ASSERT leaves the test with a plain
    // return. The word struct before sigaction is needed: a function of the same name hides the
    // type.
    struct RestoreSignal {
        struct sigaction action;
        ~RestoreSignal() { ::sigaction(SIGXFSZ, &action, nullptr); }
    } restore_signal{saved_action};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(s.paths.downloads);
        fs::create_directories(s.paths.downloads);
        const fs::path part = s.paths.downloads / "alpha.part";
        // The path goes through alpha.part, which makes that name a folder. The file inside keeps
        // a plain remove from clearing it away.
        if (c.folder_at_part) write_text(part / "inside", "x");
        EventLog log(c.tool.id);

        // Declared outside the block so that the result is still there after the limit has been
        // lifted.
        std::expected<core::InstalledTool, std::string> r;
        {
            rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            rlimit limited = saved;
            // The soft limit alone is lowered. The hard one keeps its value, so the process may
            // raise the soft limit again without special rights.
            limited.rlim_cur = c.file_size_limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            struct RestoreLimit {
                rlimit limit;
                ~RestoreLimit() { ::setrlimit(RLIMIT_FSIZE, &limit); }
            } restore_limit{saved};
            // The limit holds for the whole process, so the block ends right after this call; the
            // checks below and the next case's files are then written under the old limit.
            r = run_install(s.paths, c.tool, channel.config());
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
        log.expect_ended_failed(c.message);
        EXPECT_TRUE(s.tools_entries().empty());
        EXPECT_TRUE(core::load_registry(s.paths.data).tools.empty());
        // What was written is given back at once, the resume note with it;
        // a folder that is not the download's own stays.
        if (!c.folder_at_part) EXPECT_TRUE(fs::is_empty(s.paths.downloads));
    }
#endif
}

// ---- a good install ----------------------------------------------------------

TEST(InstallGood, EventsRecordAndFiles) {
    Sandbox s;
    // A slow answer start and a body big enough to arrive in many chunks.
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    // The package has a single top folder, while the entry names bin/tool without it, so this
    // install also needs the top folder dropped.
    auto entries = simple_package("Alpha-1.2.3");
    entries.push_back({"Alpha-1.2.3/data/blob.bin", random_bytes(6 * 1024 * 1024, 7)});
    catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", entries, "bin/tool");
    // The published hash is turned to capitals, so the install succeeds only if digests are
    // compared without regard to case. The cast keeps toupper away from negative values, which it
    // does not accept.
    tool.sha256 = [&] {
        std::string up = tool.sha256;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
    }();
    EventLog log("alpha");

    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(r.has_value()) << r.error();

    std::vector<std::string> expected = {"queued", "downloading", "verifying", "extracting", "finalizing", "done"};
    EXPECT_EQ(log.folded(), expected);

    const auto size = fs::file_size(s.channel_dir / "alpha.zip");
    std::uint64_t last_received = 0;
    std::optional<std::chrono::steady_clock::time_point> last_at;
    bool first = true;
    // The list is read without its mutex here, since the install has returned and sends no more
    // events.
    for (auto& e : log.seen) {
        const Json& p = e.payload;
        ASSERT_EQ(p.size(), 5u);
        std::vector<std::string> keys;
        for (auto& [k, v] : p.items()) keys.push_back(k);
        // The keys are compared in the order the object yields them. This order is not
        // alphabetical, so the check also rests on Json keeping keys as they were inserted.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "phase", "received", "total", "message"}));
        // Byte counts belong to the download phase; the other phases send zeros. Leaving the loop
        // body here also keeps their times out of the spacing check, which compares one download
        // event with the one before it.
        if (p["phase"] != "downloading") {
            EXPECT_EQ(p["received"], 0u);
            EXPECT_EQ(p["total"], 0u);
            continue;
        }
        EXPECT_EQ(p["message"], "Downloading");
        EXPECT_EQ(p["total"], size);
        // The download announces itself with nothing received, so a page can show the total before
        // bytes have arrived.
        if (first) {
            EXPECT_EQ(p["received"], 0u);
        }
        first = false;
        // Progress may repeat a value but does not go back, and it stays within the size of the
        // file on the channel.
        EXPECT_GE(p["received"].get<std::uint64_t>(), last_received);
        EXPECT_LE(p["received"].get<std::uint64_t>(), size);
        last_received = p["received"];
        // The throttle: progress events never come closer than its interval
        // (a little slack for the listener's own clock reading).
        if (last_at) {
            EXPECT_GE(e.at - *last_at, std::chrono::milliseconds(100));
        }
        last_at = e.at;
    }
    std::vector<std::string> messages;
    for (auto& e : log.seen) messages.push_back(e.payload["message"]);
    EXPECT_EQ(messages.front(), "Preparing");
    EXPECT_EQ(messages.back(), "Installed");

    const fs::path folder = s.paths.tools / "alpha";
    EXPECT_TRUE(fs::exists(folder / "bin/tool"));  // single top folder flattened
    EXPECT_EQ(read_text(folder / "data/readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(s.paths.downloads / "alpha.part"));
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"alpha"});

    EXPECT_EQ(r->id, "alpha");
    EXPECT_EQ(r->version, "1.2.3");
    EXPECT_EQ(r->path, core::path_text(folder));
    EXPECT_EQ(r->exe, "bin/tool");
    EXPECT_EQ(r->args, std::vector<std::string>{"--flag"});
    EXPECT_FALSE(r->external);
    EXPECT_GT(r->installedAt, 0u);
    // File bytes only, folders add nothing: 6291456 for the blob, 5 for "hello" and 20 for the
    // script make 6291481.
    EXPECT_EQ(r->sizeOnDisk, 6u * 1024 * 1024 + 5 + std::string("#!/bin/sh\necho tool\n").size());
    auto reg = core::load_registry(s.paths.data);
    ASSERT_EQ(reg.tools.count("alpha"), 1u);
    // The record handed to the caller and the one on disk are the same in each field, the install
    // time included.
    EXPECT_EQ(reg.tools["alpha"], *r);
}

// Where the answer gives no length, the total shown comes from the catalog entry. The first case
// declares 123456, which is not the package's size and still appears as the total; the second
// declares 0, and 0 is what is reported.
TEST(InstallGood, TotalFallsBackToDownloadSizeWithoutLength) {
    struct Case {
        std::uint64_t download_size;
    };
    for (Case c : {Case{123456}, Case{0}}) {
        SCOPED_TRACE(c.download_size);
        Sandbox s;
        test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .no_length = "chunked"});
        catalog::CatalogTool tool = s.publish("beta", "beta.zip", simple_package(), "bin/tool");
        tool.downloadSize = c.download_size;
        // An empty hash in the entry means there is nothing to compare with, so "verifying" is
        // missing from the phases expected below.
        tool.sha256 = "";  // no verification: the phase is skipped
        EventLog log("beta");
        auto r = run_install(s.paths, tool, channel.config());
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> expected = {"queued", "downloading", "extracting", "finalizing", "done"};
        EXPECT_EQ(log.folded(), expected);
        for (auto& e : log.seen)
            if (e.payload["phase"] == "downloading") {
                EXPECT_EQ(e.payload["total"], c.download_size);
            }
    }
}

// ---- package layouts ---------------------------------------------------------

TEST(InstallLayout, TopFolders) {
    // `exe` is written as the path after unpacking, so it shows whether the top folder was
    // dropped: "bin/tool" for a package that holds Tool/bin/tool, but "Tool/bin/tool" where a
    // second top entry keeps the folder.
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string exe;
        std::vector<std::string> top;  // entries of the tool folder afterwards
    };
    // The top folder goes only when it is the sole top entry and really a folder, and just one
    // level goes. Tool/Tool/inner.txt ends as Tool/inner.txt, next to the run file that was
    // Tool/run. A lone file at the top has no folder around it and stays where it is.
    std::vector<Case> cases = {
        {"flat", simple_package(), "bin/tool", {"bin", "data"}},
        {"one top folder", simple_package("Tool"), "bin/tool", {"bin", "data"}},
        {"two top entries", {{"Tool/bin/tool", "x"}, {"notes.txt", "n"}}, "Tool/bin/tool", {"Tool", "notes.txt"}},
        {"top folder holding its own name",
         {{"Tool/Tool/inner.txt", "i"}, {"Tool/run", "r"}},
         "run",
         {"Tool", "run"}},
        {"single file at the top", {{"run", "r"}}, "run", {"run"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sandbox for each case: the id is the same throughout, so a shared one would turn the
        // later cases into reinstalls.
        Sandbox s;
        test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
        catalog::CatalogTool tool = s.publish("gamma", "gamma.zip", c.entries, c.exe);
        auto r = run_install(s.paths, tool, channel.config());
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(s.paths.tools / "gamma")) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, c.top);
        EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"gamma"});
    }
}

// An id may hold a slash, which as a path would make a folder inside a folder. The tool folder
// gets a dash in its place, so "a/b" lands in tools/a-b, and the record's path names that folder.
TEST(InstallLayout, SameFolderNameForDifferentIds) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("a/b", "ab.zip", simple_package(), "bin/tool");
    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->path, core::path_text(s.paths.tools / "a-b"));
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"a-b"});
}

// An update replaces the folder as a whole instead of unpacking over it. The file that only the
// first package holds is the proof: unpacking over the old folder would leave it there.
TEST(InstallLayout, ReinstallRenewsRecordAndLeavesNoOldFolder) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("delta", "delta.zip", {{"run", "first"}, {"old-only.txt", "gone later"}}, "run");
    auto first = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(first.has_value()) << first.error();

    // Mark the stored record so a renewal is visible without waiting for the clock.
    auto marked = *first;
    // A time far in the past: two installs within one second could otherwise carry the same time
    // and hide that the record was written anew.
    marked.installedAt = 1;
    ASSERT_TRUE(core::put_installed(s.paths.data, marked).has_value());

    tool = s.publish("delta", "delta.zip", {{"run", "second version, longer"}}, "run");
    auto second = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_GT(second->installedAt, 1u);
    // The new file is 22 bytes. The old package's 15 must not be part of the sum.
    EXPECT_EQ(second->sizeOnDisk, std::string("second version, longer").size());
    EXPECT_EQ(core::load_registry(s.paths.data).tools["delta"], *second);
    EXPECT_FALSE(fs::exists(s.paths.tools / "delta" / "old-only.txt"));
    EXPECT_EQ(read_text(s.paths.tools / "delta" / "run"), "second version, longer");
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
}

// The files below `folder`, each with its content, for before-and-after checks.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    // Keys are paths relative to `folder`. Folders themselves are left out, so an empty one that
    // appears or goes is not noticed by comparing two of these maps.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_text(e.path());
    return out;
}

// A record with `external` set stands for a copy the user made and connected, as opposed to one
// the launcher unpacked. The version and time differ from what an install writes, so a record that
// was replaced is easy to tell.
core::InstalledTool connected_copy(const std::string& id, const fs::path& folder) {
    core::InstalledTool rec;
    rec.id = id;
    rec.version = "0.9";
    rec.path = core::path_text(folder);
    rec.exe = "bin/tool";
    rec.installedAt = 5;
    rec.external = true;
    return rec;
}

// The id has a record already, but its folder lies outside the data folder. The install must not
// write there; it unpacks into its own tools folder and points the record at that, with `external`
// cleared. The user's files stay byte for byte the same and are merely no longer recorded.
TEST(InstallLayout, OverAConnectedCopyLeavesItAndRecordsTheLaunchersOwn) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", simple_package(), "bin/tool");
    const fs::path own = s.tmp / "Programs" / "Alpha";
    write_text(own / "bin/tool", "the user's own build");
    write_text(own / "settings.ini", "theme=dark");
    ASSERT_TRUE(core::put_installed(s.paths.data, connected_copy("alpha", own)));
    const auto before = files_below(own);

    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(files_below(own), before);
    EXPECT_FALSE(r->external);
    EXPECT_EQ(r->path, core::path_text(s.paths.tools / "alpha"));
    EXPECT_EQ(r->version, "1.2.3");
    EXPECT_EQ(core::load_registry(s.paths.data).tools.at("alpha"), *r);
    EXPECT_EQ(read_text(s.paths.tools / "alpha/bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"alpha"});
}

// A connected copy that lives where the launcher keeps its own copy would be
// deleted by the swap: the install is refused before anything is fetched.
TEST(InstallLayout, ConnectedCopyInTheLaunchersFolderIsNeverReplaced) {
    // The first round puts the user's copy at tools/alpha itself, the second in a folder below it.
    // Swapping tools/alpha would take both away, so a check for equal paths would not be enough.
    for (const std::string below : {"", "Alpha 2"}) {
        Sandbox s;
        test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
        catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", simple_package(), "bin/tool");
        tool.name = "Alpha Tool";
        const fs::path own = below.empty() ? s.paths.tools / "alpha" : s.paths.tools / "alpha" / below;
        write_text(own / "bin/tool", "the user's own build");
        const auto rec = connected_copy("alpha", own);
        ASSERT_TRUE(core::put_installed(s.paths.data, rec));
        // Taken from the tools folder rather than from the copy, so that files unpacked beside it
        // would show as well.
        const auto before = files_below(s.paths.tools);

        auto r = run_install(s.paths, tool, channel.config());
        ASSERT_FALSE(r.has_value()) << below;
        EXPECT_EQ(r.error(), "Your own copy of Alpha Tool is in " + core::path_text(s.paths.tools / "alpha") +
                                 ", which an install would replace. Move it elsewhere and connect it again first");
        EXPECT_EQ(files_below(s.paths.tools), before) << below;
        EXPECT_EQ(core::load_registry(s.paths.data).tools.at("alpha"), rec) << below;
        EXPECT_FALSE(fs::exists(s.paths.downloads / "alpha.part")) << below;
        // The server belongs to this round alone, so zero means that the refusal came before the
        // channel was asked.
        EXPECT_EQ(channel.request_count(), 0) << below;
    }
}

// ---- hostile packages --------------------------------------------------------

TEST(InstallHostile, RefusedAndNothingWrittenOutside) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    // An absolute name, but one below the test's own temporary folder, so that even a failing test
    // writes nowhere else.
    const fs::path outside_abs = s.tmp / "abs-escape.txt";
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::vector<fs::path> must_not_exist;
        bool corrupt = false;
    };
    // Names count from the staging folder, which lies in tools. "../../escape.txt" would therefore
    // land in the data folder, and "sub/../../../escape2.txt" goes up to the same place; the tools
    // folder is checked too, for a climb of one level less. The link case is dangerous only as a
    // pair: the link alone writes nothing outside, and the file sent through it would.
    std::vector<Case> cases = {
        {"dot-dot", {{"run", "r"}, {"../../escape.txt", "x"}}, {s.paths.data / "escape.txt", s.paths.tools / "escape.txt"}},
        {"dot-dot inside", {{"run", "r"}, {"sub/../../../escape2.txt", "x"}},
         {s.paths.data / "escape2.txt", s.paths.tools / "escape2.txt"}},
        {"absolute", {{"run", "r"}, {outside_abs.string(), "x"}}, {outside_abs}},
        {"link out then through it",
         {{"run", "r"}, {"link", s.tmp.path.string(), ZipEntry::Link}, {"link/through.txt", "x"}},
         {s.tmp / "through.txt"}},
        {"relative link out", {{"run", "r"}, {"up", "../../..", ZipEntry::Link}}, {}},
        {"corrupt data", {{"run", "r"}, {"payload.txt", "PAYLOAD-PAYLOAD-PAYLOAD"}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalog::CatalogTool tool = s.publish("evil", "evil.zip", c.entries, "run");
        if (c.corrupt) {
            // Flip one byte of the stored data: its CRC no longer matches.
            std::string bytes = read_text(s.channel_dir / "evil.zip");
            // The search works because the package stores this text uncompressed. The changed byte
            // is the L of the first PAYLOAD.
            auto at = bytes.find("PAYLOAD-PAYLOAD");
            ASSERT_NE(at, std::string::npos);
            bytes[at + 3] = 'X';
            write_text(s.channel_dir / "evil.zip", bytes);
            // The hash is taken anew after the change. With the old one the install would stop at
            // the checksum and the damage inside the zip would not be met.
            tool.sha256 = file_sha256(s.channel_dir / "evil.zip");
        }
        auto r = run_install(s.paths, tool, channel.config());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().rfind("Unpack failed: ", 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), std::string("Unpack failed: ").size());
        // symlink_status looks at the name itself, so a dangling link would count as something
        // written, where a plain exists() would follow it and find nothing.
        for (const auto& p : c.must_not_exist) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        EXPECT_TRUE(s.tools_entries().empty());  // the staging folder is gone
        EXPECT_TRUE(fs::exists(s.paths.downloads / "evil.part"));
    }
}

// These links are harmful, or harmless, by what they resolve to on disk and not by how their
// targets read, so the check has to follow them as the file system does.
TEST(InstallHostile, LinksThatLeaveTheToolFolderOnDiskAreRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: wine makes no symbolic links";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        bool refused;
    };
    // In the first case p is the folder itself, so p/p/../.. starts in the folder and climbs two
    // levels out, though as text it shortens to ".". In the second, ".." is still inside the
    // package while top/ exists, and leads out once top/ is dropped. In the third, p leads to d,
    // ".." goes back up, and run is inside.
    const std::vector<Case> cases = {
        {"a chain that climbs out", {{"run", "r"}, {"p", ".", ZipEntry::Link}, {"esc", "p/p/../..", ZipEntry::Link}}, true},
        {"made outward by flattening", {{"top/", "", ZipEntry::Dir}, {"top/run", "r"}, {"top/up", "..", ZipEntry::Link}}, true},
        {"a chain that stays inside",
         {{"run", "r"}, {"d/", "", ZipEntry::Dir}, {"p", "d", ZipEntry::Link}, {"q", "p/../run", ZipEntry::Link}}, false},
        {"a link to the folder itself", {{"run", "r"}, {"self", ".", ZipEntry::Link}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalog::CatalogTool tool = s.publish("linky", "linky.zip", c.entries, "run");
        auto r = run_install(s.paths, tool, channel.config());
        // Printed when the outcome is not the expected one: either the words "installed" or the
        // reason of an unexpected refusal.
        ASSERT_EQ(!r.has_value(), c.refused) << (r ? std::string("installed") : r.error());
        if (!c.refused) continue;
        EXPECT_EQ(r.error().rfind("Unpack failed: Link ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find("points outside the tool folder"), std::string::npos) << r.error();
        EXPECT_TRUE(s.tools_entries().empty());
        // This holds because the refused cases stand before the accepted ones in the table: the
        // accepted ones leave a record and a folder in the same sandbox.
        EXPECT_TRUE(core::load_registry(s.paths.data).tools.empty());
    }
#endif
}

// The exe is judged by its text, before the network or the disk is touched. "../alpha/run" is
// refused although it would come back to the right folder, and backslashes and drive letters are
// refused on each system. "..run" passes: its dots are the start of an ordinary name.
TEST(InstallHostile, ExeOutsideTheToolFolderIsRefusedBeforeAnyRequest) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool good = s.publish("alpha", "alpha.zip", {{"run", "r"}, {"sub/run", "r"}}, "run");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/bin/sh", true}, {"../alpha/run", true}, {"sub/../../x", true}, {"..", true},
        {"..\\x", true}, {"\\x", true}, {"C:\\x.exe", true},
        {"sub/run", false}, {"./run", false}, {"..run", false},
    };
    for (const auto& [exe, refused] : cases) {
        SCOPED_TRACE(exe);
        catalog::CatalogTool tool = good;
        tool.exe = exe;
        int before = channel.request_count();
        auto problem = exe_path_problem(exe);
        EXPECT_EQ(problem.has_value(), refused);
        // Accepted names are judged by the rule alone here; one of them goes through a whole
        // install after the loop.
        if (!refused) continue;
        auto r = run_install(s.paths, tool, channel.config());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The catalog entry's exe must name a file inside the tool folder: " + exe);
        EXPECT_EQ(channel.request_count(), before);
    }
    catalog::CatalogTool sub = good;
    sub.exe = "sub/run";
    ASSERT_TRUE(run_install(s.paths, sub, channel.config()));
}

// The two entries declare 1 + 5000 = 5001 bytes and the seam claims that 4000 are free. The space
// is compared with the unpacked size, and nothing is unpacked when it does not fit.
TEST(InstallHostile, DeclaredSizeBeyondTheFreeSpaceIsRefusedBeforeUnpacking) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("big", "big.zip", {{"run", "r"}, {"blob", std::string(5000, 'z')}}, "run");
    auto r = [&] {
        // Lives inside the lambda, so the claim about free space ends with this install. The
        // second install at the end of the test then goes by the real figure and shows that space
        // was the sole obstacle.
        SeamSet space(set_free_space_override, std::uint64_t{4000}, std::nullopt);
        return run_install(s.paths, tool, channel.config());
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unpack failed: Not enough disk space: the package unpacks to 5001 bytes and 4000 bytes are free");
    EXPECT_TRUE(s.tools_entries().empty());
    ASSERT_TRUE(run_install(s.paths, tool, channel.config()));
}

// A FIFO stands where the registry belongs. Opening one for reading waits for a writer, so an
// install that did not look at the file's type first could hang here. The install must fail, and
// the FIFO must still be there: a registry that cannot be read is not to be replaced by a new one.
TEST(InstallHostile, UnreadableRegistryFailsTheInstallAndIsKept) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: Windows has no FIFOs";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", simple_package(), "bin/tool");
    ASSERT_EQ(::mkfifo((s.paths.data / "installed.json").c_str(), 0600), 0);
    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not a regular file"), std::string::npos) << r.error();
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(s.paths.data / "installed.json")));
#endif
}

// ---- the entry list ------------------------------------------------------------

// Each package of the shared table is installed or refused alike by one
// reader and by four, through the pipeline and through extract_zip alone. A
// refusal leaves no tool folder, no staging folder and no record; one read
// from the entry list leaves even the folder unpacked into empty.
TEST(PackageRules, OneAndFourReadersInstallOrRefuseEachPackageAlike) {
    // One sandbox serves the whole table, so packages installed earlier stay in the tools folder
    // while later ones are tried. That is why the checks below look for this id and not for an
    // empty folder.
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    const auto cases = test::package_cases();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        for (int readers : {1, 4}) {
            SCOPED_TRACE(std::to_string(readers) + " reader(s)");
            // For example odd-1-4 for the second package with four readers. No id is the beginning
            // of another, odd-1-1 and odd-11-1 included, which the starts_with check below depends
            // on.
            const std::string id = "odd-" + std::to_string(n) + "-" + std::to_string(readers);
            catalog::CatalogTool tool = s.publish(id, id + ".zip", c.entries, c.exe);
            EventLog log(id);
            auto r = [&] {
                // The number of readers is forced for this install alone; 0 turns the seam off.
                SeamSet seam(set_unpack_readers, readers, 0);
                return run_install(s.paths, tool, channel.config());
            }();
            if (c.refusal.empty()) {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_EQ(test::tree_names(s.paths.tools / id), c.tree);
                EXPECT_EQ(r->sizeOnDisk, c.size);
                continue;
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.refusal);
            log.expect_ended_failed(c.refusal);
            for (const auto& entry : s.tools_entries()) EXPECT_FALSE(entry.starts_with(id)) << entry;
            EXPECT_FALSE(core::load_registry_as_written(s.paths.data).tools.contains(id));
            // Refusals met while writing may leave files in the folder, so the check for an empty
            // one applies to refusals read from the entry list.
            if (!c.before_writing) continue;
            const fs::path out = s.tmp / ("out-" + id);
            fs::create_directories(out);
            // Called without the pipeline, because there the staging folder is deleted after a
            // failure and could not be looked into. The pipeline's message is this one with
            // "Unpack failed: " in front.
            auto direct = extract_zip(s.channel_dir / (id + ".zip"), out, readers);
            ASSERT_FALSE(direct.has_value());
            EXPECT_EQ("Unpack failed: " + direct.error(), c.refusal);
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}

// ---- packages as other systems make them -------------------------------------

TEST(InstallPackages, ExeWithoutModesIsMadeRunnableAndNothingElse) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: Windows has no execute permission bits";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    // Both files are packed with mode 0644, as a package without execute bits has them. The
    // install must add the bit to the file the entry names as its exe, and to no other.
    catalog::CatalogTool tool = s.publish("win", "win.zip", {{"bin/run", "#!/bin/sh\n", ZipEntry::File, 0644},
                                                    {"notes.txt", "n", ZipEntry::File, 0644}}, "bin/run");
    ASSERT_TRUE(run_install(s.paths, tool, channel.config()));
    auto exe = fs::status(s.paths.tools / "win" / "bin" / "run").permissions();
    auto other = fs::status(s.paths.tools / "win" / "notes.txt").permissions();
    EXPECT_NE(exe & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(other & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
#endif
}

// Spaces, brackets, a plus and a hash sign all have a say in addresses; an unescaped "#" would cut
// the name off before the request is sent. In the second check the slash stays, as it separates
// folders, and the percent sign becomes %25, so that "%d" is not read as an escape by the channel.
TEST(InstallPackages, FileNameWithSpacesIsFetched) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    catalog::CatalogTool tool = s.publish("spaced", "My Tool 1.0 (x64)+#.zip", {{"run", "r"}}, "run");
    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(download_path("a b/c%d.zip"), "/download/a%20b/c%25d.zip");
}

// The data folder is reached through a link, while the checks against links that lead out work
// with resolved paths. The link above the tool folder must not make the package's own files look
// as if they were outside; the result is read through the real path.
TEST(InstallPackages, DataFolderBelowALinkInstalls) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: wine makes no symbolic links";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    fs::create_directories(s.tmp / "real");
    fs::create_directory_symlink(s.tmp / "real", s.tmp / "link");
    const core::DataPaths linked = test::make_data_folder(s.tmp / "link" / "Gearloft");
    catalog::CatalogTool tool = s.publish("alpha", "alpha.zip", simple_package("Top"), "bin/tool");
    auto r = run_install(linked, tool, channel.config());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(s.tmp / "real" / "Gearloft" / "tools" / "alpha" / "data" / "readme.txt"), "hello");
#endif
}

// ---- start-up sweep ----------------------------------------------------------

// The sweep knows a leftover only by its name: every name an install makes
// reads back as what it is, and near misses read as nothing.
TEST(StartupSweep, LeftoverNamesReadBackAsWhatMadeThem) {
    using detail::Leftover;
    // `kind` is empty for names that must read as nothing, and the remaining fields are then not
    // looked at.
    struct Case {
        std::string name;
        std::optional<Leftover::Kind> kind;
        std::string folder;
        std::uint64_t seconds;
        std::uint64_t sequence = 0;
    };
    // The last ".old-" is the one that counts: a folder itself called alpha.old-3, set aside at
    // second 7, gives back alpha.old-3 and 7, not alpha. A second number is the sequence and
    // defaults to 0. Numbers too large for 64 bits become the largest value instead of being
    // refused, so such a folder is still known as a leftover.
    const Case cases[] = {
        {detail::staging_name("alpha"), Leftover::Kind::staging, "alpha", 0},
        {detail::removing_name("a.b-c_d"), Leftover::Kind::removing, "a.b-c_d", 0},
        {detail::old_copy_name("alpha", 1700000000), Leftover::Kind::old_copy, "alpha", 1700000000},
        {detail::old_copy_name("alpha", 1700000000, 2), Leftover::Kind::old_copy, "alpha", 1700000000, 2},
        {"alpha.old-1700000000-2", Leftover::Kind::old_copy, "alpha", 1700000000, 2},
        {detail::old_copy_name("alpha.old-3", 7), Leftover::Kind::old_copy, "alpha.old-3", 7},
        {detail::old_copy_name("alpha.old-3-1", 7, 1), Leftover::Kind::old_copy, "alpha.old-3-1", 7, 1},
        {"alpha.old-99999999999999999999999", Leftover::Kind::old_copy, "alpha", UINT64_MAX},
        {"alpha.old-5-99999999999999999999999", Leftover::Kind::old_copy, "alpha", 5, UINT64_MAX},
        {"alpha.old-", std::nullopt, "", 0},
        {"alpha.old-12x", std::nullopt, "", 0},
        {"alpha.old-12-", std::nullopt, "", 0},
        {"alpha.old--3", std::nullopt, "", 0},
        {"alpha.old-1-2-3", std::nullopt, "", 0},
        {".staging", std::nullopt, "", 0},
        {"two words.removing", std::nullopt, "", 0},
        {detail::journal_name("alpha"), std::nullopt, "", 0},
        {"alpha", std::nullopt, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = detail::parse_leftover(c.name);
        ASSERT_EQ(got.has_value(), c.kind.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind);
        EXPECT_EQ(got->folder, c.folder);
        EXPECT_EQ(got->seconds, c.seconds);
        EXPECT_EQ(got->sequence, c.sequence);
    }

    // A journal's name carries the folder's name between a leading dot and ".swap". "..swap" has
    // nothing in between, and "alpha.swap" lacks the dot and could be a tool's folder.
    EXPECT_EQ(detail::parse_journal_name(detail::journal_name("alpha")), "alpha");
    EXPECT_EQ(detail::parse_journal_name("..swap"), std::nullopt);
    EXPECT_EQ(detail::parse_journal_name("alpha.swap"), std::nullopt);
    EXPECT_EQ(detail::journal_of_temp(detail::journal_name("alpha") + ".tmp-12-0"), detail::journal_name("alpha"));
    EXPECT_EQ(detail::journal_of_temp(detail::journal_name("alpha")), std::nullopt);
    // The first number is the process that wrote the temporary file, here 4321, and the second one
    // tells its files apart. Without the second number, or for another data file, the name is not
    // taken for a temporary one.
    EXPECT_EQ(detail::writer_of_temp("installed.json.tmp-4321-7", "installed.json"), 4321u);
    EXPECT_EQ(detail::writer_of_temp("installed.json.tmp-4321-", "installed.json"), std::nullopt);
    EXPECT_EQ(detail::writer_of_temp("settings.json.tmp-4321-7", "installed.json"), std::nullopt);

    const fs::path part = fs::path("downloads") / detail::part_name("alpha");
    EXPECT_TRUE(detail::is_part_name(part));
    EXPECT_FALSE(detail::is_part_name(detail::note_path(part)));
    // A part, its note and the note's own temporary file belong to the same download and give the
    // same owner; a package name such as alpha.zip gives none.
    for (const fs::path& p : {part, detail::note_path(part), fs::path(detail::note_path(part).string() + ".tmp-1-2")})
        EXPECT_EQ(detail::download_owner(p.filename().string()), "alpha") << p;
    EXPECT_EQ(detail::download_owner("alpha.zip"), std::nullopt);
}

// The parts have no note beside them and so cannot be continued or trusted as whole; the sweep
// deletes them. A verified package with its note is spared, which
// ASwapRefusedKeepsTheVerifiedPackageForTheNextInstall shows.
TEST(StartupSweep, RemovesWhatACrashLeft) {
    Sandbox s;
    write_text(s.paths.downloads / "alpha.part", "partial");
    write_text(s.paths.downloads / "other.part", "partial");
    write_text(s.paths.tools / "alpha.staging" / "bin" / "tool", "x");
    write_text(s.paths.tools / "alpha.old-1700000000" / "run", "x");
    write_text(s.paths.tools / "alpha" / "run", "installed");
    write_text(s.paths.tools / "beta.STAGING" / "run", "kept: the match is case-sensitive");
    write_text(s.paths.tools / "notes.staging.txt" / "run", "kept: not at the end");

    startup_sweep(s.paths);

    EXPECT_EQ(s.tools_entries(), (std::vector<std::string>{"alpha", "beta.STAGING", "notes.staging.txt"}));
    EXPECT_EQ(read_text(s.paths.tools / "alpha" / "run"), "installed");
    EXPECT_TRUE(fs::is_empty(s.paths.downloads));
}

// Folders in the tools folder (each with a "run" file naming it) and records
// of ids whose folder is the id's, as a crash may leave them.
bool make_tools_state(Sandbox& s, const std::vector<std::string>& folders, const std::vector<std::string>& recorded) {
    // The file holds the name its folder had at first. After the sweep has renamed a folder, the
    // content still tells which one it was.
    for (const auto& f : folders) write_text(s.paths.tools / f / "run", f);
    for (const auto& id : recorded) {
        // The record names tools/<id> whether or not `folders` made that folder, which is how a
        // case describes a record that has outlived its files.
        core::InstalledTool t{id, "1", core::path_text(s.paths.tools / id), "run", 5, 0, {}, false};
        if (!core::put_installed(s.paths.data, t)) return false;
    }
    return true;
}

// A record without its folder gets the newest old copy back. A staged copy is not used for that,
// as it may be half unpacked, and an old copy without a record is simply deleted. Names are
// weighed against the records first: a folder that a record names is a tool, however much it looks
// like a leftover.
TEST(StartupSweep, RepairsAndSparesWhatRecordsName) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;   // made in the tools folder, each with a "run" file naming it
        std::vector<std::string> recorded;  // ids with a record whose folder is the id's
        std::vector<std::string> after;     // the tools folder afterwards
        std::string alpha_run;              // content of alpha/run afterwards, when alpha is there
    };
    // In the third case 1700000009 beats 1700000000, and the other copy goes. In the case of ids
    // that look like leftovers, notes.staging is recorded and stays, while notes.staging.staging
    // is that tool's staging folder and goes.
    const std::vector<Case> cases = {
        {"missing folder, old copy", {"alpha.old-1700000000"}, {"alpha"}, {"alpha"}, "alpha.old-1700000000"},
        {"missing folder, old and staged copies", {"alpha.old-1700000000", "alpha.staging"}, {"alpha"}, {"alpha"},
         "alpha.old-1700000000"},
        {"missing folder, two old copies: the newest", {"alpha.old-1700000000", "alpha.old-1700000009"}, {"alpha"},
         {"alpha"}, "alpha.old-1700000009"},
        {"missing folder, staged copy only", {"alpha.staging"}, {"alpha"}, {}, ""},
        {"folder present, old copy removed", {"alpha", "alpha.old-1700000000"}, {"alpha"}, {"alpha"}, "alpha"},
        {"unrecorded old copy is not restored", {"alpha.old-1700000000"}, {}, {}, ""},
        {"ids that look like leftovers",
         {"retro.old-school", "notes.staging", "notes.staging.staging", "v.old-12"},
         {"retro.old-school", "notes.staging", "v.old-12"},
         {"notes.staging", "retro.old-school", "v.old-12"},
         ""},
        {"look-alikes an install never makes", {"retro.old-school", "x.old-", "x.old-1a", ".old-5", "x..staging"}, {},
         {".old-5", "retro.old-school", "x..staging", "x.old-", "x.old-1a"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        ASSERT_TRUE(make_tools_state(s, c.folders, c.recorded));
        startup_sweep(s.paths);
        EXPECT_EQ(s.tools_entries(), c.after);
        // An empty `alpha_run` means that the case expects no alpha folder, so there is no file to
        // read.
        if (!c.alpha_run.empty()) {
            EXPECT_EQ(read_text(s.paths.tools / "alpha" / "run"), c.alpha_run);
        }
    }
}

// A removal renames the folder to "<folder>.removing", removes the record,
// then deletes the renamed folder; these are the states a crash can leave.
TEST(StartupSweep, FinishesRemovalsCutShort) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;   // made in the tools folder
        std::vector<std::string> recorded;  // ids with a record whose folder is the id's
        std::vector<std::string> after;     // the tools folder afterwards
        std::vector<std::string> records;   // ids still recorded afterwards
    };
    // A ".removing" folder with no folder in place means that the removal had begun, so it is
    // carried through: the record goes too, and an old copy that would otherwise be restored is
    // deleted. If the tool's folder is there, the record describes that one, and just the renamed
    // folder is removed.
    const std::vector<Case> cases = {
        {"cut after the rename", {"alpha.removing"}, {"alpha"}, {}, {}},
        {"cut after the record went", {"alpha.removing"}, {}, {}, {}},
        {"an old copy does not come back for a removed tool", {"alpha.removing", "alpha.old-1700000000"}, {"alpha"},
         {}, {}},
        {"a folder in place keeps its record", {"alpha", "alpha.removing"}, {"alpha"}, {"alpha"}, {"alpha"}},
        {"another tool is untouched", {"alpha.removing", "beta"}, {"alpha", "beta"}, {"beta"}, {"beta"}},
        {"an id that looks like a removal", {"notes.removing"}, {"notes.removing"}, {"notes.removing"},
         {"notes.removing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        ASSERT_TRUE(make_tools_state(s, c.folders, c.recorded));
        startup_sweep(s.paths);
        EXPECT_EQ(s.tools_entries(), c.after);
        std::vector<std::string> records;
        for (const auto& [id, rec] : core::load_registry_as_written(s.paths.data).tools) records.push_back(id);
        EXPECT_EQ(records, c.records);
    }
}

// The removal has to cope with what stands in its way: a ".removing" folder from before, onto
// which a rename would fail because it has content, a folder that is already gone, and a link
// where the folder should be. In each of these the record goes as well.
TEST(RemoveToolFolder, RenamesFirstAndLeavesNothingBehind) {
    Sandbox s;
    write_text(s.paths.tools / "alpha" / "bin" / "tool", "x");
    write_text(s.paths.tools / "alpha.removing" / "stale", "from an earlier crash");
    core::InstalledTool t{"alpha", "1", core::path_text(s.paths.tools / "alpha"), "bin/tool", 1, 0, {}, false};
    ASSERT_TRUE(core::put_installed(s.paths.data, t));
    auto removed = remove_tool_folder(s.paths, "alpha", "alpha");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
    // Nothing on disk: only the record goes.
    ASSERT_TRUE(core::put_installed(s.paths.data, t));
    ASSERT_TRUE(remove_tool_folder(s.paths, "alpha", "alpha"));
    EXPECT_TRUE(core::load_registry_as_written(s.paths.data).tools.empty());
#ifndef _WIN32
    // A link in place of the folder: the link goes, never what it points to
    // (Linux only: wine makes no symbolic links).
    write_text(s.tmp / "elsewhere" / "keep", "not the tool's");
    fs::create_directory_symlink(s.tmp / "elsewhere", s.paths.tools / "alpha");
    ASSERT_TRUE(core::put_installed(s.paths.data, t));
    ASSERT_TRUE(remove_tool_folder(s.paths, "alpha", "alpha"));
    EXPECT_TRUE(s.tools_entries().empty());
    EXPECT_EQ(read_text(s.tmp / "elsewhere" / "keep"), "not the tool's");
#endif
}

TEST(StartupSweep, RemovesStaleTemporaryFilesOfTheDataFiles) {
    Sandbox s;
    // This process's own number, which stands for a launcher that is still running and may be in
    // the middle of writing that file.
    const std::string live = std::to_string(platform::current_pid());
    write_text(s.paths.data / "installed.json.tmp-999999999-0", "{}");  // no such process
    write_text(s.paths.data / "settings.json.tmp-999999999-3", "{}");
    write_text(s.paths.data / ("installed.json.tmp-" + live + "-1"), "{}");  // a live writer
    write_text(s.paths.data / "installed.json.tmp-notes", "kept: not a temporary name");
    write_text(s.paths.cache / "catalog.json.tmp-999999999-2", "{}");
    write_text(s.paths.tools / ".alpha.swap.tmp-999999999-0", "{\"rec");  // a journal cut short
    startup_sweep(s.paths);
    EXPECT_TRUE(s.tools_entries().empty());
    std::vector<std::string> left;
    // Only regular files are collected, because the data folder also holds folders such as tools
    // and downloads.
    for (auto& e : fs::directory_iterator(s.paths.data))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"installed.json.tmp-" + live + "-1", "installed.json.tmp-notes"}));
    EXPECT_FALSE(fs::exists(s.paths.cache / "catalog.json.tmp-999999999-2"));
}

// ---- a crash at each step ------------------------------------------------------

int g_stop_step = 0;
// The chosen step is passed through a global because the hook is a plain function with nothing
// captured. Steps count from 1, so a g_stop_step of 0 stops at none.
bool stop_at_chosen_step(InstallStep step) { return static_cast<int>(step) == g_stop_step; }

// An install is cut off after each step in turn and the sweep then runs, as at the next start.
// Whichever step it was, the old or the new version must stand there whole with a record that
// fits, or nothing at all for a first install. Which of the two it is may depend on the step and
// is not prescribed.
TEST(InstallCrash, EachStepEndsWithOneCompleteVersionAfterTheSweep) {
    for (bool update : {true, false}) {
        for (int step = 1; step <= kInstallSteps; ++step) {
            SCOPED_TRACE(std::string(update ? "update" : "first install") + ", stopped at step " + std::to_string(step));
            Sandbox s;
            test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
            if (update) {
                // The two versions differ in the text of run, and only-in-one exists in the first
                // alone, so a folder mixed from both would be found out.
                catalog::CatalogTool v1 = s.publish("delta", "delta.zip", {{"run", "one"}, {"only-in-one", "1"}}, "run");
                v1.version = "1.0";
                ASSERT_TRUE(run_install(s.paths, v1, channel.config()));
            }
            catalog::CatalogTool v2 = s.publish("delta", "delta.zip", {{"run", "two, longer"}}, "run");
            v2.version = "2.0";
            g_stop_step = step;
            auto stopped = [&] {
                // The hook is set for the cut install only. The one before it and the one at the
                // end of the round run without it.
                SeamSet hook(set_stop_hook, stop_at_chosen_step, nullptr);
                return run_install(s.paths, v2, channel.config());
            }();
            // A first install has no old folder to move aside.
            if (update || step != static_cast<int>(InstallStep::OldMovedAside)) {
                // For the combination left out, the hook is not asked about its step, so the
                // install may finish; the checks below then meet a complete new version.
                EXPECT_FALSE(stopped);
            }

            startup_sweep(s.paths);

            // One complete version, its record matching its files, nothing else.
            core::Registry reg = core::load_registry_as_written(s.paths.data);
            if (!update && reg.tools.empty()) {
                // Either the folder is empty or it holds delta alone; the next line then fails the
                // test for the second possibility, so that a folder left without a record is
                // reported in words.
                EXPECT_TRUE(s.tools_entries().empty() || s.tools_entries() == std::vector<std::string>{"delta"});
                if (!s.tools_entries().empty()) ADD_FAILURE() << "a tool folder without a record";
            } else {
                ASSERT_EQ(reg.tools.size(), 1u);
                const core::InstalledTool& rec = reg.tools.at("delta");
                EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
                const fs::path folder = s.paths.tools / "delta";
                EXPECT_EQ(rec.path, core::path_text(folder));
                const std::string run = read_text(folder / "run");
                // The record decides which content is right: version 1.0 goes with "one", 2.0 with
                // "two, longer". A record and a folder from different versions fail here.
                EXPECT_EQ(run, rec.version == "1.0" ? "one" : "two, longer") << rec.version;
                EXPECT_EQ(fs::exists(folder / "only-in-one"), rec.version == "1.0");
                // The size is counted again from disk: 3 + 1 = 4 bytes for the first version, 11
                // for the second.
                EXPECT_EQ(rec.sizeOnDisk, folder_size(folder));
            }
            EXPECT_TRUE(fs::is_empty(s.paths.downloads));
            for (auto& e : fs::directory_iterator(s.paths.data))
                EXPECT_FALSE(e.path().filename().string().find(".tmp-") != std::string::npos) << e.path();
            // And the next install goes through.
            ASSERT_TRUE(run_install(s.paths, v2, channel.config()));
            EXPECT_EQ(core::load_registry(s.paths.data).tools.at("delta").version, "2.0");
            EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
        }
    }
}

// ---- two installs of the same tool -------------------------------------------

TEST(InstallConcurrency, SameIdRunsOneAfterTheOther) {
    Sandbox s;
    // The delay keeps the first install in its download while the second starts.
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .delay_ms = 400});
    auto entries = simple_package("Top");
    entries.push_back({"Top/data/blob.bin", random_bytes(512 * 1024, 3)});
    catalog::CatalogTool tool = s.publish("omega", "omega.zip", entries, "bin/tool");
    EventLog log("omega");

    // Both start as errors, so a thread that did not get to its install would be reported and not
    // pass as a success. Each thread writes its own variable, and the joins below come before
    // either is read.
    std::expected<core::InstalledTool, std::string> a = std::unexpected(std::string("not run")), b = a;
    std::thread ta([&] { a = run_install(s.paths, tool, channel.config()); });
    std::thread tb([&] { b = run_install(s.paths, tool, channel.config()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();

    // The second install's "queued" may fall at any point of the first one's waiting, so it is
    // left out. It must come before the first download event, though: between two of them it would
    // split the run that folded() joins, and "downloading" would be listed twice. The channel's
    // delay sees to that.
    std::vector<std::string> steps;
    for (auto& p : log.folded())
        if (p != "queued") steps.push_back(p);
    // Two complete rounds, one after the other. Steps of the two installs mixed together would
    // show as another order.
    std::vector<std::string> expected = {"downloading", "verifying", "extracting", "finalizing", "done",
                                         "downloading", "verifying", "extracting", "finalizing", "done"};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"omega"});
    // The generator gives the same bytes for the same size and seed, so the content is made again
    // here instead of being kept.
    EXPECT_EQ(read_text(s.paths.tools / "omega" / "data" / "blob.bin"), random_bytes(512 * 1024, 3));
    EXPECT_EQ(read_text(s.paths.tools / "omega" / "data" / "readme.txt"), "hello");
    EXPECT_EQ(core::load_registry(s.paths.data).tools.count("omega"), 1u);
}

// The other launcher of TwoLaunchersOnOneDataFolderTakeTurns, in a process of
// its own (this test binary started again): installs the entry it is given
// into the data folder it is given and exits 0 when that worked.
TEST(InstallConcurrency, OtherLauncherProcess) {
    // In an ordinary run of the binary the variable is missing and the test is skipped. When it is
    // set, it carries as JSON what the two processes have to agree on.
    auto given = core::env_var("GL_TEST_OTHER_LAUNCHER");
    if (!given) GTEST_SKIP() << "started by InstallConcurrency.TwoLaunchersOnOneDataFolderTakeTurns";
    Json j = *core::parse_json(*given);
    const core::DataPaths paths = test::make_data_folder(core::path_from_text(j["data"].get<std::string>()));
    catalog::CatalogTool tool;
    tool.id = tool.name = j["id"];
    tool.version = "1.2.3";
    tool.file = j["file"];
    tool.exe = j["exe"];
    tool.sha256 = j["sha256"];
    tool.downloadSize = j["size"];
    core::ChannelConfig channel;
    channel.base_url = j["url"];
    channel.access_key = j["key"];
    auto done = run_install(paths, tool, channel);
    // A failed assertion makes the test binary exit with a code other than 0, which is how the
    // process that started it learns of the failure.
    ASSERT_TRUE(done.has_value()) << done.error();
}

// Threads share memory and could take turns by a mutex; two processes need a lock that reaches
// across them. The test therefore starts its own binary again, as a second launcher on the same
// data folder, and lets the sweep and an install run against it.
TEST(InstallConcurrency, TwoLaunchersOnOneDataFolderTakeTurns) {
    Sandbox s;
    // Slow enough that the other launcher is still downloading while this
    // one starts up and installs the same tool.
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .rate = 256 * 1024});
    auto entries = simple_package("Top");
    entries.push_back({"Top/data/blob.bin", random_bytes(512 * 1024, 5)});
    catalog::CatalogTool tool = s.publish("omega", "omega.zip", entries, "bin/tool");
    const auto cfg = channel.config();
    const std::string given = Json{{"data", core::path_text(s.paths.data)}, {"id", tool.id}, {"file", tool.file},
                                   {"exe", tool.exe}, {"sha256", tool.sha256}, {"size", tool.downloadSize},
                                   {"url", cfg.base_url}, {"key", cfg.access_key}}
                                  .dump();
    // This test binary again, with one test.
    platform::StartRequest again;
    // Without a known path the program stays empty, and the start below then fails the test with
    // its error.
    again.program = platform::executable_path().value_or(fs::path());
    again.args = {"--gtest_filter=InstallConcurrency.OtherLauncherProcess"};
    again.env = {{"GL_TEST_OTHER_LAUNCHER", given}};
    again.null_input = true;
    auto other = platform::start_child(again);
    ASSERT_TRUE(other.has_value()) << other.error();

    // The other launcher is downloading: this one starts up, and its sweep
    // leaves the other's download alone.
    const fs::path part = s.paths.downloads / "omega.part";
    // Bytes in the part file show that the other process holds its turn and is downloading. The
    // check for existence stands first because file_size throws for a missing file.
    ASSERT_TRUE(eventually([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
    startup_sweep(s.paths);
    EXPECT_TRUE(fs::exists(part)) << "the sweep removed another launcher's download";
    // Then it installs the same tool: it waits for the other's install.
    auto mine = run_install(s.paths, tool, cfg);
    // The exit code is set once the process has ended, so it is read after this wait.
    platform::wait_child_exit(*other->exit);
    EXPECT_EQ(other->exit->code, 0) << "the other launcher's install failed";
    ASSERT_TRUE(mine.has_value()) << mine.error();
    // Both ended consistent: one folder with the right files, one record, no leftovers.
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"omega"});
    EXPECT_EQ(read_text(s.paths.tools / "omega" / "data" / "blob.bin"), random_bytes(512 * 1024, 5));
    EXPECT_EQ(core::load_registry(s.paths.data).tools.count("omega"), 1u);
    EXPECT_TRUE(fs::is_empty(s.paths.downloads));
    // The whole package was served twice, one download after the other.
    int downloads = 0;
    // The log lines begin with the method, the path and the status. Each match adds 1, as a bool
    // does; the 200 leaves out answers that send only a range.
    for (const auto& r : channel.requests()) downloads += r.starts_with("GET /download/omega.zip 200");
    EXPECT_EQ(downloads, 2);
}

// ---- unpacking with several readers ---------------------------------------------

// One node of an unpacked tree as the disk holds it.
struct Node {
    char type = '?';  // 'f' file, 'd' folder, 'l' link
    std::string content;  // a file's bytes or a link's target
    unsigned perms = 0;
    long long mtime = 0;
    // Equality takes in the time and the mode too, so a file written again with the same bytes
    // still counts as changed unless its time was kept.
    bool operator==(const Node&) const = default;
};

// The tree as std::filesystem reads it on Windows; on Linux as lstat does,
// with a link's own time (the tests that compare links run there alone).
#ifdef _WIN32
std::map<std::string, Node> snapshot(const fs::path& root) {
    std::map<std::string, Node> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        // symlink_status does not follow a link, so a link is recorded as a link and not as what
        // it points to.
        const fs::file_status st = fs::symlink_status(it->path(), ec);
        EXPECT_FALSE(ec) << it->path();
        Node n;
        n.perms = static_cast<unsigned>(st.permissions() & fs::perms::mask);
        if (fs::is_symlink(st)) {
            n.type = 'l';
            n.content = core::path_text(fs::read_symlink(it->path()));
            n.perms = 0;  // links carry no modes of their own here
        } else {
            // In whole seconds, as the package records them.
            n.mtime = std::chrono::floor<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(fs::last_write_time(it->path(), ec)))
                          .time_since_epoch()
                          .count();
            n.type = fs::is_directory(st) ? 'd' : 'f';
            if (n.type == 'f') n.content = read_text(it->path());
        }
        // Forward slashes on both systems, to match the names in a package. lexically_relative
        // works on the text alone; fs::relative would resolve a link and file it under its
        // target's name.
        out[it->path().lexically_relative(root).generic_string()] = n;
    }
    return out;
}
#else
std::map<std::string, Node> snapshot(const fs::path& root) {
    std::map<std::string, Node> out;
    // The iterator does not descend into links to folders by default, so the files of big/ are not
    // listed a second time below top-link.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
        Node n;
        n.mtime = st.st_mtime;
        // The permission bits with setuid, setgid and sticky; the file type is cut off.
        n.perms = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.content = fs::read_symlink(it->path()).string();
            n.perms = 0;  // links carry no modes of their own here
        } else if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else {
            n.type = 'f';
            n.content = read_text(it->path());
        }
        out[it->path().lexically_relative(root).generic_string()] = n;
    }
    return out;
}
#endif

// Many small files of several modes and times in folders of their own modes
// (one folder listed after its files), three large ones, links.
std::vector<ZipEntry> mixed_package() {
    // A fixed seed: the package is the same in each run, so a difference between two trees comes
    // from the unpacking.
    std::mt19937 gen(1818);
    std::vector<ZipEntry> e;
    const int dir_modes[] = {0755, 0750, 0700, 0775};
    const int file_modes[] = {0644, 0600, 0755, 0640, 0664};
    for (int d = 0; d < 12; ++d)
        e.push_back({"d" + std::to_string(d) + "/", "", ZipEntry::Dir, dir_modes[d % 4], 1500000000LL + d * 86400});
    for (int i = 0; i < 600; ++i) {
        std::string text;
        const std::size_t size = gen() % 6000;
        while (text.size() < size) text += "line " + std::to_string(gen() % 1000) + " of file " + std::to_string(i) + "\n";
        // The loop above runs past the wanted size by part of a line; this cuts the text to it
        // exactly. A size of 0 gives an empty file, which is part of the mixture.
        text.resize(size);
        // File 13, for example, is d1/f13.txt with mode 0640 and the time 1600000481. The modes
        // repeat after 5 files and the folders after 12, so a folder's files do not share one
        // mode.
        e.push_back({"d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".txt", text, ZipEntry::File,
                     file_modes[i % 5], 1600000000LL + i * 37});
    }
    std::string log;
    while (log.size() < 7 * 1024 * 1024) log += "2026-01-01 INFO served request " + std::to_string(log.size() % 977) + "\n";
    e.push_back({"big/random-a.bin", random_bytes(5 * 1024 * 1024, 11), ZipEntry::File, 0644, 1700000000});
    e.push_back({"big/text.log", log, ZipEntry::File, 0600, 1700000100});
    e.push_back({"big/random-b.bin", random_bytes(3 * 1024 * 1024, 12), ZipEntry::File, 0755, 1700000200});
    // Comes after the files inside, so the folder exists before its own entry is met. Writing
    // files changes a folder's time, so this mode and time hold only if they are applied once the
    // files are in.
    e.push_back({"big/", "", ZipEntry::Dir, 0750, 1690000000});
    // This link names a file in its own folder, and the next one a whole folder. Their times are
    // checked as well, which needs them set on the link and not on its target.
    e.push_back({"d0/link", "f0.txt", ZipEntry::Link, 0777, 1650000000});
    e.push_back({"top-link", "big", ZipEntry::Link, 0777, 1650000001});
    return e;
}

// The tree made by one reader is compared with the package and the one made by two readers with
// the first, for compressed and for stored data. Work split among readers must not show in
// content, modes, times or links.
TEST(UnpackReaders, OneAndTwoReadersGiveTheSameTree) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: the tree compared holds permission bits and links";
#else
    TempDir tmp;
    const auto entries = mixed_package();
    // Files are expected with the package's mode less the bits of the umask: with 022, 0775
    // becomes 0755 and 0664 becomes 0644.
    const unsigned mask = platform::current_umask();
    for (bool deflate : {true, false}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        const fs::path zip = tmp / (deflate ? "deflated.zip" : "stored.zip");
        write_zip(zip, entries, deflate);
        std::map<std::string, Node> trees[2];
        for (int readers : {1, 2}) {
            const fs::path out = tmp / ((deflate ? "d" : "s") + std::to_string(readers));
            fs::create_directories(out);
            auto r = extract_zip(zip, out, readers);
            ASSERT_TRUE(r.has_value()) << r.error();
            trees[readers - 1] = snapshot(out);
        }
        // Every entry as the package has it, permissions masked by the umask.
        const auto& one = trees[0];
        // Holds because each folder in the package has an entry of its own: 12 folders and their
        // 600 files, 3 large files with their folder, and 2 links make 618.
        EXPECT_EQ(one.size(), entries.size());
        for (const auto& en : entries) {
            std::string name = en.name;
            // A folder's entry ends in a slash, while the names in the snapshot do not.
            if (name.ends_with('/')) name.pop_back();
            SCOPED_TRACE(name);
            auto it = one.find(name);
            ASSERT_NE(it, one.end());
            EXPECT_EQ(it->second.mtime, en.mtime);
            if (en.kind == ZipEntry::Link) {
                EXPECT_EQ(it->second.type, 'l');
                EXPECT_EQ(it->second.content, en.data);
                continue;
            }
            EXPECT_EQ(it->second.perms, static_cast<unsigned>(en.mode) & ~mask);
            EXPECT_EQ(it->second.type, en.kind == ZipEntry::Dir ? 'd' : 'f');
            if (en.kind == ZipEntry::File) {
                // A plain comparison inside EXPECT_TRUE: EXPECT_EQ would print both sides when
                // they differ, which is megabytes for the large files.
                EXPECT_TRUE(it->second.content == en.data);
            }
        }
        for (const auto& [name, node] : trees[0]) {
            auto other = trees[1].find(name);
            if (other == trees[1].end()) {
                ADD_FAILURE() << name << " is missing with two readers";
            } else if (!(other->second == node)) {
                ADD_FAILURE() << name << " differs with two readers: mode " << std::oct << other->second.perms << " / "
                              << node.perms << std::dec << ", time " << other->second.mtime << " / " << node.mtime;
            }
        }
        // The loop above starts from the first tree and cannot see a name that exists in the
        // second alone; the sizes settle that.
        EXPECT_EQ(trees[0].size(), trees[1].size());
    }
#endif
}

// A damaged entry lies between 20 small files and 200 larger ones. With two readers, one meets the
// damage while the other may be at work on later entries; it has to stop, and the error reported
// has to be the one a single reader would give.
TEST(UnpackReaders, CrcErrorInAMiddleEntryStopsTheOtherReader) {
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    std::vector<ZipEntry> entries = {{"run", "r"}};
    for (int i = 0; i < 20; ++i) entries.push_back({"before/" + std::to_string(i) + ".txt", "small " + std::to_string(i)});
    entries.push_back({"mid.txt", "CORRUPT-ME-CORRUPT-ME-CORRUPT-ME"});
    // 200 files of 128 KiB are 25 MiB, enough that the other reader cannot be through with them
    // before the damage is found.
    constexpr int kAfter = 200;
    for (int i = 0; i < kAfter; ++i)
        entries.push_back({"after/" + std::to_string(i) + ".bin", random_bytes(128 * 1024, 100 + i)});
    catalog::CatalogTool tool = s.publish("crc", "crc.zip", entries, "run");
    const fs::path zip = s.channel_dir / "crc.zip";
    std::string bytes = read_text(zip);
    auto at = bytes.find("CORRUPT-ME");
    ASSERT_NE(at, std::string::npos);
    // Changes the first R of the stored text. The package's entry list stays intact, so nothing is
    // wrong until the data itself is read.
    bytes[at + 2] = 'X';
    write_text(zip, bytes);
    // Taken after the change, so that the install at the end of the test gets past its checksum
    // and reaches the unpacking.
    tool.sha256 = file_sha256(zip);

    // Directly: the same message as one reader meets, and the reader that
    // was still busy with later entries gave up instead of writing them all.
    std::string messages[2];
    for (int readers : {1, 2}) {
        const fs::path out = s.tmp / ("out" + std::to_string(readers));
        fs::create_directories(out);
        auto r = extract_zip(zip, out, readers);
        ASSERT_FALSE(r.has_value());
        messages[readers - 1] = r.error();
        // Counts what was written from the entries after the damaged one; some files are allowed,
        // the full number is not.
        std::size_t later = 0;
        if (fs::exists(out / "after"))
            for ([[maybe_unused]] auto& f : fs::directory_iterator(out / "after")) ++later;
        EXPECT_LT(later, static_cast<std::size_t>(kAfter)) << readers << " reader(s)";
    }
    EXPECT_NE(messages[0].find("CRC"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0], messages[1]);

    // Through the pipeline: the failure is reported and no staging folder stays.
    auto r = [&] {
        SeamSet readers(set_unpack_readers, 2, 0);
        return run_install(s.paths, tool, channel.config());
    }();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unpack failed: " + messages[0]);
    EXPECT_TRUE(s.tools_entries().empty());
}

// A relative name of `length` characters made of folders of 200 characters.
std::string long_name(std::size_t length) {
    // Character 200 is a slash, then 401 and so on, which keeps each part at 200 characters, below
    // the usual limit of 255 for one name. If the length ends on a slash, as 201 does, that
    // becomes a "b": a trailing slash would turn the file into a folder.
    std::string name;
    while (name.size() < length) name += (name.size() % 201 == 200) ? '/' : 'a';
    if (name.back() == '/') name.back() = 'b';
    return name;
}

TEST(UnpackReaders, NamesTooLongForThePathCallsAreRefusedBeforeWriting) {
    TempDir tmp;
    const std::size_t limit = platform::path_max();
    fs::create_directories(tmp / "out");
    // The resolved path is used for counting, so that a link in the temporary folder's path cannot
    // make the lengths below wrong.
    const fs::path out = fs::canonical(tmp / "out");
    const std::size_t prefix = out.string().size() + 1;  // the folder and a separator
    struct Case {
        std::string what;
        std::size_t length;
        bool refused;
    };
    // The limit includes the zero byte that ends a path. With a limit of 4096 and a folder of 20
    // characters, prefix is 21: a name of 4075 makes a path of 4096 and is refused, while 4074
    // makes 4095 and fits. The first two cases are too long even before the folder is added.
    const std::vector<Case> cases = {
        {"a name of PATH_MAX characters", limit, true},
        {"a longer name", limit + 300, true},
        {"a name that makes the whole path PATH_MAX long", limit - prefix, true},
        {"the longest whole path the calls take", limit - prefix - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        const fs::path zip = tmp / "long.zip";
        // The short entry stands first, so a check made entry by entry during the writing would
        // already have left a file.
        write_zip(zip, {{"first.txt", "written first"}, {long_name(c.length), "deep"}});
        auto r = extract_zip(zip, out, 2);
        if (!c.refused) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(read_text(out / long_name(c.length)), "deep");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find("too long to unpack"), std::string::npos) << r.error();
        EXPECT_TRUE(fs::is_empty(out));  // not even the entry before it
    }

    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    // The same refusal through the pipeline: the name is too long by itself, whatever the data
    // folder's path is.
    auto tool = s.publish("deep", "deep.zip", {{"run", "r"}, {long_name(limit), "x"}}, "run");
    auto r = run_install(s.paths, tool, channel.config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Unpack failed: Entry ", 0), 0u) << r.error();
    EXPECT_TRUE(s.tools_entries().empty());
}

// The umask belongs to the whole process. While one thread unpacks and changes it, other threads
// create files and folders, and their modes must not depend on the moment. The test makes a
// download, data files and folders over and over during the unpacking and notes each mode that is
// off.
TEST(UnpackReaders, FilesTheLauncherCreatesMeanwhileGetTheirIntendedModes) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: Windows has no umask or permission bits";
#else
    Sandbox s;
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey});
    write_text(s.channel_dir / "small.bin", random_bytes(4096, 5));
    // A known umask, so the modes expected below do not depend on who runs the tests. The old one
    // is put back as the last step.
    const mode_t saved = ::umask(022);
    // Thousands of entries: libarchive's writer flips the umask for each.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 4000; ++i) entries.push_back({"many/" + std::to_string(i), "x"});
    const fs::path zip = s.tmp / "many.zip";
    write_zip(zip, entries);
    fs::create_directories(s.tmp / "out");

    std::atomic<bool> done{false};
    std::expected<void, std::string> unpacked;
    std::thread unpacker([&] {
        unpacked = extract_zip(zip, s.tmp / "out", 2);
        // Set after the result is stored, and the loop below ends on it. The result itself is read
        // after the join.
        done = true;
    });
    auto request = http::channel_request(channel.config(), "/download/small.bin", http::Timeouts{5000, 20000, 5000});
    ASSERT_TRUE(request.has_value());
    int rounds = 0;
    std::vector<std::string> wrong;
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        // A path that cannot be looked at gives 0, which differs from each mode asked for, so a
        // missing file is reported as a wrong mode.
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    auto check = [&](const fs::path& p, unsigned want) {
        if (unsigned got = mode_of(p); got != want) wrong.push_back(p.filename().string() + " " + std::to_string(got));
    };
    // The condition stands at the end, so there is one full round even if the unpacking is done
    // before the loop begins.
    do {
        // New names for each round, because a mode is given to a file when it is created; writing
        // to an existing one would test nothing.
        const std::string n = std::to_string(rounds++);
        const fs::path part = s.paths.downloads / ("t" + n + ".part");
        auto got = http::download_to(*request, part, nullptr, nullptr);
        EXPECT_TRUE(got.has_value());
        check(part, 0644);
        for (int k = 0; k < 20; ++k) {
            const fs::path data = s.paths.data / ("f" + n + "-" + std::to_string(k) + ".json");
            ASSERT_TRUE(platform::replace_file(data, "{}").has_value());
            check(data, 0644);
        }
        const fs::path dir = s.paths.tools / ("t" + n + ".staging");
        ASSERT_TRUE(platform::create_dir_with_mode(dir, 0755).has_value());
        check(dir, 0755);
        const fs::path nest = s.tmp / ("nest" + n);
        ASSERT_TRUE(platform::create_dirs_with_mode(nest / "a" / "b", 0755).has_value());
        // The folders made on the way need the right mode as much as the last one, so all three
        // levels are looked at.
        for (const fs::path& p : {nest, nest / "a", nest / "a" / "b"}) check(p, 0755);
    } while (!done);
    unpacker.join();
    EXPECT_TRUE(unpacked.has_value()) << unpacked.error();
    EXPECT_GT(rounds, 0);
    // Modes are listed as decimal numbers: 0666 in place of 0644 would read 438. GoogleTest
    // evaluates the text after << only on a failure, so front() is not called on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong modes, first: " << wrong.front();
    // The unpacking left the process umask as it found it.
    EXPECT_EQ(platform::current_umask(), 022u);
    ::umask(saved);
#endif
}

// ---- cancelling an install ------------------------------------------------------

// What a data folder holds of one tool: its record (as JSON), the names in
// the tools folder and the tool folder's tree, and the downloads folder.
struct ToolState {
    std::string record;
    std::vector<std::string> tools;
    std::map<std::string, Node> tree;
    std::vector<std::string> downloads;
    // Used to compare the state before and after a cancelled install. As the tree holds
    // modification times, an old folder that was deleted and unpacked again would not pass for
    // untouched.
    bool operator==(const ToolState&) const = default;
};

// GoogleTest finds this by its name and uses it when two states differ. It prints names without
// file contents, which keeps the message readable.
void PrintTo(const ToolState& st, std::ostream* out) {
    *out << "record " << (st.record.empty() ? "none" : st.record) << "; tools folder:";
    for (auto& n : st.tools) *out << " " << n;
    *out << "; tool folder:";
    for (auto& [name, node] : st.tree) *out << " " << name;
    *out << "; downloads:";
    for (auto& n : st.downloads) *out << " " << n;
}

ToolState tool_state(const Sandbox& s, const std::string& id) {
    ToolState st;
    auto reg = core::load_registry_as_written(s.paths.data);
    // Stays empty when the tool has no record. The record is compared as JSON text, so each field
    // that is written out counts.
    if (auto it = reg.tools.find(id); it != reg.tools.end()) st.record = core::installed_to_json(it->second).dump();
    st.tools = s.tools_entries();
    // Without a tool folder the tree stays empty, which is the state before a first install.
    if (fs::exists(s.paths.tools / id)) st.tree = snapshot(s.paths.tools / id);
    for (auto& e : fs::directory_iterator(s.paths.downloads)) st.downloads.push_back(e.path().filename().string());
    return st;
}

// A cancel at each point of the pipeline, for a first install and for an
// update of an installed version: a cancelled install leaves the data folder
// exactly as it found it, and the next install goes through.
TEST(InstallCancel, EachPointLeavesTheDataFolderAsItWas) {
    enum class Point {
        AnswerHead,     // the request is at the channel, its answer not yet begun
        Download,       // part of the package has arrived
        Unpack,         // the unpacking threads are at work
        CommitRefused,  // everything is unpacked; the caller refuses the swap
        AfterCommit,    // the cancel comes once the swap was agreed: too late
    };
    struct Case {
        const char* name;
        Point point;
        int delay_ms;
        unsigned rate;
        std::string before_failed;  // the phase reported before "failed"; "" when the install finishes
    };
    // The first case's answer is held back for a minute, so the test ends soon only if the cancel
    // is noticed during the wait. The second is slowed down to leave time between the first bytes
    // and the last. The others need no help from the channel, since the package's 2000 small files
    // make the unpacking long enough.
    const Case cases[] = {
        {"waiting for the answer", Point::AnswerHead, 60'000, 0, "queued"},
        {"during the download", Point::Download, 0, 256 * 1024, "downloading"},
        {"during the unpack", Point::Unpack, 0, 0, "extracting"},
        {"swap refused", Point::CommitRefused, 0, 0, "extracting"},
        {"after the swap was agreed", Point::AfterCommit, 0, 0, ""},
    };
    // Many small files (a long unpack) and one large one (a long download).
    std::vector<ZipEntry> v2_entries = {{"run", "two"}};
    for (int i = 0; i < 2000; ++i) v2_entries.push_back({"many/f" + std::to_string(i), std::to_string(i)});
    v2_entries.push_back({"blob.bin", random_bytes(2 * 1024 * 1024, 5)});

    for (bool update : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(update ? "update, " : "first install, ") + c.name);
            Sandbox s;
            // Serves the installs before and after the cancelled one without delay; the server
            // with the case's delay and rate is used for the cancelled one alone. Both read the
            // same folder.
            test::ChannelServer fast({.folder = s.channel_dir, .key = kKey});
            if (update) {
                catalog::CatalogTool v1 = s.publish("delta", "delta.zip", {{"run", "one"}, {"only-in-one", "1"}}, "run");
                v1.version = "1.0";
                ASSERT_TRUE(run_install(s.paths, v1, fast.config()));
            }
            // Taken after the first version is in place. Publishing the second one below changes
            // the channel's folder, which is not part of this state.
            const ToolState before = tool_state(s, "delta");
            catalog::CatalogTool v2 = s.publish("delta", "delta.zip", v2_entries, "run");
            v2.version = "2.0";
            test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .delay_ms = c.delay_ms, .rate = c.rate});
            EventLog log("delta");

            // The install asks the control itself, from its own threads.
            std::atomic<bool> fired{false};
            // Atomic, as `fired` is, because the question may come from several unpacking threads
            // at once.
            std::atomic<int> asked_while_unpacking{0};
            auto seen = [&](const char* phase, bool with_bytes) {
                // This runs on whichever thread asks, while the listener may be adding an event,
                // hence the lock.
                std::lock_guard lock(log.mutex);
                for (auto& e : log.seen)
                    if (e.payload["phase"] == phase && (!with_bytes || e.payload["received"].get<std::uint64_t>() > 0))
                        return true;
                return false;
            };
            InstallControl control;
            control.cancelled = [&] {
                // Once the cancel has been given it stays given, whatever the channel or the log
                // say at a later question.
                if (fired) return true;
                bool now = false;
                if (c.point == Point::AnswerHead) now = channel.request_count() > 0;
                if (c.point == Point::Download) now = seen("downloading", true);
                // The count starts with the "extracting" phase, as the second half is not
                // evaluated before it. The cancel comes with the 101st question, when part of the
                // package has been unpacked.
                if (c.point == Point::Unpack) now = seen("extracting", false) && ++asked_while_unpacking > 100;
                if (now) fired = true;
                return now;
            };
            if (c.point == Point::CommitRefused) control.commit = [] { return false; };
            // Agrees to the swap and sets the cancel in the same step: the assignment yields true,
            // which is the answer. Questions after that are told to cancel, and the install must
            // finish all the same.
            if (c.point == Point::AfterCommit) control.commit = [&] { return fired = true; };

            auto r = run_install(s.paths, v2, channel.config(), control);
            auto phases = log.folded();
            ASSERT_FALSE(phases.empty());
            if (c.before_failed.empty()) {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_EQ(phases.back(), "done");
                EXPECT_EQ(read_text(s.paths.tools / "delta" / "run"), "two");
                EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
                continue;
            }
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), kInstallCancelled);
            ASSERT_GE(phases.size(), 2u);
            EXPECT_EQ(phases.back(), "failed");
            // The phase just before the failure shows that the cancel struck at the point the case
            // is about.
            EXPECT_EQ(phases[phases.size() - 2], c.before_failed);
            EXPECT_EQ(log.seen.back().payload["message"], kInstallCancelled);
            if (c.point == Point::Download) {
                std::lock_guard lock(log.mutex);
                for (auto& e : log.seen)
                    if (e.payload["phase"] == "downloading") {
                        EXPECT_LT(e.payload["received"], e.payload["total"]);
                    }
            }
            // A download stopped halfway is kept for the next try, with its note.
            std::set<std::string> kept;
            for (auto& e : fs::directory_iterator(s.paths.downloads)) kept.insert(e.path().filename().string());
            if (c.point == Point::Download) {
                EXPECT_EQ(kept, (std::set<std::string>{"delta.part", "delta.part.json"}));
                EXPECT_LT(fs::file_size(s.paths.downloads / "delta.part"), fs::file_size(s.channel_dir / "delta.zip"));
                // The kept part was expected. It is deleted so that the state can be compared with
                // the one before, whose downloads folder was empty, and so that the next install
                // starts without it.
                fs::remove(s.paths.downloads / "delta.part.json");
                fs::remove(s.paths.downloads / "delta.part");
            } else {
                EXPECT_TRUE(kept.empty());
            }
            EXPECT_EQ(tool_state(s, "delta"), before);
            EXPECT_TRUE(s.tools_entries() == (update ? std::vector<std::string>{"delta"} : std::vector<std::string>{}));

            // Nothing is left in the way of the next install.
            auto again = run_install(s.paths, v2, fast.config());
            // Goes through the fast server, and shows that no lock, staging folder or journal of
            // the cancelled install stands in the way.
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(read_text(s.paths.tools / "delta" / "run"), "two");
            EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"delta"});
        }
    }
}

// An install that waits for another install of the same tool sees its
// cancel while it waits, and leaves the other one's files alone.
TEST(InstallCancel, WhileWaitingForAnotherInstallOfTheSameTool) {
    Sandbox s;
    auto entries = simple_package();
    entries.push_back({"blob.bin", random_bytes(1024 * 1024, 9)});
    catalog::CatalogTool tool = s.publish("omega", "omega.zip", entries, "bin/tool");
    test::ChannelServer channel({.folder = s.channel_dir, .key = kKey, .rate = 512 * 1024});
    std::expected<core::InstalledTool, std::string> first = std::unexpected(std::string("not run"));
    std::thread other([&] { first = run_install(s.paths, tool, channel.config()); });
    // The part file shows that the first install has its turn and is downloading, so the second
    // one has to wait.
    ASSERT_TRUE(eventually([&] { return fs::exists(s.paths.downloads / "omega.part"); }));

    InstallControl control;
    // Cancelled from the first question on: the second install may not sit out the first one's
    // download before it notices.
    control.cancelled = [] { return true; };
    auto second = run_install(s.paths, tool, channel.config(), control);
    EXPECT_EQ(second, std::unexpected(std::string(kInstallCancelled)));
    EXPECT_TRUE(fs::exists(s.paths.downloads / "omega.part")) << "the first install's part file stays";
    // The result and the files of the first install are read after this join; until then its
    // thread may still be writing.
    other.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(read_text(s.paths.tools / "omega" / "blob.bin"), random_bytes(1024 * 1024, 9));
    EXPECT_EQ(s.tools_entries(), std::vector<std::string>{"omega"});
    EXPECT_TRUE(fs::is_empty(s.paths.downloads));
    EXPECT_EQ(channel.request_count(), 1) << "the cancelled install never asked the channel";
}

// ---- pure rules --------------------------------------------------------------

TEST(Digest, Matching) {
    const std::string d = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = d;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string expected;
        bool match;
    };
    // Length counts as well as content: 63 or 65 characters do not match, and the last case
    // differs in its final digit alone. An empty text does not match either; that an entry without
    // a hash is installed unverified is decided elsewhere in the pipeline.
    std::vector<Case> cases = {
        {d, true}, {upper, true}, {d.substr(0, 63), false}, {d + "0", false}, {"", false},
        {d.substr(0, 63) + "9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_matches(d, c.expected), c.match) << c.expected;
}

TEST(FolderSize, FilesFoldersAndLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: wine makes no symbolic links";
#else
    TempDir t;
    write_text(t / "a.txt", "12345");
    write_text(t / "sub" / "b.txt", "123");
    write_text(t / "sub" / "deep" / "c.txt", "1234567");
    write_text(t / "big" / "d.bin", std::string(10000, 'x'));
    // A link to a folder adds only its own size (the length of its target).
    fs::create_directory_symlink(t / "big", t / "sub" / "to-big");
    // A symbolic link's own size on Linux is the length of the path it holds, which depends on
    // where the temporary folder lies.
    const std::uint64_t link = (t / "big").string().size();
    EXPECT_EQ(folder_size(t / "sub"), 3u + 7u + link);
    // The 10000 bytes of big/ count once, although the link in sub/ leads there too. A folder that
    // does not exist counts as 0 and is no error.
    EXPECT_EQ(folder_size(t.path), 5u + 3u + 7u + 10000u + link);
    EXPECT_EQ(folder_size(t / "missing"), 0u);
#endif
}

}  // namespace
}  // namespace gl::install

// ---- background instances of the tool that keeps running unseen -------------

namespace gl::install {
namespace {

#ifndef _WIN32
// A sample tool started for a test, ended outright afterwards.
struct Child {
    pid_t pid = -1;
    // The arguments are taken by value because posix_spawn wants pointers to changeable text that
    // live through the call, with a null pointer at the end. The program is not searched for in
    // PATH, so the first argument has to be its path.
    Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~Child() {
        // The check is essential: a failed start leaves -1 here, and kill() with -1 would signal
        // each process this user may signal. The wait afterwards collects the ended child, so that
        // it does not stay as a zombie.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }
    bool alive() const {
        int st = 0;
        // With WNOHANG, waitpid answers 0 while the child runs. An ended child gives its number
        // once and an error afterwards, and both read as not alive. Sending signal 0 would not do,
        // since a zombie still accepts it.
        return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
    }
};

fs::path copy_tool(const fs::path& folder) {
    // The tool is copied because processes are told apart by the folder their program lies in; two
    // copies of the same binary stand for two installations.
    fs::create_directories(folder);
    fs::copy_file(GEARLOFT_SAMPLE_TOOL_BIN, folder / "Fabricor.exe");
    return folder / "Fabricor.exe";
}
#endif

// Without a display nobody can tell a windowless instance from one with a window. The rule is then
// to end none: the call succeeds with a count of 0.
TEST(CloseBackground, WithoutAWindowManagerNothingIsEnded) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: an X session and its window manager";
#else
    TempDir t;
    // Comes before the start of the tool, which inherits the environment and so has no display
    // either.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    fs::path exe = copy_tool(t / "fabricor");
    Child bg({exe.string(), "--background"});
    ASSERT_TRUE(eventually([&] { return platform::process_image_path(bg.pid) == exe; }));
    auto r = close_background_fabricor(exe);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(bg.alive());
#endif
}

}  // namespace
}  // namespace gl::install

namespace gl::install {
namespace {

// Three instances run: one without a window and one with, both from the folder asked about, and
// one without a window from another folder. Only the first may be ended, so both the folder and
// the missing window have to be checked.
TEST(CloseBackground, EndsOnlyTheWindowlessInstanceOfThatFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: an X session and its window manager";
#else
    XSession x;
    ASSERT_TRUE(x.start()) << "could not start Xvfb with openbox";
    TempDir t;
    fs::path exe = copy_tool(t / "fabricor");
    fs::path other = copy_tool(t / "elsewhere");
    Child bg({exe.string(), "--background"});
    Child shown({exe.string()});
    Child other_bg({other.string(), "--background"});
    ASSERT_TRUE(eventually([&] { return platform::process_image_path(bg.pid) == exe; }));
    // Wait until the window manager lists the windowed instance's window.
    const std::string listed = "for w in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | sed 's/.*# //; s/,//g'); do "
                               "xprop -id $w _NET_WM_PID 2>/dev/null | grep -q '= " + std::to_string(shown.pid) +
                               "$' && exit 0; done; exit 1";
    // The shell line exits with 0 once a window in the window manager's list carries the
    // instance's process number. The "$" at the end of its pattern keeps 123 from matching 1234.
    // Asking earlier would find the windowed instance without a window and take it for a
    // background one.
    ASSERT_TRUE(eventually([&] { return ::system(listed.c_str()) == 0; }))
        << "the windowed instance never showed its window";
    EXPECT_TRUE(platform::process_has_visible_window(shown.pid));
    EXPECT_FALSE(platform::process_has_visible_window(bg.pid));
    auto r = close_background_fabricor(exe);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE(eventually([&] { return !bg.alive(); }));
    EXPECT_TRUE(shown.alive());
    EXPECT_TRUE(other_bg.alive());
#endif
}

TEST(CloseBackground, FindsTheInstanceThroughALinkedDataFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: an X session and its window manager";
#else
    XSession x;
    ASSERT_TRUE(x.start()) << "could not start Xvfb with openbox";
    TempDir t;
    // The data folder is reached through a link, as a home folder often is;
    // the running process names the real path.
    fs::path exe = copy_tool(t / "real" / "fabricor");
    // The call below names the tool by way of this link, while the system reports the real path
    // for the process. Comparing the two as text would find nothing to end.
    fs::create_directory_symlink(t / "real", t / "link");
    Child bg({exe.string(), "--background"});
    ASSERT_TRUE(eventually([&] { return platform::process_image_path(bg.pid) == exe; }));
    auto r = close_background_fabricor(t / "link" / "fabricor" / "Fabricor.exe");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE(eventually([&] { return !bg.alive(); }));
#endif
}

}  // namespace
}  // namespace gl::install

// ---- reinstalling the tool that keeps running unseen --------------------------

namespace gl::install {
namespace {

#ifndef _WIN32
// Instances started for one reinstall case; a flag left off starts nothing.
struct Instances {
    std::optional<Child> background_here;   // windowless, from the tool folder
    std::optional<Child> windowed_here;     // with a window, from the tool folder
    std::optional<Child> background_other;  // windowless, same program from another folder
};
#endif

// Reinstalls the tool that keeps running unseen while instances of it are up. An instance without
// a window is ended by the install itself, just before the swap; one with a window makes the
// install refuse before it downloads. A second listener records what was true at the moment the
// closing was reported.
TEST(ReinstallBackground, EndsOnlyTheWindowlessInstanceBeforeTheSwap) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux only: an X session and its window manager";
#else
    XSession x;
    ASSERT_TRUE(x.start()) << "could not start Xvfb with openbox";
    const std::string binary = read_text(GEARLOFT_SAMPLE_TOOL_BIN);
    ASSERT_FALSE(binary.empty());

    struct Case {
        std::string name;
        std::string id;
        bool background_here;
        bool windowed_here;
        bool background_other;
        bool ends_background;  // the windowless instance from the tool folder is ended
    };
    const std::vector<Case> cases = {
        // The windowed instance would hold the folder after the swap ended
        // the background one: refused before anything is ended.
        {"background, windowed and elsewhere", "fabricor", true, true, true, false},
        {"background only", "fabricor", true, false, false, true},
        {"windowed and elsewhere, none to end", "fabricor", false, true, true, false},
        // Only the exact id gets this treatment.
        {"id differing in case", "Fabricor", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        test::ChannelServer server({.folder = s.channel_dir});
        catalog::CatalogTool tool = s.publish(c.id, "fabricor.zip", {{"Fabricor.exe", binary}}, "Fabricor.exe");
        tool.version = "2.0.0";
        auto first = run_install(s.paths, tool, server.config());
        ASSERT_TRUE(first.has_value()) << first.error();
        // The folder's name is derived from the id by the same function the launcher uses, so the
        // check does not repeat its rules.
        const fs::path folder = s.paths.tools / core::tool_folder_name(c.id);
        const fs::path exe = folder / "Fabricor.exe";
        ASSERT_TRUE(fs::exists(exe));
        const fs::path other = copy_tool(s.tmp / "elsewhere");

        Instances run;
        if (c.background_here) run.background_here.emplace(std::vector<std::string>{exe.string(), "--background"});
        if (c.windowed_here) run.windowed_here.emplace(std::vector<std::string>{exe.string()});
        if (c.background_other)
            run.background_other.emplace(std::vector<std::string>{other.string(), "--background"});
        if (run.background_here) {
            ASSERT_TRUE(eventually([&] { return platform::process_image_path(run.background_here->pid) == exe; }));
        }
        if (run.background_other) {
            ASSERT_TRUE(eventually([&] { return platform::process_image_path(run.background_other->pid) == other; }));
        }
        if (run.windowed_here) {
            // The window must be visible before the reinstall starts. Until then this instance
            // would look like one in the background and could be ended.
            ASSERT_TRUE(eventually([&] { return platform::process_has_visible_window(run.windowed_here->pid); }))
                << "the windowed instance never showed its window";
        }

        // A newer package with one more file, so the swap is visible on disk.
        tool = s.publish(c.id, "fabricor.zip", {{"Fabricor.exe", binary}, {"notes.txt", "second"}}, "Fabricor.exe");
        tool.version = "2.1.0";

        // Listeners run on the installing thread: what they see is the state
        // at the moment the event is sent, before anything after it.
        struct AtClose {
            bool sent = false;
            bool background_ended = false;
            bool old_folder_in_place = false;  // the swap had not happened yet
        } at_close;
        EventLog log(c.id);
        const int requests_before = server.request_count();
        // Reacts to the one message that reports the closing, and compares the disk and the
        // process with what should hold then: the instance is gone, and notes.txt, which only the
        // new package has, is not there yet.
        int probe = core::events::listen(core::events::kInstallProgress, [&](const Json& p) {
            if (p.value("id", "") != c.id || p.value("message", "") != "Closed background Fabricor") return;
            at_close.sent = true;
            at_close.background_ended = run.background_here && !run.background_here->alive();
            at_close.old_folder_in_place = fs::exists(exe) && !fs::exists(folder / "notes.txt");
        });
        auto second = run_install(s.paths, tool, server.config());
        // The listener refers to variables of this round, so it is taken away before they go.
        core::events::unlisten(probe);
        // An instance still running from the folder (with a window, or in the
        // background under another id's rules) keeps the old version: Linux
        // would let the folder be swapped away under it. The install sees
        // it before it downloads anything; the one instance the swap ends
        // itself is no reason to refuse.
        const bool refused = c.windowed_here || (c.background_here && !c.ends_background);
        // Worked through the table: the second case has the background instance alone and its end
        // is expected, so it installs. The other three have a windowed instance and are refused.
        // The message starts with the id because publish() uses it as the name.
        if (refused) {
            ASSERT_FALSE(second.has_value());
            EXPECT_TRUE(second.error().starts_with(c.id + " is running. Stop it, then try again (Fabricor.exe (process "))
                << second.error();
            EXPECT_EQ(server.request_count(), requests_before) << "the package was downloaded all the same";
            EXPECT_FALSE(fs::exists(folder / "notes.txt"));
            EXPECT_EQ(core::load_registry(s.paths.data).tools[c.id].version, "2.0.0");
        } else {
            ASSERT_TRUE(second.has_value()) << second.error();
            EXPECT_EQ(second->version, "2.1.0");
            EXPECT_EQ(read_text(folder / "notes.txt"), "second");
            EXPECT_EQ(core::load_registry(s.paths.data).tools[c.id].version, "2.1.0");
        }
        EXPECT_EQ(s.tools_entries(), std::vector<std::string>{core::tool_folder_name(c.id)});

        // Download events are left out because their number depends on timing; the remaining
        // phases are compared with their messages, in order.
        std::vector<std::pair<std::string, std::string>> sent;
        {
            std::lock_guard lock(log.mutex);
            for (auto& e : log.seen)
                if (e.payload["phase"] != "downloading") sent.emplace_back(e.payload["phase"], e.payload["message"]);
        }
        std::vector<std::pair<std::string, std::string>> expected = {{"queued", "Preparing"}};
        if (!refused) {
            expected.insert(expected.end(), {{"verifying", "Verifying package"},
                                             {"extracting", "Unpacking files"},
                                             {"finalizing", "Finishing install"}});
        }
        // The closing is reported under "finalizing" after "Finishing install", so the instance
        // keeps running during the download and the unpacking and ends as late as possible.
        if (c.ends_background) expected.emplace_back("finalizing", "Closed background Fabricor");
        // error() may be called only on a failed result. If the install succeeded where a refusal
        // was due, the empty text makes the comparison below fail.
        if (refused) expected.emplace_back("failed", second ? std::string() : second.error());
        else expected.emplace_back("done", "Installed");
        EXPECT_EQ(sent, expected);

        EXPECT_EQ(at_close.sent, c.ends_background);
        if (c.ends_background) {
            EXPECT_TRUE(at_close.background_ended) << "the event came before the instance had ended";
            EXPECT_TRUE(at_close.old_folder_in_place) << "the instance was ended after the swap";
        }
        if (run.background_here) {
            EXPECT_EQ(run.background_here->alive(), !c.ends_background);
        }
        if (run.windowed_here) {
            EXPECT_TRUE(run.windowed_here->alive());
            EXPECT_TRUE(platform::process_has_visible_window(run.windowed_here->pid));
        }
        if (run.background_other) {
            EXPECT_TRUE(run.background_other->alive());
        }
    }
#endif
}

}  // namespace
}  // namespace gl::install

// ---- installing over a tool that runs -------------------------------------------

namespace gl::install {
namespace {

// A program started for a test, ended by force when the test is done with it.
struct Started {
    platform::StartedChild child;
    explicit Started(const platform::StartRequest& req) {
        auto started = platform::start_child(req);
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor. After a failed start `child` stays as it was made, and stop() then finds
        // nothing to end.
        EXPECT_TRUE(started) << started.error();
        if (started) child = std::move(*started);
    }
    ~Started() { stop(); }
    // Two holders of one process would both try to end it, the second by a number that may have
    // passed to another process.
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    int pid() const { return child.pid; }
    void stop() {
        // Makes a second call harmless: the number is set to 0 at the end, so a test may stop the
        // process itself and the destructor then does nothing.
        if (child.pid <= 0 || !child.exit) return;
        (void)platform::signal_process(child.pid, /*force=*/true);
        // Returns after the process has really ended. Tests install again right after stop(), and
        // an instance still on its way out would get that install refused.
        platform::wait_child_exit(*child.exit);
        child.pid = 0;
    }
};

// The working folder is asked for explicitly because it counts: a process that works inside the
// tool folder keeps the tool from being replaced, even if its program lies elsewhere.
platform::StartRequest start_request(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
    platform::StartRequest req;
    req.program = program;
    req.args = std::move(args);
    req.working_dir = cwd;
    req.null_input = true;
    return req;
}

// The package requests the channel has answered so far.
int package_requests(const test::ChannelServer& server) {
    // The count includes the first install's request, so tests compare it with an earlier value or
    // count that one in.
    int n = 0;
    for (const auto& r : server.requests()) n += r.starts_with("GET /download/");
    return n;
}

// A tool "alpha" ("Alpha Tool") whose package holds the sample suite tool as
// bin/tool, installed at 1.0 from a channel of its own; `next` publishes
// another version with a notes file telling which it is.
struct RunningBox {
    // The members are made in this order: the sandbox before the server that serves from it, and
    // the paths after the sandbox they are derived from. The display variables are taken away
    // before a tool is started, so its instances open no window.
    Sandbox s;
    test::ScopedEnv no_display{"DISPLAY", std::nullopt};
    test::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    test::ChannelServer server{{.folder = s.channel_dir, .key = kKey}};
    std::string binary = read_text(GEARLOFT_SAMPLE_TOOL_BIN);
    fs::path folder = s.paths.tools / "alpha";
    fs::path exe = folder / "bin" / "tool";
    fs::path part = s.paths.downloads / "alpha.part";
    fs::path note = s.paths.downloads / "alpha.part.json";

    catalog::CatalogTool next(const std::string& version) {
        // The version is part of the package's name, so publishing 2.0 leaves 1.0 on the channel,
        // and each version has an address of its own.
        catalog::CatalogTool t = s.publish("alpha", "alpha-" + version + ".zip",
                                           {{"bin/", "", ZipEntry::Dir}, {"bin/tool", binary}, {"notes.txt", version}},
                                           "bin/tool");
        t.name = "Alpha Tool";
        t.version = version;
        return t;
    }
    bool install_first() {
        auto r = run_install(s.paths, next("1.0"), server.config());
        EXPECT_TRUE(r) << r.error();
        return r && fs::exists(exe);
    }
    std::string installed_version() { return core::load_registry(s.paths.data).tools["alpha"].version; }
    // The swap of `tool` is refused: the tool starts from its folder after
    // the install looked for it and before the swap.
    std::expected<core::InstalledTool, std::string> install_while_it_starts(const catalog::CatalogTool& tool,
                                                                           std::optional<Started>& started) {
        // Listeners run on the installing thread, so the install stands still inside this one. It
        // goes on when the tool is seen running, which puts the start between the early check for
        // running instances and the swap.
        int probe = core::events::listen(core::events::kInstallProgress, [&](const Json& p) {
            if (p.value("id", "") != "alpha" || p.value("message", "") != "Finishing install") return;
            // Stored in the caller's variable, so the process outlives this function and the
            // caller decides when it stops.
            started.emplace(start_request(exe, {"--background"}, s.tmp.path));
            EXPECT_TRUE(eventually([&] { return platform::process_image_path(started->pid()) == exe; }));
        });
        auto r = run_install(s.paths, tool, server.config());
        core::events::unlisten(probe);
        return r;
    }
};

TEST(InstallRunning, RefusedBeforeAnyDownload) {
    struct Case {
        std::string name;
        // A function rather than a finished request, because the paths are known only once the
        // case's box exists.
        std::function<platform::StartRequest(const RunningBox&)> start;
        std::string image;
    };
    const std::vector<Case> cases = {
        {"its program runs", [](const RunningBox& b) { return start_request(b.exe, {"--background"}, b.s.tmp.path); },
         "tool"},
#ifndef _WIN32
        // (Windows does not tell another process's working folder.)
        {"a program works in its folder",
         [](const RunningBox& b) { return start_request("/bin/sleep", {"60"}, b.folder / "bin"); }, "sleep"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningBox b;
        ASSERT_TRUE(b.install_first());
        Started running(c.start(b));
        // Waits until the same question the install asks finds the process, so that the refusal
        // does not depend on how fast it started.
        ASSERT_TRUE(eventually([&] {
            auto inside = platform::processes_inside(b.folder);
            return inside && !inside->empty();
        }));
        const int before = package_requests(b.server);
        EventLog log("alpha");

        auto r = run_install(b.s.paths, b.next("2.0"), b.server.config());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Alpha Tool is running. Stop it, then try again (" + c.image + " (process " +
                                 std::to_string(running.pid()) + ") runs from it)");
        // No "downloading" between the two: the tool is looked for before the channel is asked, so
        // nobody waits for a package that could not be put in place.
        EXPECT_EQ(log.phases(), (std::vector<std::string>{"queued", "failed"}));
        EXPECT_EQ(log.seen.back().payload["message"], r.error());
        EXPECT_EQ(package_requests(b.server), before);
        EXPECT_FALSE(fs::exists(b.part));
        EXPECT_EQ(read_text(b.folder / "notes.txt"), "1.0");
        EXPECT_EQ(b.installed_version(), "1.0");
        EXPECT_EQ(b.s.tools_entries(), std::vector<std::string>{"alpha"});

        // Stopped, it updates as usual.
        running.stop();
        auto again = run_install(b.s.paths, b.next("2.0"), b.server.config());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(read_text(b.folder / "notes.txt"), "2.0");
        // Exactly one request more than before the refusal, which confirms that the refused
        // attempt left nothing that was taken up.
        EXPECT_EQ(package_requests(b.server), before + 1);
    }
}

// Here the tool starts too late for the early check, and the swap is what fails. By then the
// package is downloaded and verified, so it is kept with its note, survives the sweep at the next
// start, and the next install uses it without asking the channel.
TEST(InstallRunning, ASwapRefusedKeepsTheVerifiedPackageForTheNextInstall) {
    RunningBox b;
    ASSERT_TRUE(b.install_first());
    const catalog::CatalogTool v2 = b.next("2.0");
    std::optional<Started> started;
    auto refused = b.install_while_it_starts(v2, started);
    ASSERT_TRUE(started);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cannot replace the old version, is it still running? (tool (process " +
                                   std::to_string(started->pid()) + ") runs from it)");
    EXPECT_EQ(read_text(b.folder / "notes.txt"), "1.0");
    EXPECT_EQ(b.installed_version(), "1.0");
    EXPECT_EQ(fs::file_size(b.part), v2.downloadSize);
    EXPECT_TRUE(fs::exists(b.note));
    // One request for the first install and one for the refused update. The count must still be 2
    // after the install that succeeds.
    EXPECT_EQ(package_requests(b.server), 2);

    // The package survives a restart of the launcher, and the sweep never
    // touches the web view's folder in the data folder.
    write_text(b.s.paths.data / "webview" / "data" / "storage" / "salt", "kept");
    startup_sweep(b.s.paths);
    EXPECT_EQ(fs::file_size(b.part), v2.downloadSize);
    EXPECT_EQ(read_text(b.s.paths.data / "webview" / "data" / "storage" / "salt"), "kept");

    started->stop();
    EventLog log("alpha");
    auto installed = run_install(b.s.paths, v2, b.server.config());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(package_requests(b.server), 2) << "the package was downloaded again";
    // "verifying" follows directly on "queued": the kept file is hashed again before it is used,
    // since it may have changed on disk since the note was written.
    EXPECT_EQ(log.phases(), (std::vector<std::string>{"queued", "verifying", "extracting", "finalizing", "done"}));
    EXPECT_EQ(log.seen.at(1).payload["message"], kUsingKeptPackage);
    EXPECT_EQ(read_text(b.folder / "notes.txt"), "2.0");
    EXPECT_EQ(read_text(b.exe), b.binary);
    EXPECT_EQ(b.installed_version(), "2.0");
    EXPECT_FALSE(fs::exists(b.part));
    EXPECT_FALSE(fs::exists(b.note));
}

TEST(InstallRunning, ACancelWhileTheKeptPackageIsCheckedKeepsItForTheNextTry) {
    RunningBox b;
    ASSERT_TRUE(b.install_first());
    const catalog::CatalogTool v2 = b.next("2.0");
    {
        // The block's end destroys `started` and so ends the tool. Without that the installs below
        // would be refused because it is running.
        std::optional<Started> started;
        ASSERT_FALSE(b.install_while_it_starts(v2, started));
    }
    const int before = package_requests(b.server);
    EventLog log("alpha");
    InstallControl control;
    // Answers yes from the moment the install says that it is using the kept package, so the
    // cancel falls into the hashing of that file and not into a download.
    control.cancelled = [&] {
        std::lock_guard lock(log.mutex);
        for (const auto& e : log.seen)
            if (e.payload["message"] == kUsingKeptPackage) return true;
        return false;
    };
    auto cancelled = run_install(b.s.paths, v2, b.server.config(), control);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), kInstallCancelled);
    // A cancel says nothing about the file, so it stays whole with its note; the install after it
    // succeeds without another request.
    EXPECT_EQ(fs::file_size(b.part), v2.downloadSize);
    EXPECT_TRUE(fs::exists(b.note));
    EXPECT_EQ(b.installed_version(), "1.0");

    auto installed = run_install(b.s.paths, v2, b.server.config());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(package_requests(b.server), before) << "the package was downloaded again";
    EXPECT_EQ(read_text(b.folder / "notes.txt"), "2.0");
}

// A kept package is used only if its note says it was verified, the entry still asks for the same
// one, the size is right and the hash holds. In each case one of these is broken, and the whole
// package has to be fetched again, with the install succeeding all the same.
TEST(InstallRunning, AKeptPackageThatDoesNotFitIsDownloadedAgain) {
    struct Case {
        std::string name;
        // Changes the kept package, or the catalog entry; answers the entry to install.
        std::function<catalog::CatalogTool(RunningBox&, const catalog::CatalogTool& kept)> change;
        // The hash is the last and most costly check. Of the four cases only the changed bytes get
        // that far, because there the note, the entry and the size still agree.
        bool hashed_again;  // the kept file was taken up and hashed before it was dropped
    };
    const std::vector<Case> cases = {
        {"a newer package is published", [](RunningBox& b, const catalog::CatalogTool&) { return b.next("3.0"); },
         false},
        {"the kept bytes changed",
         [](RunningBox& b, const catalog::CatalogTool& kept) {
             // Opened for reading and writing: a stream opened for writing alone would empty the
             // file first. Four bytes are overwritten in the middle, so the size stays the same.
             std::fstream f(b.part, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(fs::file_size(b.part) / 2));
             f.write("\xde\xad\xbe\xef", 4);
             return kept;
         },
         true},
        {"the kept file is shorter",
         [](RunningBox& b, const catalog::CatalogTool& kept) {
             fs::resize_file(b.part, fs::file_size(b.part) / 2);
             return kept;
         },
         false},
        {"the note does not say it was verified",
         [](RunningBox& b, const catalog::CatalogTool& kept) {
             Json note = Json::parse(read_text(b.note));
             // Without this mark the part file is full in size, but nothing says that its hash was
             // ever compared.
             note.erase("verified");
             write_text(b.note, note.dump());
             return kept;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningBox b;
        ASSERT_TRUE(b.install_first());
        const catalog::CatalogTool v2 = b.next("2.0");
        {
            std::optional<Started> started;
            ASSERT_FALSE(b.install_while_it_starts(v2, started));
        }
        ASSERT_TRUE(fs::exists(b.part));
        const catalog::CatalogTool tool = c.change(b, v2);
        const int before = package_requests(b.server);
        EventLog log("alpha");

        auto r = run_install(b.s.paths, tool, b.server.config());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(package_requests(b.server), before + 1);
        // The size of the last body shows that the package came from its first byte and was not
        // continued from the kept file.
        EXPECT_EQ(b.server.bodies().back(), tool.downloadSize) << "the whole package came again";
        EXPECT_EQ(read_text(b.folder / "notes.txt"), tool.version);
        EXPECT_EQ(read_text(b.exe), b.binary);
        EXPECT_EQ(b.installed_version(), tool.version);
        bool used_kept = false;
        {
            std::lock_guard lock(log.mutex);
            for (const auto& e : log.seen) used_kept = used_kept || e.payload["message"] == kUsingKeptPackage;
        }
        // The message about the kept package appears exactly where the file was taken up for
        // hashing; in the other cases it is dropped without a word of it.
        EXPECT_EQ(used_kept, c.hashed_again);
        EXPECT_FALSE(fs::exists(b.part));
        EXPECT_FALSE(fs::exists(b.note));
    }
}

}  // namespace
}  // namespace gl::install
