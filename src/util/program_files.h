#pragma once
// Where the program's own files are found at run time. A build folder keeps
// everything beside the executable; an installed program keeps its modules
// and helpers in lib/pennorak and its data in share/pennorak, both found
// relative to bin/, so an installed tree can be moved as a whole.
#include <filesystem>
#include <optional>
#include <vector>

namespace pennorak::util {

enum class ProgramFiles {
  Modules,  // loadable modules, helper programs, bundled libraries
  Data,     // scripts and packages read at run time
};

// The folder of the running executable; nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_dir();

// The folders searched for files of `kind`, in order: beside the
// executable, then the installed layout.
std::vector<std::filesystem::path> program_file_dirs(ProgramFiles kind);

// The first of those folders that holds `name` (a file or a folder).
std::optional<std::filesystem::path> find_program_file(ProgramFiles kind, const std::filesystem::path& name);

// As find_program_file; when no folder holds it, the path beside the
// executable, so that opening it fails with an error naming that place.
std::filesystem::path program_file(ProgramFiles kind, const std::filesystem::path& name);

}  // namespace pennorak::util
