#include "plugin/definition/definition.h"

namespace statuscake {

base::Status ImportPassthrough(ResourceView& /*d*/, const Meta& /*meta*/) {
  // The framework has already set the identifier the user named.
  return base::Status::Ok();
}

}  // namespace statuscake
