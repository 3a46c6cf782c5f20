#pragma once

// URLs as the backend endpoint and the update file server are written: the lenient reading of Go's
// net/url (scheme lower-cased, host and port kept as written, escapes checked), so the same text is
// accepted or refused by every part of the agent in the same way.

#include <optional>
#include <string>
#include <string_view>

namespace kolv::wire {

struct URL {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // the rest of "scheme:opaque" when no "/" follows the colon
  std::string user;      // unescaped user name
  std::string password;  // unescaped password, meaningful when hasPassword
  bool hasPassword = false;
  bool hasUser = false;     // an "@" was present, even with an empty user name
  std::string host;         // host or host:port, as written (escapes decoded)
  std::string path;         // unescaped path
  std::string rawPath;      // the path as written, when it differs from the default escaping
  bool forceQuery = false;  // a lone "?" without a query
  std::string rawQuery;     // the query as written, without "?"
  std::string fragment;     // unescaped fragment, without "#"
  std::string rawFragment;  // the fragment as written, when it differs from the default escaping

  // The host without the port, IPv6 brackets removed.
  std::string hostname() const;
  // The port after the host, or empty.
  std::string port() const;
  // The path as it goes on the wire.
  std::string escapedPath() const;
  // The reassembled text form.
  std::string string() const;
  // Like string(), with a password shown as "xxxxx", for log lines.
  std::string redacted() const;
};

// Parses text as a URL. On failure returns nullopt and sets err (when given) to a message like
// `parse "ws://a b": invalid character " " in host name`.
std::optional<URL> parseURL(std::string_view text, std::string* err);

// The text of a URL for a log line or a message: its password shown as "xxxxx" whatever
// characters it holds, also when the text is not a URL that parseURL accepts.
std::string redactURL(std::string_view text);

}  // namespace kolv::wire
