/*
 * Downloads a list of image URLs into one project folder and reports the outcome of each.
 * run_image_download checks the arguments, creates the folder and builds one HTTP client whose
 * hooks apply the download policy; worker threads then draw URLs from a shared counter and run
 * download_one on them. A failure before the workers start refuses the whole call, while a failure
 * of one URL ends up in the failed list beside the others' results. The workers share the client
 * and the set of reserved names.
 */
#include "tools/web/image_download.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/atomic_write.h"
#include "core/sandbox.h"
#include "tools/agents_md_guard.h"
#include "tools/changed_paths.h"
#include "tools/web/image_probe.h"
#include "tools/io_plan.h"
#include "util/curl_library.h"
#include "util/result.h"

namespace pennorak::tools {
namespace {

namespace fs = std::filesystem;
using core::IoAccess;
using nlohmann::json;

struct DownloadOutcome {
  std::string url;
  // Starts out false, so an outcome counts as failed until its file has been written.
  bool ok = false;
  // Set on failure only; path, sizes and format are filled in on success only.
  std::string error;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
};

// The shared pieces of one call.
struct DownloadJob {
  // A reference, so the job must not outlive the call that made it; the workers are joined before
  // that call returns.
  const ToolContext& ctx;
  std::shared_ptr<util::HttpClient> client;
  // The project-relative spelling used in reported paths; folder below is the resolved location
  // used for disk access.
  std::string folder_text;
  fs::path folder;
  fs::path root;
  // Names claimed by the workers of this call, including those whose files are not on disk yet.
  ReservedNames reserved;
};

// Writes through a temporary file in the folder and renames it into place
// without replacing anything, so a reader never sees half an image and an
// existing file is never overwritten.
std::expected<void, std::string> write_new_file(const fs::path& root, const fs::path& folder, const std::string& name,
                                                std::string_view bytes) {
  // The name must be a single path component. Refusing a leading dot also rules out the entries .
  // and .. as well as hidden files.
  if (name.find('/') != std::string::npos || name.empty() || name.front() == '.') {
    return std::unexpected(core::SandboxError::invalid().text());
  }
  // Opened beneath the root anew for each file, so a folder replaced since it was created is
  // judged again at the time of writing.
  auto dir = core::open_beneath(root, folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error().text());

  auto pending = core::PendingFile::in_folder(std::move(*dir), name);
  if (!pending) return std::unexpected(pending.error().text());
  if (auto w = pending->write_all(bytes); !w) return std::unexpected(w.error().text());
  // If another process took the name after allocate_download_filename looked, the commit fails and
  // the URL is reported as failed; no second name is tried.
  if (auto done = pending->commit(core::WriteMode::CreateNew); !done) return std::unexpected(done.error().text());
  return {};
}

// Holds the whole body in memory and touches the disk only after the bytes were recognised as an
// image, so a rejected response neither reserves a name nor leaves a file.
DownloadOutcome download_one(DownloadJob& job, const std::string& url, const DownloadSettings& settings) {
  DownloadOutcome o;
  o.url = url;
  auto failed = [&](std::string text) {
    o.error = std::move(text);
    return o;
  };
  if (auto allowed = check_public_image_url(url, settings.policy); !allowed) return failed(allowed.error());

  util::WaitControl wait;
  // The same wait goes to the request and to each chunk, so a cancel can also interrupt a body
  // that is still arriving.
  wait.cancel = job.ctx.cancel;
  auto response = job.client->send(util::HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}}, wait);
  if (!response) return failed("request failed: " + response.error().message);
  int status = response->status();
  if (status < 200 || status > 299) return failed("HTTP " + std::to_string(status));

  std::string body;
  for (;;) {
    auto chunk = response->next_chunk(wait);
    if (!chunk) return failed("stream error: " + chunk.error().message);
    if (!*chunk) break;
    // Tested before appending, so body never grows past the limit: exactly 15728640 bytes pass,
    // one more fails. Counting received bytes makes a missing or wrong Content-Length harmless to
    // this check.
    if (body.size() + (*chunk)->size() > kDownloadMaxBytes) {
      return failed("exceeds " + std::to_string(kDownloadMaxBytes / (1024 * 1024)) + " MiB size limit");
    }
    body += **chunk;
  }
  if (body.empty()) return failed("empty response body");
  // The format comes from the bytes and also becomes the file extension; the extension in the URL
  // and the Content-Type header play no part.
  auto image = sniff_image_format(body);
  if (!image) return failed("not a supported image");

