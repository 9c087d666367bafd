#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "result.hpp"

namespace quillmere::upstream {

// Streaming gunzip: feed compressed bytes, take decompressed ones.
class GzipDecoder {
  public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    bool needsInput() const { return pending_.size() == offset_ && !ended_; }
    bool ended() const { return ended_; }
    void feed(std::string_view compressed);
    // Decompresses into `out`; returns bytes produced (0 when it needs input or ended).
    Result<std::size_t> inflateInto(char* out, std::size_t capacity);

  private:
    z_stream stream_{};
    std::string pending_;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

}  // namespace quillmere::upstream
