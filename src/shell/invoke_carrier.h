#pragma once
// `pennorak invoke NAME 'JSON'`: one command through the same dispatcher,
// its answer on standard output and every event as a JSON line on standard
// error. Exit status 0 on a value, 1 on an error text.
#include <filesystem>
#include <ostream>
#include <string_view>

namespace pennorak::shell {

int run_invoke(const std::filesystem::path& data_dir, std::string_view name, std::string_view json_args,
               std::ostream& out, std::ostream& err);

}  // namespace pennorak::shell