  auto name = allocate_download_filename(job.reserved, job.folder, download_file_stem(url), image->format);
  if (!name) return failed(std::move(name).error());
  std::string relative = job.folder_text + "/" + *name;
  if (is_agents_md_name(relative)) return failed("write failed: " + core::SandboxError::invalid().text());
  if (auto written = write_new_file(job.root, job.folder, *name, body); !written) {
    return failed("write failed: " + written.error());
  }
  o.ok = true;
  o.path = std::move(relative);
  o.bytes = body.size();
  o.width = image->width;
  o.height = image->height;
  o.format = std::string(image->format);
  return o;
}

// File names depend on the responses, so the plan can name only the folder and claims write access
// to the tree below it. It validates dir just as run_image_download does, which keeps the planned
// and the used folder the same.
PlanStep plan_image_download(Planner& p) {
  const std::string* dir = p.str("dir");
  PNK_TRY(std::string folder, validate_download_dir(dir ? std::optional<std::string_view>(*dir) : std::nullopt));
  return p.push(folder, IoAccess::WriteTree);
}

// The handler as the registry runs it: the fixed limits and rules.
ToolResult image_download_handler(const ToolContext& ctx, json args) { return run_image_download(ctx, std::move(args)); }

}  // namespace

// Takes the last path segment, drops its last extension and replaces what is not an ASCII letter,
// digit or hyphen with an underscore. The path /a/my%20cat.v2.jpg gives my_20cat_v2, since the
// percent escape is not decoded. When curl is unavailable or rejects the URL, path stays empty and
// the result is image.
std::string download_file_stem(std::string_view url) {
  std::string path;
  auto curl = util::load_curl();
  if (CURLU* u = curl ? (*curl)->url() : nullptr) {
    std::string text(url);
    char* p = nullptr;
    if ((*curl)->url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        (*curl)->url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) {
      path = p;
    }
    (*curl)->free(p);
    (*curl)->url_cleanup(u);
  }
  std::string_view segment = path;
  if (auto slash = segment.rfind('/'); slash != std::string_view::npos) segment.remove_prefix(slash + 1);
  // A dot in first place does not start an extension: .png stays whole and ends up as png once the
  // underscore is trimmed.
  if (auto dot = segment.rfind('.'); dot != std::string_view::npos && dot != 0) segment = segment.substr(0, dot);

  std::string stem;
  for (std::size_t i = 0; i < segment.size();) {
    auto c = static_cast<unsigned char>(segment[i]);
    // The lead byte gives the length of a UTF-8 character, so a three-byte character becomes one
    // underscore instead of three.
    std::size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    stem += keep ? static_cast<char>(c) : '_';
    // The bound keeps a character cut off at the end from moving the index past the segment.
    i += std::min(len, segment.size() - i);
  }
  std::size_t first = stem.find_first_not_of('_');
  if (first == std::string::npos) return "image";
  stem = stem.substr(first, stem.find_last_not_of('_') - first + 1);
  // Every character is ASCII by now, so cutting at a byte count cannot split one.
  if (stem.size() > 64) stem.resize(64);
  return stem;
}

std::expected<std::string, std::string> allocate_download_filename(ReservedNames& reserved, const fs::path& folder,
                                                                   std::string_view stem, std::string_view ext) {
  // Held until the function returns, so checking a name and reserving it are one step and two
  // workers cannot choose the same one.
  auto names = reserved.lock();
  if (!names) return std::unexpected("filename mutex poisoned");
  auto taken = [&](const std::string& candidate) {
    std::error_code ec;
    // Does not follow links, so a dangling symlink also counts as taken.
    auto st = fs::symlink_status(folder / candidate, ec);
    return (*names)->contains(candidate) || (!ec && st.type() != fs::file_type::not_found);
  };
  std::string candidate = std::string(stem) + "." + std::string(ext);
  // With cat.png on disk and cat-1.png reserved, the result is cat-2.png.
  for (std::uint64_t n = 1; taken(candidate); ++n) {
    candidate = std::string(stem) + "-" + std::to_string(n) + "." + std::string(ext);
  }
  (*names)->insert(candidate);
  return candidate;
}

