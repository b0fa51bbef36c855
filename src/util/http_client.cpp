/*
 * Sends HTTP requests through libcurl and hands back a response whose body is pulled piece by
 * piece. HttpClient::send calls start once per URL and follows redirects itself, as the redirect
 * policy decides; start sets up a Transfer and runs it until the final head is in. No thread works
 * in the background: a transfer moves only inside pump, whose curl callbacks fill the Transfer
 * that start and next_chunk then read. Each transfer has its own multi handle, while DNS results,
 * TLS sessions and connections go through the client's Shared, which every transfer keeps alive.
 * HttpClient::create must succeed before anything else here touches libcurl.
 */
#include "util/http_client.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/socket.h>
#include <deque>
#include <mutex>

#include "util/charset.h"
#include "util/curl_library.h"
#include "util/unicode.h"

namespace pennorak::util {

using Clock = std::chrono::steady_clock;

namespace {
// The library's functions; loaded by HttpClient::create, which every other
// use here comes after.
const CurlFunctions& curl() { return *load_curl().value(); }
}  // namespace

// Held by shared_ptr by the client and by each transfer, so a response may outlive its client. Its
// address is given to curl as the lock callbacks' user pointer, so it must not move.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data. They are destroyed only
  // after the destructor's body, so share_cleanup can still take them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl().share_cleanup(share);
  }
};

// Everything curl points into while a request runs: body, header lists, error buffer and callback
// data. It stays at one heap address from start on; moving an HttpResponse moves only the pointer
// to it.
struct HttpResponse::Transfer {
  // Released after the destructor's body has cleaned up the easy handle, so the share is never
  // cleaned up while this handle still uses it.
  std::shared_ptr<HttpClient::Shared> shared;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  ConnectCheck connect_check;
  std::string refusal;  // why the connect check refused the last address
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  HttpHeaders pending_headers;  // of the head being read
  HttpHeaders headers;          // of the final head
  int status = 0;
  bool head_done = false;

  // Body pieces not yet taken by next_chunk, oldest first. Some may already be here when the head
  // completes, since one multi_perform can read both.
  std::deque<std::string> chunks;
  // Set once curl reports the end, good or bad; result means something only from then on.
  bool done = false;
  CURLcode result = CURLE_OK;

  // Raised by the callbacks when something moved; pump uses it to push the deadline out and clears
  // it every round.
  bool activity = false;
  curl_off_t seen_up = 0;
  curl_off_t seen_down = 0;

  // The order matters: the easy handle leaves the multi before either is cleaned up, and the lists
  // go last because curl does not copy them. A start that failed halfway leaves null handles,
  // hence the checks.
  ~Transfer() {
    if (easy) {
      if (multi) curl().multi_remove_handle(multi, easy);
      curl().easy_cleanup(easy);
    }
    if (multi) curl().multi_cleanup(multi);
    curl().slist_free_all(header_list);
    curl().slist_free_all(resolve_list);
  }
};

namespace {


std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The flag is shared by every client in the process, so clients created on several threads at once
// still initialise curl a single time.
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// The access kind is ignored: a reader takes the mutex as exclusively as a writer, so the unlock
// callback, which is not told the kind, has one thing to undo.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<HttpClient::Shared*>(userp)->locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<HttpClient::Shared*>(userp)->locks[data].unlock();
}

