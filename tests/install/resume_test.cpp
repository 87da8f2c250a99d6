// Downloads that break off and go on: a kept part file is continued with a
// range request, tries after transient failures, and every way a kept part
// must be dropped. Against gearloft-channel on loopback (which can break off
// its first package answer) and against nginx.
#include "install/install.hpp"

#include "core/events.hpp"
#include "http/http.hpp"
#include "support/channel.hpp"
#include "support/data_folder.hpp"
#ifndef _WIN32
#include "support/nginx.hpp"
#endif
#include "support/support.hpp"
#ifdef _WIN32
#include "support/windows/trust.hpp"
#endif
#include "support/zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace gl::install::resume_tests {
namespace {

using test::ChannelServer;
#ifndef _WIN32
using test::Nginx;
using test::have_nginx;
#endif
using test::TempDir;
using test::ZipEntry;
using test::file_sha256;
using test::random_bytes;

const std::string kChannelKey(40, 'r');
const std::string kTool = "resumer";
const std::string kFile = "resumer.zip";

// Retries without real pauses for the length of one test.
struct QuickRetries {
    // The list's length is the number of further tries after the first: QuickRetries(3) allows
    // four requests, as the "503 beyond the tries" case counts, and QuickRetries(0) gives an empty
    // list and a single attempt.
    explicit QuickRetries(int tries) {
        set_retry_pauses(std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(tries),
                                                                std::chrono::milliseconds(1)));
    }
    // set_retry_pauses changes a setting that outlives this object, so nullopt takes the test's
    // list away again. Two of these objects must not overlap: the end of the inner one would clear
    // the outer one's list too.
    ~QuickRetries() { set_retry_pauses(std::nullopt); }
};

// "downloading" events of one tool: (received, total) in order.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    int handle = 0;
    // The listener captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving. mutex and seen are declared first and thus exist
    // before the first event can arrive.
    Progress() {
        handle = core::events::listen(core::events::kInstallProgress, [this](const Json& p) {
            if (p.value("id", "") != kTool || p.value("phase", "") != "downloading") return;
            std::lock_guard lock(mutex);
            seen.emplace_back(p["received"].get<std::uint64_t>(), p["total"].get<std::uint64_t>());
        });
    }
    ~Progress() { core::events::unlisten(handle); }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> events() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A data folder and a channel folder holding one package of about 600 KB
// (stored, so that its bytes are the noise itself).
struct Box {
    TempDir tmp;
    core::DataPaths paths;
    fs::path channel_dir;
    catalog::CatalogTool tool;
    // 614,400 bytes, so large next to the other entries that both the half and the quarter of the
    // package fall inside data/blob.
    std::string payload = random_bytes(600 * 1024, 7);
    Box() {
        paths = test::make_data_folder(tmp / "data");
        channel_dir = tmp / "channel";
        fs::create_directories(channel_dir);
        test::write_zip(channel_dir / kFile, {{"bin/", "", ZipEntry::Dir},
                                              {"bin/tool", "#!/bin/sh\necho resumed\n"},
                                              {"data/blob", payload}});
        tool.id = kTool;
        tool.name = kTool;
        tool.version = "2.0.0";
        tool.file = kFile;
        tool.exe = "bin/tool";
        tool.sha256 = file_sha256(channel_dir / kFile);
        tool.downloadSize = fs::file_size(channel_dir / kFile);
    }
    std::uint64_t size() const { return fs::file_size(channel_dir / kFile); }
    // Built from kTool and not from tool.id: a test that gives the tool another id has to work out
    // the part's path itself, as the "my tool" test does.
    fs::path part() const { return paths.downloads / (kTool + ".part"); }
    fs::path note() const { return paths.downloads / (kTool + ".part.json"); }
    // The tool is installed from this package, and nothing else is left.
    void expect_installed() const {
        // Comparing the whole blob shows that the bytes of two answers were joined at the right
        // place; one lost or repeated byte would shift all that follow.
        EXPECT_EQ(test::read_text(paths.tools / kTool / "data" / "blob"), payload);
        EXPECT_EQ(test::read_text(paths.tools / kTool / "bin" / "tool"), "#!/bin/sh\necho resumed\n");
        auto reg = core::load_registry(paths.data);
        // at() below would throw for a missing id, so the count is asserted first. An ASSERT in a
        // helper ends the helper alone, and the calling test goes on.
        ASSERT_EQ(reg.tools.count(kTool), 1u);
        EXPECT_EQ(reg.tools.at(kTool).version, "2.0.0");
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_FALSE(fs::exists(note()));
    }
    // Says nothing about the part and its note, because break_off_first_download calls this while
    // both are meant to be there. Tests that expect them gone check that themselves.
    void expect_nothing_installed() const {
        EXPECT_FALSE(fs::exists(paths.tools / kTool));
        EXPECT_FALSE(fs::exists(paths.tools / (kTool + ".staging")));
        EXPECT_TRUE(core::load_registry(paths.data).tools.empty());
    }
};

