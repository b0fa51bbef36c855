#pragma once
// A Word package whose main part lives elsewhere than word/document.xml,
// as some writers make them: a copy of a real package with the document
// and its relationships renamed, and the content types and the package
// relationships pointed at the new name.
#include <filesystem>
#include <string>
#include <vector>

#include "support/zip_update.h"
#include "tools/ooxml/zip_archive.h"

namespace pennorak::testing {

// False when the source cannot be read or the copy written.
inline bool move_main_part(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::string& folder = "word", const std::string& name = "main.xml") {
  auto zip = tools::ooxml::ZipReader::open(from);
  if (!zip) return false;
  auto replace_all = [](std::string s, const std::string& a, const std::string& b) {
    for (std::size_t at = 0; (at = s.find(a, at)) != std::string::npos; at += b.size()) s.replace(at, a.size(), b);
    return s;
  };
  const std::string moved = folder + "/" + name;
  std::vector<tools::ooxml::ZipEntryChange> changes;
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto info = zip->info(i);
    auto bytes = info ? zip->read_all(i) : std::unexpected(std::string());
    if (!bytes) return false;
    std::string entry = info->name;
    if (entry == "word/document.xml") entry = moved;
    else if (entry == "word/_rels/document.xml.rels") entry = folder + "/_rels/" + name + ".rels";
    else if (entry == "[Content_Types].xml") *bytes = replace_all(*bytes, "/word/document.xml", "/" + moved);
    else if (entry == "_rels/.rels") *bytes = replace_all(*bytes, "word/document.xml", moved);
    changes.push_back({entry, std::move(*bytes)});
  }
  std::error_code ec;
  std::filesystem::remove(to, ec);
  return update_zip(to, changes).has_value();
}

}  // namespace pennorak::testing
