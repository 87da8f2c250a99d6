#pragma once
// JSON helpers shared by every module: one ordered JSON type, a parser that
// reports duplicate keys, the strict reader of an object's members, and the
// two output forms the launcher writes.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl {
// The one JSON type of the whole program: objects keep their members' order.
using Json = nlohmann::ordered_json;
}  // namespace gl

// Defines how a write-only record becomes a gl::Json object: one member per
// listed field, named as the field, in the listed order, so `Json(record)`
// writes it. Used in the record's own namespace, after the record. It is
// nlohmann's NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE without the reader and for
// gl::Json: in the nlohmann release the build uses (3.11.2) that macro
// writes nlohmann::json alone, whose objects sort their members, and records
// are read strictly through JsonReader anyway.
#define GL_JSON_WRITER(Type, ...)                                                      \
    inline void to_json(::gl::Json& nlohmann_json_j, const Type& nlohmann_json_t) {     \
        nlohmann_json_j = ::gl::Json::object();                                         \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))        \
    }

namespace gl::core {

// A key that occurred more than once inside one object. `depth` is 1 for the
// members of the top-level object, 2 for members of objects inside it, etc.
// `object` is where that object sits in the value, as JsonReader names
// places: "" for the top-level object, "tools[2].detect" (keys joined by a
// dot as they stand).
struct DuplicateKey {
    int depth = 0;
    std::string key;
    std::string object;
};

// Deepest nesting of lists and objects that parse_json accepts.
inline constexpr std::size_t kJsonMaxDepth = 64;

// Parses one JSON value; white space may surround it, anything else after it
// fails. Every reader of outside or stored JSON goes through here: nesting
// deeper than kJsonMaxDepth fails while parsing, before a deep value exists.
// Duplicate keys are collected into `duplicates` when given (the value kept
// is the last one, at the place of the first). The error text is the
// parser's message.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            std::vector<DuplicateKey>* duplicates = nullptr);

// Parses and fails on any duplicate key anywhere.
std::expected<Json, std::string> parse_json_unique(std::string_view text);

// Two-space indented form, LF line breaks, no final line break.
std::string dump_indented(const Json& value);
// Compact form.
std::string dump_compact(const Json& value);

// Name of a JSON value's type as used in error texts ("a string", "a boolean", ...).
std::string json_type_name(const Json& value);

// ---- reading the members of an object ----
//
// The documents the launcher keeps and the records it finds (settings, the
// registry, the catalog, discovery records, the update manifest, download
// notes) are read through JsonReader: typed getters for required and
// optional members, integer bounds, lists of strings, nested objects and
// lists of objects. The first
// problem is kept (later getters then read nothing and answer defaults) and
// told in one shape by json_field_message; a document whose words are fixed
// elsewhere turns the same JsonFieldError into its own sentence.

// What is wrong with one member of a document, or with the document itself.
struct JsonFieldError {
    enum class Kind {
        Missing,     // a required member is absent
        WrongType,   // the member, a list's element or the document is of another type
        OutOfRange,  // an integer outside its bounds
        Invalid,     // of the right type, but against a rule of the document
        Duplicate,   // the member occurs more than once in its object
    };
    Kind kind = Kind::Missing;
    // Where, from the document's top: "id", "tools[2].detect.paths[1]"; empty
    // for the document itself.
    std::string member;
    // What it must be: "a string", "an integer from 1 to 65535", or the word
    // the reader was given for it.
    std::string expected;
    // What is there: a type ("a list", "null"), or the number that is out of
    // range; empty when nothing is.
    std::string found;
    // The member had to be present.
    bool required = false;
};

// The one shape of these messages:
//   missing field `tools[2].name`
//   field `tools[2].size` must be an unsigned integer, found a string
//   field `port` must be an integer from 1 to 65535, found 0
//   duplicate field `closeOnLaunch`
//   expected an object, found a list          (the document itself)
std::string json_field_message(const JsonFieldError& error);

struct JsonReadOptions {
    // The repeats parse_json found in the value read. A member whose key
    // repeats in the object it is read from fails as Duplicate; repeats of
    // members nobody reads stay unnoticed.
    const std::vector<DuplicateKey>* duplicates = nullptr;
    // A member holding null reads as absent; otherwise null is of the wrong type.
    bool null_is_absent = false;
};

// Reads the members of one JSON object; a value that is not an object fails
// at once. Readers of nested objects (and copies) share the first error with
// the reader they came from, so a document is judged once, at the end.
// Members a reader never asks for are skipped.
//
// Getters take the member's name and, optionally, the word for what it must
// be (`kind`, in place of "a string", "an unsigned integer", ...). Types:
// bool, std::string, std::uint64_t / std::uint32_t / std::uint16_t (whole
// numbers from 0 to the type's largest; 1.0 and -1 are refused),
// std::vector<std::string>, JsonReader (an object), std::vector<JsonReader>
// (a list of objects).
class JsonReader {
public:
    explicit JsonReader(const Json& value, JsonReadOptions options = {});

