/*
 * Turns JSON text into a value and then reads that value strictly, member by member. Parser events
 * drive a builder that keeps a stack of open containers and writes each value straight into its
 * final place, noting repeated keys on the way. A reader then walks the finished tree through
 * pointers, so the tree must outlive it and stay unchanged. Readers derived from one another share
 * one state holding the options and the first error, and once that error is set, further lookups
 * give nothing. Repeated keys are matched to members by path text, so the builder and the reader
 * must spell paths alike.
 */
#include "core/json.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace gl::core {

namespace {

// A parser error's text without the parser's own tag
// ("[json.exception.parse_error.101] "), which means nothing to the person
// who reads the message.
std::string untagged(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        // Skipping two characters past the match drops the bracket and the space. A text without
        // that ending stays whole.
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Builds the value from the parser's events instead of letting the library
// build it, for two reasons: nesting is refused as soon as it goes past the
// limit (a deeper value would be copied and destroyed recursively later), and
// each open object keeps a hash index of its keys, so a repeated key is found
// in constant time and its value replaced where the first one stood (the
// ordered object's own lookup is a linear scan).
class Builder {
public:
    explicit Builder(std::vector<DuplicateKey>* duplicates) : duplicates_(duplicates) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        // Keys arrive only while an object is open, so the stack is not empty here and its top is
        // that object.
        Frame& f = stack_.back();
        auto& members = f.value->get_ref<Json::object_t&>();
        // The index stores positions, not pointers, because appending may move the members. With
        // {"a":1,"b":2,"a":3}, a gets 0 and b gets 1; the second a finds 0, so the result is
        // {"a":3,"b":2}.
        auto [at, fresh] = f.index.try_emplace(k, members.size());
        if (fresh) {
            // The key is new to this object: append without the ordered
            // container's linear search.
            members.Container::emplace_back(k, Json());
            slot_ = &members.Container::back().second;
            slot_key_ = &members.Container::back().first;
        } else {
            auto& member = *(members.Container::begin() + static_cast<std::ptrdiff_t>(at->second));
            slot_ = &member.second;
            slot_key_ = &member.first;
            // The stack size is the depth: 1 while only the top-level object is open. The older
            // value is still in place here and is overwritten by the next value event.
            if (duplicates_) duplicates_->push_back({static_cast<int>(stack_.size()), k, object_path()});
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = untagged(e);
        return false;
    }

    Json& result() { return root_; }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        // Points into the tree under construction. It stays valid because events change only the
        // innermost container, so the one holding this value cannot grow and move it while this
        // frame is open.
        Json* value;
        std::unordered_map<std::string, std::size_t> index;  // objects only
        // Where the value sits in the frame below: its key there (whose
        // string stays in place while this frame is open, as nothing is
        // added to the object below meanwhile), or its index in a list.
        const std::string* key = nullptr;
        std::size_t position = 0;
    };

    // The place of the innermost open object in the value, as JsonReader
    // names it: "" for the top, "tools[2].detect".
    std::string object_path() const {
        std::string path;
        // Starts at 1 because the bottom frame is the root, which has no key or index. Each step
        // looks at the frame below to choose between an index and a key.
        for (std::size_t i = 1; i < stack_.size(); ++i) {
            if (stack_[i - 1].value->is_array()) {
                path += "[" + std::to_string(stack_[i].position) + "]";
            } else {
                if (!path.empty()) path += '.';
                path += *stack_[i].key;
            }
        }
        return path;
    }

    // Where the next value goes: the root, the element after the array's
    // last, or the slot of the object key just read.
    Json* target() {
        // An empty stack means the value is the root itself, which may also be a plain number or
        // string.
        if (stack_.empty()) return &root_;
        Json* top = stack_.back().value;
        if (top->is_array()) {
            top->get_ref<Json::array_t&>().emplace_back();
            return &top->get_ref<Json::array_t&>().back();
        }
        return slot_;
    }

    bool put(Json&& v) {
        *target() = std::move(v);
        return true;
    }

    bool open(Json::value_t type) {
        // Checked before a place is taken, so a refused container leaves nothing behind in its
        // parent. With the limit at 64, the 64th open container is accepted and the 65th fails.
        // Returning false stops the parser, and the text set here becomes the error.
        if (stack_.size() >= kJsonMaxDepth) {
            error_ = "JSON nests deeper than " + std::to_string(kJsonMaxDepth) + " levels";
            return false;
        }
        // Must run before the push, since the place is looked up in the container that is
        // innermost now, the new one's parent.
        Json* place = target();
        *place = Json(type);
        Frame frame{place, {}};
        if (!stack_.empty()) {
            // The place just taken is the list's newest element, so its index is the size less
            // one: the third element gives 2.
            if (const Json* below = stack_.back().value; below->is_array()) frame.position = below->size() - 1;
            else frame.key = slot_key_;
        }
        stack_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        // The slot may still refer to a member of the closed object. That is harmless: in an
        // object the parser reports a key, which sets the slot again, before the next value.
        stack_.pop_back();
        return true;
    }

    std::vector<DuplicateKey>* duplicates_;
    Json root_;
    std::vector<Frame> stack_;
    // Set by each key and used by the value that follows it. Appending another member to the same
    // object may invalidate it, so it must not be kept beyond that value.
    Json* slot_ = nullptr;
    const std::string* slot_key_ = nullptr;
    std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, std::vector<DuplicateKey>* duplicates) {
    Builder builder(duplicates);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const Json::exception& e) {
        return std::unexpected(untagged(e));
    }
    // A false answer comes with a text from either the parser or the depth check; the fixed text
    // covers a stop that left none.
    if (!ok) return std::unexpected(builder.error().empty() ? std::string("not valid JSON") : builder.error());
    // The move is needed because the builder hands out a reference to its root; without it the
    // whole tree would be copied.
    return std::move(builder.result());
}

