// kolv-app: the windowed download manager.
#include <curl/curl.h>

#include "app/shell/startup.hpp"
#include "common/process.hpp"

int main(int argc, char** argv) {
  kolv::ignore_write_signals();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kolv::app::run(argc, argv);
}
