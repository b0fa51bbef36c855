/*
 * Identifies images from their leading bytes and reads their dimensions from the header, for a
 * project file or for a body already in memory. A file goes through one descriptor: signature,
 * then the extension as fallback, then the libvips loader of that format. A body has to carry a
 * signature, and TIFF and BMP are accepted there as well. Both ways share the saved-format table.
 * libvips is set up on first use, and its warnings are kept per thread for the failure text.
 */
#include "tools/web/image_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/io_plan.h"

namespace pennorak::tools {
namespace {

struct Signature {
  std::size_t offset;
  // The length comes from the sv literal, which counts embedded zero bytes: "II*\0"sv is 4 long,
  // where a plain C string would end after 3.
  std::string_view bytes;
  ImageFormat format;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, ImageFormat::Png},
    Signature{0, "\xff\xd8\xff"sv, ImageFormat::Jpeg},
    Signature{0, "GIF87a"sv, ImageFormat::Gif},
    Signature{0, "GIF89a"sv, ImageFormat::Gif},
    Signature{0, "II*\0"sv, ImageFormat::Tiff},
    Signature{0, "MM\0*"sv, ImageFormat::Tiff},
    Signature{0, "DDS "sv, ImageFormat::Dds},
    Signature{0, "BM"sv, ImageFormat::Bmp},
    Signature{0, "\0\0\1\0"sv, ImageFormat::Ico},
    Signature{0, "#?RADIANCE"sv, ImageFormat::Hdr},
    Signature{0, "\x76\x2f\x31\x01"sv, ImageFormat::OpenExr},
    Signature{0, "farbfeld"sv, ImageFormat::Farbfeld},
    Signature{4, "ftypavif"sv, ImageFormat::Avif},
    Signature{0, "qoif"sv, ImageFormat::Qoi},
};

struct Extension {
  std::string_view ext;
  ImageFormat format;
};

// Keys are lower-case because the lookup lowers the file name's extension before comparing.
constexpr std::array kExtensions{
    Extension{"png", ImageFormat::Png},  Extension{"jpg", ImageFormat::Jpeg},   Extension{"jpeg", ImageFormat::Jpeg},
    Extension{"gif", ImageFormat::Gif},  Extension{"webp", ImageFormat::Webp},  Extension{"tif", ImageFormat::Tiff},
    Extension{"tiff", ImageFormat::Tiff}, Extension{"bmp", ImageFormat::Bmp},   Extension{"ico", ImageFormat::Ico},
    Extension{"dds", ImageFormat::Dds},  Extension{"hdr", ImageFormat::Hdr},    Extension{"exr", ImageFormat::OpenExr},
    Extension{"ff", ImageFormat::Farbfeld}, Extension{"avif", ImageFormat::Avif}, Extension{"qoi", ImageFormat::Qoi},
    Extension{"pbm", ImageFormat::Pnm},  Extension{"pgm", ImageFormat::Pnm},    Extension{"ppm", ImageFormat::Pnm},
    Extension{"pam", ImageFormat::Pnm},  Extension{"pnm", ImageFormat::Pnm},    Extension{"tga", ImageFormat::Tga},
    Extension{"pcx", ImageFormat::Pcx},
};

// The last warning libvips gave on this thread; some loaders say why they
// failed only there.
thread_local std::string vips_warning;

// The body runs once per process even when several threads arrive together; the others wait until
// it is done. It has to come before the first load call.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("pennorak") != 0) vips_error_clear();
    // Warnings are kept for the failure text instead of going to stderr.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) { vips_warning = message ? message : ""; },
        nullptr);
    // A cached load would answer for a file that has changed since.
    vips_cache_set_max(0);
  });
}

// Prefers the libvips error buffer, then this thread's last warning, then a fixed text, so a
// refusal is not blank. The buffer is copied before it is cleared, and it must be cleared because
// libvips appends to it: the next failure would otherwise repeat this one.
std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = std::exchange(vips_warning, {});
  if (text.empty()) text = "cannot read image header";
  return text;
}

struct Dimensions {
  std::uint32_t width;
  std::uint32_t height;
};

