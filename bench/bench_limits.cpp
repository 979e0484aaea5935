// What this machine can do at best for a verified install, measured now (the machine is shared,
// so the numbers of another moment do not count): SHA-256 and zstd decompression throughput of
// one core, the same work on every usable core at once, and the combined per-byte cost of
// decoding and hashing, which bounds any installer that checks what it writes. Beside those, the
// rates of the work an install over TLS adds per byte: one core's memory copy of 1 MiB blocks
// through memory the caches do not hold, and its AES-256-GCM over 16 KiB TLS records. With
// --write-dir, also the rate of positional writes that fill one fresh file there, from one
// writer and from every core at once: the file system takes writes into one file one at a time,
// so that rate bounds an installer while its chunks land in one file.
//
//   bench_limits [--sample FILE] [--chunk-size BYTES] [--seconds S] [--write-dir DIR]
//
// Prints one JSON object; throughputs are in MB/s (10^6 bytes) of decoded data.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <zstd.h>

#include <fmt/format.h>

#include "dataset.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string sample;
  std::string write_dir;
  std::size_t chunk_size = 1 << 20;
  double seconds = 1.0;
};

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Up to 64 MiB of the sample file, or generated content when there is none.
std::string sample_bytes(const Options& options) {
  constexpr std::size_t kSample = 64 << 20;
  if (!options.sample.empty()) {
    std::ifstream in(options.sample, std::ios::binary);
    std::string bytes(kSample, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (!bytes.empty()) return bytes;
  }
  return quarnelith::bench::ContentGenerator(1).bytes(kSample);
}

std::vector<std::string> compress_chunks(const std::string& sample, std::size_t chunk_size) {
  std::vector<std::string> chunks;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  for (std::size_t at = 0; at < sample.size(); at += chunk_size) {
    const std::size_t size = std::min(chunk_size, sample.size() - at);
    std::string out(ZSTD_compressBound(size), '\0');
    out.resize(ZSTD_compress2(cctx, out.data(), out.size(), sample.data() + at, size));
    chunks.push_back(std::move(out));
  }
  ZSTD_freeCCtx(cctx);
  return chunks;
}

// Runs `step` (which returns the decoded bytes it handled) on `threads` threads for the given
// time and returns the total rate in MB/s.
template <class Step>
double measure(std::size_t threads, double seconds, Step make_step) {
  std::atomic<std::uint64_t> total{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        auto step = make_step(t);
        std::uint64_t done = 0;
        while (Clock::now() < deadline) done += step();
        total += done;
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed / 1e6;
}

struct Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  void hash(const void* data, std::size_t size) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, data, size);
    EVP_DigestFinal_ex(ctx, digest, &length);
  }
};

struct Decoder {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::string out;
  explicit Decoder(std::size_t capacity) : out(capacity, '\0') {}
  ~Decoder() { ZSTD_freeDCtx(dctx); }
  std::size_t decode(const std::string& chunk) {
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), chunk.data(), chunk.size());
    if (ZSTD_isError(n)) {
      std::fprintf(stderr, "bench_limits: %s\n", ZSTD_getErrorName(n));
      std::exit(1);
    }
    return n;
  }
};

// Encrypts 16 KiB records as a TLS connection's cipher does; decrypting costs the same.
struct RecordCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out = std::string(kRecord + 16, '\0');
  static constexpr std::size_t kRecord = 16384;
  RecordCipher() {
    static const unsigned char key[32] = {1};
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  }
  ~RecordCipher() { EVP_CIPHER_CTX_free(ctx); }
  std::size_t seal(const char* data, std::size_t size, std::uint64_t sequence) {
    unsigned char iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<unsigned char>(sequence >> (8 * i));
    int length = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(data), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + length, &length);
    return size;
  }
};

