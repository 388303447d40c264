/*
 * Defines plain value types, each with a compile-time table that pairs a wire name with a pointer
 * to a member. The JSON records carry theirs as kJsonFields, while DataValue is described from
 * outside by a RecordInfo specialisation for the RPC format. Decoding goes by these tables, so a
 * new field needs both a member and a table entry, and a member can be renamed without altering
 * the wire. The structs enforce no rules between their fields.
 */
#pragma once
// Records the user service answers with: users and their login data, real-name checks,
// address lookups (all as JSON text), and per-prop results of a prop operation (RPC objects).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json_record.h"
#include "patron/hprose_convert.h"

namespace procurat::patron {

struct DataValue {
  int64_t Before = 0;
  // Inside this struct the name means the field, hiding the dynamically typed Value of the
  // surrounding namespace.
  int64_t Value = 0;
  int64_t After = 0;
  // Compares the three numbers member by member, so two results with equal After but different
  // Before are unequal.
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

// Must stay above User, which holds it in an std::optional and so needs the complete type.
struct UserLoginData {
  int64_t Result = 0;
  std::string Msg;
  uint64_t ID = 0;
  int64_t IPValue = 0;
  std::string IP;
  int64_t LoginServer = 0;
  int64_t HallServer = 0;
  std::string Session;
  std::string Version;
  // On the wire this is "app" and the next field "channel", whereas User has the same two member
  // names under "appid" and "channelid".
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  int64_t Client = 0;

  // Has to follow the fields: the initialiser of a static member sees only members already
  // declared, so moving the table up breaks the build.
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("result", &UserLoginData::Result), JsonField("msg", &UserLoginData::Msg),
      JsonField("id", &UserLoginData::ID), JsonField("ipvalue", &UserLoginData::IPValue),
      JsonField("ip", &UserLoginData::IP), JsonField("loginserver", &UserLoginData::LoginServer),
      JsonField("hallserver", &UserLoginData::HallServer),
      JsonField("session", &UserLoginData::Session), JsonField("version", &UserLoginData::Version),
      JsonField("app", &UserLoginData::AppID), JsonField("channel", &UserLoginData::ChannelID),
      JsonField("client", &UserLoginData::Client));
};

// The user service's user record (not the caller identity of the HTTP routes).
struct User {
  // Zero is also the default, so a 0 here does not by itself show that an answer was decoded.
  int64_t Result = 0;
  std::string Msg;
  uint64_t BrandID = 0;
  uint64_t ID = 0;
  std::string UserName;
  std::string NickName;
  // A number, not a bool, and int8_t is a character type to iostreams: cast it to int before
  // printing, or 1 comes out as a control character. Sex and IsVela need the same care.
  int8_t HasBankPass = 0;
  int64_t Money = 0;
  int64_t BankMoney = 0;
  int64_t XZMoney = 0;
  // Travels as "lottery"; searching the wire text for the member name finds nothing. NickName
  // ("nick"), Sex ("gender") and AvatarImg ("customface") are renamed as well.
  int64_t Ingot = 0;
  int64_t Prestige = 0;
  int64_t Cloth = 0;
  int8_t Sex = 0;
  int64_t UserType = 0;
  int64_t AvatarID = 0;
  int64_t UserState = 0;
  std::string LastLoginIP;
  std::string LastLoginOutTime;
  std::string BindMac;
  int64_t UserFrom = 0;
  std::string AvatarImg;
  std::string DeviceCode;
  int8_t IsVela = 0;
  std::string RegPlatform;
  std::string RegGame;
  std::string ClosureCause;
  // Times in this record are kept as text, so parse them before comparing or calculating.
  std::string ClosureTime;
  std::string ClosureExpire;
  uint64_t DBBrandID = 0;
  uint64_t AppID = 0;
  uint64_t ChannelID = 0;
  std::string AliID;
  int64_t AliType = 0;
  std::string RegDate;
  std::string RegIP;
  std::string IDCard;
  std::string MobilePhone;
  std::string RealName;
  std::string FirstMobilePhone;
  std::string Source;
  int64_t VipValue = 0;
  std::string VipEndTime;
  int64_t City = 0;
  int64_t LockRoomID = 0;
  int64_t JoinRoomCount = 0;
  int64_t Ping = 0;
  // Empty when there is no login data, so check before use. When present it has its own Result and
  // Msg, separate from the outer pair.
  std::optional<UserLoginData> LoginData;

