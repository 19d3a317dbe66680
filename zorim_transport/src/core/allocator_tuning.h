#pragma once

namespace zorim {

/// Keeps freed heap memory for reuse instead of handing it back to the system after every large
/// free. Sessions and file transfers allocate and free buffers of tens of kilobytes at a high rate;
/// with the C library's defaults each cycle returns the pages and faults them in again, which costs
/// more than the encryption itself. Call once at process start, before other threads run.
void tuneAllocator();

} // namespace zorim