// Fills one fresh file of `bytes` under `dir` with chunk-sized positional writes from `writers`
// threads taking the blocks in order, as download workers take chunks; MB/s, 0 when the file
// cannot be made.
double one_file_write_rate(const std::string& dir, std::size_t writers, const std::string& sample,
                           std::size_t chunk_size, std::size_t bytes) {
  const std::string path = dir + "/bench-limits-one-file";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const std::size_t blocks = bytes / chunk_size;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < writers; ++t) {
      threads.emplace_back([&] {
        for (std::size_t block; (block = next++) < blocks;) {
          const std::size_t from = (block * chunk_size) % (sample.size() - chunk_size + 1);
          const auto offset = static_cast<off_t>(block * chunk_size);
          if (::pwrite(fd, sample.data() + from, chunk_size, offset) != static_cast<ssize_t>(chunk_size)) failed = true;
        }
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::unlink(path.c_str());
  return failed ? 0 : static_cast<double>(blocks * chunk_size) / elapsed / 1e6;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--sample") {
      options.sample = argv[i + 1];
    } else if (name == "--chunk-size") {
      options.chunk_size = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (name == "--write-dir") {
      options.write_dir = argv[i + 1];
    } else if (name == "--seconds") {
      options.seconds = std::strtod(argv[i + 1], nullptr);
    } else {
      std::fprintf(stderr,
                   "usage: bench_limits [--sample FILE] [--chunk-size BYTES] [--seconds S] [--write-dir DIR]\n");
      std::exit(2);
    }
  }
  options.chunk_size = std::clamp<std::size_t>(options.chunk_size, 4096, 4 << 20);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string sample = sample_bytes(options);
  const auto chunks = compress_chunks(sample, options.chunk_size);
  std::size_t compressed = 0;
  for (const auto& chunk : chunks) compressed += chunk.size();
  const std::size_t cores = usable_cores();

  auto sha_step = [&](std::size_t) {
    return [hasher = std::make_shared<Hasher>(), &sample, &options, at = std::size_t{0}]() mutable {
      const std::size_t size = std::min(options.chunk_size, sample.size() - at);
      hasher->hash(sample.data() + at, size);
      at = at + size >= sample.size() ? 0 : at + size;
      return size;
    };
  };
  auto zstd_step = [&](std::size_t t) {
    return [decoder = std::make_shared<Decoder>(options.chunk_size), &chunks, i = t]() mutable {
      const std::size_t n = decoder->decode(chunks[i % chunks.size()]);
      ++i;
      return n;
    };
  };
  // What an installer does per byte at least: decode it and hash the result.
  auto both_step = [&](std::size_t t) {
    return [decoder = std::make_shared<Decoder>(options.chunk_size), hasher = std::make_shared<Hasher>(), &chunks,
            i = t]() mutable {
      const std::size_t n = decoder->decode(chunks[i % chunks.size()]);
      hasher->hash(decoder->out.data(), n);
      ++i;
      return n;
    };
  };

  // Copies land in a buffer as large as the sample, so neither side stays in the caches.
  std::string copies(sample.size(), '\0');
  auto copy_step = [&](std::size_t) {
    return [&sample, &copies, &options, at = std::size_t{0}]() mutable {
      const std::size_t size = std::min(options.chunk_size, sample.size() - at);
      std::memcpy(copies.data() + at, sample.data() + at, size);
      at = at + size >= sample.size() ? 0 : at + size;
      return size;
    };
  };
  auto tls_step = [&](std::size_t) {
    return [cipher = std::make_shared<RecordCipher>(), &sample, at = std::size_t{0},
            sequence = std::uint64_t{0}]() mutable {
      const std::size_t size = std::min(RecordCipher::kRecord, sample.size() - at);
      cipher->seal(sample.data() + at, size, sequence++);
      at = at + size >= sample.size() ? 0 : at + size;
      return size;
    };
  };

  const double sha_core = measure(1, options.seconds, sha_step);
  const double copy_core = measure(1, options.seconds, copy_step);
  const double tls_core = measure(1, options.seconds, tls_step);
  const double zstd_core = measure(1, options.seconds, zstd_step);
  const double sha_all = measure(cores, options.seconds, sha_step);
  const double zstd_all = measure(cores, options.seconds, zstd_step);
  const double both_all = measure(cores, options.seconds, both_step);
  double one_file_alone = 0;
  double one_file_all = 0;
  if (!options.write_dir.empty() && sample.size() >= options.chunk_size) {
    constexpr std::size_t kWriteBytes = 512 << 20;
    one_file_alone = one_file_write_rate(options.write_dir, 1, sample, options.chunk_size, kWriteBytes);
    one_file_all = one_file_write_rate(options.write_dir, cores, sample, options.chunk_size, kWriteBytes);
  }
  const double per_core_combined = 1.0 / (1.0 / sha_core + 1.0 / zstd_core);
  // An installer that checks every chunk and then every completed file hashes each byte twice.
  const double per_core_two_hashes = 1.0 / (2.0 / sha_core + 1.0 / zstd_core);

  std::printf(
      "{\"cores\":%zu,\"chunk_size\":%zu,\"compression_ratio\":%.3f,"
      "\"sha256_core_MBps\":%.0f,\"zstd_decompress_core_MBps\":%.0f,"
      "\"sha256_all_cores_MBps\":%.0f,\"zstd_decompress_all_cores_MBps\":%.0f,"
      "\"decode_and_hash_core_MBps\":%.0f,\"decode_and_hash_times_cores_MBps\":%.0f,"
      "\"decode_and_hash_all_cores_MBps\":%.0f,\"decode_and_hash_twice_times_cores_MBps\":%.0f,"
      "\"copy_core_MBps\":%.0f,\"aes256gcm_core_MBps\":%.0f,"
      "\"one_file_write_alone_MBps\":%.0f,\"one_file_write_all_cores_MBps\":%.0f}\n",
      cores, options.chunk_size, static_cast<double>(sample.size()) / static_cast<double>(compressed), sha_core,
      zstd_core, sha_all, zstd_all, per_core_combined, per_core_combined * static_cast<double>(cores), both_all,
      per_core_two_hashes * static_cast<double>(cores), copy_core, tls_core, one_file_alone, one_file_all);
  return 0;
}
