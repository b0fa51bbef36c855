#pragma once
// What a compile is handed besides the document: the entry's virtual path
// under the project root and the font folders.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace pennorak::tools {

// The entry relative to the root, "/" separators, no leading separator; or
// "入口文件不在沙箱根目录下: {}" when the root is not a prefix of it.
std::expected<std::string, std::string> typst_entry_vpath(const std::filesystem::path& root,
                                                          const std::filesystem::path& entry);

// PENNORAK_FONTS_DIR, fonts/ beside the executable, Resources/fonts of a
// bundle, fonts/ in the source folder: those that are existing folders.
std::vector<std::filesystem::path> typst_font_folders();

}  // namespace pennorak::tools
