// The shell's window on a display of its own (run through with_display.sh): how it ends.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/page_assets.hpp"
#include "shell.hpp"

namespace orvanta_gui::shell {
namespace {

using namespace std::chrono_literals;

// Runs the main loop on this thread until `done` or the bound.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  (void)spin_until([] { return false; }, span);
}

// The page's script asks for the state as soon as it runs; the shell then answers "not found".
struct Built {
  std::unique_ptr<Shell> shell;
  AppHandlePtr app;
  std::shared_ptr<std::atomic<bool>> page_ran = std::make_shared<std::atomic<bool>>(false);
};

Built build() {
  Built b;
  auto built = Builder()
                   .invoke_handler([ran = b.page_ran](std::string_view name, Invocation&) {
                     if (name == "get_state") *ran = true;
                     return false;
                   })
                   .setup([&b](AppHandlePtr app) -> orvanta::Result<void> {
                     b.app = std::move(app);
                     return {};
                   })
                   .build(config::shell_config());
  EXPECT_TRUE(built) << built.error().chain();
  if (built) b.shell = std::move(*built);
  return b;
}

// Tasks hold the application handle past the window's end. What they do then reaches nothing
// of the torn-down window or view (ASan sees a freed one), and the window reports itself
// closed; once the handle goes too, no callback of the shell is left to run.
TEST(ShellWindow, AHandleThatOutlivesTheShellFindsTheWindowClosed) {
  Built b = build();
  ASSERT_TRUE(b.shell);
  ASSERT_TRUE(spin_until([&] { return b.page_ran->load(); }, 60s)) << "the page's script did not run";
  auto window = b.app->get_window(orvanta_gui::kWindowLabel);
  ASSERT_TRUE(window);
  EXPECT_TRUE(b.app->emit("depth-status", R"("before")"));
  EXPECT_TRUE(window->set_title("before"));
  b.shell.reset();

  EXPECT_TRUE(b.app->emit("depth-status", R"("after")"));  // queued, never drawn
  for (const auto& r : {window->set_title("after"), window->set_always_on_top(true), window->close()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the window is closed");
  }
  spin_for(500ms);
  b.app.reset();
  window.reset();
  spin_for(1000ms);
}

gboolean drop_shell(gpointer data) {
  static_cast<std::unique_ptr<Shell>*>(data)->reset();
  return G_SOURCE_REMOVE;
}

gboolean note_and_quit(gpointer data) {
  *static_cast<bool*>(data) = true;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Closing the window ends the main loop; tearing down the shell from inside a running loop
// leaves that loop to whoever runs it.
TEST(ShellWindow, TearingDownAShellLeavesTheRunningMainLoopAlone) {
  Built b = build();
  ASSERT_TRUE(b.shell);
  b.app.reset();
  bool later_ran = false;
  g_idle_add(drop_shell, &b.shell);
  const guint later = g_timeout_add(300, note_and_quit, &later_ran);
  gtk_main();
  if (!later_ran) g_source_remove(later);
  EXPECT_FALSE(b.shell);
  EXPECT_TRUE(later_ran) << "the main loop ended with the shell";
}

}  // namespace
}  // namespace orvanta_gui::shell
