/*
 * Turns stored history events into HTTP notifications to the configured targets and keeps the
 * unfinished ones in the database, so that a restart can resume them. A feed coroutine reads
 * events past a cursor, debounces and filters them, writes one row per event and matching target,
 * and then appends the items to in-memory queues. A delivery coroutine per target posts from its
 * own queue and, after an attempt, deletes the item, schedules a retry or marks the row failed.
 * The coroutines share one Impl: its mutex covers the queues and statistics, while the stop flag
 * is touched on the executor. Configuration must pass check_config() before a Notifier is built
 * from it, and start() loads the saved rows before it spawns a coroutine.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "logging/logging.hpp"
#include "net/connection_limit.hpp"
#include "net/tls.hpp"
#include "notify/debounce.hpp"
#include "notify/http_post.hpp"
#include "notify/message.hpp"
#include "notify/notify.hpp"
#include "notify/queue.hpp"
#include "notify/self_target.hpp"

namespace vh::notify {

using history::TimeMs;
using store::Db;

namespace {

// Completes a wait with a tuple that holds the error code instead of throwing. deliver() needs
// this because its timer is cancelled as a normal way to wake it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The notifier's tables. A delivery row lives from the event that made it
// until it is delivered (deleted) or given up (state 'failed', the newest
// kFailedKept per target kept for a look afterwards).
const store::Schema kSchema{
    "notify",
    {
        "CREATE TABLE notify_deliveries(id INTEGER PRIMARY KEY, target TEXT NOT NULL, "
        "event_id INTEGER NOT NULL, priority INTEGER NOT NULL, body TEXT NOT NULL, "
        "created INTEGER NOT NULL, not_before INTEGER NOT NULL, held INTEGER NOT NULL, "
        "attempts INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'pending', "
        "last_error TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX notify_deliveries_target ON notify_deliveries(target, state, id);"
        "CREATE TABLE notify_cursor(one INTEGER PRIMARY KEY CHECK(one = 1), "
        "event_id INTEGER NOT NULL);",
    }};

constexpr std::size_t kFailedKept = 1000;
// The batch size feed() asks for. It waits only after an empty batch or a failed read, so with
// full batches a backlog of 600 events is taken as 256, 256 and 88 without a pause.
constexpr std::size_t kBatch = 256;
// How long the feed waits for the source before looking at the store anyway.
constexpr std::chrono::milliseconds kFeedWait{5000};
// A body longer than this (a template's output) is cut: receivers have limits too.
constexpr std::size_t kMaxBody = 64 * 1024;

// TimeMs counts milliseconds from the system clock's epoch, so wall(1500) is one and a half
// seconds after it.
std::chrono::system_clock::time_point wall(TimeMs t) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t));
}

// "https://host:port": what logs and the status show of a URL.
std::string shown_url(const Url& u) {
    const bool bracket = u.host.find(':') != std::string::npos;
    return std::string(u.tls ? "https://" : "http://") + (bracket ? "[" : "") + u.host +
           (bracket ? "]" : "") + ":" + std::to_string(u.port);
}

// An absent kinds list falls back to default_kinds(), while units and tags are copied as given and
// may stay empty. The result holds sets, so a value listed twice counts once.
Filter filter_of(const NotifyTargetConfig& t) {
    Filter f;
    for (const auto& k : t.kinds ? *t.kinds : default_kinds()) f.kinds.insert(k);
    f.units.insert(t.units.begin(), t.units.end());
    f.tags.insert(t.tags.begin(), t.tags.end());
    return f;
}

}  // namespace

// Stops at the first fault found and names the key by its place in the list, such as
// notify.targets[2].url. Target's constructor unwraps the parsed URL and the compiled template
// without looking for an error, so both checks here are its precondition.
Result<void> check_config(const Settings& settings) {
    std::set<std::string> names;
    const OwnListeners own(settings);
    for (std::size_t i = 0; i < settings.notify.targets.size(); ++i) {
        const auto& t = settings.notify.targets[i];
        const std::string at = "notify.targets[" + std::to_string(i) + "]";
        const auto bad = [&](std::string_view key, const std::string& what) {
            return make_error("invalid value for `" + at + "." + std::string(key) + "`: " + what);
        };
        if (t.name.empty()) return bad("name", "must not be empty");
        // Names must be unique because they key by_name and the target column of the delivery
        // rows. Two targets with one name would share their saved deliveries after a restart.
        if (!names.insert(t.name).second)
            return bad("name", "\"" + t.name + "\" names another target too");
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and count as below 0x20. With it, non-ASCII names pass and only control bytes are
        // refused.
        for (const char c : t.name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return bad("name", "holds a control character");
        // Parsed first because both the self-target check and the ca_file check below need the
        // result.
        auto url = parse_url(t.url);
        if (!url) return bad("url", url.error().message);
        if (auto why = self_target(*url, own, kSelfCheckResolveLimit)) return bad("url", *why);
        // A missing list is fine and means the defaults, but a list that is present and empty is
        // refused.
        if (t.kinds) {
            if (t.kinds->empty()) return bad("kinds", "must name at least one kind");
            for (const auto& k : *t.kinds)
                if (!is_known_kind(k)) {
                    // Built only for the message. The two names written out are put in front of
                    // the history's own kinds, which come from kAllKinds.
                    std::string known = "low_battery, forced_shutdown";
                    for (auto kind : history::kAllKinds)
                        known += ", " + std::string(history::to_string(kind));
                    return bad("kinds", "\"" + k + "\" is not one of: " + known);
                }
        }
        if (t.body_template) {
            auto tmpl = Template::compile(*t.body_template);
            if (!tmpl) return bad("template", tmpl.error().message);
        }
        // No secret at all means unsigned requests. An empty one is refused, since request_for()
        // looks only at whether a secret is present and would sign with an empty key.
        if (t.secret && t.secret->empty()) return bad("secret", "must not be empty");
        // The value becomes an HTTP header, where a line break would end the field and start
        // another one.
        if (t.content_type.empty() || t.content_type.find_first_of("\r\n") != std::string::npos)
            return bad("content_type", "must be one line of text");
        if (t.ca_file && !url->tls) return bad("ca_file", "is for https:// URLs only");
    }
    // Tested after the loop, so a fault in a single target is reported before this one. With no
    // targets the history may be off.
    if (!settings.notify.targets.empty() && !settings.history.enabled)
        return make_error(
            "invalid value for `notify.targets`: notifications are made from the history's "
            "events; `history.enabled` must be true");
    return {};
}

// ------------------------------------------------------------------ Impl

struct Notifier::Impl : std::enable_shared_from_this<Notifier::Impl> {
    // One receiver with its queue and its counters. The fields set from the configuration stay as
    // they are once Impl's constructor is done, so they are read without the lock.
    struct Target {
        // Both value() calls rely on check_config() having accepted the same settings, and they
        // throw if the URL or the template does not parse. The TLS context is not made here but in
        // Impl's constructor.
        Target(Executor ex, const NotifyTargetConfig& c)
            : name(c.name),
              url(parse_url(c.url).value()),
              filter(filter_of(c)),
              secret(c.secret),
              content_type(c.content_type),
              limit(c.timeout_ms),
              drops("Notifications to \"" + c.name + "\"", "dropped"),
              wake(ex) {
            if (c.body_template) tmpl = Template::compile(*c.body_template).value();
            tls_file = c.ca_file.value_or("");
        }
        std::string name;
        Url url;
        Filter filter;
        std::optional<Template> tmpl;
        std::optional<std::string> secret;
        std::string content_type;
        std::chrono::milliseconds limit;
        std::string tls_file;
        std::shared_ptr<asio::ssl::context> tls;
        std::string tls_error;  // the context could not be made

        // Guarded by Impl::mu (status() reads from other threads).
        std::deque<Item> queue;
        // The seq of the item whose POST is running, empty between attempts. withdraw() passes
        // over that item, and append() hands the value to drop_victim() when it has to make room.
        std::optional<std::uint64_t> in_flight;
        bool testing = false;  // a test POST is on its way
        TargetStatus stats;
        // A full queue under a flood of events: the first drop at once, then
        // a line per interval with the count in between.
        net::ThrottledLog drops;

        asio::steady_timer wake;  // cancelled when the queue gains an item
    };

    // Builds the targets and their TLS contexts but starts nothing and does not touch the
    // database. The seconds of debounce_s are cast before the multiplication, so the product is
    // computed in TimeMs: 30 becomes 30000.
    Impl(Executor ex_, std::shared_ptr<store::Database> db_, std::shared_ptr<EventSource> source_,
         const Settings& settings)
        : ex(ex_),
          db(std::move(db_)),
          source(std::move(source_)),
          config(settings.notify),
          debouncer(static_cast<TimeMs>(settings.notify.debounce_s) * 1000),
          own(std::make_shared<const OwnListeners>(settings)),
          rng(std::random_device{}()) {
        for (const auto& t : config.targets) {
            auto target = std::make_unique<Target>(ex, t);
            target->stats.name = t.name;
            target->stats.url = shown_url(target->url);
            target->stats.health = "ok";
            // A context that cannot be made, for instance because of a bad CA file, does not stop
            // construction. The error text is kept, start() logs it, and it becomes the error of
            // attempts to this target, while other targets work as usual.
            if (target->url.tls) {
                net::TlsClientOptions o;
                o.ca_file = target->tls_file;
                o.host = target->url.host;
                auto ctx = net::make_client_context(o);
                if (ctx)
                    target->tls = ctx.value();
                else
                    target->tls_error = ctx.error().message + ": " + ctx.error().cause.value_or("");
            }
            by_name[t.name] = target.get();
            targets.push_back(std::move(target));
        }
    }

    Executor ex;
    std::shared_ptr<store::Database> db;
    std::shared_ptr<EventSource> source;
    const NotifyConfig config;
    Debouncer debouncer;
    std::shared_ptr<const OwnListeners> own;
    // Held by pointer so that a Target keeps its address. by_name, NewItem and the delivery
    // coroutines keep raw pointers to it, so the list must not lose entries after construction.
    std::vector<std::unique_ptr<Target>> targets;
    std::map<std::string, Target*, std::less<>> by_name;

    // Guards the queues, in_flight, the testing flags, the statistics and the drop logs. It must
    // be released before a co_await, because other coroutines and status() need it while a POST
    // runs.
    mutable std::mutex mu;
    std::optional<std::int64_t> cursor;  // the last event turned into deliveries
    // Numbers items within this process. The row cannot identify an item, because it is 0 for
    // those that were not stored, and several of these can be queued at once.
    std::uint64_t next_seq = 1;
    std::mt19937_64 rng;
    // Written and read on the executor and not guarded by mu, which is why stop() posts the change
    // instead of making it directly.
    bool stopped = false;

    // ---------------------------------------------------------- start-up

    void load() {
        auto& log = log::notify();
        if (auto r = db->add_schema(kSchema); !r) {
            log.warn(
                "Notifications: the database is not available ({}); deliveries are kept in "
                "memory only until it is",
                r.error().message);
            return;
        }
        struct Loaded {
            std::optional<std::int64_t> cursor;
            std::vector<std::pair<std::string, Item>> items;
        };
        std::function<Result<Loaded>(Db&)> query = [](Db& sql) -> Result<Loaded> {
            Loaded out;
            auto c = sql.prepare("SELECT event_id FROM notify_cursor WHERE one = 1");
            if (!c) return c.take_error();
            auto row = c->step();
            if (!row) return row.take_error();
            if (*row) out.cursor = c->int64(0);
            auto st = sql.prepare(
                "SELECT id, target, event_id, priority, body, not_before, held, attempts FROM "
                "notify_deliveries WHERE state = 'pending' ORDER BY id");
            // Rows come back in id order, which is the order they were inserted in, so the queues
            // get their old order again. The attempts are restored too: an item that failed twice
            // before a restart goes on with its third try.
            if (!st) return st.take_error();
            for (;;) {
                auto r = st->step();
                if (!r) return r.take_error();
                if (!*r) break;
                Item item;
                item.row = st->int64(0);
                item.event_id = st->int64(2);
                item.priority = st->int64(3) ? Priority::high : Priority::low;
                item.body = st->text(4);
                item.not_before = st->int64(5);
                item.held = st->int64(6) != 0;
                item.attempts = static_cast<std::uint64_t>(st->int64(7));
                out.items.emplace_back(st->text(1), std::move(item));
            }
            return out;
        };
        auto loaded = db->read_now(query);
        if (!loaded) {
            log.warn("Notifications: cannot read the pending deliveries: {}",
                     loaded.error().message);
            return;
        }
        cursor = loaded->cursor;
        // Counted per name, so that a removed target with 40 pending rows gives one warning and
        // one DELETE rather than 40 of each.
        std::map<std::string, std::size_t> orphans;
        std::size_t resumed = 0;
        for (auto& [name, item] : loaded->items) {
            auto it = by_name.find(name);
            if (it == by_name.end()) {
                ++orphans[name];
                continue;
            }
            item.seq = next_seq++;
            it->second->queue.push_back(std::move(item));
            ++resumed;
        }
        for (const auto& [name, n] : orphans) {
            log.warn(
                "Notifications: dropping {} pending deliveries of target \"{}\", which is no "
                "longer configured",
                n, name);
            // The job may run after this loop has moved on, so it owns a copy of the name. Its
            // DELETE has no condition on the state and clears the target's failed rows as well.
            db->post([name = name](Db& sql) -> Result<void> {
                auto st = sql.prepare("DELETE FROM notify_deliveries WHERE target = ?1");
                if (!st) return st.take_error();
                st->bind(1, name);
                return st->run();
            });
        }
        for (auto& t : targets) t->stats.queued = t->queue.size();
        if (resumed) log.info("Notifications: {} pending deliveries resumed", resumed);
    }

    // -------------------------------------------------------------- feed

    struct NewItem {
        Target* target;
        Item item;
    };

    // Runs until stopped. An event is read from the store even if no wake-up came for it, because
    // the wait is given a time limit and the loop then queries again from the cursor.
    Task<void> feed() {
        auto self = shared_from_this();
        auto& log = log::notify();
        // No saved position, as on a first run. Starting at the newest event keeps the history
        // that was there before from being sent out. The position is written at once, so events
        // that arrive before the first batch is stored are still found after a restart.
        if (!cursor) {
            auto last = co_await source->last_event_id();
            cursor = last ? *last : 0;
            const std::int64_t start = *cursor;
            // Named, not temporaries: g++ 12 destroys a temporary that
            // shares a full expression with co_await twice.
            store::Database::Apply write_cursor = [start](Db& sql) -> Result<void> {
                auto st = sql.prepare(
                    "INSERT INTO notify_cursor(one, event_id) VALUES(1, ?1) "
                    "ON CONFLICT(one) DO UPDATE SET event_id = excluded.event_id");
                if (!st) return st.take_error();
                st->bind(1, start);
                return st->run();
            };
            auto written = co_await db->write(std::move(write_cursor));
            if (!written)
                log.warn("Notifications: cannot keep where they start: {}",
                         written.error().message);
        }
        // Remembers that the failure was logged. A database that stays unreadable gives one
        // warning, and a good read arms the warning again.
        bool read_failed = false;
        while (!stopped) {
            auto batch = co_await source->events_after(*cursor, kBatch);
            // The flag may have changed while the read was suspended, so it is looked at again
            // before a batch is turned into deliveries.
            if (stopped) break;
            if (!batch) {
                if (!read_failed)
                    log.warn("Notifications: cannot read new events: {}", batch.error().message);
                read_failed = true;
                co_await source->wait_for_events(kFeedWait);
                continue;
            }
            read_failed = false;
            if (batch->empty()) {
                co_await source->wait_for_events(kFeedWait);
                continue;
            }
            co_await enqueue(*batch);
        }
    }

    // Takes a non-empty batch, since the last id is read from its back. The items are written to
    // the database before they reach a queue, so an item already knows its row when deliver() can
    // first see it.
    Task<void> enqueue(const std::vector<history::Event>& events) {
        // Shared between this coroutine and the database job: the job fills in the row ids, and
        // they are read here once the write has completed.
        auto new_items = std::make_shared<std::vector<NewItem>>();
        std::vector<std::int64_t> withdrawn_rows;
        for (const auto& e : events) {
            // Asked once per event, outside the target loop, since the debouncer keeps state from
            // one event to the next. The same decision then serves each target.
            const auto d = debouncer.decide(e);
            const auto tags = source->tags_of(e);
            for (auto& t : targets) {
                if (!matches(t->filter, e, tags)) continue;
                if (!d.send && d.withdraw) {
                    // Withdraw the held recovery; if it is gone already (sent,
                    // being sent), this target must hear of the new outage.
                    if (auto row = withdraw(*t, *d.withdraw)) {
                        if (*row) withdrawn_rows.push_back(*row);
                        continue;
                    }
                }
                Context c{t->name, d.flaps, false};
                Item item;
                item.event_id = e.id;
                item.priority = priority_of(e);
                item.body = t->tmpl ? t->tmpl->render(e, c) : render_json(e, c);
                if (item.body.size() > kMaxBody) item.body.resize(kMaxBody);
                item.not_before = d.not_before;
                // A not_before of 0 means that the item may go at once, so anything else marks it
                // as held back by the debouncer.
                item.held = d.not_before != 0;
                new_items->push_back({t.get(), std::move(item)});
            }
        }
        const std::int64_t last = events.back().id;
        const TimeMs now = history::now_ms();
        // New rows, withdrawn rows and the cursor travel in one job, with the cursor last. An
        // error on the way returns before the cursor is written, so it is not moved past events
        // whose rows failed to insert.
        store::Database::Apply job = [new_items, withdrawn_rows, last,
                                      now](Db& sql) -> Result<void> {
            auto ins = sql.prepare(
                "INSERT INTO notify_deliveries(target, event_id, priority, body, created, "
                "not_before, held) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            if (!ins) return ins.take_error();
            for (auto& n : *new_items) {
                ins->bind(1, n.target->name)
                    .bind(2, n.item.event_id)
                    .bind(3, n.item.priority == Priority::high ? 1 : 0)
                    .bind(4, n.item.body)
                    .bind(5, now)
                    .bind(6, n.item.not_before)
                    .bind(7, n.item.held ? 1 : 0);
                if (auto r = ins->run(); !r) return r;
                n.item.row = sql.last_insert_rowid();
                // The statement is prepared once and must be reset before it can take the next
                // item's values.
                ins->reset();
            }
            auto del = sql.prepare("DELETE FROM notify_deliveries WHERE id = ?1");
            if (!del) return del.take_error();
            for (auto row : withdrawn_rows) {
                del->bind(1, row);
                if (auto r = del->run(); !r) return r;
                del->reset();
            }
            auto cur = sql.prepare(
                "INSERT INTO notify_cursor(one, event_id) VALUES(1, ?1) "
                "ON CONFLICT(one) DO UPDATE SET event_id = excluded.event_id");
            if (!cur) return cur.take_error();
            cur->bind(1, last);
            return cur->run();
        };
        auto written = co_await db->write(std::move(job));
        if (!written) {
            // Not kept across a restart, but still sent.
            log::notify().warn("Notifications: cannot keep {} deliveries in the database: {}",
                               new_items->size(), written.error().message);
            // The job may have set some ids before it failed. Clearing them keeps later deletes
            // and updates from touching rows that do not belong to these items.
            for (auto& n : *new_items) n.item.row = 0;
        }
        // Moves on even when the write failed. The items are queued below in either case, and
        // reading the same events again would send them twice.
        cursor = last;
        for (auto& n : *new_items) append(*n.target, std::move(n.item));
    }

    // Removes the pending delivery of `event_id` from the target's queue:
    // its row (0: not stored), or nullopt when none is queued.
    std::optional<std::int64_t> withdraw(Target& t, std::int64_t event_id) {
        std::lock_guard lk(mu);
        for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
            if (it->event_id != event_id || (t.in_flight && *t.in_flight == it->seq)) continue;
            const auto row = it->row;
            t.queue.erase(it);
            t.stats.queued = t.queue.size();
            return row;
        }
        return std::nullopt;
    }

    // Adds the item first and trims afterwards, so the new item is itself among the candidates for
    // dropping. More than one may have to go: load() does not apply queue_limit and can leave a
    // queue well above it.
    void append(Target& t, Item item) {
        std::vector<std::int64_t> dropped_rows;
        {
            std::lock_guard lk(mu);
            const auto dropped_before = t.stats.dropped;
            item.seq = next_seq++;
            t.queue.push_back(std::move(item));
            while (t.queue.size() > config.queue_limit) {
                auto victim = drop_victim(t.queue, t.in_flight);
                // No item may be dropped, so the queue stays over its limit for now and the next
                // append tries again.
                if (!victim) break;
                // A reference into the queue, so the row and the event id must be used before the
                // erase below.
                const Item& v = t.queue[*victim];
                if (v.row) dropped_rows.push_back(v.row);
                ++t.stats.dropped;
                if (auto line = t.drops.occurred(
                        net::ThrottledLog::Clock::now(),
                        fmt::format("queue full ({} deliveries), dropped the delivery of event {} "
                                    "({} dropped so far)",
                                    config.queue_limit, v.event_id, t.stats.dropped)))
                    log::notify().warn("{}", *line);
                t.queue.erase(t.queue.begin() + static_cast<std::ptrdiff_t>(*victim));
            }
            // Runs only when this call dropped nothing, which shows that the queue has room again
            // and the count still held back can be logged.
            if (t.stats.dropped == dropped_before) report_drops(t);
            t.stats.queued = t.queue.size();
        }
        if (!dropped_rows.empty()) delete_rows(std::move(dropped_rows));
        // Wakes deliver() from its timer so that it looks at the queue again. If it is busy with a
        // POST there is no wait to cancel, and it checks the queue by itself afterwards.
        t.wake.cancel();
    }

    // The drops not logged yet, once the queue has room again. Under mu.
    static void report_drops(Target& t) {
        if (auto line = t.drops.summary(net::ThrottledLog::Clock::now(), "deliveries dropped"))
            log::notify().warn("{}", *line);
    }

    // Posted without waiting for the outcome. Callers pass nonzero ids only, as 0 stands for an
    // item that was not stored.
    void delete_rows(std::vector<std::int64_t> rows) {
        db->post([rows = std::move(rows)](Db& sql) -> Result<void> {
            auto del = sql.prepare("DELETE FROM notify_deliveries WHERE id = ?1");
            if (!del) return del.take_error();
            for (auto row : rows) {
                del->bind(1, row);
                if (auto r = del->run(); !r) return r;
                del->reset();
            }
            return {};
        });
    }

    // ---------------------------------------------------------- delivery

    PostRequest request_for(const Target& t, std::string body, std::int64_t event_id) const {
        PostRequest r;
        r.url = t.url;
        r.content_type = t.content_type;
        r.limit = t.limit;
        r.tls = t.tls;
        r.own = own;
        r.headers.emplace_back(std::string(kNotificationHeader), "1");
        r.headers.emplace_back(std::string(kEventIdHeader), std::to_string(event_id));
        if (t.secret) {
            // The same timestamp goes into the header and into the signature, so a receiver can
            // recompute one from the other. The body is signed before it is moved into the
            // request. A retry comes through here again and gets a fresh timestamp.
            const auto ts = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            r.headers.emplace_back(std::string(kTimestampHeader), std::to_string(ts));
            r.headers.emplace_back(std::string(kSignatureHeader), signature(*t.secret, ts, body));
        }
        r.body = std::move(body);
        return r;
    }

    Task<PostAnswer> send(const Target& t, PostRequest r) {
        // Without a context the attempt fails before any connection is made. It is returned as an
        // ordinary failed answer, so the item goes through the same retries and is given up in the
        // same way.
        if (t.url.tls && !t.tls) co_return PostAnswer{false, 0, t.tls_error, {}};
        auto answer = co_await post(ex, std::move(r));
        co_return answer;
    }

    // One instance runs per target, so a target has at most one queued delivery on its way while a
    // slow receiver does not hold up the others.
    Task<void> deliver(Target* t) {
        // Keeps Impl alive across the suspensions, because t points into it.
        auto self = shared_from_this();
        auto& log = log::notify();
        while (!stopped) {
            std::optional<Item> item;
            std::optional<TimeMs> wake_at;
            {
                std::lock_guard lk(mu);
                const auto next = next_delivery(t->queue, history::now_ms());
                if (next.index) {
                    // Copied, not referenced: append() and withdraw() can change the queue during
                    // the POST, which would leave a reference dangling.
                    item = t->queue[*next.index];
                    t->in_flight = item->seq;
                }
                wake_at = next.wake_at;
            }
            if (!item) {
                // A due time that has just passed would give a negative wait, so it is raised to 1
                // ms: due at 1000 and now 1005 gives -5, hence 1. With nothing scheduled the hour
                // is just a long sleep that append() cuts short.
                if (wake_at)
                    t->wake.expires_after(std::chrono::milliseconds(
                        std::max<TimeMs>(*wake_at - history::now_ms(), 1)));
                else
                    t->wake.expires_after(std::chrono::hours(1));
                co_await t->wake.async_wait(use_tuple);
                continue;
            }
            auto request = request_for(*t, item->body, item->event_id);
            auto answer = co_await send(*t, std::move(request));
            const TimeMs now = history::now_ms();
            std::unique_lock lk(mu);
            t->in_flight.reset();
            // Looked up again by seq, since positions may have shifted during the POST. The
            // branches below check for end() before they touch the entry.
            auto it = std::find_if(t->queue.begin(), t->queue.end(),
                                   [&](const Item& i) { return i.seq == item->seq; });
            if (answer.delivered) {
                ++t->stats.delivered;
                t->stats.last_success = wall(now);
                t->stats.health = "ok";
                if (it != t->queue.end()) t->queue.erase(it);
                t->stats.queued = t->queue.size();
                report_drops(*t);
                // Released before the database and the log are used, so that status() and append()
                // do not wait for them.
                lk.unlock();
                if (item->row) delete_rows({item->row});
                log.debug("Notification to \"{}\" for event {} delivered ({})", t->name,
                          item->event_id, answer.status);
                continue;
            }
            t->stats.last_failure = wall(now);
            t->stats.last_error = answer.error;
            const std::uint64_t attempts = item->attempts + 1;
            // Counts the attempt that just failed. With max_attempts at 3, an item that has 2
            // earlier failures gets attempts = 3 and is given up.
            if (attempts >= config.max_attempts) {
                ++t->stats.failed;
                t->stats.health = "failing";
                if (it != t->queue.end()) t->queue.erase(it);
                t->stats.queued = t->queue.size();
                lk.unlock();
                log.error(
                    "Notification to \"{}\" for event {} failed after {} attempts, given up: {}",
                    t->name, item->event_id, attempts, answer.error);
                if (item->row) mark_failed(t->name, item->row, attempts, answer.error);
                continue;
            }
            ++t->stats.retried;
            t->stats.health = "retrying";
            // The delay comes from the number of failures, the two configured bounds and a random
            // number between 0 and 1, which keeps targets that failed together from retrying in
            // step.
            const auto wait = backoff(attempts, std::chrono::milliseconds(config.retry_initial_ms),
                                      std::chrono::milliseconds(config.retry_max_ms),
                                      std::uniform_real_distribution<double>(0.0, 1.0)(rng));
            const TimeMs retry_at = now + wait.count();
            if (it != t->queue.end()) {
                it->attempts = attempts;
                it->not_before = retry_at;
                // A recovery that failed once keeps its place from now on.
                it->held = false;
            }
            lk.unlock();
            log.warn(
                "Notification to \"{}\" for event {} failed (attempt {} of {}): {}; retrying in "
                "{} ms",
                t->name, item->event_id, attempts, config.max_attempts, answer.error, wait.count());
            // Saves the retry state, so that a restart neither resets the count nor forgets the
            // waiting time. Items without a row have nothing to update and keep this state in
            // memory only.
            if (item->row) {
                const auto row = item->row;
                std::string error = answer.error;
                db->post([row, attempts, retry_at, error](Db& sql) -> Result<void> {
                    auto st = sql.prepare(
                        "UPDATE notify_deliveries SET attempts = ?2, not_before = ?3, held = 0, "
                        "last_error = ?4 WHERE id = ?1");
                    if (!st) return st.take_error();
                    st->bind(1, row)
                        .bind(2, static_cast<std::int64_t>(attempts))
                        .bind(3, retry_at)
                        .bind(4, error);
                    return st->run();
                });
            }
        }
    }

    void mark_failed(const std::string& target, std::int64_t row, std::uint64_t attempts,
                     const std::string& error) {
        db->post([target, row, attempts, error](Db& sql) -> Result<void> {
            auto st = sql.prepare(
                "UPDATE notify_deliveries SET state = 'failed', attempts = ?2, last_error = ?3 "
                "WHERE id = ?1");
            if (!st) return st.take_error();
            st->bind(1, row).bind(2, static_cast<std::int64_t>(attempts)).bind(3, error);
            if (auto r = st->run(); !r) return r;
            // Trims the target's failed rows to those with the highest ids. With 1001 of them the
            // one with the lowest id goes, and pending rows are left alone by the state condition.
            auto prune = sql.prepare(
                "DELETE FROM notify_deliveries WHERE target = ?1 AND state = 'failed' AND id NOT "
                "IN (SELECT id FROM notify_deliveries WHERE target = ?1 AND state = 'failed' "
                "ORDER BY id DESC LIMIT ?2)");
            if (!prune) return prune.take_error();
            prune->bind(1, target).bind(2, static_cast<std::int64_t>(kFailedKept));
            return prune->run();
        });
    }
};

// ------------------------------------------------------------- Notifier

Notifier::Notifier(Executor ex, std::shared_ptr<store::Database> db,
                   std::shared_ptr<EventSource> source, const Settings& settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(db), std::move(source), settings)) {}

// The coroutines hold their own references to Impl while they run, so dropping the Notifier does
// not end them. stop() does that.
Notifier::~Notifier() = default;

bool Notifier::enabled() const {
    return !impl_->targets.empty();
}

// Does nothing without targets, so the tables are not created then either. It is meant to be
// called once: a second call would load the pending rows again and run two delivery loops per
// target.
void Notifier::start() {
    if (!enabled()) return;
    impl_->load();
    for (auto& t : impl_->targets) {
        log::notify().info("Notifications to \"{}\" at {}{}", t->name, t->stats.url,
                           t->tls_error.empty() ? "" : " (cannot be sent: " + t->tls_error + ")");
        asio::co_spawn(impl_->ex, impl_->deliver(t.get()), asio::detached);
    }
    // The handler logs an exception that ends the feed, since otherwise no new events would be
    // turned into deliveries and nothing would say so. The delivery coroutines carry on with what
    // is queued.
    asio::co_spawn(impl_->ex, impl_->feed(), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::notify().error("Notifications stopped: {}", ex.what());
        }
    });
}

// Returns before anything has stopped. Cancelling the timers lets sleeping delivery loops see the
// flag, a POST on its way is finished first, and feed() notices when its current read or wait
// returns. The lambda's own reference keeps Impl alive until it has run.
void Notifier::stop() {
    auto impl = impl_;
    asio::post(impl->ex, [impl] {
        impl->stopped = true;
        for (auto& t : impl->targets) t->wake.cancel();
    });
}

// Returns copies made under the lock, so a caller on another thread can keep them while deliveries
// go on.
std::vector<TargetStatus> Notifier::status() const {
    std::lock_guard lk(impl_->mu);
    std::vector<TargetStatus> out;
    for (const auto& t : impl_->targets) out.push_back(t->stats);
    return out;
}

// Posts straight to the target, past the queue, the filter and the statistics, so a failed test is
// not retried and does not change the health shown. An unknown name gives nullopt.
Task<std::optional<TestAnswer>> Notifier::test(std::string target) {
    auto impl = impl_;
    auto it = impl->by_name.find(target);
    if (it == impl->by_name.end()) co_return std::nullopt;
    auto& t = *it->second;
    {
        // One test at a time per target: presses while one is on its way
        // are answered at once instead of piling up connections.
        std::lock_guard lk(impl->mu);
        if (t.testing) {
            TestAnswer busy;
            busy.busy = true;
            busy.error = "a test notification to this target is still on its way";
            co_return busy;
        }
        t.testing = true;
    }
    // Clears the flag however the coroutine ends, by an exception too. It is created only after
    // the flag was set here, so the busy answer above does not clear the flag of the test that is
    // running. The raw pointer holds because impl was declared earlier and is destroyed later.
    struct Done {
        Impl* impl;
        Impl::Target* t;
        ~Done() {
            std::lock_guard lk(impl->mu);
            t->testing = false;
        }
    } done{impl.get(), &t};
    // Not an event: it is neither recorded in the history nor sent to any
    // other target, and its body names itself a test.
    history::Event e;
    e.time = history::now_ms();
    e.source_type = history::SourceType::gateway;
    e.source = "volthaven";
    e.kind = EventKind::gateway_start;
    Context c{t.name, 0, true};
    std::string body = t.tmpl ? t.tmpl->render(e, c) : render_json(e, c);
    // Event id 0 goes into the header, as there is no stored event behind a test. The rest of the
    // request, signature included, is built as for a real delivery, so the test covers the same
    // settings.
    auto request = impl->request_for(t, std::move(body), 0);
    request.keep_body = true;
    // A steady clock, so that a change of the system time during the POST cannot distort the
    // elapsed time.
    const auto start = std::chrono::steady_clock::now();
    PostAnswer answer;
    if (t.url.tls && !t.tls) {
        answer.error = t.tls_error;
    } else {
        auto ex = co_await asio::this_coro::executor;
        answer = co_await post(ex, std::move(request));
    }
    TestAnswer out;
    out.delivered = answer.delivered;
    out.status = answer.status;
    out.error = answer.error;
    out.body = answer.body;
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log::notify().info(
        "Test notification to \"{}\": {}", t.name,
        out.delivered ? "delivered (" + std::to_string(out.status) + ")" : out.error);
    co_return out;
}

}  // namespace vh::notify
