#include "platform/credential_store.h"

namespace corvane {

std::string CredentialError::text() const {
  switch (kind) {
    case Kind::kNoAccess:
      return "Couldn't access platform secure storage: " + system_message;
    case Kind::kFailure:
      return "Platform secure storage failure: " + system_message;
    case Kind::kTooLong:
      return "Attribute 'password encoded as UTF-16' is longer than platform "
             "limit of 2560 chars";
  }
  return "Platform secure storage failure: " + system_message;
}

}  // namespace corvane
