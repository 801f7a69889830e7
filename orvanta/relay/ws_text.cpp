#include "orvanta/relay/ws_text.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::ws_client {
namespace {

// Finds the top-level "type" text of a JSON text without building the value, so a deeply
// nested or large text costs no recursion and no copy.
class TypeProbe final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TextKind kind() const {
    if (!object_ || !type_) return TextKind::Other;
    if (*type_ == "Ping") return TextKind::Ping;
    if (*type_ == "Status") return TextKind::Status;
    return TextKind::Other;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override { return value(&s); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    value();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) at_type_ = k == "type";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The value of a top-level "type" key; a later "type" key wins, as in a parsed object.
  bool value(string_t* text = nullptr) {
    if (depth_ == 1 && at_type_) {
      type_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
      at_type_ = false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool object_ = false;
  bool at_type_ = false;
  std::optional<std::string> type_;
};

}  // namespace

TextKind classify_text(std::string_view text) {
  TypeProbe probe;
  if (!nlohmann::json::sax_parse(text, &probe, nlohmann::json::input_format_t::json, true, false)) {
    return TextKind::NotJson;
  }
  return probe.kind();
}

}  // namespace orvanta::ws_client
