/*
 * Turns catalog JSON into typed values and back, and carries a built-in catalog as text. Parsing
 * runs downwards from parse_catalog through tool_from_json to detect_from_json, with small readers
 * that each take one key. Every level passes down a prefix naming its place in the document, so an
 * error can say which entry and key it met. The first error ends the parse and is returned as
 * text, with no partial result. Unknown keys are ignored, and missing ones keep the struct's
 * default unless they are required. The writers emit the same keys that the readers accept.
 */
#include "catalog/catalog.hpp"

#include <limits>

namespace gl::catalog {

namespace {

using Fail = std::unexpected<std::string>;

// The JSON library keeps signed and unsigned integers apart, so a Json built in code from a signed
// 5 fails the first test and passes the second. Fractions and numbers stored as floating point,
// such as 5.0, are refused.
bool is_unsigned(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Names a key for error messages. With no prefix, "size" becomes `size` in backticks; with the
// prefix "tools[2]" it becomes tools[2].size.
std::string where(const std::string& prefix, const char* key) {
    return prefix.empty() ? std::string("`") + key + "`" : prefix + "." + key;
}

// A missing optional key is a success that leaves `out` as the caller had it. `required` asks only
// that the key is present: an empty string still passes.
std::expected<void, std::string> read_string(const Json& obj, const char* key, std::string& out,
                                             const std::string& prefix, bool required = false) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return Fail("missing " + where(prefix, key));
        return {};
    }
    // An explicit null counts as a wrong type, not as a missing key, so "notes": null is an error
    // while leaving notes out is fine.
    if (!it->is_string()) return Fail(where(prefix, key) + " must be a string, found " + core::json_type_name(*it));
    out = it->get<std::string>();
    return {};
}

// A missing key leaves `out` untouched, so the field keeps its default.
std::expected<void, std::string> read_u64(const Json& obj, const char* key, std::uint64_t& out,
                                          const std::string& prefix) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    // The check has to come before the conversion: get<std::uint64_t>() would turn -1 into
    // 18446744073709551615 instead of failing.
    if (!is_unsigned(*it))
        return Fail(where(prefix, key) + " must be an unsigned integer, found " + core::json_type_name(*it));
    out = it->get<std::uint64_t>();
    return {};
}

// A missing key leaves the list as it was, while a present one replaces it. If an element fails,
// `out` already holds the ones before it; the callers here then drop the whole object that owns
// the list.
std::expected<void, std::string> read_strings(const Json& obj, const char* key, std::vector<std::string>& out,
                                              const std::string& prefix) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (!it->is_array()) return Fail(where(prefix, key) + " must be a list, found " + core::json_type_name(*it));
    // Without this, the elements read below would be added to whatever the list already held.
    out.clear();
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& e = (*it)[i];
        // The index goes into the message: "args": ["a", 5] in the first tool is reported as
        // tools[0].args[1].
        if (!e.is_string())
            return Fail(where(prefix, key) + "[" + std::to_string(i) + "] must be a string, found " +
                        core::json_type_name(e));
        out.push_back(e.get<std::string>());
    }
    return {};
}

// All three lists are optional, so an empty object gives a Detect with its default lists, which is
// different from a tool that has no detect at all.
std::expected<Detect, std::string> detect_from_json(const Json& v, const std::string& prefix) {
    if (!v.is_object()) return Fail(prefix + " must be an object, found " + core::json_type_name(v));
    Detect d;
    if (auto r = read_strings(v, "registry", d.registry, prefix); !r) return Fail(r.error());
    if (auto r = read_strings(v, "paths", d.paths, prefix); !r) return Fail(r.error());
    if (auto r = read_strings(v, "dataDirs", d.dataDirs, prefix); !r) return Fail(r.error());
    return d;
}