  // Keys are lower case except "LoginData", which must keep its capitals to match if names are
  // compared exactly.
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("result", &User::Result), JsonField("msg", &User::Msg),
      JsonField("brandid", &User::BrandID), JsonField("id", &User::ID),
      JsonField("username", &User::UserName), JsonField("nick", &User::NickName),
      JsonField("hasbankpass", &User::HasBankPass), JsonField("money", &User::Money),
      JsonField("bankmoney", &User::BankMoney), JsonField("xzmoney", &User::XZMoney),
      JsonField("lottery", &User::Ingot), JsonField("prestige", &User::Prestige),
      JsonField("cloth", &User::Cloth), JsonField("gender", &User::Sex),
      JsonField("usertype", &User::UserType), JsonField("avatar", &User::AvatarID),
      JsonField("userstate", &User::UserState), JsonField("lastloginip", &User::LastLoginIP),
      JsonField("lastloginouttime", &User::LastLoginOutTime), JsonField("bindmac", &User::BindMac),
      JsonField("from", &User::UserFrom), JsonField("customface", &User::AvatarImg),
      JsonField("devicecode", &User::DeviceCode), JsonField("is_vela", &User::IsVela),
      JsonField("regplatform", &User::RegPlatform), JsonField("reggame", &User::RegGame),
      JsonField("closure_cause", &User::ClosureCause),
      JsonField("closure_time", &User::ClosureTime),
      JsonField("closure_expire", &User::ClosureExpire), JsonField("db_brand_id", &User::DBBrandID),
      JsonField("appid", &User::AppID), JsonField("channelid", &User::ChannelID),
      JsonField("aliid", &User::AliID), JsonField("alitype", &User::AliType),
      JsonField("regdate", &User::RegDate), JsonField("regip", &User::RegIP),
      JsonField("idcard", &User::IDCard), JsonField("mobilephone", &User::MobilePhone),
      JsonField("realname", &User::RealName),
      JsonField("firstmobilephone", &User::FirstMobilePhone), JsonField("source", &User::Source),
      JsonField("vipvalue", &User::VipValue), JsonField("vipendtime", &User::VipEndTime),
      JsonField("city", &User::City), JsonField("lockroomid", &User::LockRoomID),
      JsonField("joinroomcount", &User::JoinRoomCount), JsonField("ping", &User::Ping),
      JsonField("LoginData", &User::LoginData));
};

struct RealauthResult {
  int64_t Status = 0;
  std::string Msg;
  int64_t ID = 0;
  // Starts false, so a record that was never filled in does not count as verified. It is separate
  // from Status, and neither is derived from the other here.
  bool Verify = false;
  int64_t Sex = 0;
  std::string Birthday;
  bool ViaDB = false;

  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("status", &RealauthResult::Status), JsonField("msg", &RealauthResult::Msg),
      JsonField("id", &RealauthResult::ID), JsonField("verify", &RealauthResult::Verify),
      JsonField("sex", &RealauthResult::Sex), JsonField("birthday", &RealauthResult::Birthday),
      JsonField("viadb", &RealauthResult::ViaDB));
};

struct IPInfoDetail {
  // Everything is text, including the coordinates and flag-like fields such as Anycast, so callers
  // convert the values and must expect empty strings.
  std::string CountryName, RegionName, CityName, OwnerDomain, IspDomain, Latitude, Longitude,
      Timezone, UtcOffset, ChinaAdminCode, IddCode, CountryCode, ContinentCode, IDC, BaseStation,
      CountryCode3, EuropeanUnion, CurrencyCode, CurrencyName, Anycast;

  using D = IPInfoDetail;
  static constexpr auto kJsonFields = std::make_tuple(
      JsonField("country_name", &D::CountryName), JsonField("region_name", &D::RegionName),
      JsonField("city_name", &D::CityName), JsonField("owner_domain", &D::OwnerDomain),
      JsonField("isp_domain", &D::IspDomain), JsonField("latitude", &D::Latitude),
      JsonField("longitude", &D::Longitude), JsonField("timezone", &D::Timezone),
      JsonField("utc_offset", &D::UtcOffset), JsonField("china_admin_code", &D::ChinaAdminCode),
      JsonField("idd_code", &D::IddCode), JsonField("country_code", &D::CountryCode),
      JsonField("continent_code", &D::ContinentCode), JsonField("idc", &D::IDC),
      JsonField("base_station", &D::BaseStation), JsonField("country_code3", &D::CountryCode3),
      JsonField("european_union", &D::EuropeanUnion), JsonField("currency_code", &D::CurrencyCode),
      JsonField("currency_name", &D::CurrencyName), JsonField("anycast", &D::Anycast));
};

// Info is a direct member, not an optional as User::LoginData is, so absent details look the same
// as details whose strings are all empty.
struct IPInfo {
  int64_t Code = 0;
  std::string Msg;
  IPInfoDetail Info;

  static constexpr auto kJsonFields =
      std::make_tuple(JsonField("code", &IPInfo::Code), JsonField("msg", &IPInfo::Msg),
                      JsonField("info", &IPInfo::Info));
};

}  // namespace procurat::patron

namespace procurat::patron::hprose {

// A specialisation has to be declared in a namespace enclosing the primary template, hence the
// reopened hprose namespace. It must also be visible before anything first uses
// RecordInfo<DataValue>, which is why it sits beside the type.
template <>
struct RecordInfo<DataValue> {
  static constexpr std::string_view name = "DataValue";
  // The wire keys are lower case while the members are capitalised; the pairing is by pointer, so
  // only the quoted names matter to the peer.
  static constexpr auto fields =
      std::make_tuple(Field("before", &DataValue::Before), Field("value", &DataValue::Value),
                      Field("after", &DataValue::After));
};

}  // namespace procurat::patron::hprose
