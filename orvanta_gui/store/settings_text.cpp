#include "store/settings_text.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta_gui {
namespace {

// Rejects a repeated key in any object of the document.
class DuplicateKeyCheck {
 public:
  struct Repeated {};
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        keys_.emplace_back();
        break;
      case E::object_end:
        keys_.pop_back();
        break;
      case E::key:
        if (!keys_.back().insert(parsed.get<std::string>()).second) throw Repeated{};
        break;
      default:
        break;
    }
    return true;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// A text field: null or missing is absent, a string is the value, anything else is a misfit.
bool take_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool take_depth(const nlohmann::json& obj, std::optional<std::uint64_t>& out) {
  auto it = obj.find("depth");
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
    return true;
  }
  // "-0" parses as a signed zero.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    out = 0;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> settings_text(const SavedSettings& record, const std::optional<std::string>& kept_key) {
  auto text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["remote"] = text(record.remote);
  j["api_key"] = text(kept_key);  // the key lives in the secret store once it has taken it
  j["protocol"] = text(record.protocol);
  j["quic_url"] = text(record.quic_url);
  j["depth"] = record.depth ? nlohmann::ordered_json(*record.depth) : nlohmann::ordered_json(nullptr);
  j["tunnel_quic_url"] = text(record.tunnel_quic_url);
  j["tunnel_ibkr_host"] = text(record.tunnel_ibkr_host);
  try {
    return j.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
  // JSON text must not start with a byte order mark; the parser would skip one silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, DuplicateKeyCheck{}, true, false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const DuplicateKeyCheck::Repeated&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  SavedSettings s;
  const bool fits = take_text(doc, "remote", s.remote) && take_text(doc, "api_key", s.api_key) &&
                    take_text(doc, "protocol", s.protocol) && take_text(doc, "quic_url", s.quic_url) &&
                    take_depth(doc, s.depth) && take_text(doc, "tunnel_quic_url", s.tunnel_quic_url) &&
                    take_text(doc, "tunnel_ibkr_host", s.tunnel_ibkr_host);
  if (!fits) return std::nullopt;
  return s;
}

}  // namespace orvanta_gui
