// Pictures through the Windows Imaging Component: the check of PNG files
// from the other computer, and the conversions between PNG and the
// device-independent bitmaps of the Windows clipboard.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>

#include "platform/png_check.h"
#include "platform/windows/windows_platform.h"

namespace corvane {
namespace {

using Microsoft::WRL::ComPtr;

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The check decodes in bands of rows, so that it never holds a whole
// 64-megapixel picture (256 MiB) only to look at it.
constexpr std::uint32_t kCheckBandRows = 64;

// COM on the calling thread for as long as one conversion takes. A thread
// that already lives in a single-threaded apartment keeps it: WIC's
// factory serves both kinds.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  HRESULT result() const { return result_ == RPC_E_CHANGED_MODE ? S_OK : result_; }

 private:
  HRESULT result_;
};

std::string unavailable(HRESULT result) {
  return "The system's picture codec is unavailable: " +
         windows_error_text(static_cast<std::uint32_t>(result));
}

std::string damaged() { return "The picture is damaged or incomplete."; }

std::expected<ComPtr<IWICImagingFactory>, std::string> imaging_factory(const ComScope& com) {
  if (FAILED(com.result())) return std::unexpected(unavailable(com.result()));
  ComPtr<IWICImagingFactory> factory;
  const HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_PPV_ARGS(&factory));
  if (FAILED(result)) return std::unexpected(unavailable(result));
  return factory;
}

// The limits a picture from either side must keep, from its header alone.
std::expected<void, std::string> check_size(UINT width, UINT height) {
  if (width == 0 || height == 0) return std::unexpected(damaged());
  if (width > kMaxClipboardImageSide || height > kMaxClipboardImageSide) {
    return std::unexpected("The picture is larger than " + std::to_string(kMaxClipboardImageSide) +
                           " pixels on a side.");
  }
  if (std::uint64_t{width} * height > kMaxClipboardImagePixels) {
    return std::unexpected("The picture has more than " +
                           std::to_string(kMaxClipboardImagePixels / (1024 * 1024)) +
                           " megapixels.");
  }
  return {};
}

// The first frame of an encoded picture as 32-bit BGRA with straight
// alpha, after its size has passed check_size. Nothing is decoded yet.
struct OpenedPicture {
  ComPtr<IWICBitmapSource> pixels;
  UINT width = 0;
  UINT height = 0;
};

std::expected<OpenedPicture, std::string> open_picture(IWICImagingFactory& factory,
                                                       const GUID& container,
                                                       std::span<const std::uint8_t> bytes) {
  ComPtr<IWICStream> stream;
  HRESULT result = factory.CreateStream(&stream);
  if (FAILED(result)) return std::unexpected(unavailable(result));
  // WIC only reads through this pointer.
  result = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                        static_cast<DWORD>(bytes.size()));
  if (FAILED(result)) return std::unexpected(unavailable(result));
  ComPtr<IWICBitmapDecoder> decoder;
  result = factory.CreateDecoder(container, nullptr, &decoder);
  if (FAILED(result)) return std::unexpected(unavailable(result));
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, &frame))) {
    return std::unexpected(damaged());
  }
  OpenedPicture opened;
  if (FAILED(frame->GetSize(&opened.width, &opened.height))) return std::unexpected(damaged());
  if (auto fits = check_size(opened.width, opened.height); !fits) {
    return std::unexpected(fits.error());
  }
  // Formats without alpha come out opaque.
  result = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.Get(), &opened.pixels);
  if (FAILED(result)) return std::unexpected(damaged());
  return opened;
}

bool copy_rows(IWICBitmapSource& source, UINT width, UINT first_row, UINT rows, std::uint8_t* out) {
  const WICRect rect{0, static_cast<INT>(first_row), static_cast<INT>(width),
                     static_cast<INT>(rows)};
  const UINT stride = width * 4;
  return SUCCEEDED(source.CopyPixels(&rect, stride, stride * rows, out));
}

std::expected<BgraPicture, std::string> decode_all(IWICImagingFactory& factory,
                                                   const GUID& container,
                                                   std::span<const std::uint8_t> bytes) {
  auto opened = open_picture(factory, container, bytes);
  if (!opened) return std::unexpected(opened.error());
  BgraPicture picture;
  picture.width = opened->width;
  picture.height = opened->height;
  picture.pixels.resize(std::size_t{opened->width} * opened->height * 4);
  if (!copy_rows(*opened->pixels.Get(), opened->width, 0, opened->height, picture.pixels.data())) {
    return std::unexpected(damaged());
  }
  return picture;
}

