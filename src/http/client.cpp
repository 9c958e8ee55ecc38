#include "http/client.h"

#include <boost/asio/execution/context_as.hpp>

#include "http/connection.h"

const std::string& HttpFailure::innermost() const {
  static const std::string empty;
  return chain.empty() ? empty : chain.back();
}

Result<std::shared_ptr<HttpClient>> HttpClient::make(HttpClientOptions options) {
  std::shared_ptr<SSL_CTX> context;
  if (options.tls) context = KIV_TRY(tls_context(*options.tls));
  return std::make_shared<HttpClient>(std::make_shared<HttpClientImpl>(std::move(options), std::move(context)));
}

HttpClient::HttpClient(std::shared_ptr<HttpClientImpl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() { impl_->pool().clear(); }

std::size_t HttpClient::active_transfers() const { return impl_->active().load(); }
std::size_t HttpClient::idle_connections() const { return impl_->pool().idle_count(); }
void HttpClient::clear_idle() { impl_->pool().clear(); }
void HttpClient::close_context(const boost::asio::any_io_executor& executor) {
  impl_->pool().close(
      &boost::asio::query(executor, boost::asio::execution::context_as<boost::asio::execution_context&>));
}
