#pragma once
// The one error of every tenant-move operation: a kind and its rendered text.
#include <string>
#include <utility>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::tenantmove {

class MoveError : public tolvin::Error {
 public:
  enum class Kind { Fdb, Store, Admin, Refused };

  static MoveError fdb(std::string text) { return {Kind::Fdb, "fdb: ", std::move(text)}; }
  static MoveError store(std::string text) { return {Kind::Store, "store: ", std::move(text)}; }
  static MoveError admin(std::string text) { return {Kind::Admin, "admin: ", std::move(text)}; }
  static MoveError refused(std::string text) { return {Kind::Refused, "refused: ", std::move(text)}; }

  // Each keeps the source error's own display text whole.
  static MoveError from(const fdb::Error& e) { return fdb(e.what()); }
  static MoveError from(const store::StoreError& e) { return store(e.what()); }
  static MoveError from(const admin::AdminError& e) { return admin(e.what()); }

  Kind kind() const noexcept { return kind_; }
  // The text after the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  // Fdb("..."), Refused("...")
  std::string debug() const override;

 private:
  MoveError(Kind kind, const char* prefix, std::string text)
      : tolvin::Error(prefix + text), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Runs f, turning the errors of the services it calls into MoveError.
template <class F>
auto move_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const fdb::Error& e) {
    throw MoveError::from(e);
  } catch (const store::StoreError& e) {
    throw MoveError::from(e);
  } catch (const admin::AdminError& e) {
    throw MoveError::from(e);
  }
}

}  // namespace tolvin::tenantmove
