#pragma once
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

/// An error value: its full text, an optional cause, and an optional typed payload.
/// Copies share one node, so a sentinel keeps its identity however often it is passed on.
class Error {
 public:
  /// A root error with the given text.
  explicit Error(std::string text);
  /// An error whose text is `text` (which already contains the cause's text where the
  /// message shows it) and which keeps `cause` attached for Is()/As().
  Error(std::string text, Error cause);

  /// "context: cause text", with this error as the cause.
  Error Wrap(const std::string& context) const;

  /// An error carrying a typed payload, found again through the chain by As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  const std::string& text() const { return node_->text; }
  /// The attached cause, or nullptr at the root.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  /// True when this error or any cause in its chain is `target` itself (identity, not text).
  bool Is(const Error& target) const;
  /// True when this very error is `target` (no look through the chain).
  bool SameAs(const Error& target) const { return node_ == target.node_; }

  /// The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

/// std::expected with Error, marked [[nodiscard]] so an ignored result warns.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}
};

/// Success value for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace base

#define KELVANE_CAT2(a, b) a##b
#define KELVANE_CAT(a, b) KELVANE_CAT2(a, b)

/// Returns the error of `expr` (a Result) from the enclosing function.
#define TRY(expr)                                              \
  do {                                                         \
    auto&& kelvane_try_r = (expr);                             \
    if (!kelvane_try_r) return std::move(kelvane_try_r).error(); \
  } while (0)

/// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(KELVANE_CAT(kelvane_try_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)        \
  auto tmp = (expr);                           \
  if (!tmp) return std::move(tmp).error();     \
  lhs = std::move(*tmp)
