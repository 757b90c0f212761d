#include "platform/webview2/wic.h"

#include <fmt/format.h>
#include <wincodec.h>

#include <limits>

#include "platform/webview2/com.h"

namespace corvane::platform::webview2 {
namespace {

std::unexpected<std::string> failed(std::string_view step, HRESULT result) {
  return std::unexpected(fmt::format("{}: {}", step, hresult_text(result)));
}

std::expected<ComPtr<IWICImagingFactory>, std::string> imaging_factory() {
  ComPtr<IWICImagingFactory> factory;
  if (const HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
      FAILED(result)) {
    return failed("WIC", result);
  }
  return factory;
}

// The decoder's first frame as straight BGRA. The size is checked before
// CopyPixels, which is where the decoder does the work a huge image costs.
std::expected<BgraPixels, std::string> first_frame(IWICImagingFactory& factory, IWICBitmapDecoder& decoder,
                                                   ImageBounds bounds, UINT columns) {
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  if (const HRESULT result = decoder.GetFrame(0, frame.GetAddressOf()); FAILED(result)) return failed("frame", result);
  if (const HRESULT result = factory.CreateFormatConverter(converter.GetAddressOf()); FAILED(result)) {
    return failed("converter", result);
  }
  // 32bppBGRA, unlike 32bppPBGRA, is not premultiplied.
  if (const HRESULT result = converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                                   nullptr, 0, WICBitmapPaletteTypeCustom);
      FAILED(result)) {
    return failed("pixels", result);
  }
  BgraPixels pixels;
  if (const HRESULT result = converter->GetSize(&pixels.width, &pixels.height); FAILED(result)) {
    return failed("size", result);
  }
  if (pixels.width < bounds.min_width || pixels.width > bounds.max_width || pixels.height < bounds.min_height ||
      pixels.height > bounds.max_height) {
    return std::unexpected(fmt::format("{} × {} pixels is not a size from {} × {} to {} × {}", pixels.width,
                                       pixels.height, bounds.min_width, bounds.min_height, bounds.max_width,
                                       bounds.max_height));
  }
  pixels.columns = columns == 0 ? pixels.width : std::min(columns, pixels.width);
  const UINT stride = pixels.columns * 4;
  const auto size = static_cast<std::uint64_t>(stride) * pixels.height;
  if (size > std::numeric_limits<UINT>::max()) return std::unexpected("the image is too large");
  pixels.bytes.resize(static_cast<std::size_t>(size));
  const WICRect taken{0, 0, static_cast<INT>(pixels.columns), static_cast<INT>(pixels.height)};
  if (const HRESULT result = converter->CopyPixels(&taken, stride, static_cast<UINT>(size), pixels.bytes.data());
      FAILED(result)) {
    return failed("pixels", result);
  }
  return pixels;
}

}  // namespace

std::expected<BgraPixels, std::string> decode_image_file(const std::filesystem::path& file, ImageBounds bounds) {
  auto factory = imaging_factory();
  if (!factory) return std::unexpected(std::move(factory.error()));
  ComPtr<IWICBitmapDecoder> decoder;
  if (const HRESULT result = (*factory)->CreateDecoderFromFilename(
          file.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, decoder.GetAddressOf());
      FAILED(result)) {
    return failed("unreadable", result);
  }
  return first_frame(*factory->Get(), *decoder.Get(), bounds, 0);
}

std::expected<BgraPixels, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes, ImageBounds bounds,
                                                          UINT columns) {
  if (bytes.empty()) return std::unexpected("no image bytes");
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return std::unexpected("the image is too large");
  auto factory = imaging_factory();
  if (!factory) return std::unexpected(std::move(factory.error()));
  // The stream reads `bytes` in place, and the decoder keeps the stream:
  // both are released before this returns, while `bytes` is still there.
  ComPtr<IWICStream> stream;
  if (const HRESULT result = (*factory)->CreateStream(stream.GetAddressOf()); FAILED(result)) {
    return failed("stream", result);
  }
  if (const HRESULT result = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),  // only read
                                                          static_cast<DWORD>(bytes.size()));
      FAILED(result)) {
    return failed("stream", result);
  }
  ComPtr<IWICBitmapDecoder> decoder;
  if (const HRESULT result = (*factory)->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                                                 decoder.GetAddressOf());
      FAILED(result)) {
    return failed("unreadable", result);
  }
  return first_frame(*factory->Get(), *decoder.Get(), bounds, columns);
}

}  // namespace corvane::platform::webview2
