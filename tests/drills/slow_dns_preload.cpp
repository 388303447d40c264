// Preloaded into the service by the slow-name drill: while the file named by
// DRILL_SLOW_DNS_FLAG exists, a name ending in ".slow.test" takes 1.5 s to resolve; it always
// resolves to 127.0.0.1.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  static const char kSuffix[] = ".slow.test";
  size_t n = node ? std::strlen(node) : 0;
  if (n > sizeof kSuffix - 1 && std::strcmp(node + n - (sizeof kSuffix - 1), kSuffix) == 0) {
    const char* flag = std::getenv("DRILL_SLOW_DNS_FLAG");
    struct stat st;
    if (flag && ::stat(flag, &st) == 0) ::usleep(1500 * 1000);
    return real("127.0.0.1", service, hints, res);
  }
  return real(node, service, hints, res);
}
