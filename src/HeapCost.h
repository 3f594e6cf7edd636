#ifndef VARELON_HEAPCOST_H
#define VARELON_HEAPCOST_H

#include <algorithm>
#include <cstddef>

// Requests from this size on may be served by mmap (glibc's lowest threshold), in whole
// pages with a header of their own.
constexpr size_t MMAP_THRESHOLD_MIN = 128 * 1024;
constexpr size_t PAGE_SIZE_BYTES = 4096;

// What the allocator hands out for a request of `bytes` (64-bit glibc: 8 bytes of
// header, 16-byte granules, 32 bytes at least; a large block as if it were mapped). The
// frame table charges this instead of the bytes asked for, so that floods of tiny chunks
// and frames stay within its cap too.
constexpr size_t heap_block(size_t bytes)
{
    const size_t granules = (bytes + 8 + 15) & ~size_t(15);
    if (bytes >= MMAP_THRESHOLD_MIN)
        return (granules + 8 + PAGE_SIZE_BYTES - 1) & ~(PAGE_SIZE_BYTES - 1);
    return bytes == 0 ? 0 : std::max<size_t>(32, granules);
}

// A node of a std::map or std::set: the tree links, then the value.
constexpr size_t TREE_NODE_LINKS = 32;
// A node of a std::unordered_map: the next link and the cached hash, then the value;
// plus its share of the bucket array.
constexpr size_t HASH_NODE_LINKS = 16 + 8;

#endif // VARELON_HEAPCOST_H
