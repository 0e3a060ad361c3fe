#pragma once

namespace deformhost {

// What a reader may do beyond its defaults, for files the user trusts.
struct ReadOptions {
    bool outsideBuffers = false;  // glTF: read buffers from outside the input's folder tree
};

}  // namespace deformhost
