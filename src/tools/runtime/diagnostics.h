#pragma once
// The report a failed script run answers with, and the hints added to the
// engine's messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pennorak::tools::runtime {

// ScriptErrorReport: column, detail, error, hint, line, quote_diagnostics,
// script_path, source.
nlohmann::json report_script_error(std::string_view script, std::string_view message,
                                   std::optional<std::string_view> script_path, std::uint64_t timeout_secs);

// A run whose host process ended without an answer (it crashed or was
// killed): a runtime failure of the host, not of the script, so no
// position is read from the text and the hint says to run it again as is.
nlohmann::json report_host_failure(std::string_view message, std::optional<std::string_view> script_path);

std::string append_runtime_hint(std::string_view message);

std::optional<std::uint64_t> find_error_position(std::string_view text, std::string_view marker);

nlohmann::json quote_character_diagnostics(std::string_view line);

}  // namespace pennorak::tools::runtime
