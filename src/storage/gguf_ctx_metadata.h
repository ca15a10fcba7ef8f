// The flat GGUF handle's metadata for C++ readers that must say why a gguf_ctx_try_get_* read
// found nothing: the value behind the key, to read with storage/metadata_read.h.
#pragma once

#include "storage/gguf_ctx.h"
#include "storage/metadata_value.h"

namespace parvelin {

// Null without the key (or without a handle or key).
const MetadataValue* gguf_ctx_metadata(const GgufContext* ctx, const char* key);

}  // namespace parvelin
