/*
 * Turns a job's options into HTTP clients and libcurl handles, and libcurl's outcomes into
 * readable errors. build_http_clients checks the headers once and makes one client for each local
 * address, or a single one when none is given; make_handle then creates a handle and configure
 * puts the client's settings on it. libcurl keeps bare pointers to the header list, the interface
 * name and the error buffer, so these must outlive the handles that use them. The functions
 * towards the end label networks and statuses and sort failures by their code.
 */
#include "core/http/client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "common/version.hpp"
#include "core/url.hpp"

namespace kolv::core {

namespace {

// Tells whether a byte may stand in a header name. strchr also matches the terminator of its own
// string, so a NUL byte would pass without the last test.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Only blanks and tabs are trimmed: a CR or LF at either end must fail the check, not vanish.
std::string trim_blanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  // Text of blanks alone becomes empty, which build_header_map refuses as a name but accepts as a
  // value.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Header names match whatever their case. The sizes are compared first, as std::equal would
// otherwise read past the end of a shorter `b`; the casts are there because tolower is undefined
// for negative char values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// libcurl's socket-option callback: ties a new socket to the client's adapter. Binding to a device
// needs CAP_NET_RAW; without it (or when the adapter has gone) the bound address alone decides.
int bind_to_device(void* name, curl_socket_t fd, curlsocktype) {
  // This is the string owned by the client's interface_, handed over in configure. The length
  // given below counts the closing NUL.
  const auto* device = static_cast<const std::string*>(name);
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device->c_str(), static_cast<socklen_t>(device->size() + 1));
  // Returned whatever setsockopt answered: CURL_SOCKOPT_ERROR would make libcurl give up the
  // connection.
  return CURL_SOCKOPT_OK;
}

// Also runs on a null list, since a shared_ptr built with a deleter calls it even for a null
// pointer; curl_slist_free_all accepts that, so a client without headers needs no special case.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string own_user_agent(std::string_view platform) {
  if (platform.empty()) return fmt::format("KOLV/{}", kAppVersion);
  return fmt::format("KOLV/{} ({})", kAppVersion, platform);
}

// Sets what does not depend on one client's network or headers. `errbuf` is not copied and libcurl
// writes to it during the transfer, so it must stay valid as long as the handle uses it.
CURLcode set_common_options(CURL* e, const char* url, char* errbuf, const char* user_agent,
                            long max_redirects) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    // After the first failure the remaining options are skipped, so the code returned is that of
    // the option that failed. Numbers are passed as long because curl_easy_setopt is variadic and
    // reads them as such.
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url);  // copied by libcurl
  set(CURLOPT_NOSIGNAL, 1L);
  // libcurl would otherwise read file:// links and follow redirects to ftp and other schemes.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_USERAGENT, user_agent);  // copied by libcurl
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  return rc;
}

void ensure_curl_global() {
  static std::once_flag once;
  // Threads that reach this together wait until the one initialisation has finished, so none
  // creates a handle before it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Checks the job's headers and brings them to a list with one entry for each name, compared
// without case. The first bad name or value fails the whole call; errors quote the name as given
// but never the value.
Result<HeaderMap> build_header_map(const EngineOptions& options) {
  HeaderMap map;
  for (const auto& [raw_name, raw_value] : options.headers) {
    std::string name = trim_blanks(raw_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return fail(fmt::format("invalid header name: {}", raw_name));
    }
    std::string value = trim_blanks(raw_value);
    for (char ch : value) {
      auto c = static_cast<unsigned char>(ch);
      // Allows tab, 32 to 126 and bytes from 128 up. CR and LF are refused, so a value cannot
      // begin a header line of its own; so are NUL, the other control characters and 127.
      if (!(c == 9 || (c >= 32 && c <= 126) || c >= 128))
        return fail(fmt::format("invalid header value for {}", raw_name));
    }
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return iequals(e.first, name); });
    // The later entry wins and takes the last place: A: 1, B: 2, a: 3 leaves B: 2, a: 3.
    if (it != map.end()) map.erase(it);
    map.emplace_back(std::move(name), std::move(value));
  }
  // A custom Range would replace the ranges the engine asks for and shift every byte it writes.
  std::erase_if(map, [](const auto& e) { return iequals(e.first, "Range"); });
  return map;
}

