// Disjoint sets of the elements 0 .. n-1: each set named by one of its elements, its
// root, found with path halving.
#pragma once

#include <cstddef>
#include <numeric>
#include <vector>

namespace deformhost {

class UnionFind {
  public:
    explicit UnionFind(std::size_t n) : parent_(n) {
        std::iota(parent_.begin(), parent_.end(), std::size_t{0});
    }

    // The root of x's set.
    std::size_t Find(std::size_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }

    // Joins the sets of a and b under b's root.
    void Join(std::size_t a, std::size_t b) { parent_[Find(a)] = Find(b); }

  private:
    std::vector<std::size_t> parent_;
};

}  // namespace deformhost
