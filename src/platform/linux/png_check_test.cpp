// check_png on pictures made here with libpng and on broken copies of them.
#include "platform/png_check.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "testing/tiny_png.h"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNotPng = "The picture is not a valid PNG image.";
constexpr const char* kTooLarge =
    "The picture is larger than 16384 × 16384 pixels or 64 megapixels.";

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// An RGBA picture of `width` × `height` with a gradient, as libpng writes it.
Bytes encode(std::uint32_t width, std::uint32_t height, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(width * 4);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width * 4; ++x) row[x] = static_cast<png_byte>(x * 3 + y);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The tiny picture claiming another size in its header (CRC made to fit):
// the size check must come before any row is decoded.
Bytes claiming(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = testing::tiny_png();
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, static_cast<std::uint32_t>(crc32(0, bytes.data() + 12, 17)));
  return bytes;
}

TEST(PngCheckTest, PicturesThatDecodeAnswerTheirSize) {
  const struct {
    Bytes bytes;
    PngSize size;
  } cases[] = {
      {testing::tiny_png(), {2, 2}},
      {encode(37, 5, false), {37, 5}},
      {encode(64, 33, true), {64, 33}},
  };
  for (const auto& c : cases) {
    auto size = check_png(c.bytes);
    ASSERT_TRUE(size.has_value()) << size.error();
    EXPECT_EQ(size->width, c.size.width);
    EXPECT_EQ(size->height, c.size.height);
  }
}

TEST(PngCheckTest, BrokenOrOversizedPicturesAreRefusedWithAPlainSentence) {
  const Bytes good = encode(40, 40, false);
  Bytes bad_crc = testing::tiny_png();
  bad_crc[testing::kTinyPngIdatCrc] ^= 0x40;
  Bytes bad_data = testing::tiny_png();
  bad_data[testing::kTinyPngIdatData + 4] ^= 0xff;
  Bytes bad_header_crc = testing::tiny_png();
  bad_header_crc[29] ^= 0x01;
  const struct {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, kNotPng},
      {"not a PNG", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, kNotPng},
      {"signature only", Bytes(testing::kTinyPng.begin(), testing::kTinyPng.begin() + 8), kNotPng},
      {"truncated in the data", Bytes(good.begin(), good.begin() + good.size() / 2), kNotPng},
      {"without its end", Bytes(good.begin(), good.end() - 12), kNotPng},
      {"corrupt data CRC", bad_crc, kNotPng},
      {"corrupt compressed data", bad_data, kNotPng},
      {"corrupt header CRC", bad_header_crc, kNotPng},
      {"wider than the side limit", claiming(16385, 1), kTooLarge},
      {"taller than the side limit", claiming(1, 20000), kTooLarge},
      {"more pixels than the limit", claiming(8193, 8193), kTooLarge},
      // Exactly at both limits: allowed, so the missing rows are what fails.
      {"at the limits, rows missing", claiming(16384, 4096), kNotPng},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto size = check_png(c.bytes);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error(), c.error);
  }
}

}  // namespace
}  // namespace corvane