// The encoded PNG file of the BGRA pixels.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(IWICImagingFactory& factory,
                                                                 BgraPicture& picture) {
  const UINT stride = picture.width * 4;
  ComPtr<IWICBitmap> bitmap;
  HRESULT result = factory.CreateBitmapFromMemory(
      picture.width, picture.height, GUID_WICPixelFormat32bppBGRA, stride,
      static_cast<UINT>(picture.pixels.size()), picture.pixels.data(), &bitmap);
  if (FAILED(result)) return std::unexpected(unavailable(result));
  ComPtr<IStream> stream;
  result = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(result)) return std::unexpected(unavailable(result));
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  result = factory.CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
  if (SUCCEEDED(result)) result = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(&frame, nullptr);
  if (SUCCEEDED(result)) result = frame->Initialize(nullptr);
  if (SUCCEEDED(result)) result = frame->SetSize(picture.width, picture.height);
  // An opaque picture is written without the alpha channel, a quarter
  // smaller before compression.
  const bool opaque = [&] {
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
      if (picture.pixels[i] != 0xff) return false;
    }
    return true;
  }();
  WICPixelFormatGUID format = opaque ? GUID_WICPixelFormat24bppBGR : GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(result)) result = frame->SetPixelFormat(&format);
  if (SUCCEEDED(result)) result = frame->WriteSource(bitmap.Get(), nullptr);
  if (SUCCEEDED(result)) result = frame->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  if (FAILED(result)) return std::unexpected(unavailable(result));

  STATSTG stat{};
  result = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(result)) return std::unexpected(unavailable(result));
  std::vector<std::uint8_t> png(static_cast<std::size_t>(stat.cbSize.QuadPart));
  const LARGE_INTEGER start{};
  ULONG read = 0;
  result = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(result)) {
    result = stream->Read(png.data(), static_cast<ULONG>(png.size()), &read);
  }
  if (FAILED(result) || read != png.size()) return std::unexpected(unavailable(result));
  return png;
}

bool is_png(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kPngSignature &&
         std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

}  // namespace

std::expected<PngSize, std::string> check_png(std::span<const std::uint8_t> bytes) {
  // Checked here, not by the decoder: WIC would as readily take a BMP or a
  // JPEG file, which the other side never offers as PNG.
  if (!is_png(bytes)) return std::unexpected("The picture is not a PNG file.");
  ComScope com;
  auto factory = imaging_factory(com);
  if (!factory) return std::unexpected(factory.error());
  auto opened = open_picture(*factory->Get(), GUID_ContainerFormatPng, bytes);
  if (!opened) return std::unexpected(opened.error());
  // Every row is decoded: a file whose header is fine but whose data is
  // cut short or corrupt fails only here.
  const UINT rows = std::min(opened->height, kCheckBandRows);
  std::vector<std::uint8_t> band(std::size_t{opened->width} * rows * 4);
  for (UINT row = 0; row < opened->height; row += rows) {
    const UINT count = std::min(rows, opened->height - row);
    if (!copy_rows(*opened->pixels.Get(), opened->width, row, count, band.data())) {
      return std::unexpected(damaged());
    }
  }
  return PngSize{opened->width, opened->height};
}

std::expected<BgraPicture, std::string> decode_png_to_bgra(std::span<const std::uint8_t> png) {
  if (!is_png(png)) return std::unexpected("The picture is not a PNG file.");
  ComScope com;
  auto factory = imaging_factory(com);
  if (!factory) return std::unexpected(factory.error());
  return decode_all(*factory->Get(), GUID_ContainerFormatPng, png);
}

std::expected<std::vector<std::uint8_t>, std::string> png_from_dib(
    std::span<const std::uint8_t> dib) {
  // A clipboard bitmap is a BMP file without its 14-byte file header: put
  // one in front and let WIC's BMP decoder deal with the many layouts
  // (bit depths, palettes, bit fields, run-length coding, either row order).
  BITMAPINFOHEADER header{};
  if (dib.size() < sizeof header) return std::unexpected(damaged());
  std::memcpy(&header, dib.data(), sizeof header);
  if (header.biSize < sizeof header || header.biSize > dib.size()) {
    return std::unexpected(damaged());
  }
  std::uint64_t colors = header.biClrUsed;
  if (colors == 0 && header.biBitCount <= 8) colors = std::uint64_t{1} << header.biBitCount;
  std::uint64_t offset = header.biSize + colors * sizeof(RGBQUAD);
  // Only the oldest header keeps its three colour masks after itself; the
  // later ones hold them inside.
  if (header.biSize == sizeof header && header.biCompression == BI_BITFIELDS) offset += 12;
  if (offset > dib.size()) return std::unexpected(damaged());

  BITMAPFILEHEADER file{};
  file.bfType = 0x4d42;  // "BM"
  file.bfSize = static_cast<DWORD>(sizeof file + dib.size());
  file.bfOffBits = static_cast<DWORD>(sizeof file + offset);
  std::vector<std::uint8_t> bmp(sizeof file + dib.size());
  std::memcpy(bmp.data(), &file, sizeof file);
  std::memcpy(bmp.data() + sizeof file, dib.data(), dib.size());

  ComScope com;
  auto factory = imaging_factory(com);
  if (!factory) return std::unexpected(factory.error());
  auto picture = decode_all(*factory->Get(), GUID_ContainerFormatBmp, bmp);
  if (!picture) return std::unexpected(picture.error());
  // Many programs leave the alpha bytes of their bitmaps at zero although
  // they mean an opaque picture; a bitmap without a single visible pixel
  // is taken as opaque, as other programs that paste them do.
  auto& pixels = picture->pixels;
  bool all_clear = true;
  for (std::size_t i = 3; i < pixels.size() && all_clear; i += 4) all_clear = pixels[i] == 0;
  if (all_clear) {
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xff;
  }
  return encode_png(*factory->Get(), *picture);
}

}  // namespace corvane
