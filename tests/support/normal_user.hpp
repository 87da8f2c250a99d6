#pragma once
// Running a test's body as an unprivileged user. As root a folder of mode
// 0555 or a file of mode 0444 stops nothing, so tests of what such modes do
// to a removal run their body again in a child process as the user
// "nobody", with a temporary folder of that user's own.
namespace gl::test {

// Whether the calling test's body is to run in this process: true when the
// process is not root (on Windows always), or is that child itself. As root
// it runs the current test in a child program as "nobody" (TMPDIR and HOME
// pointed at a fresh folder of that user), fails the test when the child
// fails, and answers false.
//   TEST(Suite, Case) { if (!test::body_as_normal_user()) return; ... }
bool body_as_normal_user();

}  // namespace gl::test
