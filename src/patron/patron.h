/*
 * Turns the raw answers of the remote stubs into C++ results: status text into bool, JSON text
 * into records, paired answers into a value plus a flag. A call runs from a facade method through
 * api() to a stub in PatronAPIs, and its answer comes back through a conversion such as status().
 * Msg and LastOpDataRet are shared by the calls on one object, so read them before the next
 * operation overwrites them. Client info has to be set before the prop operations that send it.
 */
#pragma once
// The facade callers use: the remote operations with typed results and a little per-caller
// state (client description, last message, last prop result). One caller at a time.
// Operations whose remote entry has no error result raise a failed call as RemoteError.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "patron/patron_apis.h"
#include "patron/records.h"

namespace procurat::patron {

// Copying is the implicit memberwise kind: a copy starts with the same client info, message and
// prop results, then goes its own way, while both keep pointing at the same stub table. There is
// no lock around the public members, so concurrent callers each need their own object.
class Patron {
 public:
  // The pointer is kept without taking ownership, so a table passed in must outlive this object
  // and its copies. Omitting it stores null, which makes api() the place to get the table from; do
  // not dereference api_ directly.
  explicit Patron(const PatronAPIs* api = nullptr) : api_(api) {}

  Patron& Reset();
  // "|appID|channelID|region", sent with prop operations in the credential prefix.
  Patron& SetClientInfo(int64_t appID, int64_t channelID, int64_t region);
  // Returns a reference into the object: the text changes under the holder when clientInfo_ is
  // reassigned and dangles once the Patron is gone. Copy it to keep it.
  const std::string& ClientInfo() const { return clientInfo_; }

  std::string Msg;
  // Keyed by prop id. Look entries up with find(): operator[] on an absent id would insert a
  // DataValue of zeros that looks like a real result.
  std::map<int64_t, DataValue> LastOpDataRet;

