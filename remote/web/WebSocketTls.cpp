// A page's WebSocket over TLS: the WebSocket templates for the TLS stream, in
// a file of their own so that they compile beside HTTP over TLS.
#include "remote/web/WebServer.h"

namespace varlo::web {

awaitable<void> Server::ServePage(beast::ssl_stream<beast::tcp_stream> stream, http::request<http::string_body> req,
                                  bool viewOnly, std::shared_ptr<Feed> feed) {
  co_await ServeSocket(std::move(stream), std::move(req), viewOnly, std::move(feed));
}

}  // namespace varlo::web
