#pragma once

// Small test helpers: a temporary directory tree, a recording connection and log capture.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/conn.h"

namespace kolv::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel (rel may start with "/").
  std::string at(const std::string& rel) const;
  // Writes a file, creating parent directories; returns its full path.
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  void mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

// A Conn that records every frame; it can be told to fail.
class FakeConn : public wire::Conn {
 public:
  bool writeText(std::string_view frame, std::string* err) override;
  std::vector<std::string> frames() const;
  void setFailing(bool failing);
  // A Link holding this connection and a new mutex.
  static std::pair<std::shared_ptr<FakeConn>, wire::Link> makeLink();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  bool failing_ = false;
};

// Captures the agent logger's lines (without time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kolv::testing
