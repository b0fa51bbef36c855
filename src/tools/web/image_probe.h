#pragma once
// What an image file or a downloaded body is, read from its signature and
// its header through libvips, never decoding the pixels.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pennorak::tools {

enum class ImageFormat : std::uint8_t {
  Png, Jpeg, Gif, Webp, Tiff, Bmp,
  Pnm, Tga, Dds, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx,
};

// The format whose signature the first bytes carry.
std::optional<ImageFormat> image_format_from_signature(std::string_view head);
// The format the file name's extension names, any ASCII letter case.
std::optional<ImageFormat> image_format_from_extension(std::string_view name);
// "Png", "Bmp", ... as refusals name them.
std::string_view image_format_name(ImageFormat f);

struct ImageProbe {
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
};

// PNG, JPEG, GIF and WebP only; otherwise "unsupported image format:
// Some(Bmp)" / "... None"; the system's or the codec's text for a file or
// header that cannot be read. The file lies under root and is opened
// beneath it.
TextResult<ImageProbe> probe_image_file(const std::filesystem::path& root, const std::filesystem::path& path);

struct SniffedImage {
  std::string_view format;  // "png", "jpg", "gif", "webp", "tiff" or "bmp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A downloaded body that is one of the six saved formats with a readable
// header; anything else nothing.
std::optional<SniffedImage> sniff_image_format(std::string_view bytes);

}  // namespace pennorak::tools
