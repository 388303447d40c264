#pragma once
// Descriptions of the prop server's RPC records ("protocol.*").
namespace google::protobuf {
class FileDescriptor;
}

namespace procurat::prop {

// Links the records in and returns their file description.
const google::protobuf::FileDescriptor* RegisterRecords();

}  // namespace procurat::prop
