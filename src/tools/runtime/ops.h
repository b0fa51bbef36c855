#pragma once
// The host functions of a script run: files, bytes and text encodings,
// images. Each checks the run's cancel flag first and fails by throwing a
// TypeError whose message is the failure text alone.
#include <expected>
#include <filesystem>
#include <string>

#include "jsc/engine.h"

namespace pennorak::tools::runtime {

// Registers every host function in the engine's global object, holding the
// run's canonical project root for the path-taking ones. On failure the
// engine's error text.
std::expected<void, std::string> register_host_functions(jsc::Engine& engine, const std::filesystem::path& root);

// The project root of the run on this thread, once it is known.
void set_host_functions_root(const std::filesystem::path& root);

// The lenient decoding of __pnk_b64_decode: surrounding white space and
// missing or surplus padding are accepted.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_lenient(std::string_view text);

// UTF-8 decoding that replaces each maximal invalid subpart by U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace pennorak::tools::runtime
