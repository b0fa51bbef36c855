#pragma once
// The names of the entries this program makes for itself: the temporaries
// and folders set aside beside a project's files, and the private folders
// and files in the system's temporary folder. All of them have one shape:
//
//   prefix + "<pid>-<start>-" + 6 random hex digits + 10 keyed hex digits + rest
//
// The keyed digits cover the rest of the name, the folder the entry was
// made in (its device and inode) and whether it is a file or a folder, with
// the data folder's secret. So a name recorded by someone else and put on
// another entry (in another folder, or on a file where a folder was made,
// or in the folder of another data folder's run) is nobody's, and only
// what this program made there, and what this user owns, is ever removed.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pennorak::util {

enum class EntryKind : std::uint8_t { File, Folder };

// ---- The owner tag: which process made a name.

// "<pid>-<start>-" for the calling process; read afresh each time, so a
// forked child names itself.
std::string owner_tag();

// Field n (3 or more, numbered as proc(5) numbers them) of a process's stat
// line, read after its name in parentheses, which may hold spaces and
// parentheses itself; empty when the line has none.
std::string_view proc_stat_field(std::string_view line, int n);

// The start time of process pid in clock ticks since boot (field 22 of its
// stat file), or empty when no such process runs.
std::string process_start_time(std::string_view pid);

struct OwnerTag {
  std::string_view pid;    // digits
  std::string_view start;  // digits
  std::string_view rest;   // what follows the tag's last "-"
};

// The tag at the front of text ("<digits>-<digits>-"), or none.
std::optional<OwnerTag> parse_owner_tag(std::string_view text);

// Whether the process a tag names is no longer running: no process with its
// id, or one that started at another time.
bool owner_is_gone(const OwnerTag& tag);

// ---- The key.

// The secret that keys the names (at least 16 bytes). Until it is set, a
// process keys them with one of its own, drawn when the program loads, so
// that a forked child's names are its parent's. Where the system gives no
// randomness for it, no name is made (the makers below fail) until a key
// is set.
void set_name_key(std::string_view key);

// The key as set, for a helper process that writes into projects too
// (adopt_name_key there), so that its names are the program's. Empty while
// there is none.
std::string name_key_bytes();
void adopt_name_key(std::string_view bytes);

// Reads the data folder's secret (names.key), making it on the first run
// (0600), and sets it; the error says what failed.
std::expected<void, std::string> load_name_key(const std::filesystem::path& data_dir);

// 16 random lower-case hex digits, or the error of a system that gives no
// randomness.
std::expected<std::string, std::error_code> random_hex16();

// ---- Names in a project.

inline constexpr std::string_view kPendingPrefix = ".pennorak-tmp-";
// An earlier folder stepping aside while a new one takes its place, where
// the file system cannot exchange two folders; its rest is "-" and the
// folder's own name, so it can be put back.
inline constexpr std::string_view kAsidePrefix = ".pennorak-aside-";

// Whether a name has the shape of the program's own names in a project,
// whoever made it and in any case of letters (a folding file system takes
// ".PENNORAK-TMP-x" for ".pennorak-tmp-x"): no tool, document or script
// makes one; the program's own writes alone do.
bool is_reserved_name(std::string_view name);

// Where an entry is: the folder's device and inode.
struct FolderId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
std::optional<FolderId> folder_id(int dir_fd);

// The name of a temporary of kind `kind` for the target name `target` (its
// short plain extension kept), or of the folder `own` set aside, in the
// folder `where`, for the process the owner tag names.
std::expected<std::string, std::error_code> pending_name(const FolderId& where, EntryKind kind,
                                                         std::string_view owner, std::string_view target);
std::expected<std::string, std::error_code> aside_name(const FolderId& where, std::string_view owner,
                                                       std::string_view own);

// Whether the entry `name` of the open folder dir_fd is one of the
// program's own there: of the full shape, keyed for this folder and for
// the kind of entry it is. Listings leave only these out.
bool is_own_entry(int dir_fd, std::string_view name);

// What a run that is gone left in a folder: entries of this user keyed for
// this folder and their kind, whose process no longer runs.
struct LeftEntry {
  std::string name;
  EntryKind kind;
  std::string put_back_as;  // a folder set aside: its own name; else empty
};
std::vector<LeftEntry> entries_left_by_gone_runs(int dir_fd);

// ---- Names in the system's temporary folder: "pennorak-" + word + "-" + the
// shape above, with the kind's suffix as rest.

struct TempKind {
  std::string_view word;
  EntryKind entry;
  std::string_view suffix;

  // Every kind the program makes; the start-up clean-up knows them by their
  // key, so a new kind is one line here.
  static const TempKind Accept;    // a copy whose tracked changes are accepted
  static const TempKind Convert;   // LibreOffice's output folder
  static const TempKind DuckDb;    // a query engine's spill folder
  static const TempKind Office;    // LibreOffice's profile for one conversion
  static const TempKind Print;     // the print browser's own folder
  static const TempKind Read;      // an office document read as text
  static const TempKind Recalc;    // a workbook recalculated by LibreOffice
  static const TempKind Typst;     // the typesetter's private folder
  static const TempKind Workbook;  // a file: an old-format workbook converted
  static const TempKind Export;    // a file: an exported PDF
};
inline constexpr TempKind TempKind::Accept{"accept", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Convert{"convert", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::DuckDb{"duckdb", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Office{"lo", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Print{"print", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Read{"read", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Recalc{"recalc", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Typst{"typst", EntryKind::Folder, ""};
inline constexpr TempKind TempKind::Workbook{"file", EntryKind::File, ".xlsx"};
inline constexpr TempKind TempKind::Export{"export", EntryKind::File, ".pdf"};

// "pennorak-" + the kind's word + "-".
std::string temp_prefix(const TempKind& kind);

// A fresh name of the kind in the folder `where` for the process the owner
// tag names.
std::expected<std::string, std::error_code> temp_name(const FolderId& where, const TempKind& kind,
                                                      std::string_view owner);

// Removes from dir (the system's temporary folder at start-up) what a run
// of this program that is gone left there: entries of this user keyed for
// that folder and their kind. Everything else is left alone.
void remove_gone_process_temps(const std::filesystem::path& dir);

}  // namespace pennorak::util
