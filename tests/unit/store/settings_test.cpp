#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "store/secret_store.hpp"
#include "support/settings_fixture.hpp"

namespace {

using orvanta_gui::parse_settings;
using orvanta_gui::render_settings;
using orvanta_gui::SavedSettings;
using test_support::fs::path;

// No Secret Service at all: the session bus address leads nowhere, so no test here can reach a
// real keyring.
class SettingsFile : public test_support::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
  }
};

namespace fs = test_support::fs;

// The names in a folder, sorted: a save must leave no temporary file behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_named_pipe(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO that hands `text` to the first reader that opens it. A reader that opens it blocking
// would get a usable settings text, so a load that reads it shows in its result, not as a hang.
// At the end the FIFO is opened for reading without blocking, so the writer never stays stuck.
class FifoFeeder {
 public:
  FifoFeeder(fs::path p, std::string text) : path_(std::move(p)) {
    fs::create_directories(path_.parent_path());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
    writer_ = std::thread([this, text = std::move(text)] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd < 0) return;
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    });
  }
  ~FifoFeeder() {
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (reader >= 0) ::close(reader);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  fs::path path_;
  std::thread writer_;
};

std::string password_home() {
  passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

TEST_F(SettingsFile, LocationRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected_main, expected_legacy;
  };
  const std::string pw = password_home();
  ASSERT_FALSE(pw.empty());
  const std::vector<Case> cases = {
      {"/cfg", "/h", "/cfg/orvanta-gui/settings.json", "/h/.config/velquist/orvanta-gui.json"},
      // A relative XDG_CONFIG_HOME is ignored, and so is an empty one.
      {"rel/cfg", "/h", "/h/.config/orvanta-gui/settings.json", "/h/.config/velquist/orvanta-gui.json"},
      {"", "/h", "/h/.config/orvanta-gui/settings.json", "/h/.config/velquist/orvanta-gui.json"},
      {std::nullopt, "/h", "/h/.config/orvanta-gui/settings.json", "/h/.config/velquist/orvanta-gui.json"},
      // An empty or missing HOME falls back to the password database; no legacy location then.
      {std::nullopt, "", pw + "/.config/orvanta-gui/settings.json", std::nullopt},
      {std::nullopt, std::nullopt, pw + "/.config/orvanta-gui/settings.json", std::nullopt},
      {"/cfg", std::nullopt, "/cfg/orvanta-gui/settings.json", std::nullopt},
      // HOME must be valid UTF-8 for the legacy location.
      {"/cfg", "/h\xff", "/cfg/orvanta-gui/settings.json", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string label = "xdg=" + c.xdg.value_or("<unset>") + " home=" + c.home.value_or("<unset>");
    if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (c.home) setenv("HOME", c.home->c_str(), 1); else unsetenv("HOME");
    auto main = SavedSettings::config_path();
    auto legacy = SavedSettings::legacy_path();
    EXPECT_EQ(main ? std::optional(main->string()) : std::nullopt, c.expected_main) << label;
    EXPECT_EQ(legacy ? std::optional(legacy->string()) : std::nullopt, c.expected_legacy) << label;
  }
}

TEST_F(SettingsFile, RenderingIsExact) {
  EXPECT_EQ(render_settings(SavedSettings{}).value(),
            "{\n"
            "  \"remote\": null,\n"
            "  \"api_key\": null,\n"
            "  \"protocol\": null,\n"
            "  \"quic_url\": null,\n"
            "  \"depth\": null,\n"
            "  \"tunnel_quic_url\": null,\n"
            "  \"tunnel_ibkr_host\": null\n"
            "}");
  SavedSettings full{"wss://r/\"q\"\\", "secret", "quic-tunnel", "quic://é:1\n", UINT64_MAX,
                     std::string("t\x01\t"), ""};
  EXPECT_EQ(render_settings(full).value(),
            "{\n"
            "  \"remote\": \"wss://r/\\\"q\\\"\\\\\",\n"
            "  \"api_key\": null,\n"
            "  \"protocol\": \"quic-tunnel\",\n"
            "  \"quic_url\": \"quic://é:1\\n\",\n"
            "  \"depth\": 18446744073709551615,\n"
            "  \"tunnel_quic_url\": \"t\\u0001\\t\",\n"
            "  \"tunnel_ibkr_host\": \"\"\n"
            "}");
  SavedSettings bad;
  bad.remote = "\xff";
  EXPECT_FALSE(render_settings(bad));
}

TEST_F(SettingsFile, SaveWritesOwnerOnlyFileWithoutFinalLineFeed) {
  SavedSettings s;
  s.depth = 25;
  s.protocol = "ws";
  ASSERT_TRUE(SavedSettings::save(s));
  EXPECT_EQ(read(main_file()), render_settings(s).value());
  EXPECT_EQ(mode(main_file()), 0600u);
  // An existing file that others may read is narrowed too, and its content replaced whole.
  write(main_file(), std::string(4096, 'x'));
  test_support::fs::permissions(main_file(), test_support::fs::perms(0644));
  s.depth.reset();
  ASSERT_TRUE(SavedSettings::save(s));
  EXPECT_EQ(read(main_file()), render_settings(s).value());
  EXPECT_EQ(read(main_file())->back(), '}');
  EXPECT_EQ(mode(main_file()), 0600u);
  EXPECT_EQ(SavedSettings::load(), s);
}

TEST_F(SettingsFile, SaveReportsWhatFailed) {
  // The config directory lies below a regular file.
  write(root / "plain", "x");
  setenv("XDG_CONFIG_HOME", (root / "plain").c_str(), 1);
  auto r = SavedSettings::save(SavedSettings{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("failed to create"), std::string::npos) << r.error().text;
  // The file's place is taken by a directory.
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  test_support::fs::create_directories(main_file());
  r = SavedSettings::save(SavedSettings{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("failed to write"), std::string::npos) << r.error().text;
}

TEST_F(SettingsFile, UsableFilesAreRead) {
  struct Case {
    const char* text;
    SavedSettings expected;
  };
  const std::vector<Case> cases = {
      {R"({"remote":"wss://a","protocol":"ws","quic_url":"quic://b:1","depth":12,)"
       R"("tunnel_quic_url":"quic://c:2","tunnel_ibkr_host":"gw:4001"})",
       {"wss://a", std::nullopt, "ws", "quic://b:1", 12, "quic://c:2", "gw:4001"}},
      // Unknown keys (whatever they hold) are skipped; missing keys and nulls are absent.
      {R"({"depth": 7, "theme": {"dark": [1, {"x": null}]}, "remote": null})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt}},
      {" \t\r\n{}\n\n ", {}},
      {R"({"depth": 0, "protocol": ""})",
       {std::nullopt, std::nullopt, "", std::nullopt, 0, std::nullopt, std::nullopt}},
      {R"({"depth": 18446744073709551615})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, UINT64_MAX, std::nullopt, std::nullopt}},
      {R"({"remote": "wss://\u00e9\ud83d\ude00"})",
       {"wss://é😀", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    write(main_file(), c.text);
    EXPECT_EQ(SavedSettings::load(), c.expected) << c.text;
    EXPECT_EQ(read(main_file()), c.text) << "load must not rewrite a file without a key";
  }
}

TEST_F(SettingsFile, UnusableFilesGiveNothingAndStayUntouched) {
  const std::vector<std::string> cases = {
      "",
      "{",
      "not json",
      "{} x",
      "{}{}",
      "[]",
      "null",
      "\"remote\"",
      R"({"depth": 20.5})",
      R"({"depth": -1})",
      R"({"depth": 1e2})",
      R"({"depth": 18446744073709551616})",
      R"({"depth": "10"})",
      R"({"depth": true})",
      R"({"remote": 5, "depth": 10})",
      R"({"protocol": ["ws"]})",
      R"({"api_key": 12})",
      R"({"depth": 10, "depth": 11})",
      R"({"remote": "a", "x": {"k": 1, "k": 2}})",
      R"({"remote": "\ud800"})",
      "{\"remote\": \"a\xff\"}",
      "{\"remote\": \"\xed\xa0\x80\"}",
      "\xef\xbb\xbf{}",
      "{\"remote\": \"a\"} // comment",
  };
  for (const auto& text : cases) {
    write(main_file(), text);
    EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << text;
    EXPECT_EQ(read(main_file()), text) << text;
    EXPECT_FALSE(parse_settings(text)) << text;
  }
}

TEST_F(SettingsFile, LegacyFileIsReadOnlyWhenTheMainFileIsMissing) {
  const std::string legacy = R"({"remote":"wss://legacy","depth":30})";
  write(legacy_file(), legacy);
  SavedSettings expected;
  expected.remote = "wss://legacy";
  expected.depth = 30;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_FALSE(test_support::fs::exists(main_file())) << "load without a key writes nothing";
  // The next save creates the main file; the legacy one is never changed.
  expected.depth = 40;
  ASSERT_TRUE(SavedSettings::save(expected));
  EXPECT_EQ(read(main_file()), render_settings(expected).value());
  EXPECT_EQ(read(legacy_file()), legacy);
  EXPECT_EQ(SavedSettings::load(), expected);
  // An unusable main file does not fall back to the legacy one.
  write(main_file(), "{broken");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  test_support::fs::remove(main_file());
  test_support::fs::create_directories(main_file());
  EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << "a directory in the file's place";
}

TEST_F(SettingsFile, NoFileAnywhereGivesNothing) {
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  unsetenv("HOME");
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_FALSE(test_support::fs::exists(main_file()));
}

TEST_F(SettingsFile, EmptyKeyIsDroppedWithoutAWrite) {
  const std::string text = R"({"api_key": "", "depth": 15})";
  write(main_file(), text);
  SavedSettings expected;
  expected.depth = 15;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(read(main_file()), text);
}

// The store refuses (there is none): the key stays in the file and is tried again at every
// load; load still returns no key. Every save keeps the key in the file (the depth's and the
// settings dialog's changes go through update), also at a restart after them.
TEST_F(SettingsFile, KeyStaysInTheFileWhileTheStoreRefusesIt) {
  const std::string text = R"({"api_key": "k-123", "remote": "wss://m", "depth": 12})";
  write(main_file(), text);
  SavedSettings expected;
  expected.remote = "wss://m";
  expected.depth = 12;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(SavedSettings::load(), expected);
    EXPECT_EQ(read(main_file()), text);
  }
  auto in_file = [&] { return parse_settings(read(main_file()).value_or("")); };
  auto with_key = [](SavedSettings s) {
    s.api_key = "k-123";
    return s;
  };

  ASSERT_TRUE(SavedSettings::update([](SavedSettings& s) { s.depth = 33; }));
  expected.depth = 33;
  EXPECT_EQ(in_file(), with_key(expected));
  // The change cannot put a key of its own into the file.
  ASSERT_TRUE(SavedSettings::update([](SavedSettings& s) {
    s.remote = "wss://n";
    s.api_key = "from-the-change";
  }));
  expected.remote = "wss://n";
  EXPECT_EQ(in_file(), with_key(expected));
  expected.protocol = "ws";
  ASSERT_TRUE(SavedSettings::save(expected));
  EXPECT_EQ(in_file(), with_key(expected));
  EXPECT_EQ(mode(main_file()), 0600u);
  EXPECT_EQ(SavedSettings::load(), expected);  // the next start
  EXPECT_EQ(in_file(), with_key(expected));

  // A key in a legacy file, left unwritten: the first save carries it into the main file.
  test_support::fs::remove(main_file());
  write(legacy_file(), text);
  expected = SavedSettings{};
  expected.remote = "wss://m";
  expected.depth = 12;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(read(legacy_file()), text);
  EXPECT_FALSE(test_support::fs::exists(main_file()));
  ASSERT_TRUE(SavedSettings::update([](SavedSettings& s) { s.depth = 40; }));
  expected.depth = 40;
  EXPECT_EQ(in_file(), with_key(expected));
  EXPECT_EQ(read(legacy_file()), text);
}

// A path that holds no settings file (a FIFO, a folder, something far too large) counts as an
// unusable file: every field absent, the path left as it is, and load returns without waiting.
TEST_F(SettingsFile, APathThatHoldsNoSettingsFileIsUnusable) {
  const std::string usable = R"({"remote":"wss://fed","depth":12})";
  const std::string big_remote(std::size_t{1} << 20, 'a');
  const std::string oversized = R"({"remote":")" + big_remote + R"("})";
  // The largest file that is still read.
  const std::string at_bound = R"({"remote":")" + big_remote.substr(13) + R"("})";
  ASSERT_EQ(at_bound.size(), std::size_t{1} << 20);
  SavedSettings read_at_bound;
  read_at_bound.remote = big_remote.substr(13);
  const fs::path elsewhere = root / "elsewhere" / "fifo";

  struct Case {
    const char* what;
    // Makes the path; what it returns stays alive while load runs.
    std::function<std::shared_ptr<void>()> make;
    SavedSettings expected;
    // What must still be there afterwards.
    std::function<void()> left_as_it_was;
  };
  const std::vector<Case> cases = {
      {"a FIFO as the file", [&] { return std::make_shared<FifoFeeder>(main_file(), usable); }, {},
       [&] { EXPECT_TRUE(is_named_pipe(main_file())); }},
      {"a FIFO as the legacy file", [&] { return std::make_shared<FifoFeeder>(legacy_file(), usable); }, {},
       [&] {
         EXPECT_TRUE(is_named_pipe(legacy_file()));
         EXPECT_FALSE(fs::exists(main_file()));
       }},
      {"a link to a FIFO",
       [&] {
         auto feeder = std::make_shared<FifoFeeder>(elsewhere, usable);
         fs::create_directories(main_file().parent_path());
         fs::create_symlink(elsewhere, main_file());
         return feeder;
       },
       {},
       [&] {
         EXPECT_TRUE(fs::is_symlink(main_file()));
         EXPECT_TRUE(is_named_pipe(elsewhere));
       }},
      {"a folder as the file, beside a usable legacy file",
       [&] {
         fs::create_directories(main_file());
         write(legacy_file(), usable);
         return nullptr;
       },
       {},
       [&] {
         EXPECT_TRUE(fs::is_directory(main_file()));
         EXPECT_EQ(read(legacy_file()), usable);
       }},
      {"a file over 1 MiB",
       [&] {
         write(main_file(), oversized);
         return nullptr;
       },
       {}, [&] { EXPECT_EQ(read(main_file()), oversized); }},
      {"a legacy file over 1 MiB",
       [&] {
         write(legacy_file(), oversized);
         return nullptr;
       },
       {},
       [&] {
         EXPECT_EQ(read(legacy_file()), oversized);
         EXPECT_FALSE(fs::exists(main_file()));
       }},
      {"a file of exactly 1 MiB",
       [&] {
         write(main_file(), at_bound);
         return nullptr;
       },
       read_at_bound, [&] { EXPECT_EQ(read(main_file()), at_bound); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(xdg);
    fs::remove_all(home / ".config");
    fs::remove_all(root / "elsewhere");
    {
      auto alive = c.make();
      // Not EXPECT_EQ: a failure would print a megabyte.
      EXPECT_TRUE(SavedSettings::load() == c.expected);
    }
    c.left_as_it_was();
  }
}

// A save is all or nothing: the new text lands whole, or the old file stays byte for byte and
// the error is returned; no temporary file is left behind either way.
TEST_F(SettingsFile, ASaveReplacesTheWholeFileOrLeavesItAsItWas) {
  SavedSettings before;
  before.remote = "wss://before";
  before.depth = 30;
  SavedSettings after;
  after.remote = "wss://after";
  after.protocol = "quic";
  after.depth = 45;
  const std::string old_text = render_settings(before).value();
  const std::string new_text = render_settings(after).value();
  const fs::path folder = main_file().parent_path();

  // Disk full: every file may grow to 64 bytes only. SIGXFSZ would end the process instead of
  // failing the write.
  {
    write(main_file(), old_text);
    ASSERT_GT(old_text.size(), 64u);
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_limit;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = SavedSettings::save(after);
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    std::signal(SIGXFSZ, saved_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to write " + main_file().string() + ": File too large");
    EXPECT_EQ(read(main_file()), old_text);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(SavedSettings::load(), before);
  }
  // A folder in the file's place stays, with what it holds.
  {
    fs::remove_all(folder);
    fs::create_directories(main_file());
    write(main_file() / "inside", "x");
    auto r = SavedSettings::save(after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "failed to write " + main_file().string() + ": Is a directory");
    EXPECT_EQ(names_in(main_file()), std::vector<std::string>{"inside"});
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
  }
  // A dotfiles setup: the file is a relative link into another folder. The link stays, its
  // target gets the new text, owner-only.
  {
    fs::remove_all(folder);
    const fs::path target = xdg / "dotfiles" / "orvanta.json";
    write(target, old_text);
    fs::permissions(target, fs::perms(0644));
    fs::create_directories(folder);
    fs::create_symlink("../dotfiles/orvanta.json", main_file());
    ASSERT_TRUE(SavedSettings::save(after));
    EXPECT_TRUE(fs::is_symlink(main_file()));
    EXPECT_EQ(fs::read_symlink(main_file()), "../dotfiles/orvanta.json");
    EXPECT_EQ(read(target), new_text);
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"orvanta.json"});
    EXPECT_EQ(SavedSettings::load(), after);
  }
  // A link to a link to a file not made yet: the file is created where the last link points.
  {
    fs::remove_all(xdg);
    const fs::path target = root / "store" / "new.json";
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, root / "hop");
    fs::create_directories(folder);
    fs::create_symlink(root / "hop", main_file());
    ASSERT_TRUE(SavedSettings::save(after));
    EXPECT_TRUE(fs::is_symlink(main_file()));
    EXPECT_TRUE(fs::is_symlink(root / "hop"));
    EXPECT_EQ(read(target), new_text);
    EXPECT_EQ(mode(target), 0600u);
  }
}

TEST_F(SettingsFile, NoSecretServiceGivesUpAtOnce) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  EXPECT_FALSE(orvanta_gui::keyring_set("k"));
  EXPECT_EQ(orvanta_gui::keyring_get(), std::nullopt);
  orvanta_gui::keyring_delete();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  RecordProperty("three_calls_ms", static_cast<int>(ms));
  std::printf("no Secret Service: set + get + delete took %lld ms\n", static_cast<long long>(ms));
}

}  // namespace
