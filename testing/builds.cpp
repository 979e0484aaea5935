/*
 * Supplies the pieces tests put around the engine: manifest entries and payloads computed from
 * in-memory files, manifests that skip signing, files on disk, a tmpfs laid over a directory, and
 * a complete engine on a directory of its own. payload_of calls file_entry for each file, and its
 * result feeds either unsigned_manifest or the signing path of publish_build. make_engine creates
 * the directories and saves the state file before it hands the same state to the engine.
 */
#include "quarnelith/testing/builds.hpp"

#include <algorithm>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "quarnelith/http.hpp"

#include "quarnelith/testing/signer.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {

manifest::FileEntry file_entry(const FileSpec& spec, std::size_t chunk_size) {
  manifest::FileEntry entry;
  entry.path = spec.path;
  entry.size = spec.content.size();
  entry.sha256 = util::sha256(spec.content);
  entry.executable = spec.executable;
  // 25 bytes with a chunk size of 10 give offsets 0, 10 and 20 and sizes 10, 10 and 5. An empty
  // file gets no chunks. The chunk size must be above zero, or the offset would not advance.
  for (std::size_t offset = 0; offset < spec.content.size(); offset += chunk_size) {
    std::string_view piece = std::string_view(spec.content).substr(offset, chunk_size);
    // The compressed size is set here without compressing; publish_build overwrites it with the
    // size of the real frame.
    entry.chunks.push_back({util::sha256(piece), offset, piece.size(), piece.size() + 9});
  }
  return entry;
}

manifest::Payload payload_of(std::string_view channel, std::string_view version, std::uint64_t seq,
                             const std::vector<FileSpec>& files, std::size_t chunk_size) {
  manifest::Payload payload;
  payload.channel = channel;
  payload.platform = "linux-x86_64";
  payload.version = version;
  payload.seq = seq;
  for (const FileSpec& spec : files) payload.files.push_back(file_entry(spec, chunk_size));
  // The first file is the one launched, so the order of `files` matters.
  if (!files.empty()) payload.launch.exec = files.front().path;
  return payload;
}

std::shared_ptr<const manifest::VerifiedManifest> unsigned_manifest(manifest::Payload payload) {
  auto verified = std::make_shared<manifest::VerifiedManifest>();
  // `raw` is the bare payload text with no signature around it, and the hash is taken over that
  // text. The payload is moved last because payload_json still reads it.
  verified->raw = payload_json(payload);
  verified->sha256 = util::sha256(verified->raw);
  verified->payload = std::move(payload);
  return verified;
}

void write_files(const std::filesystem::path& dir, const std::vector<FileSpec>& files) {
  // Uses only the path and content of each spec; the executable flag is not applied here.
  for (const FileSpec& spec : files) {
    const std::filesystem::path path = dir / spec.path;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, spec.content);
  }
}

std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

unsigned file_mode(const std::filesystem::path& path) {
  // lstat reports on a symbolic link itself, not its target. The mask drops the file type: 0100755
  // becomes 0755.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

TmpfsMount::TmpfsMount(std::filesystem::path dir, std::string_view size) : dir_(std::move(dir)) {
  const std::string options = "size=" + std::string(size);
  // Mounting needs privileges, so a failure is kept in mounted_ for the caller to ask about
  // instead of being thrown.
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount out of the tree even while files in it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::unique_ptr<TmpfsMount> TmpfsMount::over_keeping_content(const std::filesystem::path& dir) {
  std::filesystem::path aside = dir;
  // Appends to the name, so "data" becomes the sibling "data.aside". The content has to move away
  // first because a mount hides what lies beneath it.
  aside += ".aside";
  std::filesystem::rename(dir, aside);
  std::filesystem::create_directory(dir);
  auto mount = std::make_unique<TmpfsMount>(dir);
  if (mount->mounted()) {
    std::filesystem::copy(aside, dir, std::filesystem::copy_options::recursive);
    // From here the content exists only in the tmpfs; once that is unmounted, the directory is
    // empty.
    std::filesystem::remove_all(aside);
  } else {
    // Without a mount the new directory is still empty, so it can be removed and the original
    // renamed back.
    std::filesystem::remove(dir);
    std::filesystem::rename(aside, dir);
  }
  return mount;
}

std::shared_ptr<Engine> make_engine(const std::filesystem::path& root, state::StateFile state,
                                    std::vector<trust::TrustedKey> keys,
                                    std::vector<InstanceRegistry::Entry> instances) {
  const DataLayout layout = DataLayout::under(root);
  for (const auto& dir : {layout.builds, layout.staging, layout.data, layout.instances, layout.cache}) {
    std::filesystem::create_directories(dir);
  }
  auto general = http::build_client("quarnelith-test", true);
  auto download = http::build_download_client("quarnelith-test", true);
  if (!general || !download) throw std::runtime_error("cannot build the HTTP clients");
  // As set-up leaves it: the file holds what the store holds, since the lock takers read it.
  if (!state::save_state(layout.state_file, state)) throw std::runtime_error("cannot write state.json");
  return engine::make_engine({
      .layout = layout,
      .state = state::StateStore(layout.state_file, std::move(state)),
      .trusted_keys = std::move(keys),
      .general_client = *general,
      .download_client = *download,
      .content_base_url = "https://content.quarnelith.example",
      .launcher_version = "0.1.0",
      .instances = std::make_shared<InstanceRegistry>(layout, std::move(instances)),
  });
}

state::BuildRecord build_record(std::string_view channel, std::string_view version, std::uint64_t seq,
                                const util::Sha256& manifest_sha256) {
  // Version 1.2.0 with sequence 7 gets the id 1.2.0_7.
  return {fmt::format("{}_{}", version, seq), std::string(channel), std::string(version), seq, manifest_sha256, 1};
}

}  // namespace quarnelith::testing
