// URL targets and the TLS client contexts that the HTTP and WebSocket clients share.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/detail.hpp"

namespace quillo::net::detail {

// Generated at build time from the ca-certificates bundle (tls_roots.cpp in the build folder).
extern const char tls_root_bundle[];
extern const std::size_t tls_root_count;

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on an expected "no start line"
  return certs;
}

// The built-in roots, read once.
const std::vector<X509Ptr>& builtin_roots() {
  // Never destroyed: a client on a thread that outlives main's return may still build a context.
  static const auto* roots = new std::vector<X509Ptr>(read_pem_certificates(tls_root_bundle));
  return *roots;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

namespace {

// The authority as the text writes it: after "//", up to the first "/", "?" or "#".
std::string_view written_authority(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::string_view rest = url.substr(slashes + 2);
  return rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
}

// Why a URL whose authority Boost.URL read differently from its text is refused. The parser ends
// the host or port where its grammar stops and takes what follows as the path
// ("http://127.0.0.1.example:80/" as 127.0.0.1 with the path ".example:80/"), so such a text
// would go to a server it does not name.
std::string authority_fault(const boost::urls::url_view& u, std::string_view written) {
  if (written.find('@') != std::string_view::npos) return "user information is not allowed";
  if (u.has_port()) return "invalid port";
  return "unexpected text after the host";
}

}  // namespace

std::expected<Target, std::string> parse_target(std::string_view url,
                                                std::initializer_list<std::string_view> schemes) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    if (!boost::urls::parse_uri_reference(url)) return std::unexpected(std::string("invalid URL"));
    return std::unexpected(std::string("relative URL without a base"));
  }
  const boost::urls::url_view& u = *parsed;
  Target t;
  t.scheme = lower(u.scheme());
  if (std::ranges::find(schemes, std::string_view(t.scheme)) == schemes.end()) {
    return std::unexpected("URL scheme is not allowed");
  }
  // A user name or password has no place in these URLs, and "user@" is the classic way to make
  // a text look like it names another host.
  const std::string_view written = written_authority(url);
  if (u.has_userinfo()) return std::unexpected(std::string("user information is not allowed"));
  if (!u.has_authority() || u.encoded_authority() != written) {
    if (!u.has_authority() || written.empty()) return std::unexpected(std::string("empty host"));
    return std::unexpected(authority_fault(u, written));
  }
  if (u.encoded_host().empty()) return std::unexpected(std::string("empty host"));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = lower(u.host_address());
      break;
    default:
      return std::unexpected(std::string("unsupported host"));
  }
  std::string_view default_port = t.secure() ? "443" : "80";
  if (u.has_port() && !u.port().empty()) {
    // Digits only, as the grammar has it; leading zeros are no other port.
    const std::string_view digits = u.port();
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || number > 65535)
      return std::unexpected(std::string("invalid port"));
    t.port = std::to_string(number);
  } else {
    t.port = default_port;
  }
  t.host_header = lower(u.encoded_host());
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.path_and_query = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  return t;
}

namespace {

// A TLS client context that verifies the peer against the built-in roots and `extra_root_pem`.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_tls_context(
    const std::vector<std::string>& extra_root_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (const X509Ptr& root : builtin_roots()) X509_STORE_add_cert(store, root.get());
  for (const std::string& pem : extra_root_pem) {
    auto certs = read_pem_certificates(pem);
    if (certs.empty()) return std::unexpected(std::string("no certificate in the extra root PEM"));
    for (const X509Ptr& cert : certs) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();  // adding a root that is already present reports a harmless error
  return ctx;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, std::string> shared_tls_context(
    const TlsSettings& settings) {
  if (settings.extra_root_pem.empty()) {
    // Never destroyed, like the roots: a client on a thread that outlives main's return may
    // still use it. The built-in roots always load, so this build cannot fail.
    static const auto* builtin = new std::shared_ptr<asio::ssl::context>(*build_tls_context({}));
    return *builtin;
  }
  // A context with extra roots lives while a client uses it; a later client with the same
  // roots gets it again.
  static std::mutex mutex;
  static auto* by_roots = new std::map<std::vector<std::string>, std::weak_ptr<asio::ssl::context>>();
  std::lock_guard lock(mutex);
  if (auto found = by_roots->find(settings.extra_root_pem); found != by_roots->end()) {
    if (auto alive = found->second.lock()) return alive;
  }
  auto built = build_tls_context(settings.extra_root_pem);
  if (!built) return built;
  std::erase_if(*by_roots, [](const auto& entry) { return entry.second.expired(); });
  (*by_roots)[settings.extra_root_pem] = *built;
  return built;
}

bool set_tls_peer(SSL* ssl, const Target& target) {
  if (target.host_is_ip) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
         SSL_set1_host(ssl, target.host.c_str()) == 1;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace quillo::net::detail
