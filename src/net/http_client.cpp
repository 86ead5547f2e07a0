#include "net/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>

#include "base/error.h"
#include "base/platform.h"
#include "base/strings.h"

namespace kelvo::net {

namespace {

// libcurl is opened on the first request instead of being linked: it brings
// some twenty libraries of its own (TLS, Kerberos, LDAP, SSH, IDN...) whose
// loading and start-up would cost a daemon that may never make an outgoing
// request about 4 MB of memory and a slower start. The build names the
// library it compiled against where the shared-object name would not find it
// (Homebrew's on macOS).
#if defined(KELVO_CURL_LIBRARY)
constexpr const char* kCurlLibrary = KELVO_CURL_LIBRARY;
#elif defined(__APPLE__)
constexpr const char* kCurlLibrary = "libcurl.4.dylib";
#else
constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

Curl openCurl() {
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    throw base::Error(std::string("http client: cannot load libcurl: ") + (why ? why : kCurlLibrary));
  }
  auto sym = [lib](auto& fn, const char* name) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr) throw base::Error(std::string("http client: libcurl lacks ") + name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  Curl c{};
  decltype(&::curl_global_init) global_init = nullptr;
  sym(global_init, "curl_global_init");
  sym(c.easy_init, "curl_easy_init");
  sym(c.easy_cleanup, "curl_easy_cleanup");
  sym(c.easy_reset, "curl_easy_reset");
  sym(c.easy_setopt, "curl_easy_setopt");
  sym(c.easy_perform, "curl_easy_perform");
  sym(c.easy_getinfo, "curl_easy_getinfo");
  sym(c.easy_strerror, "curl_easy_strerror");
  sym(c.slist_append, "curl_slist_append");
  sym(c.slist_free_all, "curl_slist_free_all");
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    throw base::Error(std::string("http client: libcurl: ") + c.easy_strerror(rc));
  }
  // The library stays open for the life of the process.
  return c;
}

// Opens libcurl once; a failure is thrown to the caller and tried again on
// the next request.
const Curl& curl() {
  static const Curl c = openCurl();
  return c;
}

// "POST" -> "Post", the way Go names the operation in its errors.
std::string opName(const std::string& method) {
  std::string m = method.empty() ? "GET" : method;
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (m[i] >= 'A' && m[i] <= 'Z') m[i] = char(m[i] - 'A' + 'a');
  }
  return m;
}

struct Transfer {
  const base::Context* ctx = nullptr;
  const std::function<void(const ClientResponse&)>* onHeaders = nullptr;
  const std::function<bool(std::string_view)>* onBody = nullptr;

  ClientResponse resp;
  bool followRedirects = false;
  bool headersDone = false;
  bool stoppedByCaller = false;
  std::exception_ptr error;  // thrown by a caller's callback; must not cross curl

  // The field being read; a folded line may still extend it.
  std::string pendingName, pendingValue;

  void commitField() {
    if (!pendingName.empty()) resp.headers.add(pendingName, std::move(pendingValue));
    pendingName.clear();
    pendingValue.clear();
  }

