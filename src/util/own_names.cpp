#include "util/own_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "util/unicode.h"

namespace pennorak::util {
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A name's tail: 6 random hex digits, then 10 keyed ones. Short, so that a
// folder's name leaves room for the sockets made below it (a socket's path
// is at most 107 bytes); the tag already tells processes apart, and a
// guess at the keyed digits is tried only by planting a name and waiting
// for the next clean-up.
constexpr std::size_t kRandomDigits = 6;
constexpr std::size_t kKeyedDigits = 10;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// Fills out from the system's randomness; the errno when it gives none.
int fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

struct NameKey {
  std::mutex mutex;
  std::array<unsigned char, 32> bytes{};
  bool ready = false;
  NameKey() { ready = fill_random(bytes.data(), bytes.size()) == 0; }
};
NameKey name_key;

// The keyed digits of a name: over the folder, the entry's kind, the name
// without them, and what follows them. None while there is no key (a
// process whose system gave it no randomness and that was given none).
std::optional<std::string> name_mac(const FolderId& where, EntryKind kind, std::string_view body,
                                    std::string_view rest) {
  unsigned char out[kKeyedDigits / 2];
  crypto_generichash_state state;
  {
    std::lock_guard lock(name_key.mutex);
    if (!name_key.ready) {
      // The draw at load failed: try again rather than key with zeros.
      if (fill_random(name_key.bytes.data(), name_key.bytes.size()) != 0) return std::nullopt;
      name_key.ready = true;
    }
    crypto_generichash_init(&state, name_key.bytes.data(), name_key.bytes.size(), sizeof out);
  }
  unsigned char head[17];
  std::memcpy(head, &where.dev, 8);
  std::memcpy(head + 8, &where.ino, 8);
  head[16] = static_cast<unsigned char>(kind);
  crypto_generichash_update(&state, head, sizeof head);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  const unsigned char sep = 0;
  crypto_generichash_update(&state, &sep, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
  crypto_generichash_final(&state, out, sizeof out);
  return to_hex(out, sizeof out);
}

std::expected<std::string, std::error_code> keyed_name(const FolderId& where, EntryKind kind, std::string_view prefix,
                                                       std::string_view owner, std::string_view rest) {
  unsigned char random[kRandomDigits / 2];
  if (int err = fill_random(random, sizeof random); err != 0) return std::unexpected(errno_code(err));
  std::string body = std::string(prefix) + std::string(owner) + to_hex(random, sizeof random);
  auto mac = name_mac(where, kind, body, rest);
  if (!mac) return std::unexpected(errno_code(EIO));
  return body + *mac + std::string(rest);
}

// A keyed name under prefix for this folder and kind: its owner tag, its
// rest the part after the keyed digits; none for another name.
std::optional<OwnerTag> keyed_owner(const FolderId& where, EntryKind kind, std::string_view name,
                                    std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto tag = parse_owner_tag(name.substr(prefix.size()));
  constexpr std::size_t tail = kRandomDigits + kKeyedDigits;
  if (!tag || tag->rest.size() < tail || !is_lower_hex(tag->rest.substr(0, tail))) return std::nullopt;
  const std::size_t at = name.size() - tag->rest.size() + kRandomDigits;
  std::string_view rest = name.substr(at + kKeyedDigits);
  auto mac = name_mac(where, kind, name.substr(0, at), rest);
  if (!mac || sodium_memcmp(name.data() + at, mac->data(), kKeyedDigits) != 0) return std::nullopt;
  tag->rest = rest;
  return tag;
}

// Whether s, what a pending name has after its keyed digits, is empty or a
// short "." followed by ASCII letters and digits only.
bool is_plain_suffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != '.' || s.size() > 12) return false;
  for (char c : s.substr(1))
    if (!is_ascii_alnum(c)) return false;
  return true;
}

// The target's extension when short and plain, so tools that look at a
// name's extension see the same kind of file.
std::string_view short_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot);
  return is_plain_suffix(ext) ? ext : std::string_view();
}

bool starts_with_folded(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<EntryKind> entry_kind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return std::nullopt;
}

struct Recognised {
  OwnerTag owner;
  EntryKind kind;
  std::string_view put_back_as;
};

// Whether name, an entry of kind `kind` in the folder `where`, is one of
// the program's own names in a project.
std::optional<Recognised> project_name(const FolderId& where, EntryKind kind, std::string_view name) {
  if (auto tag = keyed_owner(where, kind, name, kPendingPrefix); tag && is_plain_suffix(tag->rest))
    return Recognised{*tag, kind, {}};
  if (kind != EntryKind::Folder) return std::nullopt;
  auto tag = keyed_owner(where, kind, name, kAsidePrefix);
  if (!tag || tag->rest.size() < 2 || tag->rest[0] != '-') return std::nullopt;
  std::string_view own = tag->rest.substr(1);
  if (own == "." || own == ".." || own.find('/') != std::string_view::npos) return std::nullopt;
  return Recognised{*tag, kind, own};
}

// Whether name, an entry of kind `kind` in the folder `where`, is one of
// the program's temporaries in the system's temporary folder.
std::optional<OwnerTag> temp_owner(const FolderId& where, EntryKind kind, std::string_view name) {
  constexpr std::string_view kPrefix = "pennorak-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  auto dash = name.find('-', kPrefix.size());
  if (dash == std::string_view::npos) return std::nullopt;
  return keyed_owner(where, kind, name, name.substr(0, dash + 1));
}

}  // namespace

