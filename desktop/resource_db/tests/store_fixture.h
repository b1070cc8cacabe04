// The fixture of the store's tests: a fresh search database with its schema
// and one project with one container, the owners that other records link to.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/src/json/writer.h"
#include "desktop/resource_db/src/server/store/database.h"
#include "desktop/resource_db/src/server/store/schema.h"
#include "platform/tests/temp_dir.h"

namespace zarp::resource_db {

inline const ResourceId kStoreTestRid = parse_resource_id("0123abcd-4567-89ef-0011-223344556677").value();

class StoreTest : public zarp::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_.emplace(Database::open(dir_ / "db.sqlite3").value());
    apply_schema(*db_).value();
    exec("INSERT INTO project (id, path) VALUES (1, '/p');"
         "INSERT INTO container (id, _project, name, path) VALUES (1, 1, 'data', '/');");
  }

  void exec(const std::string& sql) { db_->execute(sql).value(); }

  // The one value of the first row of `sql`, as JSON text.
  std::string one(const std::string& sql) {
    RawResponse response = db_->run_raw(sql).value();
    const auto& rows = *response.at(0).if_array();
    if (rows.empty()) return "no row";
    return json::encode_compact(rows.at(0).if_object()->at(0).value).value();
  }

  std::optional<Database> db_;
};

}  // namespace zarp::resource_db
