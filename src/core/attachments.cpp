/*
 * Turns an image file under the project root into a data URL. The type is checked before the disk
 * is touched, then the path is resolved, opened beneath the root, sized and read whole into memory
 * for encoding. Each failure comes back as a text, so the caller gets either the complete URL or a
 * reason.
 */
#include "core/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sandbox.h"
#include "util/base64.h"

namespace pennorak::core {

bool is_supported_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::string unsupported_image_mime_text(std::string_view mime) {
  return "unsupported image mime: " + std::string(mime);
}

std::string attachment_limit_text() {
  // Whole-number division: 52428800 / 1048576 gives 50. A limit that is no multiple of 1 MB would
  // be shown rounded down.
  return "attachment exceeds " + std::to_string(kAttachmentMaxBytes / (1024 * 1024)) + "MB limit";
}

TextResult<std::string> attachment_data_url(const std::filesystem::path& root, std::string_view path,
                                            std::string_view mime) {
  if (!is_supported_image_mime(mime)) return std::unexpected(unsupported_image_mime_text(mime));
  auto resolved = resolve_read_path(root, path);
  if (!resolved) return std::unexpected("attachment path error: " + resolved.error().text());

  // Opened beneath the root: a swap after resolving cannot read outside it.
  auto opened = open_beneath(root, *resolved, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    // System errors go out bare; other refusals get the same prefix as a path that failed to
    // resolve.
    if (opened.error().kind == SandboxErrorKind::Io) return std::unexpected(opened.error().text());
    return std::unexpected("attachment path error: " + opened.error().text());
  }
  int fd = opened->get();

  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  // A file of exactly 52428800 bytes passes; one byte more is refused before any memory is
  // reserved.
  if (static_cast<std::uint64_t>(st.st_size) > kAttachmentMaxBytes) return std::unexpected(attachment_limit_text());

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A file that grew after the size check is still held to the limit.
    if (bytes.size() > kAttachmentMaxBytes) return std::unexpected(attachment_limit_text());
  }
  return "data:" + std::string(mime) + ";base64," + util::base64_encode(bytes);
}

}  // namespace pennorak::core
