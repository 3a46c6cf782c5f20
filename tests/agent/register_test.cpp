#include "agent/register.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/http_test_server.h"
#include "support/tls_test_server.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using kolv::testing::HttpRequest;
using kolv::testing::HttpResponse;
using kolv::testing::HttpTestServer;

// Registration honours proxy variables; the tests talk to 127.0.0.1 directly unless they set one.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVars) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kProxyVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(RegisterTest, AnswersAndErrors) {
  struct Case {
    int status;
    std::string body;
    std::string token;  // expected on success
    std::string error;  // expected error, or its beginning when it ends with "*"
  };
  const Case cases[] = {
      {200, R"({"ok":true,"token":"tok-1"})", "tok-1", ""},
      {200, R"({"OK":true,"Token":"tok-2","extra":[1,{"a":2}]})", "tok-2", ""},
      {200, R"({"ok":true,"token":"tok-3"} and then something else)", "tok-3", ""},
      {200, R"({"ok":false,"token":"tok-4"})", "", "invalid register response"},
      {200, R"({"ok":true,"token":""})", "", "invalid register response"},
      {200, R"({"ok":true})", "", "invalid register response"},
      {200, R"({"token":"tok-5"})", "", "invalid register response"},
      {200, "null", "", "invalid register response"},
      {201, R"({"ok":true,"token":"tok-6"})", "", "register status 201"},
      {500, "internal error", "", "register status 500"},
      {404, "", "", "register status 404"},
      {200, "<html>not json</html>", "", "[json.exception.parse_error.101] parse error*"},
      {200, "", "", "[json.exception.parse_error.101] parse error*"},
      {200, R"({"ok":"yes","token":"tok-7"})", "",
       R"(json: cannot unmarshal string into field "ok" of type bool)"},
      {200, R"({"ok":true,"token":42})", "",
       R"(json: cannot unmarshal number into field "token" of type string)"},
      {200, R"(["ok"])", "", "json: cannot unmarshal array*"},
  };
  for (const auto& c : cases) {
    HttpTestServer server(
        [&c](const HttpRequest&) { return HttpResponse::text(c.status, c.body); });
    const RegisterResult r = httpRegister("ws://" + server.hostPort() + "/agent", "rig-1");
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(r.token, c.token);
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_EQ(r.error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(RegisterTest, PostsTheMachineAsJSONToTheBackendHost) {
  HttpTestServer server(
      [](const HttpRequest&) { return HttpResponse::text(200, R"({"ok":true,"token":"t"})"); });
  // The endpoint's path, query and user information are not used.
  const RegisterResult r =
      httpRegister("ws://user:secret@" + server.hostPort() + "/agent/x?debug=1#f", "rig \"7\" ü");
  ASSERT_TRUE(r.ok()) << r.error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/register");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[0].header("Host"), server.hostPort());
  std::string err;
  const auto body = wire::decode(reqs[0].body, &err);
  ASSERT_TRUE(body) << err;
  EXPECT_EQ(*body, (wire::json{{"machine", "rig \"7\" ü"}}));
}

TEST_F(RegisterTest, FollowsRedirectsLikeAnHTTPClient) {
  HttpTestServer server([](const HttpRequest& req) {
    if (req.path() == "/api/register") {
      HttpResponse r;
      r.status = 308;
      r.headers.emplace_back("Location", "/v2/register");
      return r;
    }
    return HttpResponse::text(200, R"({"ok":true,"token":")" + req.method + R"("})");
  });
  const RegisterResult r = httpRegister("ws://" + server.hostPort() + "/agent", "rig");
  EXPECT_EQ(r.token, "POST") << r.error;
  EXPECT_EQ(server.requests().back().body, R"({"machine":"rig"})");
}

// A redirect may move a secure registration to another https address, never to plain http, where
// the answer (the token) would travel in the clear.
TEST_F(RegisterTest, SecureRegistrationIsNeverRedirectedToPlainHTTP) {
  const testing::TestCertificate cert;
  ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";
  HttpTestServer plain(
      [](const HttpRequest&) { return HttpResponse::text(200, R"({"ok":true,"token":"plain"})"); });
  const testing::TlsTestServer secure(
      cert, testing::TlsTestServer::answer(R"({"ok":true,"token":"tls"})"));
  const testing::TlsTestServer toSecure(
      cert, testing::TlsTestServer::redirectTo(secure.url("/api/register")));
  const testing::TlsTestServer toPlain(
      cert, testing::TlsTestServer::redirectTo(plain.url("/api/register")));
  ASSERT_TRUE(secure.ok() && toSecure.ok() && toPlain.ok());

  RegisterResult viaSecure, viaPlain;
  if (!testing::runTrusting(cert.storeDir(), [&] {
        viaSecure = httpRegister("wss://" + toSecure.hostPort() + "/agent", "rig");
        viaPlain = httpRegister("wss://" + toPlain.hostPort() + "/agent", "rig");
      })) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  EXPECT_EQ(viaSecure.token, "tls") << viaSecure.error;
  EXPECT_EQ(viaPlain.token, "");
  EXPECT_EQ(toPlain.answered(), 1);
  const std::string prefix = "Post \"" + toPlain.url("/api/register") + "\": ";
  EXPECT_EQ(viaPlain.error.rfind(prefix, 0), 0u) << viaPlain.error;
  EXPECT_EQ(plain.connections(), 0);
}

TEST_F(RegisterTest, NoAnswerEndsAfterFiveSecondsWithTheTransportError) {
  HttpTestServer server([](const HttpRequest&) { return HttpResponse::silent(); });
  const RegisterResult r = httpRegister("ws://" + server.hostPort() + "/agent", "rig");
  EXPECT_EQ(r.token, "");
  const std::string prefix = "Post \"http://" + server.hostPort() + "/api/register\": ";
  EXPECT_EQ(r.error.substr(0, prefix.size()), prefix) << r.error;
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

TEST_F(RegisterTest, TransportErrors) {
  std::string closedPort;
  {
    HttpTestServer gone([](const HttpRequest&) { return HttpResponse{}; });
    closedPort = gone.hostPort();
  }
  RegisterResult r = httpRegister("ws://" + closedPort + "/agent", "rig");
  EXPECT_EQ(r.error.rfind("Post \"http://" + closedPort + "/api/register\": ", 0), 0u) << r.error;

  // An endpoint that is not a URL fails with the parser's message, its password hidden.
  r = httpRegister("ws://bob:pw@a b/agent", "rig");
  EXPECT_EQ(r.error, R"(parse "ws://bob:xxxxx@a b/agent": invalid character " " in host name)");

  // Without a host there is nothing to talk to.
  r = httpRegister("ws:///agent", "rig");
  EXPECT_EQ(r.error.rfind("Post \"http:///api/register\": ", 0), 0u) << r.error;
}

TEST_F(RegisterTest, SecureEndpointRegistersOverHTTPS) {
  HttpTestServer server([](const HttpRequest&) { return HttpResponse::text(200, "{}"); });
  const RegisterResult r = httpRegister("wss://" + server.hostPort() + "/agent", "rig");
  // The plain server sees a TLS hello, never an HTTP request.
  const std::string prefix = "Post \"https://" + server.hostPort() + "/api/register\": ";
  EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << r.error;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.badRequests(), 1);
}

TEST_F(RegisterTest, EndpointFromTheWebSocketURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://backend.example:8443/agent", "https://backend.example:8443/api/register"},
      {"WSS://backend.example/agent", "https://backend.example/api/register"},
      {"ws://10.0.0.5:4545/agent?x=1", "http://10.0.0.5:4545/api/register"},
      {"ws://[::1]:4545/agent", "http://[::1]:4545/api/register"},
      {"https://backend.example/agent", "http://backend.example/api/register"},
      {"ws://u:p@h:1/a", "http://h:1/api/register"},
  };
  for (const auto& [ws, want] : cases) {
    std::string err;
    EXPECT_EQ(registerEndpoint(ws, &err), want) << ws << " " << err;
  }
}

TEST_F(RegisterTest, HonoursTheEnvironmentProxy) {
  HttpTestServer proxy([](const HttpRequest&) {
    return HttpResponse::text(200, R"({"ok":true,"token":"via-proxy"})");
  });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  const RegisterResult r = httpRegister("ws://backend.invalid:4545/agent", "rig");
  EXPECT_EQ(r.token, "via-proxy") << r.error;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://backend.invalid:4545/api/register");
}

}  // namespace
}  // namespace kolv::agent
