#pragma once

#include "store/ConnectionString.h"
#include "store/DbConnection.h"

#include <memory>

namespace smsc::store {

// A new, unopened connection of the client that serves the backend.
std::unique_ptr<DbConnection> CreateDbConnection(Backend backend);

} // namespace smsc::store
