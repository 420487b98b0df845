// The history as the notifier's event source: its live subscription only
// wakes the notifier, which then reads the committed events from the store
// (so a subscription cut off for falling behind loses nothing).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "history/recorder.hpp"
#include "notify/notify.hpp"

namespace vh::notify {
namespace {

// Holds at most one live subscription, opened by the first wait and reopened after an overflow.
// Waking and reading are separate: wait_for_events() returns no events, so the caller follows it
// with events_after().
class HistorySource final : public EventSource {
  public:
    HistorySource(std::shared_ptr<history::Recorder> recorder, const Settings& settings)
        : recorder_(std::move(recorder)) {
        // Keys are "host:port", such as "nas:3493"; a server event finds its tags only if its
        // source is spelled the same way.
        for (const auto& s : settings.nut_servers)
            if (s.tags) server_tags_[s.host + ":" + std::to_string(s.port)] = *s.tags;
        if (settings.emulator)
            for (const auto& v : settings.emulator->virtual_ups) virtual_tags_[v.name] = {v.tag};
    }
    ~HistorySource() override {
        if (sub_) recorder_->unsubscribe(sub_);
    }

    Task<void> wait_for_events(std::chrono::milliseconds wait) override {
        // An overflowed subscription is given back before a new one is requested, so the two never
        // hold a reader slot together.
        if (sub_ && sub_->overflowed()) {
            recorder_->unsubscribe(sub_);
            sub_.reset();
        }
        auto ex = co_await asio::this_coro::executor;
        if (!sub_) sub_ = recorder_->subscribe(ex);
        if (!sub_) {
            // Every live reader slot taken: look again after the wait.
            asio::steady_timer timer(ex);
            timer.expires_after(wait);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        co_await sub_->next(wait);
    }

    Task<Result<std::vector<history::Event>>> events_after(std::int64_t id,
                                                           std::size_t limit) override {
        auto events = co_await recorder_->events_after(id, limit);
        co_return events;
    }

    Task<Result<std::int64_t>> last_event_id() override {
        // One event is enough, provided the recorder's query lists the newest first. An empty
        // history yields 0, while a failed query is passed on as an error.
        history::EventQuery q;
        q.limit = 1;
        auto page = co_await recorder_->events(q);
        if (!page) co_return page.take_error();
        co_return page->events.empty() ? std::int64_t{0} : page->events.front().id;
    }

    // Unit tags are asked of the recorder at each call; server and virtual UPS tags stay as the
    // settings had them at construction. An unknown source gets an empty list. So does the
    // gateway, which loses nothing by it: matches() accepts its events before it looks at tags.
    std::vector<std::string> tags_of(const history::Event& e) const override {
        switch (e.source_type) {
            case history::SourceType::unit:
                return recorder_->unit_tags(e.source);
            case history::SourceType::virtual_ups: {
                auto it = virtual_tags_.find(e.source);
                return it == virtual_tags_.end() ? std::vector<std::string>{} : it->second;
            }
            case history::SourceType::server: {
                auto it = server_tags_.find(e.source);
                return it == server_tags_.end() ? std::vector<std::string>{} : it->second;
            }
            case history::SourceType::gateway:
                break;
        }
        return {};
    }

  private:
    std::shared_ptr<history::Recorder> recorder_;
    // Null before the first wait, after an overflow until the next subscribe, and while no slot is
    // free.
    std::shared_ptr<history::Subscription> sub_;
    std::map<std::string, std::vector<std::string>> server_tags_;
    std::map<std::string, std::vector<std::string>> virtual_tags_;
};

}  // namespace

std::shared_ptr<EventSource> history_source(std::shared_ptr<history::Recorder> recorder,
                                            const Settings& settings) {
    return std::make_shared<HistorySource>(std::move(recorder), settings);
}

}  // namespace vh::notify
