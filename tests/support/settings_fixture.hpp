/*
 * Gives failed comparisons of SavedSettings a readable form and provides a gtest fixture that
 * points HOME and XDG_CONFIG_HOME at a fresh temporary directory for each test. The fixture names
 * the main and legacy settings paths under those roots and offers raw file write, read and
 * permission-bit helpers, so tests can set up and inspect files without the settings code.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "store/settings.hpp"

namespace orvanta_gui {

// Failed comparisons show the fields, not the record's bytes.
inline void PrintTo(const SavedSettings& s, std::ostream* os) {
  // Absent prints as the word absent and a present value in quotes, so an empty string differs
  // from a missing field.
  auto text = [os](const char* key, const std::optional<std::string>& v) {
    *os << key << '=' << (v ? '"' + *v + '"' : std::string("absent")) << ' ';
  };
  *os << "{ ";
  text("remote", s.remote);
  text("api_key", s.api_key);
  text("protocol", s.protocol);
  text("quic_url", s.quic_url);
  *os << "depth=" << (s.depth ? std::to_string(*s.depth) : std::string("absent")) << ' ';
  text("tunnel_quic_url", s.tunnel_quic_url);
  text("tunnel_ibkr_host", s.tunnel_ibkr_host);
  *os << '}';
}

}  // namespace orvanta_gui

namespace test_support {

namespace fs = std::filesystem;

/// A temporary HOME and XDG_CONFIG_HOME for one test, removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvanta-settings-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place; a failed ASSERT returns from SetUp and fails
    // the test.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root / "home";
    xdg = root / "xdg";
    // Only home is created; the xdg directory does not exist until something writes under it.
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access on root again so remove_all is not stopped by a mode a test set;
    // the error_code keeps teardown from throwing.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  fs::path main_file() const { return xdg / "orvanta-gui" / "settings.json"; }
  fs::path legacy_file() const { return home / ".config" / "velquist" / "orvanta-gui.json"; }

  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // nullopt when the file cannot be opened, so a missing file differs from an empty one.
  static std::optional<std::string> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Permission bits with setuid, setgid and sticky, e.g. 0600 for an owner-only file; 0 when stat
  // fails.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  fs::path root, home, xdg;
};

}  // namespace test_support
