#pragma once

// The Boost.Beast and Asio names the backend uses, in one place.

// Boost 1.74's coroutine header uses std::exchange without including <utility> (C++20 mode).
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kolv::devbackend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// A connection served over TLS (https, wss).
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

}  // namespace kolv::devbackend
