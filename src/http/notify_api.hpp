#pragma once
// The notification routes: the targets' health (/api/notify), the test
// button (POST /api/notify/test?target=NAME) and the notifier's lines of
// /metrics. Rendering is pure; the handlers ask the notifier.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "notify/notify.hpp"

namespace vh::http {

std::string render_notify_metrics(const std::vector<notify::TargetStatus>& targets);
std::string render_notify_status(const std::vector<notify::TargetStatus>& targets);
std::string render_test_answer(std::string_view target, const notify::TestAnswer& answer);

Response notify_status_route(const notify::Notifier* notifier);
Task<Response> notify_test_route(std::shared_ptr<notify::Notifier> notifier,
                                 std::string_view query);

}  // namespace vh::http
