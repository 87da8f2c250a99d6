#include "catalog/catalog.hpp"

namespace gl::catalog {

namespace {

using core::JsonReader;

Detect read_detect(JsonReader r) {
    Detect d;
    r.optional("registry", d.registry);
    r.optional("paths", d.paths);
    r.optional("dataDirs", d.dataDirs);
    return d;
}

// One entry; absent members keep their defaults, and `detect` may be null.
CatalogTool read_tool(JsonReader& r) {
    CatalogTool t;
    t.id = r.required<std::string>("id");
    t.name = r.required<std::string>("name");
    r.optional("tagline", t.tagline);
    r.optional("description", t.description);
    r.optional("category", t.category);
    t.version = r.required<std::string>("version");
    r.optional("released", t.released);
    r.optional("size", t.size);
    r.optional("downloadSize", t.downloadSize);
    r.optional("sha256", t.sha256);
    r.optional("file", t.file);
    r.optional("exe", t.exe);
    r.optional("args", t.args);
    r.optional("icon", t.icon);
    r.optional("notes", t.notes);
    r.optional("status", t.status);
    if (auto d = r.json().find("detect"); d != r.json().end() && !d->is_null())
        t.detect = read_detect(r.required<JsonReader>("detect"));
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

std::expected<CatalogTool, std::string> catalog_tool_from_json(const Json& value) {
    JsonReader r(value);
    CatalogTool t = read_tool(r);
    return r.result(std::move(t));
}

// The result is the reverse of the parser's: a value means failure and holds the message, nullopt
// means the shape fits. The command table runs this check on `tool` arguments, and tool_arg relies
// on it when it dereferences a second parse without testing it.
std::optional<std::string> catalog_tool_shape(const Json& value) {
    auto t = catalog_tool_from_json(value);
    if (!t) return t.error();
    return std::nullopt;
}

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
    auto parsed = core::parse_json_unique(text);
    if (!parsed) return std::unexpected(parsed.error());
    JsonReader r(*parsed);
    Catalog c;
    r.optional("schema", c.schema);
    r.optional("generated", c.generated);
    std::vector<JsonReader> tools;
    r.optional("tools", tools);
    for (auto& entry : tools) c.tools.push_back(read_tool(entry));
    return r.result(std::move(c));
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
