/*
 * Copies the configuration into an Option and connects with it, ending the process on failure.
 */
#include "patron/init.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "io/console_log.h"
#include "patron/instance.h"

namespace procurat::patron {

void InitPatronClient(const PatronConf& conf) {
  // The key stays out of every log line.
  console::Printf("patron config: {{IP:{} Port:{} MaxPoolSize:{} AppID:{}}}", conf.IP, conf.Port,
                  conf.MaxPoolSize, conf.AppID);
  // Fields not set here stay 0, and NewInstance replaces the zero retry, wait and concurrency
  // settings with its defaults.
  Option option;
  option.IP = conf.IP;
  option.Port = conf.Port;
  option.MaxPoolSize = conf.MaxPoolSize == 0 ? 10 : conf.MaxPoolSize;
  option.AuthKey = conf.AuthKey;
  option.AppID = conf.AppID;
  if (Error err = Connect(option)) {
    std::fflush(stdout);
    std::fputs((err.Text() + "\n").c_str(), stderr);
    std::exit(2);
  }
}

}  // namespace procurat::patron
