// The PNG check with the Windows Imaging Component of the Wine prefix.
//
// Wine's PNG decoder reads the whole picture when it opens the file, so
// here a file with a sound header and damaged data is refused before the
// row-by-row decoding that Windows' own decoder needs to notice the damage;
// that every row is decoded is therefore not shown under Wine.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/png_check.h"
#include "platform/windows/test_png.h"
#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The offset of the first byte of the IDAT chunk's data.
std::size_t idat_data(const std::vector<std::uint8_t>& png) {
  return std::string_view(reinterpret_cast<const char*>(png.data()), png.size()).find("IDAT") + 4;
}

TEST(PngCheckTest, TableOfFiles) {
  const auto sample = test_png::rgba(5, 3, test_png::sample_pixels());

  auto truncated_in_data = sample;
  truncated_in_data.resize(idat_data(sample) + 10);
  auto header_only = sample;
  header_only.resize(idat_data(sample) - 8);

  // A changed byte in the compressed data: the chunk's checksum no longer
  // matches.
  auto bad_checksum = sample;
  bad_checksum[idat_data(sample) + 4] ^= 0x55;
  // Samples that are no deflate stream at all, under a correct checksum:
  // only decoding finds it.
  std::vector<std::uint8_t> not_deflate = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  {
    std::vector<std::uint8_t> header;
    test_png::put_u32(header, 5);
    test_png::put_u32(header, 3);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    test_png::put_chunk(not_deflate, "IHDR", header);
    test_png::put_chunk(not_deflate, "IDAT", bytes_of("these bytes are not compressed"));
    test_png::put_chunk(not_deflate, "IEND", {});
  }
  // The header says four rows, the data holds one.
  std::vector<std::uint8_t> one_row(1 + 4 * 4, 0);
  auto rows_missing = test_png::file(4, 4, 8, 6, one_row);

  const auto gif = bytes_of("GIF89a\x01\x00\x01\x00\x00\x00\x00;");
  const auto signature_only = std::vector<std::uint8_t>(sample.begin(), sample.begin() + 8);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<PngSize> size;  // nullopt: refused
    std::string error;
  };
  const std::string damaged = "The picture is damaged or incomplete.";
  const std::string not_png = "The picture is not a PNG file.";
  const std::string too_wide = "The picture is larger than 16384 pixels on a side.";
  const std::string too_many = "The picture has more than 64 megapixels.";
  const Case cases[] = {
      {"valid", sample, PngSize{5, 3}, ""},
      {"widest", test_png::black(16384, 1), PngSize{16384, 1}, ""},
      {"largest", test_png::black(8192, 8192), PngSize{8192, 8192}, ""},
      {"truncated in the data", truncated_in_data, std::nullopt, damaged},
      {"truncated after the header", header_only, std::nullopt, damaged},
      {"bad checksum", bad_checksum, std::nullopt, damaged},
      {"not deflate", not_deflate, std::nullopt, damaged},
      {"rows missing", rows_missing, std::nullopt, damaged},
      {"too wide", test_png::black(16385, 1), std::nullopt, too_wide},
      {"too tall", test_png::black(1, 16385), std::nullopt, too_wide},
      {"too many pixels", test_png::black(8193, 8193), std::nullopt, too_many},
      {"empty", {}, std::nullopt, not_png},
      {"gif", gif, std::nullopt, not_png},
      {"signature only", signature_only, std::nullopt, damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_png(c.bytes);
    if (c.size) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(checked->width, c.size->width);
      EXPECT_EQ(checked->height, c.size->height);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The check may run on a thread that already has a single-threaded COM
// apartment (a window thread); it must neither fail there nor end it.
TEST(PngCheckTest, WorksInASingleThreadedApartment) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_TRUE(check_png(test_png::rgba(5, 3, test_png::sample_pixels())).has_value());
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);  // still initialised
  CoUninitialize();
  CoUninitialize();
}

TEST(PngCheckTest, DecodesToStraightBgra) {
  const auto pixels = test_png::sample_pixels();
  auto picture = decode_png_to_bgra(test_png::rgba(5, 3, pixels));
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->width, 5u);
  EXPECT_EQ(picture->height, 3u);
  ASSERT_EQ(picture->pixels.size(), pixels.size());
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    SCOPED_TRACE(i / 4);
    EXPECT_EQ(picture->pixels[i], pixels[i + 2]);
    EXPECT_EQ(picture->pixels[i + 1], pixels[i + 1]);
    EXPECT_EQ(picture->pixels[i + 2], pixels[i]);
    EXPECT_EQ(picture->pixels[i + 3], pixels[i + 3]);
  }
}

}  // namespace
}  // namespace corvane
