#pragma once
// Image probing and the scaled copies scripts make before embedding images.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pennorak::tools::runtime {

struct ImageProbe {
  std::string mime;  // image/png, image/jpeg, image/gif or image/webp
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
};

// Format from the leading bytes (else the extension of `name`, by default
// the path's), dimensions from the header; anything but PNG, JPEG, GIF and
// WebP is refused.
std::expected<ImageProbe, std::string> probe_image_file(const std::filesystem::path& path,
                                                        const std::filesystem::path& name = {});

// __pnk_image_resize after its cancel and argument steps: the answer's JSON
// text {"bytes","height","path","width"} or the failure text.
std::expected<std::string, std::string> resize_script_image(const std::filesystem::path& root, std::string_view path,
                                                            std::string_view options_json);

}  // namespace pennorak::tools::runtime
