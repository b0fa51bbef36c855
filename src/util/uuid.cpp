/*
 * Turns a random UUID from libuuid into text, dropping its null terminator.
 */
#include "util/uuid.h"

#include <uuid/uuid.h>

namespace pennorak::util {

std::string new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace pennorak::util