// Expects headers that went through build_header_map, as it joins them into lines without checking
// them. No connection is made here, so a proxy that cannot be reached is not noticed yet.
Result<HttpClient> build_http_client(const EngineOptions& options, const HeaderMap& headers,
                                     std::optional<std::string> local_address) {
  ensure_curl_global();
  HttpClient c;
  c.user_agent_ = options.user_agent;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // libcurl drops "Name:" with an empty value; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append returns null and leaves the old list as it was, so the lines gathered so far
    // must be freed here.
    if (!next) {
      curl_slist_free_all(list);
      return fail("could not build the HTTP client");
    }
    list = next;
  }
  // From here the list has an owner, so the error return below needs no clean-up. Copies of the
  // client share this one list.
  c.headers_ = std::shared_ptr<curl_slist>(list, SlistDeleter{});
  c.local_address_ = std::move(local_address);
  if (options.proxy) {
    // The URL handle serves only to check the proxy; the client keeps the text as given. The flags
    // let a bare host and port pass, as well as schemes that libcurl's URL parser does not support
    // for transfers.
    CURLU* u = curl_url();
    CURLUcode rc =
        curl_url_set(u, CURLUPART_URL, options.proxy->c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    // Freed before the result is looked at, so both outcomes release it.
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(Error(curl_url_strerror(rc)).context("invalid proxy"));
    c.proxy_ = options.proxy;
  }
  return c;
}

Result<std::vector<HttpClient>> build_http_clients(const EngineOptions& options) {
  auto headers = build_header_map(options);
  if (!headers) return fail(headers.error());
  std::vector<HttpClient> out;
  // Without local addresses the one client is bound to nothing, and the system picks the route.
  if (options.local_addresses.empty()) {
    auto c = build_http_client(options, *headers, std::nullopt);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
    return out;
  }
  for (std::size_t i = 0; i < options.local_addresses.size(); ++i) {
    auto c = build_http_client(options, *headers, options.local_addresses[i]);
    if (!c) return fail(c.error());
    // Interfaces pair with addresses by position. The list may be shorter or hold empty names, and
    // such a client is bound by its address alone.
    if (i < options.local_interfaces.size() && !options.local_interfaces[i].empty())
      c->set_interface(options.local_interfaces[i]);
    out.push_back(std::move(*c));
  }
  return out;
}

// Held through a shared pointer because configure gives libcurl the string's address: copies of
// the client point to the same string, which lives until the last of them is gone.
void HttpClient::set_interface(std::string name) { interface_ = std::make_shared<const std::string>(std::move(name)); }

Result<CurlEasy> HttpClient::make_handle(const std::string& url, char* errbuf, long buffer_size) const {
  CurlEasy h(curl_easy_init());
  if (!h) return fail("could not create an HTTP request");
  if (auto st = configure(h.get(), url, errbuf, buffer_size); !st) return fail(st.error());
  return h;
}

Status HttpClient::configure(CURL* e, const std::string& url, char* errbuf, long buffer_size) const {
  // libcurl fills the buffer only when it has something to say, and curl_error prefers its text
  // over the code's, so an old message left in it would be reported for a new failure.
  errbuf[0] = '\0';
  // A link is fetched only as an absolute address, and in its normal form: libcurl would otherwise
  // guess "http://" for a link without a scheme and refuse a blank inside a path that a browser
  // sends percent-encoded.
  auto address = Url::parse(url);
  if (!address) return fail(address.error());
  // The temporary address text lasts until the call returns, which is long enough because libcurl
  // copies the URL.
  CURLcode rc =
      set_common_options(e, address->to_string().c_str(), errbuf, user_agent_.c_str(), kDownloadMaxRedirects);
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  // libcurl's own rule of dropping a custom Cookie or Authorization header on a redirect to
  // another host is kept on purpose: a job's cookie belongs to the site it came from.
  if (headers_) set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  set(CURLOPT_MAXCONNECTS, 64L);
  set(CURLOPT_BUFFERSIZE, buffer_size);
  // The "host!" prefix makes libcurl take the value as an address or host name and not look for an
  // interface called that. An interface name is used only together with a local address.
  if (local_address_) {
    std::string iface = "host!" + *local_address_;
    set(CURLOPT_INTERFACE, iface.c_str());  // copied by libcurl
    if (interface_) {
      set(CURLOPT_SOCKOPTFUNCTION, &bind_to_device);
      set(CURLOPT_SOCKOPTDATA, const_cast<std::string*>(interface_.get()));
    }
  }
  // With the option unset, libcurl still looks at the environment's proxy variables.
  if (proxy_) set(CURLOPT_PROXY, proxy_->c_str());
  if (rc != CURLE_OK) return fail(curl_error(rc, errbuf).context("could not build the HTTP client"));
  return {};
}

