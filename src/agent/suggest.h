#pragma once
// Ready-made next questions for the page: the prompts over a project's
// files and documents (starter) or a session's recent conversation
// (follow-up), the tolerant reading of the model's reply, and the one
// suggestion request behind generate_suggestions.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine_settings.h"
#include "core/app_state.h"
#include "core/store/db.h"

namespace pennorak::agent {

using DocumentReader = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;

// Never fails: unreadable entries and documents are left out.
std::string build_project_suggestion_prompt(const std::filesystem::path& root, const DocumentReader& read_document);
// The caller holds the store mutex; a failure is the store's error text.
std::expected<std::string, std::string> build_followup_suggestion_prompt(core::Db& db, const std::string& session_id);

// The texts of the reply: a bare array of texts, an object holding a list,
// a fenced block, or the first bracketed array; empty when none reads.
std::vector<std::string> parse_suggestions(std::string_view reply);
// An array's texts, or the texts under "suggestions", "questions" or
// "items" (objects give their `text`); none when no such list exists.
std::optional<std::vector<std::string>> extract_suggestion_list(const nlohmann::json& value);

// The whole request of generate_suggestions: at most 4 ("starter") or 3
// ("followup") texts; a failed or late model call gives the empty list.
std::expected<std::vector<std::string>, std::string> generate_suggestions(const std::shared_ptr<core::AppState>& state,
                                                                          const EngineSettings& settings,
                                                                          const std::string& session_id,
                                                                          const std::string& kind);

// csv, txt and md as they are; other documents need a converter.
std::expected<std::string, std::string> read_plain_document(const std::filesystem::path& path);

}  // namespace pennorak::agent
