/*
 * Declares the API's route entry points, which all take just the request context; web::Context is
 * only forward-declared here, so a source that uses its members includes web/context.h.
 */
#pragma once
// Route handlers; each answers its envelope itself.
namespace procurat::web {
class Context;
}

namespace procurat::api {

void QvOpenProp(web::Context& c);
void ProcSyntagma(web::Context& c);
void UnProcClubId(web::Context& c);
void GetSync(web::Context& c);
void TestProp(web::Context& c);
void AppleSetJson(web::Context& c);
void AppleGetJson(web::Context& c);
void LumenUpgrade(web::Context& c);
void GetOldRecord(web::Context& c);
void GetOldClub(web::Context& c);
void GetRecordTotal(web::Context& c);
void GetUserJjc(web::Context& c);

}  // namespace procurat::api