// Builds a separate list of the client's headers plus `extra`, where an extra header replaces the
// client's of the same name. The client's own list is shared and stays unchanged. The caller must
// keep the returned list alive while a handle uses it.
Result<std::shared_ptr<curl_slist>> HttpClient::header_list_with(
    const std::vector<std::pair<std::string, std::string>>& extra) const {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const curl_slist* l = headers_.get(); l && ok; l = l->next) {
    std::string line = l->data;
    // Lines are stored as "Name: value" or, for an empty value, "Name;", so either mark ends the
    // name: "X-A;" gives "X-A".
    std::string name = line.substr(0, line.find_first_of(":;"));
    bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return iequals(e.first, name); });
    if (!replaced) ok = append(line);
  }
  for (const auto& [name, value] : extra) {
    if (!ok) break;
    ok = append(value.empty() ? name + ";" : name + ": " + value);
  }
  // On a failed append `list` still holds what was gathered before, all of it copied by
  // curl_slist_append, so freeing it does not touch the client's headers.
  if (!ok) {
    curl_slist_free_all(list);
    return fail("could not build the HTTP client");
  }
  return std::shared_ptr<curl_slist>(list, SlistDeleter{});
}

// Pairs each counter with the label of the local address at the same position. The result is as
// long as `counters`: with no local addresses, a single counter of 500 gives one pair, "default"
// and 500.
std::vector<std::pair<std::string, std::uint64_t>> network_usage_list(
    const EngineOptions& options, const std::vector<std::uint64_t>& counters) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(counters.size());
  for (std::size_t i = 0; i < counters.size(); ++i) {
    std::string label =
        i < options.local_addresses.size() ? network_label(options.local_addresses[i]) : "default";
    out.emplace_back(std::move(label), counters[i]);
  }
  return out;
}

// Going to bytes and back brings an address to its usual short form, so different spellings of one
// IPv6 address get the same label. Text that is neither IPv4 nor IPv6 comes back unchanged.
std::string network_label(const std::string& address) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1 && ::inet_ntop(AF_INET, buf, text, sizeof text))
    return text;
  if (::inet_pton(AF_INET6, address.c_str(), buf) == 1 && ::inet_ntop(AF_INET6, buf, text, sizeof text))
    return text;
  return address;
}

