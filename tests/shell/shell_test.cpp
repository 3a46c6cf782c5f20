#include "shell/shell.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace kolv::shell {
namespace {

TEST(BashCheck, ReportsMissingOrUnusableBash) {
  testing::TempDir root;
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}),
            "exec: \"/bin/bash\": stat /bin/bash: no such file or directory");
  root.write("/bin/bash", "#!/bin/sh\n", 0644);
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}),
            "exec: \"/bin/bash\": permission denied");
  root.write("/bin/bash", "#!/bin/sh\n", 0755);
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}), std::nullopt);
}

}  // namespace
}  // namespace kolv::shell
