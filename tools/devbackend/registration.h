#pragma once

// POST /api/register: every agent that asks gets a fresh random token.

#include "backend.h"
#include "http_types.h"

namespace kolv::devbackend {

HttpReply handleRegister(Backend& backend, const HttpRequest& req);

// 32 lowercase hexadecimal digits from the system's random source.
std::string newToken();

}  // namespace kolv::devbackend
