#pragma once
// Keys this program keeps to itself, for marks it leaves in files that
// only it may vouch for (a file in a project proves nothing: anyone could
// have written it). Each key is a file in the data folder, which no project
// can reach, made on first use. Without a data folder (a test that builds
// no state) the key is the process's own and holds only within it.
#include <filesystem>
#include <string>
#include <initializer_list>
#include <string_view>

namespace pennorak::core {

inline constexpr std::size_t kLocalKeyBytes = 32;

// The folder the keys live in; set once the data folder is known.
void set_local_key_folder(const std::filesystem::path& data_dir);

// The key of this name, kLocalKeyBytes long. A key file that cannot be
// made or read gives a key of this process instead, so marks made with it
// are trusted by this process only; nothing fails.
std::string local_key(std::string_view name);

// A mark over the pieces joined that only this program can make, with the
// key of that name: kLocalKeyBytes long, a fresh nonce and the tag of a
// one-time authenticator whose key the nonce and the local key give.
std::string local_seal(std::string_view key_name, std::initializer_list<std::string_view> pieces);
// Whether a mark local_seal made holds for these pieces.
bool local_seal_holds(std::string_view key_name, std::string_view seal, std::initializer_list<std::string_view> pieces);

}  // namespace pennorak::core
