#include <cstdlib>

#include "cell_files.hpp"
#include "embedded/engine.hpp"

namespace tolvin::fdb {

namespace embedded {

namespace {

class EmbeddedDatabase final : public DatabaseImpl {
 public:
  explicit EmbeddedDatabase(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::unique_ptr<TransactionImpl> create_transaction() override { return make_transaction(engine_); }
  std::string describe() const override { return "embedded:" + engine_->dir(); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

Database open(const std::string& dir, const Faults& faults, const Settings& settings) {
  if (dir.empty()) throw OpenError("the embedded cell needs a directory");
  return Database(std::make_shared<EmbeddedDatabase>(std::make_shared<Engine>(dir, faults, settings)),
                  Backend::Embedded);
}

}  // namespace embedded

Database Database::open_embedded(const std::string& dir) {
  embedded::Faults faults;
  if (const char* v = std::getenv("TOLVIN_FDB_FAULTS")) faults = embedded::parse_faults(v);
  prepare_private_cell(dir);
  return embedded::open(dir, faults);
}

}  // namespace tolvin::fdb
