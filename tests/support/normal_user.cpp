/*
 * Runs the current test a second time, in a child process with an unprivileged user's ids, when
 * the process is root. The parent prepares a filter for this one test, a folder owned by the
 * child's user and an environment with a mark in it, then starts the child and waits for it. The
 * child finds the mark and is told to run the body; the parent is told not to, whatever became of
 * the child.
 */
#include "support/normal_user.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/support.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;
#endif

namespace gl::test {

#ifdef _WIN32
bool body_as_normal_user() { return true; }
#else
namespace {
constexpr unsigned kNobody = 65534;  // nobody and nogroup on Debian
// Only its presence is tested, not its value. Without it a child still running as root would start
// children without end.
constexpr const char* kChildMark = "GEARLOFT_TEST_NORMAL_USER";
}  // namespace

bool body_as_normal_user() {
    if (::geteuid() != 0 || std::getenv(kChildMark)) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    TempDir home;
    // Changed while still root: the child has no right to take the folder over itself.
    if (::chown(home.path.c_str(), kNobody, kNobody) != 0) {
        ADD_FAILURE() << "cannot hand " << home.path << " to nobody";
        return false;
    }
    // Resolved here because the link, passed on unresolved, would name setpriv once that program
    // runs.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody),
                                     "--clear-groups",
                                     "--",
                                     self,
                                     filter};
    std::vector<std::string> env_text;
    // The old TMPDIR and HOME are left out so that the entries added below are the only ones of
    // their name.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!entry.starts_with("TMPDIR=") && !entry.starts_with("HOME=")) env_text.push_back(entry);
    }
    env_text.push_back(std::string(kChildMark) + "=1");
    env_text.push_back("TMPDIR=" + home.path.string());
    env_text.push_back("HOME=" + home.path.string());
    // These hold pointers into args and env_text, so neither may change until the child is
    // started.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start the test as nobody";
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated. The wait must end before home
    // goes out of scope, since the child works in that folder.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as a failure too, not just a nonzero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test's body failed as nobody (its output is above; status " << status << ")";
    return false;
}
#endif

}  // namespace gl::test
