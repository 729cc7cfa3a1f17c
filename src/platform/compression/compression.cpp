#include "platform/compression/compression.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzma.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

namespace compression {

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Uncompressed: return "uncompressed";
    case Codec::Snappy: return "snappy";
    case Codec::Gzip: return "gzip";
    case Codec::Zlib: return "zlib";
    case Codec::Deflate: return "deflate";
    case Codec::Zstd: return "zstd";
    case Codec::Lz4Raw: return "lz4_raw";
    case Codec::Lz4Frame: return "lz4_frame";
    case Codec::Lz4Hadoop: return "lz4_hadoop";
    case Codec::Brotli: return "brotli";
    case Codec::Bzip2: return "bzip2";
    case Codec::Xz: return "xz";
  }
  return "unknown";
}

std::string CodecError::display() const { return fmt::format("{} codec: {}", codec_name(codec_), message_); }

namespace {

template <class... Args>
[[noreturn]] void codec_fail(Codec codec, fmt::format_string<Args...> format, Args&&... args) {
  throw base::Error::from(CodecError(codec, fmt::format(format, std::forward<Args>(args)...)));
}

// Streaming APIs that count in 32-bit units are fed at most this much at a time.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Where a streaming decoder writes: either a fixed span that must be filled exactly,
// or a vector growing up to a limit. Past the end, the decoder gets a small scratch
// area; any byte written there means the data is larger than allowed.
class Sink {
 public:
  Sink(Codec codec, std::span<uint8_t> fixed) : codec_(codec), fixed_(fixed), fixed_mode_(true) {}
  Sink(Codec codec, size_t max_output, size_t size_hint) : codec_(codec), max_(max_output) {
    buffer_.resize(std::min(max_output, std::max<size_t>(size_hint, 1024)));
  }

  // The next free region; never empty.
  std::span<uint8_t> next() {
    if (fixed_mode_) {
      if (written_ < fixed_.size()) return fixed_.subspan(written_);
    } else {
      if (written_ < buffer_.size()) return std::span<uint8_t>(buffer_).subspan(written_);
      if (buffer_.size() < max_) {
        size_t grown = buffer_.size() > max_ / 2 ? max_ : std::max<size_t>(buffer_.size() * 2, 1024);
        buffer_.resize(std::min(grown, max_));
        return std::span<uint8_t>(buffer_).subspan(written_);
      }
    }
    probing_ = true;
    return scratch_;
  }

  // `n` bytes were written at the start of the region last returned by next().
  void commit(size_t n) {
    if (n == 0) return;
    if (probing_) {
      if (fixed_mode_) codec_fail(codec_, "data decompresses to more than the expected {} bytes", fixed_.size());
      codec_fail(codec_, "decompressed data exceeds the limit of {} bytes", max_);
    }
    written_ += n;
  }

  void finish() {
    if (fixed_mode_) {
      if (written_ != fixed_.size())
        codec_fail(codec_, "data decompresses to {} bytes, expected {}", written_, fixed_.size());
    } else {
      buffer_.resize(written_);
    }
  }

  std::vector<uint8_t> take() { return std::move(buffer_); }

 private:
  Codec codec_;
  std::span<uint8_t> fixed_;
  bool fixed_mode_ = false;
  size_t max_ = 0;
  std::vector<uint8_t> buffer_;
  size_t written_ = 0;
  bool probing_ = false;
  std::array<uint8_t, 64> scratch_{};
};

// ---- zlib family ----

int zlib_window_bits(Codec codec, bool decode) {
  switch (codec) {
    case Codec::Gzip: return decode ? 15 + 16 : 15 + 16;
    case Codec::Zlib: return 15;
    default: return -15;
  }
}

std::vector<uint8_t> zlib_compress(Codec codec, std::span<const uint8_t> input, std::optional<int> level) {
  int lvl = level.value_or(Z_DEFAULT_COMPRESSION);
  if (lvl < -1 || lvl > 9) codec_fail(codec, "compression level {} is outside -1..9", lvl);
  z_stream zs{};
  if (deflateInit2(&zs, lvl, Z_DEFLATED, zlib_window_bits(codec, false), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    codec_fail(codec, "cannot initialise the compressor");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* s) { deflateEnd(s); });
  std::vector<uint8_t> out(deflateBound(&zs, input.size()) + 64);
  size_t in_pos = 0;
  size_t out_pos = 0;
  while (true) {
    size_t in_n = std::min(input.size() - in_pos, kMaxChunk);
    bool last = in_pos + in_n == input.size();
    if (out_pos == out.size()) out.resize(out.size() * 2);
    size_t out_n = std::min(out.size() - out_pos, kMaxChunk);
    zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
    zs.avail_in = static_cast<uInt>(in_n);
    zs.next_out = out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(out_n);
    int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_n - zs.avail_in;
    out_pos += out_n - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) codec_fail(codec, "compression failed ({})", rc);
  }
  out.resize(out_pos);
  return out;
}

