#pragma once
// The files a Typst compile may read. The compiler reads nothing itself:
// each file it asks for is opened here beneath the project root with the
// file tools' rule (a link out of the project is refused), then handed to
// it; the compile is asked again until it finds every file it needs or
// names only files that cannot be given. Files the document names in
// string literals are handed over up front, so most compiles take one
// round.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/export/typst_export/sidecar.h"
#include "util/cancel.h"

namespace pennorak::tools {

// The most one file handed to a compile may be.
inline constexpr std::uint64_t kMaxTypstFileBytes = 128ull << 20;

// `request` is complete but for its files: the built-in files and the
// entry (at entry_vpath) are added here, and then the project files the
// compile asks for. The answer's "file not found" messages name the
// project path, and a file refused as outside the project says so.
// `handed`, when given, receives the files of the last round: what the
// compiler read, for placing its diagnostics.
std::expected<nlohmann::json, SidecarFailure> compile_project_in_sidecar(
    nlohmann::json request, const std::filesystem::path& root, const std::string& entry_vpath,
    std::chrono::steady_clock::time_point deadline, const util::CancelFlag& cancel, std::uint64_t memory,
    nlohmann::json* handed = nullptr);

}  // namespace pennorak::tools
