/*
 * Keeps the whole remote interface in one macro list and expands it twice: once into the data
 * members of PatronAPIs, once into the calls made by ForEachEntry. Since both come from the same
 * lines, a stub's name, its type and its place in the visit cannot drift apart. Code that prepares
 * the stubs can walk them by name through ForEachEntry, and the Patron facade then calls them as
 * members. To change an operation, edit its X line, then the facade method that uses it; adding or
 * removing one also touches kEntries.
 */
#pragma once
// The user service's remote operations, one typed stub each, in the service's order.
// "integer" is int64_t and "unsigned" uint64_t; Value is a dynamically typed argument
// (a user id or a login token); Rest<T> is a variadic tail.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "patron/records.h"
#include "patron/remote.h"

namespace procurat::patron {

using TextMap = std::map<std::string, std::string>;
using DynMap = std::map<std::string, Value>;
using PropMap = std::map<int64_t, int64_t>;
using hprose::Bytes;

// X(name, signature): every entry of the table.
#define PATRON_APIS(X)                                                                             \
  X(Test, std::string(std::string))                                                                \
  X(UserInfo, std::string(Value))                                                                  \
  X(UserInfoNoLoginData, std::string(Value))                                                       \
  X(UserInfoWithoutCache, std::string(uint64_t))                                                   \
  X(UserToken, std::tuple<std::string, std::string>(uint64_t))                                     \
  X(SetUserInfo, std::string(Value, DynMap))                                                       \
  X(SetUserApp, std::string(Value, int64_t, int64_t))                                              \
  X(SetDevicecode, std::string(Value, std::string))                                                \
  X(SetUserTireTime, std::string(Value, int64_t))                                                  \
  X(RealAuth, std::string(std::string, std::string))                                               \
  X(IsRegistered, int64_t(std::string, int64_t))                                                   \
  X(Activate, std::string(Value, DynMap))                                                          \
  X(Register, std::tuple<uint64_t, std::string>(DynMap))                                           \
  X(RegisterGuest, std::tuple<int64_t, std::string>(DynMap))                                       \
  X(Password, std::string(Value, std::string))                                                     \
  X(PasswordByOld, std::string(Value, std::string, std::string))                                   \
  X(GetAccounts, std::tuple<std::vector<TextMap>, Error>(uint64_t))                                \
  X(AddAccount, Error(uint64_t, std::string, std::string, int64_t, int64_t, int64_t, std::string)) \
  X(DelAccount, Error(uint64_t, std::string, int64_t))                                             \
  X(BanAllAccounts, std::tuple<int64_t, Error>(uint64_t, int64_t, std::string, std::string))       \
  X(BanAccount, Error(uint64_t, std::string, int64_t, int64_t, std::string, std::string))          \
  X(UnbanAllAccounts, std::tuple<int64_t, Error>(uint64_t, Rest<int64_t>))                         \
  X(UnbanAccount, Error(uint64_t, std::string, int64_t))                                           \
  X(Username, std::string(Value, int64_t, std::string))                                            \
  X(AddUserRelation, Error(uint64_t, uint64_t, Rest<std::string>))                                 \
  X(GuestLogin, std::tuple<std::string, std::string>(std::string, std::string, int64_t))           \
  X(GetProp, PropMap(Value, std::vector<int64_t>))                                                 \
  X(OpDataX, std::tuple<std::string, std::map<int64_t, DataValue>>(                                \
                 std::string, std::string, Value, PropMap, int64_t, std::vector<std::string>))     \
  X(GetEffortEx, std::tuple<std::string, PropMap>(Value, std::vector<int64_t>, bool))              \
  X(Kick, std::string(uint64_t, Rest<bool>))                                                       \
  X(Dissolve, std::string(uint64_t))                                                               \
  X(LockUser, std::tuple<std::string, std::string>(uint64_t, Rest<int64_t>))                       \
  X(UnlockUser, std::string(uint64_t, std::string))                                                \
  X(CmdMsg, std::string(Value, std::string))                                                       \
  X(SysMsg, std::string(TextMap))                                                                  \
  X(LuaCMD, std::tuple<int64_t, std::string>(TextMap))                                             \
  X(MLuaCMD, std::tuple<int64_t, std::string>(std::map<std::string, TextMap>))                     \
  X(RoomShell, std::tuple<int64_t, std::string>(int64_t, int64_t, std::string, Rest<std::string>)) \
  X(SAFPhone, std::tuple<double, Error>(std::string, Rest<bool>))                                  \
  X(RemoveSAFPhone, bool(std::string))                                                             \
  X(RiskLevelPhone, std::tuple<int64_t, double, Error>(std::string))                               \
  X(ProcessRiskPhoneUser, Error(uint64_t, std::string))                                            \
  X(QueryDangerPhone,                                                                              \
    std::tuple<std::vector<TextMap>, int64_t, Error>(double, double, std::string, std::string,     \
                                                     int64_t, int64_t, Rest<int64_t>))             \
  X(ProcessDangerPhone, Error(uint64_t, int8_t))                                                   \
  X(Procedure, Value(std::string, Rest<Value>))                                                    \
  X(InsertPromotionData, std::string(DynMap))                                                      \
  X(UpdatePromotionData, std::string(uint64_t, DynMap))                                            \
  X(SmsCaptcha, DynMap(std::string, std::string))                                                  \
  X(HasBadWord, std::string(std::string))                                                          \
  X(RemoveBadWord, std::string(std::string))                                                       \
  X(WriteKafka, std::string(std::string, std::string, Rest<int64_t>))                              \
  X(InsertSLS, std::string(std::string, TextMap))                                                  \
  X(IPInfoJSON, std::string(std::string))                                                          \
  X(AesEncrypt, std::tuple<Bytes, Error>(Bytes, Bytes))                                            \
  X(AesDecrypt, std::tuple<Bytes, Error>(Bytes, Bytes))                                            \
  X(AesEncryptStr, std::tuple<std::string, std::string>(std::string, std::string))                 \
  X(AesDecryptStr, std::tuple<std::string, std::string>(std::string, std::string))                 \
  X(Maintain, void(bool, std::string))                                                             \
  X(GetPkgGameNames, std::tuple<std::string, std::map<int64_t, std::string>>(                      \
                         int64_t, int64_t, int64_t, std::string))                                  \
  X(GetClubOnlineUsers, std::tuple<std::string, std::vector<int64_t>>(int64_t))                    \
  X(GetClubOnlineUserWithLogoutTime,                                                               \
    std::tuple<std::string, std::map<int64_t, std::map<std::string, int64_t>>>(int64_t))           \
  X(SystemUserCount, std::tuple<int64_t, std::string>())                                           \
  X(PingIP, std::tuple<bool, std::chrono::nanoseconds>(std::string, Rest<int64_t>))

// Holds one stub member for each X line, declared in list order, so construction runs from Test to
// PingIP and destruction runs backwards. The members are public and the struct declares no
// constructor, so each stub begins in whatever state Remote's default construction gives it. A
// name used twice in the list fails to compile as a duplicate member, which keeps the names unique
// as lookup keys.
struct PatronAPIs {
// The signature is taken as variadic because the preprocessor splits arguments at commas inside
// angle brackets; only parentheses protect them. The UserToken signature, std::tuple<std::string,
// std::string>(uint64_t), therefore arrives in two pieces, and __VA_ARGS__ joins them again with
// the comma in place. With a plain second parameter that entry would have one argument too many
// and would not compile.
#define PATRON_API_MEMBER(name, ...) Remote<__VA_ARGS__> name;
  // Each line becomes a member whose template argument is a function type, for example
  // Remote<int64_t(std::string, int64_t)> IsRegistered. That single type carries both result and
  // parameters, so the order of types in an X line is the order of arguments in the call. The
  // helper macro is undefined straight afterwards so that it does not leak into including files,
  // whereas PATRON_APIS stays defined.
  PATRON_APIS(PATRON_API_MEMBER)
#undef PATRON_API_MEMBER

  // Visits every entry in declaration order as (name, stub).
  template <typename F>
  void ForEachEntry(F&& f) {
// #name yields the spelling of the entry as a string literal while the bare name refers to the
// member, so the Test line becomes f("Test", Test). Renaming an entry therefore changes the text
// the visitor receives as well as the member. The signature is accepted as variadic for the same
// comma reason, though it is not used here.
#define PATRON_API_VISIT(name, ...) f(#name, name);
    // The calls are separate statements run one after another, 63 in all, and whatever f returns
    // is discarded, so a visitor cannot stop early except by throwing. The stubs have different
    // types, so f must accept any of them, typically as a generic lambda taking auto&. They are
    // passed as lvalues and can be modified in place. f itself is never moved from, so a counter
    // or other state inside it lasts through the whole walk.
    PATRON_APIS(PATRON_API_VISIT)
#undef PATRON_API_VISIT
  }

  // Written by hand rather than computed from the list, so it has to be raised or lowered together
  // with the X lines. It can serve as a check on ForEachEntry: a visitor that adds one per call
  // should end at this number.
  static constexpr size_t kEntries = 63;
};

}  // namespace procurat::patron
