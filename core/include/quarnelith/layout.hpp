// The data root and the directories the launcher keeps inside it.
#pragma once

#include <filesystem>

namespace quarnelith {

struct DataLayout {
  std::filesystem::path root;
  std::filesystem::path builds;
  std::filesystem::path staging;
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path instances;  // the games' log files, inside `logs`
  std::filesystem::path cache;
  std::filesystem::path secrets;
  std::filesystem::path state_file;

  // The standard layout below a data root.
  static DataLayout under(const std::filesystem::path& root) {
    DataLayout layout;
    layout.root = root;
    layout.builds = root / "builds";
    layout.staging = root / "staging";
    layout.data = root / "data";
    layout.logs = root / "logs";
    layout.instances = layout.logs / "instances";
    layout.cache = root / "cache";
    layout.secrets = root / "secrets";
    layout.state_file = root / "state.json";
    return layout;
  }
};

}  // namespace quarnelith
