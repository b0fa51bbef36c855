#pragma once
// The Typst compiler runs in a Node process of ours (tools/typst-sidecar),
// started on first use and kept warm between calls: one JSON request per
// line on its standard input, one answer per line on its standard output.
// A process is killed when its caller's time limit passes or its turn is
// cancelled, and ends by itself at its memory bound; the next call starts a
// new one. It runs in its own process group, so a terminal's Ctrl-C reaches
// it only as our cancel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "util/cancel.h"
#include "util/child_process.h"

namespace pennorak::tools {

struct SidecarFailure {
  enum class Kind { TimedOut, Cancelled, OutOfMemory, Failed };
  Kind kind;
  std::string text;
};

// The script to run, or none when it is not installed.
std::optional<std::filesystem::path> typst_sidecar_script();

// The address space a sidecar may take (its JavaScript heap is a share of it).
inline constexpr std::uint64_t kTypstSidecarMemory = 3ull << 30;

// How a sidecar running `script` is started, its private folder given; the
// caller adds the descriptors.
util::ChildSpec typst_sidecar_spec(const std::filesystem::path& script, std::uint64_t memory,
                                   const std::filesystem::path& private_dir);

// Sends one request to an idle (or new) sidecar and waits for its answer.
// On a time-out, a cancel or a broken process the process is killed and
// reaped before this returns, so it writes nothing afterwards.
std::expected<nlohmann::json, SidecarFailure> typst_sidecar_request(
    const nlohmann::json& request, std::chrono::steady_clock::time_point deadline, const util::CancelFlag& cancel,
    std::uint64_t memory = kTypstSidecarMemory);

}  // namespace pennorak::tools
