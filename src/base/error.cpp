/*
 * Builds errors as shared nodes linked by cause; identity is the node's address, not its text.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(std::string text, Error cause) : Error(std::move(text)) {
  // The node was made just now, so no other Error shares this write.
  node_->cause = std::make_shared<const Error>(std::move(cause));
}

Error Error::Wrap(const std::string& context) const { return Error(context + ": " + text(), *this); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
