// Runs before any test: every folder the program might touch points into one private temporary
// tree, power actions are only recorded, and nothing reaches past loopback.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/torrent/settings.hpp"
#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
  // Whatever settings a test opens (the defaults ask for the DHT), no engine of this process joins
  // the DHT: its bootstrap nodes are public hosts.
  kolv::core::keep_torrent_dht_off();
  ::testing::InitGoogleTest(&argc, argv);
  static kolv::test::TempDir root("kolv-test-env");
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "appdata", "localappdata", "downloads", "runtime", "config", "data"})
    fs::create_directories(root.path() / sub);
  setenv("HOME", (root.path() / "home").c_str(), 1);
  setenv("APPDATA", (root.path() / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (root.path() / "localappdata").c_str(), 1);
  setenv("KOLV_DOWNLOADS", (root.path() / "downloads").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root.path() / "runtime").c_str(), 1);
  // Browser manifests, desktop entries and mimeapps.list go below these: never the user's own.
  setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  setenv("KOLV_DRY_RUN_ACTIONS", "", 1);
  setenv("KOLV_UPDATE_URL", "http://127.0.0.1:9/latest.json", 1);
  setenv("KOLV_TOOLS_MIRROR", "http://127.0.0.1:9/", 1);  // helper-tool installs never leave loopback
  std::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
