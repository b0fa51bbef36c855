#pragma once
// The folder chooser of the serve carrier's page: a read-only listing of
// the folders inside the user's home. Nothing outside home is ever listed,
// whatever links or ".." the request holds.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennorak::shell {

struct HomeFolder {
  std::string name;
  std::string path;
};

struct HomeFolderListing {
  std::string path;                   // canonical
  std::optional<std::string> parent;  // none at home itself
  std::string home;
  std::vector<HomeFolder> folders;    // by name; no links, no hidden folders
};

struct HomeFolderError {
  enum class Kind { Outside, NotFound };
  Kind kind;
  std::string text;
};

inline constexpr std::size_t kHomeFolderListLimit = 5000;

// `requested` empty means home. The request is resolved (links included)
// before it is judged, so a link that leads out of home is refused.
std::expected<HomeFolderListing, HomeFolderError> list_home_folders(const std::filesystem::path& home,
                                                                    std::string_view requested);

std::string home_folder_listing_json(const HomeFolderListing& listing);

}  // namespace pennorak::shell