// Status of each package request the channel answered, in order.
std::vector<std::string> package_statuses(const ChannelServer& server) {
    std::vector<std::string> out;
    // Entries of the server's log read like "GET /download/resumer.zip 206"; with the trailing
    // space in the prefix, what follows it is the status alone.
    const std::string prefix = "GET /download/" + kFile + " ";
    for (const auto& r : server.requests())
        if (r.rfind(prefix, 0) == 0) out.push_back(r.substr(prefix.size()));
    return out;
}

// A broken first download (no tries again) leaves half the package kept.
void break_off_first_download(Box& box, const ChannelServer& server) {
    // With no further try, run_install returns after the cut and leaves the part behind, where a
    // list of pauses would let it resume within the same call. This object is gone when the helper
    // returns, before callers set their own list.
    QuickRetries none(0);
    auto r = run_install(box.paths, box.tool, server.config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Download broke: ", 0), 0u) << r.error();
    // The server's cut_after must be size() / 2 for this to hold. Both sides round down, so an odd
    // size of 615,001 would give 307,500.
    ASSERT_EQ(fs::file_size(box.part()), box.size() / 2);
    ASSERT_TRUE(fs::exists(box.note()));
    box.expect_nothing_installed();
}

// ---- a connection cut in the middle -----------------------------------------

TEST(ResumeCut, TheNextTryAsksOnlyForTheRest) {
    struct Case {
        std::string name;
        bool https;
        bool no_etag;    // Last-Modified is the only validator
        bool weak_etag;  // the ETag is weak: Last-Modified goes in If-Range
    };
    for (const Case& c : std::vector<Case>{{"http, ETag", false, false, false},
                                           {"https, ETag", true, false, false},
                                           {"http, Last-Modified", false, true, false},
                                           {"http, weak ETag", false, false, true}}) {
        SCOPED_TRACE(c.name);
        Box box;
        test::ChannelOptions o{.folder = box.channel_dir, .key = kChannelKey};
#ifdef _WIN32
        // WinHTTP trusts the user's root store, never a CA file.
        std::optional<test::TrustedCertificate> trusted;
#endif
        if (c.https) {
            auto cert = test::make_test_certificate(box.tmp / "cert");
            o.cert = cert.cert;
            o.cert_key = cert.key;
#ifdef _WIN32
            trusted.emplace(cert.cert);
#endif
        }
        o.no_etag = c.no_etag;
        o.weak_etag = c.weak_etag;
        o.cut_after = static_cast<long long>(box.size() / 2);
        ChannelServer server(o);
        QuickRetries retries(3);
        Progress progress;

        auto r = run_install(box.paths, box.tool, server.config());
        ASSERT_TRUE(r.has_value()) << r.error();
        box.expect_installed();
        EXPECT_EQ(package_statuses(server), (std::vector<std::string>{"200", "206"}));
        const std::uint64_t half = box.size() / 2;
        EXPECT_EQ(server.bodies(), (std::vector<std::uint64_t>{half, box.size() - half}));
        EXPECT_EQ(server.body_bytes(), box.size());

        // The bar never goes back: the second answer's events start at the
        // kept part's length, all of them against the whole size.
        auto events = progress.events();
        ASSERT_FALSE(events.empty());
        bool resumed_at_half = false;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].second, box.size()) << "event " << i;
            if (i > 0) {
                EXPECT_GE(events[i].first, events[i - 1].first) << "event " << i;
            }
            resumed_at_half = resumed_at_half || events[i].first == half;
        }
        EXPECT_TRUE(resumed_at_half);
    }
}

