/*
 * Tests L2Envelope::decode, which reads one MessagePack map into a sequence number and a tagged
 * L2Message variant and reports failure as DecodeError text instead of throwing. Fixtures are
 * lists of Field closures that each pack one key and its value; message() writes the map header
 * for them and pack() copies the encoder's buffer into bytes. The tests cover every message kind,
 * the accepted forms of tags, keys and values, fields named by numeric position, missing and
 * duplicate fields, which error wins when several apply, truncation at every byte and a nesting
 * limit. They also check that the one-pass decode_fast reader and decode_exact agree on the
 * record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "orvanta/l2_types.hpp"
#include "orvanta/wire/decode.hpp"

using namespace orvanta;
using testing::MatchesRegex;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Packer = msgpack::packer<msgpack::sbuffer>;

// Fixtures are written by msgpack-cxx's packer, an encoder independent of the decoder. Its
// pack_double writes an integral value as an integer, so float fixtures hold fractions.
Bytes pack(const std::function<void(Packer&)>& f) {
  // The sbuffer is local, so its bytes are copied into a vector the caller owns before it goes out
  // of scope.
  msgpack::sbuffer buf;
  Packer pk(buf);
  f(pk);
  return Bytes(buf.data(), buf.data() + buf.size());
}

// Writes a str header sized to the text and then its bytes; keys are written this way too.
void str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
// Writes the same bytes as a bin object, a form the decoder also accepts wherever text is read.
void bin(Packer& pk, std::string_view s) {
  pk.pack_bin(static_cast<std::uint32_t>(s.size()));
  pk.pack_bin_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// A message as a list of entries, each writing its key and value; `decode_entries` packs the
// map header for them.
using Field = std::function<void(Packer&)>;
// The key is copied into a std::string because callers pass temporaries and the closure only runs
// later, inside message().
Field kv(std::string_view key, std::function<void(Packer&)> value) {
  return [key = std::string(key), value](Packer& pk) {
    str(pk, key);
    value(pk);
  };
}
Field kv(std::string_view key, std::string_view text) {
  return kv(key, [t = std::string(text)](Packer& pk) { str(pk, t); });
}
Field kv(std::string_view key, double v) {
  return kv(key, [v](Packer& pk) { pk.pack_double(v); });
}
// Forces the int64 form so integer fields never depend on how pack_double would write a value.
Field kvi(std::string_view key, std::int64_t v) {
  return kv(key, [v](Packer& pk) { pk.pack_int64(v); });
}

// The header counts closures, so each closure must write exactly one key and one value or the
// map's entries fall out of step.
Bytes message(const std::vector<Field>& fields) {
  return pack([&](Packer& pk) {
    pk.pack_map(static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) f(pk);
  });
}

// The index order here (0 seq, 2 symbol, 6 price, 7 size, 8 exchange) is what without(),
// depth_with and the index lists below rely on.
std::vector<Field> depth_fields() {
  return {kvi("seq", 42),        kv("type", "depth"),  kv("symbol", "AAPL"),
          kvi("position", 3),    kvi("operation", 1), kv("side", "bid"),
          kv("price", 189.25),   kvi("size", 300),    kv("exchange", "NSDQ")};
}

// Takes the list by value so the caller's list is left whole.
std::vector<Field> without(std::vector<Field> fields, std::size_t index) {
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(index));
  return fields;
}

std::vector<Field> with(std::vector<Field> fields, Field extra) {
  fields.push_back(std::move(extra));
  return fields;
}

std::expected<L2Envelope, DecodeError> decode(const Bytes& b) { return L2Envelope::decode(b); }

// Flattens a result to its text; "<decoded>" makes an unexpected success fail any pattern it is
// compared with.
std::string error_of(const Bytes& b) {
  auto r = decode(b);
  if (r) return "<decoded>";
  return r.error().text;
}

// A regex: the alternation matches whichever read, a marker or data, runs into the end of input.
const char* const eof_text = "IO error while reading (marker|data): unexpected end of file";

TEST(L2Decode, DepthWithEveryField) {
  auto r = decode(message(depth_fields()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->seq, 42u);
  // get_if yields null on the wrong kind, so ASSERT_NE stops the test rather than letting std::get
  // throw.
  auto* d = std::get_if<L2Message::Depth>(&r->msg.kind);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->symbol, "AAPL");
  EXPECT_EQ(d->position, 3);
  EXPECT_EQ(d->operation, 1);
  EXPECT_EQ(d->side, "bid");
  EXPECT_EQ(d->price, 189.25);
  EXPECT_EQ(d->size, 300);
  EXPECT_EQ(d->exchange, "NSDQ");
}

TEST(L2Decode, KeyOrderDoesNotMatter) {
  auto fields = depth_fields();
  // Three permutations of the nine entries, including the full reversal; decode must give the same
  // record for each.
  const std::vector<std::vector<std::size_t>> orders = {
      {8, 7, 6, 5, 4, 3, 2, 1, 0}, {2, 0, 3, 1, 4, 5, 6, 7, 8}, {3, 4, 5, 1, 6, 7, 8, 2, 0}};
  for (const auto& order : orders) {
    std::vector<Field> shuffled;
    for (auto i : order) shuffled.push_back(fields[i]);
    auto r = decode(message(shuffled));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->seq, 42u);
    auto* d = std::get_if<L2Message::Depth>(&r->msg.kind);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->price, 189.25);
    EXPECT_EQ(d->exchange, "NSDQ");
  }
}

TEST(L2Decode, EveryKind) {
  auto trade = decode(message({kvi("seq", 1), kv("type", "trade"), kv("symbol", "X"),
                               kv("time", "09:30:00.123"), kv("price", 10.5), kvi("size", 7)}));
  ASSERT_TRUE(trade) << trade.error();
  auto& t = std::get<L2Message::Trade>(trade->msg.kind);
  EXPECT_EQ(t.time, "09:30:00.123");
  EXPECT_EQ(t.size, 7);
  // A trade sent without an exchange decodes with an empty one.
  EXPECT_EQ(t.exchange, "");

  auto rtv = decode(message({kvi("seq", 2), kv("type", "rt_volume"), kv("symbol", "X"),
                             kvi("total_volume", 1000), kv("vwap", 10.25)}));
  ASSERT_TRUE(rtv) << rtv.error();
  // total_volume is packed as an integer and still read as a double.
  EXPECT_EQ(std::get<L2Message::RtVolume>(rtv->msg.kind).total_volume, 1000.0);
  EXPECT_EQ(std::get<L2Message::RtVolume>(rtv->msg.kind).vwap, 10.25);

  auto ci = decode(message({kvi("seq", 3), kv("type", "contract_info"), kv("symbol", "X"),
                            kv("long_name", "X Corp"), kv("industry", "Tech"),
                            kv("category", "Software")}));
  ASSERT_TRUE(ci) << ci.error();
  EXPECT_EQ(std::get<L2Message::ContractInfo>(ci->msg.kind).long_name, "X Corp");
  EXPECT_EQ(std::get<L2Message::ContractInfo>(ci->msg.kind).category, "Software");

  auto st = decode(message({kvi("seq", 4), kv("type", "depth_status"), kv("symbol", "X"),
                            kv("message", "Depth unavailable")}));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::get<L2Message::DepthStatus>(st->msg.kind).message, "Depth unavailable");

  // Builds an luld message and appends the given entries, so the indicator can be absent, nil or a
  // string.
  auto luld = [](std::vector<Field> extra) {
    std::vector<Field> f = {kvi("seq", 5), kv("type", "luld"), kv("symbol", "X"),
                            kv("limit_up", 11.0), kv("limit_down", 9.0)};
    f.insert(f.end(), extra.begin(), extra.end());
    return decode(message(f));
  };
  auto none = luld({});
  ASSERT_TRUE(none) << none.error();
  // Absent and nil both come back as nullopt; only a string sets the indicator.
  EXPECT_EQ(std::get<L2Message::Luld>(none->msg.kind).indicator, std::nullopt);
  EXPECT_EQ(std::get<L2Message::Luld>(none->msg.kind).limit_up, 11.0);
  auto nil = luld({kv("indicator", [](Packer& pk) { pk.pack_nil(); })});
  ASSERT_TRUE(nil) << nil.error();
  EXPECT_EQ(std::get<L2Message::Luld>(nil->msg.kind).indicator, std::nullopt);
  auto given = luld({kv("indicator", "A")});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(std::get<L2Message::Luld>(given->msg.kind).indicator, "A");
}

TEST(L2Decode, SnapshotRowsAsMapsAndArrays) {
  auto bids = [](Packer& pk) {
    pk.pack_array(3);
    pk.pack_map(4);  // map row without exchange, one key by position
    str(pk, "side");
    str(pk, "bid");
    pk.pack_uint8(0);  // position 0 = `position`
    pk.pack_int32(3);
    str(pk, "size");
    pk.pack_int32(200);
    str(pk, "price");
    pk.pack_double(10.5);
    // Array rows hold position, side, price, size and exchange in that order; four elements leave
    // the exchange empty.
    pk.pack_array(4);  // four elements: exchange left out
    pk.pack_int32(1);
    str(pk, "bid");
    pk.pack_double(10.4);
    pk.pack_int32(100);
    pk.pack_array(5);
    pk.pack_int32(2);
    // The side given as bin reads the same as str.
    bin(pk, "bid");
    pk.pack_int32(10);  // integer price
    pk.pack_int32(50);
    str(pk, "ARCA");
  };
  auto r = decode(message({kvi("seq", 9), kv("type", "snapshot"), kv("symbol", "X"),
                           kv("bids", bids), kv("asks", [](Packer& pk) { pk.pack_array(0); })}));
  ASSERT_TRUE(r) << r.error();
  auto& s = std::get<L2Message::Snapshot>(r->msg.kind);
  ASSERT_EQ(s.bids.size(), 3u);
  EXPECT_TRUE(s.asks.empty());
  EXPECT_EQ(s.bids[0].position, 3);
  EXPECT_EQ(s.bids[0].price, 10.5);
  EXPECT_EQ(s.bids[0].size, 200);
  // A map row without exchange and a four-element array row both decode with an empty exchange.
  EXPECT_EQ(s.bids[0].exchange, "");
  EXPECT_EQ(s.bids[1].position, 1);
  EXPECT_EQ(s.bids[1].exchange, "");
  EXPECT_EQ(s.bids[2].side, "bid");
  // The integer price 10 reads as 10.0.
  EXPECT_EQ(s.bids[2].price, 10.0);
  EXPECT_EQ(s.bids[2].exchange, "ARCA");
}

struct ErrorCase {
  const char* name;
  Bytes input;
  std::string pattern;  // a regex over the whole text
};

// The asks are always an empty array, so each case varies the bids alone.
std::vector<Field> snapshot_with_bids(std::function<void(Packer&)> bids) {
  return {kvi("seq", 1), kv("type", "snapshot"), kv("symbol", "X"), kv("bids", bids),
          kv("asks", [](Packer& pk) { pk.pack_array(0); })};
}

TEST(L2Decode, SnapshotRowErrors) {
  // Three elements fail with a struct-length message naming 5 elements, six with a sequence-length
  // one; the other cases cover a non-container row, a missing key, a key given twice, a nil list
  // and a wrong element type.
  const std::vector<ErrorCase> cases = {
      {"three elements",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         pk.pack_array(3);
         pk.pack_int32(3);
         str(pk, "bid");
         pk.pack_double(10.5);
       })),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"six elements",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         pk.pack_array(6);
         pk.pack_int32(3);
         str(pk, "bid");
         pk.pack_double(10.5);
         pk.pack_int32(1);
         str(pk, "A");
         pk.pack_nil();
       })),
       "invalid length 6, expected 5 elements in sequence"},
      {"row is a string",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         str(pk, "row");
       })),
       "invalid type: .*, expected struct SnapshotEntry"},
      {"map row without price",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         pk.pack_map(3);
         str(pk, "position");
         pk.pack_int32(1);
         str(pk, "side");
         str(pk, "ask");
         str(pk, "size");
         pk.pack_int32(1);
       })),
       "missing field `price`"},
      {"map row with size twice (name and position)",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         pk.pack_map(2);
         str(pk, "size");
         pk.pack_int32(1);
         // Position 3 in a row is size, so this entry repeats the size named just before it.
         pk.pack_uint8(3);
         pk.pack_int32(2);
       })),
       "duplicate field `size`"},
      {"bids nil", message(snapshot_with_bids([](Packer& pk) { pk.pack_nil(); })),
       "invalid type: .*, expected .*"},
      {"row element of the wrong type",
       message(snapshot_with_bids([](Packer& pk) {
         pk.pack_array(1);
         pk.pack_array(4);
         str(pk, "3");
         str(pk, "bid");
         pk.pack_double(10.5);
         pk.pack_int32(1);
       })),
       "invalid type: .*, expected i32"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.input), MatchesRegex(c.pattern)) << c.name;
}

TEST(L2Decode, TagForms) {
  // Builds a contract_info message with only the tag's encoding varied.
  auto with_tag = [](std::function<void(Packer&)> tag) {
    return message({kvi("seq", 1), kv("type", tag), kv("symbol", "X"), kv("long_name", "L"),
                    kv("industry", "I"), kv("category", "C")});
  };
  const std::vector<std::pair<const char*, std::function<void(Packer&)>>> accepted = {
      {"str", [](Packer& pk) { str(pk, "contract_info"); }},
      {"bin", [](Packer& pk) { bin(pk, "contract_info"); }},
      {"fixint", [](Packer& pk) { pk.pack_fix_uint8(3); }},  // written below as raw too
      {"uint 64", [](Packer& pk) { pk.pack_fix_uint64(3); }},
  };
  for (const auto& [name, tag] : accepted) {
    auto r = decode(with_tag(tag));
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(std::holds_alternative<L2Message::ContractInfo>(r->msg.kind)) << name;
  }
  // A positive fixint 3, byte for byte: {"seq": 1, "type": 3, ...}.
  Bytes fixint = {0x86, 0xa3, 's', 'e', 'q', 0x01, 0xa4, 't', 'y', 'p', 'e', 0x03,
                  0xa6, 's', 'y', 'm', 'b', 'o', 'l', 0xa1, 'X',
                  0xa9, 'l', 'o', 'n', 'g', '_', 'n', 'a', 'm', 'e', 0xa1, 'L',
                  0xa8, 'i', 'n', 'd', 'u', 's', 't', 'r', 'y', 0xa1, 'I',
                  0xa8, 'c', 'a', 't', 'e', 'g', 'o', 'r', 'y', 0xa1, 'C'};
  // Written as raw bytes so the check does not depend on which form the packer chooses for 3.
  auto r = decode(fixint);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<L2Message::ContractInfo>(r->msg.kind).industry, "I");

  const std::string tag_list =
      "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, "
      "`luld`";
  const std::vector<ErrorCase> rejected = {
      {"index 7", with_tag([](Packer& pk) { pk.pack_fix_uint8(7); }),
       "invalid value: .*, expected variant index 0 <= i < 7"},
      {"uint 16 holding 3", with_tag([](Packer& pk) { pk.pack_fix_uint16(3); }),
       "invalid type: .*, expected .*"},
      {"uint 32 holding 3", with_tag([](Packer& pk) { pk.pack_fix_uint32(3); }),
       "invalid type: .*, expected .*"},
      {"int 8 holding 3", with_tag([](Packer& pk) { pk.pack_fix_int8(3); }),
       "invalid type: .*, expected .*"},
      {"negative fixint", with_tag([](Packer& pk) { pk.pack_int8(-1); }),
       "invalid type: .*, expected .*"},
      {"float", with_tag([](Packer& pk) { pk.pack_double(3.5); }),
       "invalid type: .*, expected .*"},
      {"nil", with_tag([](Packer& pk) { pk.pack_nil(); }), "invalid type: .*, expected .*"},
      {"wrong case", with_tag([](Packer& pk) { str(pk, "Depth"); }),
       "unknown variant `Depth`, expected " + tag_list},
  };
  for (const auto& c : rejected) EXPECT_THAT(error_of(c.input), MatchesRegex(c.pattern)) << c.name;

  // Unknown tags are quoted exactly; ill-formed bytes become U+FFFD.
  EXPECT_EQ(error_of(with_tag([](Packer& pk) { bin(pk, "d\xff" "e\xe2\x82"); })),
            "unknown variant `d\xef\xbf\xbd" "e\xef\xbf\xbd`, expected " + tag_list);
}

TEST(L2Decode, FieldForms) {
  // Builds the full depth message with only the entry for key replaced, keeping its place in the
  // map.
  auto depth_with = [](std::string_view key, std::function<void(Packer&)> value) {
    auto f = depth_fields();
    // Replace the entry for `key`.
    static const std::vector<std::string> keys = {"seq",       "type", "symbol",
                                                  "position",  "operation", "side",
                                                  "price",     "size", "exchange"};
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) f[i] = kv(key, value);
    return decode(message(f));
  };
  // Accepted forms and the value they give.
  auto seq = depth_with("seq", [](Packer& pk) { pk.pack_fix_int8(5); });
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->seq, 5u);
  // seq takes the full unsigned 64-bit range.
  auto seq_max = depth_with("seq", [](Packer& pk) { pk.pack_uint64(UINT64_MAX); });
  ASSERT_TRUE(seq_max) << seq_max.error();
  EXPECT_EQ(seq_max->seq, UINT64_MAX);
  auto int_price = depth_with("price", [](Packer& pk) { pk.pack_int32(101); });
  ASSERT_TRUE(int_price) << int_price.error();
  EXPECT_EQ(std::get<L2Message::Depth>(int_price->msg.kind).price, 101.0);
  // 10.25 is exact in a float, so widening it to double gives exactly 10.25.
  auto f32_price = depth_with("price", [](Packer& pk) { pk.pack_float(10.25f); });
  ASSERT_TRUE(f32_price) << f32_price.error();
  EXPECT_EQ(std::get<L2Message::Depth>(f32_price->msg.kind).price, 10.25);
  // The smallest 32-bit value, packed as int 64, fits position.
  auto neg_pos = depth_with("position", [](Packer& pk) { pk.pack_fix_int64(-2147483648LL); });
  ASSERT_TRUE(neg_pos) << neg_pos.error();
  EXPECT_EQ(std::get<L2Message::Depth>(neg_pos->msg.kind).position, INT32_MIN);
  // The largest int64, packed as uint 64, still fits the signed size.
  auto big_size = depth_with("size", [](Packer& pk) { pk.pack_fix_uint64(INT64_MAX); });
  ASSERT_TRUE(big_size) << big_size.error();
  EXPECT_EQ(std::get<L2Message::Depth>(big_size->msg.kind).size, INT64_MAX);
  // A bin symbol that is valid UTF-8 is accepted as text.
  auto bin_symbol = depth_with("symbol", [](Packer& pk) { bin(pk, "M\xc3\xbc"); });
  ASSERT_TRUE(bin_symbol) << bin_symbol.error();
  EXPECT_EQ(std::get<L2Message::Depth>(bin_symbol->msg.kind).symbol, "M\xc3\xbc");

  struct Rejected {
    const char* key;
    std::function<void(Packer&)> value;
    const char* pattern;
  };
  // A value of the wrong kind gives "invalid type"; a number of the right kind but out of range
  // gives "invalid value".
  const std::vector<Rejected> rejected = {
      {"seq", [](Packer& pk) { pk.pack_double(1.5); }, "invalid type: .*, expected u64"},
      {"seq", [](Packer& pk) { pk.pack_int8(-1); }, "invalid value: .*, expected u64"},
      {"seq", [](Packer& pk) { str(pk, "1"); }, "invalid type: .*, expected u64"},
      {"size", [](Packer& pk) { pk.pack_double(1.5); }, "invalid type: .*, expected i64"},
      {"size", [](Packer& pk) { pk.pack_fix_uint64(9223372036854775808ULL); },
       "invalid value: .*, expected i64"},
      {"position", [](Packer& pk) { pk.pack_int64(2147483648LL); },
       "invalid value: .*, expected i32"},
      {"position", [](Packer& pk) { pk.pack_int64(-2147483649LL); },
       "invalid value: .*, expected i32"},
      {"operation", [](Packer& pk) { pk.pack_true(); }, "invalid type: .*, expected i32"},
      {"price", [](Packer& pk) { str(pk, "1.0"); }, "invalid type: .*, expected f64"},
      {"price", [](Packer& pk) { pk.pack_nil(); }, "invalid type: .*, expected f64"},
      {"symbol", [](Packer& pk) { pk.pack_nil(); }, "invalid type: .*, expected .*"},
      {"symbol", [](Packer& pk) { str(pk, "A\xc3"); }, "invalid value: .*, expected .*"},
      {"exchange", [](Packer& pk) { bin(pk, "\xed\xa0\x80"); }, "invalid value: .*, expected .*"},
      {"side", [](Packer& pk) { pk.pack_array(0); }, "invalid type: .*, expected .*"},
  };
  for (const auto& c : rejected) {
    auto r = depth_with(c.key, c.value);
    ASSERT_FALSE(r) << c.key;
    EXPECT_THAT(r.error().text, MatchesRegex(c.pattern)) << c.key;
  }
}

// Texts are checked and copied by length class (up to 3, 4 to 7, 8 to 16 bytes, longer): every
// byte of each must count, wherever the one above 0x7f sits.
TEST(L2Decode, TextsOfEveryLength) {
  // Replaces the symbol entry, index 2 of depth_fields.
  auto with_symbol = [](const std::string& text) {
    auto f = depth_fields();
    f[2] = kv("symbol", text);
    return message(f);
  };
  auto symbol = [&](const std::string& text) { return decode(with_symbol(text)); };
  // Lengths 0 to 40 cross every length-class boundary from both sides.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string ascii;
    // Printable characters from '!' stepping by 7 modulo 94, so neighbouring bytes differ: k = 0
    // gives '!', k = 1 gives '('.
    for (std::size_t k = 0; k < n; ++k) ascii += static_cast<char>('!' + (k * 7) % 94);
    auto plain = symbol(ascii);
    ASSERT_TRUE(plain) << n << ": " << plain.error();
    EXPECT_EQ(std::get<L2Message::Depth>(plain->msg.kind).symbol, ascii) << n;
    // The bad byte goes first, in the middle and last; for n = 1 all three are 0, and n = 0 skips
    // them through the check below.
    for (std::size_t at : {std::size_t{0}, n / 2, n ? n - 1 : 0}) {
      if (at >= n) continue;
      std::string bad = ascii;
      bad[at] = '\xff';
      EXPECT_EQ(error_of(with_symbol(bad)), "invalid value: string, expected a string")
          << n << " at " << at;
      // The two-byte character needs two positions, so it is skipped at the last byte.
      if (at + 1 >= n) continue;
      std::string good = ascii;
      // Swaps two ASCII bytes for one valid two-byte UTF-8 character, keeping the length at n.
      good.replace(at, 2, "\xc3\xbc");
      auto r = symbol(good);
      ASSERT_TRUE(r) << n << " at " << at << ": " << r.error();
      EXPECT_EQ(std::get<L2Message::Depth>(r->msg.kind).symbol, good) << n << " at " << at;
    }
  }
}

TEST(L2Decode, MissingAndDuplicateFields) {
  auto d = depth_fields();
  const std::vector<ErrorCase> cases = {
      {"empty map", message({}), "missing field `seq`"},
      {"only seq", message({kvi("seq", 1)}), "missing field `type`"},
      {"seq and type", message({kvi("seq", 1), kv("type", "depth")}), "missing field `symbol`"},
      {"seq missing, type present", message(without(d, 0)), "missing field `seq`"},
      {"no size", message(without(d, 7)), "missing field `size`"},
      // declaration order: position is named before price
      {"first missing in declaration order",
       message({kvi("seq", 1), kv("type", "depth"), kv("symbol", "X"), kv("price", 1.0)}),
       "missing field `position`"},
      {"seq twice", message(with(d, kvi("seq", 2))), "duplicate field `seq`"},
      {"type twice", message(with(d, kv("type", "depth"))), "duplicate field `type`"},
      {"price twice", message(with(d, kv("price", 1.0))), "duplicate field `price`"},
      {"price by name and by position",
       message(with(d, [](Packer& pk) {
         pk.pack_uint8(4);
         pk.pack_double(1.0);
       })),
       "duplicate field `price`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.pattern) << c.name;

  // Exchange is the one optional depth field and defaults to empty.
  auto no_exchange = decode(message(without(d, 8)));
  ASSERT_TRUE(no_exchange) << no_exchange.error();
  EXPECT_EQ(std::get<L2Message::Depth>(no_exchange->msg.kind).exchange, "");
}

TEST(L2Decode, KeyForms) {
  auto d = depth_fields();
  // Fields by position: uint 8 and uint 64 keys select; a name no field has is skipped with
  // any value, nested maps included; so is a str key that is not UTF-8.
  auto by_position = message({kvi("seq", 1), kv("type", "depth"),
                              [](Packer& pk) {
                                pk.pack_fix_uint8(0);
                                str(pk, "MSFT");
                              },
                              [](Packer& pk) {
                                // Position 4, as uint 64, is price.
                                pk.pack_fix_uint64(4);
                                pk.pack_double(2.5);
                              },
                              kvi("position", 1), kvi("operation", 0), kv("side", "ask"),
                              [](Packer& pk) {
                                // A bin key names a field just as a str key does.
                                bin(pk, "size");
                                pk.pack_int32(9);
                              },
                              [](Packer& pk) {
                                pk.pack_fix_uint8(200);  // no field 200
                                pk.pack_nil();
                              },
                              kv("extra",
                                 [](Packer& pk) {
                                   pk.pack_map(1);
                                   str(pk, "k");
                                   pk.pack_array(2);
                                   pk.pack_nil();
                                   pk.pack_map(0);
                                 }),
                              kv("t\xff", 1.0)});
  auto r = decode(by_position);
  ASSERT_TRUE(r) << r.error();
  auto& m = std::get<L2Message::Depth>(r->msg.kind);
  EXPECT_EQ(m.symbol, "MSFT");
  EXPECT_EQ(m.price, 2.5);
  EXPECT_EQ(m.size, 9);

  // Every other key form is refused with "invalid type", including integer forms that hold a valid
  // position.
  const std::vector<std::pair<const char*, std::function<void(Packer&)>>> bad_keys = {
      {"uint 16", [](Packer& pk) { pk.pack_fix_uint16(4); }},
      {"uint 32", [](Packer& pk) { pk.pack_fix_uint32(4); }},
      {"int 8", [](Packer& pk) { pk.pack_fix_int8(4); }},
      {"negative fixint", [](Packer& pk) { pk.pack_int8(-3); }},
      {"float", [](Packer& pk) { pk.pack_double(4.5); }},
      {"nil", [](Packer& pk) { pk.pack_nil(); }},
      {"bool", [](Packer& pk) { pk.pack_false(); }},
      {"array", [](Packer& pk) { pk.pack_array(0); }},
      {"map", [](Packer& pk) { pk.pack_map(0); }},
      {"ext", [](Packer& pk) {
         pk.pack_ext(1, 5);
         pk.pack_ext_body("x", 1);
       }},
  };
  for (const auto& [name, key] : bad_keys) {
    // Each bad key, given an int value, is appended after a complete depth message.
    auto input = message(with(d, [key](Packer& pk) {
      key(pk);
      pk.pack_int32(1);
    }));
    EXPECT_THAT(error_of(input), MatchesRegex("invalid type: .*, expected .*")) << name;
  }
}

TEST(L2Decode, TopLevelAndFraming) {
  // The top level must be a map; an array or an integer is refused.
  EXPECT_THAT(error_of(pack([](Packer& pk) { pk.pack_array(0); })),
              MatchesRegex("invalid type: .*, expected struct L2Envelope"));
  EXPECT_THAT(error_of(pack([](Packer& pk) { pk.pack_int32(5); })),
              MatchesRegex("invalid type: .*, expected struct L2Envelope"));
  // Empty input fails on reading the very first marker.
  EXPECT_EQ(error_of({}), "IO error while reading marker: unexpected end of file");

  // Trailing bytes are ignored, even ones that are not MessagePack.
  auto b = message(depth_fields());
  // 0xc1 is the reserved marker, so these bytes could not be read if the decoder looked past the
  // map.
  b.insert(b.end(), {0xc1, 0xff, 0x00});
  ASSERT_TRUE(decode(b));

  // Map 16 and map 32 headers, byte for byte, over {"seq": 7} (then `type` is missing).
  EXPECT_EQ(error_of({0xde, 0x00, 0x01, 0xa3, 's', 'e', 'q', 0x07}), "missing field `type`");
  EXPECT_EQ(error_of({0xdf, 0x00, 0x00, 0x00, 0x01, 0xa3, 's', 'e', 'q', 0x07}),
            "missing field `type`");
  // A map 32 claiming 4 billion entries over a few bytes fails at the end of the input.
  EXPECT_THAT(error_of({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa3, 's', 'e', 'q', 0x07}),
              MatchesRegex(eof_text));
  // So does an array 32 claim in a skipped value, and a str 32 claim.
  EXPECT_THAT(error_of({0x82, 0xa3, 's', 'e', 'q', 0x07, 0xa1, 'x', 0xdd, 0xff, 0xff, 0xff, 0xff}),
              MatchesRegex(eof_text));
  EXPECT_THAT(error_of({0x81, 0xa1, 'x', 0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}),
              MatchesRegex(eof_text));
}

// The whole map is read before any field is judged: a bad field value loses to a later cut,
// a missing "seq", or a bad tag.
TEST(L2Decode, WhichErrorWins) {
  // A float where size expects i64, placed early so later problems can be seen to win over it.
  auto bad_size = kv("size", [](Packer& pk) { pk.pack_double(1.5); });
  auto cut = message({bad_size, kvi("seq", 1), kv("type", "depth")});
  // Dropping the last byte cuts the "depth" string short.
  cut.pop_back();
  const std::vector<ErrorCase> cases = {
      {"cut after a bad field", cut, eof_text},
      {"no seq after a bad field", message({bad_size, kv("type", "depth")}),
       "missing field `seq`"},
      {"bad tag after a bad field", message({bad_size, kvi("seq", 1), kv("type", "Depth")}),
       "unknown variant `Depth`, .*"},
      {"second type after a bad tag",
       message({kvi("seq", 1), kv("type", "nope"), bad_size, kv("type", "depth")}),
       "duplicate field `type`"},
      {"first bad field in map order",
       message({kvi("seq", 1), kv("type", "depth"), kv("side", [](Packer& pk) { pk.pack_nil(); }),
                bad_size}),
       "invalid type: .*, expected a string"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.input), MatchesRegex(c.pattern)) << c.name;
}

// The same rules when "seq" and "type" come first, the shape the one-pass reader takes: a bad
// field still loses to whatever the whole map shows later.
TEST(L2Decode, WhichErrorWinsAfterTheTag) {
  auto bad_size = kv("size", [](Packer& pk) { pk.pack_double(1.5); });
  auto head = std::vector<Field>{kvi("seq", 1), kv("type", "depth")};
  auto then = [&](std::vector<Field> rest) {
    auto f = head;
    f.insert(f.end(), rest.begin(), rest.end());
    return message(f);
  };
  // Dropping the last byte cuts the symbol string short.
  auto cut = then({bad_size, kv("symbol", "X")});
  cut.pop_back();
  auto reserved_inside = then({bad_size, kv("x", [](Packer& pk) {
                                 pk.pack_array(1);
                                 pk.pack_nil();
                               })});
  reserved_inside.back() = 0xc1;  // the nil inside the skipped value becomes the reserved marker
  const std::vector<ErrorCase> cases = {
      {"cut after a bad field", cut, eof_text},
      {"second seq after a bad field", then({bad_size, kvi("seq", 2)}), "duplicate field `seq`"},
      {"second type after a bad field", then({bad_size, kv("type", "depth")}),
       "duplicate field `type`"},
      {"map key after a bad field",
       then({bad_size,
             [](Packer& pk) {
               pk.pack_map(0);
               pk.pack_nil();
             }}),
       "invalid type: map, expected a key"},
      {"reserved marker after a bad field", reserved_inside,
       "invalid type: .*0xc1, expected any value"},
      {"negative seq after a bad field",
       message({kv("type", "depth"), bad_size, kvi("seq", -1)}),
       "invalid value: integer `-1`, expected u64"},
      {"no seq after the tag and a bad field", message({kv("type", "depth"), bad_size}),
       "missing field `seq`"},
      {"a bad field before the missing ones", then({bad_size}),
       "invalid type: .*, expected i64"},
      {"a field twice before a bad one", then({kv("side", "bid"), kv("side", "ask"), bad_size}),
       "duplicate field `side`"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.input), MatchesRegex(c.pattern)) << c.name;
}

// The one-pass reader takes the common shape and gives way on anything else; where it takes a
// message, the exact reader gives the same record.
TEST(L2Decode, OnePassReaderAgreesWithTheExactOne) {
  auto d = depth_fields();
  // Runs both readers on the same bytes; the exact reader must always succeed, and fields are
  // compared only when the fast one took the message.
  auto same_record = [](const Bytes& b) {
    L2Envelope fast, exact;
    const bool took = l2_detail::decode_fast(b, fast);
    const auto err = l2_detail::decode_exact(b, exact);
    EXPECT_FALSE(err) << err->text;
    if (took && !err) {
      EXPECT_EQ(fast.seq, exact.seq);
      EXPECT_EQ(fast.msg.kind.index(), exact.msg.kind.index());
      const auto& f = std::get<L2Message::Depth>(fast.msg.kind);
      const auto& e = std::get<L2Message::Depth>(exact.msg.kind);
      EXPECT_EQ(std::tie(f.symbol, f.position, f.operation, f.side, f.price, f.size, f.exchange),
                std::tie(e.symbol, e.position, e.operation, e.side, e.price, e.size, e.exchange));
    }
    return took;
  };
  EXPECT_TRUE(same_record(message(d)));
  // Either with type and seq in front, or with type first and seq further on, the fast reader
  // still takes the message.
  EXPECT_TRUE(same_record(message({d[1], d[0], d[8], d[2], d[3], d[4], d[5], d[6], d[7]})));
  EXPECT_TRUE(same_record(message({d[1], d[2], d[3], d[0], d[4], d[5], d[6], d[7], d[8]})));
  // An unknown key holding an empty map is skipped without making the fast reader give way.
  EXPECT_TRUE(same_record(message(with(d, kv("extra", [](Packer& pk) { pk.pack_map(0); })))));
  // A field before the tag: the exact reader alone.
  EXPECT_FALSE(same_record(message({d[0], d[2], d[1], d[3], d[4], d[5], d[6], d[7], d[8]})));
  L2Envelope out;
  // A second seq makes the fast reader give way, leaving the error to the exact reader.
  EXPECT_FALSE(l2_detail::decode_fast(message(with(d, kvi("seq", 2))), out));
}

TEST(L2Decode, EveryCutOfAValidMessageIsEndOfInput) {
  std::vector<Bytes> valid = {message(depth_fields())};
  // A snapshot with an array row and a map row, a size needing 41 bits, a uint 16 size and an
  // extension value under a skipped key.
  valid.push_back(message(snapshot_with_bids([](Packer& pk) {
    pk.pack_array(2);
    pk.pack_array(5);
    pk.pack_int32(1);
    str(pk, "bid");
    pk.pack_float(10.5f);
    pk.pack_int64(1LL << 40);
    bin(pk, "NSDQ");
    pk.pack_map(5);
    str(pk, "position");
    pk.pack_int32(2);
    str(pk, "side");
    str(pk, "ask");
    str(pk, "price");
    pk.pack_double(10.75);
    str(pk, "size");
    pk.pack_uint16(300);
    str(pk, "skip");
    pk.pack_ext(3, 1);
    pk.pack_ext_body("abc", 3);
  })));
  for (const auto& msg : valid) {
    ASSERT_TRUE(decode(msg));
    // Every strict prefix, the empty one included, must fail as end of input rather than decode or
    // fail otherwise.
    for (std::size_t cut = 0; cut < msg.size(); ++cut) {
      Bytes prefix(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_THAT(error_of(prefix), MatchesRegex(eof_text)) << "cut at " << cut;
    }
  }
}

// {"seq": 1, "type": "depth_status", "symbol": "X", "message": "m", "deep": <value>}, whose
// value is `levels` containers deep; the envelope is level 1.
Bytes nested(int containers, std::uint8_t innermost_marker) {
  // Four entries; the "deep" entry is appended below by hand.
  Bytes b = message({kvi("seq", 1), kv("type", "depth_status"), kv("symbol", "X"),
                     kv("message", "m")});
  // Raises the fixmap header from four entries to five to count the appended "deep" entry.
  b[0] = 0x85;
  // Appends the key "deep" as a fixstr of four bytes.
  for (std::uint8_t c : std::string_view("\xa4" "deep")) b.push_back(c);
  // containers - 1 one-element arrays wrap the innermost marker, which is the last container when
  // it is one.
  for (int i = 0; i < containers - 1; ++i) b.push_back(0x91);  // fixarray of one
  b.push_back(innermost_marker);
  // A fixext 1 needs a type byte and one data byte after its marker.
  if (innermost_marker == 0xd4) b.insert(b.end(), {0x01, 0x00});  // fixext 1
  return b;
}

TEST(L2Decode, NestingLimit) {
  // 1 (envelope) + 1022 containers = 1023 levels: accepted.
  EXPECT_TRUE(decode(nested(1022, 0x90)));
  // An extension value at that level also passes.
  EXPECT_TRUE(decode(nested(1022, 0xd4)));
  // A container at level 1024 is refused, an extension value included.
  EXPECT_EQ(error_of(nested(1023, 0x90)), "depth limit exceeded");
  // An empty map at level 1024 is refused just like an empty array.
  EXPECT_EQ(error_of(nested(1023, 0x80)), "depth limit exceeded");
  EXPECT_EQ(error_of(nested(1023, 0xd4)), "depth limit exceeded");
  // A scalar at level 1024 is fine.
  EXPECT_THAT(error_of(nested(1022, 0x91)), MatchesRegex(eof_text));  // element missing
  auto scalar = nested(1022, 0x91);
  // That element is a scalar at level 1024, and the message then decodes.
  scalar.push_back(0x01);
  EXPECT_TRUE(decode(scalar));
}

}  // namespace
