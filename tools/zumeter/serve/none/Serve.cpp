// serve, where the build has no Boost.Beast (the Windows cross build): the command is there to say so.

#include "Serve.h"

#include <CLI/CLI.hpp>

#include "Exit.h"

namespace zumeter {

CLI::App* addServeCommand(CLI::App& app, ServeOptions& o) {
  auto* cmd = app.add_subcommand(
      "serve", "Not in this build, which has no Boost.Beast: would serve the meters' page, API and metrics over HTTP");
  cmd->add_option("--listen", o.listen, "HOST:PORT to listen on")->type_name("HOST:PORT");
  return cmd;
}

void runServe(Session&, const ServeOptions&, std::ostream&) {
  throw fail::failure("this build has no serve", "use a Linux build of zumeter");
}

}  // namespace zumeter
