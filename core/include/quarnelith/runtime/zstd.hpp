// The per-thread zstd decompression context of the pools' threads.
#pragma once

#include "quarnelith/error.hpp"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace quarnelith::runtime {

// This thread's decompression context, created on the first call on the thread (with an empty
// dictionary loaded) and kept until the thread ends. The internal error "zstd: {}" when it
// cannot be set up.
Result<ZSTD_DCtx*> thread_dctx();
// Frees this thread's context, if it has one; the next thread_dctx() on the thread makes another.
void release_thread_dctx();

}  // namespace quarnelith::runtime
