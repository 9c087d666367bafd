/*
 * Wraps a zlib inflate stream for gzip-framed input. feed replaces the pending compressed chunk,
 * and inflateInto drains it into the caller's buffer, tracking an offset into input zlib has not
 * consumed yet. After the gzip end, every later call produces 0.
 */
#include "upstream/gzip_decoder.hpp"

namespace quillmere::upstream {

GzipDecoder::GzipDecoder() {
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib wrapper.
    inflateInit2(&stream_, 16 + MAX_WBITS);
}

GzipDecoder::~GzipDecoder() {
    inflateEnd(&stream_);
}

void GzipDecoder::feed(std::string_view compressed) {
    pending_.assign(compressed);
    offset_ = 0;
}

Result<std::size_t> GzipDecoder::inflateInto(char* out, std::size_t capacity) {
    if (ended_ || offset_ == pending_.size()) return std::size_t{0};
    stream_.next_in = reinterpret_cast<Bytef*>(pending_.data() + offset_);
    stream_.avail_in = static_cast<uInt>(pending_.size() - offset_);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(capacity);
    int rc = inflate(&stream_, Z_NO_FLUSH);
    offset_ = pending_.size() - stream_.avail_in;
    std::size_t produced = capacity - stream_.avail_out;
    if (rc == Z_STREAM_END) {
        ended_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Result<std::size_t>::failure(rc == Z_DATA_ERROR ? "gzip: invalid data"
                                                               : "gzip: decompression failed");
    }
    return produced;
}

}  // namespace quillmere::upstream
