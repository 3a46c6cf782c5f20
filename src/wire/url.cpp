#include "wire/url.h"

#include <algorithm>

#include "util/text.h"

namespace kolv::wire {
namespace {

enum class Mode { kPath, kHost, kUserPassword, kFragment };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte must be percent-encoded in the given part of a URL (RFC 3986 with Go's choices).
bool shouldEscape(char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (shouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s, Mode mode, std::string* err) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        *err = "invalid URL escape " + util::quote(s.substr(i, 3));
        return std::nullopt;
      }
      // Percent-encoded ASCII in a host name is refused, except "%25" for an IPv6 zone.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        *err = "invalid URL escape " + util::quote(s.substr(i, 3));
        return std::nullopt;
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      *err = "invalid character " + util::quote(std::string_view(&c, 1)) + " in host name";
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

// Whether s is a valid escaped form that may be sent as written.
bool validEncoded(std::string_view s, Mode mode) {
  for (const char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host, std::string* err) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *err = "missing ']' in host";
      return std::nullopt;
    }
    colonPort = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    *err = "invalid port " + util::quote(colonPort) + " after host";
    return std::nullopt;
  }
  return unescape(host, Mode::kHost, err);
}

bool parseAuthority(std::string_view authority, URL* u, std::string* err) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), err);
  if (!host) return false;
  u->host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    *err = "net/url: invalid userinfo";
    return false;
  }
  u->hasUser = true;
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Mode::kUserPassword, err);
  if (!user) return false;
  u->user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::kUserPassword, err);
    if (!password) return false;
    u->password = std::move(*password);
    u->hasPassword = true;
  }
  return true;
}

// The scheme at the start of text: empty when there is none; an error for a leading colon.
bool getScheme(std::string_view text, std::string_view* scheme, std::string_view* rest,
               std::string* err) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return false;
      }
      *scheme = text.substr(0, i);
      *rest = text.substr(i + 1);
      return true;
    }
    break;  // any other character: no scheme
  }
  *scheme = {};
  *rest = text;
  return true;
}

bool parseNoFragment(std::string_view text, URL* u, std::string* err) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *err = "net/url: invalid control character in URL";
      return false;
    }
  }
  if (text.empty()) return true;
  if (text == "*") {
    u->path = "*";
    return true;
  }
  std::string_view scheme, rest;
  if (!getScheme(text, &scheme, &rest, err)) return false;
  u->scheme = util::toLower(scheme);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u->forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u->rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u->scheme.empty()) {
      u->opaque = std::string(rest);
      return true;
    }
    // A colon in the first segment would read as a scheme.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      *err = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  if ((!u->scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, u, err)) return false;
  }

  auto path = unescape(rest, Mode::kPath, err);
  if (!path) return false;
  u->path = std::move(*path);
  if (rest != escape(u->path, Mode::kPath)) u->rawPath = std::string(rest);
  return true;
}

// The text with everything between the user name's colon and the last "@" replaced by "xxxxx", for
// a text the parser refuses. It leans to hiding too much: a password may hold any byte, the URL's
// delimiters ("/", "?", "#", "@") included, so no part of the text can be trusted to end it before
// the last "@".
std::string redactRaw(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t start = 0;
  if (const size_t slashes = text.find("//");
      slashes < at && (slashes == 0 || text[slashes - 1] == ':')) {
    start = slashes + 2;
  } else if (const size_t scheme = text.find(':'); scheme < at) {
    start = scheme + 1;  // "scheme:user:password@host" without slashes
  }
  const size_t colon = text.find(':', start);
  if (colon >= at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

}  // namespace

std::optional<URL> parseURL(std::string_view text, std::string* err) {
  URL u;
  std::string msg;
  std::string_view rest = text;
  std::string_view frag;
  bool hasFrag = false;
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    rest = text.substr(0, hash);
    frag = text.substr(hash + 1);
    hasFrag = true;
  }
  bool ok = parseNoFragment(rest, &u, &msg);
  if (ok && hasFrag) {
    auto f = unescape(frag, Mode::kFragment, &msg);
    if (f) {
      u.fragment = std::move(*f);
      if (frag != escape(u.fragment, Mode::kFragment)) u.rawFragment = std::string(frag);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    if (err) *err = "parse " + util::quote(redactRaw(text)) + ": " + msg;
    return std::nullopt;
  }
  return u;
}

std::string redactURL(std::string_view text) {
  const auto u = parseURL(text, nullptr);
  if (u && u->opaque.empty()) return u->redacted();
  return redactRaw(text);
}

std::string URL::hostname() const {
  std::string_view h = host;
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::port() const {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return {};
  const std::string_view p = std::string_view(host).substr(colon);
  if (!validOptionalPort(p)) return {};
  return std::string(p.substr(1));
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::kPath)) {
    std::string ignored;
    const auto p = unescape(rawPath, Mode::kPath, &ignored);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += escape(user, Mode::kUserPassword);
        if (hasPassword) {
          out += ':';
          out += escape(password, Mode::kUserPassword);
        }
        out += '@';
      }
      out += escape(host, Mode::kHost);
    }
    const std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment would read as a scheme, and a leading "//" as a host.
      const std::string_view first = std::string_view(p).substr(0, p.find('/'));
      if (first.find(':') != std::string_view::npos) {
        out += "./";
      } else if (p.starts_with("//")) {
        out += "/.";
      }
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    if (!rawFragment.empty() && validEncoded(rawFragment, Mode::kFragment)) {
      out += rawFragment;
    } else {
      out += escape(fragment, Mode::kFragment);
    }
  }
  return out;
}

std::string URL::redacted() const {
  if (!hasPassword) return string();
  URL copy = *this;
  copy.password = "xxxxx";
  return copy.string();
}

}  // namespace kolv::wire
