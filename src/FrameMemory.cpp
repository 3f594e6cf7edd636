#include "FrameMemory.h"

#include <cstdlib> // says which C library this is (__GLIBC__)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Blocks up to this size come from the heap: the largest the C library allows, well above
// a 1080p frame in 32-bit pixels (8.3 MB).
constexpr int HEAP_BLOCK_LIMIT = 32 * 1024 * 1024;
// Free memory at the top of the heap goes back to the system only beyond this: room for
// the frames in flight, 1080p YUYV included (about 30 MB of payloads and images).
constexpr int KEPT_FREE_MEMORY = 64 * 1024 * 1024;

} // namespace

void keep_frame_memory()
{
#if defined(__GLIBC__)
    // Setting either turns off the library's own adjustment of both, so both are set.
    mallopt(M_MMAP_THRESHOLD, HEAP_BLOCK_LIMIT);
    mallopt(M_TRIM_THRESHOLD, KEPT_FREE_MEMORY);
#endif
}
