#pragma once
// One print of an HTML page to a PDF file, as the shell's hidden print view
// does it. Tools ask for it through the application handle.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "util/cancel.h"

namespace pennorak::core {

struct HtmlPrintRequest {
  std::filesystem::path root;    // canonical project folder: the only place the page may load files from
  std::filesystem::path page;    // canonical .html file inside root
  std::filesystem::path output;  // the PDF file to write
  bool letter = false;           // paper: Letter, else A4
  bool landscape = false;
  double margin_mm = 15;
  std::chrono::milliseconds limit{30000};  // the whole print, page load included
  std::chrono::milliseconds settle{300};   // after the load, for the page's own scripts
  util::CancelFlag cancel;                 // null: not cancellable
};

struct HtmlPrintFailure {
  enum class Kind { Failed, TimedOut, Cancelled };
  Kind kind = Kind::Failed;
  std::string text;
};

using HtmlPrintResult = std::expected<void, HtmlPrintFailure>;

}  // namespace pennorak::core
