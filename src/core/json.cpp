#include "core/json.hpp"

#include <cmath>
#include <unordered_map>

namespace gl::core {

namespace {

// A parser error's text without the parser's own tag
// ("[json.exception.parse_error.101] "), which means nothing to the person
// who reads the message.
std::string untagged(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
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
        Frame& f = stack_.back();
        auto& members = f.value->get_ref<Json::object_t&>();
        auto [at, fresh] = f.index.try_emplace(k, members.size());
        if (fresh) {
            // The key is new to this object: append without the ordered
            // container's linear search.
            members.Container::emplace_back(k, Json());
            slot_ = &members.Container::back().second;
        } else {
            if (duplicates_) duplicates_->push_back({static_cast<int>(stack_.size()), k});
            slot_ = &(members.Container::begin() + static_cast<std::ptrdiff_t>(at->second))->second;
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
        Json* value;
        std::unordered_map<std::string, std::size_t> index;  // objects only
    };

    // Where the next value goes: the root, the element after the array's
    // last, or the slot of the object key just read.
    Json* target() {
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
        if (stack_.size() >= kJsonMaxDepth) {
            error_ = "JSON nests deeper than " + std::to_string(kJsonMaxDepth) + " levels";
            return false;
        }
        Json* place = target();
        *place = Json(type);
        stack_.push_back(Frame{place, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<DuplicateKey>* duplicates_;
    Json root_;
    std::vector<Frame> stack_;
    Json* slot_ = nullptr;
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
    if (!ok) return std::unexpected(builder.error().empty() ? std::string("not valid JSON") : builder.error());
    return std::move(builder.result());
}

std::expected<Json, std::string> parse_json_unique(std::string_view text) {
    std::vector<DuplicateKey> dups;
    auto parsed = parse_json(text, &dups);
    if (!parsed) return parsed;
    if (!dups.empty()) return std::unexpected("duplicate key `" + dups.front().key + "`");
    return parsed;
}

std::string dump_indented(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
    }
}

}  // namespace gl::core
