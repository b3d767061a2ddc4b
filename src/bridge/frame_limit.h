#pragma once
// A layer under the WebSocket stream that watches the incoming frame headers and
// fails the read when a frame is larger than the limit, before its payload is
// buffered. (Beast itself bounds only whole messages.)

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace ferryhold::bridge {

const boost::system::error_category& frame_limit_category();

enum class FrameLimitError { frame_too_large = 1 };

inline boost::system::error_code make_error_code(FrameLimitError e) {
  return {static_cast<int>(e), frame_limit_category()};
}

}  // namespace ferryhold::bridge

// Declared before any template below assigns the enum to an error_code: newer
// compilers check such non-dependent code where the template is defined.
template <>
struct boost::system::is_error_code_enum<ferryhold::bridge::FrameLimitError> : std::true_type {};

namespace ferryhold::bridge {

// Follows the server-to-client byte stream: first the HTTP response of the
// opening handshake, then frame headers and payloads.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t limit = UINT64_MAX) : limit_(limit) {}
  void set_limit(std::uint64_t limit) { limit_ = limit; }

  // False once a frame header announces more than the limit.
  bool scan(const unsigned char* data, std::size_t size);

 private:
  std::uint64_t limit_;
  bool in_http_ = true;
  std::uint32_t http_tail_ = 0;  // the last four bytes of the response head
  unsigned char header_[14] = {};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
};

template <typename NextLayer>
class FrameLimit {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  template <typename... Args>
  explicit FrameLimit(Args&&... args) : next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  void set_frame_limit(std::uint64_t limit) { scanner_.set_limit(limit); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec) {
            std::size_t left = n;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
              const boost::asio::mutable_buffer piece = *it;
              const std::size_t take = std::min(left, piece.size());
              if (!scanner_.scan(static_cast<const unsigned char*>(piece.data()), take)) {
                ec = FrameLimitError::frame_too_large;
                break;
              }
              left -= take;
            }
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  NextLayer next_;
  FrameScanner scanner_;
};

template <typename NextLayer>
void teardown(boost::beast::role_type role, FrameLimit<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename NextLayer, typename Handler>
void async_teardown(boost::beast::role_type role, FrameLimit<NextLayer>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ferryhold::bridge
