#pragma once
// The name registry: the name each physical unit was given, kept in the
// state directory's database so that a unit keeps it across restarts.
// Read once at start-up, before discovery; every name given after that is
// written through the database's writer. A database that is lost, unreadable
// or not open is reported and the names are kept in memory and written
// again whole once it can take them; never fatal.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "state/inventory.hpp"

namespace vh {

namespace store {
class Database;
}

class NameRegistry {
  public:
    // Reads the stored names (blocking) and writes the configuration's
    // pinned names over them. `db` null: names live in memory only.
    NameRegistry(std::shared_ptr<store::Database> db,
                 const std::vector<NutServerSettings>& servers);

    const NameBook& book() const { return book_; }
    // Records names given now.
    void add(const std::vector<std::pair<UnitKey, std::string>>& named);
    // Writes the whole book again when the database lost it (rebuilt after
    // it became unreadable, or not open when names were given). Cheap when
    // there is nothing to do: call it often.
    void keep_stored();

  private:
    void add_rows(const std::vector<std::pair<UnitKey, std::string>>& rows);

    const std::shared_ptr<store::Database> db_;
    NameBook book_;
    std::uint64_t rebuilds_seen_ = 0;
    // A write failed or was dropped: the whole book is written again.
    const std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
    bool reported_unavailable_ = false;
};

}  // namespace vh
