/*
 * Probes image files and shrinks them for scripts, using libvips through function pointers looked
 * up at run time. A probe names the format from leading bytes or extension and reads the size from
 * the header; a resize probes first, returns early if nothing needs doing, then decodes, scales,
 * picks an output path, encodes and writes. The library is opened once and shared by all calls.
 * Its failure is reported by `load`, which must come before any other codec call, as later steps
 * rely on the pointers being set.
 */
#include "tools/runtime/images.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "tools/agents_md_guard.h"
#include "tools/io_plan.h"
#include "tools/runtime/file_write.h"
#include "tools/runtime/host_context.h"
#include "util/siphash.h"
#include "util/unicode.h"

namespace pennorak::tools::runtime {
namespace fs = std::filesystem;
namespace {

// Bounds width times height before decoding, which limits memory: 8000x6000 (48 million) passes
// and 9000x6000 (54 million) is refused.
constexpr std::uint64_t kPixelLimit = 50'000'000;

// libvips, and the many libraries under it, is opened on the first image
// call rather than linked: the script host starts for every run, and most
// scripts never touch an image.
constexpr const char* kVipsLibrary = "libvips.so.42";

// The looked-up functions, typed from the header's declarations so calls are checked as if linked.
// They may be called only while `failure` is empty.
struct Vips {
  decltype(&vips_init) init = nullptr;
  decltype(&vips_error_buffer) error_buffer = nullptr;
  decltype(&vips_error_clear) error_clear = nullptr;
  decltype(&vips_pngload) pngload = nullptr;
  decltype(&vips_jpegload) jpegload = nullptr;
  decltype(&vips_gifload) gifload = nullptr;
  decltype(&vips_webpload) webpload = nullptr;
  decltype(&vips_image_get_width) image_get_width = nullptr;
  decltype(&vips_image_get_height) image_get_height = nullptr;
  decltype(&vips_pngsave_buffer) pngsave_buffer = nullptr;
  decltype(&vips_colourspace) colourspace = nullptr;
  decltype(&vips_extract_band) extract_band = nullptr;
  decltype(&vips_cast_uchar) cast_uchar = nullptr;
  decltype(&vips_jpegsave_buffer) jpegsave_buffer = nullptr;
  decltype(&vips_resize) resize = nullptr;
  decltype(&vips_image_hasalpha) image_hasalpha = nullptr;
  std::string failure;  // why the library cannot be used
};

Vips open_vips() {
  Vips v;
  // The handle is not closed after success, as the pointers below are valid only while the library
  // stays loaded.
  void* handle = dlopen(kVipsLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    v.failure = fmt::format("cannot load {}: {}", kVipsLibrary, dlerror());
    return v;
  }
  // dlsym gives null for a missing name; the results are tested together once all are fetched.
  v.init = reinterpret_cast<decltype(&vips_init)>(dlsym(handle, "vips_init"));
  v.error_buffer = reinterpret_cast<decltype(&vips_error_buffer)>(dlsym(handle, "vips_error_buffer"));
  v.error_clear = reinterpret_cast<decltype(&vips_error_clear)>(dlsym(handle, "vips_error_clear"));
  v.pngload = reinterpret_cast<decltype(&vips_pngload)>(dlsym(handle, "vips_pngload"));
  v.jpegload = reinterpret_cast<decltype(&vips_jpegload)>(dlsym(handle, "vips_jpegload"));
  v.gifload = reinterpret_cast<decltype(&vips_gifload)>(dlsym(handle, "vips_gifload"));
  v.webpload = reinterpret_cast<decltype(&vips_webpload)>(dlsym(handle, "vips_webpload"));
  v.image_get_width = reinterpret_cast<decltype(&vips_image_get_width)>(dlsym(handle, "vips_image_get_width"));
  v.image_get_height = reinterpret_cast<decltype(&vips_image_get_height)>(dlsym(handle, "vips_image_get_height"));
  v.pngsave_buffer = reinterpret_cast<decltype(&vips_pngsave_buffer)>(dlsym(handle, "vips_pngsave_buffer"));
  v.colourspace = reinterpret_cast<decltype(&vips_colourspace)>(dlsym(handle, "vips_colourspace"));
  v.extract_band = reinterpret_cast<decltype(&vips_extract_band)>(dlsym(handle, "vips_extract_band"));
  v.cast_uchar = reinterpret_cast<decltype(&vips_cast_uchar)>(dlsym(handle, "vips_cast_uchar"));
  v.jpegsave_buffer = reinterpret_cast<decltype(&vips_jpegsave_buffer)>(dlsym(handle, "vips_jpegsave_buffer"));
  v.resize = reinterpret_cast<decltype(&vips_resize)>(dlsym(handle, "vips_resize"));
  v.image_hasalpha = reinterpret_cast<decltype(&vips_image_hasalpha)>(dlsym(handle, "vips_image_hasalpha"));
  // One missing function rules the library out as a whole, so no later call has to test its own
  // pointer.
  if (!(v.init && v.error_buffer && v.error_clear && v.pngload && v.jpegload && v.gifload && v.webpload && v.image_get_width && v.image_get_height && v.pngsave_buffer && v.colourspace && v.extract_band && v.cast_uchar && v.jpegsave_buffer && v.resize && v.image_hasalpha)) {
    v.failure = fmt::format("{} lacks a function this program uses", kVipsLibrary);
    return v;
  }
  // Comes last because it already calls through the table.
  if (v.init("pennorak") != 0) v.failure = "image library failed to start";
  return v;
}

// Opened (and started) once; every image function goes through it.
const Vips& vips() {
  // The static is initialised once even with several threads calling. A failure is kept too, so
  // later calls get the same text without another attempt.
  static const Vips v = open_vips();
  return v;
}

// libvips appends its messages to a shared buffer, so it is cleared after reading; otherwise the
// next failure would repeat this text.
std::string vips_error_text() {
  std::string text = vips().error_buffer();
  vips().error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image codec failed" : text;
}

// Owns one reference to a libvips image and drops it on destruction. It can be moved but not
// copied, so no reference is released twice.
struct Image {
  VipsImage* p = nullptr;
  Image() = default;
  explicit Image(VipsImage* i) : p(i) {}
  ~Image() {
    if (p) g_object_unref(p);
  }
  Image(const Image&) = delete;
  Image(Image&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  // Swapping leaves the old image in the moved-from object, whose destructor then releases it.
  Image& operator=(Image&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
};

// The codecs' name of a format known from its leading bytes.
std::optional<std::string_view> sniff_format(std::string_view h) {
  // The longest test looks at 12 bytes, so the caller's 32-byte head is enough. Short input fails
  // the prefix tests, and the substr tests check the size first because substr throws past the
  // end.
  auto starts = [&](std::string_view m) { return h.starts_with(m); };
  if (starts("\x89PNG\r\n\x1a\n")) return "Png";
  if (starts("\xFF\xD8\xFF")) return "Jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "Gif";
  if (h.size() >= 12 && starts("RIFF") && h.substr(8, 4) == "WEBP") return "WebP";
  // The explicit length is needed because the signature contains a zero byte, at which a plain
  // literal would end.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "Tiff";
  if (starts("BM")) return "Bmp";
  if (starts(std::string_view("\0\0\1\0", 4))) return "Ico";
  if (starts("#?RADIANCE")) return "Hdr";
  if (starts("\x76\x2f\x31\x01")) return "OpenExr";
  if (starts("farbfeld")) return "Farbfeld";
  if (starts("qoif")) return "Qoi";
  if (starts("DDS ")) return "Dds";
  if (h.size() >= 12 && h.substr(4, 8) == "ftypavif") return "Avif";
  if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return "Pnm";
  return std::nullopt;
}

// The fallback when the bytes are not recognised. It knows Tga and Pcx as well, which the byte
// tests do not cover.
std::optional<std::string_view> format_of_extension(const fs::path& p) {
  std::string ext = util::to_lower_full(p.extension().native());
  if (ext == ".png") return "Png";
  if (ext == ".jpg" || ext == ".jpeg") return "Jpeg";
  if (ext == ".gif") return "Gif";
  if (ext == ".webp") return "WebP";
  if (ext == ".tif" || ext == ".tiff") return "Tiff";
  if (ext == ".bmp") return "Bmp";
  if (ext == ".ico") return "Ico";
  if (ext == ".hdr") return "Hdr";
  if (ext == ".exr") return "OpenExr";
  if (ext == ".ff") return "Farbfeld";
  if (ext == ".qoi") return "Qoi";
  if (ext == ".dds") return "Dds";
  if (ext == ".avif") return "Avif";
  if (ext == ".pbm" || ext == ".pgm" || ext == ".ppm" || ext == ".pam") return "Pnm";
  if (ext == ".tga") return "Tga";
  if (ext == ".pcx") return "Pcx";
  return std::nullopt;
}

// Doubles as the list of formats `load` can decode. The other names serve just to say in an error
// what was found.
std::optional<std::string> mime_of(std::string_view format) {
  if (format == "Png") return "image/png";
  if (format == "Jpeg") return "image/jpeg";
  if (format == "Gif") return "image/gif";
  if (format == "WebP") return "image/webp";
  return std::nullopt;
}

// Loads the image (header only when `header_only`) with the loader of the
// format; the decoder never guesses from the content.
std::expected<Image, std::string> load(const fs::path& path, std::string_view format, bool header_only) {
  if (!vips().failure.empty()) return std::unexpected(vips().failure);
  VipsImage* out = nullptr;
  // Stays -1 for a format without a loader, which then ends in the error return below.
  int rc = -1;
  // Sequential access suffices when no pixels are read; random access lets later steps read them
  // in any order.
  auto access = header_only ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  if (format == "Png")
    rc = vips().pngload(path.c_str(), &out, "access", access, nullptr);
  else if (format == "Jpeg")
    rc = vips().jpegload(path.c_str(), &out, "access", access, nullptr);
  else if (format == "Gif")
    rc = vips().gifload(path.c_str(), &out, "access", access, nullptr);
  else if (format == "WebP")
    rc = vips().webpload(path.c_str(), &out, "access", access, nullptr);
  if (rc != 0 || !out) return std::unexpected(vips_error_text());
  return Image(out);
}

struct Probed {
  ImageProbe probe;
  std::string format;
};

// `name` supplies the extension when `path` is a descriptor path that has none of its own; left
// empty, `path` is used for both.
std::expected<Probed, std::string> probe(const fs::path& path, const fs::path& name = {}) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(core::os_error_text(ec.value()));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(core::os_error_text(errno));
  char head[32] = {};
  std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  // Content comes before the name: JPEG bytes in a file called a.png are reported as Jpeg.
  auto format = sniff_format(std::string_view(head, n));
  if (!format) format = format_of_extension(name.empty() ? path : name);
  if (!format) return std::unexpected(std::string("unsupported image format: None"));
  auto mime = mime_of(*format);
  if (!mime) return std::unexpected(fmt::format("unsupported image format: Some({})", *format));
  // Reads just the header, so the size is known before any pixels are decoded.
  auto img = load(path, *format, true);
  if (!img) return std::unexpected(img.error());
  return Probed{{*mime, static_cast<std::uint32_t>(vips().image_get_width(img->p)),
                 static_cast<std::uint32_t>(vips().image_get_height(img->p)), size},
                std::string(*format)};
}

// Takes non-negative integers. Negative numbers, fractions, 1600.0 and strings give nothing, which
// leaves the caller's default in place.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Refuses absolute paths, drive prefixes such as "C:" and any ".." component, with either slash as
// separator. Components are compared whole, so "a/..b" passes.
bool is_plain_relative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  std::size_t start = 0;
  // The bound includes size() so that an empty last component, as after a trailing slash, is
  // visited and the loop then ends.
  while (start <= text.size()) {
    auto end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string stem_of(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto dot = name.rfind('.');
  // Cuts just the last extension: "x/b.tar.gz" gives "b.tar". A leading dot is kept, so ".png"
  // stays as it is, and "x/" falls back to "image".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.empty()) name = "image";
  for (auto& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name;
}

// Returns the encoded bytes; `quality` has an effect on JPEG alone.
std::expected<std::string, std::string> encode(VipsImage* img, bool png, int quality) {
  void* buf = nullptr;
  std::size_t len = 0;
  int rc;
  if (png) {
    rc = vips().pngsave_buffer(img, &buf, &len, nullptr);
  } else {
    VipsImage* rgb = nullptr;
    VipsImage* bands = nullptr;
    VipsImage* u8 = nullptr;
    // JPEG has no alpha, so the image becomes sRGB, keeps bands 0 to 2 and is cast to 8 bits. Each
    // step runs only if the one before succeeded.
    rc = vips().colourspace(img, &rgb, VIPS_INTERPRETATION_sRGB, nullptr);
    if (rc == 0) rc = vips().extract_band(rgb, &bands, 0, "n", 3, nullptr);
    if (rc == 0) rc = vips().cast_uchar(bands, &u8, nullptr);
    if (rc == 0) rc = vips().jpegsave_buffer(u8, &buf, &len, "Q", quality, "strip", TRUE, nullptr);
    // Steps that did not run left null, so this releases exactly what was made, on success and
    // failure alike.
    for (VipsImage* i : {rgb, bands, u8})
      if (i) g_object_unref(i);
  }
  if (rc != 0) return std::unexpected(vips_error_text());
  std::string out(static_cast<const char*>(buf), len);
  // The buffer belongs to the caller and came from GLib's allocator, so it is freed with g_free
  // once copied.
  g_free(buf);
  return out;
}

}  // namespace

std::expected<ImageProbe, std::string> probe_image_file(const fs::path& path, const fs::path& name) {
  auto p = probe(path, name);
  if (!p) return std::unexpected(p.error());
  return p->probe;
}

// Answers with JSON text giving bytes, height, path and width, for the untouched source or for the
// new file.
std::expected<std::string, std::string> resize_script_image(const fs::path& root, std::string_view path,
                                                            std::string_view options_json) {
  std::uint32_t max_edge = 1600, quality = 82;
  std::optional<std::string> out;
  // Parsing without exceptions turns malformed text into a value that is not an object, so bad
  // options mean defaults, not an error.
  auto opts = nlohmann::json::parse(options_json, nullptr, false);
  if (opts.is_object()) {
    // Clamped, not refused: 0 becomes 1 and 20000 becomes 10000.
    if (auto it = opts.find("maxEdge"); it != opts.end())
      if (auto n = whole_number(*it)) max_edge = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 10000));
    if (auto it = opts.find("quality"); it != opts.end())
      if (auto n = whole_number(*it)) quality = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 100));
    // An empty string counts as no output path, so a cache name is derived.
    if (auto it = opts.find("out"); it != opts.end() && it->is_string() && !it->get<std::string>().empty())
      out = it->get<std::string>();
  }
  auto resolved = script_read_path(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Read what the sandbox checked, whatever happens to the path meanwhile.
  auto opened = core::open_beneath(root, *resolved, O_RDONLY);
  if (!opened) return std::unexpected(opened.error().text());
  // `opened` has to outlive each use of this path, which reaches the file through its descriptor.
  const fs::path source = core::fd_path(opened->get());
  auto probed = probe(source, *resolved);
  if (!probed) return std::unexpected(probed.error());
  const ImageProbe& pr = probed->probe;
  std::uint32_t longest = std::max(pr.width, pr.height);
  // A PNG or JPEG that already fits is answered with its own path and nothing is written. GIF and
  // WebP, or an explicit `out`, go on to be encoded even when small.
  if ((pr.mime == "image/png" || pr.mime == "image/jpeg") && longest <= max_edge && !out)
    return nlohmann::json{{"bytes", pr.bytes}, {"height", pr.height}, {"path", std::string(path)}, {"width", pr.width}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Widened before multiplying: 70000x70000 is 4.9 billion, which would wrap in 32 bits.
  if (static_cast<std::uint64_t>(pr.width) * pr.height > kPixelLimit)
    return std::unexpected(fmt::format("image too large: {}x{} exceeds 50 megapixels", pr.width, pr.height));

  auto ext_format = format_of_extension(*resolved);
  if (!ext_format || !mime_of(*ext_format)) return std::unexpected(std::string("The image format could not be determined"));
  auto decoded = load(source, *ext_format, false);
  if (!decoded) return std::unexpected(decoded.error());
  Image img = std::move(*decoded);
  int w = vips().image_get_width(img.p), h = vips().image_get_height(img.p);
  if (static_cast<std::uint32_t>(std::max(w, h)) > max_edge) {
    // The smaller ratio fits both sides. For 4000x3000 and an edge of 1600 it is min(0.4, 0.533),
    // giving 1600x1200.
    double scale = std::min(static_cast<double>(max_edge) / w, static_cast<double>(max_edge) / h);
    // At least 1 pixel: 5000x1 scales its height to 0.32, which would round to 0.
    int nw = std::max(1, static_cast<int>(std::lround(w * scale)));
    int nh = std::max(1, static_cast<int>(std::lround(h * scale)));
    VipsImage* resized = nullptr;
    // Each axis gets the ratio of its own rounded size, so the result matches nw and nh.
    if (vips().resize(img.p, &resized, static_cast<double>(nw) / w, "vscale", static_cast<double>(nh) / h, "kernel",
                    VIPS_KERNEL_LINEAR, nullptr) != 0)
      return std::unexpected(vips_error_text());
    // The decoded image's reference is released here; libvips operations hold their own references
    // to their inputs.
    img = Image(resized);
  }
  // PNG is kept only where a PNG source has alpha to preserve; everything else becomes JPEG.
  bool png = pr.mime == "image/png" && vips().image_hasalpha(img.p);
  std::string ext = png ? "png" : "jpg";

  std::string out_text;
  if (out) {
    out_text = *out;
  } else {
    // The name depends on path, edge and quality, so repeating a call reuses one file while
    // another quality gets another. For img/a.png at 1600 it is .cache/images/a-1600- plus 16 hex
    // digits and the extension.
    util::SipHasher13 h;
    h.write(path);
    // Separates path from numbers: 0xFF does not occur in UTF-8, so it cannot be taken for part of
    // the path.
    h.write_byte(0xFF);
    std::uint8_t le[4] = {static_cast<std::uint8_t>(max_edge), static_cast<std::uint8_t>(max_edge >> 8),
                          static_cast<std::uint8_t>(max_edge >> 16), static_cast<std::uint8_t>(max_edge >> 24)};
    h.write(le, 4);
    h.write_byte(static_cast<std::uint8_t>(quality));
    out_text = fmt::format(".cache/images/{}-{}-{:016x}.{}", stem_of(path), max_edge, h.finish(), ext);
  }
  // Checked on the text, before any lock is taken or folder made, for given and derived names
  // alike.
  if (!is_plain_relative(out_text)) return std::unexpected(std::string("path escapes project sandbox"));

  // An image never becomes the project's AGENTS.md, scope or not.
  const auto& scope = script_write_scope();
  auto is_agents = writes_agents_md(root, out_text);
  if (is_agents && *is_agents) {
    // The guard runs first so that its own refusal is the one reported; even when it agrees, an
    // image is still refused.
    auto guard = guard_agents_md_write(root, out_text, scope && scope->is_init_turn,
                                       scope && scope->agents_md_approved, std::nullopt);
    if (!guard) return std::unexpected(guard.error());
    return std::unexpected(std::string("AGENTS.md must be UTF-8 text"));
  }
  fs::path target;
  // Within a turn the path returned by the lock is the one written. Without a scope no lock is
  // taken and the sandbox alone resolves the target.
  if (scope) {
    auto locked = scope->lock(out_text);
    if (!locked) return std::unexpected(locked.error());
    target = locked->path;
  } else {
    auto w_path = core::resolve_write_path(root, out_text);
    if (!w_path) return std::unexpected(w_path.error().text());
    target = *w_path;
  }
  // libvips works lazily, so damaged pixel data may first show up here; nothing has been written
  // at this point.
  auto bytes = encode(img.p, png, static_cast<int>(quality));
  if (!bytes) return std::unexpected(bytes.error());
  auto written = write_file_beneath(
      root, target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!written) return std::unexpected(written.error());
  if (out_text != path) record_written_path(out_text);
  // The size is read from the final image, so it reflects any scaling.
  return nlohmann::json{{"bytes", bytes->size()},
                        {"height", vips().image_get_height(img.p)},
                        {"path", out_text},
                        {"width", vips().image_get_width(img.p)}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pennorak::tools::runtime
