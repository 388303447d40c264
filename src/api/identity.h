#pragma once
// The caller identity of the routes that act for a player.
#include <string>
#include <utility>

#include "user.pb.h"

namespace procurat::web {
class Context;
}

namespace procurat::api {

// Key of the request store that carries the pb::User from the middleware to the handler.
inline constexpr const char kUserKey[] = "user";

// Reads the identity from path, form and query. The text is empty on success, else
// it names the first field that failed; the User is filled as far as reading got.
std::pair<pb::User, std::string> SetUser(const web::Context& c);

// Middleware: stores the User under kUserKey, or answers 401 and stops the chain.
bool Authorization(web::Context& c);

// Non-blocking first pass for the I/O thread: answers the 401 of an unreadable identity
// (the same answer Authorization gives) and passes everything else on to Authorization.
bool IdentityPrecheck(web::Context& c);

// The User stored by Authorization; nullptr on routes without it.
const pb::User* CurrentUser(const web::Context& c);

}  // namespace procurat::api
