/*
 * Checks the page files embedded for the shell and the helpers that serve them. Each page file is
 * looked up by key and its Brotli body is decompressed, then compared with the built page and with
 * the sources, where only the relay placeholder in index.html differs. The policy's script-src
 * must list the hashes of the served scripts. The window icon must match the committed PNG.
 * decompress must reject damaged input, and content types must follow the extension.
 */
#include "shell.hpp"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "config/app_config.hpp"
#include "config/page_assets.hpp"
#include "orvanta/config.hpp"

namespace orvanta_gui::shell {
namespace {

// Reads in binary mode, so the bytes compare exactly. A file that fails to open is recorded as a
// failure and gives an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keys are paths with a leading slash. A decompression error or an unknown key records a failure
// and gives an empty string, so the comparisons that follow fail instead of crashing.
std::string served(std::string_view key) {
  for (const auto& f : config::page_files())
    if (f.key == key) {
      auto body = decompress(f.brotli);
      EXPECT_TRUE(body) << key << ": " << body.error().text;
      return body.value_or("");
    }
  ADD_FAILURE() << "no page file " << key;
  return {};
}

// Base64 of the 32-byte digest is 44 characters plus a terminator, so the 64-byte buffer is
// enough. The result is quoted as a policy source, 'sha256-…'.
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string compress(const std::string& text) {
  // The encoder's worst-case bound plus some slack. size goes in as the capacity and comes back as
  // the bytes written, and the buffer is then trimmed to that.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Points into the string's storage without copying, so the string must outlive the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(PageFiles, ServedByteForByteAsBuilt) {
  const std::string final_dir = std::string(ORVANTA_BINARY_DIR) + "/page_final/";
  // Exactly three entries; adding a page file means updating this count and the list below.
  ASSERT_EQ(config::page_files().size(), 3u);
  for (const char* name : {"index.html", "main.js", "styles.css"})
    EXPECT_EQ(served(std::string("/") + name), read(final_dir + name)) << name;
  // Only the relay host of the page's placeholders differs from the sources.
  EXPECT_EQ(served("/main.js"), read(std::string(ORVANTA_SOURCE_DIR) + "/ui/main.js"));
  EXPECT_EQ(served("/styles.css"), read(std::string(ORVANTA_SOURCE_DIR) + "/ui/styles.css"));
  std::string source = read(std::string(ORVANTA_SOURCE_DIR) + "/ui/index.html");
  const std::string host = orvanta::Args::default_quic_url();
  const std::string placeholder = "quic://relay.velquist.invalid:4433";
  // After each replacement the search resumes past the inserted host, so a host that contains the
  // placeholder is not matched again.
  for (std::size_t p = 0; (p = source.find(placeholder, p)) != std::string::npos; p += host.size())
    source.replace(p, placeholder.size(), host);
  EXPECT_EQ(served("/index.html"), source);
}

TEST(PageFiles, PolicyHoldsTheHashesOfTheServedScripts) {
  const std::string csp(config::content_security_policy());
  EXPECT_TRUE(csp.starts_with(config::kContentSecurityPolicy)) << csp;
  const auto at = csp.find(" script-src ");
  ASSERT_NE(at, std::string::npos) << csp;
  ASSERT_TRUE(csp.ends_with(";")) << csp;
  // Skips the 12 characters of " script-src " and drops the final ";" to leave just the source
  // list.
  const std::string script_src = csp.substr(at + 12, csp.size() - at - 13);
  const std::string index = served("/index.html");
  const auto open = index.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto close = index.find("</script>", open);
  // Skips the 8 characters of "<script>". Only the first inline script is hashed.
  const std::string inline_script = index.substr(open + 8, close - open - 8);
  // Order matters: 'self', then main.js, the inline script and the page object script, separated
  // by single spaces.
  const std::string want = "'self' " + sha256_source(served("/main.js")) + " " + sha256_source(inline_script) + " " +
                           sha256_source(config::page_object_script());
  EXPECT_EQ(script_src, want);
}

TEST(PageFiles, IconIsTheCommittedPicture) {
  const auto icon = config::window_icon_rgba();
  // 32×32 pixels of 4 RGBA bytes make 4096 bytes, or 128 bytes per row.
  ASSERT_EQ(icon.size(), 4096u);
  GError* error = nullptr;
  const std::string path = std::string(ORVANTA_SOURCE_DIR) + "/orvanta_gui/config/icons/32x32.png";
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(pix, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pix), 4);
  const auto* px = gdk_pixbuf_read_pixels(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  // Compared row by row because the pixbuf's rowstride may pad each row beyond 128 bytes.
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(0, std::memcmp(px + y * stride, icon.data() + y * 128, 128)) << "row " << y;
  g_object_unref(pix);
  // Transparent corners, opaque middle.
  EXPECT_EQ(icon[3], 0);
  // Byte 2115 is the alpha of the pixel at row 16, column 16.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Decompress, RejectsCorruptTruncatedOversizedAndTrailingInput) {
  const std::string text(100000, 'x');
  const std::string good = compress(text + "end");
  EXPECT_EQ(decompress(bytes(good)).value_or(""), text + "end");
  std::string corrupt = good;
  // XOR with 0x5a flips bits in the middle byte of the stream.
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5a);
  struct Case {
    const char* what;
    std::string input;
    // The output-size cap passed to decompress. The "over the limit" case sets 50000, below the
    // 100003 bytes that good expands to.
    std::size_t limit;
  } cases[] = {
      {"corrupt", corrupt, 1u << 20},
      {"truncated", good.substr(0, good.size() - 2), 1u << 20},
      {"over the limit", good, 50000},
      {"trailing bytes", good + "zz", 1u << 20},
      {"empty", "", 1u << 20},
  };
  for (const auto& c : cases) EXPECT_FALSE(decompress(bytes(c.input), c.limit)) << c.what;
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/main.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/styles.css"), "text/css");
  EXPECT_EQ(content_type_for("/icon.png"), "image/png");
  // Only the final extension counts, so ".map" is unknown here.
  EXPECT_EQ(content_type_for("/main.js.map"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace orvanta_gui::shell
