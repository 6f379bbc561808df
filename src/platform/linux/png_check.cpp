// check_png with libpng: the size is checked against the limits before a
// row is decoded, then every row is decoded (one row buffer at a time) so
// that a truncated or corrupt stream is found here and not by the program
// that pastes it.
#include "platform/png_check.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace corvane {
namespace {

constexpr const char* kNotPng = "The picture is not a valid PNG image.";
constexpr const char* kTooLarge =
    "The picture is larger than 16384 × 16384 pixels or 64 megapixels.";
// Text, palette and other ancillary chunks a picture may carry, and what
// libpng may allocate for them: generous for a screenshot, far below the
// memory a hostile file could otherwise ask for.
constexpr png_uint_32 kMaxAncillaryChunks = 1000;
constexpr png_alloc_size_t kMaxChunkBytes = 8 * 1024 * 1024;

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  bool too_large = false;  // the failure was a size over the limits
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (length > reader->bytes.size() - reader->offset) png_error(png, "truncated");
  std::memcpy(out, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
}

// libpng's own messages only tell a size over the user limits (a warning
// just before the header's error) from every other failure; they never
// reach the caller.
void note_size_refusal(png_structp png, png_const_charp message) {
  if (std::strstr(message, "exceeds user limit") != nullptr) {
    static_cast<Reader*>(png_get_io_ptr(png))->too_large = true;
  }
}
void on_error(png_structp png, png_const_charp message) {
  note_size_refusal(png, message);
  png_longjmp(png, 1);
}
void on_warning(png_structp png, png_const_charp message) { note_size_refusal(png, message); }

}  // namespace

std::expected<PngSize, std::string> check_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return std::unexpected(std::string(kNotPng));
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) return std::unexpected(std::string(kNotPng));
  png_infop info = png_create_info_struct(png);
  const auto reader = std::make_unique<Reader>(Reader{bytes});
  // The reader and the row are made before setjmp and changed only behind
  // their pointers, so a longjmp finds them intact.
  const auto row = std::make_unique<std::vector<png_byte>>();
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string(kNotPng));
  }
  png_set_read_fn(png, reader.get(), read_bytes);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(std::string(reader->too_large ? kTooLarge : kNotPng));
  }
  png_set_user_limits(png, kMaxClipboardImageSide, kMaxClipboardImageSide);
  png_set_chunk_cache_max(png, kMaxAncillaryChunks);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);

  // The header alone first: a side over the limit fails in png_read_info
  // (user limits), before anything is allocated for the rows.
  png_read_info(png, info);
  const PngSize size{png_get_image_width(png, info), png_get_image_height(png, info)};
  if (std::uint64_t{size.width} * size.height > kMaxClipboardImagePixels) {
    reader->too_large = true;
    png_error(png, "too many pixels");
  }

  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row->resize(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < size.height; ++y) png_read_row(png, row->data(), nullptr);
  }
  // The end of the stream (IEND, and the CRC of the last data chunk).
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return size;
}

}  // namespace corvane
