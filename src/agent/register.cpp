#include "agent/register.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>

#include "agent/json_fields.h"
#include "util/text.h"
#include "wire/http_client.h"
#include "wire/json.h"
#include "wire/url.h"

namespace kolv::agent {
namespace {

constexpr long kRegisterTimeoutMs = 5000;
// A registration answer is a few dozen bytes; a larger body is cut here instead of filling memory.
constexpr size_t kMaxResponseBytes = 1 << 20;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  bool truncated = false;
};

size_t collectBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  if (body->data.size() + n > kMaxResponseBytes) {
    body->truncated = true;
    return 0;  // stops the transfer
  }
  body->data.append(ptr, n);
  return n;
}

const char* jsonTypeName(const wire::json& v) {
  switch (v.type()) {
    case wire::json::value_t::string:
      return "string";
    case wire::json::value_t::boolean:
      return "bool";
    case wire::json::value_t::array:
      return "array";
    case wire::json::value_t::object:
      return "object";
    case wire::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Decodes the first JSON value of the body into ok and token; trailing bytes are not read, as a
// streaming decoder would not read them. Returns the decoder's message on failure.
std::optional<std::string> decodeAnswer(const std::string& body, bool* ok, std::string* token) {
  wire::json doc;
  try {
    std::istringstream in(body);
    in >> doc;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    return std::string("json: cannot unmarshal ") + jsonTypeName(doc) +
           " into a register response object";
  }
  std::optional<std::string> typeError;
  const auto mismatch = [&typeError](const wire::json& v, const char* field, const char* want) {
    if (!typeError) {
      typeError = std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into field \"" +
                  field + "\" of type " + want;
    }
  };
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (keyMatchesField(key, "ok")) {
      if (value.is_boolean()) {
        *ok = value.get<bool>();
      } else {
        mismatch(value, "ok", "bool");
      }
    } else if (keyMatchesField(key, "token")) {
      if (value.is_string()) {
        *token = value.get<std::string>();
      } else {
        mismatch(value, "token", "string");
      }
    }
  }
  return typeError;
}

RegisterResult failure(std::string err) {
  RegisterResult r;
  r.error = std::move(err);
  return r;
}

}  // namespace

std::optional<std::string> registerEndpoint(const std::string& wsURL, std::string* err) {
  const auto u = wire::parseURL(wsURL, err);
  if (!u) return std::nullopt;
  const char* scheme = u->scheme == "wss" ? "https" : "http";
  return std::string(scheme) + "://" + u->host + "/api/register";
}

RegisterResult httpRegister(const std::string& wsURL, const std::string& machine) {
  std::string err;
  const auto endpoint = registerEndpoint(wsURL, &err);
  if (!endpoint) return failure(err);

  const wire::CurlHandle curl = wire::newHttpClient(*endpoint);
  if (!curl) return failure("Post " + util::quote(*endpoint) + ": cannot create HTTP client");

  const std::string payload = wire::encode(wire::json{{"machine", machine}});
  curl_slist* rawHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  if (rawHeaders) rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);
  if (!headers) return failure("Post " + util::quote(*endpoint) + ": out of memory");

  Body body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRegisterTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.truncated)) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return failure("Post " + util::quote(*endpoint) + ": " + reason);
  }
  if (status != 200) return failure("register status " + std::to_string(status));

  bool ok = false;
  std::string token;
  if (auto decodeErr = decodeAnswer(body.data, &ok, &token)) return failure(*decodeErr);
  if (!ok || token.empty()) return failure("invalid register response");
  RegisterResult r;
  r.token = std::move(token);
  return r;
}

}  // namespace kolv::agent
