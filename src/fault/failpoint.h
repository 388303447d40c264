#pragma once
// Named points where a test build can make a step fail or the process die, so that every
// crash window of a multi-step change can be reached on purpose. Release builds compile them
// away.
//   In a test: failpoint::Arm("relation.insert_lost") (in the process), or for a child
//   process the environment PROCURAT_FAILPOINTS="name,name=kill" read at the first hit.
//   In the code: if (failpoint::Hit("name")) { ...fail as the real fault would... }
// A point armed with kill ends the process there with SIGKILL, as a crash would; one armed
// with hold:FILE creates FILE.reached and waits there until FILE exists.
#include <string_view>

namespace procurat::failpoint {

#ifdef PROCURAT_FAILPOINTS
// Whether the named point fires now; every pass is counted.
bool Hit(std::string_view name);
// Fires the next `times` passes (all when negative).
void Arm(std::string_view name, int times = -1);
void Disarm(std::string_view name);
// Passes seen since the process started or the point was last armed.
int Passes(std::string_view name);
constexpr bool kCompiled = true;
#else
inline bool Hit(std::string_view) { return false; }
inline void Arm(std::string_view, int = -1) {}
inline void Disarm(std::string_view) {}
inline int Passes(std::string_view) { return 0; }
constexpr bool kCompiled = false;
#endif

// A point where a test only holds a request (hold:FILE) or ends the process (kill): there is
// no step here to fail, so an armed failure changes nothing.
inline void Pause(std::string_view name) { (void)Hit(name); }

}  // namespace procurat::failpoint