// Gives the code with its standard phrase: 404 becomes "404 Not Found". A code without an entry
// keeps `p` null, so 299 becomes "299 <unknown status code>".
std::string status_text(long code) {
  const char* p = nullptr;
  switch (code) {
    case 100:
      p = "Continue";
      break;
    case 101:
      p = "Switching Protocols";
      break;
    case 102:
      p = "Processing";
      break;
    case 103:
      p = "Early Hints";
      break;
    case 200:
      p = "OK";
      break;
    case 201:
      p = "Created";
      break;
    case 202:
      p = "Accepted";
      break;
    case 203:
      p = "Non-Authoritative Information";
      break;
    case 204:
      p = "No Content";
      break;
    case 205:
      p = "Reset Content";
      break;
    case 206:
      p = "Partial Content";
      break;
    case 207:
      p = "Multi-Status";
      break;
    case 208:
      p = "Already Reported";
      break;
    case 226:
      p = "IM Used";
      break;
    case 300:
      p = "Multiple Choices";
      break;
    case 301:
      p = "Moved Permanently";
      break;
    case 302:
      p = "Found";
      break;
    case 303:
      p = "See Other";
      break;
    case 304:
      p = "Not Modified";
      break;
    case 305:
      p = "Use Proxy";
      break;
    case 307:
      p = "Temporary Redirect";
      break;
    case 308:
      p = "Permanent Redirect";
      break;
    case 400:
      p = "Bad Request";
      break;
    case 401:
      p = "Unauthorized";
      break;
    case 402:
      p = "Payment Required";
      break;
    case 403:
      p = "Forbidden";
      break;
    case 404:
      p = "Not Found";
      break;
    case 405:
      p = "Method Not Allowed";
      break;
    case 406:
      p = "Not Acceptable";
      break;
    case 407:
      p = "Proxy Authentication Required";
      break;
    case 408:
      p = "Request Timeout";
      break;
    case 409:
      p = "Conflict";
      break;
    case 410:
      p = "Gone";
      break;
    case 411:
      p = "Length Required";
      break;
    case 412:
      p = "Precondition Failed";
      break;
    case 413:
      p = "Payload Too Large";
      break;
    case 414:
      p = "URI Too Long";
      break;
    case 415:
      p = "Unsupported Media Type";
      break;
    case 416:
      p = "Range Not Satisfiable";
      break;
    case 417:
      p = "Expectation Failed";
      break;
    case 418:
      p = "I'm a teapot";
      break;
    case 421:
      p = "Misdirected Request";
      break;
    case 422:
      p = "Unprocessable Entity";
      break;
    case 423:
      p = "Locked";
      break;
    case 424:
      p = "Failed Dependency";
      break;
    case 426:
      p = "Upgrade Required";
      break;
    case 428:
      p = "Precondition Required";
      break;
    case 429:
      p = "Too Many Requests";
      break;
    case 431:
      p = "Request Header Fields Too Large";
      break;
    case 451:
      p = "Unavailable For Legal Reasons";
      break;
    case 500:
      p = "Internal Server Error";
      break;
    case 501:
      p = "Not Implemented";
      break;
    case 502:
      p = "Bad Gateway";
      break;
    case 503:
      p = "Service Unavailable";
      break;
    case 504:
      p = "Gateway Timeout";
      break;
    case 505:
      p = "HTTP Version Not Supported";
      break;
    case 506:
      p = "Variant Also Negotiates";
      break;
    case 507:
      p = "Insufficient Storage";
      break;
    case 508:
      p = "Loop Detected";
      break;
    case 510:
      p = "Not Extended";
      break;
    case 511:
      p = "Network Authentication Required";
      break;
    default:
      break;
  }
  return fmt::format("{} {}", code, p ? p : "<unknown status code>");
}

// Prefers libcurl's detailed message, cut of trailing line ends and passed through
// text_without_user_info because it may quote an address with a login. Falls back to the general
// text for the code when the buffer is null or empty.
Error curl_error(CURLcode code, const char* errbuf) {
  if (errbuf && errbuf[0] != '\0') {
    std::string_view s(errbuf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return Error(text_without_user_info(s));
  }
  return Error(curl_easy_strerror(code));
}

Error transfer_error(CURLcode code, const char* errbuf) {
  // libcurl refuses a header line above 100 KiB as an allocation it will not make, and any head
  // line holding a NUL byte before a header callback sees it; neither answer can be read.
  if (code == CURLE_OUT_OF_MEMORY) return Error("server sent a header line too long to read");
  // This code covers other odd replies too, so the message decides. The match depends on libcurl's
  // wording; with any other text the error falls through to curl_error.
  if (code == CURLE_WEIRD_SERVER_REPLY && errbuf && std::strstr(errbuf, "Nul byte") != nullptr)
    return Error("server sent a NUL byte in a header");
  return curl_error(code, errbuf);
}

// Returns an error only for a redirect that ended the transfer, and none for other failures, which
// the caller has to report in its own way.
std::optional<Error> redirect_failure(CURLcode code, const char* errbuf, const ResponseHead& head) {
  if (code == CURLE_TOO_MANY_REDIRECTS) return curl_error(code, errbuf);
  // The last head was a redirect that was not followed: its Location names what was refused.
  const std::string* location = head.complete() ? nullptr : head.header("location");
  if (code == CURLE_UNSUPPORTED_PROTOCOL && location)
    return Error(fmt::format("redirect to a refused address: {}", text_without_user_info(*location)));
  return std::nullopt;
}

// Judges by the code alone whether the failure came while reaching the server: name lookup,
// connection, binding the local address or TLS set-up.
bool is_connect_failure_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    // Every way the TLS set-up can fail before the first request byte goes out.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    // libcurl uses this one code for a connection that took too long and for a transfer that did,
    // so it does not prove that connecting failed.
    case CURLE_OPERATION_TIMEDOUT:
      return false;
    default:
      return false;
  }
}

}  // namespace kolv::core
