// kolv-native-host: started by a browser for each native-messaging connection of the companion
// extension. Reads framed messages from standard input, answers each on standard output, and hands
// links over to kolv-app through its inbox folder.
#include <unistd.h>

#include <csignal>
#include <variant>

#include "common/paths.hpp"
#include "native-host/framing.hpp"
#include "native-host/handoff.hpp"

int main(int argc, char** argv) {
  using namespace kolv::host;
  // A browser that hung up must end the host through a failed write, not a signal. Started
  // programs are never waited for: let the system reap them.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN);

  HostContext ctx;
  if (auto dir = kolv::executable_dir()) ctx.program_dir = *dir;
  if (argc > 1) ctx.first_argument = argv[1];

  for (;;) {
    Incoming in = read_message(STDIN_FILENO);
    if (std::holds_alternative<EndOfInput>(in)) return 0;
    if (auto* fault = std::get_if<InputFault>(&in)) {
      kolv::json reply = kolv::json::object();
      reply["error"] = fault->text;
      reply["ok"] = false;
      (void)write_message(STDOUT_FILENO, reply);
      return 0;
    }
    if (!write_message(STDOUT_FILENO, handle_message(std::get<kolv::json>(in), ctx))) return 0;
  }
}
