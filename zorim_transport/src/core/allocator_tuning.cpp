#include "core/allocator_tuning.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace zorim {

namespace {
// Up to this much free memory stays with the process; a whole file being assembled still goes back.
constexpr int kTrimThresholdBytes = 16 * 1024 * 1024;
// Blocks below this come from the heap, so buffers of a packet or a file chunk are reused.
constexpr int kMapThresholdBytes = 1024 * 1024;
} // namespace

void tuneAllocator() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
#endif
}

} // namespace zorim
