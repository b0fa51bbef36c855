/*
 * Serves the built page, its commands and its event stream over HTTP on 127.0.0.1. A request
 * passes line_allowed on its first line, then screen on its headers, and then reaches a route.
 * Command and shell routes read a JSON body, start the work with a reply callback and wait on a
 * PendingReply until it is filled or the server stops. Events go from ServeHandle into one queue
 * per client, which that client's stream drains. Impl holds the shared state, and its fields must
 * be set before the listener thread starts; stop() then ends streams, server and tasks in that
 * order.
 */
#include "shell/serve_carrier.h"

#include <brotli/encode.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/app_state.h"
#include "ipc/mod.h"
#include "shell/assets.h"
#include "shell/guarded_server.h"
#include "shell/home_folders.h"
#include "shell/print_view.h"
#include "shell/program_engine.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/task_runner.h"

namespace pennorak::shell {

// In the browser the backend is the page's own origin, so 'self' covers the
// command and asset routes; the ipc:/asset: schemes are the window's. The
// page is always the built one, never a development server.
const char* const kServeContentSecurityPolicy =
    "default-src 'self' ipc: asset:; "
    "connect-src 'self' ipc:; "
    "img-src 'self' asset: blob: data:; "
    "script-src 'self' 'unsafe-inline'; "
    "style-src 'unsafe-inline' 'self'";

namespace {

// Despite its name, this cookie carries page_key and not the token.
constexpr const char* kTokenCookie = "pennorak_token";
// Also bounds the wait for a command's reply: stop() does not wake those waiters, so they notice
// it within 200 ms.
constexpr auto kEventWait = std::chrono::milliseconds(200);
// Checked after each wait of up to 200 ms, so on a quiet stream a ping follows the last write by
// roughly 5 to 5.2 seconds.
constexpr auto kEventKeepAlive = std::chrono::seconds(5);

// Returns 32 random bytes as 64 lowercase hex digits, the form is_token accepts after a restart,
// or nullopt when the system gives no randomness.
std::optional<std::string> random_token() {
  unsigned char buf[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until the buffer is full.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : buf) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Constant time in the content of the candidate; the length is not secret.
bool same_token(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  // Differences are gathered over the whole length instead of returning at the first one, which
  // would make the time depend on how many leading characters match.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  return diff == 0;
}

// Finds the first cookie of exactly this name. In "a=1; b=x=y" a search for b skips the space
// after the semicolon and returns "x=y", since only the first equals sign splits.
std::optional<std::string> cookie_value(const std::string& header, std::string_view name) {
  std::string_view rest(header);
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return std::nullopt;
}

// One /events client: its own queue, filled in emission order.
struct EventClient {
  // Guards queue and closed; cv is signalled when either changes.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class ServeHandle : public core::AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    // A blank line ends a frame in the event stream format, and a raw line break would end the
    // data field, so payload_json has to be on one line.
    std::string frame = "event: " + std::string(event) + "\ndata: " + payload_json + "\n\n";
    // The hub lock spans the whole broadcast so every client sees one order.
    std::lock_guard<std::mutex> l(m_);
    for (auto& c : clients_) {
      // The order is hub lock, then client lock. The stream takes the client lock alone and
      // unsubscribe the hub lock alone, so the two cannot deadlock.
      std::lock_guard<std::mutex> cl(c->m);
      c->queue.push_back(frame);
      c->cv.notify_all();
    }
  }

  core::HtmlPrintResult print_html_to_pdf(const core::HtmlPrintRequest& request) override {
    return print_html_in_view(request);
  }

  std::shared_ptr<EventClient> subscribe() {
    auto c = std::make_shared<EventClient>();
    std::lock_guard<std::mutex> l(m_);
    // A client that arrives after close_all starts out closed, so its stream ends after the
    // greeting instead of waiting for a signal that has already been given.
    if (closed_) c->closed = true;
    clients_.push_back(c);
    return c;
  }

  void unsubscribe(const std::shared_ptr<EventClient>& c) {
    std::lock_guard<std::mutex> l(m_);
    clients_.remove(c);
  }

  void close_all() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
    for (auto& c : clients_) {
      std::lock_guard<std::mutex> cl(c->m);
      // Frames already queued stay there; the stream writes them before it ends.
      c->closed = true;
      c->cv.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::list<std::shared_ptr<EventClient>> clients_;
  bool closed_ = false;
};

// The answer of one command, shared with a reply that may come late.
struct PendingReply {
  // Held through a shared_ptr, so a reply that comes after the request was answered with 503 still
  // has a slot to write to.
  std::mutex m;
  std::condition_variable cv;
  std::optional<ipc::CommandResult> result;
};

// Answers made at request time are compressed at a fast setting: the
// library's own (brotli's highest quality) took over a second for a long
// history, where the bytes cross loopback. Small answers go as they are.
constexpr std::size_t kCompressFrom = 4096;
constexpr int kAnswerBrotliQuality = 1;

std::optional<std::string> brotli_fast(std::string_view text) {
  // The encoder needs room for its worst case up front; a bound of 0 means the size cannot be
  // expressed, and the caller then sends the text uncompressed.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  if (out.empty()) return std::nullopt;
  // Goes in as the room available and comes back as the bytes written, to which the buffer is then
  // cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kAnswerBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

// Sets the answer as a body of known length, which the library sends as it
// is rather than compressing it again.
void set_answer(const httplib::Request& req, httplib::Response& res, std::string body, const char* type) {
  // A body of 4095 bytes goes as it is and one of 4096 is compressed if the client takes br. When
  // compression fails, body is untouched and no encoding header is set.
  if (body.size() >= kCompressFrom && accepts_encoding(req.get_header_value("Accept-Encoding"), "br")) {
    if (auto packed = brotli_fast(body)) {
      body = std::move(*packed);
      res.set_header("Content-Encoding", "br");
    }
  }
  if (body.empty()) {
    res.set_content("", type);
    return;
  }
  // The library calls the provider after the handler has returned, so the lambda must own the
  // body; sharing it also keeps the lambda copyable.
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), type,
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

// The reply callback that fills one pending slot.
ipc::ReplyFn reply_into(const std::shared_ptr<PendingReply>& pending) {
  // May run on the request's own thread before invoke_handler returns, or later on another; the
  // lock and the stored result make both work, as the waiter looks at the result before it sleeps.
  return [pending](ipc::CommandResult r) {
    std::lock_guard<std::mutex> pl(pending->m);
    pending->result = std::move(r);
    pending->cv.notify_all();
  };
}

// The request body as JSON ({} when empty), read up to max_bytes whether
// it comes whole or in chunks; a 413 or 400 answer otherwise.
std::optional<nlohmann::json> body_args(const httplib::Request& req, const httplib::ContentReader& reader,
                                        std::size_t max_bytes, httplib::Response& res) {
  std::string body;
  bool too_large = false;
  bool read = reader([&](const char* data, std::size_t size) {
    // Compared by subtraction so that the sum cannot overflow. body never grows past max_bytes, so
    // the difference cannot wrap: with a limit of 10 and 8 bytes held, a chunk of 3 exceeds the 2
    // left.
    if (size > max_bytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  // The library sets 413 itself when its own payload limit, set to the same number in start(),
  // refuses the body first.
  if (too_large || res.status == 413) {
    res.status = 413;
    set_answer(req, res, util::json_string("request body too large"), "application/json");
    // Part of the body may still be unread, and on a kept connection those bytes would be taken
    // for the next request.
    GuardedServer::close_after_reply();
    return std::nullopt;
  }
  if (!read) {
    res.status = 400;
    set_answer(req, res, util::json_string("unreadable request body"), "application/json");
    GuardedServer::close_after_reply();
    return std::nullopt;
  }
  auto args = util::parse_json(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (args) return std::move(*args);
  // Here the body was read to its end, so the connection can stay open for further requests.
  res.status = 400;
  set_answer(req, res, util::json_string(args.error()), "application/json");
  return std::nullopt;
}

// A "token" member of a query string, percent-decoded.
std::optional<std::string> query_token(std::string_view query) {
  // Works on the raw query because line_allowed runs before the request is parsed. The first token
  // member decides: "a=1&token=ab&token=cd" gives "ab".
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!part.starts_with("token=")) continue;
    return httplib::detail::decode_url(std::string(part.substr(6)), true);
  }
  return std::nullopt;
}

// Written beside the file and renamed over it, so a reader never sees half a
// number. Failing to remember costs only the page's preferences next time.
void remember_port(const std::filesystem::path& file, std::uint16_t port) {
  // The process id keeps two programs that share the port file from writing to the same temporary
  // file.
  std::filesystem::path tmp = file;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  {
    // The inner block closes the stream before the rename. A file that could not be opened also
    // shows up as a failed flush.
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

// Reads the first line only and returns nullopt for anything but a port from 1 to 65535; start()
// then treats the port as not remembered.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // At most five digits keeps std::stoul from throwing; "99999" passes here and falls to the range
  // check below.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Tells whether the header lists the coding without refusing it. In "gzip;q=0.5, br;q=0" gzip is
// accepted, as its value holds a 5, and br is not. An empty header accepts nothing, and a "*"
// entry is not treated as a match.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // Only the header's side is lowered, so callers must pass the coding in lower case.
    if (name.size() != coding.size() ||
        !std::equal(name.begin(), name.end(), coding.begin(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; }))
      continue;
    if (semi == std::string_view::npos) return true;
    // "q=0" (also "q=0.0", "q=0.000") refuses the coding.
    std::string_view params = item.substr(semi + 1);
    auto q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view value = params.substr(q + 2);
    value = value.substr(0, value.find_first_of(" ;\t"));
    return value.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

// Decides which files may be cached for good, so a false match would leave browsers with a stale
// file. For "assets/index-AbCd1234.js" the stem is "index-AbCd1234", the character nine from its
// end is the dash, and the eight after it form the hash.
bool is_content_named(std::string_view path) {
  // The bundler's "assets/<name>-<8-character hash>.<ext>".
  if (!path.starts_with("assets/") || path.find('/', 7) != std::string_view::npos) return false;
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < 9) return false;
  std::string_view stem = path.substr(7, dot - 7);
  // Ten characters are the least that fit: one of name, the dash and eight of hash.
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  std::string_view hash = stem.substr(stem.size() - 8);
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Route handlers, the listener thread and the default callbacks hold a raw pointer to this object,
// so it must stay at one address and outlive them; the owning unique_ptr may move, the object does
// not.
struct ServeCarrier::Impl {
  std::shared_ptr<core::AppState> state;
  std::string token;
  // The cookie the page's files are fetched with. Cookies are shared by all
  // ports of the host, so it must never be the token that commands take.
  std::string page_key;
  std::uint16_t port = 0;
  std::string url;
  std::string host_ip;
  std::string host_name;
  ServeHandle handle;
  util::TaskRunner runner;
  std::size_t max_body_bytes = 0;
  std::unique_ptr<GuardedServer> server;
  std::thread listener;
  // Held only while a command is started, not while its reply is awaited, so a slow reply from
  // elsewhere does not hold up other commands.
  std::mutex dispatch;  // synchronous commands run one at a time
  std::atomic<bool> stopping{false};
  // Lets start() tell a listener that has already returned from one that is not running yet.
  std::atomic<bool> listener_done{false};
  std::atomic<bool> end_requested{false};
  std::unique_ptr<ShellServices> services;
  std::filesystem::path home;

  // The token in the query is enough for any request; the page's cookie counts only where the
  // caller allows it.
  bool authorised(const httplib::Request& req, bool cookie_ok) const {
    if (req.has_param("token") && same_token(req.get_param_value("token"), token)) return true;
    if (!cookie_ok) return false;
    auto c = cookie_value(req.get_header_value("Cookie"), kTokenCookie);
    return c && same_token(*c, page_key);
  }

  // Commands, events and shell calls take the token in the query only, so
  // a request line without it is refused before its headers are read.
  bool line_allowed(std::string_view method, std::string_view target) const {
    std::string_view path = target.substr(0, target.find('?'));
    // Decoded because the library routes on the decoded path: "/%65vents" has to be held to the
    // same rule as "/events". This test and the one in screen must agree.
    std::string decoded = httplib::detail::decode_url(std::string(path), false);
    bool cookie_ok = method == "GET" && decoded != "/events" && !decoded.starts_with("/shell/");
    // Not yet a grant: the cookie is in the headers, so screen decides these requests later.
    if (cookie_ok) return true;
    auto q = target.find('?');
    if (q == std::string_view::npos) return false;
    auto candidate = query_token(target.substr(q + 1));
    return candidate && same_token(*candidate, token);
  }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    bool ok = host == host_ip || host == host_name;
    if (ok && req.has_header("Origin")) ok = req.get_header_value("Origin") == "http://" + host;
    // Commands and events need the token itself; the page's files also
    // take the cookie set with the page, since the browser fetches them
    // without the query.
    const bool cookie_ok = req.method == "GET" && req.path != "/events" && !req.path.starts_with("/shell/");
    if (ok) ok = authorised(req, cookie_ok);
    if (ok) {
      GuardedServer::trust_connection();
      // Reached only after host, origin and token or cookie have matched; Unhandled lets the
      // library go on to the routes.
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content("forbidden", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    std::string_view path = req.path;
    if (path == "/") path = "/index.html";
    const EmbeddedAsset* a = find_asset(path);
    if (!a) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    // The bytes compressed at build time when the browser takes them.
    const std::string accepted = req.get_header_value("Accept-Encoding");
    // Only a view, which the provider below copies while the bytes stay where they are, so asset
    // data must remain in place until the reply has been sent.
    std::span<const unsigned char> bytes = a->data;
    if (!a->brotli.empty() && accepts_encoding(accepted, "br")) {
      bytes = a->brotli;
      res.set_header("Content-Encoding", "br");
    } else if (!a->gzip.empty() && accepts_encoding(accepted, "gzip")) {
      bytes = a->gzip;
      res.set_header("Content-Encoding", "gzip");
    }
    // Sent with the plain form too, so that a cache keeps the forms apart and does not give
    // compressed bytes to a client that cannot read them.
    if (!a->brotli.empty() || !a->gzip.empty()) res.set_header("Vary", "Accept-Encoding");
    // A body of known length from a provider is sent as it is, where a
    // plain body would be compressed (again) at every request.
    if (bytes.empty()) {
      res.set_content("", std::string(a->mime).c_str());
    } else {
      res.set_content_provider(bytes.size(), std::string(a->mime).c_str(),
                               [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(reinterpret_cast<const char*>(bytes.data()) + offset, length);
                               });
    }
    res.set_header("Content-Security-Policy", kServeContentSecurityPolicy);
    // A file named by its content never changes; the page that names
    // them is fetched anew every time.
    if (is_content_named(a->path)) {
      // set_header adds an entry and does not replace one, so the default no-store would otherwise
      // remain beside the new value.
      res.headers.erase("Cache-Control");
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    // The first load carries the token in its query; the cookie set here then lets the browser
    // fetch the scripts and styles that the page names.
    if (a->path == "index.html")
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + page_key + "; Path=/; HttpOnly; SameSite=Strict");
  }

  void serve_command(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    const std::string name = req.matches[1];
    auto args = body_args(req, reader, max_body_bytes, res);
    if (!args) return;
    auto pending = std::make_shared<PendingReply>();
    bool handled;
    {
      // Released before the wait below; holding it longer would make every command wait for the
      // reply of the one before.
      std::lock_guard<std::mutex> l(dispatch);
      ipc::CommandContext ctx{state, &handle, &runner, nullptr, &program_engine_settings()};
      handled = ipc::invoke_handler(ctx, name, *args, reply_into(pending));
    }
    if (!handled) {
      // No handler took the name, so no reply is awaited.
      res.status = 404;
      set_answer(req, res, util::json_string(ipc::command_not_found_text(name)), "application/json");
      return;
    }
    answer_when_ready(req, *pending, res);
  }

  // Waits for the reply (or the server's end) and writes it as the answer.
  void answer_when_ready(const httplib::Request& req, PendingReply& pending, httplib::Response& res) {
    // The lock is also held while the answer is set, so a late reply cannot change the result as
    // it is read.
    std::unique_lock<std::mutex> pl(pending.m);
    while (!pending.result && !stopping.load()) pending.cv.wait_for(pl, kEventWait);
    // A result that is already there is sent even when the server is stopping; only an empty slot
    // gives 503.
    if (!pending.result) {
      res.status = 503;
      set_answer(req, res, util::json_string("the server is stopping"), "application/json");
    } else if (*pending.result) {
      set_answer(req, res, std::move(**pending.result), "application/json");
    } else {
      // A command that ran and failed also answers 400, with its error text as a JSON string.
      res.status = 400;
      set_answer(req, res, util::json_string(pending.result->error()), "application/json");
    }
  }

  // The shell operations that are not the page's own (dialogs and zoom
  // are served in the page).
  void serve_shell(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    PluginCall call{req.matches[1], req.matches[2]};
    auto args = body_args(req, reader, max_body_bytes, res);
    if (!args) return;
    auto pending = std::make_shared<PendingReply>();
    auto reply = reply_into(pending);
    // When no service takes the call, the error goes through the same slot, so answer_when_ready
    // finds it at once and sends a 400.
    if (!services->call(call, *args, handle, runner, reply)) reply(std::unexpected(plugin_not_supported_text(call)));
    answer_when_ready(req, *pending, res);
  }

  void serve_folders(const httplib::Request& req, httplib::Response& res) {
    auto listing = list_home_folders(home, req.has_param("path") ? req.get_param_value("path") : std::string());
    if (!listing) {
      // Only a path outside the home folder gives 403; other failures give 404.
      res.status = listing.error().kind == HomeFolderError::Kind::Outside ? 403 : 404;
      set_answer(req, res, util::json_string(listing.error().text), "application/json");
      return;
    }
    set_answer(req, res, home_folder_listing_json(*listing), "application/json");
  }

  void serve_events(httplib::Response& res) {
    // Subscribed before anything is sent, so events emitted while the reply is being set up wait
    // in the queue. The release callback at the end unsubscribes, after which emit no longer fills
    // this queue.
    auto client = handle.subscribe();
    // Shared pointers because the provider is called again and again and its captures are const;
    // the state must last from one call to the next.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto opened = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, last_write, opened](std::size_t, httplib::DataSink& sink) {
          // Gives the client bytes at once instead of at the first event. Browsers ignore stream
          // lines that begin with a colon.
          if (!*opened) {
            *opened = true;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::deque<std::string> batch;
          bool closed;
          {
            std::unique_lock<std::mutex> l(client->m);
            client->cv.wait_for(l, kEventWait, [&] { return client->closed || !client->queue.empty(); });
            // Takes the whole queue under the lock and writes after releasing it, so a slow client
            // does not hold up emit, which needs the same lock.
            batch.swap(client->queue);
            closed = client->closed;
          }
          for (const auto& frame : batch) {
            if (!sink.write(frame.data(), frame.size())) return false;
            *last_write = std::chrono::steady_clock::now();
          }
          // Looked at after the batch is written, so events queued before the close still reach
          // the client.
          if (closed) {
            sink.done();
            return true;
          }
          // With no events to send, a failed ping is what shows that the client has gone, and it
          // ends the stream.
          if (std::chrono::steady_clock::now() - *last_write >= kEventKeepAlive) {
            static constexpr std::string_view kPing = ": ping\n\n";
            if (!sink.write(kPing.data(), kPing.size())) return false;
            *last_write = std::chrono::steady_clock::now();
          }
          // True asks the library to call the provider again, which makes this function the
          // stream's loop.
          return true;
        },
        [this, client](bool) { handle.unsubscribe(client); });
  }
};

ServeCarrier::ServeCarrier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeCarrier::~ServeCarrier() { stop(); }

// Shorthand for the overload below with default settings apart from the port.
std::expected<std::unique_ptr<ServeCarrier>, std::string> ServeCarrier::start(std::shared_ptr<core::AppState> state,
                                                                              std::uint16_t port) {
  ServeSettings settings;
  settings.port = port;
  return start(std::move(state), std::move(settings));
}

std::expected<std::unique_ptr<ServeCarrier>, std::string> ServeCarrier::start(std::shared_ptr<core::AppState> state,
                                                                              ServeSettings settings) {
  const std::uint16_t port = settings.port;
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  // A token given in the settings is used as it stands, so a page that was open before a restart
  // can go on using its old one.
  auto token = settings.token ? settings.token : random_token();
  if (!token) return std::unexpected(std::string("no random token: getrandom failed"));
  impl->token = *token;
  // Made anew at every start, even when the token is kept, so an earlier run's cookie stops
  // working until index.html is loaded again.
  auto page_key = random_token();
  if (!page_key) return std::unexpected(std::string("no random token: getrandom failed"));
  impl->page_key = *page_key;
  if (settings.home) {
    impl->home = *settings.home;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    impl->home = h;
  }
  {
    Impl* raw = impl.get();
    // Only sets a flag. Services run inside a request, and stop() waits for the server's threads,
    // so stopping from there would wait for itself.
    auto end = [raw] { raw->end_requested.store(true); };
    // Filled in only when the caller gave none; a caller's own callback has to see to the ending
    // itself.
    if (!settings.services.on_restart) settings.services.on_restart = end;
    if (!settings.services.on_exit) settings.services.on_exit = end;
    impl->services = std::make_unique<ShellServices>(std::move(settings.services));
  }

  Impl* p = impl.get();
  impl->max_body_bytes = settings.max_body_bytes;
  ConnectionLimits limits;
  limits.idle = settings.idle_timeout;
  limits.head = settings.header_timeout;
  impl->server = std::make_unique<GuardedServer>(
      limits, [p](std::string_view method, std::string_view target) { return p->line_allowed(method, target); });
  auto& svr = *impl->server;
  svr.set_keep_alive_timeout(1);
  // The page sends its commands one after another on a few connections;
  // closing each after five requests would make it reconnect all the time.
  svr.set_keep_alive_max_count(1000);
  svr.set_payload_max_length(settings.max_body_bytes);
  // no-store is the default for every answer; serve_asset replaces it for files named by their
  // content.
  svr.set_default_headers({{"Referrer-Policy", "no-referrer"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"}});
  svr.set_pre_routing_handler([p](const httplib::Request& req, httplib::Response& res) { return p->screen(req, res); });
  svr.Post(R"(/ipc/([^/]+))",
           [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             p->serve_command(req, res, reader);
           });
  svr.Get("/events", [p](const httplib::Request&, httplib::Response& res) { p->serve_events(res); });
  // Matches lowercase letters and underscores only; the two parts become the fields of the
  // PluginCall.
  svr.Post(R"(/shell/([a-z_]+)/([a-z_]+))",
           [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             p->serve_shell(req, res, reader);
           });
  svr.Get("/shell/folders", [p](const httplib::Request& req, httplib::Response& res) { p->serve_folders(req, res); });
  // Has to stay the last GET route: the library tries them in the order they were added, and this
  // pattern also matches /events and /shell/folders.
  svr.Get(R"(/.*)", [p](const httplib::Request& req, httplib::Response& res) { p->serve_asset(req, res); });

  // Address reuse only: a port that another server shares out with
  // SO_REUSEPORT must read as taken, not be split between two programs.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = -1;
  // With a port file, settings.port is not tried. The remembered port comes first, then any free
  // one.
  if (settings.port_file) {
    auto remembered = read_port_file(*settings.port_file);
    if (remembered && svr.bind_to_port("127.0.0.1", *remembered)) bound = *remembered;
    if (bound <= 0) bound = svr.bind_to_any_port("127.0.0.1");
    // An absent number also compares unequal, so the first start writes the file. If 40000 was
    // remembered but taken and 41000 was bound, 41000 is written; an unchanged port leaves the
    // file alone.
    if (bound > 0 && remembered != bound) remember_port(*settings.port_file, static_cast<std::uint16_t>(bound));
  } else if (port == 0) {
    bound = svr.bind_to_any_port("127.0.0.1");
  } else {
    bound = svr.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0 || !svr.widen_accept_queue())
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port));
  impl->port = static_cast<std::uint16_t>(bound);
  // screen compares Host with these two strings, so they must be complete before the listener
  // thread starts.
  impl->host_ip = "127.0.0.1:" + std::to_string(bound);
  impl->host_name = "localhost:" + std::to_string(bound);
  impl->url = "http://" + impl->host_ip + "/?token=" + impl->token;
  impl->listener = std::thread([p] {
    p->server->listen_after_bind();
    p->listener_done.store(true);
  });
  // stop() only reaches a server whose accept loop has begun.
  while (!svr.is_running()) {
    // The listener returned before it was seen running. It has to be joined here, since destroying
    // a joinable std::thread ends the program.
    if (impl->listener_done.load()) {
      impl->listener.join();
      return std::unexpected(std::string("the server stopped at once"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<ServeCarrier>(new ServeCarrier(std::move(impl)));
}

const std::string& ServeCarrier::url() const { return impl_->url; }
std::uint16_t ServeCarrier::port() const { return impl_->port; }
const std::string& ServeCarrier::token() const { return impl_->token; }
core::AppHandle& ServeCarrier::handle() { return impl_->handle; }
bool ServeCarrier::end_requested() const { return impl_->end_requested.load(); }

void ServeCarrier::stop() {
  // Only the first call does the work; later ones, the destructor's included, return at once.
  // Setting the flag first lets requests that await a reply finish with 503.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // Comes before the join because open event streams would otherwise keep looping on server
  // threads that the listener waits for.
  impl_->handle.close_all();
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
  // Last, because once the server has ended no request can hand the runner new work. Tasks still
  // running may use handle and state, so they must finish before Impl goes.
  impl_->runner.join_all();
}

// Runs the carrier until told to end, blocking the caller. Returns 1 when it could not start, with
// the reason on standard error, and 0 after an orderly stop, whichever side asked for it.
int run_serve_carrier(std::shared_ptr<core::AppState> state, const ServeOptions& opts, std::uint16_t* port_out,
                      std::string* token_out) {
  ServeSettings settings;
  settings.port = opts.port;
  settings.port_file = opts.port_file;
  settings.token = opts.token;
  settings.services = opts.services;
  auto carrier = ServeCarrier::start(std::move(state), std::move(settings));
  if (!carrier) {
    std::cerr << carrier.error() << '\n';
    return 1;
  }
  if (opts.out) {
    *opts.out << (*carrier)->url() << '\n';
    opts.out->flush();
  }
  // Called before port_out and token_out are filled, so the callback must use the URL it is given.
  if (opts.on_ready) opts.on_ready((*carrier)->url());
  // A signal handler may set the flag, so it is polled rather than waited on.
  if (port_out) *port_out = (*carrier)->port();
  if (token_out) *token_out = (*carrier)->token();
  // Ends on the caller's flag or on an exit or restart asked for through the default callbacks,
  // noticed within about 50 ms.
  while (!(opts.stop && opts.stop->load()) && !(*carrier)->end_requested())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*carrier)->stop();
  return 0;
}

}  // namespace pennorak::shell
