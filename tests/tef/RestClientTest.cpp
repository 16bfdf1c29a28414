/*
 * Tests the HTTPS REST client against a local Python echo server that runs for the whole suite.
 * SetUpTestSuite makes a temporary folder and creates two certificate authorities in it with a
 * helper script. It then starts the server with the first CA's certificate and reads its port and
 * process id from the server's output; TearDownTestSuite stops the server and removes the folder.
 * Most requests trust the server through Trusting(), and the echo endpoints answer with the
 * request they saw as JSON, so method, path, query, headers and body can be checked. Failures are
 * recognised by the "Request Error " prefix of the text ErrorOf returns.
 */
#include "tef/RestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

std::string g_dir;         // certificates of this run
std::string g_base;        // https://127.0.0.1:<port>
// Read from the server's own output and used to stop it after the suite.
pid_t g_serverPid = 0;
// Pipe from the server's standard output, where it first prints its port and pid.
FILE* g_serverPipe = nullptr;

// Runs a command through the shell and returns its raw status, so 0 means success.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

class RestClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing XXXXXX in place, giving a fresh folder for each run.
    char tmpl[] = "/tmp/kelvra-rest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
    const std::string tool = std::string(KELVRA_SOURCE_DIR) + "/tools/make_test_ca.py";
    // Two independent CAs are made. "ca" signs the server's certificate; "other" is used where a
    // foreign CA must be refused.
    ASSERT_EQ(Shell("/usr/bin/python3 " + tool + " --out " + g_dir + "/ca > /dev/null"), 0);
    ASSERT_EQ(Shell("/usr/bin/python3 " + tool + " --out " + g_dir + "/other > /dev/null"), 0);
    const std::string server = std::string(KELVRA_SOURCE_DIR) + "/tests/tef/https_test_server.py";
    // exec makes the shell replace itself with the server, so no shell process stands between the
    // pipe and the server.
    g_serverPipe = popen(("exec /usr/bin/python3 " + server + " " + g_dir + "/ca/server.pem " + g_dir +
                          "/ca/server.key").c_str(),
                         "r");
    ASSERT_NE(g_serverPipe, nullptr);
    int port = 0, pid = 0;
    // Both numbers must be read, or the suite has no address to call and no process to stop.
    ASSERT_EQ(fscanf(g_serverPipe, "%d %d", &port, &pid), 2);
    g_serverPid = pid;
    g_base = "https://127.0.0.1:" + std::to_string(port);
  }

  static void TearDownTestSuite() {
    // The server is killed before pclose, because pclose waits for the process to end.
    if (g_serverPid > 0) kill(g_serverPid, SIGTERM);
    if (g_serverPipe) pclose(g_serverPipe);
    std::error_code ec;
    // The error_code overload keeps a missing or half-made folder from throwing during teardown.
    std::filesystem::remove_all(g_dir, ec);
  }

  static TRestOptions Trusting() {
    TRestOptions o;
    // Adds the test CA to the ones trusted by default; without it the server is refused, as the
    // "system CAs only" case shows.
    o.extraCaFile = g_dir + "/ca/ca.pem";
    return o;
  }

  static nlohmann::json Echo(const TRestResponse& r) { return nlohmann::json::parse(r.Content); }
};

// Returns the what() text of an ERestRequestError, or an empty string when f completes. Any other
// exception passes through to the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERestRequestError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(RestClientTest, PostsJsonBodyWithTheFixedHeaders) {
  const std::string body = R"({"type":"result","status":"approved","n":"S\u00e3o"})";
  TRestResponse r =
      ExecuteRestRequest(TRESTRequestMethod::rmPOST, g_base + "/echo", {}, body, Trusting());
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.StatusText, "OK");
  nlohmann::json e = Echo(r);
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"], body);
  EXPECT_EQ(e["headers"]["content-type"], "application/json");
  EXPECT_EQ(e["headers"]["accept"], "*/*");
  EXPECT_EQ(e["headers"]["accept-charset"], "UTF-8, *;q=0.8");
  // Header names are looked up in lower case in the echo, and no user-agent header may be present.
  EXPECT_FALSE(e["headers"].contains("user-agent"));
}