TEST(ResumeCut, ATamperedPartFailsItsChecksumAndTheNextTryStartsOver) {
    Box box;
    ChannelServer server({.folder = box.channel_dir, .key = kChannelKey,
                          .cut_after = static_cast<long long>(box.size() / 2)});
    break_off_first_download(box, server);

    // Flip bytes in the middle of what was kept.
    {
        // in together with out opens the file without truncating it. The block closes the stream,
        // so the four bytes are written out before the next install reads the part.
        std::fstream f(box.part(), std::ios::in | std::ios::out | std::ios::binary);
        // A quarter of the package lies in the middle of the kept half. Overwriting four bytes
        // there leaves the length as it was, so the part still passes as one to continue and it is
        // the checksum that catches the change.
        f.seekp(static_cast<std::streamoff>(box.size() / 4));
        f.write("\xde\xad\xbe\xef", 4);
    }
    QuickRetries retries(3);
    auto second = run_install(box.paths, box.tool, server.config());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Package failed its checksum. Nothing was installed");
    EXPECT_FALSE(fs::exists(box.part()));
    EXPECT_FALSE(fs::exists(box.note()));
    box.expect_nothing_installed();
    // A checksum failure is not tried again: one request, the resumed one.
    EXPECT_EQ(package_statuses(server), (std::vector<std::string>{"200", "206"}));

    // The part went with the failed checksum, so this install begins at byte zero and gets the
    // whole package with a 200.
    auto third = run_install(box.paths, box.tool, server.config());
    ASSERT_TRUE(third.has_value()) << third.error();
    box.expect_installed();
    EXPECT_EQ(package_statuses(server), (std::vector<std::string>{"200", "206", "200"}));
    EXPECT_EQ(server.bodies().back(), box.size());
}

// ---- what the continued download says ---------------------------------------------

// Every "downloading" event of the test's tool: its message and count.
struct Said {
    std::string message;
    std::uint64_t received = 0;
};
struct Messages {
    std::mutex mutex;
    std::vector<Said> seen;
    int handle = 0;
    Messages() {
        handle = core::events::listen(core::events::kInstallProgress, [this](const Json& p) {
            if (p.value("id", "") != kTool || p.value("phase", "") != "downloading") return;
            std::lock_guard lock(mutex);
            seen.push_back({p.value("message", ""), p["received"].get<std::uint64_t>()});
        });
    }
    ~Messages() { core::events::unlisten(handle); }
    std::vector<Said> events() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(ResumeMessage, TheContinuedDownloadSaysWhereItTookUp) {
    struct Case {
        std::string name;
        bool across_installs;  // the part was kept by an earlier install that broke off
        unsigned rate;         // bytes per second the channel sends; 0: full speed
    };
    // At 100 KB/s the rest takes about 3 s: the note gives way to the plain
    // word after its first 2 s.
    for (const Case& c : std::vector<Case>{{"tried again within one install", false, 0},
                                           {"the next install of a kept part", true, 0},
                                           {"a slow rest", true, 100 * 1024}}) {
        SCOPED_TRACE(c.name);
        Box box;
        ChannelServer server({.folder = box.channel_dir, .key = kChannelKey, .rate = c.rate,
                              .cut_after = static_cast<long long>(box.size() / 2)});
        const std::uint64_t half = box.size() / 2;
        if (c.across_installs) break_off_first_download(box, server);
        Messages said;
        QuickRetries retries(3);
        auto r = run_install(box.paths, box.tool, server.config());
        ASSERT_TRUE(r.has_value()) << r.error();
        box.expect_installed();
        ASSERT_EQ(package_statuses(server), (std::vector<std::string>{"200", "206"}));

        // Up to the cut the events say "Downloading" (and the try again its
        // note); the continued answer's first event says where it took up.
        auto events = said.events();
        auto resumed = std::find_if(events.begin(), events.end(),
                                    [](const Said& e) { return e.message.starts_with("Resuming"); });
        ASSERT_NE(resumed, events.end());
        EXPECT_EQ(resumed->message, "Resuming at 50 %");
        EXPECT_EQ(resumed->received, half);
        for (auto e = events.begin(); e != resumed; ++e) {
            EXPECT_TRUE(e->message == "Downloading" || e->message == "Download interrupted, trying again")
                << e->message;
        }
        bool back_to_downloading = false;
        for (auto e = resumed; e != events.end(); ++e) {
            EXPECT_GE(e->received, half);
            if (e->message == "Downloading") back_to_downloading = true;
            else EXPECT_TRUE(e->message == "Resuming at 50 %" && !back_to_downloading) << e->message;
        }
        if (c.rate > 0) {
            EXPECT_TRUE(back_to_downloading);
        }
    }
}

TEST(ResumeMessage, AWholeDownloadNeverSaysResuming) {
    Box box;
    ChannelServer server({.folder = box.channel_dir, .key = kChannelKey});
    Messages said;
    auto r = run_install(box.paths, box.tool, server.config());
    ASSERT_TRUE(r.has_value()) << r.error();
    auto events = said.events();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.message, "Downloading");
}