std::string_view proc_stat_field(std::string_view line, int n) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || n < 3) return {};
  std::string_view rest = line.substr(close + 1);
  for (int i = 3;; ++i) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return {};
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (i == n) return rest.substr(0, end);
    rest.remove_prefix(end);
  }
}

std::string process_start_time(std::string_view pid) {
  if (!all_digits(pid)) return {};
  std::ifstream in("/proc/" + std::string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(proc_stat_field(line, 22));
}

std::string owner_tag() {
  std::string pid = std::to_string(::getpid());
  return pid + "-" + process_start_time(pid) + "-";
}

std::optional<OwnerTag> parse_owner_tag(std::string_view text) {
  auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  OwnerTag tag{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
  if (!all_digits(tag.pid) || !all_digits(tag.start)) return std::nullopt;
  return tag;
}

bool owner_is_gone(const OwnerTag& tag) { return process_start_time(tag.pid) != tag.start; }

void set_name_key(std::string_view key) {
  std::lock_guard lock(name_key.mutex);
  name_key.bytes.fill(0);
  crypto_generichash(name_key.bytes.data(), name_key.bytes.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  name_key.ready = true;
}

std::string name_key_bytes() {
  std::lock_guard lock(name_key.mutex);
  if (!name_key.ready) return {};
  return {reinterpret_cast<const char*>(name_key.bytes.data()), name_key.bytes.size()};
}

void adopt_name_key(std::string_view bytes) {
  std::lock_guard lock(name_key.mutex);
  if (bytes.size() != name_key.bytes.size()) return;
  std::memcpy(name_key.bytes.data(), bytes.data(), bytes.size());
  name_key.ready = true;
}

std::expected<std::string, std::error_code> random_hex16() {
  unsigned char bytes[8];
  if (int err = fill_random(bytes, sizeof bytes); err != 0) return std::unexpected(errno_code(err));
  return to_hex(bytes, sizeof bytes);
}

std::expected<void, std::string> load_name_key(const fs::path& data_dir) {
  auto failed = [](int err) { return std::unexpected(std::error_code(err, std::generic_category()).message()); };
  const fs::path file = data_dir / "names.key";
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      int err = errno;
      ::close(fd);
      if (n < 16) return failed(n < 0 ? err : EINVAL);
      set_name_key({buf, static_cast<std::size_t>(n)});
      return {};
    }
    if (errno != ENOENT) return failed(errno);
    unsigned char key[32];
    if (int err = fill_random(key, sizeof key); err != 0) return failed(err);
    auto random = random_hex16();
    if (!random) return failed(random.error().value());
    // Written whole under a temporary name, so a reader never sees half.
    std::string temp = file.string() + "." + *random;
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return failed(errno);
    bool ok = ::write(out, key, sizeof key) == static_cast<ssize_t>(sizeof key) && ::fsync(out) == 0;
    ::close(out);
    // Another start may have made it meanwhile: its key wins.
    if (!ok || ::link(temp.c_str(), file.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      if (ok && err == EEXIST) continue;
      return failed(ok ? err : EIO);
    }
    ::unlink(temp.c_str());
  }
  return failed(EAGAIN);
}

bool is_reserved_name(std::string_view name) {
  return starts_with_folded(name, kPendingPrefix) || starts_with_folded(name, kAsidePrefix);
}

std::optional<FolderId> folder_id(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<std::string, std::error_code> pending_name(const FolderId& where, EntryKind kind, std::string_view owner,
                                                         std::string_view target) {
  return keyed_name(where, kind, kPendingPrefix, owner, short_extension(target));
}

std::expected<std::string, std::error_code> aside_name(const FolderId& where, std::string_view owner,
                                                       std::string_view own) {
  return keyed_name(where, EntryKind::Folder, kAsidePrefix, owner, "-" + std::string(own));
}

bool is_own_entry(int dir_fd, std::string_view name) {
  if (!is_reserved_name(name)) return false;
  auto where = folder_id(dir_fd);
  struct stat st;
  if (!where || ::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto kind = entry_kind(st);
  return kind && project_name(*where, *kind, name).has_value();
}

std::vector<LeftEntry> entries_left_by_gone_runs(int dir_fd) {
  std::vector<LeftEntry> left;
  auto where = folder_id(dir_fd);
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!where || fd < 0) {
    if (fd >= 0) ::close(fd);
    return left;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return left;
  }
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(kPendingPrefix) && !n.starts_with(kAsidePrefix)) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    auto kind = entry_kind(st);
    if (!kind) continue;
    auto seen = project_name(*where, *kind, n);
    if (seen && owner_is_gone(seen->owner)) left.push_back({std::string(n), *kind, std::string(seen->put_back_as)});
  }
  ::closedir(d);
  return left;
}

std::string temp_prefix(const TempKind& kind) { return "pennorak-" + std::string(kind.word) + "-"; }

std::expected<std::string, std::error_code> temp_name(const FolderId& where, const TempKind& kind,
                                                      std::string_view owner) {
  return keyed_name(where, kind.entry, temp_prefix(kind), owner, kind.suffix);
}

void remove_gone_process_temps(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto where = folder_id(fd);
  ::close(fd);
  if (!where) return;
  std::error_code ec;
  std::vector<fs::path> gone;
  const uid_t me = ::geteuid();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("pennorak-")) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    auto kind = entry_kind(st);
    if (!kind) continue;
    auto owner = temp_owner(*where, *kind, name);
    if (owner && owner_is_gone(*owner)) gone.push_back(it->path());
  }
  // remove_all never follows a link; it removes the link itself.
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace pennorak::util
