#include "store/secret_store.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/glib_log.hpp"
#include "orvanta/log/capture.hpp"
#include "support/settings_fixture.hpp"

namespace {

using namespace orvanta_gui;
using clock_type = std::chrono::steady_clock;

// These tests need the private bus of with_secret_service.sh; without it they would reach the
// user's own keyring, so they refuse to run.
bool on_private_bus(const char* mode) {
  const char* got = std::getenv("ORVANTA_TEST_SECRET_SERVICE");
  return got != nullptr && std::string(got) == mode;
}

class LiveKeyring : public test_support::TempHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(on_private_bus("keyring")) << "run through tests/support/with_secret_service.sh keyring";
    TempHome::SetUp();
    keyring_delete();
  }
  void TearDown() override {
    keyring_delete();
    TempHome::TearDown();
  }
};

TEST_F(LiveKeyring, SetGetDeleteRoundTrip) {
  EXPECT_EQ(keyring_get(), std::nullopt);
  for (const std::string& key : {std::string("k-1"), std::string("k-2 replaces it"), std::string("  "),
                                std::string(""), std::string("ключ ✓ 🔑"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(keyring_set(key));
    EXPECT_EQ(keyring_get(), key);
  }
  keyring_delete();
  EXPECT_EQ(keyring_get(), std::nullopt);
  keyring_delete();  // no such item: nothing happens
  EXPECT_EQ(keyring_get(), std::nullopt);
}

// The item is found by its service and account names alone, by any client.
TEST_F(LiveKeyring, ItemIsKeyedByServiceAndAccount) {
  keyring_set("shared-key");
  static const SecretSchema other = {
      "org.example.Other",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&other, nullptr, &error, "service", "velquist-orvanta-gui",
                                             "username", "api-key", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "shared-key");
  secret_password_free(found);
  gchar* none = secret_password_lookup_sync(&other, nullptr, &error, "service", "velquist-orvanta-gui",
                                            "username", "someone-else", nullptr);
  EXPECT_EQ(none, nullptr);
  g_clear_error(&error);
}

TEST_F(LiveKeyring, KeyInTheMainFileMovesToTheStore) {
  write(main_file(), R"({"api_key": "from-file", "remote": "wss://m", "unknown": 1, "depth": 12})");
  SavedSettings expected;
  expected.remote = "wss://m";
  expected.depth = 12;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(keyring_get(), "from-file");
  EXPECT_EQ(read(main_file()), render_settings(expected).value());
  EXPECT_EQ(mode(main_file()), 0600u);
  EXPECT_EQ(SavedSettings::load(), expected);
}

TEST_F(LiveKeyring, KeyInTheLegacyFileMovesToTheStoreAndAMainFile) {
  const std::string legacy = R"({"api_key": "old-key", "protocol": "ws", "tunnel_ibkr_host": "gw:4001"})";
  write(legacy_file(), legacy);
  SavedSettings expected;
  expected.protocol = "ws";
  expected.tunnel_ibkr_host = "gw:4001";
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(keyring_get(), "old-key");
  EXPECT_EQ(read(main_file()), render_settings(expected).value());
  EXPECT_EQ(read(legacy_file()), legacy);
}

// A session bus on which nothing provides the Secret Service, as on a desktop without a keyring
// daemon: every call fails at once, which reads as no key and is no news for the log. The
// secret-store client's own report of it ("Remote error from secret service: ...", at INFO)
// stays out; its warnings and other libraries' records keep their way in.
TEST(NoSecretService, FailedCallsLeaveNoLineInTheLog) {
  ASSERT_TRUE(on_private_bus("none")) << "run through tests/support/with_secret_service.sh none";
  orvanta::log::Capture capture;
  // GLib takes a writer only once per process.
  static const bool routed = (route_glib_log(), true);
  (void)routed;
  EXPECT_FALSE(keyring_set("k"));
  EXPECT_EQ(keyring_get(), std::nullopt);
  keyring_delete();
  g_log_structured("libsecret", G_LOG_LEVEL_WARNING, "MESSAGE", "store warning %d", 1);
  g_log_structured("libsecret", G_LOG_LEVEL_CRITICAL, "MESSAGE", "store critical %d", 2);
  g_log_structured("GLib-GIO", G_LOG_LEVEL_INFO, "MESSAGE", "gio info %d", 3);
  g_log_structured("Gtk", G_LOG_LEVEL_MESSAGE, "MESSAGE", "gtk message %d", 4);
  ASSERT_TRUE(capture.wait_for("gtk message 4", std::chrono::seconds(10)));
  std::vector<std::string> from_the_store;
  for (const auto& e : capture.events())
    if (e.target == "libsecret") from_the_store.push_back(e.message);
  EXPECT_EQ(from_the_store, (std::vector<std::string>{"store warning 1", "store critical 2"}));
  EXPECT_TRUE(capture.find("Remote error").empty());
  EXPECT_EQ(capture.count(orvanta::log::Level::info, "gio info 3"), 1u);
  EXPECT_EQ(capture.count(orvanta::log::Level::info, "gtk message 4"), 1u);
}

// A Secret Service that is being activated but never answers: every call gives up after
// kKeyringTimeout instead of GDBus's 25 s.
TEST(SilentSecretService, EveryCallGivesUpInBoundedTime) {
  ASSERT_TRUE(on_private_bus("silent")) << "run through tests/support/with_secret_service.sh silent";
  auto timed = [](const char* what, auto call) {
    const auto start = clock_type::now();
    call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    std::printf("silent Secret Service: %s gave up after %lld ms\n", what, static_cast<long long>(took.count()));
    // Far below GDBus's own 25 s, and not before our own limit.
    EXPECT_LT(took, kKeyringTimeout + std::chrono::seconds(5)) << what;
    EXPECT_GE(took, kKeyringTimeout - std::chrono::milliseconds(50)) << what;
  };
  timed("set", [] { keyring_set("k"); });
  timed("get", [] { EXPECT_EQ(keyring_get(), std::nullopt); });
  timed("delete", [] { keyring_delete(); });
}

}  // namespace
