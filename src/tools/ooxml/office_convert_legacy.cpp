#include "tools/ooxml/office_convert_legacy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/file_read.h"
#include "core/sandbox.h"
#include "util/child_process.h"
#include "util/program_files.h"
#include "util/temp_dir.h"
#include "util/unicode.h"

namespace pennorak::tools {

namespace {
constexpr const char* kTmpShimName = "pennorak-office-tmp.so";
}  // namespace
namespace {

namespace fs = std::filesystem;

constexpr auto kMemoryCheck = std::chrono::milliseconds(100);

struct Filter {
  const char* ext;
  const char* filter;
};
constexpr Filter kFilters[] = {
    {"docx", "docx:MS Word 2007 XML"},
    {"xlsx", "xlsx:Calc MS Excel 2007 XML"},
    {"pptx", "pptx:Impress MS PowerPoint 2007 XML"},
};

std::string profile_item(std::string_view path, std::string_view name, std::string_view value) {
  return fmt::format("<item oor:path=\"{}\"><prop oor:name=\"{}\" oor:op=\"fuse\"><value>{}</value></prop></item>\n",
                     path, name, value);
}

// The private profile's settings. A document is someone else's: its links
// (linked pictures, external data, DDE) are never fetched or updated and its
// macros never run. Calc may recalculate OOXML formulas on load.
std::string profile_settings(bool recalculate_on_load) {
  std::string items;
  items += profile_item("/org.openoffice.Office.Common/Security/Scripting", "BlockUntrustedRefererLinks", "true");
  items += profile_item("/org.openoffice.Office.Common/Security/Scripting", "MacroSecurityLevel", "3");
  items += profile_item("/org.openoffice.Office.Common/Security/Scripting", "DisableMacrosExecution", "true");
  // Calc: 1 = never; Writer: 2 = never.
  items += profile_item("/org.openoffice.Office.Calc/Content/Update", "Link", "1");
  items += profile_item("/org.openoffice.Office.Writer/Content/Update", "Link", "2");
  if (recalculate_on_load) {
    items += profile_item("/org.openoffice.Office.Calc/Formula/Load", "OOXMLRecalcMode", "0");
    items += profile_item("/org.openoffice.Office.Calc/Formula/Load", "ODFRecalcMode", "0");
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
         items + "</oor:items>\n";
}

std::string file_uri(const fs::path& p) {
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string last_lines(const fs::path& log) {
  std::ifstream in(log);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // LibreOffice's own message; the helper warnings of the toolkit are noise.
    if (line.find("Error") != std::string::npos || line.find("error") != std::string::npos) {
      if (!out.empty()) out += "; ";
      out += line;
    }
  }
  return out;
}

}  // namespace

std::expected<void, OfficeRunError> run_office_conversion(const fs::path& source, const fs::path& dest,
                                                          const OfficeRunOptions& options) {
  using Kind = OfficeRunError::Kind;
  std::string ext = dest.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string lower = util::ascii_lower(ext);
  const Filter* filter = nullptr;
  for (const auto& f : kFilters)
    if (lower == f.ext) filter = &f;
  if (!filter) return std::unexpected(OfficeRunError{Kind::Failed, fmt::format("unsupported format: {}", ext.empty() ? "(none)" : ext)});
  if (options.cancel && options.cancel->is_cancelled()) return std::unexpected(OfficeRunError{Kind::Cancelled, "cancelled"});

  std::error_code ec;
  auto profile = util::TempDir::create(util::TempKind::Office);
  if (!profile) return std::unexpected(OfficeRunError{Kind::Failed, core::os_error_text(profile.error().value())});
  fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  auto out_dir = util::TempDir::create(parent, util::TempKind::Convert);
  if (!out_dir) return std::unexpected(OfficeRunError{Kind::Failed, core::os_error_text(out_dir.error().value())});
  fs::create_directories(profile->path() / "user", ec);
  {
    std::ofstream settings(profile->path() / "user" / "registrymodifications.xcu");
    settings << profile_settings(options.recalculate_on_load);
    if (!settings.flush()) return std::unexpected(OfficeRunError{Kind::Failed, "cannot write the LibreOffice profile"});
  }
  // LibreOffice names its output after the source's stem: give it a fixed one.
  std::string src_ext = options.source_ext.empty() ? source.extension().string() : options.source_ext;
  fs::path input = profile->path() / ("input" + src_ext);
  // A private copy: LibreOffice never opens a project path again (a folder
  // swapped for a link meanwhile), and source may be an open descriptor's path.
  // Copied from the file opened and checked here, and only up to the limit.
  auto checked = core::open_regular_file(source);
  if (!checked) return std::unexpected(OfficeRunError{Kind::Failed, checked.error()});
  if (auto size = core::checked_file_size(checked->get()); !size)
    return std::unexpected(OfficeRunError{Kind::Failed, size.error()});
  if (!fs::copy_file(core::fd_path(checked->get()), input, ec))
    return std::unexpected(OfficeRunError{Kind::Failed, ec ? core::os_error_text(ec.value()) : std::string("copy failed")});
  fs::path log = profile->path() / "log.txt";

  std::vector<std::string> args = {options.program,
                                   // LibreOffice keeps its settings in the installation's user/.
                                   "-env:UserInstallation=" + file_uri(profile->path()),
                                   "--headless",
                                   "--invisible",
                                   "--nologo",
                                   "--norestore",
                                   "--nodefault",
                                   "--nolockcheck",
                                   "--convert-to",
                                   filter->filter,
                                   "--outdir",
                                   out_dir->path().string(),
                                   input.string()};
  core::FileHandle log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log_fd.get() < 0) return std::unexpected(OfficeRunError{Kind::Failed, core::os_error_text(errno)});
  util::ChildSpec spec;
  spec.argv = std::move(args);
  // LibreOffice is told to use no proxy, and its network namespace (where
  // the system gives one) has no route at all.
  spec.env = util::environment_without_proxies({"TMPDIR"});
  // Its caches, settings and temporaries go to its profile, the one folder
  // of its own it may write in.
  std::erase_if(*spec.env, [](const std::string& e) { return e.starts_with("XDG_"); });
  spec.env->push_back("TMPDIR=" + profile->path().string());
  for (auto [name, folder] : {std::pair{"CACHE", "cache"}, {"CONFIG", "config"}, {"DATA", "data"}}) {
    fs::create_directories(profile->path() / folder, ec);
    spec.env->push_back(fmt::format("XDG_{}_HOME={}", name, (profile->path() / folder).string()));
  }
  spec.fds = {{log_fd.get(), 1}, {log_fd.get(), 2}};
  // Its start script goes back to the folder it was started from, which
  // its own /tmp would hide where ours lies below /tmp: it starts in its
  // profile (below), seen from every working folder of ours.
  spec.no_network = true;
  // It reads the system and its private copy, and writes in its profile
  // and the output folder only.
  spec.files = util::system_file_access();
  spec.files->write = {profile->path(), out_dir->path()};
  // Its shared extension cache, which the distribution links to a folder
  // under /var.
  std::error_code link_ec;
  if (auto cache = fs::canonical("/usr/lib/libreoffice/share/uno_packages/cache", link_ec); !link_ec)
    spec.files->read.push_back(cache);
  // The socket that keeps it a single instance goes in the first shared
  // temporary folder it may write in, and it will not start without one
  // (nor start again, as it does on a fresh profile, without removing it).
  // It has no rights there: a library of ours makes those folders look
  // unwritable to it, so that it takes the folder OSL_SOCKET_PATH names,
  // in its profile, whether or not a /tmp of its own could be made.
  auto shim = util::find_program_file(util::ProgramFiles::Modules, kTmpShimName);
  if (!shim) return std::unexpected(OfficeRunError{Kind::Failed, fmt::format("LibreOffice could not start: {} is missing", kTmpShimName)});
  // Named from its working folder: the profile's full path would pass the
  // 107 bytes a socket's name may hold.
  fs::create_directories(profile->path() / "pipe", ec);
  spec.cwd = profile->path() / "pipe";
  spec.env->push_back("OSL_SOCKET_PATH=.");
  std::string preload = "LD_PRELOAD=" + shim->string();
  for (auto it = spec.env->begin(); it != spec.env->end(); ++it)
    if (it->starts_with("LD_PRELOAD=")) {
      preload += ":" + it->substr(11);
      spec.env->erase(it);
      break;
    }
  spec.env->push_back(preload);
  spec.files->read.push_back(*shim);
  spec.private_tmp = true;
  auto child = util::spawn_child(spec);
  log_fd.reset();
  if (!child) return std::unexpected(OfficeRunError{Kind::Failed, fmt::format("LibreOffice could not start: {}", child.error())});
  pid_t pid = child->pid;

  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  // A document can make LibreOffice grow without end: it and what it
  // started are held to the bound together, by the watch that holds other
  // helpers to it too where one is shared.
  auto watch = options.memory_limit ? std::make_shared<util::MemoryWatch>(*options.memory_limit, kMemoryCheck)
               : options.memory_watch ? options.memory_watch
                                      : util::helper_memory_watch();
  std::atomic<bool> over{false};
  auto watched = watch->add(pid, [&over] { over = true; });
  util::MemoryWatch::Busy converting(watch.get());
  // Ended before the watch lets go of its pid, which names it until reaped.
  auto end = [&] {
    watch->remove(watched);
    util::kill_child_group(pid);
  };
  int status = 0;
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc < 0 && errno != EINTR) {
      int e = errno;
      end();
      return std::unexpected(OfficeRunError{Kind::Failed, core::os_error_text(e)});
    }
    bool cancelled = options.cancel && options.cancel->is_cancelled();
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (cancelled || late || over) {
      end();
      if (cancelled) return std::unexpected(OfficeRunError{Kind::Cancelled, "cancelled"});
      if (over)
        return std::unexpected(OfficeRunError{
            Kind::OutOfMemory, fmt::format("LibreOffice used more than {} MB of memory", watch->limit() >> 20)});
      return std::unexpected(OfficeRunError{
          Kind::TimedOut, fmt::format("LibreOffice did not finish within {} s", options.time_limit.count() / 1000.0)});
    }
    if (options.cancel) options.cancel->wait_for(std::chrono::milliseconds(20));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  watch->remove(watched);
  // The watch may have ended it just now.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (over)
    return std::unexpected(OfficeRunError{
        Kind::OutOfMemory, fmt::format("LibreOffice used more than {} MB of memory", watch->limit() >> 20)});
  // The soffice wrapper script reports its program's death by a signal as
  // exit status 128 + the signal.
  int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (!signal && WIFEXITED(status) && WEXITSTATUS(status) > 128) {
    int code = WEXITSTATUS(status) - 128;
    if (code == SIGSEGV || code == SIGABRT || code == SIGBUS || code == SIGILL || code == SIGFPE) signal = code;
  }
  if (signal)
    return std::unexpected(OfficeRunError{Kind::Crashed, fmt::format("LibreOffice stopped by signal {}", signal)});
  fs::path produced = out_dir->path() / ("input." + std::string(filter->ext));
  if (WEXITSTATUS(status) != 0 || !fs::exists(produced)) {
    std::string why = last_lines(log);
    // What it logs of a fork refused tells less than the ceiling itself.
    if (util::reached_process_ceiling(*child))
      why = fmt::format("it started more than {} processes at once", spec.max_processes);
    if (why.empty()) why = fmt::format("exit status {}", WEXITSTATUS(status));
    return std::unexpected(OfficeRunError{Kind::Failed, fmt::format("LibreOffice could not convert {}: {}", source.filename().string(), why)});
  }
  if (::rename(produced.c_str(), dest.c_str()) != 0)
    return std::unexpected(OfficeRunError{Kind::Failed, core::os_error_text(errno)});
  return {};
}

std::expected<void, ToolError> convert_legacy_office(const fs::path& source, const fs::path& dest,
                                                     const OfficeRunOptions& options) {
  auto done = run_office_conversion(source, dest, options);
  if (!done) return std::unexpected(ToolError::execution(done.error().text));
  return {};
}

}  // namespace pennorak::tools