// Takes over the caller's reference to image and releases it once the numbers are read, so the
// caller must not use or unref it afterwards. A non-zero rc or a null image becomes the libvips
// text.
TextResult<Dimensions> dimensions_of(VipsImage* image, int rc) {
  if (rc != 0 || !image) return std::unexpected(take_vips_error());
  Dimensions d{static_cast<std::uint32_t>(vips_image_get_width(image)),
               static_cast<std::uint32_t>(vips_image_get_height(image))};
  // Animations report the height of their first frame.
  if (vips_image_get_typeof(image, VIPS_META_PAGE_HEIGHT)) {
    // libvips stacks frames into one tall image: with a height of 300 and a page height of 100 the
    // result is 100. A page height that is not positive leaves the full height.
    int page = 0;
    if (vips_image_get_int(image, VIPS_META_PAGE_HEIGHT, &page) == 0 && page > 0) d.height = static_cast<std::uint32_t>(page);
  }
  g_object_unref(image);
  return d;
}

// Header only: libvips loads lazily and nothing here asks for pixels.
TextResult<Dimensions> header_of_file(ImageFormat format, const char* path) {
  ensure_vips();
  // A warning left by an earlier load on this thread would otherwise be given as the reason for
  // this failure.
  vips_warning.clear();
  VipsImage* out = nullptr;
  int rc = -1;
  switch (format) {
    case ImageFormat::Png: rc = vips_pngload(path, &out, nullptr); break;
    case ImageFormat::Jpeg: rc = vips_jpegload(path, &out, nullptr); break;
    case ImageFormat::Gif: rc = vips_gifload(path, &out, nullptr); break;
    case ImageFormat::Webp: rc = vips_webpload(path, &out, nullptr); break;
    default: return std::unexpected("unsupported image format");
  }
  return dimensions_of(out, rc);
}

// Reads the size fields by hand, little-endian. The lambdas do no bounds check, so they may run
// only after the 26-byte test, which covers the last field read, bytes 22 to 25.
std::optional<Dimensions> bmp_header(std::string_view b) {
  // The cast to uint8 comes first because char may be signed, and 0x80 would then fill the upper
  // bits with ones. Bytes 80 02 give 0x80 | 0x02 << 8 = 640.
  auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (b.size() < 26) return std::nullopt;
  std::uint32_t dib = u32(14);
  // A header of this size has 16-bit fields; from 40 up they are signed 32-bit ones, and other
  // sizes are refused.
  if (dib == 12) {
    std::uint32_t w = u16(18), h = u16(20);
    if (w == 0 || h == 0) return std::nullopt;
    return Dimensions{w, h};
  }
  if (dib < 40 || b.size() < 26) return std::nullopt;
  auto w = static_cast<std::int32_t>(u32(18));
  auto h = static_cast<std::int32_t>(u32(22));
  // INT32_MIN has no positive counterpart in 32 bits, so it is refused before the negation below;
  // -480 gives 480.
  if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;  // negative height: rows top-down
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

std::optional<Dimensions> header_of_buffer(ImageFormat format, std::string_view bytes) {
  if (format == ImageFormat::Bmp) return bmp_header(bytes);  // never through ImageMagick
  ensure_vips();
  // The C API wants a non-const pointer, but the loaders just read. libvips takes no copy, so the
  // bytes must outlive the image, which dimensions_of releases before it returns.
  void* data = const_cast<char*>(bytes.data());
  VipsImage* out = nullptr;
  int rc = -1;
  switch (format) {
    case ImageFormat::Png: rc = vips_pngload_buffer(data, bytes.size(), &out, nullptr); break;
    case ImageFormat::Jpeg: rc = vips_jpegload_buffer(data, bytes.size(), &out, nullptr); break;
    case ImageFormat::Gif: rc = vips_gifload_buffer(data, bytes.size(), &out, nullptr); break;
    case ImageFormat::Webp: rc = vips_webpload_buffer(data, bytes.size(), &out, nullptr); break;
    case ImageFormat::Tiff: rc = vips_tiffload_buffer(data, bytes.size(), &out, nullptr); break;
    default: return std::nullopt;
  }
  auto d = dimensions_of(out, rc);
  // The reason is dropped here, but dimensions_of has already emptied the error buffer while
  // building it.
  if (!d) return std::nullopt;
  return *d;
}

// An empty mime marks a format that sniff_image_format accepts and probe_image_file refuses.
struct Accepted {
  ImageFormat format;
  std::string_view name;
  std::string_view mime;
};

constexpr std::array kSaved{
    Accepted{ImageFormat::Png, "png", "image/png"},   Accepted{ImageFormat::Jpeg, "jpg", "image/jpeg"},
    Accepted{ImageFormat::Gif, "gif", "image/gif"},   Accepted{ImageFormat::Webp, "webp", "image/webp"},
    Accepted{ImageFormat::Tiff, "tiff", ""},          Accepted{ImageFormat::Bmp, "bmp", ""},
};

}  // namespace

