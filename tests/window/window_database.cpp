// Start-up on a damaged download database, with the real window under Xvfb: the program shows a
// message dialog that names the file and says it was left untouched, start-up then fails (the
// program ends), and the file holds exactly the bytes it held before. Prints what failed and exits
// 1 on any failure.
#include <string>

#include <gtk/gtk.h>

#include "app/db.hpp"
#include "app/shell/window.hpp"
#include "common/files.hpp"
#include "tests/support/damaged_database.hpp"
#include "tests/window/window_harness.hpp"

using namespace kolv;
using namespace kolv::app;
using namespace kolv::window_test;

int main(int argc, char** argv) {
  const auto root = private_environment("kolv-window-database", R"({"torrent_dht": false})");
  const auto database = root / "appdata" / "com.orva.downloadmanager" / kDatabaseFileName;
  if (!test::write_database_with_bad_free_list(database))
    finish(false, "could not make the damaged database");
  const auto before = read_file(database);
  if (!before) finish(false, "could not read the damaged database");

  init_display(argc, argv);
  SeenDialog seen;
  watch_for_message_dialog(seen);
  const Status started = try_start_window();

  if (started) finish(false, "started on a damaged database");
  if (!seen.seen) finish(false, "no dialog; start-up failed with: " + chain_text(started.error()));
  if (seen.secondary.find(database.string()) == std::string::npos)
    finish(false, "the dialog does not name the file: " + seen.text + " / " + seen.secondary);
  if (seen.secondary.find("left untouched") == std::string::npos)
    finish(false, "the dialog does not say the file was left untouched: " + seen.secondary);
  if (read_file(database).value_or("") != *before) finish(false, "the damaged database was changed");
  finish(true, "damaged database: dialog shown, file untouched: " + seen.text);
}