void zlib_decompress(Codec codec, std::span<const uint8_t> input, Sink& sink) {
  z_stream zs{};
  if (inflateInit2(&zs, zlib_window_bits(codec, true)) != Z_OK) codec_fail(codec, "cannot initialise the decompressor");
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* s) { inflateEnd(s); });
  size_t in_pos = 0;
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    size_t in_n = std::min(input.size() - in_pos, kMaxChunk);
    size_t out_n = std::min(region.size(), kMaxChunk);
    zs.next_in = const_cast<Bytef*>(input.data() + in_pos);
    zs.avail_in = static_cast<uInt>(in_n);
    zs.next_out = region.data();
    zs.avail_out = static_cast<uInt>(out_n);
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = out_n - zs.avail_out;
    in_pos += in_n - zs.avail_in;
    sink.commit(produced);
    region = region.subspan(produced);
    if (rc == Z_STREAM_END) {
      if (in_pos == input.size()) break;
      // gzip allows several members one after another.
      if (codec == Codec::Gzip) {
        inflateReset(&zs);
        continue;
      }
      codec_fail(codec, "{} trailing bytes after the end of the stream", input.size() - in_pos);
    }
    if (rc == Z_DATA_ERROR) codec_fail(codec, "corrupt input: {}", zs.msg ? zs.msg : "invalid data");
    if (rc == Z_MEM_ERROR) codec_fail(codec, "out of memory");
    if (rc == Z_NEED_DICT) codec_fail(codec, "corrupt input: a preset dictionary is required");
    if (rc != Z_OK && rc != Z_BUF_ERROR) codec_fail(codec, "decompression failed ({})", rc);
    if (in_pos == input.size() && !region.empty() && produced == 0) codec_fail(codec, "truncated input");
  }
  sink.finish();
}

// ---- zstd ----

void zstd_decompress(std::span<const uint8_t> input, Sink& sink) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) codec_fail(Codec::Zstd, "cannot initialise the decompressor");
  // A window larger than this is not something a writer of ours or of any common
  // tool produces and would let a hostile frame claim a huge buffer.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 27);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  if (input.empty()) codec_fail(Codec::Zstd, "truncated input: no frame");
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    ZSTD_outBuffer out{region.data(), region.size(), 0};
    size_t rc = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(rc)) codec_fail(Codec::Zstd, "corrupt input: {}", ZSTD_getErrorName(rc));
    sink.commit(out.pos);
    region = region.subspan(out.pos);
    if (rc == 0 && in.pos == in.size) break;
    if (in.pos == in.size && !region.empty() && out.pos == 0) codec_fail(Codec::Zstd, "truncated input");
  }
  sink.finish();
}

// ---- LZ4 frame ----

void lz4frame_decompress(std::span<const uint8_t> input, Sink& sink) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
    codec_fail(Codec::Lz4Frame, "cannot initialise the decompressor");
  std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(raw, LZ4F_freeDecompressionContext);
  if (input.empty()) codec_fail(Codec::Lz4Frame, "truncated input: no frame");
  size_t in_pos = 0;
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    size_t src_n = input.size() - in_pos;
    size_t dst_n = region.size();
    size_t rc = LZ4F_decompress(ctx.get(), region.data(), &dst_n, input.data() + in_pos, &src_n, nullptr);
    if (LZ4F_isError(rc)) codec_fail(Codec::Lz4Frame, "corrupt input: {}", LZ4F_getErrorName(rc));
    in_pos += src_n;
    sink.commit(dst_n);
    region = region.subspan(dst_n);
    if (rc == 0 && in_pos == input.size()) break;
    if (in_pos == input.size() && !region.empty() && dst_n == 0) codec_fail(Codec::Lz4Frame, "truncated input");
  }
  sink.finish();
}

