#include "tools/export/typst_export/project_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "core/sandbox.h"
#include "tools/export/typst_export/templates.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace pennorak::tools {
namespace fs = std::filesystem;

namespace {

// One file may be kMaxTypstFileBytes large; all files of a compile together
// twice that.
constexpr std::uint64_t kMaxTotalBytes = 2 * kMaxTypstFileBytes;
// Files named in the document are handed over up front only when small.
constexpr std::uint64_t kMaxNamedFileBytes = 16ull << 20;
constexpr std::size_t kMaxNamedFiles = 512;
// Each round adds at least one file; a document that keeps asking for more
// stops here.
constexpr int kMaxRounds = 256;

enum class Refusal { None, NotFound, Outside, TooLarge };

std::string parent_vpath(std::string_view vpath) {
  auto slash = vpath.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(vpath.substr(0, slash));
}

// A path as the document writes it, made a rootless project path; none
// when it leaves the root or is not a plain file name.
std::optional<std::string> normalize(std::string_view base_dir, std::string_view text) {
  std::vector<std::string> names;
  std::string joined = text.starts_with('/') ? std::string(text.substr(1)) : std::string(base_dir) + "/" + std::string(text);
  std::size_t at = 0;
  while (at <= joined.size()) {
    auto slash = joined.find('/', at);
    if (slash == std::string::npos) slash = joined.size();
    std::string_view name(joined.data() + at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.emplace_back(name);
  }
  if (names.empty()) return std::nullopt;
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "/") + n;
  return out;
}

class ProjectFiles {
 public:
  ProjectFiles(fs::path root) : root_(std::move(root)) {}

  // Reads a project file beneath the root into the list handed to the
  // compiler; the reason when it cannot be.
  Refusal add(const std::string& vpath, std::uint64_t max_bytes) {
    if (!seen_.insert(vpath).second) return Refusal::None;
    auto refused = [&](const core::SandboxError& e) {
      if (e.kind != core::SandboxErrorKind::EscapesSandbox) return Refusal::NotFound;
      outside_.insert(vpath);
      return Refusal::Outside;
    };
    auto resolved = core::resolve_read_path(root_, vpath);
    if (!resolved) return refused(resolved.error());
    auto fd = core::open_beneath(root_, *resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!fd) return refused(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refusal::NotFound;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes || total_ + size > kMaxTotalBytes) {
      seen_.erase(vpath);  // may still be asked for, under the larger bound
      return Refusal::TooLarge;
    }
    std::string bytes;
    bytes.resize(size);
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    total_ += got;
    if (vpath.ends_with(".typ") && util::is_valid_utf8(bytes)) named_in(vpath, bytes);
    if (util::is_valid_utf8(bytes)) files_.push_back({{"vpath", vpath}, {"text", std::move(bytes)}});
    else files_.push_back({{"vpath", vpath}, {"base64", util::base64_encode(bytes)}});
    return Refusal::None;
  }

  // A built-in file wins over a project file at its path.
  void add_builtin(std::string_view vpath, std::string_view text) {
    auto name = normalize("", vpath);
    if (!name) return;
    seen_.insert(*name);
    files_.push_back({{"vpath", *name}, {"text", text}});
  }

  // Hands over the files the compile could not find; false when none of
  // them could be added. Those outside the project are remembered.
  bool add_missing(const nlohmann::json& missing) {
    bool added = false;
    if (!missing.is_array()) return false;
    for (const auto& m : missing) {
      if (!m.is_string()) continue;
      auto vpath = normalize("", m.get<std::string>());
      if (!vpath || seen_.contains(*vpath)) continue;
      switch (add(*vpath, kMaxTypstFileBytes)) {
        case Refusal::None: added = true; break;
        case Refusal::TooLarge: too_large_.insert(*vpath); seen_.insert(*vpath); break;
        case Refusal::Outside:
        case Refusal::NotFound: break;
      }
    }
    return added;
  }

  const nlohmann::json& files() const { return files_; }
  bool outside(const std::string& vpath) const { return outside_.contains(vpath); }
  bool too_large(const std::string& vpath) const { return too_large_.contains(vpath); }

 private:
  // String literals of a Typst source that name files beside it or from
  // the root ("/..."): handed over with it when they exist and are small.
  void named_in(const std::string& vpath, std::string_view text) {
    std::string dir = parent_vpath(vpath);
    std::size_t at = 0;
    while (named_ < kMaxNamedFiles) {
      auto open = text.find('"', at);
      if (open == std::string_view::npos) break;
      auto close = text.find_first_of("\"\n", open + 1);
      if (close == std::string_view::npos) break;
      at = close + 1;
      if (text[close] != '"') continue;
      std::string_view literal = text.substr(open + 1, close - open - 1);
      if (literal.empty() || literal.size() > 512 || literal.find('.') == std::string_view::npos ||
          literal.find_first_of("\\:@") != std::string_view::npos)
        continue;
      auto named = normalize(dir, literal);
      if (!named || seen_.contains(*named)) continue;
      ++named_;
      if (add(*named, kMaxNamedFileBytes) == Refusal::TooLarge) continue;
    }
  }

  fs::path root_;
  nlohmann::json files_ = nlohmann::json::array();
  std::set<std::string, std::less<>> seen_, outside_, too_large_;
  std::uint64_t total_ = 0;
  std::size_t named_ = 0;
};

// Messages name the project path rather than the compiler's private one.
void rewrite_messages(nlohmann::json& answer, const ProjectFiles& files) {
  std::string workspace = answer.value("workspace", std::string());
  if (workspace.empty()) return;
  const std::string prefix = "file not found (searched at " + workspace + "/";
  for (const char* key : {"errors", "warnings"}) {
    auto list = answer.find(key);
    if (list == answer.end() || !list->is_array()) continue;
    for (auto& d : *list) {
      if (!d.is_object() || !d.contains("message") || !d["message"].is_string()) continue;
      std::string message = d["message"].get<std::string>();
      if (!message.starts_with(prefix)) continue;
      auto end = message.find(')', prefix.size());
      if (end == std::string::npos) continue;
      std::string vpath = message.substr(prefix.size(), end - prefix.size());
      std::string text = "file not found (searched at " + vpath + ")";
      if (auto n = normalize("", vpath); n && files.outside(*n)) text += ": path escapes project sandbox";
      else if (n && files.too_large(*n)) text += ": file too large";
      d["message"] = text + message.substr(end + 1);
    }
  }
}

}  // namespace

std::expected<nlohmann::json, SidecarFailure> compile_project_in_sidecar(nlohmann::json request, const fs::path& root,
                                                                       const std::string& entry_vpath,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       const util::CancelFlag& cancel,
                                                                       std::uint64_t memory, nlohmann::json* handed) {
  ProjectFiles files(root);
  for (const auto& [vpath, text] : typst_virtual_files()) files.add_builtin(vpath, text);
  files.add(entry_vpath, kMaxTypstFileBytes);
  request["main"] = entry_vpath;
  for (int round = 0;; ++round) {
    request["files"] = files.files();
    auto answer = typst_sidecar_request(request, deadline, cancel, memory);
    if (!answer) return answer;
    if (round + 1 < kMaxRounds && files.add_missing(answer->value("missing", nlohmann::json::array()))) continue;
    rewrite_messages(*answer, files);
    if (handed) *handed = files.files();
    return answer;
  }
}

}  // namespace pennorak::tools
