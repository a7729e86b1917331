// fleet_backlog --data-dir DIR --board ID --reports N: a receiver's data folder holding N
// reports not yet published, as a receiver whose broker was away for that long leaves it. The
// receiver's own ledger writes it (outbox segments, state file), so the drain that
// fleet_bench.py measures reads exactly what a receiver wrote.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>

#include "ledger.h"

int main(int argc, char** argv) {
  CLI::App app{"Makes a receiver's data folder with a backlog of reports for the drain benchmark.",
               "fleet_backlog"};
  std::string data_dir, board = "bench";
  std::size_t reports = 0;
  app.add_option("--data-dir", data_dir, "the receiver's data folder (made)")->required();
  app.add_option("--board", board, "the board's name in the reports")->capture_default_str();
  app.add_option("--reports", reports, "reports in the backlog")
      ->required()
      ->check(CLI::Range(std::size_t(1), std::size_t(10000000)));
  CLI11_PARSE(app, argc, argv);
  try {
    receiver::Ledger ledger({data_dir, true, reports, nullptr}, [](const std::string& line) {
      std::fprintf(stderr, "fleet_backlog: %s\n", line.c_str());
    });
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (std::size_t i = 0; i < reports; ++i) ledger.take({25, 2, int32_t(i % 3)}, board, now);
    std::printf("%zu reports wait in %s\n", ledger.outbox()->size(), data_dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_backlog: %s\n", e.what());
    return 1;
  }
  return 0;
}
