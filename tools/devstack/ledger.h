#pragma once
// An append-only record of the effects a stand-in applied (grants, clubs, joins), one line per
// effect, written before the answer leaves: a fault run's checker reads it to count what the
// service really caused, whatever the service answered.
#include <cstdio>
#include <mutex>
#include <string>

namespace procurat::devstack {

class Ledger {
 public:
  // Empty path: no ledger, Append does nothing. False when the file cannot be opened.
  bool Open(const std::string& path);
  void Append(const std::string& line);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace procurat::devstack
