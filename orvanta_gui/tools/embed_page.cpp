// Build-time embedder: turns the page files into a C++ source holding them Brotli-compressed,
// the Content-Security-Policy header with the SHA-256 hashes of the final scripts, the shell's
// page-object script and the window icon as raw RGBA.
//
//   embed_page --out FILE.cpp --final-dir DIR --relay-host HOST --index index.html
//              --main main.js --styles styles.css --page-object page_object.js
//              --icon 32x32.png [--tamper-inline]
//
// The relay host replaces the page's default QUIC URL host before anything is hashed, so the
// hashes always cover what is served. --final-dir receives the final files as served, for
// tests that check them independently. --tamper-inline (tests only) changes one byte of the
// inline script after hashing, so the served page carries a script whose hash is missing.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "embed_page: %s\n", text.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  // Written beside and renamed, so an interrupted build never leaves half a file.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("sha256 failed");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  // What is embedded must come back byte for byte.
  std::string back(bytes.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes)
    die("brotli round trip failed");
  return out;
}

// A host name, an IPv4 address or a bracketed IPv6 address: nothing that could end the HTML
// attribute it is written into.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  return true;
}

struct InlineScript {
  std::size_t begin;
  std::size_t end;
};

// The bytes between the opening and closing tags of every script without a src attribute.
std::vector<InlineScript> inline_scripts(const std::string& html) {
  std::vector<InlineScript> out;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) die("index.html: unterminated script tag");
    const std::string tag = html.substr(pos, tag_end - pos);
    const std::size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) die("index.html: script without closing tag");
    if (tag.find(" src=") == std::string::npos) out.push_back({tag_end + 1, close});
    pos = close + 9;
  }
  return out;
}

// The configured policy with `sources` added to script-src; without a script-src the new one
// starts from default-src's sources, which is what scripts fell back to before.
std::string policy_with(std::string_view configured, const std::vector<std::string>& sources) {
  std::vector<std::string> directives;
  std::stringstream in{std::string(configured)};
  std::string part;
  while (std::getline(in, part, ';')) {
    const auto first = part.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    directives.push_back(part.substr(first, part.find_last_not_of(' ') - first + 1));
  }
  auto extra = std::string();
  for (const auto& s : sources) extra += " " + s;
  bool found = false;
  std::string default_sources = "'self'";
  for (auto& d : directives) {
    if (d.rfind("script-src", 0) == 0 && (d.size() == 10 || d[10] == ' ')) {
      d += extra;
      found = true;
    } else if (d.rfind("default-src ", 0) == 0) {
      default_sources = d.substr(12);
    }
  }
  if (!found) directives.push_back("script-src " + default_sources + extra);
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : " ") + d + ";";
  return out;
}

std::string rgba_icon(const std::string& path, int size) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) die("cannot load " + path + ": " + (error ? error->message : "?"));
  GdkPixbuf* pix = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (gdk_pixbuf_get_width(pix) != size || gdk_pixbuf_get_height(pix) != size ||
      gdk_pixbuf_get_bits_per_sample(pix) != 8 || gdk_pixbuf_get_n_channels(pix) != 4)
    die(path + " is not a " + std::to_string(size) + " x " + std::to_string(size) + " RGBA image");
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const auto* pixels = gdk_pixbuf_read_pixels(pix);
  std::string out;
  for (int y = 0; y < size; ++y)
    out.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
               static_cast<std::size_t>(size) * 4);
  g_object_unref(pix);
  return out;
}

std::string c_array(const std::string& name, const std::string& bytes) {
  std::string out = "const unsigned char " + name + "[] = {";
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n   ";
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out + "\n};\n";
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n\"\n    \"";
    } else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  bool tamper = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tamper-inline") {
      tamper = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a.substr(2)] = argv[++i];
    } else {
      die("unexpected argument " + a);
    }
  }
  for (const char* k : {"out", "final-dir", "relay-host", "index", "main", "styles", "page-object", "icon"})
    if (!opt.contains(k)) die(std::string("missing --") + k);

  const std::string host = opt["relay-host"];
  if (!plain_host(host)) die("relay host \"" + host + "\" is not a plain host name or address");

  std::string index = read_file(opt["index"]);
  const std::string main_js = read_file(opt["main"]);
  const std::string styles = read_file(opt["styles"]);
  const std::string page_object = read_file(opt["page-object"]);

  // The page's source names the default relay host in its QUIC URL placeholders.
  const std::string source_url = "quic://relay.velquist.invalid:4433";
  const std::string build_url = "quic://" + host + ":4433";
  std::size_t replaced = 0;
  for (std::size_t pos = 0; (pos = index.find(source_url, pos)) != std::string::npos; pos += build_url.size()) {
    index.replace(pos, source_url.size(), build_url);
    ++replaced;
  }
  if (replaced == 0) die("index.html holds no " + source_url + " placeholder");

  const auto scripts = inline_scripts(index);
  if (scripts.empty()) die("index.html has no inline script");
  std::vector<std::string> hashes{sha256_source(main_js)};
  for (const auto& s : scripts) hashes.push_back(sha256_source(std::string_view(index).substr(s.begin, s.end - s.begin)));
  hashes.push_back(sha256_source(page_object));
  const std::string policy = policy_with(orvanta_gui::config::kContentSecurityPolicy, hashes);

  if (tamper) {
    const auto& s = scripts.front();
    const std::size_t at = index.rfind(';', s.end);
    if (at == std::string::npos || at < s.begin) die("inline script has no ';' to change");
    index[at] = ' ';
  }

  const fs::path final_dir = opt["final-dir"];
  fs::create_directories(final_dir);
  write_file(final_dir / "index.html", index);
  write_file(final_dir / "main.js", main_js);
  write_file(final_dir / "styles.css", styles);
  write_file(final_dir / "csp.txt", policy);

  const std::string icon = rgba_icon(opt["icon"], orvanta_gui::config::kIconSize);

  std::string cpp =
      "// Generated by embed_page from the page files; do not edit.\n"
      "#include \"config/page_assets.hpp\"\n\n"
      "namespace orvanta_gui::config {\nnamespace {\n\n";
  cpp += c_array("index_html", brotli(index));
  cpp += c_array("main_js", brotli(main_js));
  cpp += c_array("styles_css", brotli(styles));
  cpp += c_array("icon_rgba", icon);
  cpp +=
      "\nconst shell::PageFile files[] = {\n"
      "    {\"/index.html\", index_html},\n"
      "    {\"/main.js\", main_js},\n"
      "    {\"/styles.css\", styles_css},\n"
      "};\n\n}  // namespace\n\n"
      "std::span<const shell::PageFile> page_files() { return files; }\n\n"
      "std::string_view content_security_policy() {\n  return " +
      c_string(policy) +
      ";\n}\n\n"
      "std::string_view page_object_script() {\n  return " +
      c_string(page_object) +
      ";\n}\n\n"
      "std::span<const unsigned char, kIconRgbaBytes> window_icon_rgba() {\n"
      "  return std::span<const unsigned char, kIconRgbaBytes>(icon_rgba);\n}\n\n"
      "}  // namespace orvanta_gui::config\n";
  write_file(opt["out"], cpp);
  return 0;
}
