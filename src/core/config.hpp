#pragma once
// Values fixed when the launcher is built (see the CMake cache variables).
namespace gl::config {
extern const char* const kVersion;        // launcher version, e.g. "0.4.4"
extern const char* const kChannelUrl;     // update channel base URL; empty: no channel
extern const char* const kChannelKey;     // channel access key, sent as "x-gl-key"
extern const char* const kUpdaterPubkey;  // minisign public key file, Base64
extern const char* const kCaFile;         // extra trusted CA bundle; empty: the system store
extern const char* const kDevDir;         // source folder of the build
}  // namespace gl::config
