#pragma once

// The one way a JSON value becomes text for a peer or the page.

#include <string>

#include <nlohmann/json.hpp>

namespace orvanta {

/// `j` as compact JSON text (no blanks, non-ASCII kept as UTF-8). Texts from outside (a
/// broker's company name, a key given as raw bytes) are not checked on the way in, so a byte
/// that is not UTF-8 becomes U+FFFD instead of throwing. For `nlohmann::json` and
/// `nlohmann::ordered_json` alike.
template <class Json>
std::string json_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// `text` as one line of a line-framed stream: the text and its newline. Whoever builds a line
/// adds it here, so what a stream is given is the whole line.
inline std::string as_line(std::string text) {
  text.push_back('\n');
  return text;
}

/// `j` as one line: its compact text (as `json_text`) and the newline.
template <class Json>
std::string json_line(const Json& j) {
  return as_line(json_text(j));
}

}  // namespace orvanta
