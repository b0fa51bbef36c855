#pragma once
#include <string>

namespace pennorak::util {
// A random version-4 UUID as 36 lowercase characters with hyphens.
std::string new_uuid_v4();
}