std::expected<Json, std::string> parse_json_unique(std::string_view text) {
    std::vector<DuplicateKey> dups;
    auto parsed = parse_json(text, &dups);
    if (!parsed) return parsed;
    // Repeats are listed in reading order, so the one named is the first met in the text, at
    // whatever depth.
    if (!dups.empty()) return std::unexpected("duplicate key `" + dups.front().key + "`");
    return parsed;
}

std::string dump_indented(const Json& value) {
    // The replace handler writes a replacement character for bytes that are not valid UTF-8, where
    // the default handler would throw. The false leaves non-ASCII text unescaped.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
    // An indent of -1 puts everything on one line without added spaces.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    // A fraction is told apart from whole numbers so that 1.0 given for an integer reads as "found
    // a number".
    case Json::value_t::number_float: return "a number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
    }
}

// ---- JsonReader ----

namespace {

using Kind = JsonFieldError::Kind;

const Json& empty_object() {
    // Static because readers keep a pointer to it; a temporary would leave them dangling.
    static const Json empty = Json::object();
    return empty;
}

std::string kind_or(std::string_view kind, std::string fallback) {
    return kind.empty() ? std::move(fallback) : std::string(kind);
}

std::string bounds_text(std::uint64_t low, std::uint64_t high) {
    // The full 64-bit range gets words instead of its limits; 0 and 65535 give "an integer from 0
    // to 65535".
    if (low == 0 && high == std::numeric_limits<std::uint64_t>::max()) return "an unsigned integer";
    return "an integer from " + std::to_string(low) + " to " + std::to_string(high);
}

bool is_boolean(const Json& v) { return v.is_boolean(); }
bool is_string(const Json& v) { return v.is_string(); }
bool is_whole(const Json& v) { return v.is_number_integer(); }  // signed or unsigned, never a fraction
bool is_list(const Json& v) { return v.is_array(); }
bool is_object(const Json& v) { return v.is_object(); }

}  // namespace

std::string json_field_message(const JsonFieldError& e) {
    const std::string at = "`" + e.member + "`";
    switch (e.kind) {
    case Kind::Missing: return "missing field " + at;
    case Kind::Duplicate: return "duplicate field " + at;
    case Kind::WrongType:
    case Kind::OutOfRange:
    case Kind::Invalid: break;
    }
    // An empty member stands for the document itself, so no field is named. For port with 0 found,
    // the text becomes "field `port` must be an integer from 1 to 65535, found 0".
    std::string text = e.member.empty() ? "expected " + e.expected : "field " + at + " must be " + e.expected;
    if (!e.found.empty()) text += ", found " + e.found;
    return text;
}

// The state is made before the body runs, since fail() writes into it. Only addresses of the value
// and of the duplicates list are kept, so both must outlive this reader and those derived from it.
JsonReader::JsonReader(const Json& value, JsonReadOptions options)
    : value_(&value), state_(std::make_shared<State>(State{options, std::nullopt})) {
    if (!value.is_object()) {
        // Member lookups assume an object, so a wrong value is swapped for an empty one. The error
        // still names the original's type, because it is taken from the parameter.
        value_ = &empty_object();
        fail(Kind::WrongType, "", "an object", json_type_name(value), true);
    }
}

JsonReader::JsonReader(const Json& value, std::string path, std::shared_ptr<State> state)
    : value_(&value), path_(std::move(path)), state_(std::move(state)) {}

// Builds the same spelling as the builder's object_path(): path "tools[2]" and key "name" give
// "tools[2].name", and an empty path gives just "name".
std::string JsonReader::where(std::string_view key) const {
    std::string at = path_;
    if (!at.empty()) at += '.';
    at += key;
    return at;
}

void JsonReader::fail(Kind kind, std::string member, std::string_view expected, std::string found, bool required) {
    // Later problems are dropped, so the order in which members are read decides which one is
    // told.
    if (state_->error) return;
    state_->error = JsonFieldError{kind, std::move(member), std::string(expected), std::move(found), required};
}

void JsonReader::invalid(std::string_view key, bool required, std::string_view kind) {
    fail(Kind::Invalid, where(key), kind, "", required);
}