TEST(ResumeMessage, TheKeptShareInWholePercent) {
    struct Case {
        std::uint64_t kept, total;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "Resuming at 0 %"},          {1, 3, "Resuming at 33 %"},
        {2, 3, "Resuming at 67 %"},         {1, 200, "Resuming at 1 %"},
        {1, 1000, "Resuming at 0 %"},       {999, 1000, "Resuming at 99 %"},
        {300, 600, "Resuming at 50 %"},     {600, 600, "Resuming at 100 %"},
        {UINT64_MAX / 2, UINT64_MAX, "Resuming at 50 %"},
    };
    for (const auto& c : cases) EXPECT_EQ(resuming_text(c.kept, c.total), c.text) << c.kept << "/" << c.total;
}

// ---- across a restart ----------------------------------------------------------

TEST(ResumeAcrossStarts, TheStartupSweepKeepsAPartItsNoteNames) {
    Box box;
    ChannelServer server({.folder = box.channel_dir, .key = kChannelKey,
                          .cut_after = static_cast<long long>(box.size() / 2)});
    break_off_first_download(box, server);
    test::write_text(box.paths.downloads / "stray.tmp", "x");

    startup_sweep(box.paths);
    EXPECT_EQ(fs::file_size(box.part()), box.size() / 2);
    EXPECT_TRUE(fs::exists(box.note()));
    EXPECT_FALSE(fs::exists(box.paths.downloads / "stray.tmp"));

    auto second = run_install(box.paths, box.tool, server.config());
    ASSERT_TRUE(second.has_value()) << second.error();
    box.expect_installed();
    EXPECT_EQ(package_statuses(server), (std::vector<std::string>{"200", "206"}));
    EXPECT_EQ(server.bodies().back(), box.size() - box.size() / 2);
}

// Two ids that share a folder name ("my tool" and "my-tool") share the part
// file's name too: the kept part of one is never taken as a beginning of the
// other's package, whose note names another address and checksum.
TEST(ResumeAcrossStarts, APartOfAnIdWithTheSameFolderNameStartsOver) {
    Box box;
    test::write_zip(box.channel_dir / "other.zip", {{"bin/", "", ZipEntry::Dir},
                                                   {"bin/tool", "#!/bin/sh\necho other\n"},
                                                   {"data/blob", random_bytes(300 * 1024, 9)}});
    ChannelServer server({.folder = box.channel_dir, .key = kChannelKey,
                          .cut_after = static_cast<long long>(box.size() / 2)});
    // The space becomes a hyphen in the file name: "my tool" gives my-tool.part, the path checked
    // below. box.part() still points at resumer.part and is of no use here.
    box.tool.id = "my tool";
    {
        QuickRetries none(0);
        ASSERT_FALSE(run_install(box.paths, box.tool, server.config()).has_value());
    }
    const fs::path part = box.paths.downloads / "my-tool.part";
    ASSERT_EQ(fs::file_size(part), box.size() / 2);

    catalog::CatalogTool other = box.tool;
    other.id = "my-tool";
    other.file = "other.zip";
    other.sha256 = file_sha256(box.channel_dir / "other.zip");
    other.downloadSize = fs::file_size(box.channel_dir / "other.zip");
    auto r = run_install(box.paths, other, server.config());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::read_text(box.paths.tools / "my-tool" / "bin" / "tool"), "#!/bin/sh\necho other\n");
    EXPECT_EQ(server.bodies().back(), other.downloadSize);
    EXPECT_FALSE(fs::exists(part));
}

