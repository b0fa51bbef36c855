#pragma once
// PNG writing of rendered pages: RGB, fast deflate, no row filter. Rendered
// pages are mostly flat colour, where filtering buys little and costs much.
#include <filesystem>

#include "tools/pdf/pdf_engine.h"
#include "util/result.h"

namespace pennorak::tools {

// Writes `bitmap` to `path` (created or replaced); the writer's or the
// system's text on failure.
TextResult<void> write_page_png(const std::filesystem::path& path, const PageBitmap& bitmap);

}  // namespace pennorak::tools
