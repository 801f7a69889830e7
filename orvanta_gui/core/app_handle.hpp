#pragma once

// What the application core reaches of the shell: events to the page, the window found by its
// label, and the state registered at start-up. The shell implements it over GTK and WebKit;
// tests implement it with a recorder, so the core runs without a display.
//
// Every member may be called from any run-time worker at any time; implementations marshal to
// the GTK main thread themselves and never block the caller on it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "orvanta/error.hpp"

namespace orvanta_gui {

/// One window of the application.
class Window {
 public:
  virtual ~Window() = default;
  virtual orvanta::Result<void> set_title(std::string title) = 0;
  virtual orvanta::Result<void> set_always_on_top(bool enabled) = 0;
  virtual orvanta::Result<void> close() = 0;
};

/// Per-application managed state: one shared object per type, registered once.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  /// The registered object, or null before it was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

/// The application handle. Copies are shared pointers to it; each task holds its own.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  /// Delivers `payload_json` (one JSON text) under `event` to every page, then to native
  /// listeners. Events emitted one after another from one task arrive in that order.
  virtual orvanta::Result<void> emit(std::string_view event, std::string payload_json) = 0;

  /// The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  ManagedState& managed() { return managed_; }

 private:
  ManagedState managed_;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

/// The label of the application's one window: the connection logic and `disconnect` find it by
/// this label to set its title, and the shell creates the window under it.
inline constexpr std::string_view kWindowLabel = "main";

/// A command's outcome: the result as JSON text, or the error text.
using CommandResult = std::expected<std::string, std::string>;

/// One invocation of a command by the page.
struct Invocation {
  /// The named arguments as the page sent them, unchecked: the command handler parses them.
  std::string args_json;
  AppHandlePtr app;
  /// The window that invoked the command.
  std::shared_ptr<Window> window;
  /// Answers the page, from any thread; the first answer counts. When the last copy goes
  /// uncalled, the shell answers for it with an error.
  std::function<void(CommandResult)> respond;
};

/// Called by the shell on the main thread for every invocation that is not the shell's own.
/// Returns false when `name` is no command of the application; the invocation is then
/// untouched and the shell answers with its own error. An exception thrown out of it becomes
/// the invocation's error.
using CommandHandler = std::function<bool(std::string_view name, Invocation& invocation)>;

}  // namespace orvanta_gui
