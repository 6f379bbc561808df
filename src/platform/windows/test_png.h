// PNG files for the picture tests, written here with zlib so that the tests
// never lean on the decoder they check.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::test_png {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                      std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// A PNG file of `scanlines`: each row its filter byte (0) and its samples.
// Colour type 6 is RGBA, 0 grey.
inline std::vector<std::uint8_t> file(std::uint32_t width, std::uint32_t height,
                                      std::uint8_t bit_depth, std::uint8_t colour_type,
                                      std::span<const std::uint8_t> scanlines) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {bit_depth, colour_type, 0, 0, 0});
  put_chunk(out, "IHDR", header);
  uLongf size = compressBound(static_cast<uLong>(scanlines.size()));
  std::vector<std::uint8_t> data(size);
  compress2(data.data(), &size, scanlines.data(), static_cast<uLong>(scanlines.size()), 9);
  data.resize(size);
  put_chunk(out, "IDAT", data);
  put_chunk(out, "IEND", {});
  return out;
}

// RGBA pixels (4 bytes each, rows top to bottom) as a PNG file.
inline std::vector<std::uint8_t> rgba(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> pixels) {
  std::vector<std::uint8_t> scanlines;
  for (std::uint32_t y = 0; y < height; ++y) {
    scanlines.push_back(0);
    const auto row = pixels.subspan(std::size_t{y} * width * 4, std::size_t{width} * 4);
    scanlines.insert(scanlines.end(), row.begin(), row.end());
  }
  return file(width, height, 8, 6, scanlines);
}

// A black one-bit grey picture: large in pixels, a few kilobytes in size.
inline std::vector<std::uint8_t> black(std::uint32_t width, std::uint32_t height) {
  const std::size_t row = 1 + (std::size_t{width} + 7) / 8;
  std::vector<std::uint8_t> scanlines(row * height, 0);
  return file(width, height, 1, 0, scanlines);
}

// A 5 x 3 RGBA picture with every kind of alpha: opaque, half, clear (with
// a colour that must survive too).
inline std::vector<std::uint8_t> sample_pixels() {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < 15; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 17);
    pixels.insert(pixels.end(),
                  {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(i * 5),
                   static_cast<std::uint8_t>(i % 3 == 0   ? 255
                                             : i % 3 == 1 ? 128
                                                          : 0)});
  }
  return pixels;
}

}  // namespace corvane::test_png
