#pragma once
// What the data tools answer when memory runs short: one text whatever ran
// short (our reading, the engine's library, the engine itself), naming the
// bound on the address space when the process has one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennorak::tools::data {

// The bound on the address space set for this process, if any.
std::optional<std::uint64_t> address_space_bound();
// The address space mapped now (VmSize); 0 when unreadable.
std::uint64_t address_space_used();

// "memory ran short: {what}", with the bound when there is one.
std::string memory_short_text(std::string_view what);
// Whether a text of the engine says its memory ran out.
bool engine_out_of_memory(std::string_view error);

}  // namespace pennorak::tools::data
