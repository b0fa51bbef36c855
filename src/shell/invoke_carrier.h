#pragma once
// `pennorak invoke NAME 'JSON'`: one command through the same dispatcher,
// its answer on standard output and every event as a JSON line on standard
// error. Exit status 0 on a value, 1 on an error text or a failed turn, whose
// text goes to standard error.
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/engine_settings.h"
#include "core/app_handle.h"

namespace pennorak::shell {

// Writes every agent event to a stream as one JSON line, in the order sent.
class EventLinesHandle : public core::AppHandle {
 public:
  explicit EventLinesHandle(std::ostream& err) : err_(err) {}
  void emit(std::string_view event, const std::string& payload_json) override;
  core::HtmlPrintResult print_html_to_pdf(const core::HtmlPrintRequest& request) override;

  // The message of the last "error" event a turn reported, if any.
  std::optional<std::string> turn_failure();

 private:
  std::ostream& err_;
  std::mutex m_;
  std::optional<std::string> turn_failure_;
};

// A failure's text for standard error, in the page's words: a missing key
// names the service the session's model needs and where a key goes; a
// title the service's words repeat is said once; an answer that could not
// be read is said in a sentence, the engine's words kept as the detail.
std::string failure_text(const std::string& message, std::string_view service_id,
                         const std::filesystem::path& config_path);

// The refusal of a command-line argument that is not a JSON object, or
// nothing for an object.
std::optional<std::string> non_object_refusal(const nlohmann::json& args);

// The refusal of `set_api_key` for a service no model or tool reads (a
// typo would otherwise look like a saved key), or nothing.
std::optional<std::string> unknown_service_refusal(std::string_view command, const nlohmann::json& args);

inline constexpr const char* kInvokeUsage =
    "用法：pennorak invoke 命令名 ['JSON']\n"
    "      pennorak invoke --list           列出全部命令，每行一条\n"
    "      pennorak invoke 命令名 --help    查看命令的参数对象";

// `invoke --list`, `invoke --help` and `invoke NAME --help`, answered from
// the command table alone (no data folder): the exit status, or nothing
// when the arguments ask for neither.
std::optional<int> run_invoke_help(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// `settings` defaults to the program's own (tests point it at fake services).
int run_invoke(const std::filesystem::path& data_dir, std::string_view name, std::string_view json_args,
               std::ostream& out, std::ostream& err, const agent::EngineSettings* settings = nullptr);

}  // namespace pennorak::shell