std::optional<ImageFormat> image_format_from_signature(std::string_view head) {
  for (const auto& s : kSignatures) {
    if (head.size() >= s.offset + s.bytes.size() && head.substr(s.offset, s.bytes.size()) == s.bytes) return s.format;
  }
  // Two separate marks with four variable bytes between them, so this cannot be a row of the
  // table.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

std::optional<ImageFormat> image_format_from_extension(std::string_view name) {
  auto ext = extension_of(final_component(name));
  if (!ext) return std::nullopt;
  std::string lower(*ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : kExtensions)
    if (e.ext == lower) return e.format;
  return std::nullopt;
}

std::string_view image_format_name(ImageFormat f) {
  // Indexed by the enum's value, so the order must follow ImageFormat: Tiff is 4 and finds "Tiff".
  // A new format needs its name at the same position.
  static constexpr std::array<std::string_view, 16> names{"Png", "Jpeg", "Gif",  "WebP",    "Tiff",     "Bmp",
                                                          "Pnm", "Tga",  "Dds",  "Ico",     "Hdr",      "OpenExr",
                                                          "Farbfeld", "Avif", "Qoi", "Pcx"};
  return names[static_cast<std::size_t>(f)];
}

TextResult<ImageProbe> probe_image_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto opened = core::open_beneath(root, path, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  // Size, signature and header are taken through this one descriptor, so they belong to the same
  // file even if the path is replaced meanwhile. opened has to live until the loader is done.
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::os_error_text(errno));
  char head[16];
  ssize_t n;
  do {
    // 16 bytes cover the longest signature test, which needs 12. A shorter file gives a smaller n;
    // an empty one gives 0, matches no signature and leaves the choice to the extension.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(core::os_error_text(errno));

  auto format = image_format_from_signature(std::string_view(head, static_cast<std::size_t>(n)));
  // Content wins over the name: JPEG bytes in a.png report image/jpeg. The name counts when no
  // signature matches, and the loader still has to accept the file.
  if (!format) format = image_format_from_extension(path.filename().native());
  const Accepted* accepted = nullptr;
  // TIFF and BMP have rows here but no mime, so they end as "Some(Tiff)" and "Some(Bmp)" in the
  // refusal.
  for (const auto& a : kSaved)
    if (format && a.format == *format && !a.mime.empty()) accepted = &a;
  if (!accepted) {
    return std::unexpected("unsupported image format: " +
                           (format ? "Some(" + std::string(image_format_name(*format)) + ")" : std::string("None")));
  }
  auto d = header_of_file(*format, core::fd_path(fd).c_str());
  if (!d) return std::unexpected(std::move(d).error());
  return ImageProbe{std::string(accepted->mime), d->width, d->height, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<SniffedImage> sniff_image_format(std::string_view bytes) {
  // There is no name to fall back on, so a body without a known signature gives nothing. substr
  // copes with a short or empty body.
  auto format = image_format_from_signature(bytes.substr(0, 16));
  if (!format) return std::nullopt;
  for (const auto& a : kSaved) {
    if (a.format != *format) continue;
    auto d = header_of_buffer(*format, bytes);
    if (!d) return std::nullopt;
    // The name points into the static table, so the result does not depend on the body's memory.
    return SniffedImage{a.name, d->width, d->height};
  }
  return std::nullopt;
}

}  // namespace pennorak::tools
