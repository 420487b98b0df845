// YAML through yaml-cpp. Scalars stay text: a plain YAML scalar carries no
// type, so the field that reads it converts it, exactly as it converts the
// text of an environment variable.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <sstream>
#include <vector>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"

namespace vh::config {
namespace {

// Aliases let a small document stand for a huge tree ("billion laughs"); a
// configuration never needs more values than this.
constexpr std::size_t kMaxYamlValues = 100000;

std::string too_deep() {
    return "mappings and sequences nest deeper than " + std::to_string(kMaxNesting) + " levels";
}

struct Refusal {
    std::string what;
    YAML::Mark mark;
};

class Converter {
  public:
    ConfigValue convert(const YAML::Node& node, int depth) {
        if (depth > kMaxNesting) throw Refusal{too_deep(), node.Mark()};
        if (++count_ > kMaxYamlValues)
            throw Refusal{"more than " + std::to_string(kMaxYamlValues) +
                              " values (aliases expanding too far?)",
                          node.Mark()};
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return ConfigValue::null();
            case YAML::NodeType::Scalar:
                return ConfigValue::text(node.Scalar());
            case YAML::NodeType::Sequence: {
                ConfigValue::List l;
                for (const auto& child : node) l.push_back(convert(child, depth + 1));
                return ConfigValue::list(std::move(l));
            }
            case YAML::NodeType::Map: {
                ConfigValue::Table t;
                for (const auto& kv : node) {
                    if (!kv.first.IsScalar())
                        throw Refusal{"a mapping key must be a plain value", kv.first.Mark()};
                    t.insert_or_assign(kv.first.Scalar(), convert(kv.second, depth + 1));
                }
                return ConfigValue::table(std::move(t));
            }
        }
        return ConfigValue::null();
    }

  private:
    std::size_t count_ = 0;
};

// Counts the documents of a stream without building them. yaml-cpp can
// report an endless run of empty documents after some malformed text (its
// LoadAll then never returns), so the count stops at a bound.
class DocumentCounter : public YAML::EventHandler {
  public:
    static constexpr std::size_t kMaxDocuments = 64;

    // Non-empty documents seen, and where the second one starts.
    std::size_t documents = 0;
    std::optional<YAML::Mark> second;

    void OnDocumentStart(const YAML::Mark&) override {
        root_seen_ = false;
        empty_ = true;
    }
    void OnDocumentEnd() override {
        if (!empty_ && ++documents == 2) second = root_mark_;
    }
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { root(mark, false); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { root(mark, true); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        root(mark, true);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        root(mark, true);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        root(mark, true);
    }
    void OnMapEnd() override {}

  private:
    bool root_seen_ = false;
    bool empty_ = true;
    YAML::Mark root_mark_;
    void root(const YAML::Mark& mark, bool value) {
        if (root_seen_) return;
        root_seen_ = true;
        root_mark_ = mark;
        empty_ = !value;
    }
};

}  // namespace

Result<ConfigValue> parse_yaml(std::string_view text, const std::string& origin) {
    if (auto bad = first_invalid_utf8(text); bad != std::string_view::npos) {
        auto p = position_of(text, bad);
        return make_error(parse_error_message(origin, p.line, p.column, "invalid UTF-8"));
    }
    const auto with_mark = [&](const YAML::Mark& mark, const std::string& what) {
        if (mark.is_null() || mark.line < 0) return make_error(parse_error_message(origin, what));
        return make_error(parse_error_message(origin, static_cast<std::size_t>(mark.line) + 1,
                                              static_cast<std::size_t>(mark.column) + 1, what));
    };
    try {
        // Every document is read, so that a second one is refused instead of
        // silently ignored; empty documents (a stray "---") do not count.
        std::istringstream stream{std::string(text)};
        YAML::Parser parser(stream);
        DocumentCounter counter;
        std::size_t handled = 0;
        while (parser.HandleNextDocument(counter)) {
            if (++handled == DocumentCounter::kMaxDocuments)
                return make_error(parse_error_message(
                    origin, "holds more than " + std::to_string(DocumentCounter::kMaxDocuments) +
                                " YAML documents; a configuration file must hold one"));
        }
        if (counter.documents > 1)
            return with_mark(*counter.second,
                             "holds " + std::to_string(counter.documents) +
                                 " YAML documents (separated by ---); a configuration file must "
                                 "hold one");
        if (counter.documents == 0) return ConfigValue::null();
        // The one document with content, wherever empty ones stand around it
        // (the count above has shown that the stream ends).
        for (auto& doc : YAML::LoadAll(std::string(text)))
            if (!doc.IsNull()) return Converter().convert(doc, 0);
        return ConfigValue::null();
    } catch (const Refusal& r) {
        return with_mark(r.mark, r.what);
    } catch (const YAML::DeepRecursion& e) {
        // The parser's own depth guard, which names the problem "bad file".
        return with_mark(e.mark, too_deep());
    } catch (const YAML::Exception& e) {
        return with_mark(e.mark, e.msg);
    } catch (const std::exception& e) {
        return make_error(parse_error_message(origin, e.what()));
    }
}

}  // namespace vh::config