// Builds one tool, either an entry of a catalog list (prefix such as "tools[0]") or a single tool
// passed as a command argument (empty prefix). Only shapes are checked here: the contents of
// sha256, version or status are taken as they come.
std::expected<CatalogTool, std::string> tool_from_json(const Json& v, const std::string& prefix) {
    if (!v.is_object()) return Fail(prefix + " must be an object, found " + core::json_type_name(v));
    CatalogTool t;
    const std::string p = prefix.empty() ? std::string() : prefix;
    // One row for each text field: its JSON key, the member that receives it and whether it must
    // be present. A new text field needs a row here and a line in catalog_tool_to_json, or it is
    // lost when a tool is written and read again.
    struct Text {
        const char* key;
        std::string CatalogTool::*field;
        bool required;
    };
    static const Text texts[] = {
        {"id", &CatalogTool::id, true},           {"name", &CatalogTool::name, true},
        {"tagline", &CatalogTool::tagline, false}, {"description", &CatalogTool::description, false},
        {"category", &CatalogTool::category, false}, {"version", &CatalogTool::version, true},
        {"released", &CatalogTool::released, false}, {"sha256", &CatalogTool::sha256, false},
        {"file", &CatalogTool::file, false},       {"exe", &CatalogTool::exe, false},
        {"icon", &CatalogTool::icon, false},       {"notes", &CatalogTool::notes, false},
        {"status", &CatalogTool::status, false},
    };
    // Rows are read in table order, so a tool lacking both id and version is reported for id only.
    for (const auto& f : texts)
        if (auto r = read_string(v, f.key, t.*(f.field), p, f.required); !r) return Fail(r.error());
    if (auto r = read_u64(v, "size", t.size, p); !r) return Fail(r.error());
    if (auto r = read_u64(v, "downloadSize", t.downloadSize, p); !r) return Fail(r.error());
    if (auto r = read_strings(v, "args", t.args, p); !r) return Fail(r.error());
    // Null means the same as a missing key here, unlike for the other fields, because
    // catalog_tool_to_json writes null for a tool without detect.
    if (auto it = v.find("detect"); it != v.end() && !it->is_null()) {
        // The nested prefix keeps the full path in errors: tools[1].detect within a catalog,
        // giving tools[1].detect.paths for a bad list inside it.
        auto d = detect_from_json(*it, where(p, "detect"));
        if (!d) return Fail(d.error());
        t.detect = std::move(*d);
    }
    return t;
}

