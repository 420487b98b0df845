#pragma once
// Writing a reply: first straight into the socket, then, for what did not
// fit, through the event loop.
//
// A reply nearly always fits the socket's send buffer whole. Written at once
// it costs one system call; an asynchronous write that completes at once
// still goes through the loop (its completion is queued, the loop polls once
// more) and, on a stream with a time limit, re-arms a timer.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cstddef>

namespace vh::net {

// Puts the socket in non-blocking mode for write_now(); once per connection.
inline void prepare_write_now(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

// Writes what the socket takes now without waiting and returns `buffers`
// without the bytes written. A failure is left for the asynchronous write of
// the rest to report.
template <class ConstBufferSequence>
boost::beast::buffers_suffix<ConstBufferSequence> write_now(boost::asio::ip::tcp::socket& socket,
                                                            const ConstBufferSequence& buffers) {
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    boost::system::error_code ec;
    const std::size_t written = socket.write_some(buffers, ec);
    if (!ec) rest.consume(written);
    return rest;
}

}  // namespace vh::net
