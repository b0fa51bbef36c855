/*
 * Picks a dialect by the model's catalogue provider: Google gets Gemini's, other providers get
 * null.
 */
#include "agent/provider/compat_dialect.h"

#include "agent/provider/gemini/dialect.h"

namespace pennorak::agent {

const CompatDialect* compat_dialect(core::ModelId model) {
  switch (core::model_entry(model).provider) {
    case core::ModelProvider::Google: return &gemini_dialect();
    default: return nullptr;
  }
}

}  // namespace pennorak::agent
