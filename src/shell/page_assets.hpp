#pragma once
// The built page, embedded at build time.
#include <cstddef>

namespace gl::shell {

struct PageAsset {
    const char* path;  // "/index.html", "/assets/index.js", ...
    const char* mime;
    const unsigned char* data;
    std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace gl::shell