TEST_F(RestClientTest, StatusesAreAnswersNotErrors) {
  struct Case { const char* path; long code; const char* text; const char* content; };
  // Statuses 201, 422 and 404 come back as ordinary responses with their text and body; only
  // transport failures throw.
  const Case cases[] = {
      {"/created", 201, "Created", R"({"data": 123})"},
      {"/fail", 422, "Unprocessable Entity", R"({"message": "Venda inexistente"})"},
      {"/nowhere", 404, "Not Found", R"({"message": "not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TRestResponse r =
        ExecuteRestRequest(TRESTRequestMethod::rmPOST, g_base + c.path, {}, "{}", Trusting());
    EXPECT_EQ(r.StatusCode, c.code);
    EXPECT_EQ(r.StatusText, c.text);
    EXPECT_EQ(r.Content, c.content);
  }
}

TEST_F(RestClientTest, ParametersByKind) {
  // A header is sent as given unless its encode flag is set, which percent-encodes it. The URL
  // segment fills {what} in the path, and query values are percent-encoded with %20 for a space. A
  // request-body parameter leaves the GET body empty.
  const std::vector<TParamRequest> params = {
      {"X-Raw", "a b%20", TRequestParamType::rpHTTPHEADER, false},
      {"X-Encoded", "a b/c", TRequestParamType::rpHTTPHEADER, true},
      {"what", "echo", TRequestParamType::rpURLSEGMENT, true},
      {"q", "1 2&3", TRequestParamType::rpGETorPOST, true},
      {"ignored", "x", TRequestParamType::rpREQUESTBODY, true},
  };
  TRestResponse r =
      ExecuteRestRequest(TRESTRequestMethod::rmGET, g_base + "/{what}", params, "", Trusting());
  ASSERT_EQ(r.StatusCode, 200);
  nlohmann::json e = Echo(r);
  EXPECT_EQ(e["method"], "GET");
  // "1 2&3" becomes 1%202%263, so the & inside the value cannot split the parameter in two.
  EXPECT_EQ(e["query"], "q=1%202%263");
  EXPECT_EQ(e["headers"]["x-raw"], "a b%20");
  EXPECT_EQ(e["headers"]["x-encoded"], "a%20b%2Fc");
  EXPECT_EQ(e["body"], "");

  // A POST without a body carries its query/form parameters as a form.
  r = ExecuteRestRequest(TRESTRequestMethod::rmPOST, g_base + "/echo",
                         {{"a", "1", TRequestParamType::rpGETorPOST, true}}, "", Trusting());
  e = Echo(r);
  EXPECT_EQ(e["body"], "a=1");
  EXPECT_EQ(e["headers"]["content-type"], "application/x-www-form-urlencoded");

  // A header value holding CR LF is refused with an error instead of being sent.
  EXPECT_NE(ErrorOf([&] {
              ExecuteRestRequest(TRESTRequestMethod::rmGET, g_base + "/echo",
                                 {{"X-Bad", "a\r\nX-Injected: 1", TRequestParamType::rpHTTPHEADER,
                                   false}},
                                 "", Trusting());
            }),
            "");
}

TEST_F(RestClientTest, RedirectsOnlyToHttps) {
  // A redirect to an HTTPS address is followed to /echo; one to plain HTTP ends in an error.
  TRestResponse r = ExecuteRestRequest(TRESTRequestMethod::rmGET, g_base + "/redirect-https", {},
                                       "", Trusting());
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(Echo(r)["path"], "/echo");

  std::string err = ErrorOf([&] {
    ExecuteRestRequest(TRESTRequestMethod::rmGET, g_base + "/redirect-http", {}, "", Trusting());
  });
  EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;
}

TEST_F(RestClientTest, UnfollowedRedirectIsAnsweredWithItsLocation) {
  TRestOptions options = Trusting();
  // With following turned off, the 302 itself is the answer and its Location header is returned.
  options.followRedirects = false;
  TRestResponse r =
      ExecuteRestRequest(TRESTRequestMethod::rmPOST, g_base + "/redirect-https", {}, R"({"a":1})", options);
  EXPECT_EQ(r.StatusCode, 302);
  EXPECT_EQ(r.Location, g_base + "/echo");
  // followed, the same answer is the redirect target's own 200
  EXPECT_EQ(ExecuteRestRequest(TRESTRequestMethod::rmPOST, g_base + "/redirect-https", {}, R"({"a":1})", Trusting())
                .StatusCode,
            200);
}

TEST_F(RestClientTest, RefusesServersItCannotTrust) {
  TRestOptions otherCa;
  otherCa.extraCaFile = g_dir + "/other/ca.pem";
  TRestOptions missingCa;
  missingCa.extraCaFile = g_dir + "/no-such-ca.pem";
  struct Case { const char* name; std::string url; TRestOptions opts; };
  const Case cases[] = {
      {"system CAs only", g_base + "/echo", TRestOptions{}},
      {"another CA", g_base + "/echo", otherCa},
      {"CA file missing", g_base + "/echo", missingCa},
      // The certificate names 127.0.0.1 and localhost, not this address.
      {"host name mismatch", "https://127.0.0.2:" + g_base.substr(g_base.rfind(':') + 1) + "/echo",
       Trusting()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = ErrorOf(
        [&] { ExecuteRestRequest(TRESTRequestMethod::rmPOST, c.url, {}, "{}", c.opts); });
    EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;
  }
}

// A client kept between requests trusts what its options and CA files say at each request: a
// CA file replaced under the same name counts from the next request on.
TEST_F(RestClientTest, KeptClientFollowsEveryChangeOfTrust) {
  TRestOptions otherCa;
  otherCa.extraCaFile = g_dir + "/other/ca.pem";
  TRestOptions changing;
  changing.extraCaFile = g_dir + "/changing-ca.pem";
  // Copying under a .tmp name and then renaming replaces the CA file under its fixed name in one
  // step.
  auto place = [&](const std::string& from) {
    std::filesystem::copy_file(from, changing.extraCaFile + ".tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(changing.extraCaFile + ".tmp", changing.extraCaFile);
  };
  place(g_dir + "/ca/ca.pem");

  // One client serves every step, so any trust kept over from an earlier request would show as a
  // wrong outcome.
  TRestClient client;
  struct Step {
    const char* name;
    std::function<void()> before;
    TRestOptions opts;
    bool trusted;
  } steps[] = {
      {"the server's CA", [] {}, Trusting(), true},
      {"another CA", [] {}, otherCa, false},
      {"the server's CA again", [] {}, Trusting(), true},
      {"CA file under another name", [] {}, changing, true},
      {"that file now holds another CA", [&] { place(g_dir + "/other/ca.pem"); }, changing, false},
      {"and the server's CA again", [&] { place(g_dir + "/ca/ca.pem"); }, changing, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // before swaps the CA file's content ahead of the request, where the step needs it.
    step.before();
    std::string err = ErrorOf([&] {
      // The status check runs only when Execute returns; a throw goes to ErrorOf instead.
      TRestResponse r = client.Execute(TRESTRequestMethod::rmPOST, g_base + "/echo", {}, "{}", step.opts);
      EXPECT_EQ(r.StatusCode, 200);
    });
    if (step.trusted)
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;
  }
}

TEST_F(RestClientTest, UnreachableHostAndTimeout) {
  // Binding to port 0 on loopback gets a free port from the kernel. Closing the socket leaves
  // nothing listening there for the request below.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int closedPort = ntohs(a.sin_port);
  close(s);

  std::string err = ErrorOf([&] {
    ExecuteRestRequest(TRESTRequestMethod::rmPOST,
                       "https://127.0.0.1:" + std::to_string(closedPort) + "/v1/", {}, "{}",
                       Trusting());
  });
  EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;

  TRestOptions quick = Trusting();
  // The request to /slow must fail under this 500 ms limit with the usual error prefix.
  quick.timeout = std::chrono::milliseconds(500);
  err = ErrorOf(
      [&] { ExecuteRestRequest(TRESTRequestMethod::rmGET, g_base + "/slow", {}, "", quick); });
  EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;

  err = ErrorOf([&] {
    // A file URL, which is not HTTPS, is refused with the same error prefix.
    ExecuteRestRequest(TRESTRequestMethod::rmGET, "file:///etc/passwd", {}, "", Trusting());
  });
  EXPECT_EQ(err.rfind("Request Error ", 0), 0u) << err;
}
