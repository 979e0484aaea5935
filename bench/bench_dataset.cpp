// Writes the benchmark datasets and the changes for the update measurement.
//
//   bench_dataset big DIR FILES BYTES_PER_FILE SEED     FILES files of BYTES_PER_FILE bytes
//   bench_dataset small DIR COUNT SEED                  COUNT files of 256..16384 bytes in 500 dirs
//   bench_dataset mutate DIR CHUNK_SIZE FRACTION SEED   flips one byte in that fraction of chunks
//
// Every dataset has an executable "game" so that it can be published with --exec game.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dataset.hpp"

namespace fs = std::filesystem;
using quarnelith::bench::ContentGenerator;

namespace {

// Ends the whole process even when a writer thread of big calls it, so the other writers stop with
// their files incomplete.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_dataset: %s\n", what.c_str());
  std::exit(1);
}

// The mode counts only when the file is created, and the umask still applies; an existing file is
// emptied but keeps its permissions.
void write_whole(const fs::path& path, const char* data, std::size_t size, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die(fmt::format("{}: cannot create", path.native()));
  // write may accept fewer bytes than asked, so each pass continues from what is done. A size of 0
  // skips the loop and leaves an empty file.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) die(fmt::format("{}: write failed", path.native()));
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void write_game(const fs::path& dir) {
  const std::string script = "#!/bin/sh\necho benchmark build\n";
  write_whole(dir / "game", script.data(), script.size(), 0755);
}

void big(const fs::path& dir, std::size_t files, std::uint64_t bytes, std::uint64_t seed) {
  fs::create_directories(dir);
  write_game(dir);
  // The jthreads join when this vector goes out of scope, so big returns only after every file is
  // written, and the arguments captured by reference outlive their users.
  std::vector<std::jthread> writers;
  for (std::size_t f = 0; f < files; ++f) {
    writers.emplace_back([&, f] {
      // Each file has its own generator, so thread scheduling cannot change contents. Seed 7 gives
      // file 3 the seed 7003; from 1000 files on, seeds overlap with those of the next SEED.
      ContentGenerator generator(seed * 1000 + f);
      std::string block(8 << 20, '\0');
      const fs::path path = dir / fmt::format("data{}.pak", f);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) die(path.native() + ": cannot create");
      for (std::uint64_t done = 0; done < bytes;) {
        // The last block is cut to what remains: 20 MiB is written as 8, 8 and 4 MiB.
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        generator.fill(block.data(), size);
        if (::write(fd, block.data(), size) != static_cast<ssize_t>(size)) die(path.native() + ": write failed");
        done += size;
      }
      ::close(fd);
    });
  }
}

void small(const fs::path& dir, std::size_t count, std::uint64_t seed) {
  fs::create_directories(dir);
  write_game(dir);
  ContentGenerator generator(seed);
  for (std::size_t d = 0; d < 500; ++d) fs::create_directories(dir / fmt::format("assets/d{:03}", d));
  std::string buffer(16384, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder lies in 0..16128, so sizes run from 256 to 16384 inclusive and fit the buffer.
    // Sizes and contents come from one generator, so changing the order of these calls changes the
    // dataset.
    const std::size_t size = 256 + generator.next() % (16384 - 256 + 1);
    generator.fill(buffer.data(), size);
    // Files are dealt round the 500 directories: file 1234 becomes assets/d234/f001234.dat.
    write_whole(dir / fmt::format("assets/d{:03}/f{:06}.dat", i % 500, i), buffer.data(), size);
  }
}

// Picks chunks uniformly over the whole tree and flips one byte in each, so that exactly those
// chunks change and every other chunk stays as it was.
void mutate(const fs::path& dir, std::uint64_t chunk_size, double fraction, std::uint64_t seed) {
  struct Chunk {
    fs::path file;
    std::uint64_t offset;
  };
  std::vector<Chunk> chunks;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != "game") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting lets the same seed pick the same chunks in
  // the same tree.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::uint64_t size = fs::file_size(file);
    // Offsets restart at 0 in each file and a short tail counts as a chunk: 2500 bytes at chunk
    // size 1000 give 0, 1000 and 2000. Empty files give none, so every offset names a byte that
    // exists.
    for (std::uint64_t offset = 0; offset < size; offset += chunk_size) chunks.push_back({file, offset});
  }
  ContentGenerator generator(seed);
  // Adding 0.5 before the cut rounds to nearest: 150 chunks at 0.25 give 37.5, so 38 change.
  const auto wanted = static_cast<std::size_t>(static_cast<double>(chunks.size()) * fraction + 0.5);
  for (std::size_t i = 0; i < wanted && i < chunks.size(); ++i) {  // partial Fisher-Yates
    // The pick comes from position i onwards, so a chosen chunk is never drawn again. A repeat
    // would undo its own flip and leave fewer changed chunks than reported.
    std::swap(chunks[i], chunks[i + generator.next() % (chunks.size() - i)]);
    const Chunk& chunk = chunks[i];
    const int fd = ::open(chunk.file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die(chunk.file.native() + ": cannot open");
    char byte = 0;
    const auto at = static_cast<off_t>(chunk.offset);
    if (::pread(fd, &byte, 1, at) != 1) die(chunk.file.native() + ": read failed");
    // XOR with a nonzero mask always alters the byte, whatever it held, and the file keeps its
    // size.
    byte = static_cast<char>(byte ^ 0x20);
    if (::pwrite(fd, &byte, 1, at) != 1) die(chunk.file.native() + ": write failed");
    ::close(fd);
  }
  // A fraction above 1 asks for more chunks than exist; the loop stops at the last one, and the
  // printed count is capped to match.
  std::printf("{\"chunks\":%zu,\"changed\":%zu}\n", chunks.size(), std::min(wanted, chunks.size()));
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const auto value = std::strtoull(text, &end, 10);
  // Rejects text with no leading number, where end never moves, and trailing characters, as in
  // 12x, where end stops at the x.
  if (end == text || *end != '\0') die(fmt::format("{} is not a number", text));
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // args leaves out the program name, so its indexes are one lower than those of argv: args[1] is
  // DIR and argv[3] the value after it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "big") {
    big(args[1], number(argv[3]), number(argv[4]), number(argv[5]));
  } else if (args.size() == 4 && args[0] == "small") {
    small(args[1], number(argv[3]), number(argv[4]));
  } else if (args.size() == 5 && args[0] == "mutate") {
    mutate(args[1], number(argv[3]), std::strtod(argv[4], nullptr), number(argv[5]));
  } else {
    die("usage: big DIR FILES BYTES SEED | small DIR COUNT SEED | mutate DIR CHUNK_SIZE FRACTION SEED");
  }
  return 0;
}
