#pragma once
// Images attached to user messages: files under the project's
// .cache/attachments folder, limited in type and size, handed to the page
// and the model services as data URLs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pennorak::core {

inline constexpr std::string_view kAttachmentDir = ".cache/attachments";
inline constexpr std::uint64_t kAttachmentMaxBytes = 52428800;  // 50 MB

// Exactly "image/png", "image/jpeg", "image/gif" or "image/webp"; case counts.
bool is_supported_image_mime(std::string_view mime);

// "unsupported image mime: {mime}"
std::string unsupported_image_mime_text(std::string_view mime);

// "attachment exceeds 50MB limit"
std::string attachment_limit_text();

// "data:{mime};base64,{bytes}" of an attachment file inside the canonical
// project root. The content is not checked against the type.
TextResult<std::string> attachment_data_url(const std::filesystem::path& root, std::string_view path,
                                            std::string_view mime);

}  // namespace pennorak::core
