#pragma once

// Bytes of heap the process holds right now: the sanitizer allocator's own count in sanitizer
// builds (exact, no allocator caches), glibc's otherwise.
//
// glibc's count (mallinfo2) takes the chunks waiting in each thread's tcache for reuse as in
// use. Those caches fill as one thread frees what another allocated, up to seven chunks of each
// size a thread, and level off only after many rounds: a reconnect soak measured +81 B a
// connection over 300 with them, 9 B without. With GLIBC_TUNABLES=glibc.malloc.tcache_count=0
// the count is the live heap to the chunk; `rerun_with_exact_heap_count` runs a test again in a
// child process set so.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes export it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;
#endif

namespace test_support {

inline std::size_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

inline constexpr std::string_view kNoTcache = "glibc.malloc.tcache_count=0";

/// Whether heap_bytes() counts only live allocations (no allocator caches).
inline bool heap_count_exact() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find(kNoTcache) != std::string_view::npos;
#endif
}

/// Runs this test program again with `gtest_filter`, its glibc keeping no tcache; the child's
/// output goes where this process's goes. Returns its exit status (0: passed), or -1 when it
/// could not be started or did not exit.
inline int rerun_with_exact_heap_count([[maybe_unused]] const std::string& gtest_filter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return -1;
#else
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_text.emplace_back(*e);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  env_text.push_back("GLIBC_TUNABLES=" + (tunables && *tunables ? std::string(tunables) + ":" : std::string()) +
                     std::string(kNoTcache));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + gtest_filter;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
#endif
}

}  // namespace test_support
