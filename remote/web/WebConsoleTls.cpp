// HTTP over TLS: the HTTP templates for the TLS stream, in a file of their
// own so that they compile beside the plain ones.
#include "remote/web/WebServer.h"

namespace varlo::web {

awaitable<void> Server::ServeTls(beast::tcp_stream tcpStream) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), Ssl);
  beast::get_lowest_layer(stream).expires_after(30s);
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await ServeHttp(std::move(stream));
}

}  // namespace varlo::web
