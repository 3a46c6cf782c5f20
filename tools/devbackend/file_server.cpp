#include "file_server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/file.h"

namespace kolv::devbackend {

std::optional<std::string> readBuildFile(const std::string& dir, std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string path = dir + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return util::readFile(path);
}

HttpReply serveBuildFile(const std::string& dir, const HttpRequest& req, Printer& printer) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  HttpReply reply;
  reply.contentType = "text/plain";
  if (req.method != "GET" && req.method != "HEAD") {
    reply.status = 405;
    reply.body = "method not allowed\n";
  } else if (!path.starts_with(std::string(kFilesPath) + "/")) {
    reply.status = 404;
    reply.body = "404 page not found\n";
  } else if (auto body = readBuildFile(dir, std::string_view(path).substr(kFilesPath.size() + 1))) {
    reply.contentType = "application/octet-stream";
    reply.body = std::move(*body);
  } else {
    reply.status = 404;
    reply.body = "404 page not found\n";
  }
  printer.line(fmt::format("files: {} {} -> {} ({} bytes)", req.method, path, reply.status,
                           reply.status == 200 ? reply.body.size() : 0));
  return reply;
}

}  // namespace kolv::devbackend
