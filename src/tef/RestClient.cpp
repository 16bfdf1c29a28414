/*
 * Sends one HTTP or HTTPS request per call through libcurl and returns its status, reason and
 * body. Execute builds the URL, headers and body from the parameters and runs the transfer on a
 * fresh handle under the client's lock. The TLS callback verifies each connection against an X509
 * store kept in the client's state, built again when the system CA bundle or the extra CA file
 * changes. Transport failures throw ERestRequestError; any HTTP status, error or not, comes back
 * as a response.
 */
#include "tef/RestClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  // curl_global_init must run before the first handle is made and not concurrently with itself;
  // call_once gives both across threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The file's identity and last change, to notice a CA file replaced or edited.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t changedNs = 0;

  // A missing file or an empty path gives the all-zero stamp, so two missing files compare equal;
  // device and inode reveal a file renamed over, size and mtime an edit in place.
  static FileStamp Of(const std::string& path) {
    FileStamp f;
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.changedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
  }
  bool operator==(const FileStamp&) const = default;
};

// The default CA bundle OpenSSL reads for the system's CAs.
std::string SystemCaFile() {
  const char* named = std::getenv(X509_get_default_cert_file_env());
  // An empty value of the environment variable counts as unset.
  return named && *named ? named : X509_get_default_cert_file();
}

// The store every connection verifies against: the system's CAs and the extra CA file.
struct CaStore {
  X509_STORE* store = nullptr;
  std::string extraCaFile;
  FileStamp extraStamp, systemStamp;

  ~CaStore() { Reset(); }
  void Reset() {
    if (store) X509_STORE_free(store);
    store = nullptr;
  }
  // The store for `extra`, built again when a file it came from has changed. False when the
  // extra file cannot be read.
  bool Prepare(const std::string& extra) {
    const FileStamp e = FileStamp::Of(extra), s = FileStamp::Of(SystemCaFile());
    if (store && extra == extraCaFile && e == extraStamp && s == systemStamp) return true;
    // Dropped before building, so a failed build leaves no store and the next call tries again.
    Reset();
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh) return false;
    X509_STORE_set_default_paths(fresh);
    // As curl sets its own store: a CA of the chain that is in the store is an anchor.
    X509_STORE_set_flags(fresh, X509_V_FLAG_PARTIAL_CHAIN);
    if (!extra.empty() && X509_STORE_load_file(fresh, extra.c_str()) != 1) {
      X509_STORE_free(fresh);
      return false;
    }
    store = fresh;
    extraCaFile = extra;
    extraStamp = e;
    systemStamp = s;
    return true;
  }
};

struct Transfer {
  std::string body;
  std::string statusLine;  // the last one: redirects and interim answers come first
  std::string extraCaFile;
  CaStore* caStore = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  // Returning fewer bytes than given would make curl abort the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    static_cast<Transfer*>(user)->statusLine = line;
  }
  return size * n;
}

// Every new TLS connection verifies against the kept store: the system CAs stay trusted beside
// the extra CA file.
CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->caStore->Prepare(t->extraCaFile)) return CURLE_SSL_CACERT_BADFILE;
  // set1 takes its own reference to the store, so a later rebuild that frees the kept pointer
  // leaves this context's store in place; returning an error code aborts the transfer.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), t->caStore->store);
  return CURLE_OK;
}

std::string ReasonFromStatusLine(const std::string& line) {
  // "HTTP/1.1 422 Unprocessable Entity"
  size_t a = line.find(' ');
  if (a == std::string::npos) return "";
  size_t b = line.find(' ', a + 1);
  // The text after the second space: "HTTP/1.1 422 Unprocessable Entity" gives "Unprocessable
  // Entity", while "HTTP/2 200" has no second space and gives empty.
  return b == std::string::npos ? "" : line.substr(b + 1);
}

