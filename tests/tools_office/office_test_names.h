#pragma once
// The names the package tests use unqualified.
#include <filesystem>

#include <nlohmann/json.hpp>

namespace pennorak::tools {}
namespace pennorak::testing {}

using namespace pennorak;
using namespace pennorak::tools;
using namespace pennorak::testing;
using nlohmann::json;
namespace fs = std::filesystem;