// Starting from Json::array() makes an empty list come out as []; a default Json would come out as
// null, which read_strings refuses.
Json strings_json(const std::vector<std::string>& list) {
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

// The catalog built into the program: four announced tools.
constexpr const char* kSeedText = R"SEED({
  "schema": 1,
  "generated": "2026-07-26T00:00:00Z",
  "tools": [
    {
      "id": "fabricor",
      "name": "Fabricor",
      "tagline": "Build, preview and export clothing packs for the game.",
      "description": "Bring in your clothing models and textures, try them on a live character to see how they sit, let the numbering of every piece be put in order for you, and export a resource that is ready to drop into your server.\n\nThis entry is a placeholder until the package is published on the channel. The day it lands, this card turns into an Install button by itself; no new launcher release is needed.",
      "category": "Creation",
      "version": "0.0.0",
      "released": "",
      "size": 0,
      "downloadSize": 0,
      "sha256": "",
      "file": "",
      "exe": "Fabricor.exe",
      "args": [],
      "icon": "shirt",
      "notes": "",
      "status": "coming-soon",
      "detect": {
        "registry": ["Fabricor", "Drapewise"],
        "paths": [
          "%LOCALAPPDATA%\\Fabricor\\Fabricor.exe",
          "%LOCALAPPDATA%\\Programs\\Fabricor\\Fabricor.exe",
          "%PROGRAMFILES%\\Fabricor\\Fabricor.exe",
          "%USERPROFILE%\\Desktop\\Fabricor.exe",
          "%USERPROFILE%\\Downloads\\Fabricor.exe",
          "%USERPROFILE%\\Documents\\Fabricor\\Fabricor.exe"
        ],
        "dataDirs": ["%LOCALAPPDATA%\\Fabricor", "%LOCALAPPDATA%\\Drapewise"]
      }
    },
    {
      "id": "liverant",
      "name": "Liverant",
      "tagline": "Swap liveries and logos on vehicle textures.",
      "description": "Open a vehicle folder or a zip and see its textures as pictures rather than file names. Drop a logo onto any of them, move and scale it where it belongs, and export the result ready for use.\n\nFiles are grouped by vehicle, and replacing one texture leaves every other texture in the same file untouched.",
      "category": "Creation",
      "version": "0.0.0",
      "released": "",
      "size": 0,
      "downloadSize": 0,
      "sha256": "",
      "file": "",
      "exe": "Liverant.exe",
      "args": [],
      "icon": "car",
      "notes": "",
      "status": "coming-soon",
      "detect": {
        "registry": ["Liverant"],
        "paths": [
          "%LOCALAPPDATA%\\Liverant\\Liverant.exe",
          "%LOCALAPPDATA%\\Programs\\Liverant\\Liverant.exe",
          "%PROGRAMFILES%\\Liverant\\Liverant.exe",
          "%USERPROFILE%\\Desktop\\Liverant.exe",
          "%USERPROFILE%\\Downloads\\Liverant.exe"
        ],
        "dataDirs": ["%LOCALAPPDATA%\\Liverant"]
      }
    },
    {
      "id": "terrason",
      "name": "Terrason",
      "tagline": "Edit map packs and interiors right over the real game map.",
      "description": "See every map pack as a layer over the game's own map and remove objects that ended up in the wrong place.\n\nA conflict finder lists the spots where two packs put something in the same place, worst first, and flies the camera straight there. Browse interiors, and when you delete objects the level-of-detail hierarchy is rebuilt correctly.",
      "category": "Creation",
      "version": "0.0.0",
      "released": "",
      "size": 0,
      "downloadSize": 0,
      "sha256": "",
      "file": "",
      "exe": "Terrason.exe",
      "args": [],
      "icon": "map",
      "notes": "",
      "status": "coming-soon",
      "detect": {
        "registry": ["Terrason"],
        "paths": [
          "%LOCALAPPDATA%\\Terrason\\Terrason.exe",
          "%LOCALAPPDATA%\\Programs\\Terrason\\Terrason.exe",
          "%PROGRAMFILES%\\Terrason\\Terrason.exe",
          "%USERPROFILE%\\Desktop\\Terrason.exe",
          "%USERPROFILE%\\Downloads\\Terrason.exe"
        ],
        "dataDirs": ["%LOCALAPPDATA%\\Terrason"]
      }
    },
    {
      "id": "roomscope",
      "name": "Roomscope",
      "tagline": "Look inside interior models and their textures.",
      "description": "Open a folder of model, texture and placement files and browse it. Preview a model together with its textures, export textures to PNG and read the placement metadata. Roomscope only reads: it never uploads or overwrites anything.\n\nThis entry is a placeholder until the package is published on the channel. The day it lands, this card turns into an Install button by itself; no new launcher release is needed.",
      "category": "Creation",
      "version": "0.0.0",
      "released": "",
      "size": 0,
      "downloadSize": 0,
      "sha256": "",
      "file": "",
      "exe": "Roomscope.exe",
      "args": [],
      "icon": "layers",
      "notes": "Give a workspace folder as the first argument, or as --workspace <path>, and Roomscope opens it at launch. Once the tool is installed, an AI agent can open a workspace, list its files, and preview and export textures through the launcher's agent protocol.",
      "status": "coming-soon",
      "detect": {
        "registry": ["Roomscope"],
        "paths": [
          "%LOCALAPPDATA%\\Roomscope\\Roomscope.exe",
          "%LOCALAPPDATA%\\Programs\\Roomscope\\Roomscope.exe",
          "%PROGRAMFILES%\\Roomscope\\Roomscope.exe",
          "%USERPROFILE%\\Desktop\\Roomscope.exe",
          "%USERPROFILE%\\Downloads\\Roomscope.exe"
        ],
        "dataDirs": ["%LOCALAPPDATA%\\Roomscope"]
      }
    }
  ]
})SEED";

}  // namespace

