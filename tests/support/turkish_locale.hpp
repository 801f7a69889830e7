#pragma once

// A Turkish UTF-8 locale in force for the calling process while the object lives, as GTK
// would set it from LANG=tr_TR.UTF-8. The machine need not have it installed: it is compiled
// with localedef into a temporary folder named by LOCPATH. Where that cannot be done,
// `unavailable()` says why (the test then skips with that text).

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

extern char** environ;

namespace test_support {

class TurkishLocale {
 public:
  TurkishLocale() {
    char dir_template[] = "/tmp/orvanta-locale-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      why_ = "cannot make a temporary folder for the locale";
      return;
    }
    dir_ = dir_template;
    const std::string out = (dir_ / "tr_TR.UTF-8").string();
    const char* argv[] = {"localedef", "-i", "tr_TR", "-f", "UTF-8", out.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !std::filesystem::exists(std::filesystem::path(out) / "LC_CTYPE")) {
      why_ = "localedef could not compile tr_TR.UTF-8 (is the locales package with its sources installed?)";
      return;
    }
    if (const char* old = std::getenv("LOCPATH")) old_locpath_ = old;
    setenv("LOCPATH", dir_.c_str(), 1);
    locpath_set_ = true;
    old_locale_ = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr) {
      why_ = "setlocale refused the compiled tr_TR.UTF-8";
      return;
    }
    set_ = true;
    // The locale is only worth testing under if GLib's own upper-casing follows it.
    gchar* upper = g_utf8_strup("i", -1);
    if (std::string(upper) != "\u0130") why_ = "GLib does not apply the Turkish rule under tr_TR.UTF-8";
    g_free(upper);
  }

  ~TurkishLocale() {
    if (set_) std::setlocale(LC_ALL, old_locale_.c_str());
    if (old_locpath_) {
      setenv("LOCPATH", old_locpath_->c_str(), 1);
    } else if (locpath_set_) {
      unsetenv("LOCPATH");
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  /// Empty when the locale is in force and GLib follows it.
  const std::string& unavailable() const { return why_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_locpath_;
  std::string old_locale_;
  std::string why_;
  bool locpath_set_ = false;
  bool set_ = false;
};

}  // namespace test_support