ToolResult run_image_download(const ToolContext& ctx, json args, const DownloadSettings& settings) {
  PNK_TRY(std::vector<std::string> urls, parse_download_urls(args));
  std::optional<std::string_view> dir;
  if (args.is_object()) {
    auto it = args.find("dir");
    // The view points into args, which must stay unchanged until validate_download_dir has read
    // it.
    if (it != args.end() && it->is_string()) dir = it->get_ref<const std::string&>();
  }
  PNK_TRY(std::string folder_text, validate_download_dir(dir));
  auto folder = core::resolve_write_path(ctx.project_root, folder_text);
  if (!folder) return std::unexpected(ToolError::sandbox(std::move(folder).error()));
  // Has to come before the folders are created: a symlink among the existing parents could
  // otherwise lead the new directories outside the project.
  PNK_TRY_VOID(check_existing_ancestor_in_root(ctx.project_root, *folder));
  if (auto made = core::create_project_dirs(ctx.project_root, *folder); !made) {
    return std::unexpected(ToolError::execution(made.error().text()));
  }

  util::HttpClientOptions options;
  options.total_timeout = settings.total_timeout;
  options.user_agent = std::string(kDownloadUserAgent);
  // Copied so that the hooks stored in the client own their policy and do not refer back to
  // settings.
  DownloadPolicy policy = settings.policy;
  options.redirect_policy = [policy](std::string_view target, int urls_requested) {
    return download_redirect_policy(target, urls_requested, policy);
  };
  // check_public_image_url does not resolve host names, so the address a name leads to is judged
  // here, when the connection is made.
  options.connect_check = [policy](const sockaddr* address) { return refuse_non_public_address(address, policy); };
  options.resolve = settings.resolve;
  auto client = util::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(ToolError::execution("failed to init HTTP client: " + client.error().message));

  std::error_code ec;
  fs::path root = fs::weakly_canonical(ctx.project_root, ec);
  if (ec) root = ctx.project_root;
  DownloadJob job{ctx, std::move(*client), folder_text, *folder, root, {}};
  // Sized up front so each worker writes only the slot of the index it drew. That needs no lock
  // and keeps the results in the order of the URLs, whichever finishes first.
  std::vector<DownloadOutcome> outcomes(urls.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < urls.size();) {
      // An exception that leaves a thread's function ends the program, so it is turned into the
      // error of this one URL.
      try {
        outcomes[i] = download_one(job, urls[i], settings);
      } catch (const std::exception& e) {
        outcomes[i].url = urls[i];
        outcomes[i].error = std::string("request failed: ") + e.what();
      }
    }
  };
  {
    // The threads join when this block closes; outcomes may be read only after that.
    std::vector<std::jthread> workers;
    // Three URLs with five allowed start three threads. A limit of zero is raised to one, as no
    // thread at all would leave every outcome blank.
    std::size_t n = std::min(std::max<std::size_t>(settings.max_in_flight, 1), urls.size());
    for (std::size_t w = 0; w < n; ++w) workers.emplace_back(worker);
  }

  json downloaded = json::array();
  json failed = json::array();
  for (auto& o : outcomes) {
    if (o.ok) {
      downloaded.push_back({{"bytes", o.bytes},
                            {"format", o.format},
                            {"height", o.height},
                            {"path", o.path},
                            {"url", o.url},
                            {"width", o.width}});
    } else {
      failed.push_back({{"error", o.error}, {"url", o.url}});
    }
  }
  json result = json::object();
  // Counts successes only, and must be read before downloaded is moved away below.
  result["count"] = downloaded.size();
  result["dir"] = folder_text;
  result["downloaded"] = std::move(downloaded);
  result["failed"] = std::move(failed);
  return result;
}

ToolSpec image_download_spec() {
  json parameters = {
      {"type", "object"},
      {"properties",
       {
           {"urls",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"minItems", 1},
             {"maxItems", 20},
             {"description", "Public http(s) image URLs to download (1-20)"}}},
           {"dir",
            {{"type", "string"},
             {"default", "images"},
             {"description", "Project-relative output folder (default 'images'); created if missing"}}},
       }},
      {"required", json::array({"urls"})},
      {"additionalProperties", false},
  };
  // Because changed_paths is set and the schema allows no other properties, unknown_argument
  // refuses a call with a misspelt key, such as folder for dir.
  return {.name = "image_download",
          .label = "下载图片",
          .description = "Download 1-20 public http(s) image URLs to a project folder and return local relative paths. Use this to "
          "localize remote images before inserting them into documents: skill_run / typst_to_pdf / html_to_pdf only "
          "reference local files (the skill_run runtime has no network). Independent of docx/pptx/pdf generation "
          "— it only fetches files. Returns downloaded[] ({url, path, bytes, width, height, format}) and "
          "failed[] ({url, error}); reference the returned path values when building documents.",
          .parameters = std::move(parameters),
          .handler = image_download_handler,
          .plan = plan_image_download,
          .changed_paths = changed_downloaded_paths};
}

}  // namespace pennorak::tools
