// Draws the application icon, a small price ladder (ask rows in the page's red above the
// spread, bid rows in its green below) on the toolbar's dark tile, and writes the icon set:
//   make_icons DIR  ->  DIR/32x32.png DIR/128x128.png DIR/256x256.png DIR/icon.ico
// Run by the `orvanta_icons` target; the files are committed, so the build does not draw them.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kTile{0x1c / 255.0, 0x1c / 255.0, 0x1c / 255.0};
constexpr Rgb kBorder{0x3a / 255.0, 0x3a / 255.0, 0x3a / 255.0};
constexpr Rgb kAsk{0xdc / 255.0, 0x32 / 255.0, 0x32 / 255.0};
constexpr Rgb kBid{0x00 / 255.0, 0xc8 / 255.0, 0x50 / 255.0};

// Inside the rounded tile, in unit coordinates.
bool in_tile(double x, double y, double inset) {
  const double r = 0.2;
  const double lo = inset, hi = 1.0 - inset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The colour at a point, or nothing outside the tile. Three ask bars shrink toward the
// spread, three bid bars grow away from it.
bool colour_at(double x, double y, Rgb& out) {
  if (!in_tile(x, y, 0.02)) return false;
  out = in_tile(x, y, 0.06) ? kTile : kBorder;
  const double left = 0.16, bar = 0.085, gap = 0.035;
  const double widths[6] = {0.68, 0.52, 0.36, 0.42, 0.58, 0.72};
  double top = 0.17;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) top += 0.07;  // the spread
    if (y >= top && y < top + bar && x >= left && x < left + widths[i]) {
      out = i < 3 ? kAsk : kBid;
      return true;
    }
    top += bar + gap;
  }
  return true;
}

std::vector<std::uint8_t> draw(int size) {
  constexpr int kSamples = 8;  // per axis, for smooth edges
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Rgb c;
          if (!colour_at((x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size, c)) continue;
          r += c.r;
          g += c.g;
          b += c.b;
          a += 1;
        }
      }
      auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(r / a * 255));
        p[1] = static_cast<std::uint8_t>(std::lround(g / a * 255));
        p[2] = static_cast<std::uint8_t>(std::lround(b / a * 255));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(a / (kSamples * kSamples) * 255));
    }
  }
  return px;
}

std::string png(int size) {
  auto px = draw(size);
  GdkPixbuf* pix = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                            nullptr, nullptr);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", &error, nullptr)) {
    std::fprintf(stderr, "make_icons: %s\n", error->message);
    std::exit(1);
  }
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pix);
  return out;
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// An ICO container of PNG images (16, 32, 48 and 256 pixels).
std::string ico() {
  const int sizes[] = {16, 32, 48, 256};
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(png(s));
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    out += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    out += static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    out += '\0';  // no palette
    out += '\0';
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<unsigned>(images[i].size()));
    put32(out, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (int s : {32, 128, 256}) write(dir + "/" + std::to_string(s) + "x" + std::to_string(s) + ".png", png(s));
  write(dir + "/icon.ico", ico());
  return 0;
}
