// The live page's files, built into gatehost so that it needs no folder of
// its own and the page loads nothing from elsewhere: our own page, script
// and style, and the plotting library from Debian's package. Generated at
// build time by cmake/embed_files.py.
#pragma once

#include <cstddef>

namespace gatehost {

struct LiveAsset {
    const char* path;  // as the page asks for it: "/", "/panel.js", ...
    const char* type;  // its media type
    const unsigned char* data;
    std::size_t size;
};

extern const LiveAsset kLiveAssets[];
extern const std::size_t kLiveAssetCount;

}  // namespace gatehost
