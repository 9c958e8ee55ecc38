// A TCP socket's reads that spare the empty read Asio's epoll reactor makes
// whenever a connection waits for the peer's next message. Asio tries a recv
// before it waits for readiness, and learns that the socket had nothing only
// from that recv's EAGAIN: on a keep-alive connection once per proxied
// request waiting for the harness's next request, and once waiting for the
// upstream's answer.
//
// A read marked as the start of the peer's next message (after we sent ours)
// that gets less than its buffer could hold took everything the socket had:
// it tells the reactor so, and the socket's next read waits for readiness
// without a recv. That is sound because the reactor's descriptors are
// edge-triggered: bytes that come later raise a new edge, which marks the
// socket worth trying again, and the short read and the mark are both made
// under the descriptor's lock. What a short read can't tell is a close that
// came with its bytes (no edge follows it), so every other read, one in the
// middle of a message, tries a recv first whenever the reactor may have been
// told so: a close is never missed where more bytes are awaited. At a
// message's end such a close shows at the latest when our next message makes
// the peer answer with a reset, or when the connection's idle wait ends.
//
// Elsewhere (Windows' completion ports, kqueue) reads are the socket's own.
// Once a read has been marked so, every later read of the socket goes through
// the same ShortReadSocket (a read of the socket itself would wait for an edge
// that the short read used up); the writes and everything else stay the
// socket's.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#define KIV_SHORT_READS_END_READINESS 1
#endif

namespace http_client {

#ifdef KIV_SHORT_READS_END_READINESS
namespace short_reads {

namespace detail = boost::asio::detail;

// The socket's implementation, reached through a member pointer of a class
// that only makes Asio's protected member nameable.
struct SocketAccess : boost::asio::ip::tcp::socket {
  using boost::asio::ip::tcp::socket::impl_;
};

inline auto& implementation(boost::asio::ip::tcp::socket& socket) {
  return (socket.*(&SocketAccess::impl_)).get_implementation();
}

// One recv into one buffer, queued with the reactor as Asio's own receive
// is; only its answer to "is there more?" differs.
template <class Handler, class IoExecutor>
class ReceiveOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  // `maybe_drained` is the socket's record of whether the reactor may take
  // it for drained (and so wait for readiness before it tries a recv).
  ReceiveOp(detail::socket_type socket, boost::asio::mutable_buffer buffer, bool starts_message, bool* maybe_drained,
            Handler& handler, const IoExecutor& io_ex)
      : detail::reactor_op(boost::system::error_code(), &ReceiveOp::do_perform, &ReceiveOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        starts_message_(starts_message),
        maybe_drained_(maybe_drained),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(detail::reactor_op* base) {
    auto* o = static_cast<ReceiveOp*>(base);
    if (!detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_)) {
      *o->maybe_drained_ = false;  // the reactor tried a recv: it takes the socket for readable
      return not_done;
    }
    // The end or an error, as Asio has it; and the short read of a message's start.
    const bool drained =
        o->bytes_transferred_ == 0 || (o->starts_message_ && o->bytes_transferred_ < o->buffer_.size());
    *o->maybe_drained_ = drained;
    return drained ? done_and_exhausted : done;
  }

  static void do_complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReceiveOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the op's memory goes back to it.
    detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                             o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  detail::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  bool starts_message_;
  bool* maybe_drained_;
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the queued receive when the handler's cancellation slot fires.
class ReceiveCancellation {
 public:
  ReceiveCancellation(detail::reactor* reactor, detail::reactor::per_descriptor_data* data, detail::socket_type socket)
      : reactor_(reactor), data_(data), socket_(socket) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(socket_, *data_, detail::reactor::read_op, this);
    }
  }

 private:
  detail::reactor* reactor_;
  detail::reactor::per_descriptor_data* data_;
  detail::socket_type socket_;
};

}  // namespace short_reads
#endif

class ShortReadSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit ShortReadSocket(boost::asio::ip::tcp::socket& socket)
      : socket_(&socket)
#ifdef KIV_SHORT_READS_END_READINESS
        ,
        reactor_(&boost::asio::use_service<short_reads::detail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context)))
#endif
  {
  }
  // Movable until its first read, never copied: the socket's reads share one record.
  ShortReadSocket(ShortReadSocket&&) = default;
  ShortReadSocket(const ShortReadSocket&) = delete;
  ShortReadSocket& operator=(const ShortReadSocket&) = delete;

  // The next read waits for the start of the peer's next message: we sent
  // ours, and the bytes of the last one are all read.
  void expect_message_start() { starts_message_ = true; }

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  boost::asio::ip::tcp::socket& socket() { return *socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
#ifdef KIV_SHORT_READS_END_READINESS
    if constexpr (std::is_convertible_v<MutableBuffers, boost::asio::mutable_buffer>) {
      const boost::asio::mutable_buffer buffer(buffers);
      if (buffer.size() > 0) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer into) { start_receive(std::move(handler), into); }, token,
            buffer);
      }
    }
#endif
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
#ifdef KIV_SHORT_READS_END_READINESS
  template <class Handler>
  void start_receive(Handler handler, boost::asio::mutable_buffer buffer) {
    namespace detail = short_reads::detail;
    using Op = short_reads::ReceiveOp<Handler, executor_type>;
    auto& impl = short_reads::implementation(*socket_);
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    const bool starts_message = std::exchange(starts_message_, false);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, starts_message, &maybe_drained_, handler, socket_->get_executor());
    if (!starts_message && maybe_drained_ && (impl.state_ & detail::socket_ops::non_blocking)) {
      // In the middle of a message the reactor may wait for an edge that a
      // close already raised: a recv first, as Asio's own read would try.
      const bool finished = Op::do_perform(p.p) != detail::reactor_op::not_done;
      maybe_drained_ = true;  // the reactor's own view is unchanged
      if (finished) {
        reactor_->post_immediate_completion(p.p, is_continuation);
        p.v = p.p = nullptr;
        return;
      }
    }
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<short_reads::ReceiveCancellation>(reactor_, &impl.reactor_data_, impl.socket_);
    }
    // As Asio's own receive: the socket is made non-blocking for the reactor once.
    if ((impl.state_ & detail::socket_ops::non_blocking) ||
        detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor_->start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation, true);
    } else {
      reactor_->post_immediate_completion(p.p, is_continuation);
    }
    p.v = p.p = nullptr;
  }
#endif
  boost::asio::ip::tcp::socket* socket_;
  bool starts_message_ = false;
#ifdef KIV_SHORT_READS_END_READINESS
  short_reads::detail::reactor* reactor_;
  bool maybe_drained_ = false;
#endif
};

}  // namespace http_client
