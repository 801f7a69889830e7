#pragma once

// The desktop web-view shell over GTK 3 and WebKitGTK 4.1: one window hosting a web view whose
// page is served from memory through a custom URI scheme, with a page object injected at
// document start:
//   window.__ORVANTA__.invoke(name, args) -> Promise (rejected with the error text)
//   window.__ORVANTA__.listen(event, handler) -> Promise of an unlisten function
// Commands reach the command handler on the GTK main thread; their answers and every event
// reach the page on the main thread, whichever thread sent them. Events emitted before the
// page listens (at start-up, during a reload) are held, within bounds, and delivered in order
// once it does.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "orvanta/error.hpp"

namespace orvanta_gui::shell {

/// One page file held in memory: its key ("/index.html") and its bytes compressed with Brotli.
struct PageFile {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

/// window: the one window the shell creates at start-up.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct Config {
  /// product_name is the name shown for the application ("vqL2").
  std::string product_name;
  /// identifier is the reverse-domain id; it becomes the program class of the window.
  std::string identifier;
  WindowConfig window;
  /// scheme is the URI scheme the page is served under; default_document the first key loaded.
  std::string scheme;
  std::string default_document;
  /// files must outlive the shell (static data).
  std::span<const PageFile> files;
  /// content_security_policy is the header value sent with every page, hashes included.
  std::string content_security_policy;
  /// page_object_script is injected into the top frame at document start. It reports once
  /// the page's scripts have run (a message {ready: true} on the channel); events wait for that.
  std::string page_object_script;
  /// Events of these names supersede an older one of the same name while the page does not
  /// listen yet.
  std::vector<std::string> superseding_events;
  /// icon_rgba: icon_size x icon_size pixels, 8-bit RGBA, rows without padding.
  std::span<const unsigned char> icon_rgba;
  int icon_size = 0;
};

/// Called once on the main thread during the build, before the page loads.
using SetupHook = std::function<orvanta::Result<void>(AppHandlePtr app)>;

class Shell;

class Builder {
 public:
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  /// Opens the display, creates the window and the web view, runs the setup hook and starts
  /// loading the page. Fails when there is no display, the configuration is unusable or the
  /// setup hook fails; nothing is shown then.
  orvanta::Result<std::unique_ptr<Shell>> build(Config config);

 private:
  CommandHandler handler_;
  SetupHook setup_;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// The shell's name as start-up announces it.
  static std::string name();

  /// Runs the GTK main loop on the calling (main) thread until the window is closed.
  void run();

  AppHandlePtr app() const;

  struct Impl;

 private:
  friend class Builder;
  explicit Shell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

/// The content type that a page file's key implies ("text/javascript" for ".js").
std::string_view content_type_for(std::string_view key);

/// Decompresses one page file; fails on a corrupt stream or one past `limit` bytes.
orvanta::Result<std::string> decompress(std::span<const unsigned char> brotli, std::size_t limit = 16u << 20);

}  // namespace orvanta_gui::shell
