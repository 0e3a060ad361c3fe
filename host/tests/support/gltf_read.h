// The tool's glTF outputs as a viewer reads them (tinygltf, images left unread): the
// model, and an accessor's floats.
#pragma once

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace tooltest::gltfread {

inline bool NoImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*,
                    int, void*) {
    return true;
}

// path loaded (a .glb by its extension); false, and the test failed, where tinygltf refuses it.
inline bool LoadModel(const std::string& path, tinygltf::Model* model) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(NoImage, nullptr);
    std::string err, warn;
    const bool glb = path.size() > 4 && path.compare(path.size() - 4, 4, ".glb") == 0;
    const bool ok = glb ? loader.LoadBinaryFromFile(model, &err, &warn, path)
                        : loader.LoadASCIIFromFile(model, &err, &warn, path);
    EXPECT_TRUE(ok) << path << ": " << err;
    return ok;
}

inline tinygltf::Model LoadModel(const std::string& path) {
    tinygltf::Model model;
    LoadModel(path, &model);
    return model;
}

// A float accessor's numbers, its components one after another.
inline std::vector<float> AccessorFloats(const tinygltf::Model& m, int index) {
    const tinygltf::Accessor& a = m.accessors.at(static_cast<std::size_t>(index));
    EXPECT_EQ(a.componentType, TINYGLTF_COMPONENT_TYPE_FLOAT);
    EXPECT_FALSE(a.sparse.isSparse);
    const tinygltf::BufferView& v = m.bufferViews.at(static_cast<std::size_t>(a.bufferView));
    const std::size_t n =
        static_cast<std::size_t>(tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type)));
    const std::size_t stride = v.byteStride != 0 ? v.byteStride : 4 * n;
    const unsigned char* at =
        m.buffers.at(static_cast<std::size_t>(v.buffer)).data.data() + v.byteOffset + a.byteOffset;
    std::vector<float> out(a.count * n);
    for (std::size_t k = 0; k < a.count; ++k) std::memcpy(&out[k * n], at + k * stride, 4 * n);
    return out;
}

}  // namespace tooltest::gltfread
