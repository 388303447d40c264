#pragma once
// Starting coroutines; only the code that owns an executor includes this (it pulls in Asio).
#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace procurat::co {

// Runs fn as a stackful coroutine on ex, which must not run two of its handlers at once (a
// strand, or an io_context run by one thread). An exception escaping fn ends the process,
// as it would on a thread: callers catch their own.
void Spawn(const boost::asio::any_io_executor& ex, std::function<void()> fn);

}  // namespace procurat::co