  std::string Test(const std::string& str);
  User UserInfo(const Value& userIDorToken);
  User UserInfoNoLoginData(const Value& userIDorToken);
  User UserInfoWithoutCache(uint64_t userID);
  std::tuple<std::string, std::string> UserToken(uint64_t userID);
  bool SetUserInfo(const Value& userIDorToken, const DynMap& params);
  bool SetUserApp(const Value& userIDorToken, int64_t appID, int64_t channelID);
  bool SetDevicecode(const Value& userIDorToken, const std::string& devicecode);
  bool SetUserTireTime(const Value& userIDorToken, int64_t tireTime);
  RealauthResult RealAuth(const std::string& idcard, const std::string& realname);
  int64_t IsRegistered(const std::string& username, int64_t userfrom);
  bool Activate(const Value& userIDorToken, const DynMap& params);
  // The first element is unsigned here but signed in RegisterGuest, following the two table
  // entries, so code that handles both must convert deliberately.
  std::tuple<uint64_t, std::string> Register(const DynMap& params);
  std::tuple<int64_t, std::string> RegisterGuest(const DynMap& params);
  bool Password(const Value& userIDorToken, const std::string& pass);
  bool PasswordByOld(const Value& userIDorToken, const std::string& oldPass,
                     const std::string& newPass);
  std::tuple<std::vector<TextMap>, Error> GetAccounts(uint64_t userID);
  Error AddAccount(uint64_t userID, const std::string& username, const std::string& password,
                   int64_t userfrom, int64_t appID, int64_t channelID,
                   const std::string& devicecode);
  Error DelAccount(uint64_t userID, const std::string& username, int64_t userfrom);
  std::tuple<int64_t, Error> BanAllAccounts(uint64_t userID, int64_t state,
                                            const std::string& expire, const std::string& cause);
  Error BanAccount(uint64_t userID, const std::string& username, int64_t userfrom, int64_t state,
                   const std::string& expire, const std::string& cause);
  // Leaving out the tail passes an empty Rest, which is not the same as passing a single 0.
  std::tuple<int64_t, Error> UnbanAllAccounts(uint64_t userID, const Rest<int64_t>& state = {});
  Error UnbanAccount(uint64_t userID, const std::string& username, int64_t userfrom);
  bool Username(const Value& userIDorToken, int64_t userfrom, const std::string& username);
  Error AddUserRelation(uint64_t userID, uint64_t friendID, const Rest<std::string>& event = {});
  // The stub answers two strings, so the optional is the only sign of failure in the return type;
  // test it before dereferencing.
  std::optional<User> GuestLogin(const std::string& username, const std::string& devicecode,
                                 int64_t userfrom);
  PropMap GetProp(const Value& userIDorToken, const std::vector<int64_t>& dataID);
  // options = extArg[0] | extArg[1] | extArg[2]; further values are ignored.
  bool OpDataX(const std::string& opType, const Value& userIDorToken, const PropMap& data,
               const std::vector<std::string>& ext, const std::vector<int64_t>& extArg = {});
  // An empty optional and an engaged but empty map are different outcomes: the stub delivers a
  // status string beside the map, and the PropMap alone could not express a refusal.
  std::optional<PropMap> GetEffortEx(const Value& userIDorToken, const std::vector<int64_t>& dataID,
                                     bool daily);
  bool Kick(uint64_t userID, const Rest<bool>& isClosure = {});
  bool Dissolve(uint64_t userID);
  std::tuple<bool, std::string> LockUser(uint64_t userID, const Rest<int64_t>& lockTimeout = {});
  bool UnlockUser(uint64_t userID, const std::string& key);
  bool CmdMsg(const Value& userIDorToken, const TextMap& msgMap);
  bool SysMsg(const TextMap& params);
  // The order is the reverse of the stub's: the stub yields (number, text), this yields (text,
  // success). RoomShell and SystemUserCount swap in the same way, so bindings written for the stub
  // do not fit here.
  std::tuple<std::string, bool> LuaCMD(const TextMap& params);
  std::tuple<std::string, bool> MLuaCMD(const std::map<std::string, TextMap>& params);
  std::tuple<std::string, bool> RoomShell(int64_t roomID, int64_t serverID,
                                          const std::string& cmdTag,
                                          const Rest<std::string>& params = {});
  std::tuple<double, Error> SAFPhone(const std::string& phone, const Rest<bool>& onlyDB = {});
  bool RemoveSAFPhone(const std::string& phone);
  std::tuple<int64_t, double, Error> RiskLevelPhone(const std::string& phone);
  Error ProcessRiskPhoneUser(uint64_t userID, const std::string& phone);
  std::tuple<std::vector<TextMap>, int64_t, Error> QueryDangerPhone(
      double minScore, double maxScore, const std::string& minTime, const std::string& maxTime,
      int64_t offset, int64_t count, const Rest<int64_t>& status = {});
  // The parameter is one signed byte wide, and a larger integer narrows silently: 300 arrives as
  // 300 - 256 = 44. Check the range before calling.
  Error ProcessDangerPhone(uint64_t userID, int8_t status);
  Value Procedure(const std::string& procName, const Rest<Value>& args = {});
  // PATRON_APIS has no entry of this name, unlike Procedure, so there is no stub to look for under
  // it.
  Value ProcedureGame(const std::string& procName, const Rest<Value>& args = {});
  bool InsertPromotionData(const DynMap& data);
  bool UpdatePromotionData(uint64_t userID, const DynMap& data);
  bool SmsCaptcha(const std::string& phone, const std::string& code);
  std::string HasBadWord(const std::string& str);
  std::string RemoveBadWord(const std::string& str);
  std::string WriteKafka(const std::string& topic, const std::string& val,
                         const Rest<int64_t>& ts = {});
  std::string InsertSLS(const std::string& table, const TextMap& data);
  std::string IPInfoJSON(const std::string& ip);
  // The result type needs its namespace prefix because this method's own name hides the record
  // type IPInfo inside the class.
  patron::IPInfo IPInfo(const std::string& ip);
  std::tuple<Bytes, Error> AesEncrypt(const Bytes& content, const Bytes& key);
  std::tuple<Bytes, Error> AesDecrypt(const Bytes& ciphertext, const Bytes& key);
  std::tuple<std::string, bool> AesEncryptStr(const std::string& content, const std::string& key);
  std::tuple<std::string, bool> AesDecryptStr(const std::string& ciphertext,
                                              const std::string& key);
  void Maintain(bool isMaintain, const std::string& msg);
  std::tuple<std::map<int64_t, std::string>, bool> GetPkgGameNames(int64_t productID, int64_t appID,
                                                                   int64_t channelID,
                                                                   const std::string& version);
  std::tuple<std::vector<int64_t>, bool> GetClubOnlineUsers(int64_t clubID);
  std::tuple<std::map<int64_t, std::map<std::string, int64_t>>, bool>
  GetClubOnlineUserWithLogoutTime(int64_t clubID);
  std::tuple<std::string, bool> SystemUserCount();
  // The duration counts nanoseconds, so a count of 1500000 is 1.5 ms; use duration_cast before
  // showing it in other units.
  std::tuple<bool, std::chrono::nanoseconds> PingIP(const std::string& host,
                                                    const Rest<int64_t>& timeout = {});

 private:
  // The table comes back const, so only const operations of the stubs are reachable, and the
  // non-const ForEachEntry cannot be called through it.
  const PatronAPIs& api() const;
  bool status(const std::string& s);  // stores s in Msg; true when it is "ok"

  const PatronAPIs* api_;
  std::string clientInfo_;
};

// Form text of a map: pairs in ascending key order, "k=v" joined by "&", keys and values
// percent-encoded as query components (a blank becomes "+").
std::string EncodeForm(const TextMap& m);

}  // namespace procurat::patron
