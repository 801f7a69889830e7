#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace orvanta {

/// A failure as a value: the text shown in log lines and results, and optionally the failure
/// it was caused by (kept for debugging; it is not part of the shown text).
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  explicit Error(std::string text_) : text(std::move(text_)) {}
  Error(std::string context, Error cause_)
      : text(std::move(context)), cause(std::make_shared<const Error>(std::move(cause_))) {}

  /// The text with every cause appended, "context: cause: ...".
  std::string chain() const {
    std::string out = text;
    for (auto c = cause; c; c = c->cause) out += ": " + c->text;
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace orvanta
