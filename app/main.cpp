// kolv-app: the windowed download manager.
#include <csignal>

#include <curl/curl.h>

#include "app/shell/startup.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kolv::app::run(argc, argv);
}