// Called by curl once per header line, line end included. Lines gather in pending_headers until
// the blank line that ends a head; returning anything but n would make curl abort the transfer.
std::size_t on_header(char* buffer, std::size_t size, std::size_t nitems, void* userp) {
  auto* t = static_cast<HttpResponse::Transfer*>(userp);
  std::size_t n = size * nitems;
  t->activity = true;
  if (t->head_done) return n;  // trailers
  std::string_view line(buffer, n);
  // A status line opens a new head, so fields left from an earlier one are dropped.
  if (line.starts_with("HTTP/")) {
    t->pending_headers.clear();
    return n;
  }
  std::string_view content = trim_line(line);
  if (content.empty()) {
    long code = 0;
    curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // With a 103 followed by a 200, the blank line after the 103 only clears the pending fields;
    // the one after the 200 fills status and headers and ends the wait in start.
    if (code >= 200) {  // 1xx heads are followed by the real one
      t->status = static_cast<int>(code);
      t->headers = std::move(t->pending_headers);
      t->head_done = true;
    }
    t->pending_headers.clear();
    return n;
  }
  // A line that begins with a blank continues the value before it: "X: a" followed by "  b" gives
  // the value "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    t->pending_headers.back().value += ' ';
    t->pending_headers.back().value += content;
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->pending_headers.push_back(
      HttpHeader{std::string(trim_line(line.substr(0, colon))), std::string(trim_line(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* userp) {
  auto* t = static_cast<HttpResponse::Transfer*>(userp);
  std::size_t n = size * nmemb;
  t->activity = true;
  // Copied, because curl reuses its buffer after the call. Empty writes are skipped, so a queued
  // chunk always has bytes.
  if (n > 0) t->chunks.emplace_back(data, n);
  return n;
}

// Curl also calls this when nothing has moved, so only a changed counter counts as activity.
// Upload bytes are noticed here alone; a non-zero return would abort the transfer.
int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<HttpResponse::Transfer*>(userp);
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->activity = true;
  }
  return 0;
}

// Runs for each address curl is about to connect to, after name resolution, so the check judges
// the real address and not the name. After a refusal curl may go on to another address. A
// connection reused from the share opens no socket and does not come through here.
curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<HttpResponse::Transfer*>(userp);
  if (t->connect_check) {
    if (auto refused = t->connect_check(&address->addr)) {
      t->refusal = std::move(*refused);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpError error_from_result(const HttpResponse::Transfer& t) {
  HttpError e;
  // The refusal's own text replaces curl's generic connect error. The result is tested too, so
  // that a refused address followed by one that connected does not hide a later, different
  // failure.
  if (!t.refusal.empty() && t.result == CURLE_COULDNT_CONNECT) return HttpError{HttpErrorKind::Transport, t.refusal};
  long os_errno = 0;
  curl().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  // The system's own connect timeout can reach curl as a plain connect failure; the errno tells it
  // apart.
  e.kind = (t.result == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) ? HttpErrorKind::Timeout
                                                                           : HttpErrorKind::Transport;
  std::string_view detail(t.errbuf);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  e.message = curl().easy_strerror(t.result);
  if (!detail.empty()) {
    e.message += ": ";
    e.message += detail;
  }
  return e;
}

// Drives the transfer until ready() holds or the transfer has ended. The
// cancel flag is looked at before anything else on every round, and a ready
// result wins over a passed deadline. With restart_on_activity every byte
// sent or received pushes the deadline out again.
template <class Ready>
std::expected<void, HttpError> pump(HttpResponse::Transfer& t, const WaitControl& wait, Ready ready,
                                    bool restart_on_activity) {
  const bool has_limit = wait.idle_limit.count() > 0;
  auto deadline = has_limit ? Clock::now() + wait.idle_limit : Clock::time_point::max();
  // At least 1 ms, so that a zero interval does not turn the poll below into a busy loop.
  const auto check = std::max(wait.cancel_check, std::chrono::milliseconds(1));
  bool first = true;
  for (;;) {
    if (wait.cancel && wait.cancel->is_cancelled()) {
      return std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
    }
    // An ended transfer counts as success here even when it failed; the callers look at t.result.
    if (ready() || t.done) return {};
    auto now = Clock::now();
    // Not tested on the first round, so even a very short limit lets curl work once.
    if (!first && now >= deadline) {
      return std::unexpected(HttpError{HttpErrorKind::IdleTimeout, "idle time limit reached"});
    }
    first = false;

    int running = 0;
    CURLMcode mc = curl().multi_perform(t.multi, &running);
    if (mc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::Transport, curl().multi_strerror(mc)});
    }
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(t.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        t.done = true;
        t.result = msg->data.result;
      }
    }
    if (t.activity && restart_on_activity && has_limit) deadline = Clock::now() + wait.idle_limit;
    t.activity = false;
    // Back to the top without polling, so a result already in hand is returned at once, after the
    // cancel check.
    if (ready() || t.done) continue;

    // Sleeps in slices so a cancel is noticed in time: with a 100 ms check and 250 ms left, the
    // waits are at most 100, 100 and then 50 ms. Socket traffic ends a slice early. A passed
    // deadline is clamped to 0, as curl rejects a negative timeout.
    auto wait_for = check;
    if (has_limit) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining < wait_for) wait_for = std::max(remaining, std::chrono::milliseconds(0));
    }
    mc = curl().multi_poll(t.multi, nullptr, 0, static_cast<int>(wait_for.count()), nullptr);
    if (mc != CURLM_OK) {
      return std::unexpected(HttpError{HttpErrorKind::Transport, curl().multi_strerror(mc)});
    }
  }
}

