// gearloft-channel: a development update channel. Serves a folder over HTTP
// or HTTPS and prepares that folder from zip packages.
#include "commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gl::channel {

// With args {"--port", "8080"} and i = 0, the value becomes "8080" and i becomes 1; the caller's
// own ++i then moves past the pair. The caller must pass an i below args.size(). The value is
// taken as it stands, even when it looks like another option.
bool take_option(const Args& args, std::size_t& i, const char* name, std::string& value) {
    if (args[i] != name) return false;
    if (i + 1 >= args.size()) {
        std::fprintf(stderr, "gearloft-channel: %s needs a value\n", name);
        std::exit(2);
    }
    value = args[++i];
    return true;
}

namespace {

// One row serves both dispatch and help: main compares `name` with the first argument and calls
// `run`, while usage() prints the `usage` text.
struct SubCommand {
    const char* name;
    int (*run)(const Args&);
    const char* usage;
};

// New sub-commands are added here.
const SubCommand kSubCommands[] = {
    {"serve", run_serve,
     "serve --dir FOLDER [--port N] [--key KEY | env GEARLOFT_CHANNEL_KEY] [--cert FILE --cert-key FILE]\n"
     "      [--delay-ms N] [--rate BYTES_PER_SECOND] [--status CODE] [--no-length chunked|close] [--charset NAME]\n"
     "      [--status-count N] [--no-ranges] [--no-etag] [--weak-etag] [--cut-after BYTES]"},
    {"publish", run_publish, "publish --dir FOLDER --describe FILE.json [--generated TEXT]"},
    {"make-cert", run_make_cert, "make-cert --out FOLDER   (self-signed cert.pem and key.pem for 127.0.0.1)"},
    {"publish-update", run_publish_update,
     "publish-update --dir FOLDER --exe FILE --version V (--secret-key FILE.key | --signature FILE.minisig)\n"
     "      --base-url URL\n"
     "      [--notes TEXT] [--pub-date TEXT] [--target NAME] [--file NAME]"},
};

void usage() {
    std::fprintf(stderr, "usage: gearloft-channel <command> ...\n");
    for (const auto& c : kSubCommands) std::fprintf(stderr, "  %s\n", c.usage);
}

}  // namespace

}  // namespace gl::channel

int main(int argc, char** argv) {
    using namespace gl::channel;
    if (argc < 2) {
        usage();
        return 2;
    }
    for (const auto& c : kSubCommands) {
        // The program name and the command name are dropped. argc is at least 2 here, so the range
        // is valid and is empty when no options follow. The sub-command's result becomes the exit
        // code.
        if (std::strcmp(argv[1], c.name) == 0) return c.run(Args(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "gearloft-channel: unknown command \"%s\"\n", argv[1]);
    usage();
    return 2;
}