// HTTP/2 carries no reason phrase; give the usual one so failure reasons stay readable.
std::string StandardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string Escape(CURL* c, const std::string& s) {
  // curl_easy_escape percent-encodes every byte outside the unreserved set; its result must be
  // released with curl_free.
  char* e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
  if (!e) throw ERestRequestError("Request Error falha ao codificar parâmetro");
  std::string out(e);
  curl_free(e);
  return out;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// The lock makes requests through one client run one at a time, which also keeps two transfers
// from touching the CA store the TLS callback rebuilds.
struct TRestClient::TState {
  std::mutex lock;
  CaStore caStore;
};

TRestClient::TRestClient() : fState(std::make_unique<TState>()) {}

TRestClient::~TRestClient() = default;

TRestResponse ExecuteRestRequest(TRESTRequestMethod Method, const std::string& URL,
                                 const std::vector<TParamRequest>& Params, const std::string& Body,
                                 const TRestOptions& options) {
  // A client of its own, so the CA store is built for this one request and dropped with it.
  TRestClient client;
  return client.Execute(Method, URL, Params, Body, options);
}

TRestResponse TRestClient::Execute(TRESTRequestMethod Method, const std::string& URL,
                                   const std::vector<TParamRequest>& Params, const std::string& Body,
                                   const TRestOptions& options) {
  EnsureCurlGlobalInit();
  std::lock_guard<std::mutex> one(fState->lock);
  // A fresh handle: every request opens its own connection and verifies the server against the
  // trust of that moment.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw ERestRequestError("Request Error falha ao criar o cliente HTTP");
  CURL* c = curl.get();

  std::string url = URL;
  std::string form;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& h) {
    curl_slist* n = curl_slist_append(headers.get(), h.c_str());
    if (!n) throw ERestRequestError("Request Error falha ao montar cabeçalhos");
    // curl_slist_append returns the new head, which owns the old nodes; release and then reset
    // move ownership without freeing them, and on failure the old list stays owned and is freed.
    headers.release();
    headers.reset(n);
  };
  addHeader("Accept: */*");
  addHeader("Accept-Charset: UTF-8, *;q=0.8");
  // An empty Expect header stops curl from sending Expect: 100-continue ahead of a body.
  addHeader("Expect:");

  const bool bodyMethod = Method == TRESTRequestMethod::rmPOST ||
                          Method == TRESTRequestMethod::rmPUT ||
                          Method == TRESTRequestMethod::rmPATCH;
  std::string query;
  for (const TParamRequest& p : Params) {
    switch (p.tipo) {
      case TRequestParamType::rpHTTPHEADER: {
        std::string value = p.encode ? Escape(c, p.valor) : p.valor;
        // A CR or LF would end the header line and start another, and a colon in the name would
        // move the split between name and value.
        if (p.nome.empty() || HasLineBreak(p.nome) || HasLineBreak(value) ||
            p.nome.find(':') != std::string::npos)
          throw ERestRequestError("Request Error cabeçalho HTTP inválido: " + p.nome);
        addHeader(p.nome + ": " + value);
        break;
      }
      case TRequestParamType::rpURLSEGMENT: {
        const std::string placeholder = "{" + p.nome + "}";
        const std::string value = Escape(c, p.valor);
        // Every occurrence is replaced; the search resumes past the inserted value.
        for (size_t pos = url.find(placeholder); pos != std::string::npos;
             pos = url.find(placeholder, pos + value.size()))
          url.replace(pos, placeholder.size(), value);
        break;
      }
      case TRequestParamType::rpGETorPOST: {
        std::string pair = Escape(c, p.nome) + "=" + Escape(c, p.valor);
        // Pairs form the body only for POST, PUT or PATCH without a Body; otherwise they join the
        // query, added with & when the URL has a ? already: GET with a=1 and b=2 on /x gives
        // /x?a=1&b=2.
        std::string& target = (bodyMethod && Body.empty()) ? form : query;
        target += (target.empty() ? "" : "&") + pair;
        break;
      }
      case TRequestParamType::rpREQUESTBODY:
        break;
    }
  }
  if (!query.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + query;

  const std::string* payload = nullptr;
  if (!Body.empty()) {
    addHeader("Content-Type: application/json");
    // A non-empty Body wins and is sent as JSON; the string pointed to must outlive
    // curl_easy_perform, since CURLOPT_POSTFIELDS does not copy it.
    payload = &Body;
  } else if (!form.empty()) {
    addHeader("Content-Type: application/x-www-form-urlencoded");
    payload = &form;
  }

  Transfer t;
  t.extraCaFile = options.extraCaFile;
  t.caStore = &fState->caStore;
  // Zeroed so that its first byte tells whether curl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  // Redirects, when followed, may only lead to https, and to at most 10 of them.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // curl would read the system's CA bundle for every connection; the kept store stands in.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  // With no bundle, no path and no cached store, curl leaves trust wholly to the store
  // OnSslContext installs.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

  switch (Method) {
    case TRESTRequestMethod::rmGET:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case TRESTRequestMethod::rmPOST:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case TRESTRequestMethod::rmPUT:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case TRESTRequestMethod::rmPATCH:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case TRESTRequestMethod::rmDELETE:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (payload) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload->data());
  } else if (Method == TRESTRequestMethod::rmPOST) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(c);
  // Only transport failures (connection, TLS, timeout) throw; HTTP error statuses are not failures
  // here and come back in the response.
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw ERestRequestError("Request Error " + detail);
  }

  TRestResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.StatusCode);
  r.StatusText = ReasonFromStatusLine(t.statusLine);
  if (r.StatusText.empty()) r.StatusText = StandardReason(r.StatusCode);
  r.Content = std::move(t.body);
  if (!options.followRedirects) {
    char* location = nullptr;
    // Without following, curl still reports where a 3xx answer points.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) r.Location = location;
  }
  return r;
}
