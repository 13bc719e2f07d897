#pragma once
// Runs a test body as a user without privileges, so that permission cases run when the tests
// run as root (as in CI): as root, a forked child hands `tree` to the user "nobody" (65534),
// drops to that user and group, runs the body and reports its failures through its exit
// status; as any other user the body runs in place.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace fc::test {

inline void run_unprivileged(const std::filesystem::path& tree, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  constexpr uid_t kNobody = 65534;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool owned = ::lchown(tree.c_str(), kNobody, kNobody) == 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         owned && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      owned = ::lchown(it->path().c_str(), kNobody, kNobody) == 0;
    if (!owned || ec || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() == 0)
      ::_exit(3);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not drop to the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged part failed (its output is above)";
}

}  // namespace fc::test
