#include "executil/tool_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fakes.h"

namespace kolv::executil {
namespace {

using testing::TempDir;

TEST(ToolOnPath, FoundMissingOrCannotTell) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  const std::string other = dir.path() + "/other";
  ::mkdir(bin.c_str(), 0755);
  ::mkdir(other.c_str(), 0755);
  ::chmod(dir.write("bin/sensors", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(dir.write("bin/notes", "text\n").c_str(), 0644);  // not executable
  ::mkdir((other + "/dmidecode").c_str(), 0755);            // a directory, not a program
  const std::string path = "PATH=" + other + ":" + bin;
  struct Case {
    std::vector<std::string> env;
    const char* tool;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {{"HOME=/root", path}, "sensors", true},
      {{path}, "notes", false},
      {{path}, "dmidecode", false},
      {{path}, "nvidia-smi", false},
      {{"PATHS=" + bin, path + "x"}, "sensors", false},  // only PATH itself counts
      // An exported function of that name runs instead of any program.
      {{path, "BASH_FUNC_nvidia-smi%%=() {  echo fake\n}"}, "nvidia-smi", true},
      // What bash would do here depends on where it runs or on its built-in default.
      {{"PATH=" + other + "::"}, "sensors", std::nullopt},
      {{"PATH=bin:" + other}, "sensors", std::nullopt},
      {{"HOME=/root"}, "sensors", std::nullopt},
      {{path}, "bin/sensors", std::nullopt},
      {{path}, "", std::nullopt},
      // Found before the unclear entry is reached is still found.
      {{"PATH=" + bin + ":"}, "sensors", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolOnPath(c.env, c.tool), c.want) << c.tool << " " << c.env.back();
  }
}

}  // namespace
}  // namespace kolv::executil
