// Start-up with a settings folder that cannot be used, with the real window under Xvfb: the
// program says why in a message dialog before it ends, rather than a line on standard error that a
// desktop user never sees. Prints what failed and exits 1 on any failure.
#include <fstream>
#include <string>

#include "tests/window/window_harness.hpp"

using namespace kolv;
using namespace kolv::window_test;

int main(int argc, char** argv) {
  const auto root = private_environment("kolv-window-start-failure", R"({"torrent_dht": false})");
  // A file where the settings folder belongs: the folder can be neither made nor used.
  const auto app_dir = root / "appdata" / "com.orva.downloadmanager";
  std::error_code ec;
  std::filesystem::remove_all(app_dir, ec);
  std::ofstream(app_dir) << "not a folder";

  init_display(argc, argv);
  SeenDialog seen;
  watch_for_message_dialog(seen);
  const Status started = try_start_window();

  if (started) finish(false, "started without a settings folder");
  if (!seen.seen) finish(false, "no dialog; start-up failed with: " + chain_text(started.error()));
  if (seen.secondary.find(app_dir.string()) == std::string::npos)
    finish(false, "the dialog does not name the folder: " + seen.text + " / " + seen.secondary);
  if (seen.secondary != chain_text(started.error()))
    finish(false, "the dialog does not give the reasons: " + seen.secondary);
  finish(true, "unusable settings folder: dialog shown: " + seen.text + " / " + seen.secondary);
}
