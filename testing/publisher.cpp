/*
 * Publishes a release as a content tree: zstd-compressed chunks named by the SHA-256 of their
 * plain bytes, and a signed manifest that lists the files. A directory or a list of in-memory
 * files becomes a vector of inputs, which run splits into chunks and jobs. Worker threads take
 * jobs by an atomic index, and a table of digests under a mutex makes one worker store a given
 * chunk. After the threads have joined, finish fills in the compressed sizes, signs, and writes
 * the manifest last, so its chunks are already in place.
 */
#include "quarnelith/testing/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/trust.hpp"

namespace quarnelith::testing {

namespace fs = std::filesystem;

namespace {

// Where one file's bytes come from: a file on disk, or bytes the caller holds.
struct Input {
  std::string path;
  // Fixed when the input is listed. Chunks are planned from it, and a disk file that has become
  // shorter by the time it is read fails the publication.
  std::uint64_t size = 0;
  bool executable = false;
  // Empty for bytes in memory; the readers choose their source by this.
  fs::path disk;
  // Borrowed from the caller, so the bytes must outlive the publication.
  std::string_view memory;
};

// A unit of parallel work: either one chunk (hashed, then compressed unless stored already) or,
// for a file of several chunks, the digest of the whole file.
struct Job {
  std::size_t file = 0;
  std::size_t chunk = 0;  // index in the file's chunk list; unused for a file digest
  bool file_digest = false;
};

struct DigestHash {
  std::size_t operator()(const util::Sha256& digest) const noexcept {
    std::size_t h;
    // A SHA-256 is already evenly spread, so its first bytes serve as the hash; memcpy avoids an
    // unaligned read.
    std::memcpy(&h, digest.data(), sizeof h);
    return h;
  }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status read_exact(const fs::path& path, int fd, std::uint64_t offset, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // pread may return less than asked: of 100 bytes, a first read of 60 is followed by one for 40
    // at offset + 60.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error::from_io(errno, path));
    if (n == 0) return std::unexpected(error::from_io_text("file shrank while being published", path.native()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Fd> open_input(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::from_io(errno, path));
  return Result<Fd>(std::in_place, fd);
}

// Writes through a temporary name and renames, so that a chunk in the tree is always whole. No
// fsync: a content tree is rebuilt, not recovered, after a crash of the machine.
Status store_chunk(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = target;
  // The pid keeps processes apart and the counter keeps threads apart. The name stays in the
  // target's directory, because rename works only within one file system.
  temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error::from_io(errno, temp));
  Fd file(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return std::unexpected(error::from_io(err, temp));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(error::from_io(err, target));
  }
  return {};
}

// The stored size of a chunk already in the tree, when it is a regular file of a size the
// launcher accepts for this chunk; anything else is stored again.
std::optional<std::uint64_t> present_chunk(const fs::path& file, std::uint64_t size) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto stored = static_cast<std::uint64_t>(st.st_size);
  if (stored == 0 || stored > size + manifest::kMaxChunkOverhead) return std::nullopt;
  return stored;
}

std::string now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The work of one publication: the plan of every file's chunks, the table of digests already
// claimed by a worker, and the first failure.
class Publisher {
 public:
  // spec is kept by reference and must outlive the object. Call run once: it moves the entries
  // into the result.
  Publisher(std::vector<Input> inputs, fs::path out, const ReleaseSpec& spec)
      : inputs_(std::move(inputs)), out_(std::move(out)), spec_(spec) {}

  Result<Publication> run(const SigningKey& key);

 private:
  // State of one thread: a compression context must not be used by two threads at once, and the
  // buffers are reused from job to job.
  struct Worker {
    ZSTD_CCtx* cctx = nullptr;
    std::string buffer;
    std::string compressed;
    ~Worker() { ZSTD_freeCCtx(cctx); }
  };

