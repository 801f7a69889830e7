#include "orvanta/json_text.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// One case per promise of the text: compact, UTF-8 kept as it is, a bad byte replaced (not
// thrown), inside keys and nested values too.
struct Case {
  const char* name;
  std::string key;
  std::string value;
  std::string text;
};

const Case kCases[] = {
    {"plain", "a", "b", R"({"a":"b","n":[1,2]})"},
    {"UTF-8 kept", "t", "ABAT \xE2\x80\x94 vqL2", "{\"t\":\"ABAT \xE2\x80\x94 vqL2\",\"n\":[1,2]}"},
    {"bad byte in a value", "name", "Acme\xFF Inc", "{\"name\":\"Acme\xEF\xBF\xBD Inc\",\"n\":[1,2]}"},
    {"cut sequence in a key", "k\xE2\x80", "v", "{\"k\xEF\xBF\xBD\":\"v\",\"n\":[1,2]}"},
};

template <class Json>
void check_all() {
  for (const auto& c : kCases) {
    Json j;
    j[c.key] = c.value;
    j["n"] = Json::array({1, 2});
    std::string text;
    ASSERT_NO_THROW(text = orvanta::json_text(j)) << c.name;
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
      EXPECT_EQ(text, c.text) << c.name;
    } else {
      // Sorted keys: compare as parsed, and the form by its length (no blanks added).
      EXPECT_EQ(Json::parse(text), Json::parse(c.text)) << c.name;
      EXPECT_EQ(text.size(), c.text.size()) << c.name;
    }
  }
}

TEST(JsonText, OrderedJsonKeepsOrderAndReplacesBadBytes) { check_all<nlohmann::ordered_json>(); }

TEST(JsonText, JsonReplacesBadBytes) { check_all<nlohmann::json>(); }

}  // namespace