  void deliverHeaders() {
    if (resp.reason.empty()) resp.reason = std::string(statusText(resp.status));
    headersDone = true;
    if (onHeaders && *onHeaders) (*onHeaders)(resp);
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t.headersDone) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: anything before was an interim (1xx) reply.
    t.resp.headers = Headers();
    t.pendingName.clear();
    t.resp.reason.clear();
    t.resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
      t.resp.status = code;
      t.resp.reason = std::string(base::trimSpace(rest.substr(i)));
    }
    return len;
  }
  if (line.empty()) {
    t.commitField();
    // curl follows every 3xx answer that names a Location, and drops its
    // body: only the answer it ends on is the caller's.
    const bool followed =
        t.followRedirects && t.resp.status >= 300 && t.resp.status < 400 && t.resp.headers.has("Location");
    if (t.resp.status >= 200 && !followed) {
      try {
        t.deliverHeaders();
      } catch (...) {
        t.error = std::current_exception();
        return 0;
      }
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!t.pendingName.empty()) t.pendingValue += " " + std::string(base::trimSpace(line));
    return len;
  }
  t.commitField();
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.pendingName = std::string(base::trimSpace(line.substr(0, colon)));
    t.pendingValue = std::string(base::trimSpace(line.substr(colon + 1)));
  }
  return len;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t n, void* ud) {
  auto& t = *static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  try {
    if (!t.headersDone && t.resp.status != 0) t.deliverHeaders();
    if (t.onBody && *t.onBody) {
      if (!(*t.onBody)(std::string_view(data, len))) {
        t.stoppedByCaller = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t.resp.body.append(data, len);
    }
  } catch (...) {
    t.error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(ud);
  return t.ctx->done() ? 1 : 0;
}

}  // namespace

// One curl handle and the connections it keeps open between requests, with
// the sockets it has open, so that cancelling a request can cut them at
// once instead of waiting for the next progress call. curl calls back with
// the slot for sockets of earlier requests too, so it lives as long as the
// handle.
struct HttpClient::Slot {
  Slot() : handle(curl().easy_init()) {}
  ~Slot() {
    if (handle != nullptr) curl().easy_cleanup(handle);
  }
  CURL* handle;
  std::mutex sockMu;
  std::set<curl_socket_t> sockets;
  bool cancelled = false;
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
};

namespace {

// Handles kept for reuse; more requests at once than this make handles of
// their own that are dropped afterwards.
constexpr std::size_t kIdleHandles = 8;

curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto& slot = *static_cast<HttpClient::Slot*>(ud);
  std::lock_guard lock(slot.sockMu);
  if (slot.cancelled) return CURL_SOCKET_BAD;
  base::UniqueFd fd = base::openSocket(addr->family, addr->socktype, addr->protocol);
  if (!fd) return CURL_SOCKET_BAD;
  slot.sockets.insert(fd.get());
  return fd.release();
}

int onCloseSocket(void* ud, curl_socket_t fd) {
  auto& slot = *static_cast<HttpClient::Slot*>(ud);
  std::lock_guard lock(slot.sockMu);
  slot.sockets.erase(fd);
  return ::close(fd);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

ClientResponse run(std::chrono::milliseconds timeout, HttpClient::Slot& slot, const ClientRequest& req,
                   const base::Context& ctx, const std::function<void(const ClientResponse&)>* onHeaders,
                   const std::function<bool(std::string_view)>* onBody) {
  const std::string op = opName(req.method) + " \"" + req.url + "\"";
  if (ctx.done()) throw base::Error(op + ": " + ctx.err().message(), ctx.err().kind());

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  t.ctx = &ctx;
  t.onHeaders = onHeaders;
  t.onBody = onBody;

  CURL* h = slot.handle;
  const auto setopt = curl().easy_setopt;
  if (h == nullptr) throw base::Error(op + ": cannot create a curl handle");
  // Options start afresh; the connections the handle keeps stay.
  curl().easy_reset(h);

  long long limitMs = timeout.count() > 0 ? timeout.count() : 0;
  if (auto left = ctx.remaining()) {
    long long ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) throw base::Error(op + ": context deadline exceeded", base::ErrorKind::Timeout);
    if (limitMs == 0 || ms < limitMs) limitMs = ms;
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl().slist_append(headers.get(), line.c_str());
    if (!l) throw base::Error(op + ": out of memory");
    (void)headers.release();
    headers.reset(l);
  };
  for (const auto& [name, value] : req.headers.all()) {
    // curl frames the body itself.
    if (base::equalFoldASCII(name, "Content-Length") || base::equalFoldASCII(name, "Transfer-Encoding")) continue;
    // A line break would start a header of its own (a secret's value put
    // into a header can hold one).
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
      throw base::Error(op + ": invalid header field name " + base::quote(name), base::ErrorKind::InvalidInput);
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw base::Error(op + ": invalid header field value for " + base::quote(name), base::ErrorKind::InvalidInput);
    }
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.headers.has("Expect")) addHeader("Expect:");

  const std::string method = req.method.empty() ? "GET" : req.method;
  const bool sendsBody = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    setopt(h, CURLOPT_POST, 1L);
    setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    if (method != "POST") setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Otherwise curl labels every body as a form.
    if (!req.headers.has("Content-Type")) addHeader("Content-Type:");
  } else if (method == "GET") {
    setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  setopt(h, CURLOPT_URL, req.url.c_str());
  setopt(h, CURLOPT_HTTPHEADER, headers.get());
  setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  t.followRedirects = req.followRedirects;
  setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  if (req.followRedirects) {
    setopt(h, CURLOPT_MAXREDIRS, 10L);
    setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // The path goes out as the caller wrote it: "a/../b" is not squashed into
  // "b", which could aim a write at another object.
  setopt(h, CURLOPT_PATH_AS_IS, 1L);
  setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Only loopback and configured hosts are contacted: proxy variables in the
  // environment must not reroute them.
  setopt(h, CURLOPT_PROXY, "");
  setopt(h, CURLOPT_NOPROXY, "*");
  setopt(h, CURLOPT_TIMEOUT_MS, long(limitMs));
  setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  setopt(h, CURLOPT_HEADERDATA, &t);
  setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  setopt(h, CURLOPT_WRITEDATA, &t);
  setopt(h, CURLOPT_NOPROGRESS, 0L);
  setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  setopt(h, CURLOPT_XFERINFODATA, &t);
  setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  setopt(h, CURLOPT_OPENSOCKETDATA, &slot);
  setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  setopt(h, CURLOPT_CLOSESOCKETDATA, &slot);

  CURLcode rc;
  {
    auto wake = ctx.onCancel([&slot] {
      std::lock_guard lock(slot.sockMu);
      slot.cancelled = true;
      for (auto fd : slot.sockets) ::shutdown(fd, SHUT_RDWR);
    });
    rc = curl().easy_perform(h);
  }

  if (t.error) std::rethrow_exception(t.error);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedByCaller)) {
    if (!t.headersDone && t.resp.status != 0) t.deliverHeaders();
    return std::move(t.resp);
  }
  if (ctx.cancelled()) throw base::Error(op + ": context canceled", base::ErrorKind::Cancelled);
  if (ctx.done()) throw base::Error(op + ": context deadline exceeded", base::ErrorKind::Timeout);

  std::string reason = errbuf[0] ? std::string(base::trimSpace(std::string_view(errbuf))) : std::string(curl().easy_strerror(rc));
  long osErrno = 0;
  if (curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
    // curl's own words stay generic ("Couldn't connect to server"); the
    // system's reason says what actually happened.
    std::string sys = std::system_category().message(int(osErrno));
    if (!sys.empty() && sys[0] >= 'A' && sys[0] <= 'Z' && sys.size() > 1 && sys[1] >= 'a' && sys[1] <= 'z') {
      sys[0] = char(sys[0] - 'A' + 'a');
    }
    if (reason.find(sys) == std::string::npos) reason += " (" + sys + ")";
  }
  base::ErrorKind kind = base::ErrorKind::Generic;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = base::ErrorKind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = base::ErrorKind::Unreachable;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = base::ErrorKind::InvalidInput;  // nothing was sent
      break;
    default:
      break;
  }
  throw base::Error(op + ": " + reason, kind);
}

}  // namespace

