// The base of the request and answer parsers of the HTTP/1.1 server and of the transport: body
// bytes go straight into the buffer the reader names with data and size, as Beast's buffer_body
// takes them; the head's callbacks are the parser's own.
#pragma once
#include <algorithm>
#include <cstring>

#include <boost/beast/http.hpp>

namespace tamsel::http::detail {

template <bool isRequest>
class BodyIntoBuffer : public boost::beast::http::basic_parser<isRequest> {
 public:
  char* data = nullptr;
  size_t size = 0;

 protected:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

 private:
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override {
    const size_t n = std::min(size, body.size());
    if (n > 0) std::memcpy(data, body.data(), n);
    data += n;
    size -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return on_body_impl(body, ec); }
  void on_finish_impl(error_code&) override {}
};

}  // namespace tamsel::http::detail
