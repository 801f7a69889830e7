#include "store/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvanta/utf8.hpp"
#include "store/secret_store.hpp"
#include "store/settings_text.hpp"

namespace orvanta_gui {
namespace {

namespace fs = std::filesystem;
using orvanta::Error;
using orvanta::fail;

// Serializes every load-change-save sequence and every migration write in the process. A plain
// mutex: each sequence is blocking file and bus work with no suspension point inside.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

std::string errno_text(int err) { return std::strerror(err); }

// A settings file is a few hundred bytes; anything larger than this is not one.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// Plain read(2): a stream would throw on a directory, and load must never fail. Only a regular
// file is opened, without blocking: a FIFO in its place must not hold start-up. A symbolic link
// is followed (dotfiles setups keep the file elsewhere).
std::optional<std::string> read_whole_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // The path may have been swapped between the two looks: judge what was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {  // it grew while being read
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The record in the file `load` reads, every field absent when there is none or it is unusable.
SavedSettings read_settings_file() {
  std::optional<fs::path> chosen;
  if (auto main = SavedSettings::config_path(); main && metadata_readable(*main)) {
    chosen = std::move(main);
  } else if (auto legacy = SavedSettings::legacy_path(); legacy && metadata_readable(*legacy)) {
    chosen = std::move(legacy);
  }
  if (!chosen) return {};
  auto text = read_whole_file(*chosen);
  if (!text || !orvanta::utf8::valid(*text)) return {};
  return parse_settings(*text).value_or(SavedSettings{});
}

// The file that writing `path` replaces: the path itself, or the final target when it is a
// symbolic link, so that the link stays and its target gets the new content.
orvanta::Result<fs::path> write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // a new file, or a link that points to none yet
      return fail("failed to write " + path.string() + ": " + errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) return fail("failed to write " + path.string() + ": " + ec.message());
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail("failed to write " + path.string() + ": " + errno_text(ELOOP));
}

// Replaces the file's whole content or leaves it as it was: the text goes to a new owner-only
// file beside it, which is flushed to disk and renamed over the file. A write cut short (a full
// disk) then never leaves a broken file behind.
orvanta::Result<void> replace_file(const fs::path& path, const std::string& text) {
  auto target = write_target(path);
  if (!target) return std::unexpected(target.error());
  const fs::path dir = target->parent_path().empty() ? fs::path(".") : target->parent_path();
  // fmt, not operator+ on a literal: g++ 12 at -O2 warns -Wrestrict there (HACKING).
  std::string temp = (dir / fmt::format(".{}.XXXXXX", target->filename().string())).string();
  auto failed = [&path](int err) { return fail("failed to write " + path.string() + ": " + errno_text(err)); };

  // mkostemp creates the file exclusively with mode 0600, before any byte is in it.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  auto give_up = [&](int err) {
    ::unlink(temp.c_str());
    return failed(err);
  };
  (void)::fchmod(fd, 0600);  // already so; a failure here is ignored
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return give_up(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return give_up(err);
  }
  if (::close(fd) != 0) return give_up(errno);
  if (::rename(temp.c_str(), target->c_str()) != 0) return give_up(errno);
  // The rename itself reaches the disk only with the folder.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failed(errno);
  const int synced = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (synced != 0 && err != EINVAL) return failed(err);  // EINVAL: the file system has no such flush
  return {};
}

// `kept_key` is a key the file held that the secret store has not taken: it stays in the file.
orvanta::Result<void> save_locked(const SavedSettings& record, const std::optional<std::string>& kept_key) {
  auto path = SavedSettings::config_path();
  if (!path) return fail("could not determine config directory");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail("failed to create " + path->parent_path().string() + ": " + ec.message());
  auto text = settings_text(record, kept_key);
  if (!text) return fail("settings text is not valid UTF-8");
  return replace_file(*path, *text);
}

// What `load` gives, and the file's key while the secret store has not taken it.
struct Loaded {
  SavedSettings record;
  std::optional<std::string> kept_key;
};

Loaded load_locked() {
  Loaded out{read_settings_file(), std::nullopt};
  std::optional<std::string> key = std::exchange(out.record.api_key, std::nullopt);
  if (key && !key->empty()) {
    // The key leaves the file only once the store is seen to hold it; otherwise the file stays
    // as it is, every later save keeps the key in it, and the move is tried again at the next
    // load.
    if (keyring_set(*key) && keyring_get() == key) {
      (void)save_locked(out.record, std::nullopt);
    } else {
      out.kept_key = std::move(key);
    }
  }
  return out;
}

// The key in the file now, when there is a non-empty one; the store is not asked.
std::optional<std::string> key_in_file() {
  auto key = read_settings_file().api_key;
  if (key && key->empty()) key.reset();
  return key;
}

}  // namespace

std::optional<fs::path> SavedSettings::config_path() {
  fs::path dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else if (auto home = home_dir()) {
    dir = *home / ".config";
  } else {
    return std::nullopt;
  }
  return dir / "orvanta-gui" / "settings.json";
}

std::optional<fs::path> SavedSettings::legacy_path() {
  // An empty HOME would make this a path relative to the working directory: no location.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0' || !orvanta::utf8::valid(home)) return std::nullopt;
  return fs::path(home) / ".config" / "velquist" / "orvanta-gui.json";
}

SavedSettings SavedSettings::load() {
  std::lock_guard guard(settings_lock());
  return load_locked().record;
}

orvanta::Result<void> SavedSettings::save(const SavedSettings& record) {
  std::lock_guard guard(settings_lock());
  return save_locked(record, key_in_file());
}

orvanta::Result<void> SavedSettings::update(const std::function<void(SavedSettings&)>& change) {
  std::lock_guard guard(settings_lock());
  Loaded loaded = load_locked();
  change(loaded.record);
  return save_locked(loaded.record, loaded.kept_key);
}

orvanta::Result<std::string> render_settings(const SavedSettings& record) {
  auto text = settings_text(record);
  if (!text) return fail("settings text is not valid UTF-8");
  return std::move(*text);
}

}  // namespace orvanta_gui
