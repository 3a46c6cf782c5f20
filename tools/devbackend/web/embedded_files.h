#pragma once

// The web console's page and libraries, built into the program (cmake/EmbedFiles.cmake generates
// the table from tools/devbackend/web/page and the npm packages of package-lock.json).

#include <cstddef>
#include <string_view>

namespace kolv::devbackend::web {

struct EmbeddedFile {
  const char* url;          // "/", "/console.js", "/lib/xterm.js", ...
  const char* contentType;  // "text/javascript; charset=utf-8", ...
  std::string_view body;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

// The file served at a URL path (without the query), or nullptr.
const EmbeddedFile* findEmbeddedFile(std::string_view path);

}  // namespace kolv::devbackend::web
