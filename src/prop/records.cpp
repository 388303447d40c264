/*
 * Reaches the generated file description through one of its records, ArgOpData.
 */
#include "prop/records.h"

#include "rpcdata.pb.h"

namespace procurat::prop {

const google::protobuf::FileDescriptor* RegisterRecords() {
  return protocol::ArgOpData::descriptor()->file();
}

}  // namespace procurat::prop