std::string ClientResponse::statusLine() const {
  std::string text = reason.empty() ? std::string(statusText(status)) : reason;
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout), pool_(std::make_shared<Pool>()) {}

ClientResponse HttpClient::send(const ClientRequest& req, const base::Context& ctx) const {
  return perform(req, ctx, nullptr, nullptr);
}

ClientResponse HttpClient::stream(const ClientRequest& req, const base::Context& ctx,
                                  const std::function<void(const ClientResponse&)>& onHeaders,
                                  const std::function<bool(std::string_view)>& onBody) const {
  return perform(req, ctx, &onHeaders, &onBody);
}

ClientResponse HttpClient::perform(const ClientRequest& req, const base::Context& ctx,
                                   const std::function<void(const ClientResponse&)>* onHeaders,
                                   const std::function<bool(std::string_view)>* onBody) const {
  curl();
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      slot = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!slot) slot = std::make_unique<Slot>();
  ClientResponse resp = run(timeout_, *slot, req, ctx, onHeaders, onBody);
  // Only a handle whose request went through is kept: after a failure its
  // connections are in no known state. One whose caller's context ended
  // refuses new sockets and has had its own shut down.
  {
    std::lock_guard lock(slot->sockMu);
    if (slot->cancelled) return resp;
  }
  std::lock_guard lock(pool_->mu);
  if (pool_->idle.size() < kIdleHandles) pool_->idle.push_back(std::move(slot));
  return resp;
}

}  // namespace kelvo::net
