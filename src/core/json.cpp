#include "core/json.hpp"

namespace gl::core {

std::expected<Json, std::string> parse_json(std::string_view text,
                                            std::vector<DuplicateKey>* duplicates) {
    // Track the keys seen in each open object so repeats can be reported.
    std::vector<std::vector<std::string>> open;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key:
            if (!open.empty()) {
                auto key = parsed.get<std::string>();
                auto& seen = open.back();
                bool repeat = false;
                for (const auto& k : seen) {
                    if (k == key) { repeat = true; break; }
                }
                if (repeat) {
                    if (duplicates) duplicates->push_back({depth, key});
                } else {
                    seen.push_back(std::move(key));
                }
            }
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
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