// ---- Brotli ----

void brotli_decompress(std::span<const uint8_t> input, Sink& sink) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) codec_fail(Codec::Brotli, "cannot initialise the decompressor");
  size_t avail_in = input.size();
  const uint8_t* next_in = input.data();
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    size_t avail_out = region.size();
    uint8_t* next_out = region.data();
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = region.size() - avail_out;
    sink.commit(produced);
    region = region.subspan(produced);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) codec_fail(Codec::Brotli, "{} trailing bytes after the end of the stream", avail_in);
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR)
      codec_fail(Codec::Brotli, "corrupt input: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) codec_fail(Codec::Brotli, "truncated input");
  }
  sink.finish();
}

// ---- bzip2 ----

void bzip2_decompress(std::span<const uint8_t> input, Sink& sink) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) codec_fail(Codec::Bzip2, "cannot initialise the decompressor");
  std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&bs, [](bz_stream* s) { BZ2_bzDecompressEnd(s); });
  size_t in_pos = 0;
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    size_t in_n = std::min(input.size() - in_pos, kMaxChunk);
    size_t out_n = std::min(region.size(), kMaxChunk);
    bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(input.data() + in_pos));
    bs.avail_in = static_cast<unsigned>(in_n);
    bs.next_out = reinterpret_cast<char*>(region.data());
    bs.avail_out = static_cast<unsigned>(out_n);
    int rc = BZ2_bzDecompress(&bs);
    size_t produced = out_n - bs.avail_out;
    in_pos += in_n - bs.avail_in;
    sink.commit(produced);
    region = region.subspan(produced);
    if (rc == BZ_STREAM_END) {
      if (in_pos == input.size()) break;
      // Concatenated streams, as pbzip2 and friends write.
      BZ2_bzDecompressEnd(&bs);
      bs = bz_stream{};
      if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) codec_fail(Codec::Bzip2, "cannot initialise the decompressor");
      continue;
    }
    if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) codec_fail(Codec::Bzip2, "corrupt input");
    if (rc == BZ_MEM_ERROR) codec_fail(Codec::Bzip2, "out of memory");
    if (rc != BZ_OK) codec_fail(Codec::Bzip2, "decompression failed ({})", rc);
    if (in_pos == input.size() && !region.empty() && produced == 0) codec_fail(Codec::Bzip2, "truncated input");
  }
  sink.finish();
}

// ---- xz ----

void xz_decompress(std::span<const uint8_t> input, Sink& sink) {
  lzma_stream ls = LZMA_STREAM_INIT;
  // The memory limit keeps a hostile header from asking for a huge dictionary.
  if (lzma_stream_decoder(&ls, uint64_t{512} << 20, LZMA_CONCATENATED) != LZMA_OK)
    codec_fail(Codec::Xz, "cannot initialise the decompressor");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&ls, [](lzma_stream* s) { lzma_end(s); });
  ls.next_in = input.data();
  ls.avail_in = input.size();
  std::span<uint8_t> region = sink.next();
  while (true) {
    if (region.empty()) region = sink.next();
    ls.next_out = region.data();
    ls.avail_out = region.size();
    lzma_ret rc = lzma_code(&ls, ls.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    size_t produced = region.size() - ls.avail_out;
    sink.commit(produced);
    region = region.subspan(produced);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_OK) continue;
    if (rc == LZMA_BUF_ERROR) codec_fail(Codec::Xz, "truncated input");
    if (rc == LZMA_MEMLIMIT_ERROR) codec_fail(Codec::Xz, "the stream needs more memory than allowed");
    if (rc == LZMA_FORMAT_ERROR) codec_fail(Codec::Xz, "corrupt input: not an xz stream");
    codec_fail(Codec::Xz, "corrupt input ({})", static_cast<int>(rc));
  }
  sink.finish();
}