    // The member's value; T{} when it is absent or wrong (the error is kept).
    template <class T>
    T required(std::string_view key, std::string_view kind = {}) {
        T out{};
        take(key, true, kind, out);
        return out;
    }
    // Nothing when the member is absent or wrong (the error is kept).
    template <class T>
    std::optional<T> optional(std::string_view key, std::string_view kind = {}) {
        T out{};
        if (!take(key, false, kind, out)) return std::nullopt;
        return out;
    }
    // Reads the member into `out` when present; `out` keeps its default otherwise.
    template <class T>
    void optional(std::string_view key, T& out, std::string_view kind = {}) {
        T read{};
        if (take(key, false, kind, read)) out = std::move(read);
    }
    // With a rule the value must keep, besides its type; a value that breaks
    // it fails as Invalid (`kind` should then say what the rule wants).
    template <class T, class Rule>
        requires std::predicate<Rule&, const T&>
    T required(std::string_view key, std::string_view kind, Rule&& rule) {
        T out{};
        if (take(key, true, kind, out) && !rule(std::as_const(out))) invalid(key, true, kind);
        return out;
    }
    // A whole number from `low` to `high`, both included.
    template <std::unsigned_integral T>
    T required_in(std::string_view key, T low, T high, std::string_view kind = {}) {
        std::uint64_t out = 0;
        take_integer(key, true, kind, low, high, out);
        return static_cast<T>(out);
    }

    // Each member of this object with a reader of its value, which must be
    // an object, in the document's order.
    std::vector<std::pair<std::string, JsonReader>> members();

    // The object read (an empty one when the value was not an object), for
    // the rare member whose rule the getters do not cover.
    const Json& json() const { return *value_; }

    bool ok() const { return !state_->error; }
    // The first problem found, by this reader or one it shares its error with.
    const std::optional<JsonFieldError>& error() const { return state_->error; }
    // `value` when nothing was wrong; else the first problem in the one shape.
    template <class T>
    std::expected<T, std::string> result(T value) const {
        if (state_->error) return std::unexpected(json_field_message(*state_->error));
        return value;
    }

private:
    struct State {
        JsonReadOptions options;
        std::optional<JsonFieldError> error;
    };
    JsonReader() = default;
    JsonReader(const Json& value, std::string path, std::shared_ptr<State> state);

    // The member's value, or nullptr when it is absent (Missing when
    // required), repeated, or a problem was found before.
    const Json* member(std::string_view key, bool required, std::string_view expected);
    std::string where(std::string_view key) const;
    void fail(JsonFieldError::Kind kind, std::string member, std::string_view expected, std::string found,
              bool required);
    void invalid(std::string_view key, bool required, std::string_view kind);
    // member(), then a check of the value's type against `is`.
    const Json* typed(std::string_view key, bool required, const std::string& expected, bool (*is)(const Json&));

    bool take(std::string_view key, bool required, std::string_view kind, bool& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::string& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::uint64_t& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::uint32_t& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::uint16_t& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::vector<std::string>& out);
    bool take(std::string_view key, bool required, std::string_view kind, JsonReader& out);
    bool take(std::string_view key, bool required, std::string_view kind, std::vector<JsonReader>& out);
    bool take_integer(std::string_view key, bool required, std::string_view kind, std::uint64_t low,
                      std::uint64_t high, std::uint64_t& out);

    const Json* value_ = nullptr;
    std::string path_;
    std::shared_ptr<State> state_;
};

}  // namespace gl::core