const Json* JsonReader::member(std::string_view key, bool required, std::string_view expected) {
    if (state_->error) return nullptr;
    auto it = value_->find(key);
    // The null test depends on the options. When null does not count as absent, it goes on to the
    // type check and fails there as the wrong type.
    if (it == value_->end() || (it->is_null() && state_->options.null_is_absent)) {
        if (required) fail(Kind::Missing, where(key), expected, "", true);
        return nullptr;
    }
    if (const auto* dups = state_->options.duplicates) {
        for (const auto& d : *dups) {
            // Both key and place must match: a name repeated in "tools[1]" does not spoil the name
            // in "tools[0]".
            if (d.key == key && d.object == path_) {
                fail(Kind::Duplicate, where(key), expected, "", required);
                return nullptr;
            }
        }
    }
    return &*it;
}

// The expected text is built by the caller even when nothing fails. A null answer covers both
// absence and error; the shared state tells them apart.
const Json* JsonReader::typed(std::string_view key, bool required, const std::string& expected,
                              bool (*is)(const Json&)) {
    const Json* v = member(key, required, expected);
    if (!v) return nullptr;
    if (!is(*v)) {
        fail(Kind::WrongType, where(key), expected, json_type_name(*v), required);
        return nullptr;
    }
    return v;
}

// As in the other scalar getters, out is written only when the answer is true.
bool JsonReader::take(std::string_view key, bool required, std::string_view kind, bool& out) {
    const Json* v = typed(key, required, kind_or(kind, "a boolean"), is_boolean);
    if (!v) return false;
    out = v->get<bool>();
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::string& out) {
    const Json* v = typed(key, required, kind_or(kind, "a string"), is_string);
    if (!v) return false;
    out = v->get<std::string>();
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::uint64_t& out) {
    return take_integer(key, required, kind, 0, std::numeric_limits<std::uint64_t>::max(), out);
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::uint32_t& out) {
    // Read at full width first, so that a number too large for the target is refused instead of
    // being cut down by the cast.
    std::uint64_t n = 0;
    if (!take_integer(key, required, kind, 0, std::numeric_limits<std::uint32_t>::max(), n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::uint16_t& out) {
    std::uint64_t n = 0;
    if (!take_integer(key, required, kind, 0, std::numeric_limits<std::uint16_t>::max(), n)) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
}

bool JsonReader::take_integer(std::string_view key, bool required, std::string_view kind, std::uint64_t low,
                              std::uint64_t high, std::uint64_t& out) {
    const std::string expected = kind_or(kind, bounds_text(low, high));
    const Json* v = typed(key, required, expected, is_whole);
    if (!v) return false;
    // Parsed numbers of 0 and above are unsigned; a signed one may still be
    // a value built in code.
    const bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
    // A negative number is kept from the unsigned conversion, where -1 would become the largest
    // 64-bit value and pass an upper bound of that size.
    const std::uint64_t n = negative ? 0 : v->get<std::uint64_t>();
    if (negative || n < low || n > high) {
        // The number itself is reported here, not its type, because the type was right.
        fail(Kind::OutOfRange, where(key), expected, v->dump(), required);
        return false;
    }
    out = n;
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::vector<std::string>& out) {
    const Json* v = typed(key, required, kind_or(kind, "a list of strings"), is_list);
    if (!v) return false;
    // Collected aside so that a bad element halfway leaves out untouched. An empty list is
    // accepted.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const Json& item = (*v)[i];
        if (!item.is_string()) {
            fail(Kind::WrongType, where(key) + "[" + std::to_string(i) + "]", "a string", json_type_name(item),
                 required);
            return false;
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, JsonReader& out) {
    // Even a member that is wrong gives a reader tied to this document's
    // error, so that reading on through it is harmless.
    out = JsonReader(empty_object(), where(key), state_);
    const Json* v = typed(key, required, kind_or(kind, "an object"), is_object);
    if (!v) return false;
    out.value_ = v;
    return true;
}

bool JsonReader::take(std::string_view key, bool required, std::string_view kind, std::vector<JsonReader>& out) {
    const Json* v = typed(key, required, kind_or(kind, "a list of objects"), is_list);
    if (!v) return false;
    std::vector<JsonReader> items;
    items.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const Json& item = (*v)[i];
        std::string at = where(key) + "[" + std::to_string(i) + "]";
        if (!item.is_object()) {
            fail(Kind::WrongType, std::move(at), "an object", json_type_name(item), required);
            return false;
        }
        // The element's reader is built here because its constructor is private, which
        // emplace_back could not reach. It points at the element inside the document, not at a
        // copy.
        items.push_back(JsonReader(item, std::move(at), state_));
    }
    out = std::move(items);
    return true;
}

std::vector<std::pair<std::string, JsonReader>> JsonReader::members() {
    std::vector<std::pair<std::string, JsonReader>> out;
    // An earlier error and an object without members both give an empty list, so callers need ok()
    // to tell them apart.
    if (state_->error) return out;
    for (const auto& item : value_->items()) {
        std::string at = where(item.key());
        if (!item.value().is_object()) {
            fail(Kind::WrongType, std::move(at), "an object", json_type_name(item.value()), true);
            // One member that is not an object discards the readers gathered so far, so the caller
            // gets either all members or none.
            return {};
        }
        out.emplace_back(item.key(), JsonReader(item.value(), std::move(at), state_));
    }
    return out;
}

}  // namespace gl::core