// What the sweep drops: anything that cannot be gone on from.
TEST(ResumeAcrossStarts, TheSweepDropsWhatCannotBeContinued) {
    const std::string good_note = R"({"url":"u","sha256":"ab","validator":"\"v\"","total":100})";
    struct Case {
        const char* name;
        std::function<void(const fs::path& part, const fs::path& note)> make;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"part and note", [&](auto& part, auto& note) { test::write_text(part, "half"); test::write_text(note, good_note); },
         true},
        {"part without note", [&](auto& part, auto&) { test::write_text(part, "half"); }, false},
        {"note without part", [&](auto&, auto& note) { test::write_text(note, good_note); }, false},
        {"empty part", [&](auto& part, auto& note) { test::write_text(part, ""); test::write_text(note, good_note); },
         false},
        {"part as long as the file",
         [&](auto& part, auto& note) { test::write_text(part, std::string(100, 'x')); test::write_text(note, good_note); },
         false},
        {"unreadable note", [&](auto& part, auto& note) { test::write_text(part, "half"); test::write_text(note, "{\"url\":"); },
         false},
        {"note without a total",
         [&](auto& part, auto& note) { test::write_text(part, "half"); test::write_text(note, R"({"url":"u","sha256":"ab","validator":"v"})"); },
         false},
        {"part older than a week",
         [&](auto& part, auto& note) {
             test::write_text(part, "half");
             test::write_text(note, good_note);
             fs::last_write_time(part, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
         },
         false},
#ifndef _WIN32
        // (Wine makes no links, and Windows has no FIFOs.)
        {"part that is a link",
         [&](auto& part, auto& note) {
             test::write_text(part.parent_path().parent_path() / "elsewhere", "half");
             fs::create_symlink(part.parent_path().parent_path() / "elsewhere", part);
             test::write_text(note, good_note);
         },
         false},
        {"note that is a FIFO",
         [&](auto& part, auto& note) {
             test::write_text(part, "half");
             ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
         },
         false},
#endif
        {"note past its size limit",
         [&](auto& part, auto& note) {
             test::write_text(part, "half");
             test::write_text(note, good_note.substr(0, good_note.size() - 1) + ",\"pad\":\"" + std::string(20000, 'x') + "\"}");
         },
         false},
        {"note nested a thousand deep",
         [&](auto& part, auto& note) {
             test::write_text(part, "half");
             test::write_text(note, std::string(1000, '[') + std::string(1000, ']'));
         },
         false},
        {"part that is a folder",
         [&](auto& part, auto& note) { fs::create_directories(part / "inside"); test::write_text(note, good_note); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        c.make(box.part(), box.note());
        startup_sweep(box.paths);
        EXPECT_EQ(fs::exists(box.note()), c.kept);
        if (c.kept) {
            EXPECT_EQ(test::read_text(box.part()), "half");
        } else {
            EXPECT_TRUE(!fs::exists(fs::symlink_status(box.part())) || fs::is_directory(box.part()));
        }
        // Whatever a link pointed at stays where it was.
        if (fs::exists(box.paths.cache / "elsewhere")) {
            EXPECT_EQ(test::read_text(box.paths.cache / "elsewhere"), "half");
        }
    }
}

// ---- every reason to start over -----------------------------------------------

TEST(ResumeStartOver, TheWholeFileComesAgainAndInstalls) {
    struct Case {
        std::string name;
        bool no_ranges;  // the channel answers 200 to the range request
        std::function<void(Box&)> change;  // between the broken try and the next
        std::vector<std::string> statuses;
    };
    // Sets one field of the note the broken try left.
    auto edit_note = [](Box& box, const char* field, const Json& value) {
        Json note = Json::parse(test::read_text(box.note()));
        ASSERT_TRUE(note.contains(field)) << note.dump();
        note[field] = value;
        test::write_text(box.note(), note.dump());
    };
    std::vector<Case> cases = {
        {"200 to a range request", true, [](Box&) {}, {"200", "200"}},
        {"validator changed on the channel", false,
         [](Box& box) {
             // The same bytes published again: a new modification time, a new ETag.
             auto file = box.channel_dir / kFile;
             fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
         },
         {"200", "200"}},
        {"note missing", false, [](Box& box) { fs::remove(box.note()); }, {"200", "200"}},
        {"note unreadable", false, [](Box& box) { test::write_text(box.note(), "{\"url\": 12,"); }, {"200", "200"}},
        {"note without validator", false, [&](Box& box) { edit_note(box, "validator", ""); }, {"200", "200"}},
        {"note for another checksum", false, [&](Box& box) { edit_note(box, "sha256", std::string(64, '0')); },
         {"200", "200"}},
        {"note for another address", false,
         [&](Box& box) { edit_note(box, "url", "http://127.0.0.1:1/download/" + kFile); }, {"200", "200"}},
        // The channel's 206 names the real total: it does not fit the note.
        {"note names another total", false, [&](Box& box) { edit_note(box, "total", box.size() + 10); },
         {"200", "206", "200"}},
        // A kept part as long as the file on the channel: the range starts
        // at its end and is refused with 416.
        {"416 to the range", false,
         [&](Box& box) {
             // The part is about to grow to the full size. With the true total there would be
             // nothing left to fetch; ten bytes more make it look unfinished, so a range request
             // goes out.
             edit_note(box, "total", box.size() + 10);
             box.tool.downloadSize = 0;  // the catalog declares no size
             std::ofstream(box.part(), std::ios::binary | std::ios::app)
                 << test::read_text(box.channel_dir / kFile).substr(box.size() / 2);
         },
         {"200", "416", "200"}},
        {"part longer than the package", false,
         [](Box& box) {
             // Half the package plus one whole length of x makes one and a half times the size.
             // That is past the note's total, so the part is dropped without a range being tried:
             // the second status is 200, with no 206 or 416 before it.
             std::ofstream(box.part(), std::ios::binary | std::ios::app) << std::string(box.size(), 'x');
         },
         {"200", "200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        ChannelServer server({.folder = box.channel_dir, .key = kChannelKey, .no_ranges = c.no_ranges,
                              .cut_after = static_cast<long long>(box.size() / 2)});
        // Must come before change, which edits the part and note this leaves. It also uses up the
        // server's one cut, so that later answers run whole.
        break_off_first_download(box, server);
        c.change(box);

        QuickRetries retries(3);
        auto r = run_install(box.paths, box.tool, server.config());
        ASSERT_TRUE(r.has_value()) << r.error();
        box.expect_installed();
        // The lists tell apart two ways to drop a part. Where the note or the part already rules
        // it out, or the channel answers with the whole file, the second request is enough; where
        // the answer to the range is what does not fit, a further request is needed, as in 200,
        // 206, 200.
        EXPECT_EQ(package_statuses(server), c.statuses);
        // The last answer carried the whole package.
        EXPECT_EQ(server.bodies().back(), box.size());
    }
}

// ---- tries again, and when not --------------------------------------------------

TEST(Retry, TransientFailuresAreTriedAgainOthersAreNot) {
    struct Case {
        std::string name;
        int status;            // forced on the first `count` requests
        unsigned count;
        bool wrong_checksum;
        bool missing_file;
        std::string error;     // "" when the install succeeds
        // Counts the first request too: three pauses allow 4 requests for a lasting 503, while 403
        // and 404 stop at 1.
        int requests;
    };
    const std::vector<Case> cases = {
        {"503 twice, then the file", 503, 2, false, false, "", 3},
        {"500 once, then the file", 500, 1, false, false, "", 2},
        {"503 beyond the tries", 503, 10, false, false, "Channel returned 503 Service Unavailable for " + kFile, 4},
        {"404", 0, 0, false, true, "Channel returned 404 Not Found for missing.zip", 1},
        {"403", 403, 10, false, false, "Channel returned 403 Forbidden for " + kFile, 1},
        {"checksum failure", 0, 0, true, false, "Package failed its checksum. Nothing was installed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Box box;
        ChannelServer server({.folder = box.channel_dir, .key = kChannelKey, .status = c.status,
                              .status_count = c.count});
        catalog::CatalogTool tool = box.tool;
        if (c.wrong_checksum) tool.sha256 = std::string(64, 'a');
        if (c.missing_file) tool.file = "missing.zip";
        QuickRetries retries(3);
        auto r = run_install(box.paths, tool, server.config());
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            box.expect_installed();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            box.expect_nothing_installed();
        }
        EXPECT_EQ(server.request_count(), c.requests);
    }
}

TEST(Retry, ARefusedConnectionIsTriedAgain) {
    Box box;
    std::string url;
    {
        // Destroyed at the closing brace, which leaves an address that was real a moment ago and
        // where this server no longer listens. url is declared outside to outlive it.
        ChannelServer gone({.folder = box.channel_dir, .key = kChannelKey});
        url = gone.base_url;
    }
    // Each try reports itself with an event; the last failure is the install's.
    std::atomic<int> retried{0};
    int handle = core::events::listen(core::events::kInstallProgress, [&](const Json& p) {
        if (p.value("message", "") == "Download interrupted, trying again") ++retried;
    });
    // Two pauses make three attempts. The message comes once for each further try, so the count
    // below is 2 and not 3.
    QuickRetries retries(2);
    auto r = run_install(box.paths, box.tool, core::ChannelConfig{url, kChannelKey, ""});
    core::events::unlisten(handle);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Download failed: Could not reach the update channel", 0), 0u) << r.error();
    EXPECT_EQ(retried.load(), 2);
}

TEST(Retry, ACancelEndsTheTriesAndKeepsNothing) {
    Box box;
    ChannelServer server({.folder = box.channel_dir, .key = kChannelKey, .status = 503});
    // Pauses far longer than the test's time limit: only the cancel, given
    // once the install says it will try again, can end this install.
    set_retry_pauses(std::vector<std::chrono::milliseconds>(3, std::chrono::hours(1)));
    std::atomic<bool> waiting{false};
    int handle = core::events::listen(core::events::kInstallProgress, [&](const Json& p) {
        if (p.value("message", "") == "Download interrupted, trying again") waiting = true;
    });
    InstallControl control;
    // Turns true once the listener has seen the retry message, so the cancel comes when
    // run_install is about to pause for an hour or already does. A pause that did not poll this
    // would keep the test waiting.
    control.cancelled = [&] { return waiting.load(); };
    auto r = run_install(box.paths, box.tool, server.config(), control);
    core::events::unlisten(handle);
    // Undone by hand and before the first ASSERT, since an assertion that returns early would
    // leave the hour-long pauses to the tests after this one.
    set_retry_pauses(std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kInstallCancelled);
    EXPECT_EQ(server.request_count(), 1);
    EXPECT_FALSE(fs::exists(box.part()));
    EXPECT_FALSE(fs::exists(box.note()));
    box.expect_nothing_installed();
}

// ---- nginx as the channel ---------------------------------------------------------

TEST(ResumeNginx, AKeptPartIsContinuedOrStartedOver) {
#ifdef _WIN32
    GTEST_SKIP() << "nginx as the channel runs on Linux alone";
#else
    if (!have_nginx()) GTEST_SKIP() << "nginx is not installed";
    struct Case {
        std::string name;
        bool stale_validator;
        std::string status;
    };
    for (const Case& c : std::vector<Case>{{"its validator still holds", false, "206"},
                                           {"the file changed since", true, "200"}}) {
        SCOPED_TRACE(c.name);
        Box box;
        Nginx nginx(box.tmp / "nginx", box.channel_dir);
        ASSERT_TRUE(nginx.running()) << test::read_text(box.tmp / "nginx" / "logs" / "error.log");
        core::ChannelConfig cfg{nginx.base_url(), kChannelKey, ""};

        // A first try that breaks off: nginx has no way to cut, so the kept
        // part is made by hand: the package's first third and a note with
        // nginx's own ETag, as a broken download leaves them.
        auto probe = http::channel_request(cfg, download_path(kFile), {});
        ASSERT_TRUE(probe.has_value());
        auto head = http::get_text(*probe);
        ASSERT_TRUE(head.has_value());
        ASSERT_FALSE(head->head.etag.empty());
        const std::uint64_t kept = box.size() / 3;
        test::write_text(box.part(), test::read_text(box.channel_dir / kFile).substr(0, kept));
        Json note = {{"url", probe->url},
                     {"sha256", box.tool.sha256},
                     {"validator", c.stale_validator ? "\"0-0\"" : head->head.etag},
                     {"total", box.size()}};
        test::write_text(box.note(), note.dump());

        Progress progress;
        QuickRetries retries(0);
        auto r = run_install(box.paths, box.tool, cfg);
        ASSERT_TRUE(r.has_value()) << r.error();
        box.expect_installed();
        const std::uint64_t sent = c.status == "206" ? box.size() - kept : box.size();
        ASSERT_TRUE(test::eventually([&] { return nginx.log().size() == 2; }));
        EXPECT_EQ(nginx.log()[1], c.status + " " + std::to_string(sent));
        auto events = progress.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().first, c.status == "206" ? kept : 0u);
    }
#endif
}

}  // namespace
}  // namespace gl::install::resume_tests
