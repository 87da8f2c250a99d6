#pragma once
// JSON helpers shared by every module: one ordered JSON type, a reader that
// reports duplicate keys, and the two output forms the launcher writes.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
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
// are read by their own strict readers anyway.
#define GL_JSON_WRITER(Type, ...)                                                      \
    inline void to_json(::gl::Json& nlohmann_json_j, const Type& nlohmann_json_t) {     \
        nlohmann_json_j = ::gl::Json::object();                                         \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))        \
    }

namespace gl::core {

// A key that occurred more than once inside one object. `depth` is 1 for the
// members of the top-level object, 2 for members of objects inside it, etc.
struct DuplicateKey {
    int depth = 0;
    std::string key;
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

}  // namespace gl::core
