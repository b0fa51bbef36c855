#pragma once
// Handing a file or folder to the desktop: open it with the default program
// for its type, or show it selected in the file manager. Both return once
// the desktop has taken the request; the program is not waited for.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace pennorak::core {

// Shown when there is no desktop to hand a request to.
inline constexpr std::string_view kNoDesktopOpenText = "无法打开：没有可用的桌面会话";
inline constexpr std::string_view kNoDesktopRevealText = "无法在文件管理器中显示：没有可用的桌面会话";

class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  // A file with its default program, a folder in the file manager.
  virtual TextResult<void> open_uri(const std::string& uri) = 0;
  // The item selected in the file manager.
  virtual TextResult<void> reveal(const std::string& uri) = 0;
};

// The file:// URI of an absolute path, escaped as the desktop expects.
std::string file_uri(const std::filesystem::path& path);

// The desktop's opener: GIO for opening, the file manager's D-Bus
// interface for revealing (falling back to opening the parent folder).
SystemOpener& default_system_opener();

}  // namespace pennorak::core
