// The floor the agent's memory is compared with: a bare Asio + OpenSSL client that loads the
// system trust store, connects to HOST PORT, writes one byte on standard output once connected,
// and then idles on a pending read until the peer closes or a signal ends it.
// Usage: idle_tls_client HOST PORT

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  namespace net = boost::asio;
  namespace ssl = net::ssl;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
    net::ip::tcp::resolver resolver(ioc);
    net::connect(stream.next_layer(), resolver.resolve(argv[1], argv[2]));
    if (::write(1, "1", 1) != 1) return 1;
    char byte = 0;
    stream.next_layer().async_read_some(net::buffer(&byte, 1), [](auto, auto) {});
    ioc.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_tls_client: %s\n", e.what());
    return 1;
  }
  return 0;
}
