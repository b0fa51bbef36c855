/*
 * Keeps named 32-byte secrets and uses them to seal bytes and check seals. A key is looked for in
 * memory, then in a file under the data folder, and is random when neither gives one; the result
 * stays in memory until set_local_key_folder names a different folder. A seal is a random nonce
 * followed by a tag, and checking it computes the tag again from the nonce it carries. Both sides
 * go through seal_tag, so they must name the same key and pass the same bytes in the same order.
 */
#include "core/local_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace pennorak::core {
namespace {

// Guards both variables below. local_key holds it through the file work too, so two threads asking
// for a new name cannot each make a key.
std::mutex keys_mutex;
std::filesystem::path keys_folder;
std::map<std::string, std::string, std::less<>> keys;

// Also picks the fastest hash code for this processor.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::string random_key() {
  init_sodium();
  std::string key(kLocalKeyBytes, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> read_key(int dir, const std::string& file) {
  // O_NOFOLLOW refuses a link in the key's place, and O_NONBLOCK keeps the open from hanging on a
  // named pipe before the S_ISREG test turns it down.
  Fd f{::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != kLocalKeyBytes) return std::nullopt;
  std::string key(kLocalKeyBytes, '\0');
  if (::read(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) return std::nullopt;
  return key;
}

std::optional<std::string> key_from_file(const std::filesystem::path& data_dir, std::string_view name) {
  const std::filesystem::path dir_path = data_dir / "keys";
  if (::mkdir(dir_path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  Fd dir{::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
  if (dir.fd < 0) return std::nullopt;
  const std::string file = std::string(name) + ".key";
  if (auto key = read_key(dir.fd, file)) return key;
  // Written aside and linked into place, so a reader never sees half a key
  // and of two processes making it at once both keep the one that landed.
  const std::string key = random_key();
  const std::string aside = ".new-" + std::to_string(::getpid()) + "-" + file;
  {
    Fd f{::openat(dir.fd, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return std::nullopt;
    // Flushed before the link is made, so the final name does not appear ahead of the bytes it
    // stands for.
    const bool written = ::write(f.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(f.fd) == 0;
    if (!written) {
      ::unlinkat(dir.fd, aside.c_str(), 0);
      return std::nullopt;
    }
  }
  ::linkat(dir.fd, aside.c_str(), dir.fd, file.c_str(), 0);
  ::unlinkat(dir.fd, aside.c_str(), 0);
  // Read back instead of returning the key made above: linkat does not replace an existing file,
  // so a process that lost the race takes the winner's key. A 31-byte file already in place fails
  // both reads, and local_key then falls back to a random key.
  return read_key(dir.fd, file);
}

}  // namespace

void set_local_key_folder(const std::filesystem::path& data_dir) {
  std::lock_guard lock(keys_mutex);
  if (keys_folder != data_dir) keys.clear();
  keys_folder = data_dir;
}

std::string local_key(std::string_view name) {
  std::lock_guard lock(keys_mutex);
  if (auto found = keys.find(name); found != keys.end()) return found->second;
  std::optional<std::string> key;
  if (!keys_folder.empty()) key = key_from_file(keys_folder, name);
  return keys.emplace(std::string(name), key ? std::move(*key) : random_key()).first->second;
}

namespace {

constexpr std::size_t kNonceBytes = 16;
static_assert(kNonceBytes + crypto_onetimeauth_BYTES == kLocalKeyBytes);

// The tag of the pieces under the one-time key that this nonce and the
// local key give: a fresh key per mark, as the authenticator requires.
std::string seal_tag(std::string_view key_name, std::string_view nonce, std::initializer_list<std::string_view> pieces) {
  const std::string key = local_key(key_name);
  init_sodium();
  unsigned char once[crypto_onetimeauth_KEYBYTES];
  crypto_generichash(once, sizeof once, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_onetimeauth_state state;
  crypto_onetimeauth_init(&state, once);
  for (const auto piece : pieces)
    crypto_onetimeauth_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  std::string tag(crypto_onetimeauth_BYTES, '\0');
  crypto_onetimeauth_final(&state, reinterpret_cast<unsigned char*>(tag.data()));
  sodium_memzero(once, sizeof once);
  return tag;
}

}  // namespace

std::string local_seal(std::string_view key_name, std::initializer_list<std::string_view> pieces) {
  init_sodium();
  std::string nonce(kNonceBytes, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  return nonce + seal_tag(key_name, nonce, pieces);
}

bool local_seal_holds(std::string_view key_name, std::string_view seal, std::initializer_list<std::string_view> pieces) {
  // The length is settled first, since the split at byte 16 and the 16-byte comparison below both
  // count on it.
  if (seal.size() != kLocalKeyBytes) return false;
  const std::string tag = seal_tag(key_name, seal.substr(0, kNonceBytes), pieces);
  return sodium_memcmp(tag.data(), seal.data() + kNonceBytes, tag.size()) == 0;
}

}  // namespace pennorak::core