// ---- LZ4 with Hadoop framing ----

constexpr size_t kHadoopBlock = 256 * 1024;

uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Walks the Hadoop frames: each is a big-endian decompressed length followed by one or
// more (big-endian compressed length, LZ4 block) pairs. With `out` null only sums the
// declared sizes.
size_t hadoop_walk(std::span<const uint8_t> input, uint8_t* out, size_t out_size) {
  size_t pos = 0;
  size_t total = 0;
  if (input.empty()) codec_fail(Codec::Lz4Hadoop, "truncated input: no block");
  while (pos < input.size()) {
    if (input.size() - pos < 8) codec_fail(Codec::Lz4Hadoop, "truncated input: incomplete block header");
    size_t raw_len = load_be32(input.data() + pos);
    pos += 4;
    if (raw_len > out_size - total)
      codec_fail(Codec::Lz4Hadoop, "block of {} bytes overruns the output size {}", raw_len, out_size);
    size_t done = 0;
    do {
      if (input.size() - pos < 4) codec_fail(Codec::Lz4Hadoop, "truncated input: incomplete block header");
      size_t clen = load_be32(input.data() + pos);
      pos += 4;
      if (clen > input.size() - pos) codec_fail(Codec::Lz4Hadoop, "truncated input: block of {} bytes", clen);
      if (out != nullptr) {
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data() + pos),
                                    reinterpret_cast<char*>(out + total + done), static_cast<int>(clen),
                                    static_cast<int>(raw_len - done));
        if (n < 0) codec_fail(Codec::Lz4Hadoop, "corrupt input block");
        done += static_cast<size_t>(n);
      } else {
        done = raw_len;
      }
      pos += clen;
      if (done < raw_len && clen == 0) codec_fail(Codec::Lz4Hadoop, "corrupt input: empty block");
    } while (done < raw_len);
    total += raw_len;
  }
  return total;
}

// The codecs whose data streams through a sink (framed or self-terminating).
void stream_decompress(Codec codec, std::span<const uint8_t> input, Sink& sink) {
  switch (codec) {
    case Codec::Gzip:
    case Codec::Zlib:
    case Codec::Deflate: zlib_decompress(codec, input, sink); break;
    case Codec::Zstd: zstd_decompress(input, sink); break;
    case Codec::Lz4Frame: lz4frame_decompress(input, sink); break;
    case Codec::Brotli: brotli_decompress(input, sink); break;
    case Codec::Bzip2: bzip2_decompress(input, sink); break;
    case Codec::Xz: xz_decompress(input, sink); break;
    default: codec_fail(codec, "unknown codec");
  }
}

}  // namespace

