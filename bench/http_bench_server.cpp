// Serves an identity route with a trivial handler, for bench/http.sh.
// Usage: http_bench_server [io-threads]; prints "port=NNNN" once listening on 127.0.0.1.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/identity.h"
#include "config/settings.h"
#include "web/context.h"
#include "web/server.h"

// Runs a release-mode router with one POST route on a loopback server until SIGINT or SIGTERM
// arrives. The port line is printed only after Listen succeeds, so a script can wait for it before
// sending load. The main thread runs the io_context beside the pool and joins the pool once the
// context stops.
int main(int argc, char** argv) {
  using namespace procurat;
  int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all end up as one thread.
  if (threads < 1) threads = 1;

  auto router = std::make_shared<web::Router>();
  router->SetMode(web::Mode::Release);
  // The route table's arrangement, without asking a user service about tokens.
  config::Global().SetOverride("auth.verify_token", "false");
  router->NewGroup("/new_procuration", {api::Authorization}, {api::IdentityPrecheck})
      .POST("/getsync/:app_id/:channel_id/:version/:region",
            [](web::Context& c) { c.JSON(200, R"({"status":0,"msg":"done"})"); });

  boost::asio::io_context io(threads);
  web::ServerOptions opts;
  opts.address = "127.0.0.1";
  web::Server server(io, router, opts);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("port=%u\n", server.BoundPort());
  // Stdout into a pipe is buffered, and this process keeps running, so a waiting script might not
  // see the port without the flush.
  std::fflush(stdout);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    server.Stop();
    io.stop();
  });
  std::vector<std::thread> pool;
  // Counts from 1 because main is a runner too: threads = 4 starts 3 here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