  Status check_spec() const;
  void plan();
  Status make_dirs() const;
  void work();
  Status do_job(Worker& worker, const Job& job);
  Status chunk_job(Worker& worker, manifest::FileEntry& entry, manifest::ChunkRef& chunk, const Input& input);
  Status digest_job(Worker& worker, manifest::FileEntry& entry, const Input& input);
  Result<std::string_view> read_piece(Worker& worker, const Input& input, std::uint64_t offset, std::size_t size);
  Status compress_and_store(Worker& worker, std::string_view bytes, const util::Sha256& sha, std::uint64_t& csize);
  void fail(Error error);
  Result<Publication> finish(const SigningKey& key);

  std::vector<Input> inputs_;
  fs::path out_;
  const ReleaseSpec& spec_;
  // Written by workers without the lock: a chunk job touches its own chunk, and a file's digest
  // has one writer, either its only chunk job or its digest job. The vectors are not resized once
  // the threads run.
  std::vector<manifest::FileEntry> entries_;
  std::vector<Job> jobs_;
  std::atomic<std::size_t> next_job_{0};

  std::mutex mutex_;                                                    // guards everything below
  std::unordered_map<util::Sha256, std::uint64_t, DigestHash> csizes_;  // 0 while being stored
  PublishStats stats_;
  std::optional<Error> failure_;
  // Atomic so that workers can poll it without taking the lock.
  std::atomic<bool> failed_{false};
};

Status Publisher::check_spec() const {
  // A chunk size of 0 would keep the loop in plan from advancing.
  if (spec_.chunk_size == 0 || spec_.chunk_size > manifest::kMaxChunkSize) {
    return std::unexpected(error::raise(
        "internal", fmt::format("chunk size {} is outside 1..={}", spec_.chunk_size, manifest::kMaxChunkSize)));
  }
  if (spec_.verify && std::none_of(inputs_.begin(), inputs_.end(),
                                   [&](const Input& input) { return input.path == spec_.launch.exec; })) {
    return std::unexpected(error::raise("internal", fmt::format("{} is not one of the files", spec_.launch.exec)));
  }
  return {};
}

void Publisher::plan() {
  entries_.resize(inputs_.size());
  for (std::size_t f = 0; f < inputs_.size(); ++f) {
    const Input& input = inputs_[f];
    auto& entry = entries_[f];
    entry.path = input.path;
    entry.size = input.size;
    entry.executable = input.executable;
    // An empty file has no chunks and so no job; its digest has to be set here.
    if (input.size == 0) entry.sha256 = util::sha256(std::string_view());
    for (std::uint64_t offset = 0; offset < input.size; offset += spec_.chunk_size) {
      // With a chunk size of 4, a 10-byte file gives chunks at 0, 4 and 8 of 4, 4 and 2 bytes. The
      // digest is set by chunk_job and the compressed size by finish.
      entry.chunks.push_back(manifest::ChunkRef{{}, offset, std::min(spec_.chunk_size, input.size - offset), 0});
    }
    // A file of one chunk gets its digest from that chunk; longer ones need a pass of their own,
    // queued first because it is the longest job.
    if (entry.chunks.size() > 1) jobs_.push_back(Job{f, 0, true});
  }
  // A second loop puts the chunks behind the digests of all files: a file of three chunks and one
  // of a single chunk give one digest job, then four chunk jobs.
  for (std::size_t f = 0; f < entries_.size(); ++f) {
    for (std::size_t c = 0; c < entries_[f].chunks.size(); ++c) jobs_.push_back(Job{f, c, false});
  }
}

Status Publisher::make_dirs() const {
  if (auto made = fsutil::create_dir_all(out_ / "manifests"); !made) return made;
  // One directory for each first byte of a digest, 00 to ff, as chunk_file expects. They are made
  // up front, so store_chunk can open its temporary file without creating directories.
  for (int prefix = 0; prefix < 256; ++prefix) {
    if (auto made = fsutil::create_dir_all(out_ / "chunks" / fmt::format("{:02x}", prefix)); !made) return made;
  }
  return {};
}

void Publisher::fail(Error error) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(error);
  failed_ = true;
}

void Publisher::work() {
  Worker worker;
  worker.cctx = ZSTD_createCCtx();
  if (worker.cctx == nullptr) return fail(error::raise("internal", "zstd: cannot create a compression context"));
  ZSTD_CCtx_setParameter(worker.cctx, ZSTD_c_compressionLevel, spec_.compression_level);
  ZSTD_CCtx_setParameter(worker.cctx, ZSTD_c_contentSizeFlag, 1);
  worker.buffer.resize(spec_.chunk_size);
  // The worst-case size for a full chunk, so compression cannot run out of room.
  worker.compressed.resize(ZSTD_compressBound(spec_.chunk_size));
  while (!failed_) {
    // fetch_add hands an index to one worker; an index past the end means the queue is used up.
    const std::size_t index = next_job_.fetch_add(1);
    if (index >= jobs_.size()) return;
    if (auto done = do_job(worker, jobs_[index]); !done) return fail(std::move(done.error()));
  }
}

Status Publisher::do_job(Worker& worker, const Job& job) {
  auto& entry = entries_[job.file];
  if (job.file_digest) return digest_job(worker, entry, inputs_[job.file]);
  return chunk_job(worker, entry, entry.chunks[job.chunk], inputs_[job.file]);
}

// The view points into the caller's memory or into worker.buffer, where it holds only until the
// next read by this worker. `size` must not exceed the buffer, which plan ensures by capping
// chunks at chunk_size.
Result<std::string_view> Publisher::read_piece(Worker& worker, const Input& input, std::uint64_t offset,
                                               std::size_t size) {
  if (input.disk.empty()) return input.memory.substr(offset, size);
  auto fd = open_input(input.disk);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto read = read_exact(input.disk, fd->get(), offset, worker.buffer.data(), size); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::string_view(worker.buffer.data(), size);
}

Status Publisher::chunk_job(Worker& worker, manifest::FileEntry& entry, manifest::ChunkRef& chunk, const Input& input) {
  auto bytes = read_piece(worker, input, chunk.offset, chunk.size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  chunk.sha256 = util::sha256(*bytes);
  if (entry.chunks.size() == 1) entry.sha256 = chunk.sha256;
  {
    std::lock_guard lock(mutex_);
    // Inserting 0 claims the digest. A duplicate returns at once without waiting for the store,
    // since its compressed size is looked up by digest in finish. If the store fails, the 0 stays,
    // but run returns the failure before finish could use it.
    if (!csizes_.try_emplace(chunk.sha256, 0).second) return {};  // another job stores it
  }
  std::uint64_t csize = 0;
  const fs::path file = chunk_file(out_, chunk.sha256);
  bool written = false;
  if (auto stored = present_chunk(file, chunk.size)) {
    csize = *stored;
  } else {
    if (auto done = compress_and_store(worker, *bytes, chunk.sha256, csize); !done) return done;
    written = true;
  }
  std::lock_guard lock(mutex_);
  csizes_[chunk.sha256] = csize;
  if (written) {
    ++stats_.chunks_written;
    stats_.bytes_written += csize;
  } else {
    ++stats_.chunks_present;
  }
  return {};
}

Status Publisher::compress_and_store(Worker& worker, std::string_view bytes, const util::Sha256& sha,
                                     std::uint64_t& csize) {
  // Each call makes a complete frame of its own and keeps the parameters set in work, so a chunk
  // can be unpacked alone.
  const std::size_t n =
      ZSTD_compress2(worker.cctx, worker.compressed.data(), worker.compressed.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return std::unexpected(error::raise("internal", fmt::format("zstd: {}", ZSTD_getErrorName(n))));
  // zstd falls back to stored blocks for data it cannot shrink, which stays far inside this.
  if (n > bytes.size() + manifest::kMaxChunkOverhead) {
    return std::unexpected(error::raise("internal", fmt::format("zstd: {} bytes grew to {}", bytes.size(), n)));
  }
  csize = n;
  return store_chunk(chunk_file(out_, sha), std::string_view(worker.compressed.data(), n));
}

Status Publisher::digest_job(Worker& worker, manifest::FileEntry& entry, const Input& input) {
  util::Sha256Hasher hasher;
  if (input.disk.empty()) {
    hasher.update(input.memory);
    entry.sha256 = hasher.finish();
    return {};
  }
  auto fd = open_input(input.disk);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // SHA-256 depends on byte order, so the file is read front to back in buffer-sized pieces. A
  // failure elsewhere ends the loop early; the partial digest is then dropped, because run returns
  // the failure.
  for (std::uint64_t offset = 0; offset < input.size && !failed_; offset += worker.buffer.size()) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(worker.buffer.size(), input.size - offset));
    if (auto read = read_exact(input.disk, fd->get(), offset, worker.buffer.data(), size); !read) return read;
    hasher.update(std::string_view(worker.buffer.data(), size));
  }
  entry.sha256 = hasher.finish();
  return {};
}

Result<Publication> Publisher::run(const SigningKey& key) {
  if (auto checked = check_spec(); !checked) return std::unexpected(std::move(checked.error()));
  if (auto made = make_dirs(); !made) return std::unexpected(std::move(made.error()));
  plan();
  const std::size_t wanted = spec_.threads != 0 ? spec_.threads : runtime::available_processors();
  // No more threads than jobs, at least 1 and at most 256: 8 wanted with 3 jobs gives 3, and a
  // release of empty files still gives 1, which finds no job and returns.
  const std::size_t count = std::clamp<std::size_t>(std::min(wanted, jobs_.size()), 1, 256);
  {
    // The vector's destructor joins the threads at the end of this block; that is why the code
    // after it reads failure_, stats_ and csizes_ without the lock.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
  }
  if (failure_) return std::unexpected(std::move(*failure_));
  return finish(key);
}

Result<Publication> Publisher::finish(const SigningKey& key) {
  Publication out;
  out.stats = stats_;
  out.stats.files = entries_.size();
  out.stats.distinct_chunks = csizes_.size();
  for (auto& entry : entries_) {
    out.install_size += entry.size;
    // The digest is present, as every chunk job inserted it or found it there, and no 0 is left
    // after a run without failure.
    for (auto& chunk : entry.chunks) chunk.csize = csizes_.at(chunk.sha256);
    out.stats.chunk_refs += entry.chunks.size();
  }
  // Counts a distinct chunk once, while install_size counts full files: two copies of a 1000-byte
  // file stored in 400 bytes give 2000 to install and 400 to download.
  for (const auto& [sha, csize] : csizes_) out.download_size += csize;

  auto& payload = out.payload;
  payload.channel = spec_.channel;
  payload.platform = spec_.platform;
  payload.version = spec_.version;
  payload.seq = spec_.seq;
  payload.created_at = spec_.created_at.empty() ? now_rfc3339() : spec_.created_at;
  payload.launch = spec_.launch;
  payload.files = std::move(entries_);

  out.document = sign_manifest(key, payload_json(payload));
  // The digest covers the signed document as written, and it also names the file.
  out.manifest_sha256 = util::sha256(out.document);
  // Checks the document against this key before it is written: a refused one leaves no manifest
  // file, though its chunks stay in the tree.
  if (spec_.verify) {
    const trust::TrustedKey trusted = key.trusted();
    auto verified = manifest::verify_manifest(out.document, out.manifest_sha256, std::span(&trusted, 1));
    if (!verified) return std::unexpected(std::move(verified.error()));
  }
  out.manifest_file = manifest_file(out_, out.manifest_sha256);
  if (auto written = fsutil::write_atomic(out.manifest_file, out.document); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return out;
}

Result<std::vector<Input>> walk_directory(const fs::path& source) {
  std::vector<Input> inputs;
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return std::unexpected(error::from_io(ec.value(), source));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(error::from_io(ec.value(), it->path()));
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(error::from_io(errno, it->path()));
    // Directories are still descended into but have no entry of their own; symbolic links and
    // special files are left out.
    if (!S_ISREG(st.st_mode)) continue;
    Input input;
    input.path = it->path().lexically_relative(source).generic_string();
    input.size = static_cast<std::uint64_t>(st.st_size);
    input.executable = (st.st_mode & S_IXUSR) != 0;
    input.disk = it->path();
    inputs.push_back(std::move(input));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
  // error is caught here.
  if (ec) return std::unexpected(error::from_io(ec.value(), source));
  // Directory order is unspecified; sorting makes the file order depend on the paths alone.
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  return inputs;
}

}  // namespace

fs::path chunk_file(const fs::path& root, const util::Sha256& sha256) {
  // A digest starting with ab goes to chunks/ab/, and the file name repeats the full digest.
  const std::string hex = util::hex_lower(sha256);
  return root / "chunks" / hex.substr(0, 2) / (hex + ".zst");
}

fs::path manifest_file(const fs::path& root, const util::Sha256& sha256) {
  return root / "manifests" / (util::hex_lower(sha256) + ".json");
}

Result<Publication> publish_directory(const SigningKey& key, const fs::path& source, const fs::path& out,
                                      const ReleaseSpec& spec) {
  auto inputs = walk_directory(source);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return Publisher(std::move(*inputs), out, spec).run(key);
}

Result<Publication> publish_files(const SigningKey& key, std::span<const SourceFile> files, const fs::path& out,
                                  const ReleaseSpec& spec) {
  std::vector<Input> inputs;
  inputs.reserve(files.size());
  for (const auto& file : files) {
    // disk stays empty, which marks the input as in memory; the bytes are viewed, so `files` must
    // stay valid until run returns.
    inputs.push_back(Input{file.path, file.bytes.size(), file.executable, {}, file.bytes});
  }
  return Publisher(std::move(inputs), out, spec).run(key);
}

nlohmann::ordered_json config_document(const Publication& publication, std::string_view files_base_url,
                                       const ConfigOptions& options) {
  const auto& payload = publication.payload;
  nlohmann::ordered_json build = {
      {"manifest_sha256", util::hex_lower(publication.manifest_sha256)},
      {"manifest_size", publication.document.size()},
      {"download_size", publication.download_size},
      {"install_size", publication.install_size},
  };
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  platforms[payload.platform] = std::move(build);
  nlohmann::ordered_json document = {
      {"schema", 1},
      {"channel", payload.channel},
      {"files_base_url", files_base_url},
      {"release",
       {{"version", payload.version},
        {"seq", payload.seq},
        {"published_at", payload.created_at},
        {"required", options.required},
        {"notes", options.notes},
        {"platforms", std::move(platforms)}}},
  };
  // Optional keys are left out rather than written as null. The double braces below make an
  // object; a single pair would become an array.
  if (options.poll_interval_secs) document["poll_interval_secs"] = *options.poll_interval_secs;
  if (!options.login_url.empty()) document["auth"] = {{"login_url", options.login_url}};
  return document;
}

Publication publish_game(const SigningKey& key, std::span<const SourceFile> files, const fs::path& content,
                         std::string_view channel, std::string_view version, std::uint64_t seq,
                         std::uint64_t chunk_size) {
  ReleaseSpec spec;
  spec.channel = channel;
  spec.version = version;
  spec.seq = seq;
  spec.launch.exec = "bin/game";
  spec.chunk_size = chunk_size;
  spec.threads = 2;
  auto published = publish_files(key, files, content, spec);
  if (!published) throw std::runtime_error(published.error().text());
  return std::move(*published);
}

void write_config(const fs::path& content, std::string_view channel, const nlohmann::ordered_json& document) {
  const fs::path path = content / "v1" / "config" / std::string(channel);
  fs::create_directories(path.parent_path());
  write_file(path, document.dump());
}

}  // namespace quarnelith::testing
