/*
 * Moves a text into shared, immutable storage without copying its characters.
 */
#include "agent/provider/chat.h"

namespace pennorak::agent {

SharedText make_shared_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace pennorak::agent
