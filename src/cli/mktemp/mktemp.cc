/*
 * Creates a temporary directory with a lifespan through the registration engine and prints its
 * path, or its ledger item as JSON. The lifespan is parsed before the service is opened, so a bad
 * one fails before any other work. The daemon is started or checked only after the registration
 * has got through.
 */
#include "cli/mktemp/mktemp.h"

#include <filesystem>
#include <system_error>

#include "cli/cmdutil/cmdutil.h"
#include "core/ledger/records_schema.h"
#include "core/lifespan/lifespan.h"
#include "registration/engine.h"

namespace yeld::cli::mktemp {

namespace {

Error Run(Command& cmd, const std::vector<std::string>& args) {
  const IO& io = cmd.io();
  const bool json = cmd.GetBool("json");
  // ArgRule::Exactly(1) in NewCmd makes args[0] present here.
  auto lifespan = lifespan::ParseDuration(args[0]);
  if (!lifespan) return lifespan.error();
  auto service = cmdutil::Open(io);
  if (!service) return service.error();
  registration::Engine engine = registration::Engine::For(*service);
  engine.Tools.env = io.env;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Errorf("working directory: {}", ec.message());
  // u8string gives char8_t text in C++20, hence the copy into a plain std::string below.
  const auto u8 = cwd.u8string();
  registration::TempDir made = engine.MkTemp(*lifespan, cmd.GetString("name"),
                                             std::string(u8.begin(), u8.end()),
                                             cmd.GetString("session"));
  if (Error err = cmdutil::Committed(made.err, io)) return err;
  (void)cmdutil::EnsureDaemon(service->Store.Home, json, io);
  // Without an item the path is printed even when JSON was asked for.
  if (json && made.Item) return cmdutil::PrintJSON(*io.out, *made.Item);
  return io.out->Write(made.Path + "\n");
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto c = std::make_unique<Command>("mktemp <lifespan>");
  c->short_text = "Create a temporary directory that buries itself; prints its path";
  c->example = "  dir=$(yeld mktemp 1d)\n  yeld mktemp 2h --name screenshots";
  c->args = ArgRule::Exactly(1);
  c->StringFlag("name", 0, "tmp", "name prefix for the directory");
  c->StringFlag("session", 0, "", "agent session the directory belongs to");
  c->BoolFlag("json", 0, "print JSON");
  c->run = Run;
  return c;
}

}  // namespace yeld::cli::mktemp