// The absolute URL a Location value names, read against the URL that
// answered with it.
std::optional<std::string> resolve_reference(const std::string& base, std::string_view location) {
  CURLU* u = curl().url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  std::string loc(location);
  // Setting a URL on a handle that already holds one resolves it as a relative reference: path
  // /a/b with location "c" gives /a/c. The flag lets schemes curl does not support through, so the
  // redirect policy gets to judge them.
  if (curl().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl().url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl().url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
    curl().free(text);
  }
  curl().url_cleanup(u);
  return out;
}

}  // namespace

// Names compare without regard to ASCII case, and the first of several equal names wins. The view
// points into headers and lives no longer than they do.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  if (auto loaded = load_curl(); !loaded) return std::unexpected(HttpError{HttpErrorKind::Transport, loaded.error()});
  ensure_global_init();
  auto shared = std::make_shared<Shared>();
  shared->share = curl().share_init();
  if (!shared->share) return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot create HTTP client"});
  curl().share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl().share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl().share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Since every transfer has a multi handle of its own, connections would otherwise end with it;
  // sharing them lets a later request reuse one.
  curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->shared_ = std::move(shared);
  return client;
}

// Returns once the final head is in, with the body still to be read. Any early return destroys the
// Transfer and so drops the request.
std::expected<std::unique_ptr<HttpResponse::Transfer>, HttpError> HttpClient::start(HttpRequest request,
                                                                                     const WaitControl& wait,
                                                                                     std::chrono::milliseconds limit) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->shared = shared_;
  t->multi = curl().multi_init();
  t->easy = curl().easy_init();
  if (!t->multi || !t->easy) return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot start HTTP request"});
  // Moved into the Transfer because curl keeps only a pointer to the body given as
  // CURLOPT_POSTFIELDS.
  t->request_body = std::move(request.body);

  CURL* e = t->easy;
  curl().easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Covers the whole transfer, so it goes on counting while the caller reads the body; 0 sets no
  // limit.
  if (limit.count() > 0) curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // The check can judge only the address curl itself connects to, which through a proxy would be
  // the proxy's.
  if (options_.connect_check) {
    t->connect_check = options_.connect_check;
    curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl().easy_setopt(e, CURLOPT_PROXY, "");
  }
  for (const auto& entry : options_.resolve) {
    // A failed append returns null and leaves the old list intact, so the head is replaced only on
    // success and the destructor can still free it.
    curl_slist* next = curl().slist_append(t->resolve_list, entry.c_str());
    if (!next) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
    t->resolve_list = next;
  }
  if (t->resolve_list) curl().easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  if (!options_.user_agent.empty()) curl().easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.ca_bundle) {
    std::string ca = options_.ca_bundle->string();
    curl().easy_setopt(e, CURLOPT_CAINFO, ca.c_str());  // curl copies the text
  }
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (request.method == "GET") {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST") {
      curl().easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Set for every method but GET, even with an empty body. The explicit size lets the body hold
    // zero bytes. CURLOPT_CUSTOMREQUEST changes only the verb sent, not how curl handles the
    // request.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }

  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    curl_slist* next = curl().slist_append(t->header_list, line.c_str());
    if (!next) return std::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
    t->header_list = next;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (curl_slist* next = curl().slist_append(t->header_list, "Expect:")) t->header_list = next;
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl().multi_add_handle(t->multi, e) != CURLM_OK) {
    return std::unexpected(HttpError{HttpErrorKind::Transport, "cannot start HTTP request"});
  }

  auto& tr = *t;
  // Any byte sent or received restarts the idle limit, so a slow but moving upload does not run
  // into it.
  auto waited = pump(tr, wait, [&] { return tr.head_done; }, true);
  if (!waited) return std::unexpected(std::move(waited).error());
  // Only a missing head is an error here. A transfer that failed after its head still gives a
  // response, and next_chunk reports the failure once the queued chunks are taken.
  if (!tr.head_done) {
    if (tr.result == CURLE_OK) return std::unexpected(HttpError{HttpErrorKind::Transport, "empty reply from server"});
    return std::unexpected(error_from_result(tr));
  }
  return t;
}

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest request, const WaitControl& wait) {
  if (wait.cancel && wait.cancel->is_cancelled()) {
    return std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
  }
  // Without a policy a redirect answer is returned like any other.
  if (!options_.redirect_policy) {
    auto t = start(std::move(request), wait, options_.total_timeout);
    if (!t) return std::unexpected(std::move(t).error());
    return HttpResponse(std::move(*t));
  }

  const bool limited = options_.total_timeout.count() > 0;
  const auto deadline = Clock::now() + options_.total_timeout;
  int urls_requested = 0;
  for (;;) {
    auto limit = options_.total_timeout;
    if (limited) {
      // All hops share one time limit: with 10 s in total and 3 s spent on the first, the second
      // gets 7 s.
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (limit.count() <= 0) return std::unexpected(HttpError{HttpErrorKind::Timeout, "time limit reached"});
    }
    std::string url = request.url;
    // Passes a copy, as the next hop may need the same body and headers again.
    auto t = start(request, wait, limit);
    if (!t) return std::unexpected(std::move(t).error());
    ++urls_requested;
    HttpResponse response(std::move(*t));
    int status = response.status();
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = response.header("Location");
    if (!redirect || !location) return response;
    auto target = resolve_reference(url, *location);
    if (!target) return response;  // a Location no URL can be made of stays the answer
    // The count includes the URL that just answered, so the policy sees 1 at the first redirect.
    RedirectDecision decision = options_.redirect_policy(*target, urls_requested);
    if (decision.action == RedirectDecision::Action::Stop) return response;
    if (decision.action == RedirectDecision::Action::Fail) {
      return std::unexpected(HttpError{HttpErrorKind::Transport, std::move(decision.error)});
    }
    request.url = std::move(*target);
    // 303 turns any method into GET, 301 and 302 only POST; 307 and 308 repeat method and body
    // unchanged.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// A moved-from response holds no Transfer; it may be destroyed or assigned to, but its other
// methods must not be called.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return t_->status; }
const HttpHeaders& HttpResponse::headers() const { return t_->headers; }
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(t_->headers, name);
}

// Gives a chunk, an error, or an empty optional at the end of the body. Curl is driven only while
// the queue is empty, so a slow reader holds the sender back. After an idle timeout or a cancel
// the transfer is still intact and can be read further.
std::expected<std::optional<std::string>, HttpError> HttpResponse::next_chunk(const WaitControl& wait) {
  Transfer& t = *t_;
  auto waited = pump(t, wait, [&] { return !t.chunks.empty(); }, false);
  if (!waited) return std::unexpected(std::move(waited).error());
  if (!t.chunks.empty()) {
    std::string chunk = std::move(t.chunks.front());
    t.chunks.pop_front();
    return chunk;
  }
  // Reached only with the queue empty, so bytes that arrived before a failure are handed out
  // first.
  if (t.result != CURLE_OK) return std::unexpected(error_from_result(t));
  return std::optional<std::string>{};
}

// The idle limit starts anew for each chunk and does not bound the whole read. On an error the
// part read so far is dropped.
std::expected<std::string, HttpError> HttpResponse::read_all(const WaitControl& wait) {
  std::string out;
  for (;;) {
    auto chunk = next_chunk(wait);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (!*chunk) return out;
    out += **chunk;
  }
}

// Decodes only once all bytes are there, so a character split between two chunks is seen whole.
std::expected<std::string, HttpError> read_response_text(HttpResponse& response, const WaitControl& wait) {
  auto bytes = response.read_all(wait);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::string charset;
  if (auto ct = response.header("Content-Type")) {
    if (auto cs = charset_of_content_type(*ct)) charset = *cs;
  }
  return decode_to_utf8(*bytes, charset);
}

}  // namespace pennorak::util
