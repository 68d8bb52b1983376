// Opening a client's hello: the credential fields must match the record and
// both sealed blocks must open under its key K.
#ifndef SERVER_HELLO_H_
#define SERVER_HELLO_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kuvo/sarv/sarv.h"

namespace server {

struct OpenedHello {
  uint8_t type = 0;
  sarv_keys keys{};
  sockaddr_storage target{};  // type 2 only
};

// The size a hello of this type takes on the wire, or 0 for an unknown type.
size_t HelloSize(uint8_t type);

// Opens exactly one hello of len bytes. On failure returns false with the
// reason for the log line; nothing of out is meaningful then.
bool OpenHello(const sarv_credentials& credentials, const uint8_t* data, size_t len,
               OpenedHello* out, const char** reason);

// Reads the credential file, which must hold exactly the 192-byte stored form.
bool LoadCredentialsFile(const std::string& path, sarv_credentials* out, std::string* error);

}  // namespace server

#endif  // SERVER_HELLO_H_
