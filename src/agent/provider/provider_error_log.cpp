/*
 * Appends failed model calls to a size-limited JSON Lines log, and separately turns an environment
 * value into a retry policy. An append holds one process-wide mutex while it makes the directory,
 * rotates, formats and writes, so the size check and the move belong to the same append.
 */
#include "agent/provider/provider_error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "util/charset.h"
#include "util/json_write.h"

namespace pennorak::agent {
namespace {

constexpr std::uintmax_t kRotateAbove = 1'000'000;

// Appends within this process are serialised so two lines never interleave
// and two appends never both rotate.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Call it straight after the failing system call, since any later call may change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::string provider_error_record_json(const ProviderErrorRecord& record) {
  util::JsonWriter w;
  w.begin_object();
  w.field("ts", record.ts);
  w.field("session_id", record.session_id);
  w.field("turn_id", record.turn_id);
  w.field("model", record.model);
  w.field("attempts", static_cast<std::uint64_t>(record.attempts));
  write_failure_members(w, record.failure);
  w.end_object();
  return w.take();
}

std::expected<void, std::error_code> append_provider_error_log(const std::filesystem::path& base_dir,
                                                               const ProviderErrorRecord& record) {
  namespace fs = std::filesystem;
  std::lock_guard<std::mutex> lock(log_mutex());
  std::error_code ec;
  fs::path dir = base_dir / "logs";
  // The log holds what services answered: for the owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Reached when the first mkdir fails, as when base_dir is missing. The parents get default
    // permissions; only "logs" is made with 0700, and one that already exists keeps its mode.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  fs::path log = dir / "provider-errors.jsonl";

  std::error_code size_ec;
  auto size = fs::file_size(log, size_ec);
  // No log yet means an error from file_size and no rotation. Exactly 1,000,000 bytes stay;
  // 1,000,001 are moved, replacing the previous rotated file.
  if (!size_ec && size > kRotateAbove) {
    std::error_code rename_ec;
    fs::rename(log, dir / "provider-errors.1.jsonl", rename_ec);  // a failed move keeps appending here
  }

  std::string line = provider_error_record_json(record);
  line += '\n';

  // O_APPEND puts each write at the current end, even if another process has added lines since.
  // The mode counts only when the file is created.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t off = 0;
  // A write may take only part of the line, so the rest is sent from off; an interrupted call is
  // repeated.
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can overwrite errno.
      auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

RetryPolicy retry_policy_from(std::optional<std::string_view> value) {
  RetryPolicy policy;
  if (!value || !util::is_valid_utf8(*value)) return policy;
  std::string_view v = *value;
  // One plus sign is accepted: "+3" gives 3, while "++3", "-1" and " 3" give the default. "0" is
  // valid and sets max_retries to 0.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return policy;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return policy;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot wrap.
    if (n > std::numeric_limits<std::uint32_t>::max()) return policy;
  }
  policy.max_retries = static_cast<std::uint32_t>(n);
  return policy;
}

RetryPolicy read_provider_retries() {
  const char* raw = std::getenv("PENNORAK_PROVIDER_RETRIES");
  if (!raw) return retry_policy_from(std::nullopt);
  return retry_policy_from(std::string_view(raw));
}

}  // namespace pennorak::agent
