#pragma once

// Leaves the process no free file descriptor until destroyed: the limit drops to the highest
// open descriptor + 1 and every hole below it is filled with a copy of `fd` (accept and socket
// take the lowest free number, so lowering the limit alone is not enough).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace test_support {

class NoFreeDescriptors {
 public:
  explicit NoFreeDescriptors(int fd) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit tight = old_;
    tight.rlim_cur = 0;
    for (int i = 0; i < 65536 && i < static_cast<int>(old_.rlim_cur); ++i)
      if (::fcntl(i, F_GETFD) != -1) tight.rlim_cur = static_cast<rlim_t>(i) + 1;
    applied_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    for (int f; applied_ && (f = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers_.push_back(f);
  }
  ~NoFreeDescriptors() { release(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  /// Whether the lower limit took effect.
  bool applied() const { return applied_; }

  /// Closes the fillers and puts the old limit back (at once; the destructor does it otherwise).
  void release() {
    for (int f : fillers_) ::close(f);
    fillers_.clear();
    if (applied_) ::setrlimit(RLIMIT_NOFILE, &old_);
    applied_ = false;
  }

 private:
  rlimit old_{};
  bool applied_ = false;
  std::vector<int> fillers_;
};

}  // namespace test_support
