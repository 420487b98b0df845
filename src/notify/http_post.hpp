#pragma once
// One POST to a receiver over plain TCP or TLS, bounded in time as a whole;
// the connection is closed after the answer. Redirects are not followed:
// a 3xx answer is a failure whose reason names where it pointed.
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notify/message.hpp"
#include "notify/self_target.hpp"
#include "util/async.hpp"

namespace vh::notify {

struct PostAnswer {
    bool delivered = false;  // a 2xx status
    unsigned status = 0;     // 0: no HTTP answer
    std::string error;       // why not delivered
    std::string body;        // at most kAnswerKept bytes of the answer
};
inline constexpr std::size_t kAnswerKept = 512;
// Of the answer's body, at most this much is read (then the connection is
// closed): a receiver's 2xx is a delivery whatever its body says or weighs.
inline constexpr std::size_t kAnswerRead = 4096;

struct PostRequest {
    Url url;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds limit{10000};
    // HTTPS: the context (its CAs); the host name is checked against the
    // certificate.
    std::shared_ptr<boost::asio::ssl::context> tls;
    bool keep_body = false;  // keep the start of the answer's body (the test button)
    // The gateway's own listeners: a URL whose name now resolves to one of
    // them is refused before connecting.
    std::shared_ptr<const OwnListeners> own;
};

Task<PostAnswer> post(Executor ex, PostRequest request);

}  // namespace vh::notify
