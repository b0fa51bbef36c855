#pragma once
// LibreOffice headless as a child process: one private profile per call
// (links and macros of the document off), no network where the system
// allows a namespace without one, no shell, its own process group, a time
// limit, and the child killed when the turn is cancelled.
// The office conversion tools and the legacy workbook loader build on it.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/tool_error.h"
#include "util/cancel.h"
#include "util/group_memory.h"

namespace pennorak::tools {

struct OfficeRunOptions {
  util::CancelFlag cancel{};
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  // Recalculate every formula of an OOXML workbook when loading it.
  bool recalculate_on_load = false;
  // The source's own extension (".doc") when source is an open descriptor's
  // path, which has none.
  std::string source_ext{};
  // The program to run; tests may point it elsewhere.
  std::string program = "soffice";
  // LibreOffice is ended once it and what it started hold more than this,
  // looked at by a memory watch of its own while it runs...
  std::optional<std::uint64_t> memory_limit{};
  // ...or, without one, by this watch (none: util::helper_memory_watch()),
  // whose one bound it shares with the other helpers on it: the prints.
  std::shared_ptr<util::MemoryWatch> memory_watch{};
};

// Why a run failed: the child's own message, or that it was stopped.
struct OfficeRunError {
  enum class Kind { Failed, Crashed, TimedOut, Cancelled, OutOfMemory } kind = Kind::Failed;
  std::string text;
};

// Converts source into the OOXML package that dest's extension names
// (.docx, .xlsx, .pptx), replacing dest. The output is written into a
// temporary folder beside dest and renamed into place.
std::expected<void, OfficeRunError> run_office_conversion(const std::filesystem::path& source,
                                                          const std::filesystem::path& dest,
                                                          const OfficeRunOptions& options = {});

// The same, with any failure as an Execution error carrying its text.
std::expected<void, ToolError> convert_legacy_office(const std::filesystem::path& source,
                                                     const std::filesystem::path& dest,
                                                     const OfficeRunOptions& options = {});

}  // namespace pennorak::tools
