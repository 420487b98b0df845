#pragma once
// A small compact-JSON writer: appends to a caller's string, puts the commas
// and the colons, escapes strings. Every JSON answer of the service is
// written with it.
#include <cstdint>
#include <string>
#include <string_view>

namespace vh {

// Appends s as a JSON string: quotes, escapes for ", \ and control
// characters; malformed UTF-8 bytes become U+FFFD one byte at a time.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Inside an object: the next member's name; its value follows.
    void key(std::string_view name) {
        separate();
        append_json_string(out_, name);
        out_ += ':';
        after_key_ = true;
    }

    void string(std::string_view s) {
        separate();
        append_json_string(out_, s);
    }
    // The JSON number form ("100.0", "1e21"); null for NaN and infinities,
    // which JSON cannot write.
    void number(double v);
    void number(std::uint64_t v) {
        separate();
        out_ += std::to_string(v);
    }
    void integer(std::int64_t v) {
        separate();
        out_ += std::to_string(v);
    }
    void null() {
        separate();
        out_ += "null";
    }
    void boolean(bool v) {
        separate();
        out_ += v ? "true" : "false";
    }

  private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
        } else if (!first_) {
            out_ += ',';
        }
        first_ = false;
    }
    void open(char c) {
        separate();
        out_ += c;
        first_ = true;
    }
    void close(char c) {
        out_ += c;
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace vh
