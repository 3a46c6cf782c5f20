#pragma once

// Builds a file tree from a fixture listing, the shape the captured sysfs and /proc samples are
// kept in: one "path<TAB>content" per line, or "path -><TAB>target" for a symbolic link; "\n" and
// "\0" in the content stand for a line break and a NUL, and a file gets the trailing line break the
// kernel writes. Lines starting with "#" are comments.

#include <string>

namespace kolv::testing {

// Creates every entry of the listing under base; false when the listing cannot be read or an
// entry cannot be made.
bool buildFixtureTree(const std::string& listing, const std::string& base);

}  // namespace kolv::testing
