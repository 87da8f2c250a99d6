#pragma once
// Where the update channel is and how to speak to it. Library functions take
// this explicitly; the app builds the launcher's own from the build settings.
#include "core/config.hpp"

#include <string>

namespace gl::core {

struct ChannelConfig {
    std::string base_url;    // e.g. "https://channel.example"; empty: no channel
    std::string access_key;  // sent as the "x-gl-key" header
    std::string ca_file;     // extra trusted CA bundle (tests); empty: the system store
    std::string user_agent = std::string("Gearloft/") + config::kVersion;
};


}  // namespace gl::core
