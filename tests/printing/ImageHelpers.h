/*
 * Shared by the printing tests. It holds a Base64 encoder separate from the decoder under test,
 * builds one-colour PNGs and PDF streams with cairo, and gives colour tests and scans that read
 * the 32-bit pixels of a cairo image surface.
 */
#pragma once
// PNG pictures made on the fly and pixel reading of the preview page.
#include <cairo.h>

#include <cstdint>
#include <string>

#include "printing/GDIPrinter.h"

inline std::string EncodeBase64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes a 24-bit value, split into four 6-bit alphabet indexes.
  // The unsigned char casts keep bytes of 0x80 and above from sign-extending.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One leftover byte gives two characters plus "==": "f" is 0x66, v is 0x660000, v >> 18 is 25
  // ('Z') and (v >> 12) & 63 is 32 ('g'), giving "Zg==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline cairo_status_t AppendPngBytes(void* closure, const unsigned char* data, unsigned int length) {
  // Serves any cairo write stream, PNG or PDF, by appending each chunk to the std::string passed
  // as closure; it always reports success.
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A PNG of one colour; `alpha` 0 makes it fully transparent.
inline std::string SolidPng(int w, int h, double r, double g, double b, double alpha = 1) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, r, g, b, alpha);
  // SOURCE writes the colour and alpha as given instead of blending, so an alpha of 0 leaves truly
  // transparent pixels.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(s, AppendPngBytes, &png);
  cairo_surface_destroy(s);
  return png;
}

struct Rgb {
  int r, g, b;
};

inline Rgb PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  // Flushing first makes pending cairo drawing visible in the raw data. Rows are stride bytes
  // apart, which can be more than width × 4.
  const unsigned char* row = cairo_image_surface_get_data(s) + static_cast<size_t>(y) * cairo_image_surface_get_stride(s);
  // Reads the pixel as one native 32-bit word, with red in bits 16–23, green in 8–15 and blue in
  // 0–7; alpha is ignored.
  const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
  return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

inline bool IsDark(const Rgb& p) { return p.r < 64 && p.g < 64 && p.b < 64; }
inline bool IsWhite(const Rgb& p) { return p.r > 192 && p.g > 192 && p.b > 192; }
inline bool IsRed(const Rgb& p) { return p.r > 192 && p.g < 64 && p.b < 64; }

struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive; -1 when nothing matched
  int Width() const { return left < 0 ? 0 : right - left + 1; }
  int Height() const { return top < 0 ? 0 : bottom - top + 1; }
};

// The smallest box around the pixels for which `match` holds, within rows [y0, y1).
template <typename Pred>
Box BoundingBox(cairo_surface_t* s, Pred match, int y0 = 0, int y1 = -1) {
  // A negative y1 means scan to the bottom of the surface.
  if (y1 < 0) y1 = cairo_image_surface_get_height(s);
  Box box;
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
      if (!match(PixelAt(s, x, y))) continue;
      if (box.left < 0 || x < box.left) box.left = x;
      if (box.right < x) box.right = x;
      // Rows are scanned top-down, so top is set at the first matching row and bottom ends at the
      // last one.
      if (box.top < 0) box.top = y;
      box.bottom = y;
    }
  }
  return box;
}

// Pixels of row `y` for which `match` holds.
template <typename Pred>
int CountInRow(cairo_surface_t* s, int y, Pred match) {
  int n = 0;
  for (int x = 0; x < cairo_image_surface_get_width(s); ++x) n += match(PixelAt(s, x, y)) ? 1 : 0;
  return n;
}
