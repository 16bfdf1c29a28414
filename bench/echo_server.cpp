// Reference server of the network benchmark: a TLS WebSocket echo built from Boost.Beast, one
// thread per connection, as plain as Beast makes it. A message larger than 64 KiB is answered
// with its size in decimal instead of its bytes, so that a bulk transfer is timed one way only.
//
//   echo_server <cert.pem> <key.pem>      # prints the port it listens on, then serves forever
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kEchoLimit = 64 * 1024;

void Serve(tcp::socket socket, ssl::context& context) {
  try {
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), context);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.next_layer().handshake(ssl::stream_base::server);
    ws.read_message_max(64ull * 1024 * 1024);
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      ws.text(ws.got_text());
      if (buffer.size() > kEchoLimit) {
        const std::string size = std::to_string(buffer.size());
        buffer.consume(buffer.size());
        ws.write(net::buffer(size));
      } else {
        ws.write(buffer.data());
        buffer.consume(buffer.size());
      }
    }
  } catch (const std::exception&) {
    // the client went away
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: echo_server <cert.pem> <key.pem>\n";
    return 2;
  }
  try {
    ssl::context context(ssl::context::tls_server);
    // The service speaks TLS 1.2 only; the reference does the same so both pay the same cipher.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    context.use_certificate_chain_file(argv[1]);
    context.use_private_key_file(argv[2], ssl::context::pem);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::thread(Serve, std::move(socket), std::ref(context)).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "echo_server: " << e.what() << "\n";
    return 1;
  }
}
