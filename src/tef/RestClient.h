#pragma once
// Synchronous HTTP(S) requests for the sales callback.
//
//   TRestOptions opts;
//   opts.extraCaFile = "/etc/kelvra/backend-ca.pem";          // optional, from sitef/callback_ca_file
//   TRestResponse r = ExecuteRestRequest(TRESTRequestMethod::rmPOST, url, {}, bodyJson, opts);
//   TRestClient client;                                          // or, for requests one after another:
//   r = client.Execute(TRESTRequestMethod::rmPOST, url, {}, bodyJson, opts);
//   if (r.StatusCode < 200 || r.StatusCode > 204) ...         // statuses never throw
//
// Failures to get any answer (DNS, connection, TLS, certificate, timeout) throw ERestRequestError
// whose text begins "Request Error ".
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

enum class TRequestParamType { rpGETorPOST, rpURLSEGMENT, rpREQUESTBODY, rpHTTPHEADER };

struct TParamRequest {
  std::string nome;
  std::string valor;
  TRequestParamType tipo = TRequestParamType::rpGETorPOST;
  bool encode = true;  // headers only: false sends the value unchanged
};

enum class TRESTRequestMethod { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };

struct TRestResponse {
  long StatusCode = 0;
  std::string StatusText;
  std::string Content;
  // Where a redirect that was not followed points (its Location, made absolute); else empty.
  std::string Location;
};

struct TRestOptions {
  // PEM file of CAs trusted in addition to the system's; empty for the system CAs alone.
  std::string extraCaFile;
  std::chrono::milliseconds timeout{60000};
  // False: a redirect is answered as it came (3xx with its Location), never followed.
  bool followRedirects = true;
};

class ERestRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keeps the trusted CA store (the system's CAs and the extra CA file) from one request to the
// next, built again only when one of those files changes: reading the system's CA bundle takes
// far longer than the request itself. Each request still opens its own connection. Requests
// from several threads wait for each other.
class TRestClient {
 public:
  TRestClient();
  ~TRestClient();
  TRestClient(const TRestClient&) = delete;
  TRestClient& operator=(const TRestClient&) = delete;

  // As ExecuteRestRequest.
  TRestResponse Execute(TRESTRequestMethod Method, const std::string& URL,
                        const std::vector<TParamRequest>& Params, const std::string& Body,
                        const TRestOptions& options = {});

 private:
  struct TState;
  std::unique_ptr<TState> fState;
};

// The server certificate and host name are always verified, TLS 1.2 is the oldest version
// offered, and redirects are followed (when the options allow) only to https URLs. Runs on a
// TRestClient of its own.
//
// Parameters: rpHTTPHEADER adds a header (its value percent-encoded when `encode`);
// rpURLSEGMENT replaces "{nome}" in the URL with the percent-encoded value; rpGETorPOST goes
// into the query string, or into a form body for POST/PUT/PATCH without a Body;
// rpREQUESTBODY is skipped. A non-empty Body is sent as application/json.
TRestResponse ExecuteRestRequest(TRESTRequestMethod Method, const std::string& URL,
                                 const std::vector<TParamRequest>& Params, const std::string& Body,
                                 const TRestOptions& options = {});
