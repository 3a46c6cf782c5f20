#pragma once

// Fetching a new agent build and proving it before anything may run it.

#include <chrono>
#include <string>

#include "agentupdate/update_files.h"

namespace kolv::agentupdate {

// The whole transfer (connection, headers and body together) must finish within this time.
inline constexpr std::chrono::seconds kDownloadTimeout{300};

// Fetches url (http or https, redirects followed) into dest. The body is streamed into dest +
// ".part" — created afresh, exclusively, never through a link, readable by the owner only — and
// hashed on the way; the file is then checked against expectedSHA (64 lower-case hexadecimal
// characters, compared exactly: an empty one never matches), renamed to dest, made 0755 and checked
// for the ELF signature. No ".part" file outlives the call; after a failure past the rename, dest
// stays for the caller to remove.
Error downloadBinary(const std::string& url, const std::string& dest,
                     const std::string& expectedSHA,
                     std::chrono::milliseconds timeout = kDownloadTimeout);

// A small file fetched whole into memory.
struct SmallFile {
  long status = 0;   // the final HTTP status; 0 when no answer came
  std::string body;  // set when status is 200
  Error error;       // a failed request, or a body over the limit
};

// GETs url with the same client and time limit as downloadBinary; a body of more than limit bytes
// is an error, so a hostile server cannot fill the agent's memory.
SmallFile fetchSmallFile(const std::string& url, size_t limit,
                         std::chrono::milliseconds timeout = kDownloadTimeout);

// nullopt when the file starts with the ELF signature (0x7F 'E' 'L' 'F'); only the signature is
// looked at.
Error verifyELF(const std::string& path);

}  // namespace kolv::agentupdate
