#include "ledger.h"

namespace procurat::devstack {

bool Ledger::Open(const std::string& path) {
  if (path.empty()) return true;
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void Ledger::Append(const std::string& line) {
  if (!file_) return;
  std::lock_guard lock(mu_);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  // Flushed at once: the stand-in may be killed with the rest of the run.
  std::fflush(file_);
}

}  // namespace procurat::devstack