// The empty prefix makes errors name the bare key, as there is no list position to give.
std::expected<CatalogTool, std::string> catalog_tool_from_json(const Json& value) {
    return tool_from_json(value, "");
}

// The result is the reverse of the parser's: a value means failure and holds the message, nullopt
// means the shape fits. The command table runs this check on `tool` arguments, and tool_arg relies
// on it when it dereferences a second parse without testing it.
std::optional<std::string> catalog_tool_shape(const Json& value) {
    auto t = catalog_tool_from_json(value);
    if (!t) return t.error();
    return std::nullopt;
}

// Every top-level key is optional, so {} gives a default Catalog with no tools added.
std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
    auto parsed = core::parse_json_unique(text);
    if (!parsed) return Fail(parsed.error());
    const Json& v = *parsed;
    if (!v.is_object()) return Fail("the catalog must be an object, found " + core::json_type_name(v));
    Catalog c;
    if (auto it = v.find("schema"); it != v.end()) {
        // The type test must come first, since get throws on a string. The range test protects the
        // cast below: 4294967295 passes, while 4294967296 would be cut to 0.
        if (!is_unsigned(*it) || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return Fail("`schema` must be an unsigned 32-bit integer, found " + core::json_type_name(*it));
        c.schema = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (auto r = read_string(v, "generated", c.generated, ""); !r) return Fail(r.error());
    if (auto it = v.find("tools"); it != v.end()) {
        if (!it->is_array()) return Fail("`tools` must be a list, found " + core::json_type_name(*it));
        for (std::size_t i = 0; i < it->size(); ++i) {
            // One bad entry refuses the whole catalog instead of being skipped. Good entries keep
            // their order, and their ids are not compared with each other.
            auto t = tool_from_json((*it)[i], "tools[" + std::to_string(i) + "]");
            if (!t) return Fail(t.error());
            c.tools.push_back(std::move(*t));
        }
    }
    return c;
}

// Writes every key even when its value is empty or zero, so a reader need not handle absent ones.
// The result can be read back by catalog_tool_from_json.
Json catalog_tool_to_json(const CatalogTool& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["name"] = t.name;
    j["tagline"] = t.tagline;
    j["description"] = t.description;
    j["category"] = t.category;
    j["version"] = t.version;
    j["released"] = t.released;
    j["size"] = t.size;
    j["downloadSize"] = t.downloadSize;
    j["sha256"] = t.sha256;
    j["file"] = t.file;
    j["exe"] = t.exe;
    j["args"] = strings_json(t.args);
    j["icon"] = t.icon;
    j["notes"] = t.notes;
    j["status"] = t.status;
    if (t.detect) {
        Json d = Json::object();
        d["registry"] = strings_json(t.detect->registry);
        d["paths"] = strings_json(t.detect->paths);
        d["dataDirs"] = strings_json(t.detect->dataDirs);
        j["detect"] = std::move(d);
    } else {
        // The key stays present; tool_from_json reads this null as no detect.
        j["detect"] = nullptr;
    }
    return j;
}

// The tools keep their order, and an empty catalog still has "tools": [].
Json catalog_to_json(const Catalog& c) {
    Json j = Json::object();
    j["schema"] = c.schema;
    j["generated"] = c.generated;
    Json tools = Json::array();
    for (const auto& t : c.tools) tools.push_back(catalog_tool_to_json(t));
    j["tools"] = std::move(tools);
    return j;
}

// Only fields of the structs are written, so keys that parse_catalog ignored do not survive
// reading and writing again.
std::string write_catalog(const Catalog& catalog) { return core::dump_compact(catalog_to_json(catalog)); }

// Gives the literal itself, with its own layout, not the compact form that write_catalog makes.
std::string seed_catalog_text() { return kSeedText; }

// Parses the text afresh on each call, through the same checks as any other catalog.
Catalog seed_catalog() {
    auto c = parse_catalog(kSeedText);
    // No error reaches the caller: an edit to the seed that breaks a rule, such as a tool without
    // a version, shows up as a default Catalog.
    if (!c) return Catalog{};
    return *c;
}

}  // namespace gl::catalog
