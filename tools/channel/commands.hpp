#pragma once
// Sub-commands of gearloft-channel. Each takes the arguments after its name
// and answers the process exit code.
#include <string>
#include <vector>

namespace gl::channel {

using Args = std::vector<std::string>;

int run_serve(const Args& args);
int run_publish(const Args& args);
int run_make_cert(const Args& args);
int run_publish_update(const Args& args);

// The value after option `name` at args[i] (advancing i), or nothing when
// args[i] is not that option. Exits with a message when the value is missing.
bool take_option(const Args& args, std::size_t& i, const char* name, std::string& value);

}  // namespace gl::channel