std::vector<uint8_t> compress(Codec codec, std::span<const uint8_t> input, std::optional<int> level) {
  switch (codec) {
    case Codec::Uncompressed: return {input.begin(), input.end()};
    case Codec::Snappy: {
      std::vector<uint8_t> out(snappy::MaxCompressedLength(input.size()));
      size_t n = 0;
      snappy::RawCompress(reinterpret_cast<const char*>(input.data()), input.size(),
                          reinterpret_cast<char*>(out.data()), &n);
      out.resize(n);
      return out;
    }
    case Codec::Gzip:
    case Codec::Zlib:
    case Codec::Deflate: return zlib_compress(codec, input, level);
    case Codec::Zstd: {
      int lvl = level.value_or(ZSTD_CLEVEL_DEFAULT);
      if (lvl < ZSTD_minCLevel() || lvl > ZSTD_maxCLevel())
        codec_fail(codec, "compression level {} is outside {}..{}", lvl, ZSTD_minCLevel(), ZSTD_maxCLevel());
      std::vector<uint8_t> out(ZSTD_compressBound(input.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), lvl);
      if (ZSTD_isError(n)) codec_fail(codec, "compression failed: {}", ZSTD_getErrorName(n));
      out.resize(n);
      return out;
    }
    case Codec::Lz4Raw: {
      if (input.size() > LZ4_MAX_INPUT_SIZE) codec_fail(codec, "input of {} bytes is too large", input.size());
      int src_n = static_cast<int>(input.size());
      std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(src_n)));
      const char* src = reinterpret_cast<const char*>(input.data());
      char* dst = reinterpret_cast<char*>(out.data());
      int n = level && *level >= LZ4HC_CLEVEL_MIN
                  ? LZ4_compress_HC(src, dst, src_n, static_cast<int>(out.size()), *level)
                  : LZ4_compress_default(src, dst, src_n, static_cast<int>(out.size()));
      if (n <= 0 && !input.empty()) codec_fail(codec, "compression failed");
      out.resize(static_cast<size_t>(std::max(n, 0)));
      return out;
    }
    case Codec::Lz4Frame: {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.contentSize = input.size();
      prefs.compressionLevel = level.value_or(0);
      std::vector<uint8_t> out(LZ4F_compressFrameBound(input.size(), &prefs));
      size_t n = LZ4F_compressFrame(out.data(), out.size(), input.data(), input.size(), &prefs);
      if (LZ4F_isError(n)) codec_fail(codec, "compression failed: {}", LZ4F_getErrorName(n));
      out.resize(n);
      return out;
    }
    case Codec::Lz4Hadoop: {
      std::vector<uint8_t> out;
      size_t pos = 0;
      do {
        size_t n = std::min(input.size() - pos, kHadoopBlock);
        size_t at = out.size();
        out.resize(at + 8 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
        int c = LZ4_compress_default(reinterpret_cast<const char*>(input.data() + pos),
                                     reinterpret_cast<char*>(out.data() + at + 8), static_cast<int>(n),
                                     static_cast<int>(out.size() - at - 8));
        if (c <= 0 && n > 0) codec_fail(codec, "compression failed");
        c = std::max(c, 0);
        store_be32(out.data() + at, static_cast<uint32_t>(n));
        store_be32(out.data() + at + 4, static_cast<uint32_t>(c));
        out.resize(at + 8 + static_cast<size_t>(c));
        pos += n;
      } while (pos < input.size());
      return out;
    }
    case Codec::Brotli: {
      int quality = level.value_or(8);
      if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY)
        codec_fail(codec, "compression level {} is outside {}..{}", quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
      size_t n = BrotliEncoderMaxCompressedSize(input.size());
      if (n == 0) n = input.size() + 1024;
      std::vector<uint8_t> out(n);
      if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(), &n,
                                 out.data()))
        codec_fail(codec, "compression failed");
      out.resize(n);
      return out;
    }
    case Codec::Bzip2: {
      int block = level.value_or(9);
      if (block < 1 || block > 9) codec_fail(codec, "compression level {} is outside 1..9", block);
      if (input.size() > std::numeric_limits<unsigned>::max() / 2)
        codec_fail(codec, "input of {} bytes is too large", input.size());
      unsigned n = static_cast<unsigned>(input.size() + input.size() / 100 + 600);
      std::vector<uint8_t> out(n);
      char empty = 0;  // bzip2 refuses a null source even when it is empty
      char* src = input.empty() ? &empty : reinterpret_cast<char*>(const_cast<uint8_t*>(input.data()));
      int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n, src,
                                        static_cast<unsigned>(input.size()), block, 0, 0);
      if (rc != BZ_OK) codec_fail(codec, "compression failed ({})", rc);
      out.resize(n);
      return out;
    }
    case Codec::Xz: {
      int preset = level.value_or(6);
      if (preset < 0 || preset > 9) codec_fail(codec, "compression level {} is outside 0..9", preset);
      std::vector<uint8_t> out(lzma_stream_buffer_bound(input.size()));
      size_t n = 0;
      lzma_ret rc = lzma_easy_buffer_encode(static_cast<uint32_t>(preset), LZMA_CHECK_CRC64, nullptr, input.data(),
                                            input.size(), out.data(), &n, out.size());
      if (rc != LZMA_OK) codec_fail(codec, "compression failed ({})", static_cast<int>(rc));
      out.resize(n);
      return out;
    }
  }
  codec_fail(codec, "unknown codec");
}

