/*
 * Wraps the remote operation table in a facade that turns raw replies into records, flags and
 * optionals. A method calls through api(), then either returns the reply as it came or passes it
 * through a helper that checks the status and records a text in Msg. Msg, clientInfo_ and
 * LastOpDataRet live in the facade between calls, so one facade serves one caller at a time and is
 * Reset before the next. Which methods write Msg, and whether they do so on success, differs by
 * helper.
 */
#include "patron/patron.h"

#include <fmt/core.h>

#include "common/strings.h"
#include "json/json_record.h"

namespace procurat::patron {

namespace {

template <typename T>
T decodeJson(const std::string& text) {
  // Value initialisation gives fields that the text does not fill a defined value. The caller gets
  // no failure flag, so it has to judge the result by the record's contents.
  T record{};
  JsonDecode(text, record);  // logs a failure; the record keeps what was read
  return record;
}

// Rule C: (code, text) → (text, code == 0).
std::tuple<std::string, bool> codeText(Patron& p, std::tuple<int64_t, std::string> r) {
  // Msg takes the text whatever the code is: (0, "done") returns ("done", true) and (3, "full")
  // returns ("full", false), each leaving its text in Msg.
  p.Msg = std::get<1>(r);
  return {std::get<1>(r), std::get<0>(r) == 0};
}

// Rule V: (status, value) → (value, status == "ok").
template <typename T>
std::tuple<T, bool> statusValue(Patron& p, std::tuple<std::string, T> r) {
  // The value is handed back even when the status is not "ok", so callers must test the flag
  // first. ("ok", {5, 7}) returns ({5, 7}, true).
  p.Msg = std::get<0>(r);
  return {std::move(std::get<1>(r)), std::get<0>(r) == "ok"};
}

// Rule E: the error's text goes to Msg as well.
template <typename R>
R withError(Patron& p, R r) {
  const Error* err;
  // The error is either the whole result or the last element of the tuple. The choice must be made
  // at compile time, because tuple_size does not apply to a plain Error.
  if constexpr (std::is_same_v<R, Error>) {
    err = &r;
  } else {
    err = &std::get<std::tuple_size_v<R> - 1>(r);
  }
  // On success Msg is left alone and may still hold the text of an earlier call; the returned
  // Error decides, not Msg.
  if (*err) p.Msg = err->Text();
  return r;
}

}  // namespace

// Remote calls go through here, so a facade bound to no table throws at its first call instead of
// dereferencing null.
const PatronAPIs& Patron::api() const {
  if (api_ == nullptr) throw RemoteError("patron facade has no remote table");
  return *api_;
}

// The comparison is exact, and Msg is overwritten on success too, so after a good call it reads
// "ok".
bool Patron::status(const std::string& s) {
  Msg = s;
  return s == "ok";
}

// The pool handle in Instance::GetClient calls this when a facade is given back; a clientInfo_
// left behind would go out with the next borrower's OpDataX. The binding to the remote table is
// kept, so the facade stays usable. A new per-caller field must be cleared here as well.
Patron& Patron::Reset() {
  clientInfo_.clear();
  Msg.clear();
  LastOpDataRet.clear();
  return *this;
}

Patron& Patron::SetClientInfo(int64_t appID, int64_t channelID, int64_t region) {
  // The text begins with a bar because CredentialPrefix appends it straight after the digest: (7,
  // 12, 3) gives |7|12|3. It stays in force for later OpDataX calls until it is set again or
  // Reset.
  clientInfo_ = fmt::format("|{}|{}|{}", appID, channelID, region);
  return *this;
}

std::string EncodeForm(const TextMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {  // std::map iterates in ascending byte order
    // Empty output means the first pair, since even an empty key and value append "=". The map
    // {"b":"2","a":"1"} gives a=1&b=2.
    if (!out.empty()) out += '&';
    // Escaping keeps an '&' or '=' inside a key or value from being read as a separator.
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string Patron::Test(const std::string& str) { return api().Test(str); }

User Patron::UserInfo(const Value& userIDorToken) {
  return decodeJson<User>(api().UserInfo(userIDorToken));
}

User Patron::UserInfoNoLoginData(const Value& userIDorToken) {
  return decodeJson<User>(api().UserInfoNoLoginData(userIDorToken));
}

User Patron::UserInfoWithoutCache(uint64_t userID) {
  return decodeJson<User>(api().UserInfoWithoutCache(userID));
}

std::tuple<std::string, std::string> Patron::UserToken(uint64_t userID) {
  return api().UserToken(userID);
}

// With empty params the result is true but Msg is not updated. Activate has no such shortcut and
// sends an empty map on.
bool Patron::SetUserInfo(const Value& userIDorToken, const DynMap& params) {
  if (params.empty()) return true;  // nothing to change: no remote call
  return status(api().SetUserInfo(userIDorToken, params));
}

bool Patron::SetUserApp(const Value& userIDorToken, int64_t appID, int64_t channelID) {
  return status(api().SetUserApp(userIDorToken, appID, channelID));
}

bool Patron::SetDevicecode(const Value& userIDorToken, const std::string& devicecode) {
  return status(api().SetDevicecode(userIDorToken, devicecode));
}

bool Patron::SetUserTireTime(const Value& userIDorToken, int64_t tireTime) {
  return status(api().SetUserTireTime(userIDorToken, tireTime));
}

RealauthResult Patron::RealAuth(const std::string& idcard, const std::string& realname) {
  RealauthResult r;
  // -1 stands until decoding fills the field, so a reply that cannot be parsed does not look like
  // status 0.
  r.Status = -1;
  // Msg receives the whole JSON reply, not a status word; only a decoding error replaces it.
  Msg = api().RealAuth(idcard, realname);
  if (Error err = JsonDecodeWithError(Msg, r)) Msg = err.Text();
  return r;
}

int64_t Patron::IsRegistered(const std::string& username, int64_t userfrom) {
  return api().IsRegistered(username, userfrom);
}

bool Patron::Activate(const Value& userIDorToken, const DynMap& params) {
  return status(api().Activate(userIDorToken, params));
}

// The service's number and text are passed on together, and Msg is not touched.
std::tuple<uint64_t, std::string> Patron::Register(const DynMap& params) {
  return api().Register(params);
}

std::tuple<int64_t, std::string> Patron::RegisterGuest(const DynMap& params) {
  return api().RegisterGuest(params);
}

bool Patron::Password(const Value& userIDorToken, const std::string& pass) {
  return status(api().Password(userIDorToken, pass));
}

bool Patron::PasswordByOld(const Value& userIDorToken, const std::string& oldPass,
                           const std::string& newPass) {
  return status(api().PasswordByOld(userIDorToken, oldPass, newPass));
}

std::tuple<std::vector<TextMap>, Error> Patron::GetAccounts(uint64_t userID) {
  return withError(*this, api().GetAccounts(userID));
}

// Success is an empty Error, so the result reads the other way round from the bool methods: true
// in a condition means failure.
Error Patron::AddAccount(uint64_t userID, const std::string& username, const std::string& password,
                         int64_t userfrom, int64_t appID, int64_t channelID,
                         const std::string& devicecode) {
  return withError(
      *this, api().AddAccount(userID, username, password, userfrom, appID, channelID, devicecode));
}

Error Patron::DelAccount(uint64_t userID, const std::string& username, int64_t userfrom) {
  return withError(*this, api().DelAccount(userID, username, userfrom));
}

std::tuple<int64_t, Error> Patron::BanAllAccounts(uint64_t userID, int64_t state,
                                                  const std::string& expire,
                                                  const std::string& cause) {
  return withError(*this, api().BanAllAccounts(userID, state, expire, cause));
}

Error Patron::BanAccount(uint64_t userID, const std::string& username, int64_t userfrom,
                         int64_t state, const std::string& expire, const std::string& cause) {
  return withError(*this, api().BanAccount(userID, username, userfrom, state, expire, cause));
}

std::tuple<int64_t, Error> Patron::UnbanAllAccounts(uint64_t userID, const Rest<int64_t>& state) {
  return withError(*this, api().UnbanAllAccounts(userID, state));
}

Error Patron::UnbanAccount(uint64_t userID, const std::string& username, int64_t userfrom) {
  return withError(*this, api().UnbanAccount(userID, username, userfrom));
}

bool Patron::Username(const Value& userIDorToken, int64_t userfrom, const std::string& username) {
  return status(api().Username(userIDorToken, userfrom, username));
}

// The error reaches the caller through the return value only; unlike the account methods above,
// Msg keeps its earlier text.
Error Patron::AddUserRelation(uint64_t userID, uint64_t friendID, const Rest<std::string>& event) {
  return api().AddUserRelation(userID, friendID, event);
}

std::optional<User> Patron::GuestLogin(const std::string& username, const std::string& devicecode,
                                       int64_t userfrom) {
  auto [json, st] = api().GuestLogin(username, devicecode, userfrom);
  if (!status(st)) return std::nullopt;
  User u;
  // A record with ID 0 counts as no user. Msg already holds "ok" at this point, so nullopt
  // together with "ok" means the status was good but the record was unusable.
  if (!JsonDecode(json, u) || u.ID == 0) return std::nullopt;
  return u;
}

PropMap Patron::GetProp(const Value& userIDorToken, const std::vector<int64_t>& dataID) {
  return api().GetProp(userIDorToken, dataID);
}

// clientInfo_ must remain the first argument: the call guard recognises the operation by its name,
// takes the front argument for the credential prefix and erases it before sending.
bool Patron::OpDataX(const std::string& opType, const Value& userIDorToken, const PropMap& data,
                     const std::vector<std::string>& ext, const std::vector<int64_t>& extArg) {
  int64_t options = 0;
  // Only the first three flags are combined, by bitwise OR: {1, 4} gives 5, and {1, 2, 4, 8} gives
  // 7 because the 8 is ignored. An empty extArg sends 0.
  for (size_t i = 0; i < extArg.size() && i < 3; ++i) options |= extArg[i];
  // The call guard moves clientInfo_ into the credential prefix.
  auto [st, ret] = api().OpDataX(clientInfo_, opType, userIDorToken, data, options, ext);
  // Msg is written only on failure here, and LastOpDataRet then keeps the result of the last
  // successful call, so read it only after true.
  if (st != "ok") {
    Msg = st;
    return false;
  }
  LastOpDataRet = std::move(ret);
  return true;
}

std::optional<PropMap> Patron::GetEffortEx(const Value& userIDorToken,
                                           const std::vector<int64_t>& dataID, bool daily) {
  auto [st, m] = api().GetEffortEx(userIDorToken, dataID, daily);
  // A failure gives nullopt, which keeps it apart from a successful reply with an empty map.
  if (st != "ok") {
    Msg = st;
    return std::nullopt;
  }
  return m;
}

bool Patron::Kick(uint64_t userID, const Rest<bool>& isClosure) {
  return status(api().Kick(userID, isClosure));
}

bool Patron::Dissolve(uint64_t userID) { return status(api().Dissolve(userID)); }

std::tuple<bool, std::string> Patron::LockUser(uint64_t userID, const Rest<int64_t>& lockTimeout) {
  auto [st, key] = api().LockUser(userID, lockTimeout);
  // On failure whatever key came with the reply is dropped and an empty one returned, so the flag
  // must be checked before the key is used.
  if (!status(st)) return {false, std::string()};
  return {true, key};
}

bool Patron::UnlockUser(uint64_t userID, const std::string& key) {
  return status(api().UnlockUser(userID, key));
}

// The map travels as a single form-encoded string, whereas SysMsg passes its map on unencoded.
bool Patron::CmdMsg(const Value& userIDorToken, const TextMap& msgMap) {
  return status(api().CmdMsg(userIDorToken, EncodeForm(msgMap)));
}

bool Patron::SysMsg(const TextMap& params) { return status(api().SysMsg(params)); }

std::tuple<std::string, bool> Patron::LuaCMD(const TextMap& params) {
  return codeText(*this, api().LuaCMD(params));
}

std::tuple<std::string, bool> Patron::MLuaCMD(const std::map<std::string, TextMap>& params) {
  return codeText(*this, api().MLuaCMD(params));
}

// As with the other code and text replies, Msg ends up equal to the returned text, on success as
// well as on failure.
std::tuple<std::string, bool> Patron::RoomShell(int64_t roomID, int64_t serverID,
                                                const std::string& cmdTag,
                                                const Rest<std::string>& params) {
  return codeText(*this, api().RoomShell(roomID, serverID, cmdTag, params));
}

std::tuple<double, Error> Patron::SAFPhone(const std::string& phone, const Rest<bool>& onlyDB) {
  return api().SAFPhone(phone, onlyDB);
}

bool Patron::RemoveSAFPhone(const std::string& phone) { return api().RemoveSAFPhone(phone); }

std::tuple<int64_t, double, Error> Patron::RiskLevelPhone(const std::string& phone) {
  return api().RiskLevelPhone(phone);
}

Error Patron::ProcessRiskPhoneUser(uint64_t userID, const std::string& phone) {
  return api().ProcessRiskPhoneUser(userID, phone);
}

std::tuple<std::vector<TextMap>, int64_t, Error> Patron::QueryDangerPhone(
    double minScore, double maxScore, const std::string& minTime, const std::string& maxTime,
    int64_t offset, int64_t count, const Rest<int64_t>& status) {
  // The parameter status hides the helper method of that name in this body; reaching the helper
  // would take this->status. ProcessDangerPhone has the same overlap.
  return api().QueryDangerPhone(minScore, maxScore, minTime, maxTime, offset, count, status);
}

Error Patron::ProcessDangerPhone(uint64_t userID, int8_t status) {
  return api().ProcessDangerPhone(userID, status);
}

Value Patron::Procedure(const std::string& procName, const Rest<Value>& args) {
  return api().Procedure(procName, args);
}

Value Patron::ProcedureGame(const std::string& procName, const Rest<Value>& args) {
  return api().Procedure(procName, args);
}

bool Patron::InsertPromotionData(const DynMap& data) {
  return status(api().InsertPromotionData(data));
}

bool Patron::UpdatePromotionData(uint64_t userID, const DynMap& data) {
  return status(api().UpdatePromotionData(userID, data));
}

bool Patron::SmsCaptcha(const std::string& phone, const std::string& code) {
  DynMap m = api().SmsCaptcha(phone, code);
  // A reply without exactly two entries is refused outright, and Msg keeps its earlier text.
  if (m.size() != 2) return false;
  auto ok = m.find("success");
  // The kind is checked first because AsBool throws on a value of another kind. {"success": true,
  // "msg": ""} returns true and leaves Msg alone.
  if (ok != m.end() && ok->second.kind() == hprose::Kind::Bool && ok->second.AsBool()) return true;
  auto msg = m.find("msg");
  // {"success": false, "msg": "expired"} returns false with Msg "expired"; a msg that is not text
  // is passed over.
  if (msg != m.end() && msg->second.kind() == hprose::Kind::String) Msg = msg->second.Text();
  return false;
}

std::string Patron::HasBadWord(const std::string& str) { return api().HasBadWord(str); }

std::string Patron::RemoveBadWord(const std::string& str) { return api().RemoveBadWord(str); }

std::string Patron::WriteKafka(const std::string& topic, const std::string& val,
                               const Rest<int64_t>& ts) {
  return api().WriteKafka(topic, val, ts);
}

std::string Patron::InsertSLS(const std::string& table, const TextMap& data) {
  return api().InsertSLS(table, data);
}

std::string Patron::IPInfoJSON(const std::string& ip) { return api().IPInfoJSON(ip); }

IPInfo Patron::IPInfo(const std::string& ip) {
  // The qualified name is needed because inside this method a plain IPInfo means the method
  // itself, not the record type.
  return decodeJson<patron::IPInfo>(api().IPInfoJSON(ip));
}

// The byte variants hand back the service's Error and leave Msg alone, while the Str variants
// below turn a status word into a flag and store it in Msg.
std::tuple<Bytes, Error> Patron::AesEncrypt(const Bytes& content, const Bytes& key) {
  return api().AesEncrypt(content, key);
}

std::tuple<Bytes, Error> Patron::AesDecrypt(const Bytes& ciphertext, const Bytes& key) {
  return api().AesDecrypt(ciphertext, key);
}

std::tuple<std::string, bool> Patron::AesEncryptStr(const std::string& content,
                                                    const std::string& key) {
  auto [result, st] = api().AesEncryptStr(content, key);
  // The result is returned whatever the status, so it counts only when the flag is true.
  return {result, status(st)};
}

std::tuple<std::string, bool> Patron::AesDecryptStr(const std::string& ciphertext,
                                                    const std::string& key) {
  auto [result, st] = api().AesDecryptStr(ciphertext, key);
  return {result, status(st)};
}

// No outcome is returned or stored in Msg.
void Patron::Maintain(bool isMaintain, const std::string& msg) { api().Maintain(isMaintain, msg); }

std::tuple<std::map<int64_t, std::string>, bool> Patron::GetPkgGameNames(
    int64_t productID, int64_t appID, int64_t channelID, const std::string& version) {
  return statusValue(*this, api().GetPkgGameNames(productID, appID, channelID, version));
}

std::tuple<std::vector<int64_t>, bool> Patron::GetClubOnlineUsers(int64_t clubID) {
  return statusValue(*this, api().GetClubOnlineUsers(clubID));
}

std::tuple<std::map<int64_t, std::map<std::string, int64_t>>, bool>
Patron::GetClubOnlineUserWithLogoutTime(int64_t clubID) {
  return statusValue(*this, api().GetClubOnlineUserWithLogoutTime(clubID));
}

std::tuple<std::string, bool> Patron::SystemUserCount() {
  // The count arrives as text, and on success Msg holds that text too, not "ok".
  return codeText(*this, api().SystemUserCount());
}

std::tuple<bool, std::chrono::nanoseconds> Patron::PingIP(const std::string& host,
                                                          const Rest<int64_t>& timeout) {
  return api().PingIP(host, timeout);
}

}  // namespace procurat::patron
