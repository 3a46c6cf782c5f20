#include "web/embedded_files.h"

namespace kolv::devbackend::web {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i)
    if (path == kEmbeddedFiles[i].url) return &kEmbeddedFiles[i];
  return nullptr;
}

}  // namespace kolv::devbackend::web