void decompress_into(Codec codec, std::span<const uint8_t> input, std::span<uint8_t> out) {
  switch (codec) {
    case Codec::Uncompressed:
      if (input.size() != out.size()) codec_fail(codec, "data is {} bytes, expected {}", input.size(), out.size());
      if (!input.empty()) std::memcpy(out.data(), input.data(), input.size());
      return;
    case Codec::Snappy: {
      size_t n = 0;
      const char* src = reinterpret_cast<const char*>(input.data());
      if (!snappy::GetUncompressedLength(src, input.size(), &n)) codec_fail(codec, "corrupt input: bad length header");
      if (n != out.size()) codec_fail(codec, "data decompresses to {} bytes, expected {}", n, out.size());
      if (!snappy::RawUncompress(src, input.size(), reinterpret_cast<char*>(out.data())))
        codec_fail(codec, "corrupt input");
      return;
    }
    case Codec::Lz4Raw: {
      if (input.size() > LZ4_MAX_INPUT_SIZE || out.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        codec_fail(codec, "block of {} bytes is too large", std::max(input.size(), out.size()));
      if (input.empty()) codec_fail(codec, "truncated input: empty block");
      int n = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(input.size()), static_cast<int>(out.size()));
      if (n < 0) codec_fail(codec, "corrupt input or data larger than the expected {} bytes", out.size());
      if (static_cast<size_t>(n) != out.size())
        codec_fail(codec, "data decompresses to {} bytes, expected {}", n, out.size());
      return;
    }
    case Codec::Lz4Hadoop: {
      size_t n = hadoop_walk(input, out.data(), out.size());
      if (n != out.size()) codec_fail(codec, "data decompresses to {} bytes, expected {}", n, out.size());
      return;
    }
    default: break;
  }
  Sink sink(codec, out);
  stream_decompress(codec, input, sink);
}

std::vector<uint8_t> decompress(Codec codec, std::span<const uint8_t> input, size_t max_output) {
  switch (codec) {
    case Codec::Uncompressed:
      if (input.size() > max_output)
        codec_fail(codec, "decompressed data exceeds the limit of {} bytes", max_output);
      return {input.begin(), input.end()};
    case Codec::Snappy: {
      size_t n = 0;
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(input.data()), input.size(), &n))
        codec_fail(codec, "corrupt input: bad length header");
      if (n > max_output) codec_fail(codec, "decompressed data exceeds the limit of {} bytes", max_output);
      std::vector<uint8_t> out(n);
      decompress_into(codec, input, out);
      return out;
    }
    case Codec::Lz4Raw: {
      // A block does not record its size: try growing buffers up to the limit (LZ4
      // expands at most 255-fold).
      size_t bound = std::min(max_output, input.size() * 255 + 64);
      bound = std::min<size_t>(bound, std::numeric_limits<int>::max());
      size_t cap = std::min(bound, std::max<size_t>(input.size() * 4, 4096));
      if (input.empty()) codec_fail(codec, "truncated input: empty block");
      std::vector<uint8_t> out;
      while (true) {
        out.resize(cap);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data()),
                                                    reinterpret_cast<char*>(out.data()),
                                                    static_cast<int>(input.size()), static_cast<int>(cap));
        if (n >= 0) {
          out.resize(static_cast<size_t>(n));
          return out;
        }
        if (cap >= bound) {
          if (bound == max_output)
            codec_fail(codec, "corrupt input or decompressed data exceeds the limit of {} bytes", max_output);
          codec_fail(codec, "corrupt input");
        }
        cap = cap > bound / 2 ? bound : cap * 2;
      }
    }
    case Codec::Lz4Hadoop: {
      size_t n = hadoop_walk(input, nullptr, max_output);
      std::vector<uint8_t> out(n);
      hadoop_walk(input, out.data(), n);
      return out;
    }
    default: break;
  }
  Sink sink(codec, max_output, input.size() * 3);
  stream_decompress(codec, input, sink);
  return sink.take();
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  uLong c = crc;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = std::min(data.size() - pos, kMaxChunk);
    c = ::crc32(c, data.data() + pos, static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::span<const uint8_t> data) { return crc32_update(0, data); }

}  // namespace compression
